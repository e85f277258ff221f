// The module as its clients reach it: loaded by path from beside the test
// binaries (tesselsource32.dll, or tesselsource32.so natively), its class
// factory from DllGetClassObject, and a source created through the handler
// as the source resolver would. No test constructs the module's classes.
#ifndef TESTS_SUPPORT_MODULE_HPP
#define TESTS_SUPPORT_MODULE_HPP

#include <atomic>
#include <mutex>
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

// Counts the callback's runs and keeps the result it was given.
class CreationCallback : public IMFAsyncCallback {
 public:
  CreationCallback() : m_hDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  virtual ~CreationCallback() {
    if (m_hDone) CloseHandle(m_hDone);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = --m_cRef;
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_pResult = Com<IMFAsyncResult>(pResult);
      ++m_calls;
    }
    SetEvent(m_hDone);
    return S_OK;
  }

  bool Wait(DWORD ms) { return WaitForSingleObject(m_hDone, ms) == WAIT_OBJECT_0; }
  Com<IMFAsyncResult> Result() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pResult;
  }
  // The result holds this callback: keeping it would keep both.
  void Forget() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pResult.Reset();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }

 private:
  std::atomic<ULONG> m_cRef{1};
  HANDLE m_hDone;
  std::mutex m_lock;
  Com<IMFAsyncResult> m_pResult;
  int m_calls = 0;
};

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

// The object a media event carries (VT_UNKNOWN); null when it carries none.
Com<IUnknown> EventObject(IMFMediaEvent* pEvent);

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
