// Replays, through every fuzz target, the inputs that once made one fail
// (fuzz/regressions/TARGET/) and every file of the real-muxer corpus: the
// targets abort on a parser fault, and return 0 otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "support/corpus.hpp"

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct Named {
  const char* name;
  Target target;
};

const Named kTargets[] = {{"parse", fuzz::FuzzParse}, {"incremental", fuzz::FuzzIncremental}};

int RunTarget(Target target, const std::vector<unsigned char>& bytes) {
  return target(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

TEST(FuzzRegressions, KeptAndCorpusInputsReplayCleanly) {
  std::vector<std::string> inputs;
  for (const Named& t : kTargets) {
    const std::filesystem::path dir = std::filesystem::path(TESSEL_FUZZ_REGRESSIONS) / t.name;
    if (std::filesystem::exists(dir))
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        inputs.push_back(entry.path().string());
  }
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles()) inputs.push_back(f.path);
  ASSERT_FALSE(inputs.empty());

  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const std::vector<unsigned char> bytes = testsupport::ReadFileBytes(input);
    for (const Named& t : kTargets) EXPECT_EQ(RunTarget(t.target, bytes), 0) << t.name;
  }
}

}  // namespace
