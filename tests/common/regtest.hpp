// Registry helpers for the tests, written straight against the registry API so
// that they check the code under test instead of sharing its mistakes.
#ifndef TESTS_COMMON_REGTEST_HPP
#define TESTS_COMMON_REGTEST_HPP

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace regtest {

// A GUID of the tests' own, distinct for every n.
GUID TestGuid(WORD n);
std::wstring GuidString(const GUID& guid);

bool KeyExists(HKEY root, const std::wstring& path);

struct RawValue {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  // The data as a string without its terminating null ("" when not REG_SZ).
  std::wstring AsString() const;
};
// name null: the default value.
RawValue ReadRaw(HKEY root, const std::wstring& path, const wchar_t* name);

struct KeyCounts {
  bool ok = false;
  DWORD subkeys = 0;
  DWORD values = 0;
};
KeyCounts CountsOf(HKEY root, const std::wstring& path);

// Create the key when needed and set one value; a Win32 code.
LONG SetRaw(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const void* data,
            DWORD bytes);
LONG SetString(HKEY root, const std::wstring& path, const wchar_t* name, const wchar_t* value);
LONG SetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value);

void DeleteTree(HKEY root, const std::wstring& path);

// Undoes what a test adds along one key path: on destruction the leaf goes
// with its subtree when the test owns it, and every key of the path that did
// not exist at construction is removed once it is empty (shared parents such
// as a handler key that other software also uses stay when they existed).
class KeyCleanup {
 public:
  KeyCleanup(HKEY root, std::wstring path, bool ownsLeaf);
  ~KeyCleanup();
  KeyCleanup(const KeyCleanup&) = delete;
  KeyCleanup& operator=(const KeyCleanup&) = delete;

 private:
  HKEY m_root;
  std::wstring m_path;
  bool m_ownsLeaf;
  std::vector<std::wstring> m_created;  // deepest first
};

}  // namespace regtest

#endif  // TESTS_COMMON_REGTEST_HPP
