// Linux: the threads are the entries of /proc/self/task, described by their
// names; Media Foundation is our stand-in, found if the program links it.
#include "tests/support/process.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testsupport {

// Lists the process's other threads from the kernel's task directory, and finds the platform's
// entry points among the objects already loaded. The two functions share no state, and a failure
// to list comes back as an entry with id 0, so it cannot pass for an empty list.
std::vector<ThreadInfo> OtherThreads() {
  std::vector<ThreadInfo> threads;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return {{0, "no /proc/self/task"}};
  const long self = syscall(SYS_gettid);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    // "." and ".." leave end at the start of the name and are skipped. A thread that exits before
    // its comm file is opened is still listed, as "".
    if (end == entry->d_name || *end != '\0' || tid == self) continue;
    std::string name;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::getline(comm, name);
    threads.push_back({static_cast<unsigned long>(tid), "\"" + name + "\""});
  }
  closedir(dir);
  return threads;
}

bool FindMediaFoundation(MediaFoundationEntryPoints* mf) {
  mf->startup = reinterpret_cast<decltype(&MFStartup)>(dlsym(RTLD_DEFAULT, "MFStartup"));
  mf->shutdown = reinterpret_cast<decltype(&MFShutdown)>(dlsym(RTLD_DEFAULT, "MFShutdown"));
  mf->createAsyncResult =
      reinterpret_cast<decltype(&MFCreateAsyncResult)>(dlsym(RTLD_DEFAULT, "MFCreateAsyncResult"));
  mf->invokeCallback =
      reinterpret_cast<decltype(&MFInvokeCallback)>(dlsym(RTLD_DEFAULT, "MFInvokeCallback"));
  // One missing symbol gives false, though mf has been written by then.
  return mf->startup && mf->shutdown && mf->createAsyncResult && mf->invokeCallback;
}

}  // namespace testsupport
