// MFCreateFile: a byte stream over a local file, read only. An asynchronous
// read takes its bytes at once, as a read of cached file data does on
// Windows, and completes on the callback's work queue; the stream's position
// moves when it completes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/native/internal.hpp"
#include "platform/native/mfimpl.hpp"

namespace tessel_platform {
namespace {

// Serves the bytes of one open file descriptor through IMFByteStream, with MFCreateFile as the way
// in. Blocking reads go straight to ReadAt. BeginRead notes the current position in a ReadOp,
// wraps that in an async result and queues a ReadWorker, whose Invoke leads to Complete; that
// reads, records the outcome and calls the caller's callback, which can collect the byte count
// with EndRead. The mutex guards the position and the closed flag, which both paths share.
class FileStream;

// The state of one BeginRead, carried as the async result's object.
class ReadOp : public ComObject<IUnknown> {
 public:
  ReadOp(FileStream* s, BYTE* pb, ULONG cb, QWORD pos)
      : stream(s), buffer(pb), size(cb), position(pos) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown});
  }
  // Not a counted reference: the ReadWorker keeps the stream alive while the read runs, and
  // EndRead only compares this pointer.
  FileStream* stream;
  // Owned by the caller of BeginRead and filled later by Complete, so it must stay valid until the
  // callback runs.
  BYTE* buffer;
  ULONG size;
  QWORD position;
  std::atomic<ULONG> done{0};
};

class FileStream : public ComObject<IMFByteStream> {
 public:
  explicit FileStream(int fd) : m_fd(fd) {}
  ~FileStream() override { ::close(m_fd); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown, &IID_IMFByteStream});
  }
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLength(QWORD* p) override {
    if (!p) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_closed) return MF_E_SHUTDOWN;
    }
    struct stat st;
    // Needs no lock, because Close only sets a flag and the descriptor stays open until the
    // destructor.
    if (fstat(m_fd, &st) != 0) return E_FAIL;
    *p = static_cast<QWORD>(st.st_size);
    return S_OK;
  }
  // Opened for reading only: nothing may change the file.
  HRESULT STDMETHODCALLTYPE SetLength(QWORD) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* p) override {
    if (!p) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    *p = m_pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD pos) override {
    // Seek does signed arithmetic on the position, so it has to fit a LONGLONG. A position past
    // the end of the file is accepted; reading there gives S_OK and zero bytes.
    if (pos > static_cast<QWORD>(INT64_MAX)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    m_pos = pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* p) override {
    if (!p) return E_INVALIDARG;
    QWORD len = 0;
    // GetLength takes m_lock itself and std::mutex is not recursive, so this call has to come
    // before the guard below.
    HRESULT hr = GetLength(&len);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(m_lock);
    *p = m_pos >= len;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Read(BYTE* pb, ULONG cb, ULONG* pcbRead) override {
    if (!pb || !pcbRead) return E_INVALIDARG;
    // Held across the read itself, so two threads calling Read get consecutive ranges rather than
    // the same bytes.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return MF_E_SHUTDOWN;
    ULONG n = 0;
    HRESULT hr = ReadAt(m_pos, pb, cb, n);
    if (SUCCEEDED(hr)) m_pos += n;
    *pcbRead = n;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* cbk,
                                      IUnknown* state) override {
    if (!pb || !cbk) return E_INVALIDARG;
    QWORD pos;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_closed) return MF_E_SHUTDOWN;
      // The position is captured but not advanced here. Two reads of 100 bytes begun at position 0
      // before either completes both cover bytes 0 to 99.
      pos = m_pos;
    }
    auto* op = new (std::nothrow) ReadOp(this, pb, cb, pos);
    if (!op) return E_OUTOFMEMORY;
    IMFAsyncResult* caller = nullptr;
    HRESULT hr = MFCreateAsyncResult(op, cbk, state, &caller);
    if (FAILED(hr)) {
      op->Release();
      return hr;
    }
    op->Release();
    // The bytes are read, and the completion runs, where the callback asks,
    // as a stream reading on a work queue does: the caller goes on at once.
    // The completion moves the position.
    auto* worker = new (std::nothrow) ReadWorker(this, caller, cbk);
    // The worker took its own reference in its constructor, so the local one can go whether or not
    // the allocation succeeded.
    caller->Release();
    if (!worker) return E_OUTOFMEMORY;
    hr = MFPutWorkItem(CallbackQueue(cbk), worker, nullptr);
    worker->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* result, ULONG* pcbRead) override {
    if (!result || !pcbRead) return E_INVALIDARG;
    IUnknown* obj = nullptr;
    if (FAILED(result->GetObject(&obj)) || !obj) return E_INVALIDARG;
    auto* op = dynamic_cast<ReadOp*>(obj);
    // A result that carries another kind of object, or a read begun on a different stream, is
    // refused. The position has already been moved by Complete, so nothing is advanced here.
    HRESULT hr = op && op->stream == this ? result->GetStatus() : E_INVALIDARG;
    *pcbRead = op && SUCCEEDED(hr) ? op->done.load() : 0;
    obj->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Write(const BYTE*, ULONG, ULONG*) override { return E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) override {
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult*, ULONG*) override { return E_ACCESSDENIED; }
  // A read already started cannot be withdrawn, so
  // MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO changes nothing; a pending read
  // still reads and completes at the position it was started at.
  HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD,
                                 QWORD* pcur) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return MF_E_SHUTDOWN;
    LONGLONG base = origin == msoBegin ? 0 : static_cast<LONGLONG>(m_pos);
    if (origin != msoBegin && origin != msoCurrent) return E_INVALIDARG;
    // The overflow test must come before the sum is formed. From position 100, an offset of -30
    // gives 70, while -101 would give -1 and is refused with the position unchanged.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return E_INVALIDARG;
    m_pos = static_cast<QWORD>(base + offset);
    if (pcur) *pcur = m_pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return S_OK; }
  // Later reads, seeks and length queries get MF_E_SHUTDOWN, but a read already queued still
  // completes because the descriptor remains open.
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    return S_OK;
  }

  void Complete(IMFAsyncResult* caller, IMFAsyncCallback* cbk) {
    IUnknown* obj = nullptr;
    caller->GetObject(&obj);
    auto* op = static_cast<ReadOp*>(obj);
    ULONG n = 0;
    // Runs without the lock, so other calls on the stream are not held up by the disk. The status
    // and count are both stored before the callback is invoked, since EndRead reports them from
    // there.
    caller->SetStatus(ReadAt(op->position, op->buffer, op->size, n));
    op->done = n;
    if (SUCCEEDED(caller->GetStatus())) {
      std::lock_guard<std::mutex> g(m_lock);
      // Set from the read's own start, not added to the current position, so a Seek made while the
      // read was pending is overridden. A failed read leaves the position alone.
      m_pos = op->position + op->done;
    }
    obj->Release();
    // Called after the guard's scope has ended: a callback that starts the next BeginRead takes
    // m_lock again and would otherwise deadlock.
    cbk->Invoke(caller);
  }

 private:
  // Holds references to the stream, the result and the callback, so all three outlive BeginRead
  // even if its caller releases them before the work item runs.
  class ReadWorker : public ComObject<IMFAsyncCallback> {
   public:
    ReadWorker(FileStream* s, IMFAsyncResult* r, IMFAsyncCallback* cbk)
        : m_stream(s), m_caller(r), m_callback(cbk) {
      m_stream->AddRef();
      m_caller->AddRef();
      m_callback->AddRef();
    }
    ~ReadWorker() override {
      m_callback->Release();
      m_caller->Release();
      m_stream->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return Query(riid, ppv, {&IID_IUnknown, &IID_IMFAsyncCallback});
    }
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult*) override {
      m_stream->Complete(m_caller, m_callback);
      return S_OK;
    }

   private:
    FileStream* m_stream;
    IMFAsyncResult* m_caller;
    IMFAsyncCallback* m_callback;
  };

  // Loops because pread may return fewer bytes than asked. With 100 bytes wanted at position 200
  // of a 250-byte file, it gets 50, then 0, and returns S_OK with n at 50. The explicit offset
  // leaves the descriptor's own file offset unused, so concurrent reads do not disturb each other.
  HRESULT ReadAt(QWORD pos, BYTE* pb, ULONG cb, ULONG& n) {
    n = 0;
    while (n < cb) {
      ssize_t r = pread(m_fd, pb + n, cb - n, static_cast<off_t>(pos + n));
      if (r < 0) {
        if (errno == EINTR) continue;
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
      }
      if (r == 0) break;
      n += static_cast<ULONG>(r);
    }
    return S_OK;
  }

  std::mutex m_lock;
  int m_fd;
  QWORD m_pos = 0;
  bool m_closed = false;
};

}  // namespace
}  // namespace tessel_platform

using namespace tessel_platform;

HRESULT MFCreateFile(MF_FILE_ACCESSMODE access, MF_FILE_OPENMODE mode, MF_FILE_FLAGS, LPCWSTR url,
                     IMFByteStream** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  if (!url) return E_INVALIDARG;
  // Only reading is offered; the module never writes files.
  if (access != MF_ACCESSMODE_READ || mode != MF_OPENMODE_FAIL_IF_NOT_EXIST) return E_NOTIMPL;
  std::string path = Narrow(url);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DWORD err = errno == ENOENT   ? ERROR_FILE_NOT_FOUND
                : errno == EACCES ? ERROR_ACCESS_DENIED
                                  : ERROR_PATH_NOT_FOUND;
    return HRESULT_FROM_WIN32(err);
  }
  struct stat st;
  // Opening a directory with O_RDONLY succeeds on POSIX systems, so directories have to be turned
  // away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  // From here the stream owns the descriptor and closes it in its destructor; only a failed
  // allocation leaves that to this function.
  auto* s = new (std::nothrow) FileStream(fd);
  if (!s) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  *pp = s;
  return S_OK;
}
