/*
 * Reads a module's product version from its version resource and reports it in the shell's
 * DLLVERSIONINFO form. GetDllVersion chains the steps: module handle to path, path to four 16-bit
 * numbers, numbers into the caller's structure. The caller must set cbSize beforehand, because it
 * decides which fields may be written.
 */
#include "common/versionhandling.hpp"

#include <memory>
#include <new>
#include <string>

#include "common/comreg.hpp"
#include "common/win32error.hpp"

using TesselCommon::HResultFromLastError;

namespace VersionHandling {

namespace {
// Sizes of the two layouts: five DWORDs make 20 bytes, and the longer one adds a DWORD and a
// 64-bit version, making 32.
constexpr DWORD kDllVersionInfoSize = 20;
constexpr DWORD kDllVersionInfo2Size = 32;
}  // namespace

HRESULT GetProductVersion(const wchar_t* path, WORD& major, WORD& minor, WORD& build,
                          WORD& revision) {
  if (!path || path[0] == L'\0') return E_INVALIDARG;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return HResultFromLastError();
  std::unique_ptr<BYTE[]> info(new (std::nothrow) BYTE[size]);
  if (!info) return E_OUTOFMEMORY;
  if (!GetFileVersionInfoW(path, 0, size, info.get())) return HResultFromLastError();

  // Will point into info's buffer, so it is not freed separately and is valid only while info
  // lives.
  void* pFixed = nullptr;
  UINT fixedLen = 0;
  if (!VerQueryValueW(info.get(), L"\\", &pFixed, &fixedLen) || !pFixed ||
      fixedLen < sizeof(VS_FIXEDFILEINFO)) {
    return E_FAIL;
  }
  const VS_FIXEDFILEINFO* const pVersion = static_cast<const VS_FIXEDFILEINFO*>(pFixed);
  // Each DWORD packs two numbers, high word first: 0x00010002 gives major 1, minor 2.
  major = HIWORD(pVersion->dwProductVersionMS);
  minor = LOWORD(pVersion->dwProductVersionMS);
  build = HIWORD(pVersion->dwProductVersionLS);
  revision = LOWORD(pVersion->dwProductVersionLS);
  return S_OK;
}

HRESULT FillDllVersionInfo(WORD major, WORD minor, WORD build, WORD revision,
                           DLLVERSIONINFO* pdvi) {
  if (!pdvi) return E_POINTER;
  if (pdvi->cbSize < kDllVersionInfoSize) return E_INVALIDARG;
  pdvi->dwMajorVersion = major;
  pdvi->dwMinorVersion = minor;
  pdvi->dwBuildNumber = build;
  pdvi->dwPlatformID = DLLVER_PLATFORM_NT;
  if (pdvi->cbSize >= kDllVersionInfo2Size) {
    DLLVERSIONINFO2* const pdvi2 = reinterpret_cast<DLLVERSIONINFO2*>(pdvi);
    pdvi2->dwFlags = 0;
    pdvi2->ullVersion = (static_cast<ULONGLONG>(major) << 48) |
                        (static_cast<ULONGLONG>(minor) << 32) |
                        (static_cast<ULONGLONG>(build) << 16) | static_cast<ULONGLONG>(revision);
  }
  return S_OK;
}

HRESULT GetDllVersion(HMODULE hModule, DLLVERSIONINFO* pdvi) {
  if (!pdvi) return E_POINTER;
  // Checked before any file access, so an undersized structure is refused without reading the
  // version resource.
  if (pdvi->cbSize < kDllVersionInfoSize) return E_INVALIDARG;
  std::wstring path;
  HRESULT hr = ComReg::GetModuleFilename(hModule, path);
  if (FAILED(hr)) return hr;
  if (path.empty()) return E_FAIL;
  WORD major = 0, minor = 0, build = 0, revision = 0;
  hr = GetProductVersion(path.c_str(), major, minor, build, revision);
  if (FAILED(hr)) return hr;
  return FillDllVersionInfo(major, minor, build, revision, pdvi);
}

}  // namespace VersionHandling
