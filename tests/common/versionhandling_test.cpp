// The DllGetVersion structure filled from a product version, and the module
// path it starts from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/comreg.hpp"
#include "common/versionhandling.hpp"

namespace {

using VersionHandling::FillDllVersionInfo;

// Checks that cbSize decides which fields of the version structure are filled, that bad arguments
// are reported before a module is queried, and that the running program's path is found. Each row
// gives a claimed size, a version and the expected outcome; the loop fills a structure with a
// known byte, makes the call, and checks the written fields as well as those that must stay
// untouched.
struct FillCase {
  const char* what;
  DWORD cbSize;
  WORD version[4];
  HRESULT result;
  bool fillsInfo;
  bool fillsInfo2;
  ULONGLONG ullVersion;
};

// A field that still reads 0xA5 in every byte was not written, which a zeroed buffer could not
// show for fields expected to be 0.
constexpr BYTE kUntouched = 0xA5;

// The limits are 20 bytes (five DWORDs) and 32 (plus a DWORD of flags and eight bytes of version).
// A size in between counts as the smaller structure.
TEST(FillDllVersionInfo, Table) {
  const FillCase cases[] = {
      {"too small", 19, {1, 2, 3, 4}, E_INVALIDARG, false, false, 0},
      {"zero size", 0, {1, 2, 3, 4}, E_INVALIDARG, false, false, 0},
      {"DLLVERSIONINFO", 20, {1, 2, 3, 4}, S_OK, true, false, 0},
      {"between the two structures", 31, {1, 2, 3, 4}, S_OK, true, false, 0},
      {"DLLVERSIONINFO2", 32, {1, 2, 3, 4}, S_OK, true, true, 0x0001000200030004ULL},
      {"0.25.0.0", 32, {0, 25, 0, 0}, S_OK, true, true, 25ULL << 32},
      {"all parts at their maximum",
       32,
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       S_OK,
       true,
       true,
       0xFFFFFFFFFFFFFFFFULL},
      {"larger than DLLVERSIONINFO2",
       64,
       {7, 0, 0x8000, 1},
       S_OK,
       true,
       true,
       0x0007000080000001ULL},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    DLLVERSIONINFO2 dvi;
    memset(&dvi, kUntouched, sizeof(dvi));
    // The buffer is a whole DLLVERSIONINFO2 whatever size is claimed; for 64, no more than the
    // known 32 bytes may be written.
    dvi.info1.cbSize = c.cbSize;
    EXPECT_EQ(c.result, FillDllVersionInfo(c.version[0], c.version[1], c.version[2], c.version[3],
                                           &dvi.info1));
    EXPECT_EQ(c.cbSize, dvi.info1.cbSize);
    if (c.fillsInfo) {
      EXPECT_EQ(c.version[0], dvi.info1.dwMajorVersion);
      EXPECT_EQ(c.version[1], dvi.info1.dwMinorVersion);
      EXPECT_EQ(c.version[2], dvi.info1.dwBuildNumber);
      EXPECT_EQ(static_cast<DWORD>(DLLVER_PLATFORM_NT), dvi.info1.dwPlatformID);
    } else {
      DLLVERSIONINFO untouched;
      memset(&untouched, kUntouched, sizeof(untouched));
      // The four DWORDs after cbSize: the three version parts and the platform.
      EXPECT_EQ(0, memcmp(&untouched.dwMajorVersion, &dvi.info1.dwMajorVersion, sizeof(DWORD) * 4));
    }
    DLLVERSIONINFO2 rest;
    memset(&rest, kUntouched, sizeof(rest));
    if (c.fillsInfo2) {
      EXPECT_EQ(0u, dvi.dwFlags);
      EXPECT_EQ(c.ullVersion, dvi.ullVersion);
    } else {
      EXPECT_EQ(rest.dwFlags, dvi.dwFlags);
      EXPECT_EQ(rest.ullVersion, dvi.ullVersion);
    }
  }
  EXPECT_EQ(E_POINTER, FillDllVersionInfo(1, 2, 3, 4, nullptr));
}

// Argument errors come before the module is looked at.
TEST(GetDllVersion, ArgumentErrorsComeFirst) {
  EXPECT_EQ(E_POINTER, VersionHandling::GetDllVersion(nullptr, nullptr));
  DLLVERSIONINFO dvi = {};
  // One byte short of the smallest accepted size.
  dvi.cbSize = 19;
  EXPECT_EQ(E_INVALIDARG, VersionHandling::GetDllVersion(nullptr, &dvi));
  EXPECT_EQ(0u, dvi.dwMajorVersion);
}

TEST(GetModuleFilename, NamesTheRunningProgram) {
  std::wstring path = L"stale";
  ASSERT_EQ(S_OK, ComReg::GetModuleFilename(nullptr, path));
  EXPECT_NE(std::wstring::npos, path.find(L"common_tests")) << path.size();
  EXPECT_EQ(std::wstring::npos, path.find(L"stale"));
}

}  // namespace
