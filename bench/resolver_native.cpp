#include "bench/resolver.hpp"

namespace bench {

// The stand-in has no source resolver: natively the handler is the way in.
HRESULT ResolveSource(IMFByteStream*, const wchar_t*, Com<IMFMediaSource>&) {
  return E_NOTIMPL;
}

}  // namespace bench
