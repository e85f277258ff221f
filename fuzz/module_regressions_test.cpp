// Replays, through the module target, the inputs that once made it fail
// (fuzz/regressions/module/), every corpus file played once, and every seed
// script on two corpus files: the target aborts on a fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/module_seeds.hpp"
#include "fuzz/module_target.hpp"
#include "support/corpus.hpp"

namespace {

int Replay(const std::vector<uint8_t>& input) {
  return fuzz::FuzzModule(input.empty() ? nullptr : input.data(), input.size());
}

TEST(FuzzModuleRegressions, KeptInputsCorpusFilesAndSeedScriptsRunCleanly) {
  const std::filesystem::path dir = std::filesystem::path(TESSEL_FUZZ_REGRESSIONS) / "module";
  if (std::filesystem::exists(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(0, Replay(testsupport::ReadFileBytes(entry.path().string())));
    }
  }
  const std::vector<testsupport::CorpusFile> files = testsupport::CorpusFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(0, Replay(testsupport::ReadFileBytes(f.path)));
  }
  for (const char* name : {"ffmpeg-cues-front.webm", "mkvmerge-2v2a.webm"}) {
    const std::vector<uint8_t> file =
        testsupport::ReadFileBytes(testsupport::CorpusDir() + "/" + name);
    ASSERT_FALSE(file.empty()) << name;
    for (const fuzz::NamedScript& s : fuzz::SeedScripts()) {
      SCOPED_TRACE(std::string(name) + " " + s.name);
      EXPECT_EQ(0, Replay(fuzz::ModuleInput(file, s.bytes)));
    }
  }
  fuzz::EndModuleFuzzing();
}

}  // namespace
