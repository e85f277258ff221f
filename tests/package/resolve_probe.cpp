// Plays a file through whatever the system has registered for it, as an
// application would: Media Foundation's source resolver creates the source
// from the file's URL (or from a byte stream with a MIME type and no name to
// go by), every stream is selected and read to its end, and each buffer of
// each sample is listed:
//
//   module<TAB>PATH                      the module the source's code lives in
//   STREAM<TAB>TIME<TAB>INDEX<TAB>SIZE<TAB>MD5
//
// STREAM is the stream identifier (the track number), TIME the sample time
// in 100 ns, INDEX the buffer's index in its sample. Exit status 0 when every
// stream ended and the presentation too, 1 on any failure (on stderr).
//
//   resolve_probe FILE
//   resolve_probe --mime TYPE FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/com.hpp"
#include "platform/platform.hpp"
#include "tools/md5.hpp"

namespace {

// How long a source may go without an event: one that stalls fails instead
// of hanging its caller.
constexpr DWORD kTimeoutMs = 30000;

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "resolve_probe: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
  return 1;
}

std::wstring Wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
  return w;
}

std::string Utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string u(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, &u[0], n, nullptr, nullptr);
  return u;
}

// The file of the module that holds the object's virtual table.
std::string ModuleOf(IUnknown* pObject) {
  HMODULE hModule = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          *reinterpret_cast<LPCWSTR*>(pObject), &hModule)) {
    return "?";
  }
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(hModule, path, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return "?";
  return Utf8(path);
}

// The next event of a generator, polled so that a stall ends in a time-out.
HRESULT NextEvent(IMFMediaEventGenerator* pGenerator, Com<IMFMediaEvent>& pEvent) {
  const DWORD deadline = GetTickCount() + kTimeoutMs;
  for (;;) {
    const HRESULT hr = pGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive());
    if (hr != MF_E_NO_EVENTS_AVAILABLE) return hr;
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
    Sleep(1);
  }
}

// The event's type, or its failure status as the result.
HRESULT EventType(IMFMediaEvent* pEvent, MediaEventType& type) {
  HRESULT status = S_OK;
  HRESULT hr = pEvent->GetType(&type);
  if (SUCCEEDED(hr)) hr = pEvent->GetStatus(&status);
  return FAILED(hr) ? hr : status;
}

// The object an event carries (the new stream, the sample).
template <class T>
HRESULT EventObject(IMFMediaEvent* pEvent, Com<T>& pObject) {
  PROPVARIANT value;
  PropVariantInit(&value);
  HRESULT hr = pEvent->GetValue(&value);
  if (SUCCEEDED(hr)) {
    hr = value.vt == VT_UNKNOWN && value.punkVal
             ? value.punkVal->QueryInterface(__uuidof(T), pObject.ReceiveVoid())
             : E_UNEXPECTED;
  }
  PropVariantClear(&value);
  return hr;
}

bool PrintSample(DWORD streamId, IMFSample* pSample) {
  LONGLONG time = -1;
  pSample->GetSampleTime(&time);
  DWORD count = 0;
  if (FAILED(pSample->GetBufferCount(&count))) return false;
  for (DWORD i = 0; i < count; ++i) {
    Com<IMFMediaBuffer> pBuffer;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(pSample->GetBufferByIndex(i, pBuffer.Receive()))) return false;
    if (FAILED(pBuffer->Lock(&data, nullptr, &length))) return false;
    const std::string md5 = testsupport::Md5Hex(data, length);
    pBuffer->Unlock();
    std::printf("%lu\t%lld\t%lu\t%lu\t%s\n", static_cast<unsigned long>(streamId),
                static_cast<long long>(time), static_cast<unsigned long>(i),
                static_cast<unsigned long>(length), md5.c_str());
  }
  return true;
}

struct Stream {
  DWORD id = 0;
  Com<IMFMediaStream> stream;
  bool ended = false;
};

HRESULT Resolve(const char* mime, const char* file, Com<IMFMediaSource>& pSource) {
  Com<IMFSourceResolver> pResolver;
  HRESULT hr = MFCreateSourceResolver(pResolver.Receive());
  if (FAILED(hr)) return hr;
  const std::wstring path = Wide(file);
  const DWORD flags = MF_RESOLUTION_MEDIASOURCE | MF_RESOLUTION_READ;
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  if (!mime) {
    hr = pResolver->CreateObjectFromURL(path.c_str(), flags, nullptr, &type, pObject.Receive());
  } else {
    Com<IMFByteStream> pByteStream;
    hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                      path.c_str(), pByteStream.Receive());
    Com<IMFAttributes> pAttributes;
    if (SUCCEEDED(hr)) hr = pByteStream.As(pAttributes);
    if (SUCCEEDED(hr)) hr = pAttributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, Wide(mime).c_str());
    // The file's name must not decide: the resolver is to go by the type.
    if (SUCCEEDED(hr)) pAttributes->DeleteItem(MF_BYTESTREAM_ORIGIN_NAME);
    if (SUCCEEDED(hr)) {
      hr = pResolver->CreateObjectFromByteStream(pByteStream.get(), nullptr, flags, nullptr, &type,
                                                 pObject.Receive());
    }
  }
  if (FAILED(hr)) return hr;
  if (type != MF_OBJECT_MEDIASOURCE) return E_UNEXPECTED;
  return pObject.As(pSource);
}

// Selects every stream, starts the source and reads each stream to its end.
int Read(IMFMediaSource* pSource) {
  Com<IMFPresentationDescriptor> pPD;
  HRESULT hr = pSource->CreatePresentationDescriptor(pPD.Receive());
  if (FAILED(hr)) return Fail("CreatePresentationDescriptor", hr);
  DWORD count = 0;
  hr = pPD->GetStreamDescriptorCount(&count);
  if (FAILED(hr) || count == 0) return Fail("GetStreamDescriptorCount", FAILED(hr) ? hr : E_FAIL);
  for (DWORD i = 0; i < count; ++i) {
    hr = pPD->SelectStream(i);
    if (FAILED(hr)) return Fail("SelectStream", hr);
  }

  PROPVARIANT start;
  PropVariantInit(&start);
  hr = pSource->Start(pPD.get(), nullptr, &start);
  if (FAILED(hr)) return Fail("Start", hr);

  std::vector<Stream> streams;
  bool started = false;
  while (!started || streams.size() < count) {
    Com<IMFMediaEvent> pEvent;
    MediaEventType type = MEUnknown;
    hr = NextEvent(pSource, pEvent);
    if (SUCCEEDED(hr)) hr = EventType(pEvent.get(), type);
    if (FAILED(hr)) return Fail("starting the source", hr);
    if (type == MESourceStarted) started = true;
    if (type != MENewStream) continue;
    Stream s;
    hr = EventObject(pEvent.get(), s.stream);
    Com<IMFStreamDescriptor> pSD;
    if (SUCCEEDED(hr)) hr = s.stream->GetStreamDescriptor(pSD.Receive());
    if (SUCCEEDED(hr)) hr = pSD->GetStreamIdentifier(&s.id);
    if (FAILED(hr)) return Fail("taking a new stream", hr);
    streams.push_back(std::move(s));
  }

  // One sample of each stream in turn, as a player pulls them.
  for (size_t open = streams.size(); open > 0;) {
    for (Stream& s : streams) {
      if (s.ended) continue;
      hr = s.stream->RequestSample(nullptr);
      if (FAILED(hr)) return Fail("RequestSample", hr);
      for (;;) {
        Com<IMFMediaEvent> pEvent;
        MediaEventType type = MEUnknown;
        hr = NextEvent(s.stream.get(), pEvent);
        if (SUCCEEDED(hr)) hr = EventType(pEvent.get(), type);
        if (FAILED(hr)) return Fail("reading a stream", hr);
        if (type == MEEndOfStream) {
          s.ended = true;
          --open;
          break;
        }
        if (type != MEMediaSample) continue;
        Com<IMFSample> pSample;
        hr = EventObject(pEvent.get(), pSample);
        if (FAILED(hr) || !PrintSample(s.id, pSample.get())) {
          return Fail("reading a sample", FAILED(hr) ? hr : E_FAIL);
        }
        break;
      }
    }
  }

  for (;;) {
    Com<IMFMediaEvent> pEvent;
    MediaEventType type = MEUnknown;
    hr = NextEvent(pSource, pEvent);
    if (SUCCEEDED(hr)) hr = EventType(pEvent.get(), type);
    if (FAILED(hr)) return Fail("waiting for the end of the presentation", hr);
    if (type == MEEndOfPresentation) return 0;
  }
}

int Play(const char* mime, const char* file) {
  Com<IMFMediaSource> pSource;
  HRESULT hr = Resolve(mime, file, pSource);
  if (FAILED(hr)) return Fail("resolving the file", hr);
  std::printf("module\t%s\n", ModuleOf(pSource.get()).c_str());
  const int rc = Read(pSource.get());
  hr = pSource->Shutdown();
  if (rc == 0 && FAILED(hr)) return Fail("Shutdown", hr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mime = nullptr;
  int first = 1;
  if (argc == 4 && std::strcmp(argv[1], "--mime") == 0) {
    mime = argv[2];
    first = 3;
  }
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: resolve_probe [--mime TYPE] FILE\n");
    return 2;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return Fail("CoInitializeEx", hr);
  hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) return Fail("MFStartup", hr);
  const int rc = Play(mime, argv[first]);
  MFShutdown();
  CoUninitialize();
  return rc;
}
