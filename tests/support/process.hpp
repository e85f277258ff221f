// What a test program can see of its own process: the other threads that are
// alive, and whether it uses Media Foundation. One implementation per system
// (process_windows.cpp, process_posix.cpp).
#ifndef TESTS_SUPPORT_PROCESS_HPP
#define TESTS_SUPPORT_PROCESS_HPP

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace testsupport {

struct ThreadInfo {
  unsigned long id;
  std::string what;  // where it started or its name, to tell whose it is
};

// Every thread of this process except the calling one.
std::vector<ThreadInfo> OtherThreads();

// The Media Foundation entry points the end-of-program check calls. Looked up
// at run time, so that a program that never used the platform does not load
// it for the check.
struct MediaFoundationEntryPoints {
  decltype(&MFStartup) startup = nullptr;
  decltype(&MFShutdown) shutdown = nullptr;
  decltype(&MFCreateAsyncResult) createAsyncResult = nullptr;
  decltype(&MFInvokeCallback) invokeCallback = nullptr;
};

// False when the program has not loaded Media Foundation.
bool FindMediaFoundation(MediaFoundationEntryPoints* mf);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESS_HPP
