// The updater's active-use marker. The maker's updater keeps a client-state key
// per application; when the user allows usage statistics there, each media
// source that starts working leaves "dr" = "1" in the user's client-state key.
// Nothing in playback depends on the outcome.
#ifndef COMMON_UPDATERCLIENTSTATE_HPP
#define COMMON_UPDATERCLIENTSTATE_HPP

#include "common/comreg.hpp"
#include "platform/platform.hpp"

// The application identifier under the updater's ClientState key.
extern const GUID kUpdaterAppGuid;

// Marks kUpdaterAppGuid as used when usage statistics are allowed.
HRESULT ReportActiveUse();
// The same for any application identifier.
HRESULT ReportActiveUse(const GUID& appGuid);

// Lives on the stack for one report; its keys close with it.
class UpdaterClientState {
 public:
  UpdaterClientState();

  UpdaterClientState(const UpdaterClientState&) = delete;
  UpdaterClientState& operator=(const UpdaterClientState&) = delete;

  HRESULT Init(const GUID& appGuid);
  // "usagestats" is a non-zero REG_DWORD under HKCU or HKLM (either will do).
  bool UsageStatsEnabled();
  // Sets "dr" under HKCU unless a string "dr" is already there, creating the
  // client-state key when it is missing. S_OK when the last registry step
  // succeeded, else E_FAIL.
  HRESULT MarkActive();

 private:
  static constexpr int kKeyPathChars = 128;

  bool usage_stats_;
  GUID app_guid_;
  ComReg::RegKey app_key_;
  ComReg::RegKey state_key_;
  wchar_t key_path_[kKeyPathChars];
};

#endif  // COMMON_UPDATERCLIENTSTATE_HPP
