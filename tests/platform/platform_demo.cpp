// A small program on the umbrella header and the COM holder alone: an event
// queue, a presentation descriptor with two streams, a sample with two
// buffers, and a file read through MFCreateFile with chained BeginRead
// callbacks. It prints the same lines on Windows and on the stand-in.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace {

// Runs four demos in turn between MFStartup and MFShutdown, each printing what it reads back from
// the objects it built. Failed checks are added up here and decide the closing line and the exit
// code, so one failure does not stop the later demos. The first three work on the calling thread,
// while the file demo gets its data in callbacks that may run on other threads and waits for an
// event before reading the results.
int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++g_failures;
  }
}

// Reads the whole stream in 4096-byte chunks, each BeginRead started from the
// previous completion; signals `done` at the end of the data or on failure.
class ChainedReader : public IMFAsyncCallback {
 public:
  // The stream is borrowed without a reference, so the caller must keep it alive. The event is
  // manual-reset, so a chain that finishes before Wait is called still releases it.
  explicit ChainedReader(IMFByteStream* s)
      : m_stream(s), m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // The last completion signals this handle, so the reader has to outlive it.
  ~ChainedReader() { CloseHandle(m_done); }

  // All reads share m_buf, so only one may be pending at a time. Invoke starts the next one after
  // it has finished with the bytes.
  HRESULT Start() { return m_stream->BeginRead(m_buf, sizeof m_buf, this, nullptr); }
  // Gives up after ten seconds, so a lost completion shows as a failed check and not as a hang.
  bool Wait() { return WaitForSingleObject(m_done, 10000) == WAIT_OBJECT_0; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMFAsyncCallback)) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
  // Never deletes the object, which lives on the caller's stack. The count only follows the calls.
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&m_refs); }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* r) override {
    ULONG got = 0;
    HRESULT hr = m_stream->EndRead(r, &got);
    // A successful read of 0 bytes marks the end of the data.
    if (SUCCEEDED(hr) && got > 0) {
      // Taken from the first chunk only, and only if it has four bytes. For a shorter file the
      // head stays zero.
      if (m_total == 0 && got >= 4) std::memcpy(m_head, m_buf, 4);
      // One FNV-1a step per byte: XOR, then multiply modulo 2^32. The hash carries over between
      // chunks, so their sizes do not affect it. A file holding the single byte 0x61 gives
      // E40C292C.
      for (ULONG i = 0; i < got; ++i) m_hash = (m_hash ^ m_buf[i]) * 16777619u;
      m_total += got;
      ++m_reads;
      // From here the next completion may already run on another thread:
      // touch no member after a successful BeginRead.
      hr = Start();
      // The chain goes on, so nothing is signalled yet. If the next read could not be started, its
      // error falls through to the lines below.
      if (SUCCEEDED(hr)) return S_OK;
    }
    // Stored before the event is set, so the waiting thread reads the final status. At the normal
    // end of the data it is S_OK.
    m_status = hr;
    SetEvent(m_done);
    return S_OK;
  }

  IMFByteStream* m_stream;
  HANDLE m_done;
  LONG m_refs = 1;
  BYTE m_buf[4096];
  BYTE m_head[4] = {};
  // The FNV-1a starting value, which is also the hash of an empty file.
  uint32_t m_hash = 2166136261u;
  unsigned long long m_total = 0;
  int m_reads = 0;
  HRESULT m_status = S_OK;
};

void EventQueueDemo() {
  Com<IMFMediaEventQueue> q;
  Check(SUCCEEDED(MFCreateEventQueue(q.Receive())), "MFCreateEventQueue");
  if (!q) return;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_I8;
  v.hVal.QuadPart = 20000000;
  q->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &v);
  q->QueueEventParamVar(MEEndOfPresentation, GUID_NULL, S_OK, nullptr);
  std::printf("events:");
  for (;;) {
    Com<IMFMediaEvent> e;
    // With the no-wait flag an empty queue makes GetEvent fail, which ends the loop after the two
    // queued events. A waiting call would block here for good.
    if (FAILED(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive()))) break;
    MediaEventType met = 0;
    PROPVARIANT value;
    PropVariantInit(&value);
    e->GetType(&met);
    e->GetValue(&value);
    std::printf(" %u", static_cast<unsigned>(met));
    // The second event was queued without a value, so it prints no @ part.
    if (value.vt == VT_I8) std::printf("@%lld", static_cast<long long>(value.hVal.QuadPart));
    PropVariantClear(&value);
  }
  std::printf("\n");
  Check(q->Shutdown() == S_OK, "Shutdown");
  Com<IMFMediaEvent> e;
  // A queue that has been shut down must refuse further reads. The code is printed for comparison
  // and not checked.
  HRESULT hr = q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive());
  std::printf("after shutdown: 0x%08X\n", static_cast<unsigned>(hr));
}

void DescriptorDemo() {
  Com<IMFStreamDescriptor> sds[2];
  const GUID majors[2] = {MFMediaType_Video, MFMediaType_Audio};
  for (DWORD i = 0; i < 2; ++i) {
    Com<IMFMediaType> t;
    MFCreateMediaType(t.Receive());
    t->SetGUID(MF_MT_MAJOR_TYPE, majors[i]);
    IMFMediaType* types[1] = {t.get()};
    // Identifiers start at 1 and indexes at 0, so the output shows which is which.
    Check(SUCCEEDED(MFCreateStreamDescriptor(i + 1, 1, types, sds[i].Receive())),
          "MFCreateStreamDescriptor");
  }
  IMFStreamDescriptor* streams[2] = {sds[0].get(), sds[1].get()};
  Com<IMFPresentationDescriptor> pd;
  Check(SUCCEEDED(MFCreatePresentationDescriptor(2, streams, pd.Receive())),
        "MFCreatePresentationDescriptor");
  // Selects by index, so only the video stream is printed as selected.
  pd->SelectStream(0);
  pd->SetUINT64(MF_PD_DURATION, 50000000);
  DWORD count = 0;
  pd->GetStreamDescriptorCount(&count);
  std::printf("streams: %u\n", static_cast<unsigned>(count));
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> sd;
    pd->GetStreamDescriptorByIndex(i, &selected, sd.Receive());
    DWORD id = 0;
    sd->GetStreamIdentifier(&id);
    Com<IMFMediaTypeHandler> h;
    sd->GetMediaTypeHandler(h.Receive());
    GUID major = GUID_NULL;
    // No current type has been set, so the major type has to come from the one type in the list.
    h->GetMajorType(&major);
    std::printf("  stream %u id %u %s %s\n", static_cast<unsigned>(i), static_cast<unsigned>(id),
                IsEqualGUID(major, MFMediaType_Video) ? "video" : "audio",
                selected ? "selected" : "deselected");
  }
  UINT64 duration = 0;
  pd->GetUINT64(MF_PD_DURATION, &duration);
  std::printf("duration: %llu\n", static_cast<unsigned long long>(duration));
}

void SampleDemo() {
  Com<IMFSample> s;
  Check(SUCCEEDED(MFCreateSample(s.Receive())), "MFCreateSample");
  const char* parts[2] = {"key frame ", "and more"};
  for (const char* part : parts) {
    Com<IMFMediaBuffer> b;
    DWORD n = static_cast<DWORD>(std::strlen(part));
    MFCreateMemoryBuffer(n, b.Receive());
    BYTE* p = nullptr;
    b->Lock(&p, nullptr, nullptr);
    std::memcpy(p, part, n);
    b->Unlock();
    // Without this the current length stays 0 and the sample would report 0 bytes instead of 10 +
    // 8 = 18.
    b->SetCurrentLength(n);
    s->AddBuffer(b.get());
  }
  s->SetSampleTime(400000);
  s->SetSampleDuration(333333);
  s->SetUINT32(MFSampleExtension_CleanPoint, 1);
  DWORD buffers = 0, total = 0;
  LONGLONG time = 0, duration = 0;
  s->GetBufferCount(&buffers);
  s->GetTotalLength(&total);
  s->GetSampleTime(&time);
  s->GetSampleDuration(&duration);
  std::printf("sample: %u buffers, %u bytes, time %lld, duration %lld, clean point %u\n",
              static_cast<unsigned>(buffers), static_cast<unsigned>(total),
              static_cast<long long>(time), static_cast<long long>(duration),
              MFGetAttributeUINT32(s.get(), MFSampleExtension_CleanPoint, 0));
}

void FileDemo(const wchar_t* path) {
  Com<IMFByteStream> bs;
  HRESULT hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                            path, bs.Receive());
  if (FAILED(hr)) {
    std::printf("FAIL: MFCreateFile 0x%08X\n", static_cast<unsigned>(hr));
    ++g_failures;
    return;
  }
  QWORD length = 0;
  bs->GetLength(&length);
  // Declared after bs, so it is destroyed before the stream it borrows.
  ChainedReader reader(bs.get());
  Check(SUCCEEDED(reader.Start()), "BeginRead");
  // The callbacks write the reader's members without a lock. They may be read here only because
  // the chain has ended by the time the event is set.
  Check(reader.Wait(), "reads completed");
  std::printf(
      "file: %llu bytes, read %llu in %d reads, head %02X%02X%02X%02X, fnv1a %08X, status 0x%08X\n",
      static_cast<unsigned long long>(length), reader.m_total, reader.m_reads, reader.m_head[0],
      reader.m_head[1], reader.m_head[2], reader.m_head[3], static_cast<unsigned>(reader.m_hash),
      static_cast<unsigned>(reader.m_status));
  Check(reader.m_total == length, "every byte read");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: platform_demo FILE\n");
    return 2;
  }
  std::string narrow = argv[1];
  // Widens char by char without decoding, which suits ASCII paths.
  std::wstring path(narrow.begin(), narrow.end());
  if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL))) return 1;
  EventQueueDemo();
  DescriptorDemo();
  SampleDemo();
  FileDemo(path.c_str());
  // Each demo has released its objects on return, so none outlives the platform.
  MFShutdown();
  // The success text has no placeholder, and printf ignores the extra argument.
  std::printf(g_failures ? "demo: %d failures\n" : "demo: ok\n", g_failures);
  return g_failures ? 1 : 0;
}
