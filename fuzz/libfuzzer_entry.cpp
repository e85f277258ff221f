// libFuzzer's entry point for one target, chosen at build time.
#include "module_target.hpp"
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::TESSEL_FUZZ_TARGET(data, size);
}
