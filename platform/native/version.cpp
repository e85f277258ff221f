// Version information. On Windows it is the VERSIONINFO resource of a module;
// here every image loaded in the process (the program and its shared objects,
// which is where the module lives) reports the project's version, defined once
// in the build. Files that are not loaded have no version resource.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/native/internal.hpp"
#include "platform/native/native.hpp"

#ifndef TESSEL_VERSION_COMMA
#error "the build defines TESSEL_VERSION_COMMA (major,minor,build,revision)"
#endif

namespace {

const WORD kVersion[4] = {TESSEL_VERSION_COMMA};
const DWORD kMagic = 0x53524556;  // marks a block made by GetFileVersionInfoW

struct Block {
  DWORD magic;
  DWORD size;
  VS_FIXEDFILEINFO fixed;
};

int CollectImage(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && *info->dlpi_name) {
    char* real = realpath(info->dlpi_name, nullptr);
    if (real) {
      static_cast<std::set<std::string>*>(data)->insert(real);
      std::free(real);
    }
  }
  return 0;
}

// 0 when the file carries version information, else the Win32 error.
DWORD Check(LPCWSTR name) {
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::string path = tessel_platform::Narrow(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return ERROR_FILE_NOT_FOUND;
  std::string file = real;
  std::free(real);
  std::set<std::string> images;
  std::string exe;
  if (tessel_platform::ModulePath(nullptr, exe)) images.insert(exe);
  dl_iterate_phdr(CollectImage, &images);
  return images.count(file) ? 0 : ERROR_RESOURCE_TYPE_NOT_FOUND;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  DWORD err = Check(lptstrFilename);
  if (err) {
    SetLastError(err);
    return 0;
  }
  return sizeof(Block);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD err = Check(lptstrFilename);
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  Block b{};
  b.magic = kMagic;
  b.size = sizeof b;
  b.fixed.dwSignature = VS_FFI_SIGNATURE;
  b.fixed.dwStrucVersion = 0x00010000;
  b.fixed.dwFileVersionMS = (DWORD(kVersion[0]) << 16) | kVersion[1];
  b.fixed.dwFileVersionLS = (DWORD(kVersion[2]) << 16) | kVersion[3];
  b.fixed.dwProductVersionMS = b.fixed.dwFileVersionMS;
  b.fixed.dwProductVersionLS = b.fixed.dwFileVersionLS;
  b.fixed.dwFileFlagsMask = 0x3F;
  b.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  b.fixed.dwFileType = 2;         // VFT_DLL
  // Like Windows, a short buffer receives the first dwLen bytes.
  std::memcpy(lpData, &b, dwLen < sizeof b ? dwLen : sizeof b);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return FALSE;
  const auto* b = static_cast<const Block*>(pBlock);
  if (b->magic != kMagic || b->size != sizeof(Block)) return FALSE;
  // Only the fixed information is offered; string tables are not kept.
  if (std::wcscmp(lpSubBlock, L"\\") != 0 && std::wcscmp(lpSubBlock, L"") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
  if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
