// Helpers shared by the stand-in's sources; not part of the platform API.
#ifndef PLATFORM_NATIVE_INTERNAL_HPP
#define PLATFORM_NATIVE_INTERNAL_HPP

#include <string>

#include "platform/native/native.hpp"

namespace tessel_platform {

std::string Narrow(const wchar_t* s);  // to UTF-8
std::wstring Widen(const char* s);     // from UTF-8
bool ModulePath(HMODULE h, std::string& path);
// Whether the calling thread is in an apartment: its own CoInitializeEx, or
// the multithreaded apartment that another thread has entered.
bool ComInitialized();

}  // namespace tessel_platform

#endif  // PLATFORM_NATIVE_INTERNAL_HPP
