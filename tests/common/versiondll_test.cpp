// The version query on real modules built with the version resource, and the
// module path it starts from (Windows builds only: the DLLs carry resources).
#include <gtest/gtest.h>

#include <string>

#include "common/comreg.hpp"
#include "common/versionhandling.hpp"

namespace {

// Runs the version query and the module path lookup on DLLs that must lie beside the test program.
// BinDir gives that directory with its trailing separator (or an empty string when the path has
// none), and the tests append a DLL name to it. They then pass on either the path or the handle of
// a Module that keeps the DLL loaded for one scope. The long-path test copies a DLL into
// directories of its own and removes them again.
std::wstring BinDir() {
  std::wstring exe;
  EXPECT_EQ(S_OK, ComReg::GetModuleFilename(nullptr, exe));
  return exe.substr(0, exe.find_last_of(L"\\/") + 1);
}

// Built with the project's version.
const wchar_t kProductDll[] = L"tessel_versiontest.dll";
// Built with product version 0.25.3.7 and file version 9.8.7.6.
const wchar_t kOtherDll[] = L"tessel_versiontest_other.dll";

// Owns one load of a DLL. After a failed load get() is null, which the queries take as the running
// program, so tests check it first.
class Module {
 public:
  explicit Module(const std::wstring& path) : m_h(LoadLibraryW(path.c_str())) {}
  ~Module() {
    if (m_h) FreeLibrary(m_h);
  }
  HMODULE get() const { return m_h; }

 private:
  HMODULE m_h;
};

TEST(GetProductVersion, ReadsTheProductVersionOfTheResource) {
  struct Case {
    const wchar_t* dll;
    WORD version[4];
  };
  const Case cases[] = {
      {kProductDll,
       {TESSEL_TEST_VERSION_MAJOR, TESSEL_TEST_VERSION_MINOR, TESSEL_TEST_VERSION_PATCH,
        TESSEL_TEST_VERSION_TWEAK}},
      {kOtherDll, {0, 25, 3, 7}},
  };
  for (const Case& c : cases) {
    const std::wstring path = BinDir() + c.dll;
    // Filled with a value no case expects, so that an output left unwritten cannot pass for the
    // expected 0.
    WORD major = 0xEEEE, minor = 0xEEEE, build = 0xEEEE, revision = 0xEEEE;
    ASSERT_EQ(S_OK,
              VersionHandling::GetProductVersion(path.c_str(), major, minor, build, revision));
    EXPECT_EQ(c.version[0], major);
    EXPECT_EQ(c.version[1], minor);
    EXPECT_EQ(c.version[2], build);
    EXPECT_EQ(c.version[3], revision);
  }
}

TEST(GetProductVersion, FailsWithoutAVersionResource) {
  WORD major = 0, minor = 0, build = 0, revision = 0;
  std::wstring exe;
  ASSERT_EQ(S_OK, ComReg::GetModuleFilename(nullptr, exe));
  // The program exists but has no version resource; the path after it names no file. Both must
  // fail, while an empty path is an argument error with a code of its own.
  EXPECT_TRUE(
      FAILED(VersionHandling::GetProductVersion(exe.c_str(), major, minor, build, revision)));
  const std::wstring missing = BinDir() + L"no-such-module.dll";
  EXPECT_TRUE(
      FAILED(VersionHandling::GetProductVersion(missing.c_str(), major, minor, build, revision)));
  EXPECT_EQ(E_INVALIDARG, VersionHandling::GetProductVersion(L"", major, minor, build, revision));
}

TEST(GetDllVersion, FillsBothStructuresFromTheModulesResource) {
  Module dll(BinDir() + kOtherDll);
  ASSERT_NE(nullptr, dll.get());

  DLLVERSIONINFO2 dvi;
  memset(&dvi, 0xA5, sizeof(dvi));
  // info1 is the first member of DLLVERSIONINFO2, so one pointer serves both sizes and cbSize
  // alone says how much may be written.
  dvi.info1.cbSize = sizeof(DLLVERSIONINFO);
  ASSERT_EQ(S_OK, VersionHandling::GetDllVersion(dll.get(), &dvi.info1));
  EXPECT_EQ(0u, dvi.info1.dwMajorVersion);
  EXPECT_EQ(25u, dvi.info1.dwMinorVersion);
  EXPECT_EQ(3u, dvi.info1.dwBuildNumber);
  // Beyond the size the caller gave, so the fill pattern must survive.
  EXPECT_EQ(0xA5A5A5A5u, dvi.dwFlags);

  dvi.info1.cbSize = sizeof(DLLVERSIONINFO2);
  ASSERT_EQ(S_OK, VersionHandling::GetDllVersion(dll.get(), &dvi.info1));
  EXPECT_EQ(0u, dvi.dwFlags);
  EXPECT_EQ((25ULL << 32) | (3ULL << 16) | 7ULL, dvi.ullVersion);

  // The test program itself has no version resource.
  dvi.info1.cbSize = sizeof(DLLVERSIONINFO2);
  EXPECT_TRUE(FAILED(VersionHandling::GetDllVersion(nullptr, &dvi.info1)));
}

TEST(GetModuleFilename, NamesALoadedModule) {
  const std::wstring path = BinDir() + kProductDll;
  Module dll(path);
  ASSERT_NE(nullptr, dll.get());
  std::wstring got;
  ASSERT_EQ(S_OK, ComReg::GetModuleFilename(dll.get(), got));
  EXPECT_EQ(path.size(), got.size());
  // Compared without regard to case, as Windows paths may come back in other letter case.
  EXPECT_EQ(0, lstrcmpiW(path.c_str(), got.c_str()));
}

// Paths longer than the first 256-character buffer are not cut short.
TEST(GetModuleFilename, GrowsItsBufferForALongPath) {
  const std::wstring dir1 = BinDir() + std::wstring(120, L'a');
  const std::wstring dir2 = dir1 + L"\\" + std::wstring(120, L'b');
  const std::wstring copy = dir2 + L"\\" + kProductDll;
  // The added parts alone make 120 + 1 + 120 + 1 + 22 = 264 characters, before BinDir is counted.
  ASSERT_GT(copy.size(), 256u);
  // Directories left by an interrupted run are accepted, and the copy below overwrites an old
  // file.
  ASSERT_TRUE(CreateDirectoryW(dir1.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryW(dir2.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CopyFileW((BinDir() + kProductDll).c_str(), copy.c_str(), FALSE));
  {
    Module dll(copy);
    ASSERT_NE(nullptr, dll.get());
    std::wstring got;
    EXPECT_EQ(S_OK, ComReg::GetModuleFilename(dll.get(), got));
    EXPECT_EQ(copy.size(), got.size());
    EXPECT_EQ(0, lstrcmpiW(copy.c_str(), got.c_str()));
  }
  // The block above has unloaded the DLL, since a loaded file cannot be deleted. Directories go
  // deepest first because only empty ones can be removed.
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(dir2.c_str());
  RemoveDirectoryW(dir1.c_str());
}

TEST(GetModuleFilename, FailsForAModuleThatIsNotLoaded) {
  std::wstring got = L"stale";
  // Once freed, the DLL's handle names no module.
  HMODULE freed = nullptr;
  {
    Module dll(BinDir() + kOtherDll);
    ASSERT_NE(nullptr, dll.get());
    freed = dll.get();
  }
  EXPECT_TRUE(FAILED(ComReg::GetModuleFilename(freed, got)));
  // A failure clears the output instead of leaving the old text.
  EXPECT_TRUE(got.empty());
}

}  // namespace
