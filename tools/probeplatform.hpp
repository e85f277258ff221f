// What tesselprobe does differently on each platform. CMake builds exactly
// one of probeplatform_windows.cpp and probeplatform_native.cpp into it;
// probeopen.cpp holds what both share.
#ifndef TOOLS_PROBEPLATFORM_HPP
#define TOOLS_PROBEPLATFORM_HPP

#include <string>
#include <vector>

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace probe {

// A source and how it came to be.
struct Opened {
  Com<IMFMediaSource> source;
  std::string how;     // "source resolver", "DllGetClassObject"
  std::string module;  // the module file the source's code lives in
  std::string failed;  // what failed, when the result is a failure
};

// The command line, UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// Standard output and error written byte for byte (no newline translation),
// so that both builds print the same bytes.
void BinaryOutput();

bool StderrIsTerminal();

// How a source is opened when no module is named: on Windows through Media
// Foundation's source resolver, which finds the registered handler (by the
// file's extension, or by `mime` for a byte stream); elsewhere through the
// module beside this program.
HRESULT OpenDefault(const std::string& file, const std::string& mime, Opened& opened);

// Through the handler of the module at `module`, loaded by its path and
// asked for its class factory with DllGetClassObject; not registered.
HRESULT OpenWithModule(const std::string& module, const std::string& file, Opened& opened);

// Waits up to timeoutMs until the module at `module` holds no object any
// more (its DllCanUnloadNow says S_OK): a source's last pieces may go on a
// work-queue thread a moment after its last release, and should be gone
// before Media Foundation shuts down.
void WaitForModuleIdle(const std::string& module, DWORD timeoutMs);

// The module file that holds the object's code (its virtual table), or "?".
std::string ModuleOf(IUnknown* pObject);

// UTF-8 <-> wide strings (UTF-16 or UTF-32, as wchar_t is).
std::wstring Wide(const std::string& utf8);
std::string Utf8(const wchar_t* wide);

}  // namespace probe

#endif  // TOOLS_PROBEPLATFORM_HPP
