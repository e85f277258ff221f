/*
 * Implements a COM class factory that leaves object creation to the function given at
 * construction. Its own reference count is separate from the lock counter, which the factory
 * changes only through a pointer and which must therefore outlive it.
 */
#include "common/cfactory.hpp"

CFactory::CFactory(LONG* pcLock, CreateInstanceFunction pfnCreateInstance)
    : m_pfnCreateInstance(pfnCreateInstance), m_pcLock(pcLock), m_cRef(1) {}

CFactory::~CFactory() {}

HRESULT STDMETHODCALLTYPE CFactory::QueryInterface(const IID& riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CFactory::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

// The factory is static: the count never reaches 0 and nothing is deleted.
ULONG STDMETHODCALLTYPE CFactory::Release() {
  return static_cast<ULONG>(InterlockedDecrement(&m_cRef));
}

HRESULT STDMETHODCALLTYPE CFactory::CreateInstance(IUnknown* pUnkOuter, const IID& riid,
                                                   void** ppv) {
  // Null ppv and aggregation are not checked here; the creation function has to handle both, as
  // CreateComInstance does.
  return m_pfnCreateInstance(this, pUnkOuter, riid, ppv);
}

HRESULT STDMETHODCALLTYPE CFactory::LockServer(BOOL fLock) {
  if (fLock) {
    InterlockedIncrement(m_pcLock);
  } else {
    InterlockedDecrement(m_pcLock);
  }
  return S_OK;
}
