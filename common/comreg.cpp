#include "common/comreg.hpp"

#include <cwchar>
#include <limits>
#include <new>
#include <utility>

#include "common/win32error.hpp"

using TesselCommon::HResultFromLastError;
using TesselCommon::HResultFromWin32;

namespace ComReg {

const wchar_t kByteStreamHandlersKey[] =
    L"Software\\Microsoft\\Windows Media Foundation\\ByteStreamHandlers";

namespace {

const wchar_t kClsidPrefix[] = L"CLSID\\";
constexpr size_t kClsidPrefixLen = sizeof(kClsidPrefix) / sizeof(wchar_t) - 1;
// "CLSID\{...}" and its null.
constexpr size_t kClassKeyLen = kClsidPrefixLen + clsid_strlen;

// How often a value that keeps growing between two reads is re-read.
constexpr int kMaxReadAttempts = 8;

// Windows paths are at most 32767 characters; a buffer of twice that which is
// still full means the call misbehaves.
constexpr DWORD kMaxModulePathChars = 65536;

HRESULT HResultFromRegistry(LONG status) {
  return HResultFromWin32(static_cast<DWORD>(status));
}

bool IsMissing(LONG status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

HRESULT ClassKeyName(const CLSID& clsid, wchar_t (&name)[kClassKeyLen]) {
  wchar_t guid[guid_buflen];
  const HRESULT hr = GuidToString(clsid, guid);
  if (FAILED(hr)) return hr;
  wmemcpy(name, kClsidPrefix, kClsidPrefixLen);
  wmemcpy(name + kClsidPrefixLen, guid, guid_buflen);
  return S_OK;
}

// REG_SZ data size in bytes, terminating null included; false when the string
// is too long for the registry's 32-bit size.
bool StringBytes(const wchar_t* s, DWORD& bytes) {
  const size_t chars = wcslen(s) + 1;
  if (chars > std::numeric_limits<DWORD>::max() / sizeof(wchar_t)) return false;
  bytes = static_cast<DWORD>(chars * sizeof(wchar_t));
  return true;
}

LONG SetStringValue(HKEY hKey, const wchar_t* name, const wchar_t* data) {
  DWORD bytes = 0;
  if (!StringBytes(data, bytes)) return ERROR_INVALID_PARAMETER;
  return RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes);
}

// ASCII case folding is enough: the names compared against are ASCII.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t ca = *a, cb = *b;
    if (ca >= L'A' && ca <= L'Z') ca = static_cast<wchar_t>(ca - L'A' + L'a');
    if (cb >= L'A' && cb <= L'Z') cb = static_cast<wchar_t>(cb - L'A' + L'a');
    if (ca != cb) return false;
    if (ca == L'\0') return true;
  }
}

// True when HKCR\<progId>\CLSID names the class whose registry form is
// clsidString: only then is the ProgID key ours. Anything that cannot be read
// counts as someone else's.
bool ProgIdNamesClass(const wchar_t* progId, const wchar_t* clsidString) {
  RegKey progIdKey;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, progId, 0, KEY_QUERY_VALUE, progIdKey.Receive()) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegKey clsidKey;
  if (RegOpenKeyExW(progIdKey.get(), L"CLSID", 0, KEY_QUERY_VALUE, clsidKey.Receive()) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegString named;
  if (ReadStringValue(clsidKey.get(), nullptr, named) != ERROR_SUCCESS) return false;
  return EqualsIgnoringCase(named.c_str(), clsidString);
}

// The default value of subkey under the class key names a ProgID key of
// HKCR; deletes that key when it belongs to our class. Someone else may have
// written the value: a key of another class, or no ProgID key at all (such as
// HKCR\Interface), stays. A name that would reach beyond one ProgID key
// (empty, a path, or the class table itself) is left alone.
HRESULT DeleteNamedProgId(HKEY hClassKey, const wchar_t* subkey, const wchar_t* clsidString) {
  RegKey sub;
  LONG status = RegOpenKeyExW(hClassKey, subkey, 0, KEY_QUERY_VALUE, sub.Receive());
  if (IsMissing(status)) return S_OK;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  RegString progId;
  status = ReadStringValue(sub.get(), nullptr, progId);
  sub.Close();
  if (IsMissing(status)) return S_OK;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  const wchar_t* const name = progId.c_str();
  if (name[0] == L'\0' || wcschr(name, L'\\') || EqualsIgnoringCase(name, L"CLSID")) return S_OK;
  if (!ProgIdNamesClass(name, clsidString)) return S_OK;
  status = static_cast<LONG>(SHDeleteKeyW(HKEY_CLASSES_ROOT, name));
  if (status != ERROR_SUCCESS && !IsMissing(status)) return HResultFromRegistry(status);
  return S_OK;
}

}  // namespace

void RegString::Adopt(std::unique_ptr<wchar_t[]> buf, size_t length) {
  m_buf = std::move(buf);
  m_length = m_buf ? length : 0;
}

HKEY* RegKey::Receive() {
  Close();
  return &m_hKey;
}

void RegKey::Close() {
  if (m_hKey) {
    RegCloseKey(m_hKey);
    m_hKey = nullptr;
  }
}

HRESULT GuidToString(const GUID& guid, wchar_t (&buf)[guid_buflen]) {
  if (StringFromGUID2(guid, buf, guid_buflen) != clsid_strlen) return E_FAIL;
  return S_OK;
}

HRESULT GetModuleFilename(HMODULE hModule, std::wstring& path) {
  path.clear();
  for (DWORD chars = 256; chars <= kMaxModulePathChars; chars *= 2) {
    std::unique_ptr<wchar_t[]> buf(new (std::nothrow) wchar_t[chars]);
    if (!buf) return E_OUTOFMEMORY;
    const DWORD got = GetModuleFileNameW(hModule, buf.get(), chars);
    if (got == 0) return HResultFromLastError();
    // A result that fills the buffer may have been cut short.
    if (got < chars) {
      path.assign(buf.get(), got);
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

HRESULT RegisterCoclass(const CLSID& clsid, const wchar_t* friendlyName, const wchar_t* path) {
  if (!friendlyName || !path) return E_INVALIDARG;
  wchar_t classKey[kClassKeyLen];
  const HRESULT hr = ClassKeyName(clsid, classKey);
  if (FAILED(hr)) return hr;

  RegKey key;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, classKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  status = SetStringValue(key.get(), nullptr, friendlyName);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);

  RegKey server;
  status = RegCreateKeyExW(key.get(), L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, server.Receive(), nullptr);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  status = SetStringValue(server.get(), nullptr, path);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  status = SetStringValue(server.get(), L"ThreadingModel", L"Both");
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  return S_OK;
}

HRESULT RegisterByteStreamHandler(const CLSID& clsid, const wchar_t* key,
                                  const wchar_t* friendlyName) {
  if (!key || !friendlyName || key[0] == L'\0') return E_INVALIDARG;
  wchar_t valueName[guid_buflen];
  const HRESULT hr = GuidToString(clsid, valueName);
  if (FAILED(hr)) return hr;

  const size_t parentLen = sizeof(kByteStreamHandlersKey) / sizeof(wchar_t) - 1;
  const size_t keyLen = wcslen(key);
  if (keyLen > std::numeric_limits<DWORD>::max() - parentLen - 2) return E_INVALIDARG;
  std::unique_ptr<wchar_t[]> fullKey(new (std::nothrow) wchar_t[parentLen + 1 + keyLen + 1]);
  if (!fullKey) return E_OUTOFMEMORY;
  wmemcpy(fullKey.get(), kByteStreamHandlersKey, parentLen);
  fullKey[parentLen] = L'\\';
  wmemcpy(fullKey.get() + parentLen + 1, key, keyLen + 1);

  RegKey handlerKey;
  LONG status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, fullKey.get(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, handlerKey.Receive(), nullptr);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  status = SetStringValue(handlerKey.get(), valueName, friendlyName);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  return S_OK;
}

HRESULT UnRegisterByteStreamHandler(const CLSID& clsid, const wchar_t* key) {
  if (!key || key[0] == L'\0') return E_INVALIDARG;
  wchar_t valueName[guid_buflen];
  const HRESULT hr = GuidToString(clsid, valueName);
  if (FAILED(hr)) return hr;

  RegKey handlers;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kByteStreamHandlersKey, 0, KEY_ALL_ACCESS,
                              handlers.Receive());
  if (IsMissing(status)) return S_FALSE;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  RegKey handlerKey;
  status = RegOpenKeyExW(handlers.get(), key, 0, KEY_ALL_ACCESS, handlerKey.Receive());
  if (IsMissing(status)) return S_FALSE;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);

  // Only a string value is ours to delete; anything else under our name was
  // not written by us.
  RegString friendlyName;
  status = ReadStringValue(handlerKey.get(), valueName, friendlyName);
  if (IsMissing(status)) return S_FALSE;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  status = RegDeleteValueW(handlerKey.get(), valueName);
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);
  return S_OK;
}

HRESULT UnRegisterCoclass(const CLSID& clsid) {
  wchar_t classKey[kClassKeyLen];
  HRESULT hr = ClassKeyName(clsid, classKey);
  if (FAILED(hr)) return hr;

  RegKey key;
  LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey, 0, KEY_QUERY_VALUE, key.Receive());
  if (IsMissing(status)) return S_OK;
  if (status != ERROR_SUCCESS) return HResultFromRegistry(status);

  const wchar_t* const clsidString = classKey + kClsidPrefixLen;
  hr = DeleteNamedProgId(key.get(), L"VersionIndependentProgID", clsidString);
  if (FAILED(hr)) return hr;
  hr = DeleteNamedProgId(key.get(), L"ProgID", clsidString);
  if (FAILED(hr)) return hr;
  key.Close();

  status = static_cast<LONG>(SHDeleteKeyW(HKEY_CLASSES_ROOT, classKey));
  if (status != ERROR_SUCCESS && !IsMissing(status)) return HResultFromRegistry(status);
  return S_OK;
}

LONG ReadStringValue(HKEY hKey, const wchar_t* name, RegString& value) {
  DWORD capacity = 64;
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    // One character more than the bytes asked for, so that the string can
    // always be terminated.
    const size_t chars = capacity / sizeof(wchar_t) + 2;
    std::unique_ptr<wchar_t[]> buf(new (std::nothrow) wchar_t[chars]);
    if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD type = REG_NONE;
    DWORD bytes = capacity;
    const LONG status =
        RegQueryValueExW(hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.get()), &bytes);
    if (status == ERROR_MORE_DATA) {
      if (bytes > kMaxStringValueBytes) return ERROR_NOT_ENOUGH_MEMORY;
      capacity = bytes > capacity ? bytes : capacity * 2;
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ || bytes > capacity || bytes % sizeof(wchar_t) != 0) {
      return ERROR_FILE_NOT_FOUND;
    }
    size_t length = bytes / sizeof(wchar_t);
    if (length > 0) {
      if (buf[length - 1] != L'\0') return ERROR_FILE_NOT_FOUND;
      --length;
    }
    buf[length] = L'\0';
    value.Adopt(std::move(buf), length);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace ComReg
