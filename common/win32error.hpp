// The HRESULT for the calling thread's last Win32 error.
#ifndef COMMON_WIN32ERROR_HPP
#define COMMON_WIN32ERROR_HPP

#include "platform/platform.hpp"

namespace TesselCommon {

// A failed call that left no error code must still read as a failure.
inline HRESULT HResultFromWin32(DWORD error) {
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

inline HRESULT HResultFromLastError() {
  return HResultFromWin32(GetLastError());
}

}  // namespace TesselCommon

#endif  // COMMON_WIN32ERROR_HPP
