// The module as its clients reach it: loaded by path from beside the test
// binaries (tesselsource32.dll, or tesselsource32.so natively), its class
// factory from DllGetClassObject, and a source created through the handler
// as the source resolver would. No test constructs the module's classes.
#ifndef TESTS_SUPPORT_MODULE_HPP
#define TESTS_SUPPORT_MODULE_HPP

#include <string>

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace testsupport {

// {DB9B38E5-E0F5-403C-8668-35D3578BBF8B}, as a client knows it.
extern const CLSID kHandlerClsid;

// The module file beside the running binary.
std::wstring ModulePath();
// Loaded once for the process and kept: null when it cannot be loaded.
HMODULE Module();
// An export of the module, null when missing.
void* ModuleExport(const char* name);

HRESULT CallDllCanUnloadNow();
// The server lock falls to zero when the last object's destructor has run,
// which may be on a work-queue thread a moment after the client's last
// Release (the work item still holds its result): asks until the answer is
// S_OK or timeoutMs has passed, and gives the last answer.
HRESULT WaitForDllCanUnloadNow(DWORD timeoutMs = 2000);
HRESULT GetHandlerFactory(Com<IClassFactory>& pFactory);
HRESULT CreateHandler(Com<IMFByteStreamHandler>& pHandler);

// One creation through a handler, waited for.
struct Creation {
  HRESULT begin = E_FAIL;   // BeginCreateObject
  HRESULT status = E_FAIL;  // the result's status in the callback
  HRESULT end = E_FAIL;     // EndCreateObject
  int callbacks = 0;        // how often the callback ran (by the time of the wait's end)
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IMFMediaSource> source;
};
// Begins the creation and waits up to timeoutMs for the callback; when
// cancelAfterBegin, cancels right after BeginCreateObject.
Creation CreateSource(IMFByteStreamHandler* pHandler, IMFByteStream* pStream,
                      DWORD timeoutMs = 10000, bool cancelAfterBegin = false);
// The same with a handler of its own.
Creation CreateSource(IMFByteStream* pStream, DWORD timeoutMs = 10000);

// A read-only file byte stream (the platform's own).
HRESULT OpenFile(const std::string& path, Com<IMFByteStream>& pStream);

// Starts Media Foundation for a test's lifetime.
class MediaFoundation {
 public:
  MediaFoundation() : m_hr(MFStartup(MF_VERSION, MFSTARTUP_FULL)) {}
  ~MediaFoundation() {
    if (SUCCEEDED(m_hr)) MFShutdown();
  }
  HRESULT status() const { return m_hr; }

 private:
  HRESULT m_hr;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_MODULE_HPP
