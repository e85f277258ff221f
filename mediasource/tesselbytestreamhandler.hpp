// What the source resolver finds for ".webm" files and the "video/webm" and
// "audio/webm" types: given a byte stream it creates a source, lets it load
// the file's headers, and hands it over; a creation in progress can be
// cancelled. One creation at a time.
#ifndef MEDIASOURCE_TESSELBYTESTREAMHANDLER_HPP
#define MEDIASOURCE_TESSELBYTESTREAMHANDLER_HPP

#include "common/clockable.hpp"
#include "common/com.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

class TesselByteStreamHandler : public IMFByteStreamHandler, public CLockable {
 public:
  explicit TesselByteStreamHandler(IClassFactory* pClassFactory);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IMFByteStreamHandler
  HRESULT STDMETHODCALLTYPE BeginCreateObject(IMFByteStream* pByteStream, LPCWSTR pwszURL,
                                              DWORD dwFlags, IPropertyStore* pProps,
                                              IUnknown** ppIUnknownCancelCookie,
                                              IMFAsyncCallback* pCallback,
                                              IUnknown* punkState) override;
  HRESULT STDMETHODCALLTYPE EndCreateObject(IMFAsyncResult* pResult, MF_OBJECT_TYPE* pObjectType,
                                            IUnknown** ppObject) override;
  HRESULT STDMETHODCALLTYPE CancelObjectCreation(IUnknown* pIUnknownCancelCookie) override;
  HRESULT STDMETHODCALLTYPE GetMaxNumberOfBytesRequiredForResolution(QWORD* pqwBytes) override;

  virtual ~TesselByteStreamHandler();

 private:
  // The callback the source invokes when its load is over. Its references
  // are the handler's: a creation in progress keeps the handler alive.
  class CAsyncLoad : public IMFAsyncCallback {
   public:
    explicit CAsyncLoad(TesselByteStreamHandler* pHandler) : m_pHandler(pHandler) {}
    virtual ~CAsyncLoad() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD* pdwFlags, DWORD* pdwQueue) override;
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override;

   private:
    TesselByteStreamHandler* const m_pHandler;
  };

  HRESULT OnLoad(IMFAsyncResult* pLoadResult);

  IClassFactory* const m_pClassFactory;
  LONG m_cRef;
  Com<IMFAsyncResult> m_pResult;  // the caller's, while a creation is in progress
  BOOL m_bCancel;
  Com<IMFByteStream> m_pByteStream;
  CAsyncLoad m_async_load;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELBYTESTREAMHANDLER_HPP
