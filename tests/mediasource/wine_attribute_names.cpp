// Sets, on an attribute store of Wine's, each attribute that the platform
// header declares itself because the mingw-w64 headers lack it. With Wine's
// mfplat tracing on, Wine prints the names of the attributes it knows: the
// test that runs this program passes when Wine names ours, which shows that
// our identifier is Wine's own.
#include <cstdio>
#include <initializer_list>

#include "platform/platform.hpp"

int main() {
  if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL))) {
    std::puts("failed: MFStartup");
    return 1;
  }
  IMFAttributes* pAttributes = nullptr;
  HRESULT hr = MFCreateAttributes(&pAttributes, 1);
  if (SUCCEEDED(hr)) {
    hr = pAttributes->SetUINT64(MF_PD_TOTAL_FILE_SIZE, 1);
    if (SUCCEEDED(hr)) hr = pAttributes->SetString(MF_PD_MIME_TYPE, L"video/webm");
    for (const GUID* key : {&MF_MT_MAX_LUMINANCE_LEVEL, &MF_MT_MAX_FRAME_AVERAGE_LUMINANCE_LEVEL,
                            &MF_MT_MAX_MASTERING_LUMINANCE, &MF_MT_MIN_MASTERING_LUMINANCE}) {
      if (SUCCEEDED(hr)) hr = pAttributes->SetUINT32(*key, 1);
    }
    pAttributes->Release();
  }
  MFShutdown();
  std::puts(SUCCEEDED(hr) ? "attributes set" : "failed: setting the attributes");
  return SUCCEEDED(hr) ? 0 : 1;
}
