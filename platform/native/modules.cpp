/*
 * Gives shared objects the life cycle of Windows modules and builds in-process COM activation on
 * it. LoadLibraryW enters a module in a table under its load address with a count; FreeLibrary and
 * GetProcAddress find it there by that address. g_modulesLock guards the table alone and is
 * released before DllMain runs, since DllMain may itself load or free modules and the mutex is not
 * recursive. CoCreateInstance goes through CoGetClassObject, which reads the server's path from
 * the registry, loads it and calls its DllGetClassObject, so COM must be initialised first.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/native/internal.hpp"

namespace {

typedef BOOL(WINAPI* DllMainFunction)(HINSTANCE, DWORD, LPVOID);
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);

struct Loaded {
  // One dlopen reference, however high count is; FreeLibrary gives it back when count reaches
  // zero.
  void* handle;  // dlopen's
  int count;
};

std::mutex g_modulesLock;
std::map<HMODULE, Loaded>& Modules() {
  static std::map<HMODULE, Loaded> modules;
  return modules;
}

// The load address of what dlopen returned: the module's handle.
HMODULE BaseOf(void* handle) {
  // The link map's l_addr is an offset, not always the base, so an address known to lie in the
  // module, its dynamic section, is looked up with dladdr.
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return nullptr;
  Dl_info info;
  if (!dladdr(map->l_ld, &info)) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

// What the module itself defines. dlsym also searches the module's
// dependencies, which an export table never offers.
void* OwnExport(void* handle, HMODULE hModule, const char* name) {
  void* const p = dlsym(handle, name);
  Dl_info info;
  if (!p || !dladdr(p, &info) || info.dli_fbase != hModule) return nullptr;
  return p;
}

// A name whose high bits are zero is an ordinal.
bool IsOrdinal(LPCSTR name) {
  // A null name passes this test too, so GetProcAddress answers it with ERROR_PROC_NOT_FOUND
  // instead of handing it to dlsym.
  return reinterpret_cast<uintptr_t>(name) <= 0xFFFF;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// %NAME% replaced by the variable's value; unknown names and a lone % stay.
std::wstring ExpandEnvironment(const std::wstring& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t open = s.find(L'%', i);
    // Without a % left, open + 1 would wrap to 0 and find an earlier one again. For %HOME%/a, open
    // is 0, close is 5 and scanning goes on at 6.
    const size_t close = open == std::wstring::npos ? open : s.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    out.append(s, i, open - i);
    const std::wstring name = s.substr(open + 1, close - open - 1);
    const char* const value =
        name.empty() ? nullptr : getenv(tessel_platform::Narrow(name.c_str()).c_str());
    if (value) {
      out += tessel_platform::Widen(value);
    } else {
      out.append(s, open, close - open + 1);
    }
    i = close + 1;
  }
  out.append(s, i, std::wstring::npos);
  return out;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string path = tessel_platform::Narrow(lpLibFileName);
  // dlopen("") would hand out the executable.
  void* const handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // An existing file that dlopen refuses counts as a bad image, whatever the cause; an empty
    // path ends in ERROR_MOD_NOT_FOUND.
    SetLastError(IsRegularFile(path) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE const hModule = BaseOf(handle);
  if (!hModule) {
    dlclose(handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  bool bFirst;
  {
    std::lock_guard<std::mutex> lock(g_modulesLock);
    // operator[] adds a zeroed entry for a new module, so a count of 0 means a first load.
    Loaded& loaded = Modules()[hModule];
    bFirst = loaded.count == 0;
    if (bFirst) {
      loaded.handle = handle;
    } else {
      dlclose(handle);  // dlopen counted it too; one reference is ours per module
    }
    ++loaded.count;
  }
  if (bFirst) {
    auto const pMain = reinterpret_cast<DllMainFunction>(OwnExport(handle, hModule, "DllMain"));
    if (pMain && !pMain(hModule, DLL_PROCESS_ATTACH, nullptr)) {
      // Undoes the load, which also sends DLL_PROCESS_DETACH if this was the last reference; the
      // error is set afterwards so that nothing done in there replaces it.
      FreeLibrary(hModule);
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  return hModule;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_modulesLock);
    const auto it = Modules().find(hLibModule);
    if (it == Modules().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second.count > 0) return TRUE;
    handle = it->second.handle;
    Modules().erase(it);
  }
  // DllMain has to run before dlclose, which may unmap its code.
  auto const pMain = reinterpret_cast<DllMainFunction>(OwnExport(handle, hLibModule, "DllMain"));
  if (pMain) pMain(hLibModule, DLL_PROCESS_DETACH, nullptr);
  dlclose(handle);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void* handle = nullptr;
  bool bOwned = false;
  if (!hModule) {
    // The executable's own exports (it has none unless linked to export them).
    handle = dlopen(nullptr, RTLD_NOW);
    // OwnExport compares load addresses, so the null handle has to become the executable's.
    hModule = GetModuleHandleW(nullptr);
    bOwned = true;
  } else {
    std::lock_guard<std::mutex> lock(g_modulesLock);
    const auto it = Modules().find(hModule);
    if (it != Modules().end()) handle = it->second.handle;
  }
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Shared objects export no ordinals.
  void* const p = IsOrdinal(lpProcName) ? nullptr : OwnExport(handle, hModule, lpProcName);
  if (bOwned) dlclose(handle);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!tessel_platform::ComInitialized()) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;

  wchar_t clsid[40];
  // A GUID in braces takes 38 characters and a terminator, so 40 is enough.
  if (StringFromGUID2(rclsid, clsid, 40) == 0) return E_INVALIDARG;
  const std::wstring keyPath = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  wchar_t path[4096];
  DWORD type = 0;
  // Leaves room for the terminator added below, as the registry stores strings without checking
  // for one: with a 4-byte wchar_t at most 16380 bytes are read, so the index is at most 4095.
  DWORD size = sizeof path - sizeof(wchar_t);
  const LSTATUS status =
      RegQueryValueExW(hKey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(hKey);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return REGDB_E_CLASSNOTREG;
  }
  path[size / sizeof(wchar_t)] = 0;
  const std::wstring server = type == REG_EXPAND_SZ ? ExpandEnvironment(path) : std::wstring(path);

  // COM keeps a server it loaded for the life of the process.
  HMODULE const hModule = LoadLibraryW(server.c_str());
  if (!hModule) return E_ACCESSDENIED;
  auto const pGet = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "DllGetClassObject")));
  if (!pGet) return CO_E_DLLNOTFOUND;
  return pGet(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* pFactory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&pFactory));
  if (FAILED(hr)) return hr;
  hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory was needed just for this one call; the new object has its own reference in *ppv.
  pFactory->Release();
  return hr;
}
