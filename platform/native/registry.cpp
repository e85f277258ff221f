// The registry: one tree per process, kept in memory. Names compare without
// regard to case and keep the case they were created with. HKEY_CLASSES_ROOT
// is HKEY_LOCAL_MACHINE\Software\Classes, as Windows presents it to a process
// without per-user classes.
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/native/internal.hpp"
#include "platform/native/native.hpp"

namespace {

// Orders names by their lower-case form, a prefix before the longer name, so the maps find
// Software and SOFTWARE as one entry. RegEnumKeyExW and RegEnumValueW list in this order, not in
// order of creation.
struct CaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      wint_t x = std::towlower(static_cast<wint_t>(a[i]));
      wint_t y = std::towlower(static_cast<wint_t>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Node {
  std::wstring name;
  // Set once the key leaves the tree. Open handles keep the node alive, so they need this mark to
  // answer ERROR_KEY_DELETED.
  bool deleted = false;
  std::map<std::wstring, Value, CaseLess> values;
  std::map<std::wstring, std::shared_ptr<Node>, CaseLess> subkeys;
};

struct KeyHandle {
  std::shared_ptr<Node> node;
  REGSAM access;
};

// Guards the whole tree and the handle set. It is not recursive, so it is taken once per call;
// helpers such as Resolve, Walk and NewHandle expect it to be held already.
std::mutex g_reg;

struct Roots {
  std::shared_ptr<Node> hklm = std::make_shared<Node>();
  std::shared_ptr<Node> hkcu = std::make_shared<Node>();
  std::shared_ptr<Node> hkcr;
  // The handles given out and not yet closed; membership is what makes a handle valid.
  std::set<KeyHandle*> handles;
  Roots() {
    auto software = std::make_shared<Node>();
    software->name = L"Software";
    // One node reached by two paths, through hkcr and as Software\Classes below hklm, so a write
    // by either is seen by the other.
    hkcr = std::make_shared<Node>();
    hkcr->name = L"Classes";
    software->subkeys[L"Classes"] = hkcr;
    hklm->subkeys[L"Software"] = software;
    auto usoftware = std::make_shared<Node>();
    usoftware->name = L"Software";
    hkcu->subkeys[L"Software"] = usoftware;
  }
};

Roots& R() {
  static auto* r = new Roots;  // never destroyed: worker threads may use it at exit
  return *r;
}

// Resolves a handle under g_reg.
LSTATUS Resolve(HKEY h, std::shared_ptr<Node>& node, REGSAM& access) {
  access = KEY_ALL_ACCESS;
  if (h == HKEY_LOCAL_MACHINE) {
    node = R().hklm;
  } else if (h == HKEY_CURRENT_USER) {
    node = R().hkcu;
  } else if (h == HKEY_CLASSES_ROOT) {
    node = R().hkcr;
  } else {
    auto* k = reinterpret_cast<KeyHandle*>(h);
    // k is compared as a plain address here and dereferenced only once found, so a closed or
    // made-up handle gives ERROR_INVALID_HANDLE without its memory being read.
    if (!R().handles.count(k)) return ERROR_INVALID_HANDLE;
    node = k->node;
    access = k->access;
  }
  return node->deleted ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

std::vector<std::wstring> Split(LPCWSTR path) {
  std::vector<std::wstring> parts;
  if (!path) return parts;
  std::wstring cur;
  for (const WCHAR* p = path; *p; ++p) {
    if (*p == L'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Walks to the key below `node`; with `create`, makes the missing ones.
std::shared_ptr<Node> Walk(std::shared_ptr<Node> node, LPCWSTR path, bool create, bool& created) {
  created = false;
  for (const auto& part : Split(path)) {
    auto it = node->subkeys.find(part);
    if (it == node->subkeys.end()) {
      if (!create) return nullptr;
      auto child = std::make_shared<Node>();
      child->name = part;
      node->subkeys[part] = child;
      node = child;
      // Below a new key every further part is new as well, so created tells whether the last key
      // was made. With A present, A\B\C makes B and C.
      created = true;
    } else {
      node = it->second;
    }
  }
  return node;
}

// Called under g_reg, as it adds to the handle set. Returns null when there is no memory for the
// record; otherwise the record lives until RegCloseKey deletes it.
HKEY NewHandle(std::shared_ptr<Node> node, REGSAM access) {
  auto* k = new (std::nothrow) KeyHandle{std::move(node), access};
  if (k) R().handles.insert(k);
  return reinterpret_cast<HKEY>(k);
}

void MarkDeleted(Node& n) {
  n.deleted = true;
  // Children are marked before the map is cleared, since a handle may still hold any of them and
  // clearing would lose the way to them. The caller takes n itself out of its parent.
  for (auto& s : n.subkeys) MarkDeleted(*s.second);
  n.subkeys.clear();
  n.values.clear();
}

std::wstring ValueName(LPCWSTR name) {
  return name ? std::wstring(name) : std::wstring();
}

// Without lpData it reports the size alone, and a buffer that is too small gets no data, but the
// type and the size needed are still returned. For 12 stored bytes and room for 8, *lpcbData
// becomes 12 and the result is ERROR_MORE_DATA.
LSTATUS CopyOut(const std::vector<BYTE>& data, DWORD type, LPDWORD lpType, LPBYTE lpData,
                LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (lpData) {
    if (*lpcbData < need) {
      *lpcbData = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(lpData, data.data(), need);
  }
  *lpcbData = need;
  return ERROR_SUCCESS;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == 7;
}

// Wide string data as the narrow calls see it: one byte per character.
std::vector<BYTE> ToNarrow(const std::vector<BYTE>& data) {
  std::vector<BYTE> out;
  // A trailing piece shorter than a WCHAR is dropped. The characters a, U+00E9 and a final zero
  // become the three bytes a, ? and 0.
  for (size_t i = 0; i + sizeof(WCHAR) <= data.size(); i += sizeof(WCHAR)) {
    WCHAR c;
    std::memcpy(&c, &data[i], sizeof c);
    out.push_back(static_cast<uint32_t>(c) < 0x80 ? static_cast<BYTE>(c) : BYTE('?'));
  }
  return out;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  bool created;
  node = Walk(node, lpSubKey, true, created);
  HKEY h = NewHandle(node, samDesired);
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  *phkResult = h;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  bool created;
  node = Walk(node, lpSubKey, false, created);
  if (!node) return ERROR_FILE_NOT_FOUND;
  HKEY h = NewHandle(node, samDesired);
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  *phkResult = h;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  std::wstring w = tessel_platform::Widen(lpSubKey);
  return RegOpenKeyExW(hKey, lpSubKey ? w.c_str() : nullptr, ulOptions, samDesired, phkResult);
}

LSTATUS RegCloseKey(HKEY hKey) {
  // The predefined keys are not in the handle set, so without this test closing one would fail.
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(g_reg);
  auto* k = reinterpret_cast<KeyHandle*>(hKey);
  // Resolve is not used, since it would refuse a deleted key, whose handles must still be
  // closable.
  if (!R().handles.erase(k)) return ERROR_INVALID_HANDLE;
  delete k;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  if (!lpData && cbData) return 998;  // ERROR_NOACCESS
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Value v;
  v.name = ValueName(lpValueName);
  v.type = dwType;
  // The bytes are kept as given: no terminator is added to a string, so readers must not count on
  // one.
  if (cbData) v.data.assign(lpData, lpData + cbData);
  node->values[v.name] = std::move(v);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  std::wstring name = tessel_platform::Widen(lpValueName);
  // Other types are raw bytes and go through unchanged; a null pointer goes on as well, so that
  // RegSetValueExW can judge it against cbData.
  if (!IsStringType(dwType) || !lpData)
    return RegSetValueExW(hKey, name.c_str(), reserved, dwType, lpData, cbData);
  std::vector<BYTE> wide;
  // Each byte becomes one WCHAR, a terminator included if cbData counts it: 3 bytes are stored as
  // 3 * sizeof(WCHAR). ToNarrow reverses this for ASCII.
  for (DWORD i = 0; i < cbData; ++i) {
    WCHAR c = static_cast<WCHAR>(lpData[i]);
    const BYTE* b = reinterpret_cast<const BYTE*>(&c);
    wide.insert(wide.end(), b, b + sizeof c);
  }
  return RegSetValueExW(hKey, name.c_str(), reserved, dwType, wide.data(),
                        static_cast<DWORD>(wide.size()));
}

static LSTATUS QueryValue(HKEY hKey, const std::wstring& name, bool narrow, LPDWORD lpType,
                          LPBYTE lpData, LPDWORD lpcbData) {
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  auto it = node->values.find(name);
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = it->second;
  // Conversion comes before the size check, so a narrow caller's buffer is measured against one
  // byte per character.
  if (narrow && IsStringType(v.type))
    return CopyOut(ToNarrow(v.data), v.type, lpType, lpData, lpcbData);
  return CopyOut(v.data, v.type, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValue(hKey, ValueName(lpValueName), false, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValue(hKey, tessel_platform::Widen(lpValueName), true, lpType, lpData, lpcbData);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return node->values.erase(ValueName(lpValueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Deletes `sub` below `hKey`: with `tree` its whole subtree, else only a key
// without subkeys. A null `sub` with `tree` empties the key itself.
static LSTATUS DeleteKey(HKEY hKey, LPCWSTR sub, bool tree) {
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  auto parts = Split(sub);
  if (parts.empty()) {
    if (!tree) return ERROR_INVALID_PARAMETER;
    // The key itself stays usable, as do handles to it; handles to the keys below it answer
    // ERROR_KEY_DELETED from now on.
    for (auto& s : node->subkeys) MarkDeleted(*s.second);
    node->subkeys.clear();
    node->values.clear();
    return ERROR_SUCCESS;
  }
  std::wstring last = parts.back();
  parts.pop_back();
  // Stops at the parent, because the entry has to be erased from the parent's map.
  for (const auto& part : parts) {
    auto it = node->subkeys.find(part);
    if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    node = it->second;
  }
  auto it = node->subkeys.find(last);
  if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
  // Checked before anything is marked, so a refused call changes nothing.
  if (!tree && !it->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
  MarkDeleted(*it->second);
  node->subkeys.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return DeleteKey(hKey, lpSubKey, false);
}
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return DeleteKey(hKey, lpSubKey, true);
}

// DeleteKey would take a null or empty name as an order to empty hKey itself, so both are turned
// away first.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) {
  if (!pszSubKey || !*pszSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, pszSubKey, true);
}

// Counts characters: *cch comes in as the room with the terminator and goes out as the length
// without it. Classes needs 8 and gives back 7. When the room is too small, *cch stays as it was,
// unlike in CopyOut.
static LSTATUS CopyName(const std::wstring& name, LPWSTR buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::wmemcpy(buf, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                      LPDWORD, void*) {
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (dwIndex >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->subkeys.begin();
  // Deleting a subkey moves the later ones down by one index, so a caller that deletes while
  // enumerating should keep asking for the same index.
  std::advance(it, dwIndex);
  return CopyName(it->second->name, lpName, lpcchName);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  std::lock_guard<std::mutex> g(g_reg);
  std::shared_ptr<Node> node;
  REGSAM access;
  LSTATUS rc = Resolve(hKey, node, access);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (dwIndex >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->values.begin();
  std::advance(it, dwIndex);
  // The name is written first, so ERROR_MORE_DATA for the data leaves *lpcchValueName already at
  // the name's length; a caller has to set it again before a retry.
  rc = CopyName(it->second.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  return CopyOut(it->second.data, it->second.type, lpType, lpData, lpcbData);
}
