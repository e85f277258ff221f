// A module for the loader and class-creation conformance tests. It counts the
// process attaches since its last detach, tells an observer about its detach,
// and serves one class whose factory is a static object. Built three ways:
// as is, without DllGetClassObject (TESSEL_NO_CLASS_OBJECT), and with a
// DllMain that refuses the attach (TESSEL_REFUSE_ATTACH).
#include "platform/platform.hpp"

namespace {

int g_attaches = 0;
void (*g_onDetach)() = nullptr;

#ifndef TESSEL_NO_CLASS_OBJECT
// {5A1D0C3E-0001-4E2B-9A11-223344556677}
const CLSID kServedClass = {
    0x5a1d0c3e, 0x0001, 0x4e2b, {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// Lives as long as the module: its count only shows that calls balance.
class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
  // The factory is its own instance: enough to see what CoCreateInstance
  // passes through.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pOuter) return CLASS_E_NOAGGREGATION;
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  LONG m_refs = 1;
};

Factory g_factory;
#endif

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID) {
#ifdef TESSEL_REFUSE_ATTACH
  if (reason == DLL_PROCESS_ATTACH) return FALSE;
#endif
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(hModule);
    ++g_attaches;
  }
  if (reason == DLL_PROCESS_DETACH) {
    // A module that stays mapped keeps its data: start again from zero.
    g_attaches = 0;
    if (g_onDetach) g_onDetach();
    g_onDetach = nullptr;
  }
  return TRUE;
}

extern "C" int ModuleTestAttaches() {
  return g_attaches;
}

extern "C" void ModuleTestOnDetach(void (*pfn)()) {
  g_onDetach = pfn;
}

#ifndef TESSEL_NO_CLASS_OBJECT
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!IsEqualGUID(rclsid, kServedClass)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}
#endif
