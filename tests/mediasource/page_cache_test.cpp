// The page cache while a long file of large frames plays through the
// module: it must stay within a few clusters, not grow with the file. The
// process's peak resident memory is the witness, so this runs natively and
// without sanitizers only; the file comes from make-highrate.sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/module.hpp"
#include "support/pipelinedriver.hpp"

namespace {

// A "VmRSS" or "VmHWM" line of /proc/self/status, in KB.
long StatusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

TEST(PageCache, StaysBoundedWhileAFileOfLargeFramesPlays) {
  const std::string path = TESSEL_HIGHRATE_FILE;
  // Not read in: the peak must be the source's.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const long long size = static_cast<long long>(file.tellg());
  ASSERT_GT(size, 40000000) << path << " (made by make-highrate.sh)";
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  Com<IMFMediaSource> pSource;
  ASSERT_EQ(S_OK, testsupport::OpenSource(path, pSource));
  testsupport::Options options;
  options.digest = testsupport::Digest::kNone;
  testsupport::PipelineDriver driver(pSource.get(), options);
  pSource.Reset();

  const long before = StatusKb("VmRSS");
  const testsupport::RunResult run = driver.Run();
  const long peak = StatusKb("VmHWM");
  ASSERT_EQ(testsupport::RunResult::End::kEndOfPresentation, run.end);
  EXPECT_EQ(80u, run.samples.size());
  ASSERT_GT(before, 0);
  // A few clusters of at most 5 MB are what playback needs; each frame is
  // some 140 pages, and one Purge releases 16.
  EXPECT_LT((peak - before) * 1024LL, size / 3)
      << "peak " << peak << " KB, " << before << " KB before playing";
}

}  // namespace
