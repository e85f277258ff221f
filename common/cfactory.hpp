// The module's class factory: one static object whose creation function is
// given at construction. Its count starts at 1 and never reaches 0, so it is
// never deleted; LockServer keeps the module loaded while clients, handlers or
// sources need it.
#ifndef COMMON_CFACTORY_HPP
#define COMMON_CFACTORY_HPP

#include <new>

#include "platform/platform.hpp"

class CFactory : public IClassFactory {
 public:
  typedef HRESULT (*CreateInstanceFunction)(IClassFactory* pFactory, IUnknown* pUnkOuter,
                                            const IID& riid, void** ppv);

  CFactory(LONG* pcLock, CreateInstanceFunction pfnCreateInstance);

  CFactory(const CFactory&) = delete;
  CFactory& operator=(const CFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(const IID& riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, const IID& riid,
                                           void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

  virtual ~CFactory();

 private:
  CreateInstanceFunction m_pfnCreateInstance;
  LONG* m_pcLock;
  LONG m_cRef;
};

// The creation function for a class T constructed from the factory (as the
// byte-stream handler is): no aggregation, the object is allocated without
// throwing, and the reference it is born with is dropped after the query, so
// a failed query destroys it.
template <class T>
HRESULT CreateComInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, const IID& riid,
                          void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  T* const pObject = new (std::nothrow) T(pFactory);
  if (!pObject) return E_OUTOFMEMORY;
  const HRESULT hr = pObject->QueryInterface(riid, ppv);
  pObject->Release();
  return hr;
}

#endif  // COMMON_CFACTORY_HPP
