// The version query on the stand-in, where every loaded image reports the
// project's version (Windows builds test real resources instead).
#include <gtest/gtest.h>

#include <string>

#include "common/comreg.hpp"
#include "common/versionhandling.hpp"

namespace {

// Queries the version of the running program, which a null module handle stands for, and expects
// the parts the build passes in as TESSEL_TEST_VERSION macros, both as separate fields and packed
// into one number. The second test covers paths that yield no version.
TEST(GetDllVersion, ReportsTheProjectVersionOfTheRunningProgram) {
  DLLVERSIONINFO2 dvi = {};
  dvi.info1.cbSize = sizeof(dvi);
  ASSERT_EQ(S_OK, VersionHandling::GetDllVersion(nullptr, &dvi.info1));
  EXPECT_EQ(static_cast<DWORD>(TESSEL_TEST_VERSION_MAJOR), dvi.info1.dwMajorVersion);
  EXPECT_EQ(static_cast<DWORD>(TESSEL_TEST_VERSION_MINOR), dvi.info1.dwMinorVersion);
  EXPECT_EQ(static_cast<DWORD>(TESSEL_TEST_VERSION_PATCH), dvi.info1.dwBuildNumber);
  const ULONGLONG expected = (static_cast<ULONGLONG>(TESSEL_TEST_VERSION_MAJOR) << 48) |
                             (static_cast<ULONGLONG>(TESSEL_TEST_VERSION_MINOR) << 32) |
                             (static_cast<ULONGLONG>(TESSEL_TEST_VERSION_PATCH) << 16) |
                             static_cast<ULONGLONG>(TESSEL_TEST_VERSION_TWEAK);
  EXPECT_EQ(expected, dvi.ullVersion);
}

TEST(GetProductVersion, FailsForAFileWithoutVersionInformation) {
  std::wstring exe;
  ASSERT_EQ(S_OK, ComReg::GetModuleFilename(nullptr, exe));
  WORD major = 0, minor = 0, build = 0, revision = 0;
  // Extending the program's own path keeps the directory real, so only the file is missing.
  const std::wstring missing = exe + L".no-such-file";
  EXPECT_TRUE(
      FAILED(VersionHandling::GetProductVersion(missing.c_str(), major, minor, build, revision)));
  EXPECT_EQ(E_INVALIDARG, VersionHandling::GetProductVersion(L"", major, minor, build, revision));
}

}  // namespace
