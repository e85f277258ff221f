// What the loading, refusal and lifetime tests share: a creation through the
// handler that a test can act on before it completes, a byte stream wrapper
// that reports what a scriptable stream cannot (failing capabilities, an
// all-ones length), the worker thread told apart from every other thread,
// a few source events waited for with a deadline, and small WebM files
// built element by element.
#ifndef TESTS_MEDIASOURCE_MODULEPROBE_HPP
#define TESTS_MEDIASOURCE_MODULEPROBE_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/com.hpp"
#include "platform/platform.hpp"
#include "support/ebmlwriter.hpp"
#include "support/module.hpp"
#include "support/scriptbytestream.hpp"

namespace probe {

using testsupport::Bytes;
using testsupport::WaitForDllCanUnloadNow;

// Every wait of these tests is bounded far below the source destructor's
// 10 s wait for its worker, so that a worker which does not end fails a
// test instead of stalling it.
const DWORD kWaitMs = 5000;

// --- threads ------------------------------------------------------------------------

// The thread that appears between Before() and After(): the one a source
// starts in its construction, when nothing else starts threads meanwhile.
class ThreadWatch {
 public:
  ThreadWatch() = default;
  ~ThreadWatch();
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  void Before();
  void After();
  // How many threads appeared; the watch follows a thread only when one did.
  int appeared() const { return m_appeared; }
  // Waits up to ms for the thread to end; false if it has not (or none was seen).
  bool Ended(DWORD ms);

 private:
  // Each platform's watch uses its own part: the threads there were, or how
  // many had started where starts are counted, and a handle where threads
  // have one.
  [[maybe_unused]] std::vector<uint64_t> m_before;
  [[maybe_unused]] uint64_t m_mark = 0;
  int m_appeared = -1;
  uint64_t m_id = 0;
  [[maybe_unused]] void* m_handle = nullptr;
};

// --- byte streams ---------------------------------------------------------------

// A stream over the bytes with capabilities, length and reads as the test sets.
Com<testsupport::ScriptByteStream> ScriptStream(const Bytes& bytes);

// Forwards to another byte stream, with what a test changes.
class WrappedStream : public IMFByteStream {
 public:
  struct Options {
    bool lengthAllOnes = false;  // GetLength succeeds with (QWORD)-1
  };
  // Reference count 1.
  WrappedStream(IMFByteStream* pInner, Options options);
  // From now on GetCapabilities fails with E_NOTIMPL (or works again).
  void FailCapabilities(bool fail) { m_failCapabilities = fail; }
  // Runs once, at the first Seek or BeginRead, before the inner stream has it.
  void OnFirstMove(std::function<void()> fn);
  int begin_reads() const { return m_beginReads.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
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

 private:
  virtual ~WrappedStream() = default;
  void FirstMove();
  std::atomic<ULONG> m_cRef{1};
  Com<IMFByteStream> m_pInner;
  Options m_options;
  std::atomic<bool> m_failCapabilities{false};
  std::mutex m_lock;
  std::function<void()> m_onFirstMove;
  std::atomic<int> m_beginReads{0};
};

// --- a creation through the handler -----------------------------------------------

struct Outcome {
  HRESULT status = E_FAIL;  // the result's status in the callback
  HRESULT end = E_FAIL;     // EndCreateObject
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IMFMediaSource> source;
  // After a failure: GetCharacteristics of the source the result carried,
  // MF_E_SHUTDOWN once the handler has shut it down.
  HRESULT failedSource = S_OK;
  bool called = false;  // the callback ran within the wait
};

// BeginCreateObject over the stream (wrapped, so that the worker thread is
// seen at the source's first move on it); the test then acts, and Finish
// waits for the callback and ends the creation.
class PendingCreation {
 public:
  PendingCreation(IMFByteStreamHandler* pHandler, IMFByteStream* pStream,
                  WrappedStream::Options options = {});
  ~PendingCreation();
  PendingCreation(const PendingCreation&) = delete;
  PendingCreation& operator=(const PendingCreation&) = delete;

  HRESULT begin() const { return m_begin; }
  HRESULT Cancel();
  // Drops the test's reference to the handler; Finish then takes the source
  // from the result itself, as a caller without the handler would.
  void ReleaseHandler() { m_pHandler.Reset(); }
  // Waits up to ms for the callback, then calls EndCreateObject. Once only.
  Outcome Finish(DWORD ms = kWaitMs);
  // How often the callback has run so far.
  int callbacks() const;
  ThreadWatch& worker() { return m_worker; }
  WrappedStream* stream() { return m_pWrapped.get(); }

 private:
  Com<IMFByteStreamHandler> m_pHandler;
  Com<WrappedStream> m_pWrapped;
  Com<testsupport::CreationCallback> m_pCallback;
  Com<IUnknown> m_pCookie;
  ThreadWatch m_worker;
  HRESULT m_begin = E_FAIL;
};

// A creation with a handler of its own, waited for.
struct Loaded {
  HRESULT begin = E_FAIL;
  Outcome outcome;
};
Loaded Load(IMFByteStream* pStream, WrappedStream::Options options = {});

// One creation from a handler of its own, from begin to the last release:
// `act` runs right after BeginCreateObject; a loaded source is asked for
// its characteristics and shut down; then everything is released.
struct Attempt {
  HRESULT begin = E_FAIL;
  Outcome outcome;
  DWORD characteristics = 0;  // of a loaded source
  int reads = 0;              // BeginRead calls by the time the callback was seen
  // Counted once no load can complete any more: after the worker ended.
  int callbacks = -1;
  bool workerSeen = false;
  // A failed load's worker ends on its own, before any release; a loaded
  // source's when it is released.
  bool workerEnded = false;
  // DllCanUnloadNow said S_OK within the wait after the last release:
  // nothing the creation made is still alive.
  bool unloadable = false;
};
Attempt CreateOnce(IMFByteStream* pStream, const std::function<void(PendingCreation&)>& act = {},
                   WrappedStream::Options options = {});

// Waits until a read is held or the callback has run; true for a read.
bool NextRead(testsupport::ScriptByteStream* pStream, PendingCreation& c);
// Lets held reads through one at a time until the load has called back.
void ReleaseUntilCalledBack(testsupport::ScriptByteStream* pStream, PendingCreation& c);

// Releases the reference on another thread; false when that Release has
// not returned within ms (a source whose worker does not end would keep it
// in its destructor for 10 s and then for good).
bool ReleasedWithin(IUnknown* p, DWORD ms = kWaitMs);

// --- events ----------------------------------------------------------------------

// The first event of the kind, skipping others, within ms; null on time-out.
Com<IMFMediaEvent> WaitEvent(IMFMediaEventGenerator* pGenerator, MediaEventType type,
                             DWORD ms = kWaitMs);
// The event's string value (VT_LPWSTR), narrowed: the messages are ASCII.
std::string EventText(IMFMediaEvent* pEvent);
// The object the event carries (tests/support/module.hpp).
using testsupport::EventObject;

// Starts the source from the beginning with its default presentation and
// collects the streams it announces, in announcement order.
HRESULT StartDefault(IMFMediaSource* pSource, std::vector<Com<IMFMediaStream>>& streams);
DWORD StreamId(IMFMediaStream* pStream);

// --- small WebM files -----------------------------------------------------------

struct TrackSpec {
  uint64_t number = 1;
  uint64_t type = 1;
  std::string codec = "V_VP8";
  // Video; a negative size leaves its element out.
  int64_t width = 64, height = 48;
  double frameRate = 0;  // FrameRate element only when > 0
  // Audio; a negative channel count or bit depth leaves its element out.
  double rate = 48000;
  int64_t channels = 2;
  int64_t bitDepth = -1;
  Bytes codecPrivate;  // left out when empty
  // Further children, as written: of the TrackEntry, and of its Video.
  Bytes entryExtra;
  Bytes videoExtra;
};

TrackSpec VideoTrack(uint64_t number = 1);
TrackSpec AudioTrack(uint64_t number = 2);
// Codec private data that the Vorbis header parse accepts (three packets,
// Xiph-laced; the packets carry no real codebooks).
Bytes VorbisPrivate(size_t commentSize = 300);

struct BlockSpec {
  uint64_t track;
  int16_t time;  // relative to the cluster, in ticks
  bool key;
  size_t size = 10;
};

struct ClusterSpec {
  uint64_t time;
  std::vector<BlockSpec> blocks;
};

struct FileSpec {
  // EBML header.
  uint64_t ebmlVersion = 1, ebmlReadVersion = 1;
  std::string docType = "webm";
  uint64_t docTypeVersion = 4, docTypeReadVersion = 2;
  size_t junkBefore = 0;   // bytes before the EBML header
  double duration = 1000;  // ticks of 1 ms; <= 0 leaves it out
  std::vector<TrackSpec> tracks;
  std::vector<ClusterSpec> clusters;
  // Where the seek head's Cues entry points.
  enum class CuesEntry { None, Cues, Tracks, PastEnd } cuesEntry = CuesEntry::None;
  // After the clusters: a Cues element with one cue point on the first
  // cluster, an empty one, or one whose size claims more than the segment
  // holds.
  enum class Cues { None, Good, Empty, Overlong } cues = Cues::None;
};

// Clusters 100 ms apart, each with a video key frame and a later video frame
// (track 1) and two audio blocks (track 2).
FileSpec AvFile(int clusters = 3);
// A file whose load takes several reads: headers over three pages (a long
// Vorbis comment), Cues after the clusters that seeking needs; its second
// cluster begins with a video frame over five pages, which only playback
// reads (nothing is read ahead before a start).
Bytes PagedFile();
Bytes BuildWebm(const FileSpec& spec);

}  // namespace probe

#endif  // TESTS_MEDIASOURCE_MODULEPROBE_HPP
