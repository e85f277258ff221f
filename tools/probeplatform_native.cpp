/*
 * The POSIX side of the platform split: arguments and output bytes pass through unchanged, and the
 * default way to open a file is OpenWithModule with the path that testsupport::ModulePath gives.
 */
#include <unistd.h>

#include "support/module.hpp"
#include "tools/probeplatform.hpp"

namespace probe {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void BinaryOutput() {}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

HRESULT OpenDefault(const std::string& file, const std::string& mime, Opened& opened) {
  if (!mime.empty()) {
    opened.failed = "--mime (only the source resolver goes by a MIME type)";
    return E_INVALIDARG;
  }
  const std::wstring beside = testsupport::ModulePath();
  return OpenWithModule(Utf8(beside.c_str()), file, opened);
}

}  // namespace probe
