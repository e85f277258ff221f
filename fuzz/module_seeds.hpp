// Scripts for the module target, by name: the seeds pair them with corpus
// files, and the regression test replays each once.
#ifndef FUZZ_MODULE_SEEDS_HPP
#define FUZZ_MODULE_SEEDS_HPP

#include <cstdint>
#include <vector>

namespace fuzz {

struct NamedScript {
  const char* name;
  std::vector<uint8_t> bytes;
};

const std::vector<NamedScript>& SeedScripts();

}  // namespace fuzz

#endif  // FUZZ_MODULE_SEEDS_HPP
