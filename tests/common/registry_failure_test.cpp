// Registry failures reach the caller. A registry root redirected to a volatile
// key (RegOverridePredefKey, for this process only) refuses to hold the
// non-volatile keys the module creates, as a root without write access would
// refuse them. Windows builds only: the stand-in has no redirection.
#include <gtest/gtest.h>

#include <string>

#include "common/comreg.hpp"
#include "common/updaterclientstate.hpp"
#include "regtest.hpp"

namespace {

using regtest::GuidString;
using regtest::TestGuid;

class RedirectedRoot : public testing::Test {
 protected:
  void Redirect(HKEY root, WORD n) {
    m_root = root;
    m_path = L"Software\\TesselTests-volatile-" + GuidString(TestGuid(n));
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &m_volatile, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(root, m_volatile));
    m_redirected = true;
  }
  void TearDown() override { Restore(); }
  void Restore() {
    if (m_redirected) RegOverridePredefKey(m_root, nullptr);
    m_redirected = false;
    if (m_volatile) {
      RegCloseKey(m_volatile);
      m_volatile = nullptr;
      regtest::DeleteTree(HKEY_CURRENT_USER, m_path);
    }
  }
  // Nothing was created under the redirected root.
  void ExpectEmpty() {
    const regtest::KeyCounts counts = regtest::CountsOf(m_volatile, L"");
    ASSERT_TRUE(counts.ok);
    EXPECT_EQ(0u, counts.subkeys);
    EXPECT_EQ(0u, counts.values);
  }

  HKEY m_root = nullptr;
  HKEY m_volatile = nullptr;
  bool m_redirected = false;
  std::wstring m_path;
};

const HRESULT kRefused = HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE);

TEST_F(RedirectedRoot, RegisterCoclassReturnsTheFailure) {
  Redirect(HKEY_CLASSES_ROOT, 0x0301);
  EXPECT_EQ(kRefused, ComReg::RegisterCoclass(TestGuid(0x0302), L"Tessel Byte-Stream Handler",
                                              L"C:\\t\\tesselsource32.dll"));
  ExpectEmpty();
}

TEST_F(RedirectedRoot, RegisterByteStreamHandlerReturnsTheFailure) {
  Redirect(HKEY_LOCAL_MACHINE, 0x0303);
  EXPECT_EQ(kRefused, ComReg::RegisterByteStreamHandler(TestGuid(0x0304), L".webm",
                                                        L"Tessel Byte-Stream Handler"));
  ExpectEmpty();
}

// Statistics allowed by the machine, but the user's key cannot be created.
TEST_F(RedirectedRoot, MarkActiveReportsAFailedCreation) {
  const GUID app = TestGuid(0x0305);
  const std::wstring key = L"Software\\Corvane\\Update\\ClientState\\" + GuidString(app);
  regtest::KeyCleanup cleanup(HKEY_LOCAL_MACHINE, key, true);
  ASSERT_EQ(ERROR_SUCCESS, regtest::SetDword(HKEY_LOCAL_MACHINE, key, L"usagestats", 1));
  Redirect(HKEY_CURRENT_USER, 0x0306);
  EXPECT_EQ(E_FAIL, ReportActiveUse(app));
  ExpectEmpty();
}

}  // namespace
