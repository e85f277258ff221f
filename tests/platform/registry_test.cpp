// The registry calls of registration and the updater marker. Every test works
// below a key of its own (tests run as parallel processes on one Wine prefix).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

// Each test works below a key named after itself, and the sub paths given to Create and Open are
// appended to it as they are. They therefore begin with a backslash, and L"" means the test's own
// key.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    m_path = L"Software\\TesselPlatformTest\\" + std::wstring(name.begin(), name.end());
    // A run that ended before TearDown may have left keys behind, and those would change
    // dispositions and enumeration results. The result is ignored because the key is normally
    // absent here.
    SHDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str());
  }
  void TearDown() override { SHDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str()); }

  // Makes the key when it is absent and opens it otherwise. A failure is recorded but doesn't stop
  // the test. The caller closes the returned handle.
  HKEY Create(const std::wstring& sub, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_path + sub).c_str(), 0, nullptr, 0, sam,
                              nullptr, &k, disposition),
              ERROR_SUCCESS);
    return k;
  }
  // Hands back the status instead of checking it, since several tests expect the open to fail. On
  // success the caller closes the handle.
  LSTATUS Open(const std::wstring& sub, REGSAM sam, HKEY* k) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, (m_path + sub).c_str(), 0, sam, k);
  }
  static LSTATUS SetString(HKEY k, const wchar_t* name, const wchar_t* value) {
    // The registry counts REG_SZ data in bytes with the terminator included, so L"1" is stored as
    // two WCHARs.
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(WCHAR)));
  }

  std::wstring m_path;
};

TEST_F(Registry, CreateReportsDispositionAndMakesIntermediateKeys) {
  DWORD disposition = 0;
  // SetUp removed the whole tree, so this one call has to make a, b and c. The disposition speaks
  // of the last key in the path.
  HKEY k = Create(L"\\a\\b\\c", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  k = Create(L"\\A\\B\\C", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "names compare without case";
  RegCloseKey(k);
  HKEY mid = nullptr;
  EXPECT_EQ(Open(L"\\a\\b", KEY_QUERY_VALUE, &mid), ERROR_SUCCESS);
  RegCloseKey(mid);
  EXPECT_EQ(Open(L"\\a\\missing", KEY_QUERY_VALUE, &mid), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValuesRoundTripByType) {
  HKEY k = Create(L"");
  const DWORD dword = 0x01020304;
  // The leading zero would end the data at once if it were handled as a string, and the high bytes
  // would show a character conversion.
  const BYTE binary[5] = {0, 1, 2, 0xFE, 0xFF};
  const wchar_t* text = L"Tessel Byte-Stream Handler";
  ASSERT_EQ(SetString(k, nullptr, text), ERROR_SUCCESS);  // the default value
  ASSERT_EQ(RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, L"b", 0, REG_BINARY, binary, 5), ERROR_SUCCESS);

  // The names asked for differ on purpose from those written: L"" must find the value set under a
  // null name, and L"N" the one set as L"n".
  struct Case {
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {L"", REG_SZ, text, static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR))},
      {L"N", REG_DWORD, &dword, 4},
      {L"b", REG_BINARY, binary, 5},
  };
  for (const auto& c : cases) {
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size) << "size query without a buffer";
    // The buffer is eight bytes larger than needed, so the size check below tells the size of the
    // data from the size of the buffer.
    std::vector<BYTE> buf(size + 8, 0xCC);
    // The size is read as the capacity and overwritten with the data length, so it has to be set
    // again before the call.
    size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::memcmp(buf.data(), c.data, c.size), 0);
  }
  RegCloseKey(k);
}

TEST_F(Registry, ShortBufferGivesMoreDataAndTheSize) {
  HKEY k = Create(L"");
  ASSERT_EQ(SetString(k, L"s", L"a string longer than eight bytes"), ERROR_SUCCESS);
  BYTE buf[8];
  DWORD size = sizeof buf, type = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"s", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(type, REG_SZ);
  // The text has 32 characters and its terminator makes 33. This is the size a second call would
  // need, not the eight bytes that were offered.
  EXPECT_EQ(size, 33 * sizeof(WCHAR));
  // Even with no room in the buffer, an absent value is reported as not found rather than as more
  // data.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, NarrowQuerySeesStringsAsBytesAndDwordsUnchanged) {
  HKEY k = Create(L"");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(k, L"usagestats", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, L"dr", L"1"), ERROR_SUCCESS);
  DWORD value = 0, type = 0, size = sizeof value;
  EXPECT_EQ(
      RegQueryValueExA(k, "usagestats", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 1u);
  char text[8] = {};
  // The DWORD query left 4 in size, so the capacity of the new buffer must be put back.
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(k, "dr", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The stored L"1" and its terminator come back as one byte each, so the size is that of the
  // narrow text.
  EXPECT_EQ(size, 2u);
  EXPECT_STREQ(text, "1");
  RegCloseKey(k);
}

TEST_F(Registry, AccessMaskLimitsTheHandle) {
  // Open doesn't create keys, so the key is made first and its full-access handle closed. The
  // handles below then have just the rights they ask for.
  RegCloseKey(Create(L""));
  HKEY readOnly = nullptr;
  ASSERT_EQ(Open(L"", KEY_QUERY_VALUE, &readOnly), ERROR_SUCCESS);
  // The rights are fixed when the handle is opened. The user may write to this key, but not
  // through this handle.
  EXPECT_EQ(SetString(readOnly, L"x", L"y"), ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);
  HKEY writeOnly = nullptr;
  ASSERT_EQ(Open(L"", KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
  // This write also supplies the value x that the last query of the test has to find.
  EXPECT_EQ(SetString(writeOnly, L"x", L"y"), ERROR_SUCCESS);
  DWORD size = 0;
  // Asking for the size alone already needs KEY_QUERY_VALUE.
  EXPECT_EQ(RegQueryValueExW(writeOnly, L"x", nullptr, nullptr, nullptr, &size),
            ERROR_ACCESS_DENIED);
  RegCloseKey(writeOnly);
  HKEY both = nullptr;
  ASSERT_EQ(Open(L"", KEY_QUERY_VALUE | KEY_SET_VALUE, &both), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(both, L"x", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(both);
}

TEST_F(Registry, DeleteValueLeavesTheOthers) {
  HKEY k = Create(L"");
  ASSERT_EQ(SetString(k, L"{ours}", L"Tessel"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, L"{theirs}", L"Other"), ERROR_SUCCESS);
  // The name matches without regard to case, so the same value is already gone for the next call.
  EXPECT_EQ(RegDeleteValueW(k, L"{OURS}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k, L"{ours}"), ERROR_FILE_NOT_FOUND);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"{theirs}", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(k, L"{ours}", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, DeleteTreeRemovesSubkeysAndReportsMissingKeys) {
  // Makes CLSID, {x} and InprocServer32 together, so {x} has a subkey when it is deleted below.
  RegCloseKey(Create(L"\\CLSID\\{x}\\InprocServer32"));
  HKEY parent = nullptr;
  ASSERT_EQ(Open(L"\\CLSID", KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  EXPECT_EQ(SHDeleteKeyW(parent, L"{x}"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(Open(L"\\CLSID\\{x}", KEY_QUERY_VALUE, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SHDeleteKeyW(parent, L"{x}"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(parent);
  RegCloseKey(Create(L"\\p\\q"));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, (m_path + L"\\p").c_str()), ERROR_ACCESS_DENIED)
      << "RegDeleteKey refuses a key with subkeys";
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, (m_path + L"\\p").c_str()), ERROR_SUCCESS);
}

TEST_F(Registry, ClassesRootIsWritable) {
  // The path ends in the part of m_path after its last backslash, the test's name. It lies outside
  // m_path, so TearDown doesn't remove it and the test deletes it itself.
  std::wstring sub = L"CLSID\\{7E5A17E5-0000-4000-8000-" + std::wstring(L"000000000001}\\") +
                     m_path.substr(m_path.rfind(L'\\') + 1);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(SetString(k, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  RegCloseKey(k);
  // Without per-user classes, what is written there lands in the machine's.
  HKEY machine = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + sub).c_str(), 0,
                          KEY_QUERY_VALUE, &machine),
            ERROR_SUCCESS);
  // The check above lets the test go on after a failed open, so the handle is tested before it is
  // closed.
  if (machine) RegCloseKey(machine);
  // Deletes the CLSID key one level above the key that was created, which takes the subkey with
  // it.
  EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{7E5A17E5-0000-4000-8000-000000000001}"),
            ERROR_SUCCESS);
}

TEST_F(Registry, HandleOfADeletedKeyFails) {
  HKEY k = Create(L"\\doomed");
  // The key is deleted by its path while k is still open on it.
  ASSERT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, (m_path + L"\\doomed").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(SetString(k, L"x", L"y"), ERROR_KEY_DELETED);
  // The handle outlives its key and still has to be closed.
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationListsValuesAndSubkeys) {
  HKEY k = Create(L"");
  ASSERT_EQ(SetString(k, L"one", L"1"), ERROR_SUCCESS);
  RegCloseKey(Create(L"\\child"));
  WCHAR name[64];
  // On input this is the room in characters, terminator included; on return it is the length
  // without it, 3 for "one". It is therefore reset to 64 before each call.
  DWORD cch = 64;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"one");
  EXPECT_EQ(cch, 3u);
  cch = 64;
  // Values and subkeys are counted apart: the key holds one of each, so index 1 is past the end in
  // both lists.
  EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  cch = 64;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"child");
  cch = 64;
  EXPECT_EQ(RegEnumKeyExW(k, 1, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

}  // namespace
