// Registration of the class and of the byte-stream handler entries, against
// the registry itself (Wine's real registry in the mingw64 build).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/comreg.hpp"
#include "regtest.hpp"

namespace {

using regtest::GuidString;
using regtest::KeyCleanup;
using regtest::KeyExists;
using regtest::ReadRaw;
using regtest::TestGuid;

const wchar_t kFriendlyName[] = L"Tessel Byte-Stream Handler";
// One file extension and two MIME types. Use, Register, Unregister and the two registration checks
// loop over this list, so a key added here is registered, checked and cleaned up.
const wchar_t* const kHandlerKeys[] = {L".webm", L"video/webm", L"audio/webm"};

std::wstring ClassKey(const GUID& clsid) {
  return L"CLSID\\" + GuidString(clsid);
}
// Relative to HKLM. A handler is a value in this key, named by its class GUID, not a subkey, so
// several handlers can share the key.
std::wstring HandlerKey(const wchar_t* key) {
  return std::wstring(ComReg::kByteStreamHandlersKey) + L"\\" + key;
}

// The terminating null counts in the stored size: with two-byte characters "Tessel" takes (6 + 1)
// * 2 = 14 bytes.
DWORD StringBytes(const std::wstring& s) {
  return static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t));
}

// A null name reads the key's default value. The ASSERT leaves only this helper; the caller goes
// on with its next check.
void ExpectString(HKEY root, const std::wstring& path, const wchar_t* name,
                  const std::wstring& expected) {
  const regtest::RawValue v = ReadRaw(root, path, name);
  ASSERT_TRUE(v.present) << "missing value";
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), v.type);
  // AsString drops a terminating null if there is one, so only the size shows that the null was
  // stored.
  EXPECT_EQ(StringBytes(expected), v.data.size());
  EXPECT_TRUE(v.AsString() == expected);
}

// Everything one registration writes, and nothing more.
void ExpectRegistered(const GUID& clsid, const std::wstring& path) {
  const std::wstring classKey = ClassKey(clsid);
  ExpectString(HKEY_CLASSES_ROOT, classKey, nullptr, kFriendlyName);
  const regtest::KeyCounts classCounts = regtest::CountsOf(HKEY_CLASSES_ROOT, classKey);
  ASSERT_TRUE(classCounts.ok);
  // InprocServer32 is the one subkey and the friendly name the one value; a subkey left from an
  // earlier registration would make the count 2.
  EXPECT_EQ(1u, classCounts.subkeys);
  EXPECT_EQ(1u, classCounts.values);

  const std::wstring serverKey = classKey + L"\\InprocServer32";
  ExpectString(HKEY_CLASSES_ROOT, serverKey, nullptr, path);
  ExpectString(HKEY_CLASSES_ROOT, serverKey, L"ThreadingModel", L"Both");
  const regtest::KeyCounts serverCounts = regtest::CountsOf(HKEY_CLASSES_ROOT, serverKey);
  ASSERT_TRUE(serverCounts.ok);
  EXPECT_EQ(0u, serverCounts.subkeys);
  EXPECT_EQ(2u, serverCounts.values);

  for (const wchar_t* key : kHandlerKeys) {
    SCOPED_TRACE(testing::Message() << "handler key " << key);
    // Other handlers may have values in this key, so it is checked for our value and not counted.
    ExpectString(HKEY_LOCAL_MACHINE, HandlerKey(key), GuidString(clsid).c_str(), kFriendlyName);
  }
}

// The class key has to be gone, but a handler key may stay for its other users: only our value
// must be absent. ReadRaw also reports a missing key as not present.
void ExpectUnregistered(const GUID& clsid) {
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(clsid)));
  for (const wchar_t* key : kHandlerKeys) {
    EXPECT_FALSE(ReadRaw(HKEY_LOCAL_MACHINE, HandlerKey(key), GuidString(clsid).c_str()).present);
  }
}

// What the module's DllUnregisterServer and DllRegisterServer do, in order.
HRESULT Unregister(const GUID& clsid) {
  // The class goes last: if removing a handler entry fails, the class key is left as it was.
  for (const wchar_t* key : kHandlerKeys) {
    const HRESULT hr = ComReg::UnRegisterByteStreamHandler(clsid, key);
    // S_FALSE, the answer when a key holds no entry of ours, is a success code and does not stop
    // the loop.
    if (FAILED(hr)) return hr;
  }
  return ComReg::UnRegisterCoclass(clsid);
}

HRESULT Register(const GUID& clsid, const wchar_t* path) {
  // Clears first, so that subkeys or handler values of an earlier registration do not mix with the
  // new ones. With nothing registered this still succeeds.
  HRESULT hr = Unregister(clsid);
  if (FAILED(hr)) return hr;
  hr = ComReg::RegisterCoclass(clsid, kFriendlyName, path);
  if (FAILED(hr)) return hr;
  for (const wchar_t* key : kHandlerKeys) {
    hr = ComReg::RegisterByteStreamHandler(clsid, key, kFriendlyName);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Removes whatever a test leaves of a class registration.
class Registration : public testing::Test {
 protected:
  // Call this before the test writes to the registry: KeyCleanup notes at construction which keys
  // are missing, and takes those as the test's to remove. The class key is owned (true) and goes
  // with its whole tree; a handler key (false) goes only if it was missing and ends up empty.
  void Use(const GUID& clsid) {
    m_clsid = clsid;
    m_cleanups.emplace_back(new KeyCleanup(HKEY_CLASSES_ROOT, ClassKey(clsid), true));
    for (const wchar_t* key : kHandlerKeys) {
      m_cleanups.emplace_back(new KeyCleanup(HKEY_LOCAL_MACHINE, HandlerKey(key), false));
      DeleteAtEnd(HandlerKey(key), GuidString(clsid));
    }
  }
  // A value under HKLM that the test adds to a key it shares with others.
  void DeleteAtEnd(const std::wstring& key, const std::wstring& name) {
    // Only noted here; TearDown does the deletion, so the value need not exist yet.
    m_values.emplace_back(key, name);
  }
  void TearDown() override {
    // Values go before the cleanups run, because KeyCleanup keeps a shared key that still holds a
    // value.
    for (const auto& value : m_values) {
      HKEY hKey = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, value.first.c_str(), 0, KEY_SET_VALUE, &hKey) ==
          ERROR_SUCCESS) {
        RegDeleteValueW(hKey, value.second.c_str());
        RegCloseKey(hKey);
      }
    }
    // Deepest first: the handler keys before the parents they may have created.
    while (!m_cleanups.empty()) m_cleanups.pop_back();
  }

  GUID m_clsid = {};
  std::vector<std::unique_ptr<KeyCleanup>> m_cleanups;
  std::vector<std::pair<std::wstring, std::wstring>> m_values;
};

TEST_F(Registration, RegisteringTwiceLeavesOneSetOfEntries) {
  Use(TestGuid(0x0101));
  const std::wstring path = L"C:\\Program Files\\Tessel\\tesselsource32.dll";
  ASSERT_EQ(S_OK, Register(m_clsid, path.c_str()));
  ExpectRegistered(m_clsid, path);

  const std::wstring moved = L"D:\\elsewhere\\tesselsource32.dll";
  // The new path must replace the old one. ExpectRegistered also counts subkeys and values, so a
  // second entry beside the first would fail.
  ASSERT_EQ(S_OK, Register(m_clsid, moved.c_str()));
  ExpectRegistered(m_clsid, moved);

  ASSERT_EQ(S_OK, Unregister(m_clsid));
  ExpectUnregistered(m_clsid);
}

// Register over a registration that a crash left half written.
TEST_F(Registration, RegisteringOverStaleEntriesReplacesThem) {
  Use(TestGuid(0x0102));
  const std::wstring classKey = ClassKey(m_clsid);
  // Three kinds of leftover: a value to be replaced with Both, a subkey that registration itself
  // does not write, and a handler value with an old name. The Stale subkey would raise the count
  // in ExpectRegistered to 2 if it survived.
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32",
                                              L"ThreadingModel", L"Apartment"));
  ASSERT_EQ(ERROR_SUCCESS,
            regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\Stale", nullptr, L"left over"));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_LOCAL_MACHINE, HandlerKey(L".webm"),
                                              GuidString(m_clsid).c_str(), L"Old Name"));
  const std::wstring path = L"C:\\t\\tesselsource32.dll";
  ASSERT_EQ(S_OK, Register(m_clsid, path.c_str()));
  ExpectRegistered(m_clsid, path);
}

TEST_F(Registration, UnregisteringWhenNothingIsRegisteredSucceeds) {
  Use(TestGuid(0x0103));
  for (const wchar_t* key : kHandlerKeys) {
    const HRESULT hr = ComReg::UnRegisterByteStreamHandler(m_clsid, key);
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
  }
  EXPECT_EQ(S_OK, ComReg::UnRegisterCoclass(m_clsid));
  // A handler key nobody ever created.
  EXPECT_EQ(S_FALSE, ComReg::UnRegisterByteStreamHandler(m_clsid, L".tessel-test-none"));
  ExpectUnregistered(m_clsid);
}

TEST_F(Registration, AnotherHandlersValueSurvivesOurUnregistration) {
  Use(TestGuid(0x0104));
  const std::wstring other = GuidString(TestGuid(0x01FF));
  const std::wstring webm = HandlerKey(L".webm");
  // Use arranged cleanup for our own GUID only. Without this line the other value would stay
  // behind, and a .webm key created by the test could not be removed as empty.
  DeleteAtEnd(webm, other);
  ASSERT_EQ(ERROR_SUCCESS,
            regtest::SetString(HKEY_LOCAL_MACHINE, webm, other.c_str(), L"Other Handler"));

  ASSERT_EQ(S_OK, Register(m_clsid, L"C:\\t\\tesselsource32.dll"));
  ExpectString(HKEY_LOCAL_MACHINE, webm, other.c_str(), L"Other Handler");
  EXPECT_EQ(S_OK, ComReg::UnRegisterByteStreamHandler(m_clsid, L".webm"));
  EXPECT_FALSE(ReadRaw(HKEY_LOCAL_MACHINE, webm, GuidString(m_clsid).c_str()).present);
  ExpectString(HKEY_LOCAL_MACHINE, webm, other.c_str(), L"Other Handler");
  // The second time there is nothing of ours left.
  EXPECT_EQ(S_FALSE, ComReg::UnRegisterByteStreamHandler(m_clsid, L".webm"));
  ExpectString(HKEY_LOCAL_MACHINE, webm, other.c_str(), L"Other Handler");
}

// A value under our name that is not a string was not written by us.
TEST_F(Registration, UnregistrationLeavesANonStringValueOfOurName) {
  Use(TestGuid(0x0105));
  const std::wstring webm = HandlerKey(L".webm");
  ASSERT_EQ(ERROR_SUCCESS,
            regtest::SetDword(HKEY_LOCAL_MACHINE, webm, GuidString(m_clsid).c_str(), 7));
  // The same answer as for no entry at all: a matching name is not enough, the type has to match
  // too.
  EXPECT_EQ(S_FALSE, ComReg::UnRegisterByteStreamHandler(m_clsid, L".webm"));
  const regtest::RawValue v = ReadRaw(HKEY_LOCAL_MACHINE, webm, GuidString(m_clsid).c_str());
  EXPECT_TRUE(v.present);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), v.type);
}

TEST_F(Registration, UnregisteringTheClassRemovesTheProgIdKeysItNames) {
  Use(TestGuid(0x0106));
  KeyCleanup progId(HKEY_CLASSES_ROOT, L"Tessel.TestWidget.1", true);
  KeyCleanup independent(HKEY_CLASSES_ROOT, L"Tessel.TestWidget", true);
  const std::wstring classKey = ClassKey(m_clsid);
  // RegisterCoclass writes no ProgID entries, so the test adds them by hand in both directions:
  // the class key names the two ProgIDs, and each ProgID's CLSID subkey names the class.
  ASSERT_EQ(S_OK, ComReg::RegisterCoclass(m_clsid, kFriendlyName, L"C:\\t\\w.dll"));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\ProgID", nullptr,
                                              L"Tessel.TestWidget.1"));
  ASSERT_EQ(ERROR_SUCCESS,
            regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\VersionIndependentProgID", nullptr,
                               L"Tessel.TestWidget"));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, L"Tessel.TestWidget.1\\CLSID",
                                              nullptr, GuidString(m_clsid).c_str()));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, L"Tessel.TestWidget\\CLSID",
                                              nullptr, GuidString(m_clsid).c_str()));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, L"Tessel.TestWidget\\CurVer",
                                              nullptr, L"Tessel.TestWidget.1"));

  // The ProgID names are stored under the class key, so they have to be read before that key is
  // deleted.
  EXPECT_EQ(S_OK, ComReg::UnRegisterCoclass(m_clsid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Tessel.TestWidget.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Tessel.TestWidget"));
}

// A ProgID value under our class key may have been written by anyone: the key
// it names goes only when that key's CLSID names our class.
TEST_F(Registration, ProgIdKeysOfOtherClassesSurviveOurUnregistration) {
  Use(TestGuid(0x010A));
  const std::wstring ours = GuidString(m_clsid);
  // A lower-case spelling of the GUID must still count as ours. Digits, braces and hyphens pass
  // through the loop unchanged.
  std::wstring lowerCase = ours;
  for (wchar_t& c : lowerCase) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  struct Case {
    const char* what;
    const wchar_t* subkey;  // the value under the class key that names the key
    // The named key's CLSID default value: null for no CLSID subkey.
    const wchar_t* clsidValue;
    // Such a row has a null clsidValue, so that just the number is written.
    bool numeric;  // the CLSID value is a REG_DWORD instead
    bool deleted;
  };
  const std::wstring other = GuidString(TestGuid(0x01FE));
  // Catches a comparison that stops at the closing brace or at the length of our GUID.
  const std::wstring longer = ours + L"x";
  const Case cases[] = {
      {"no CLSID subkey (as HKCR\\Interface)", L"ProgID", nullptr, false, false},
      {"another class", L"ProgID", other.c_str(), false, false},
      {"another class, version independent", L"VersionIndependentProgID", other.c_str(), false,
       false},
      {"not a string", L"ProgID", nullptr, true, false},
      {"empty", L"VersionIndependentProgID", L"", false, false},
      {"ours and more", L"ProgID", longer.c_str(), false, false},
      {"ours", L"ProgID", ours.c_str(), false, true},
      {"ours in lower case", L"VersionIndependentProgID", lowerCase.c_str(), false, true},
  };
  const std::wstring classKey = ClassKey(m_clsid);
  const std::wstring named = L"Tessel.TestNamed";
  KeyCleanup cleanup(HKEY_CLASSES_ROOT, named, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Inner makes the named key exist even in the row without a CLSID subkey, and its fate shows
    // whether the tree was deleted.
    ASSERT_EQ(ERROR_SUCCESS,
              regtest::SetString(HKEY_CLASSES_ROOT, named + L"\\Inner", nullptr, L"keep"));
    if (c.clsidValue) {
      ASSERT_EQ(ERROR_SUCCESS,
                regtest::SetString(HKEY_CLASSES_ROOT, named + L"\\CLSID", nullptr, c.clsidValue));
    }
    if (c.numeric) {
      ASSERT_EQ(ERROR_SUCCESS,
                regtest::SetDword(HKEY_CLASSES_ROOT, named + L"\\CLSID", nullptr, 1));
    }
    // Needed again for each row, since the unregistration below removes the class key.
    ASSERT_EQ(S_OK, ComReg::RegisterCoclass(m_clsid, kFriendlyName, L"C:\\t\\w.dll"));
    ASSERT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\" + c.subkey,
                                                nullptr, named.c_str()));
    EXPECT_EQ(S_OK, ComReg::UnRegisterCoclass(m_clsid));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classKey));
    EXPECT_EQ(!c.deleted, KeyExists(HKEY_CLASSES_ROOT, named + L"\\Inner"));
    // Clears what a surviving row leaves, so that its CLSID value does not decide the next row.
    regtest::DeleteTree(HKEY_CLASSES_ROOT, named);
  }
}

// A ProgID name that would reach beyond one ProgID key is not followed.
TEST_F(Registration, UnsafeProgIdNamesAreNotFollowed) {
  Use(TestGuid(0x0107));
  KeyCleanup sentinel(HKEY_CLASSES_ROOT, L"Tessel.TestSentinel", true);
  ASSERT_EQ(ERROR_SUCCESS,
            regtest::SetString(HKEY_CLASSES_ROOT, L"Tessel.TestSentinel\\Inner", nullptr, L"keep"));
  // CLSID appears in two spellings because registry key names ignore case; the last two names
  // contain a backslash, one within the name and one at its end.
  const wchar_t* const names[] = {L"", L"CLSID", L"clsid", L"Tessel.TestSentinel\\Inner",
                                  L"Tessel.TestSentinel\\"};
  const std::wstring classKey = ClassKey(m_clsid);
  for (const wchar_t* name : names) {
    SCOPED_TRACE(testing::Message() << "ProgID \"" << name << "\"");
    ASSERT_EQ(S_OK, ComReg::RegisterCoclass(m_clsid, kFriendlyName, L"C:\\t\\w.dll"));
    ASSERT_EQ(ERROR_SUCCESS,
              regtest::SetString(HKEY_CLASSES_ROOT, classKey + L"\\ProgID", nullptr, name));
    EXPECT_EQ(S_OK, ComReg::UnRegisterCoclass(m_clsid));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classKey));
    // Following the name CLSID would delete the key under which classes in general are registered,
    // not just ours.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Tessel.TestSentinel\\Inner"));
  }
}

TEST(ComReg, ArgumentErrors) {
  const GUID clsid = TestGuid(0x0108);
  EXPECT_EQ(E_INVALIDARG, ComReg::RegisterCoclass(clsid, nullptr, L"C:\\x.dll"));
  EXPECT_EQ(E_INVALIDARG, ComReg::RegisterCoclass(clsid, kFriendlyName, nullptr));
  EXPECT_EQ(E_INVALIDARG, ComReg::RegisterByteStreamHandler(clsid, nullptr, kFriendlyName));
  EXPECT_EQ(E_INVALIDARG, ComReg::RegisterByteStreamHandler(clsid, L"", kFriendlyName));
  EXPECT_EQ(E_INVALIDARG, ComReg::RegisterByteStreamHandler(clsid, L".webm", nullptr));
  EXPECT_EQ(E_INVALIDARG, ComReg::UnRegisterByteStreamHandler(clsid, nullptr));
  EXPECT_EQ(E_INVALIDARG, ComReg::UnRegisterByteStreamHandler(clsid, L""));
  // The refused calls must not have created the class key; with no fixture here, nothing would
  // clean it up.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey(clsid)));
}

TEST(ComReg, GuidToStringGivesTheRegistryForm) {
  wchar_t buf[ComReg::guid_buflen];
  ASSERT_EQ(S_OK, ComReg::GuidToString(TestGuid(0x0ABC), buf));
  EXPECT_TRUE(std::wstring(buf) == L"{D7C1E5A0-0ABC-4A5B-8C9D-0E1F2A3B4C5D}");
}

// The string reader, over values written with every shape it must handle.
class ReadStringValue : public testing::Test {
 protected:
  void SetUp() override {
    m_path = L"Software\\TesselTests\\" + GuidString(TestGuid(0x0109));
    // Has to come before the key is created: KeyCleanup then finds the key and any missing parents
    // absent, and notes them for removal.
    m_cleanup.reset(new KeyCleanup(HKEY_CURRENT_USER, m_path, true));
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &m_key, nullptr));
  }
  void TearDown() override {
    // The handle is closed before the cleanup deletes the key. It is null if SetUp failed to
    // create the key.
    if (m_key) RegCloseKey(m_key);
    m_cleanup.reset();
  }
  // Stores exactly the given bytes under the given type, which allows values that SetString cannot
  // make, such as a string without its null.
  LONG Set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    return RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), bytes);
  }

  std::wstring m_path;
  std::unique_ptr<KeyCleanup> m_cleanup;
  HKEY m_key = nullptr;
};

TEST_F(ReadStringValue, Table) {
  const std::wstring longText(300, L'x');
  const std::wstring shortText = L"Tessel";
  const wchar_t unterminated[] = {L'a', L'b'};
  const DWORD number = 1;
  // One stored value and what the reader must return for it. A REG_SZ of whole characters with its
  // null, or with no data at all, reads as a string; the other shapes count as not found and leave
  // the result empty.
  struct Case {
    const char* what;
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD bytes;
    LONG status;
    std::wstring value;
  };
  const Case cases[] = {
      {"short string", L"short", REG_SZ, shortText.c_str(), StringBytes(shortText), ERROR_SUCCESS,
       shortText},
      {"longer than the first buffer", L"long", REG_SZ, longText.c_str(), StringBytes(longText),
       ERROR_SUCCESS, longText},
      {"no data at all", L"zero", REG_SZ, L"", 0, ERROR_SUCCESS, L""},
      {"only the terminating null", L"empty", REG_SZ, L"", sizeof(wchar_t), ERROR_SUCCESS, L""},
      {"default value", nullptr, REG_SZ, shortText.c_str(), StringBytes(shortText), ERROR_SUCCESS,
       shortText},
      {"no terminating null", L"unterminated", REG_SZ, unterminated, sizeof(unterminated),
       ERROR_FILE_NOT_FOUND, L""},
      {"odd size", L"odd", REG_SZ, shortText.c_str(), 3, ERROR_FILE_NOT_FOUND, L""},
      {"expandable string", L"expand", REG_EXPAND_SZ, shortText.c_str(), StringBytes(shortText),
       ERROR_FILE_NOT_FOUND, L""},
      {"number", L"number", REG_DWORD, &number, sizeof(number), ERROR_FILE_NOT_FOUND, L""},
      {"bytes", L"binary", REG_BINARY, shortText.c_str(), StringBytes(shortText),
       ERROR_FILE_NOT_FOUND, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ERROR_SUCCESS, Set(c.name, c.type, c.data, c.bytes));
    ComReg::RegString value;
    EXPECT_EQ(c.status, ComReg::ReadStringValue(m_key, c.name, value));
    // Rows that expect a failure have an empty value, so c_str() and length() must work after a
    // failed read too.
    EXPECT_TRUE(std::wstring(value.c_str()) == c.value);
    // The length excludes the null: 14 stored bytes for "Tessel" give 6.
    EXPECT_EQ(c.value.size(), value.length());
  }
  ComReg::RegString value;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ComReg::ReadStringValue(m_key, L"absent", value));
}

// A size the registry reports is not allocated beyond the reader's bound.
TEST_F(ReadStringValue, RefusesAValueBeyondItsBound) {
  // One character more than fits in the bound; StringBytes adds the null on top, so the stored
  // size is past the bound however the division rounds.
  const size_t chars = ComReg::kMaxStringValueBytes / sizeof(wchar_t) + 1;
  const std::wstring huge(chars, L'y');
  ASSERT_EQ(ERROR_SUCCESS, Set(L"huge", REG_SZ, huge.c_str(), StringBytes(huge)));
  ComReg::RegString value;
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, ComReg::ReadStringValue(m_key, L"huge", value));
  EXPECT_EQ(0u, value.length());
}

}  // namespace
