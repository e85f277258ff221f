/*
 * Gives the tests recognisable GUIDs and direct access to registry keys and values, and takes away
 * the keys they add. The readers open a key, copy what they need and close it, and report failure
 * through the present or ok field of their result; the writers meet in SetRaw and return its
 * status. A KeyCleanup belongs before the first write, because its constructor notes the missing
 * keys and its destructor removes them once they are empty.
 */
#include "regtest.hpp"

#include <cstring>

namespace regtest {

GUID TestGuid(WORD n) {
  // {D7C1E5A0-nnnn-4A5B-8C9D-0E1F2A3B4C5D}
  GUID guid = {0xd7c1e5a0, n, 0x4a5b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
  return guid;
}

std::wstring GuidString(const GUID& guid) {
  wchar_t buf[40] = {};
  StringFromGUID2(guid, buf, 40);
  return buf;
}

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring RawValue::AsString() const {
  if (!present || type != REG_SZ) return std::wstring();
  std::wstring s(data.size() / sizeof(wchar_t), L'\0');
  if (!s.empty()) memcpy(&s[0], data.data(), s.size() * sizeof(wchar_t));
  // At most one null is dropped, so a second one would stay visible in the result.
  if (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

RawValue ReadRaw(HKEY root, const std::wstring& path, const wchar_t* name) {
  RawValue v;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return v;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &bytes) == ERROR_SUCCESS) {
    v.data.resize(bytes);
    if (RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &bytes) == ERROR_SUCCESS) {
      v.data.resize(bytes);
      v.present = true;
    }
  }
  RegCloseKey(key);
  return v;
}

KeyCounts CountsOf(HKEY root, const std::wstring& path) {
  KeyCounts counts;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return counts;
  wchar_t name[512];
  LONG status = ERROR_SUCCESS;
  for (;; ++counts.subkeys) {
    // In and out: the call replaces it with the length of the name, so it starts from the buffer
    // size each time.
    DWORD chars = 512;
    status = RegEnumKeyExW(key, counts.subkeys, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
  }
  if (status == ERROR_NO_MORE_ITEMS) {
    for (;; ++counts.values) {
      DWORD chars = 512;
      status = RegEnumValueW(key, counts.values, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) break;
    }
  }
  // Either loop can stop on another error; the counts are complete only if both ran out of items.
  counts.ok = status == ERROR_NO_MORE_ITEMS;
  RegCloseKey(key);
  return counts;
}

LONG SetRaw(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const void* data,
            DWORD bytes) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(key);
  return status;
}

LONG SetString(HKEY root, const std::wstring& path, const wchar_t* name, const wchar_t* value) {
  const std::wstring s(value);
  return SetRaw(root, path, name, REG_SZ, s.c_str(),
                static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
}

LONG SetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value) {
  return SetRaw(root, path, name, REG_DWORD, &value, sizeof(value));
}

void DeleteTree(HKEY root, const std::wstring& path) {
  SHDeleteKeyW(root, path.c_str());
}

KeyCleanup::KeyCleanup(HKEY root, std::wstring path, bool ownsLeaf)
    : m_root(root), m_path(std::move(path)), m_ownsLeaf(ownsLeaf) {
  // Walks up from the full path to the first key that exists: for A\B\C with only A present it
  // notes A\B\C, then A\B. That order lets the destructor remove a child before its parent.
  for (size_t end = m_path.size(); end != std::wstring::npos && end > 0;
       end = m_path.rfind(L'\\', end - 1)) {
    const std::wstring prefix = m_path.substr(0, end);
    if (KeyExists(m_root, prefix)) break;
    m_created.push_back(prefix);
  }
}

KeyCleanup::~KeyCleanup() {
  if (m_ownsLeaf) DeleteTree(m_root, m_path);
  for (const std::wstring& key : m_created) {
    const KeyCounts counts = CountsOf(m_root, key);
    // A key that someone else has put something into since then stays.
    if (counts.ok && counts.subkeys == 0 && counts.values == 0) {
      RegDeleteKeyW(m_root, key.c_str());
    }
  }
}

}  // namespace regtest
