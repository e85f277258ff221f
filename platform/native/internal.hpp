// Helpers shared by the stand-in's sources; not part of the platform API.
#ifndef PLATFORM_NATIVE_INTERNAL_HPP
#define PLATFORM_NATIVE_INTERNAL_HPP

#include <chrono>
#include <string>
#include <thread>

#include "platform/native/native.hpp"

namespace tessel_platform {

// How long a thread that is about to block first spins: a hand-over to a
// thread that is still running then costs no wake-up, which is most of what
// a work-queue or event round trip costs. The spinning thread yields as it
// goes, so that on a machine with more runnable threads than cores the one
// it waits for gets to run.
constexpr std::chrono::microseconds kSpin{50};

// Spins until done() holds or `limit` has passed; whether done() held.
template <class Done>
bool SpinUntil(Done done, std::chrono::microseconds limit = kSpin) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if (i % 16 == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

std::string Narrow(const wchar_t* s);  // to UTF-8
std::wstring Widen(const char* s);     // from UTF-8
bool ModulePath(HMODULE h, std::string& path);
// Whether the calling thread is in an apartment: its own CoInitializeEx, or
// the multithreaded apartment that another thread has entered.
bool ComInitialized();

}  // namespace tessel_platform

#endif  // PLATFORM_NATIVE_INTERNAL_HPP
