// Many sources at once, each driven through a seeded random sequence of
// commands at random times over a byte stream whose reads complete after
// random delays, and let go at a random moment, so that Shutdown and the
// last Release race with read completions and with the pipeline's
// BeginGetEvent callbacks. Meant for ThreadSanitizer: no report, no run that
// stalls, and, whether the pipeline shuts the source down or only lets go
// of it at any moment, no token, object or worker thread left behind.
//
// TESSEL_STRESS_SEQUENCES sets how many sequences each test runs (a short
// run by default), TESSEL_STRESS_SEED the first seed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/native/faults.hpp"
#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "support/process.hpp"
#include "support/scriptbytestream.hpp"

namespace {

using testsupport::Action;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::ScriptByteStream;
using testsupport::Trigger;

const unsigned kThreads = 6;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// How a sequence lets go of its source.
enum class End {
  kShutdown,  // Shutdown at a random moment, the release right after
  kStopped,   // a release without Shutdown once a last Stop is complete
  kAnyTime,   // a release without Shutdown at a random moment
};

struct Sequence {
  size_t file = 0;
  std::vector<DWORD> delays;
  Options options;
};

Sequence MakeSequence(unsigned seed, size_t files, End how) {
  std::mt19937 rng(seed);
  Sequence q;
  q.file = rng() % files;
  const size_t n = 1 + rng() % 8;
  for (size_t i = 0; i < n; ++i) q.delays.push_back(rng() % 3 == 0 ? 0 : 1 + rng() % 5);
  Options& o = q.options;
  o.depth = 1 + static_cast<int>(rng() % 4);
  o.selectAll = rng() % 2 == 0;
  o.pollEvents = rng() % 5 == 0;
  o.digest = testsupport::Digest::kNone;
  o.idleMs = 20000;
  if (rng() % 3 == 0) o.start = Action::StartAt(static_cast<LONGLONG>(rng() % 40) * 1000000);
  const int steps = static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    const Trigger when = rng() % 2 ? Trigger::Ms(rng() % 8)
                                   : Trigger::Samples(1 + static_cast<int>(rng() % 6)).OrAfter(30);
    switch (rng() % 6) {
      case 0:
        o.script.push_back({when, Action::Start()});
        break;
      case 1:
        o.script.push_back({when, Action::StartAt(static_cast<LONGLONG>(rng() % 50) * 1000000)});
        break;
      case 2:
        o.script.push_back({when, Action::Pause()});
        break;
      case 3:
        o.script.push_back({when, Action::Stop()});
        break;
      case 4:
        o.script.push_back({when, Action::Rate(rng() % 2 ? 2.0f : 1.0f)});
        break;
      default:
        o.script.push_back({when, Action::Start().Select({static_cast<DWORD>(1 + rng() % 2)})});
        break;
    }
  }
  // The end comes at once or after a few milliseconds, when reads are most
  // likely in flight.
  const Trigger end = Trigger::Ms(rng() % 6);
  switch (how) {
    case End::kShutdown:
      o.script.push_back({end, Action::Shutdown()});
      o.script.push_back({Trigger::Ms(rng() % 3), Action::Release()});
      break;
    case End::kStopped:
      o.script.push_back({end, Action::Stop()});
      o.script.push_back({Trigger::Stopped(), Action::Release()});
      break;
    case End::kAnyTime:
      o.script.push_back({end, Action::Release()});
      break;
  }
  return q;
}

// The first fault of one sequence, or empty. However the pipeline lets go,
// every token it gave must come back.
std::string RunSequence(const Sequence& q, const std::vector<std::vector<uint8_t>>& files) {
  Com<ScriptByteStream> pStream;
  pStream.Attach(new ScriptByteStream(files[q.file]));
  pStream->SetDelays(q.delays);
  testsupport::Creation c = testsupport::CreateSource(pStream.get());
  if (FAILED(c.begin) || FAILED(c.end) || !c.source) return "the source did not load";
  PipelineDriver driver(c.source.get(), q.options);
  c.source.Reset();
  const RunResult run = driver.Run();
  driver.Finish();
  for (const testsupport::EventRecord& e : run.events) {
    if (e.type != MEError) continue;
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(e.status));
    return "MEError \"" + e.text + "\" " + status;
  }
  if (run.end != RunResult::End::kScript) return "ended by " + RunResult::EndName(run.end);
  if (driver.LiveTokens(10000) != 0) return "tokens still held";
  return "";
}

// Runs the sequences on several threads at once; the faults found.
std::vector<std::string> RunAll(End how) {
  std::vector<std::vector<uint8_t>> files;
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles())
    files.push_back(testsupport::ReadFileBytes(f.path));
  const unsigned count = EnvNumber("TESSEL_STRESS_SEQUENCES", 120);
  const unsigned first = EnvNumber("TESSEL_STRESS_SEED", 1);
  std::atomic<unsigned> next{0};
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = next++; i < count && faults[t].empty(); i = next++) {
        const Sequence q = MakeSequence(first + i, files.size(), how);
        const std::string fault = RunSequence(q, files);
        if (!fault.empty()) faults[t] = "seed " + std::to_string(first + i) + ": " + fault;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> found;
  for (const std::string& f : faults)
    if (!f.empty()) found.push_back(f);
  return found;
}

void ExpectNothingLeft() {
  // Every source, stream and handler gone, every worker thread ended.
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow(20000));
  for (int waited = 0; tessel_platform::LiveThreads() > 0 && waited < 20000; waited += 10)
    Sleep(10);
  EXPECT_EQ(0, tessel_platform::LiveThreads());
}

TEST(Stress, ShutDownAtAnyMomentThenReleased) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  EXPECT_EQ(std::vector<std::string>(), RunAll(End::kShutdown));
  ExpectNothingLeft();
}

TEST(Stress, ReleasedWithoutShutdownOnceStopped) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  EXPECT_EQ(std::vector<std::string>(), RunAll(End::kStopped));
  ExpectNothingLeft();
}

TEST(Stress, ReleasedWithoutShutdownAtAnyMoment) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  EXPECT_EQ(std::vector<std::string>(), RunAll(End::kAnyTime));
  ExpectNothingLeft();
}

}  // namespace
