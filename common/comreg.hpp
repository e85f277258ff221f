// Self-registration of an in-process class and of its byte-stream handler
// entries, and the registry string reader the module and the updater marker
// share. Every function closes the keys it opens before it returns; registry
// failures come back as HRESULT_FROM_WIN32 of the registry's code.
#ifndef COMMON_COMREG_HPP
#define COMMON_COMREG_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace ComReg {

// Characters of a GUID in registry form, braces and terminating null included.
constexpr int clsid_strlen = 39;
constexpr int guid_buflen = clsid_strlen;

// The parent of the per-extension and per-MIME-type handler keys, under
// HKEY_LOCAL_MACHINE.
extern const wchar_t kByteStreamHandlersKey[];

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; E_FAIL when the conversion does not
// produce exactly clsid_strlen characters.
HRESULT GuidToString(const GUID& guid, wchar_t (&buf)[guid_buflen]);

// The full path of hModule (null: the process's executable). On failure the
// path is empty.
HRESULT GetModuleFilename(HMODULE hModule, std::wstring& path);

// HKCR\CLSID\{clsid} = friendlyName, with InprocServer32 = path and
// ThreadingModel = "Both". The first failure is returned.
HRESULT RegisterCoclass(const CLSID& clsid, const wchar_t* friendlyName, const wchar_t* path);

// HKLM\<kByteStreamHandlersKey>\<key>, value {clsid} = friendlyName.
HRESULT RegisterByteStreamHandler(const CLSID& clsid, const wchar_t* key,
                                  const wchar_t* friendlyName);

// Deletes only the value {clsid} under the handler key; other handlers' values
// stay. S_FALSE when there was nothing of ours to delete.
HRESULT UnRegisterByteStreamHandler(const CLSID& clsid, const wchar_t* key);

// Deletes HKCR\CLSID\{clsid} with its subtree, and the ProgID keys it names.
// Nothing registered is success.
HRESULT UnRegisterCoclass(const CLSID& clsid);

// An owned, null-terminated wide string read from the registry.
class RegString {
 public:
  RegString() : m_length(0) {}
  const wchar_t* c_str() const { return m_buf ? m_buf.get() : L""; }
  size_t length() const { return m_length; }
  void Adopt(std::unique_ptr<wchar_t[]> buf, size_t length);

 private:
  std::unique_ptr<wchar_t[]> m_buf;
  size_t m_length;
};

// Values larger than this are refused as ERROR_NOT_ENOUGH_MEMORY: the strings
// read here are names and markers, never bulk data.
constexpr DWORD kMaxStringValueBytes = 1u << 20;

// Reads a REG_SZ value (name null: the default value). Returns a Win32 code:
// a value that is not REG_SZ, has an odd size or lacks its terminating null
// counts as missing (ERROR_FILE_NOT_FOUND).
LONG ReadStringValue(HKEY hKey, const wchar_t* name, RegString& value);

// Closes its key on destruction.
class RegKey {
 public:
  RegKey() : m_hKey(nullptr) {}
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  HKEY get() const { return m_hKey; }
  bool is_open() const { return m_hKey != nullptr; }
  // Closes what is held and hands out the slot for a Reg*Key call to fill.
  HKEY* Receive();
  void Close();

 private:
  HKEY m_hKey;
};

}  // namespace ComReg

#endif  // COMMON_COMREG_HPP
