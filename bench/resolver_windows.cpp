/*
 * Turns an already open byte stream into a media source through Media Foundation's source
 * resolver, asking for a source and then querying the returned object for it.
 */
#include "bench/resolver.hpp"

namespace bench {

HRESULT ResolveSource(IMFByteStream* pStream, const wchar_t* url, Com<IMFMediaSource>& pSource) {
  Com<IMFSourceResolver> pResolver;
  HRESULT hr = MFCreateSourceResolver(pResolver.Receive());
  if (FAILED(hr)) return hr;
  MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
  Com<IUnknown> pObject;
  hr = pResolver->CreateObjectFromByteStream(pStream, url, MF_RESOLUTION_MEDIASOURCE, nullptr,
                                             &type, pObject.Receive());
  if (FAILED(hr)) return hr;
  // pObject lets go of its reference on return, so the caller is left with the query's.
  return pObject->QueryInterface(IID_IMFMediaSource, pSource.ReceiveVoid());
}

}  // namespace bench
