/*
 * Reaches the module through its exported functions: the path beside the running binary leads to
 * the loaded library, that to DllGetClassObject, a class factory, a handler and at last a media
 * source. The library handle is shared by these calls and kept for the process. Failures come back
 * as HRESULTs or null, so a module that cannot be loaded shows up in each test that asks for it.
 */
#include "support/module.hpp"

#include <cstdio>

namespace testsupport {

const CLSID kHandlerClsid = {
    0xdb9b38e5, 0xe0f5, 0x403c, {0x86, 0x68, 0x35, 0xd3, 0x57, 0x8b, 0xbf, 0x8b}};

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFunction)();

}  // namespace

std::wstring ModulePath() {
  wchar_t buf[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  // A result of 4096 means the path was cut and 0 that the call failed; both give an empty path,
  // and ModulePath then returns the bare file name.
  std::wstring path(buf, n < 4096 ? n : 0);
  const size_t slash = path.find_last_of(L"/\\");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  const char* const name = TESSEL_MODULE_FILE_NAME;
  for (const char* p = name; *p; ++p) path.push_back(static_cast<wchar_t>(*p));
  return path;
}

HMODULE Module() {
  // Initialised once, even with several threads calling; a failed load is remembered as null and
  // not tried again.
  static HMODULE hModule = [] {
    const std::wstring path = ModulePath();
    HMODULE h = LoadLibraryW(path.c_str());
    // Every test of the module then fails alike; say why once.
    if (!h) {
      std::fprintf(stderr, "LoadLibraryW(%ls) failed: error %lu\n", path.c_str(),
                   static_cast<unsigned long>(GetLastError()));
    }
    return h;
  }();
  return hModule;
}

void* ModuleExport(const char* name) {
  HMODULE const hModule = Module();
  if (!hModule) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(hModule, name));
}

HRESULT CallDllCanUnloadNow() {
  auto const pCanUnload = reinterpret_cast<CanUnloadFunction>(ModuleExport("DllCanUnloadNow"));
  // A missing export must not look like S_OK or S_FALSE, the two answers of the real function.
  return pCanUnload ? pCanUnload() : E_NOINTERFACE;
}

HRESULT WaitForDllCanUnloadNow(DWORD timeoutMs) {
  HRESULT hr = CallDllCanUnloadNow();
  // Only S_FALSE is asked again. A timeout of 25 sleeps at 0, 10 and 20, so three times; 0 asks
  // just once.
  for (DWORD waited = 0; hr == S_FALSE && waited < timeoutMs; waited += 10) {
    Sleep(10);
    hr = CallDllCanUnloadNow();
  }
  return hr;
}

HRESULT GetHandlerFactory(Com<IClassFactory>& pFactory) {
  auto const pGet = reinterpret_cast<GetClassObjectFunction>(ModuleExport("DllGetClassObject"));
  if (!pGet) return E_NOINTERFACE;
  return pGet(kHandlerClsid, IID_IClassFactory, pFactory.ReceiveVoid());
}

HRESULT CreateHandler(Com<IMFByteStreamHandler>& pHandler) {
  Com<IClassFactory> pFactory;
  const HRESULT hr = GetHandlerFactory(pFactory);
  if (FAILED(hr)) return hr;
  return pFactory->CreateInstance(nullptr, IID_IMFByteStreamHandler, pHandler.ReceiveVoid());
}

Creation CreateSource(IMFByteStreamHandler* pHandler, IMFByteStream* pStream, DWORD timeoutMs,
                      bool cancelAfterBegin) {
  Creation c;
  Com<CreationCallback> pCallback;
  pCallback.Attach(new CreationCallback());
  Com<IUnknown> pCookie;
  c.begin = pHandler->BeginCreateObject(pStream, L"test.webm", MF_RESOLUTION_MEDIASOURCE, nullptr,
                                        pCookie.Receive(), pCallback.get(), nullptr);
  // No callback is awaited after a refused begin; status and end keep E_FAIL.
  if (FAILED(c.begin)) return c;
  if (cancelAfterBegin) pHandler->CancelObjectCreation(pCookie.get());
  if (!pCallback->Wait(timeoutMs)) return c;  // the callback keeps the result: a leak shows it
  Com<IMFAsyncResult> pResult = pCallback->Result();
  c.callbacks = pCallback->Calls();
  c.status = pResult->GetStatus();
  Com<IUnknown> pObject;
  c.end = pHandler->EndCreateObject(pResult.get(), &c.type, pObject.Receive());
  if (SUCCEEDED(c.end)) pObject.As(c.source);
  // Breaks the cycle of result and callback; pResult still holds the result until the return.
  pCallback->Forget();
  return c;
}

Creation CreateSource(IMFByteStream* pStream, DWORD timeoutMs) {
  Com<IMFByteStreamHandler> pHandler;
  Creation c;
  c.begin = CreateHandler(pHandler);
  if (FAILED(c.begin)) return c;
  return CreateSource(pHandler.get(), pStream, timeoutMs);
}

HRESULT OpenFile(const std::string& path, Com<IMFByteStream>& pStream) {
  // Each byte becomes one wide character, so the path has to be ASCII.
  std::wstring wide(path.begin(), path.end());
  return MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                      wide.c_str(), pStream.Receive());
}

Com<IUnknown> EventObject(IMFMediaEvent* pEvent) {
  PROPVARIANT var;
  PropVariantInit(&var);
  if (!pEvent || FAILED(pEvent->GetValue(&var))) return Com<IUnknown>();
  // Taken before PropVariantClear, which releases the variant's own reference.
  Com<IUnknown> pUnknown(var.vt == VT_UNKNOWN ? var.punkVal : nullptr);
  PropVariantClear(&var);
  return pUnknown;
}

}  // namespace testsupport
