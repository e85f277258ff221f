/*
 * Opens a file through a module's own byte-stream handler, and holds the module and string helpers
 * both platforms share. OpenWithModule goes from library to class factory, handler, byte stream
 * and source, and leaves the name of a failed step in opened.failed. ModuleOf and
 * WaitForModuleIdle look up modules that are already loaded. Wide and Utf8 convert the paths on
 * the way in and out.
 */
#include <cstdint>

#include "support/module.hpp"
#include "tools/probeplatform.hpp"

namespace probe {

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFunction)();

// How long the handler may take to load a file's headers.
const DWORD kCreationTimeoutMs = 30000;

}  // namespace

// Decodes leniently: a sequence cut short ends at the first byte that does not continue it, and
// the bits gathered so far become the character.
std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.c_str());
  const auto* const end = p + utf8.size();
  while (p < end) {
    uint32_t c = *p++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Masks off the length bits of the lead byte. E2 82 AC starts as 2, becomes 0x82 and ends as
    // 0x20AC.
    if (extra) c &= 0x3Fu >> extra;
    for (; extra > 0 && p < end && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      // With 16-bit wchar_t a character beyond 0xFFFF takes a surrogate pair: 0x1F600 becomes D83D
      // DE00.
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// A null pointer gives an empty string.
std::string Utf8(const wchar_t* wide) {
  std::string out;
  for (; wide && *wide; ++wide) {
    uint32_t c = static_cast<uint32_t>(*wide);
    // Reading wide[1] is within bounds because *wide is not the terminator. A surrogate without
    // its partner is encoded on its own, in three bytes.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && wide[1] >= 0xDC00 &&
        wide[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(wide[1]) - 0xDC00);
      ++wide;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A COM object begins with the pointer to its virtual table, an address inside the module that
// implements it, so that address finds the module. The reference count is left unchanged, so
// nothing has to be freed.
std::string ModuleOf(IUnknown* pObject) {
  HMODULE hModule = nullptr;
  if (!pObject || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      *reinterpret_cast<LPCWSTR*>(pObject), &hModule)) {
    return "?";
  }
  wchar_t path[4096];
  const DWORD n = GetModuleFileNameW(hModule, path, 4096);
  // A result equal to the buffer size means the path was cut off.
  if (n == 0 || n >= 4096) return "?";
  return Utf8(path);
}

// Returns at once when the module is not loaded or lacks the export. Otherwise it polls every 10
// ms: a limit of 2000 allows at most 200 sleeps.
void WaitForModuleIdle(const std::string& module, DWORD timeoutMs) {
  HMODULE const hModule = GetModuleHandleW(Wide(module).c_str());
  if (!hModule) return;
  auto const pCanUnload = reinterpret_cast<CanUnloadFunction>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "DllCanUnloadNow")));
  if (!pCanUnload) return;
  for (DWORD waited = 0; pCanUnload() == S_FALSE && waited < timeoutMs; waited += 10) Sleep(10);
}

HRESULT OpenWithModule(const std::string& module, const std::string& file, Opened& opened) {
  opened.how = "DllGetClassObject";
  // Kept for the life of the process: the source's code lives in it.
  HMODULE const hModule = LoadLibraryW(Wide(module).c_str());
  if (!hModule) {
    opened.failed = "loading " + module;
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a missing error code becomes E_FAIL.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  // Through void*: FARPROC's own type does not match the export's.
  auto const pGet = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(hModule, "DllGetClassObject")));
  if (!pGet) {
    opened.failed = "finding DllGetClassObject in " + module;
    return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  Com<IClassFactory> pFactory;
  HRESULT hr = pGet(testsupport::kHandlerClsid, IID_IClassFactory, pFactory.ReceiveVoid());
  if (FAILED(hr)) {
    opened.failed = "DllGetClassObject";
    return hr;
  }
  Com<IMFByteStreamHandler> pHandler;
  hr = pFactory->CreateInstance(nullptr, IID_IMFByteStreamHandler, pHandler.ReceiveVoid());
  if (FAILED(hr)) {
    opened.failed = "creating the byte-stream handler";
    return hr;
  }
  Com<IMFByteStream> pStream;
  hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                    Wide(file).c_str(), pStream.Receive());
  if (FAILED(hr)) {
    opened.failed = "opening the file";
    return hr;
  }
  const testsupport::Creation c =
      testsupport::CreateSource(pHandler.get(), pStream.get(), kCreationTimeoutMs);
  // A refused start comes first, then a callback that did not arrive in time; only after a
  // callback does the end result count.
  hr = FAILED(c.begin) ? c.begin : c.callbacks == 0 ? HRESULT_FROM_WIN32(WAIT_TIMEOUT) : c.end;
  // Keeps the promise that success comes with a source.
  if (SUCCEEDED(hr) && !c.source) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    opened.failed = FAILED(c.begin) ? "BeginCreateObject" : "creating the source";
    return hr;
  }
  opened.source = c.source;
  opened.module = ModuleOf(opened.source.get());
  return S_OK;
}

}  // namespace probe
