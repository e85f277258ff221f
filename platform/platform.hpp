// The one header through which the module, its tests and its tools reach
// Windows services. On Windows they are the system's own; elsewhere they come
// from our stand-in in platform/native/. No other file tests _WIN32.
#ifndef PLATFORM_PLATFORM_HPP
#define PLATFORM_PLATFORM_HPP

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <process.h>
#include <propidl.h>
#include <shlwapi.h>
#include <winver.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#else
#include "platform/native/native.hpp"
#endif

#endif  // PLATFORM_PLATFORM_HPP
