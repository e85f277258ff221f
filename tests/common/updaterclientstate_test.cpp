// The updater's active-use marker, against the registry itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/updaterclientstate.hpp"
#include "regtest.hpp"

namespace {

using regtest::GuidString;
using regtest::KeyCleanup;
using regtest::KeyExists;
using regtest::ReadRaw;
using regtest::TestGuid;

// Checks that an application's active use is marked by a "dr" string under its HKCU key when a
// "usagestats" value under HKCU or HKLM permits it. ClientStateKey turns the application's GUID
// into the path used below either root, and Use arranges the cleanup there before a test stores
// its starting values. The table test drives ReportActiveUse as a whole, while others go through
// Init, UsageStatsEnabled and MarkActive one at a time. Results are read back with the raw
// registry helpers.
std::wstring ClientStateKey(const GUID& app) {
  return L"Software\\Corvane\\Update\\ClientState\\" + GuidString(app);
}

// How "usagestats" (or "dr") is stored under one root before the report.
enum class Stored { kNone, kNoKey, kDword0, kDword1, kString1, kBinary1, kStringZero };

// Puts one starting state below root. kNone still creates the key, through an unrelated value, so
// that a key without the value can be told from no key at all.
LONG Store(HKEY root, const std::wstring& key, const wchar_t* name, Stored what) {
  const DWORD one = 1;
  switch (what) {
    case Stored::kNone:
      return regtest::SetRaw(root, key, L"unrelated", REG_SZ, L"", sizeof(wchar_t));
    case Stored::kNoKey:
      return ERROR_SUCCESS;
    case Stored::kDword0:
      return regtest::SetDword(root, key, name, 0);
    case Stored::kDword1:
      return regtest::SetDword(root, key, name, 1);
    case Stored::kString1:
      return regtest::SetString(root, key, name, L"1");
    case Stored::kBinary1:
      // The same four bytes that kDword1 stores, so only the value type tells the two apart.
      return regtest::SetRaw(root, key, name, REG_BINARY, &one, sizeof(one));
    case Stored::kStringZero:
      return regtest::SetString(root, key, name, L"0");
  }
  // Reached only with a value outside the enum, since each case returns.
  return ERROR_INVALID_PARAMETER;
}

class Marker : public testing::Test {
 protected:
  // Cleans up the client-state keys of app under both roots.
  void Use(const GUID& app) {
    // Must run before the test stores anything: KeyCleanup notes at construction which keys of the
    // path already exist.
    m_key = ClientStateKey(app);
    m_cleanups.emplace_back(new KeyCleanup(HKEY_CURRENT_USER, m_key, true));
    m_cleanups.emplace_back(new KeyCleanup(HKEY_LOCAL_MACHINE, m_key, true));
  }
  void TearDown() override {
    while (!m_cleanups.empty()) m_cleanups.pop_back();
  }

  std::wstring m_key;
  std::vector<std::unique_ptr<KeyCleanup>> m_cleanups;
};

// One row: what the roots hold before the report, and the "dr" expected after it.
struct UsageCase {
  const char* what;
  Stored userStats;
  Stored machineStats;
  Stored userMarker;  // only when the user's key exists
  // What "dr" under HKCU holds afterwards; null: no "dr" at all.
  const wchar_t* marker;
};

// A REG_DWORD of 1 under either root is enough, and a 0 under the other does not veto it. The
// marker goes to HKCU even when the permission came from HKLM.
TEST_F(Marker, UsageStatisticsCases) {
  const UsageCase cases[] = {
      {"HKLM allows, no user key: the user key is created", Stored::kNoKey, Stored::kDword1,
       Stored::kNone, L"1"},
      {"HKCU allows", Stored::kDword1, Stored::kNoKey, Stored::kNone, L"1"},
      {"HKCU 0, HKLM 1: allowed", Stored::kDword0, Stored::kDword1, Stored::kNone, L"1"},
      {"HKCU 1, HKLM 0: allowed", Stored::kDword1, Stored::kDword0, Stored::kNone, L"1"},
      {"a string \"1\" is no permission", Stored::kString1, Stored::kNoKey, Stored::kNone, nullptr},
      {"a string \"1\" under HKLM is no permission", Stored::kNoKey, Stored::kString1,
       Stored::kNone, nullptr},
      {"four bytes of REG_BINARY are no permission", Stored::kBinary1, Stored::kNoKey,
       Stored::kNone, nullptr},
      {"0 under both", Stored::kDword0, Stored::kDword0, Stored::kNone, nullptr},
      {"keys without the value", Stored::kNone, Stored::kNone, Stored::kNone, nullptr},
      {"no keys at all", Stored::kNoKey, Stored::kNoKey, Stored::kNone, nullptr},
      {"an existing \"dr\" of \"0\" stays", Stored::kDword1, Stored::kNoKey, Stored::kStringZero,
       L"0"},
      {"an existing \"dr\" of \"1\" stays", Stored::kDword1, Stored::kNoKey, Stored::kString1,
       L"1"},
      {"a \"dr\" that is no string is replaced", Stored::kDword1, Stored::kNoKey, Stored::kDword1,
       L"1"},
  };
  WORD n = 0x0200;
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh GUID per row, from 0x0201 up to 0x020D for the thirteen rows, keeps one row's keys
    // out of the next.
    const GUID app = TestGuid(++n);
    Use(app);
    ASSERT_EQ(ERROR_SUCCESS, Store(HKEY_CURRENT_USER, m_key, L"usagestats", c.userStats));
    ASSERT_EQ(ERROR_SUCCESS, Store(HKEY_LOCAL_MACHINE, m_key, L"usagestats", c.machineStats));
    // Storing any marker state, even kNone, would create the user's key and spoil the rows that
    // need it missing.
    if (c.userStats != Stored::kNoKey) {
      ASSERT_EQ(ERROR_SUCCESS, Store(HKEY_CURRENT_USER, m_key, L"dr", c.userMarker));
    }
    // ok tells whether the key could be counted, so a key created without permission shows up as
    // well as an added value.
    const regtest::KeyCounts before = regtest::CountsOf(HKEY_CURRENT_USER, m_key);

    EXPECT_EQ(S_OK, ReportActiveUse(app));

    const regtest::RawValue dr = ReadRaw(HKEY_CURRENT_USER, m_key, L"dr");
    if (c.marker) {
      ASSERT_TRUE(dr.present);
      EXPECT_EQ(static_cast<DWORD>(REG_SZ), dr.type);
      // One character and its terminating null: the stored size has to include the null.
      EXPECT_EQ(2 * sizeof(wchar_t), dr.data.size());
      EXPECT_TRUE(dr.AsString() == c.marker);
    } else {
      EXPECT_FALSE(dr.present);
      // Nothing written: the user key is as it was, or still missing.
      const regtest::KeyCounts after = regtest::CountsOf(HKEY_CURRENT_USER, m_key);
      EXPECT_EQ(before.ok, after.ok);
      EXPECT_EQ(before.values, after.values);
    }
    // "usagestats" is read, never written.
    const regtest::RawValue stats = ReadRaw(HKEY_CURRENT_USER, m_key, L"usagestats");
    // Present afterwards exactly when Store put it there; kNoKey and kNone leave it out.
    EXPECT_EQ(c.userStats == Stored::kNoKey || c.userStats == Stored::kNone, !stats.present);
    // Cleans up after each row. The framework's own call then finds an empty list, but does the
    // work when an ASSERT leaves the loop early.
    TearDown();
  }
}

TEST_F(Marker, StepsRefuseWhatInitDidNotSetUp) {
  const GUID none = {};
  EXPECT_EQ(E_INVALIDARG, ReportActiveUse(none));

  UpdaterClientState state;
  // A failed Init must leave the object in a state where the later steps refuse.
  EXPECT_EQ(E_INVALIDARG, state.Init(none));
  EXPECT_FALSE(state.UsageStatsEnabled());
  // Without a path there is no key to write to, least of all HKCU itself.
  EXPECT_EQ(E_FAIL, state.MarkActive());
  // An empty path opens HKCU itself, so this would find a marker written to the root.
  EXPECT_FALSE(ReadRaw(HKEY_CURRENT_USER, L"", L"dr").present);
}

TEST_F(Marker, StepByStep) {
  const GUID app = TestGuid(0x02F0);
  Use(app);
  UpdaterClientState state;
  ASSERT_EQ(S_OK, state.Init(app));
  EXPECT_FALSE(state.UsageStatsEnabled());
  // Stored after Init and still seen below, so the permission is looked up when asked for. The 5
  // shows that a value other than 1 counts too.
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetDword(HKEY_LOCAL_MACHINE, m_key, L"usagestats", 5));
  EXPECT_TRUE(state.UsageStatsEnabled());
  EXPECT_EQ(S_OK, state.MarkActive());
  EXPECT_TRUE(ReadRaw(HKEY_CURRENT_USER, m_key, L"dr").AsString() == L"1");
  // Once there, it is left alone.
  EXPECT_EQ(S_OK, state.MarkActive());
  EXPECT_TRUE(ReadRaw(HKEY_CURRENT_USER, m_key, L"dr").AsString() == L"1");
}

// The module's own application identifier, as the worker threads report it.
TEST_F(Marker, ReportActiveUseMarksTheModulesApplication) {
  Use(kUpdaterAppGuid);
  EXPECT_EQ(S_OK, ReportActiveUse());
  // A missing permission is no error, yet nothing is created. This needs a machine without a
  // stored permission, as Use removes keys only afterwards.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, m_key));
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetDword(HKEY_LOCAL_MACHINE, m_key, L"usagestats", 1));
  EXPECT_EQ(S_OK, ReportActiveUse());
  EXPECT_TRUE(ReadRaw(HKEY_CURRENT_USER, m_key, L"dr").AsString() == L"1");
}

}  // namespace
