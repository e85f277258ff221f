// The module's entry points: the class factory of its one class, the
// server lock count, self-registration and the version query.
#include <new>
#include <string>

#include "common/cfactory.hpp"
#include "common/comreg.hpp"
#include "common/versionhandling.hpp"
#include "mediasource/tesselbytestreamhandler.hpp"
#include "mediasource/tesselguids.hpp"
#include "platform/platform.hpp"

using TesselSourceLib::CLSID_TesselByteStreamHandler;
using TesselSourceLib::TesselByteStreamHandler;

namespace {

HMODULE s_hModule = nullptr;
LONG s_cLock = 0;
CFactory s_factory(&s_cLock, CreateComInstance<TesselByteStreamHandler>);

const wchar_t kFriendlyName[] = L"Tessel Byte-Stream Handler";
const wchar_t* const kHandlerKeys[] = {L".webm", L"video/webm", L"audio/webm"};

// The handle saved at process attach; found from our own address when the
// loader did not say (the native build's loader may not call DllMain).
HMODULE Module() {
  if (!s_hModule) {
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&s_factory), &s_hModule);
  }
  return s_hModule;
}

// The first failure of a sequence of registry steps; S_FALSE (nothing to
// remove) is no failure.
void Keep(HRESULT& first, HRESULT hr) {
  if (FAILED(hr) && SUCCEEDED(first)) first = hr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    s_hModule = hModule;
    DisableThreadLibraryCalls(hModule);
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() {
  return InterlockedCompareExchange(&s_cLock, 0, 0) == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (rclsid != CLSID_TesselByteStreamHandler) return CLASS_E_CLASSNOTAVAILABLE;
  return s_factory.QueryInterface(riid, ppv);
}

STDAPI DllUnregisterServer() {
  HRESULT first = S_OK;
  for (const wchar_t* key : kHandlerKeys) {
    Keep(first, ComReg::UnRegisterByteStreamHandler(CLSID_TesselByteStreamHandler, key));
  }
  Keep(first, ComReg::UnRegisterCoclass(CLSID_TesselByteStreamHandler));
  return first;
}

STDAPI DllRegisterServer() {
  DllUnregisterServer();
  std::wstring path;
  HRESULT hr = ComReg::GetModuleFilename(Module(), path);
  if (FAILED(hr)) return hr;
  if (path.empty()) return E_FAIL;
  hr = ComReg::RegisterCoclass(CLSID_TesselByteStreamHandler, kFriendlyName, path.c_str());
  if (FAILED(hr)) return hr;
  for (const wchar_t* key : kHandlerKeys) {
    hr = ComReg::RegisterByteStreamHandler(CLSID_TesselByteStreamHandler, key, kFriendlyName);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDAPI DllGetVersion(DLLVERSIONINFO* pdvi) {
  return VersionHandling::GetDllVersion(Module(), pdvi);
}
