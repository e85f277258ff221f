// The stand-in for the Windows services the module uses, for builds that are
// not for Windows. Included only through platform/platform.hpp.
#ifndef PLATFORM_NATIVE_NATIVE_HPP
#define PLATFORM_NATIVE_NATIVE_HPP

#include "platform/native/mf.hpp"
#include "platform/native/modules.hpp"
#include "platform/native/win32.hpp"
#include "platform/native/wintypes.hpp"

#endif  // PLATFORM_NATIVE_NATIVE_HPP
