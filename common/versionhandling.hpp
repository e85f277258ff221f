// The module's version: read from the product version of a module's own
// version resource, and handed out the way DllGetVersion does.
#ifndef COMMON_VERSIONHANDLING_HPP
#define COMMON_VERSIONHANDLING_HPP

#include "platform/platform.hpp"

namespace VersionHandling {

// The four 16-bit parts of the product version of the file at path.
HRESULT GetProductVersion(const wchar_t* path, WORD& major, WORD& minor, WORD& build,
                          WORD& revision);

// Fills what pdvi->cbSize covers: the DLLVERSIONINFO fields from 20 bytes on,
// and dwFlags and ullVersion of DLLVERSIONINFO2 from 32 bytes on.
HRESULT FillDllVersionInfo(WORD major, WORD minor, WORD build, WORD revision, DLLVERSIONINFO* pdvi);

// DllGetVersion for the module hModule: its path, then its product version.
HRESULT GetDllVersion(HMODULE hModule, DLLVERSIONINFO* pdvi);

}  // namespace VersionHandling

#endif  // COMMON_VERSIONHANDLING_HPP
