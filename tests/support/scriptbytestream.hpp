// An IMFByteStream over bytes in memory whose every behaviour a test sets:
// capabilities, a known, unknown or zero length, reads that fail at a
// position or after a number of reads, short reads, completion at once, after
// a delay or only when the test releases it, what Close does to a pending
// read, and an optional IMFByteStreamBuffering. Every call is logged.
//
// Reads behave like a file stream's: BeginRead reads at the current position,
// the bytes are copied when the read completes, the position then moves past
// them, and the caller's callback runs on a work-queue thread.
#ifndef TESTS_SUPPORT_SCRIPTBYTESTREAM_HPP
#define TESTS_SUPPORT_SCRIPTBYTESTREAM_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace testsupport {

class ScriptByteStream : public IMFByteStream, public IMFByteStreamBuffering {
 public:
  enum class Length { Known, Unknown, Zero };
  enum class Completion { Immediate, Delayed, Held, Inline };
  enum class OnClose { FailPending, LeavePending };

  struct Call {
    enum Kind { GetLength, SetCurrentPosition, Read, BeginRead, EndRead, Seek, Close };
    Kind kind;
    long long
        pos;  // BeginRead/Read: where it reads; SetCurrentPosition: the position; Seek: the result
    uint32_t size;     // BeginRead/Read: bytes asked for; EndRead: bytes delivered
    long long offset;  // Seek: the offset given
    DWORD flags;       // Seek: the flags given
    int origin;        // Seek: the origin given
  };

  // Reference count 1; release with Release().
  explicit ScriptByteStream(std::vector<uint8_t> data);
  // Bytes made on demand: fill(pos, dst, n) writes [pos, pos + n) of a
  // stream of `length` bytes, for files too large to hold (called under the
  // stream's lock).
  using Fill = std::function<void(long long pos, uint8_t* dst, size_t n)>;
  ScriptByteStream(long long length, Fill fill);

  // --- what the stream does -------------------------------------------------
  void SetCapabilities(DWORD caps);  // default readable | seekable
  // Unknown: GetLength fails with `failure`. Zero: GetLength reports 0.
  void SetLength(Length mode, HRESULT failure = E_NOTIMPL);
  // A read whose range includes `pos` fails with `hr`; at BeginRead when
  // `atBegin`, else in its completion.
  void FailReadsAt(long long pos, HRESULT hr, bool atBegin = false);
  // Reads after the first `n` (BeginRead and Read count) fail in completion.
  void FailReadsAfter(int n, HRESULT hr);
  // Only the n-th read (from 1; BeginRead and Read count) fails in completion.
  void FailRead(int n, HRESULT hr);
  // Each read delivers at most `maxBytes` (0: no limit).
  void SetShortReads(uint32_t maxBytes);
  // Only the n-th read delivers at most `maxBytes`.
  void ShortenRead(int n, uint32_t maxBytes);
  void SetCompletion(Completion mode, DWORD delayMs = 0);
  // The k-th BeginRead (from 0) completes after delaysMs[k % size] ms, at
  // once for 0; overrides SetCompletion while not empty.
  void SetDelays(std::vector<DWORD> delaysMs);
  // The k-th BeginRead (from 0) completes inline when which(k) holds,
  // whatever SetCompletion and SetDelays say; an empty function: none.
  // Called under the stream's lock.
  void SetInlineReads(std::function<bool(size_t)> which);
  // What Close does to reads not yet completed; later reads fail with `hr`.
  void SetOnClose(OnClose mode, HRESULT hr = MF_E_SHUTDOWN);
  // Whether QueryInterface offers IMFByteStreamBuffering, and what its calls return.
  void OfferBuffering(bool offer, HRESULT setParams = S_OK, HRESULT enable = S_OK);

  // --- held reads -----------------------------------------------------------
  size_t HeldReads() const;
  // Waits until at least `n` reads are held; false on time-out.
  bool WaitForHeldReads(size_t n, DWORD timeoutMs = 5000);
  // Completes the oldest held read (optionally with a failure); false if none.
  bool ReleaseRead(HRESULT hr = S_OK);
  void ReleaseAllReads();

  // --- what happened --------------------------------------------------------
  std::vector<Call> Log() const;
  std::vector<Call> LogOf(Call::Kind kind) const;
  void ClearLog();
  bool closed() const;
  // Reads whose callback has run.
  int completed_reads() const { return m_completed; }
  bool buffering_enabled() const;
  MFBYTESTREAM_BUFFERING_PARAMS buffering_params() const;  // prgBuckets points into this object
  std::vector<MF_LEAKY_BUCKET_PAIR> buffering_buckets() const;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IMFByteStream
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pdwCapabilities) override;
  HRESULT STDMETHODCALLTYPE GetLength(QWORD* pqwLength) override;
  HRESULT STDMETHODCALLTYPE SetLength(QWORD qwLength) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* pqwPosition) override;
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD qwPosition) override;
  HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* pfEndOfStream) override;
  HRESULT STDMETHODCALLTYPE Read(BYTE* pb, ULONG cb, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                      IUnknown* punkState) override;
  HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* pResult, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE Write(const BYTE* pb, ULONG cb, ULONG* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                       IUnknown* punkState) override;
  HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult* pResult, ULONG* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN SeekOrigin, LONGLONG llSeekOffset,
                                 DWORD dwSeekFlags, QWORD* pqwCurrentPosition) override;
  HRESULT STDMETHODCALLTYPE Flush() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  // IMFByteStreamBuffering
  HRESULT STDMETHODCALLTYPE SetBufferingParams(MFBYTESTREAM_BUFFERING_PARAMS* pParams) override;
  HRESULT STDMETHODCALLTYPE EnableBuffering(BOOL fEnable) override;
  HRESULT STDMETHODCALLTYPE StopBuffering() override;

 private:
  struct Pending {
    IMFAsyncResult* result;  // the caller's, holding our ReadOp as its object
    class ReadOp* op;
  };

  virtual ~ScriptByteStream();
  // Decides, under the lock, what a read of [pos, pos+cb) delivers.
  HRESULT PlanLocked(long long pos, ULONG cb, ULONG& n);
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    class ReadOp* op;
  };

  // Copies the bytes, moves the position, and hands the result to the work
  // queue, or to `inlineTo` on this thread.
  void Complete(Pending p, HRESULT forced, IMFAsyncCallback* inlineTo = nullptr);
  void CompleteWhenDue();
  long long SizeLocked() const;
  void CopyLocked(long long pos, uint8_t* dst, size_t n) const;

  mutable std::mutex m_lock;
  std::condition_variable m_heldChanged;
  std::atomic<ULONG> m_cRef{1};
  std::vector<uint8_t> m_data;
  long long m_length = -1;  // with m_fill, instead of m_data
  Fill m_fill;
  long long m_pos = 0;
  DWORD m_caps = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
  Length m_lengthMode = Length::Known;
  HRESULT m_lengthFailure = E_NOTIMPL;
  long long m_failAt = -1;
  HRESULT m_failAtHr = S_OK;
  bool m_failAtBegin = false;
  int m_failAfter = -1;
  HRESULT m_failAfterHr = S_OK;
  int m_reads = 0;
  uint32_t m_shortReads = 0;
  int m_failOne = -1;
  HRESULT m_failOneHr = S_OK;
  int m_shortOne = -1;
  uint32_t m_shortOneBytes = 0;
  Completion m_completion = Completion::Immediate;
  DWORD m_delayMs = 0;
  std::vector<DWORD> m_delays;
  std::function<bool(size_t)> m_inlineReads;
  size_t m_beginReads = 0;
  OnClose m_onClose = OnClose::FailPending;
  HRESULT m_closeHr = MF_E_SHUTDOWN;
  bool m_closed = false;
  bool m_offerBuffering = false;
  HRESULT m_setParamsHr = S_OK;
  HRESULT m_enableHr = S_OK;
  bool m_bufferingEnabled = false;
  MFBYTESTREAM_BUFFERING_PARAMS m_params{};
  std::vector<MF_LEAKY_BUCKET_PAIR> m_buckets;
  std::deque<Pending> m_held;
  std::deque<Delayed> m_delayed;  // delayed reads still held, oldest first
  std::condition_variable m_delayWake;
  bool m_stopDelays = false;
  std::thread m_delayThread;
  std::vector<Call> m_log;
  std::atomic<int> m_completed{0};
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SCRIPTBYTESTREAM_HPP
