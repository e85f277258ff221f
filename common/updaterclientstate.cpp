/*
 * Records that an application was used, provided its updater settings allow usage statistics.
 * ReportActiveUse runs the sequence on one stack object: Init builds the key path,
 * UsageStatsEnabled looks for consent in both registry roots, and MarkActive writes the marker for
 * the current user. Init must succeed first, since an empty path makes the other two refuse.
 */
#include "common/updaterclientstate.hpp"

#include <cwchar>

// {83B248FB-B05E-40B2-AC8B-CDE7C7BA7B1B}
const GUID kUpdaterAppGuid = {
    0x83b248fb, 0xb05e, 0x40b2, {0xac, 0x8b, 0xcd, 0xe7, 0xc7, 0xba, 0x7b, 0x1b}};

namespace {

const wchar_t kClientStatePrefix[] = L"Software\\Corvane\\Update\\ClientState\\";
constexpr size_t kClientStatePrefixLen = sizeof(kClientStatePrefix) / sizeof(wchar_t) - 1;

const wchar_t kMarker[] = L"dr";
const wchar_t kMarkerData[] = L"1";

bool IsNullGuid(const GUID& guid) {
  const GUID none = {};
  return guid == none;
}

}  // namespace

UpdaterClientState::UpdaterClientState() : usage_stats_(false), app_guid_() {
  key_path_[0] = L'\0';
}

HRESULT UpdaterClientState::Init(const GUID& appGuid) {
  if (IsNullGuid(appGuid)) return E_INVALIDARG;
  // The prefix has 36 characters and a GUID needs 39 with its null, so 36 + 40 = 76 fits the 128
  // available.
  static_assert(kClientStatePrefixLen + 40 <= kKeyPathChars, "client-state path buffer");
  wchar_t guid[40];
  if (StringFromGUID2(appGuid, guid, 40) == 0) return E_FAIL;
  wmemcpy(key_path_, kClientStatePrefix, kClientStatePrefixLen);
  wcscpy(key_path_ + kClientStatePrefixLen, guid);
  app_guid_ = appGuid;
  return S_OK;
}

bool UpdaterClientState::UsageStatsEnabled() {
  if (IsNullGuid(app_guid_) || key_path_[0] == L'\0') return false;
  const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
  for (HKEY root : roots) {
    // Receive closes the key from the previous round, so at most one root's key is open here.
    if (RegOpenKeyExW(root, key_path_, 0, KEY_QUERY_VALUE, app_key_.Receive()) != ERROR_SUCCESS) {
      continue;
    }
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    const LONG status = RegQueryValueExA(app_key_.get(), "usagestats", nullptr, &type,
                                         reinterpret_cast<BYTE*>(&value), &bytes);
    if (status == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof(value) && value != 0) {
      // The flag is only ever raised: a zero or missing value under HKLM does not cancel consent
      // found under HKCU.
      usage_stats_ = true;
    }
  }
  return usage_stats_;
}

HRESULT UpdaterClientState::MarkActive() {
  // Without a path the "key" would be the root of HKCU itself.
  if (key_path_[0] == L'\0') return E_FAIL;
  LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path_, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              state_key_.Receive());
  bool write = false;
  if (status == ERROR_FILE_NOT_FOUND) {
    status = RegCreateKeyExW(HKEY_CURRENT_USER, key_path_, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, state_key_.Receive(), nullptr);
    write = status == ERROR_SUCCESS;
  } else if (status == ERROR_SUCCESS) {
    ComReg::RegString marker;
    status = ComReg::ReadStringValue(state_key_.get(), kMarker, marker);
    // A value of another type or without its terminating null also reads as missing and is
    // overwritten; an existing string stays whatever its content.
    if (status == ERROR_FILE_NOT_FOUND) write = true;
  }
  if (write) {
    // sizeof counts the terminating null, without which ReadStringValue would treat the marker as
    // missing next time.
    status = RegSetValueExW(state_key_.get(), kMarker, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(kMarkerData), sizeof(kMarkerData));
  }
  return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}

HRESULT ReportActiveUse(const GUID& appGuid) {
  UpdaterClientState state;
  const HRESULT hr = state.Init(appGuid);
  if (FAILED(hr)) return hr;
  // Statistics that are not enabled count as success, with nothing written.
  if (!state.UsageStatsEnabled()) return S_OK;
  return state.MarkActive();
}

HRESULT ReportActiveUse() {
  return ReportActiveUse(kUpdaterAppGuid);
}
