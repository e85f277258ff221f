// Version information of the program's own file: on Windows from its
// VERSIONINFO resource (version.rc), in the stand-in from the build's version.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

TEST(Version, ProductVersionOfTheOwnFile) {
  // The macro expands to four numbers separated by commas, so it can fill the array directly.
  const WORD expected[4] = {TESSEL_VERSION_COMMA};
  WCHAR path[1024];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, 1024), 0u);
  // Starts at 1 so that the later check for 0 proves the call wrote to it.
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  // Will point into block rather than at a copy, so block must outlive its use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len));
  ASSERT_NE(fixed, nullptr);
  EXPECT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), expected[0]);
  EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), expected[1]);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), expected[2]);
  EXPECT_EQ(LOWORD(fixed->dwProductVersionLS), expected[3]);
}

TEST(Version, MissingFileHasNone) {
  DWORD handle = 0;
  // Cleared first, so a nonzero error afterwards must come from the call below.
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(L"no-such-file-anywhere.dll", &handle), 0u);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
