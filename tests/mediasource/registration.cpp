/*
 * Read copies the registry's state into a plain Snapshot and judges nothing; the equality operator
 * and the two Expect functions then work on that copy alone, so a test can compare states taken
 * before and after a step. The class is looked up under HKEY_CLASSES_ROOT, the handler values
 * under HKEY_LOCAL_MACHINE. ForeignHandler instead writes to the registry and takes its value back
 * in its destructor.
 */
#include "tests/mediasource/registration.hpp"

#include <gtest/gtest.h>

#include "support/module.hpp"

namespace registration {

// The order fixes the index in Snapshot's arrays and in failure messages: "handler key 1" is
// video/webm.
const wchar_t* const kHandlerKeys[kHandlerKeyCount] = {L".webm", L"video/webm", L"audio/webm"};
const wchar_t kFriendlyName[] = L"Tessel Byte-Stream Handler";

namespace {

// Serves both as the last part of the class key's path and as the name of the module's value under
// each handler key.
std::wstring ClassName() {
  return regtest::GuidString(testsupport::kHandlerClsid);
}

bool SameCounts(const regtest::KeyCounts& a, const regtest::KeyCounts& b) {
  return a.ok == b.ok && a.subkeys == b.subkeys && a.values == b.values;
}

}  // namespace

std::wstring ClassKey() {
  return L"CLSID\\" + ClassName();
}

std::wstring HandlerKey(const wchar_t* key) {
  return std::wstring(L"Software\\Microsoft\\Windows Media Foundation\\ByteStreamHandlers\\") + key;
}

Snapshot Read() {
  Snapshot s;
  const std::wstring classKey = ClassKey();
  const std::wstring serverKey = classKey + L"\\InprocServer32";
  s.classKey = regtest::KeyExists(HKEY_CLASSES_ROOT, classKey);
  s.className = regtest::ReadRaw(HKEY_CLASSES_ROOT, classKey, nullptr).AsString();
  s.classCounts = regtest::CountsOf(HKEY_CLASSES_ROOT, classKey);
  s.server = regtest::ReadRaw(HKEY_CLASSES_ROOT, serverKey, nullptr).AsString();
  s.threadingModel = regtest::ReadRaw(HKEY_CLASSES_ROOT, serverKey, L"ThreadingModel").AsString();
  s.serverCounts = regtest::CountsOf(HKEY_CLASSES_ROOT, serverKey);
  for (int i = 0; i < kHandlerKeyCount; ++i) {
    const std::wstring key = HandlerKey(kHandlerKeys[i]);
    const regtest::RawValue v = regtest::ReadRaw(HKEY_LOCAL_MACHINE, key, ClassName().c_str());
    // A value of another type counts as absent.
    s.handlerPresent[i] = v.present && v.type == REG_SZ;
    s.handler[i] = v.AsString();
    // Counts other handlers' values too, so a snapshot comparison notices one that was added or
    // removed while the module's own value stayed the same.
    s.handlerValues[i] = regtest::CountsOf(HKEY_LOCAL_MACHINE, key).values;
  }
  return s;
}

bool operator==(const Snapshot& a, const Snapshot& b) {
  if (a.classKey != b.classKey || a.className != b.className || a.server != b.server ||
      a.threadingModel != b.threadingModel || !SameCounts(a.classCounts, b.classCounts) ||
      !SameCounts(a.serverCounts, b.serverCounts)) {
    return false;
  }
  for (int i = 0; i < kHandlerKeyCount; ++i) {
    if (a.handlerPresent[i] != b.handlerPresent[i] || a.handler[i] != b.handler[i] ||
        a.handlerValues[i] != b.handlerValues[i]) {
      return false;
    }
  }
  return true;
}

// The ASSERT leaves only this function: without a class key the other checks are skipped, but the
// calling test runs on.
void ExpectRegistered(const Snapshot& s, const std::wstring& server) {
  ASSERT_TRUE(s.classKey);
  EXPECT_TRUE(s.className == kFriendlyName);
  EXPECT_EQ(1u, s.classCounts.subkeys) << "InprocServer32 only";
  EXPECT_EQ(1u, s.classCounts.values) << "the default value only";
  EXPECT_TRUE(s.server == server) << "registered server differs from the module's path";
  EXPECT_TRUE(s.threadingModel == L"Both");
  EXPECT_EQ(0u, s.serverCounts.subkeys);
  // The default value, which holds the server path, and ThreadingModel.
  EXPECT_EQ(2u, s.serverCounts.values);
  // handlerValues is not checked, because other handlers may have values under these keys.
  for (int i = 0; i < kHandlerKeyCount; ++i) {
    EXPECT_TRUE(s.handlerPresent[i]) << "no string value under handler key " << i;
    EXPECT_TRUE(s.handler[i] == kFriendlyName) << "handler key " << i;
  }
}

void ExpectUnregistered(const Snapshot& s) {
  EXPECT_FALSE(s.classKey);
  for (int i = 0; i < kHandlerKeyCount; ++i) {
    EXPECT_FALSE(s.handlerPresent[i]) << "handler key " << i;
  }
}

// EXPECT, since a constructor cannot use gtest's ASSERT macros, which return.
ForeignHandler::ForeignHandler() : m_name(regtest::GuidString(regtest::TestGuid(0x1301))) {
  EXPECT_EQ(ERROR_SUCCESS, regtest::SetString(HKEY_LOCAL_MACHINE, HandlerKey(L".webm"),
                                              m_name.c_str(), L"Another Handler"));
}

// Deletes its own value only; the key stays.
ForeignHandler::~ForeignHandler() {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, HandlerKey(L".webm").c_str(), 0, KEY_SET_VALUE, &hKey) ==
      ERROR_SUCCESS) {
    RegDeleteValueW(hKey, m_name.c_str());
    RegCloseKey(hKey);
  }
}

// False also when the value's text was changed.
bool ForeignHandler::Present() const {
  return regtest::ReadRaw(HKEY_LOCAL_MACHINE, HandlerKey(L".webm"), m_name.c_str()).AsString() ==
         L"Another Handler";
}

HandlerKeysCleanup::HandlerKeysCleanup() {
  for (const wchar_t* key : kHandlerKeys) {
    // Held by pointer, so growth of the vector moves no KeyCleanup.
    m_cleanups.emplace_back(new regtest::KeyCleanup(HKEY_LOCAL_MACHINE, HandlerKey(key), false));
  }
}

}  // namespace registration
