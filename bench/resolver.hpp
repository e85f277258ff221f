// Creating a source through Media Foundation's source resolver, as an
// application does: only where there is one (Windows, Wine). Elsewhere
// ResolveSource reports E_NOTIMPL.
#ifndef BENCH_RESOLVER_HPP
#define BENCH_RESOLVER_HPP

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace bench {

// The resolver picks the handler by the URL's extension.
HRESULT ResolveSource(IMFByteStream* pStream, const wchar_t* url, Com<IMFMediaSource>& pSource);

}  // namespace bench

#endif  // BENCH_RESOLVER_HPP
