// Several sources driven at once, each by its own pipeline driver on its own
// thread, with commands at seeded random times (start, seek, pause,
// restart, stop, rate, a new selection, then shutdown and release). Meant
// for ThreadSanitizer as much as for its own checks: every run must end as
// scripted (no hang, no MEError), each command must get the result its
// state calls for, streams must stay quiet while paused, stopped or ended,
// every buffer must be a frame of its track, and every token must go.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "tests/mediasource/playback_oracle.hpp"

namespace {

using testsupport::Action;
using testsupport::EventRecord;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::Step;
using testsupport::Trigger;

struct Plan {
  testsupport::CorpusFile file;
  playtest::Oracle oracle;
  Options options;
  std::vector<HRESULT> want;  // per action, the initial start first
};

struct Outcome {
  RunResult run;
  size_t liveTokens = 0;
  HRESULT open = E_FAIL;
};

Plan MakePlan(const std::vector<testsupport::CorpusFile>& files, unsigned seed) {
  std::mt19937 rng(seed);
  Plan plan;
  plan.file = files[rng() % files.size()];
  plan.oracle.Load(plan.file.path, playtest::ListingDir());
  const std::vector<DWORD> streams = plan.oracle.streams();
  const LONGLONG end =
      (plan.oracle.duration_ns() > 0 ? plan.oracle.duration_ns() : 3000000000LL) / 100;

  Options& o = plan.options;
  o.depth = 1 + static_cast<int>(rng() % 4);
  o.selectAll = rng() % 2 == 0;
  o.idleMs = 20000;
  enum { kStopped, kStarted, kPaused } state = kStarted;
  plan.want.push_back(S_OK);
  const int steps = 6 + static_cast<int>(rng() % 10);
  for (int i = 0; i < steps; ++i) {
    Step step;
    step.when = Trigger::Ms(rng() % 20);
    HRESULT want = S_OK;
    switch (rng() % 6) {
      case 0:
        step.what = Action::StartAt(static_cast<LONGLONG>(rng() % (end + 10000000)));
        state = kStarted;
        break;
      case 1:
        step.what = Action::Start();
        state = kStarted;
        break;
      case 2:
        step.what = Action::Pause();
        if (state == kStarted)
          state = kPaused;
        else
          want = MF_E_INVALID_STATE_TRANSITION;
        break;
      case 3:
        step.what = Action::Stop();
        state = kStopped;
        break;
      case 4: {
        const float rates[] = {0.5f, 1.0f, 2.0f};
        step.what = Action::Rate(rates[rng() % 3]);
        break;
      }
      default: {
        std::vector<DWORD> select;
        for (DWORD id : streams)
          if (rng() % 2) select.push_back(id);
        if (select.empty()) select.push_back(streams[rng() % streams.size()]);
        step.what = Action::Start().Select(select);
        state = kStarted;
        break;
      }
    }
    o.script.push_back(step);
    plan.want.push_back(want);
  }
  o.script.push_back({Trigger::Ms(rng() % 20), Action::Shutdown()});
  plan.want.push_back(S_OK);
  o.script.push_back({Trigger::Ms(rng() % 3), Action::Release()});
  plan.want.push_back(S_OK);
  return plan;
}

Outcome Drive(const Plan& plan) {
  Outcome out;
  Com<IMFMediaSource> pSource;
  out.open = testsupport::OpenSource(plan.file.path, pSource);
  if (FAILED(out.open)) return out;
  PipelineDriver driver(pSource.get(), plan.options);
  pSource.Reset();
  out.run = driver.Run();
  driver.Finish();
  out.liveTokens = driver.LiveTokens(5000);
  return out;
}

// The first fault of one run, or empty.
std::string Check(const Plan& plan, const Outcome& out) {
  std::ostringstream fault;
  if (FAILED(out.open)) return "the source did not open";
  const RunResult& run = out.run;
  if (run.end != RunResult::End::kScript) return "ended by " + RunResult::EndName(run.end);
  if (run.actions.size() != plan.want.size())
    return std::to_string(run.actions.size()) + " actions ran";
  for (size_t i = 0; i < run.actions.size(); ++i) {
    if (run.actions[i].hr != plan.want[i]) {
      fault << "action " << i << " (" << run.actions[i].action.Name() << ") gave 0x" << std::hex
            << run.actions[i].hr;
      return fault.str();
    }
  }
  if (run.Count(MEError) != 0) return "MEError";
  if (out.liveTokens != 0) return std::to_string(out.liveTokens) + " tokens still held";

  for (DWORD id : plan.oracle.streams()) {
    std::set<std::string> frames;
    for (const playtest::Block& b : plan.oracle.Blocks(id))
      for (const playtest::Frame& f : b.frames) frames.insert(f.md5);
    // Quiet after a pause until started or seeked, after a stop until
    // started, after the end until started or seeked.
    MediaEventType quiet = MEUnknown;
    for (const EventRecord& e : run.StreamEvents(id)) {
      switch (e.type) {
        case MEStreamPaused:
        case MEStreamStopped:
        case MEEndOfStream:
          quiet = e.type;
          break;
        case MEStreamStarted:
          quiet = MEUnknown;
          break;
        case MEStreamSeeked:
          if (quiet != MEStreamStopped) quiet = MEUnknown;
          break;
        case MEMediaSample:
          if (quiet != MEUnknown)
            return "stream " + std::to_string(id) + ": a sample after event " +
                   std::to_string(quiet);
          for (const auto& b : run.samples[e.sample].buffers)
            if (!frames.count(b.md5))
              return "stream " + std::to_string(id) + ": a buffer of no frame";
          break;
        default:
          break;
      }
    }
  }
  return "";
}

TEST(RandomCommands, SeveralSourcesAtOnceStayConsistent) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  const std::vector<testsupport::CorpusFile> files = testsupport::CorpusFiles();
  ASSERT_FALSE(files.empty());
  const unsigned kSources = 4;
  for (unsigned round = 0; round < 12; ++round) {
    std::vector<Plan> plans;
    for (unsigned k = 0; k < kSources; ++k) plans.push_back(MakePlan(files, 1000 * round + k));
    std::vector<Outcome> outcomes(kSources);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < kSources; ++k)
      threads.emplace_back([&, k] { outcomes[k] = Drive(plans[k]); });
    for (auto& t : threads) t.join();
    for (unsigned k = 0; k < kSources; ++k)
      EXPECT_EQ("", Check(plans[k], outcomes[k]))
          << "seed " << 1000 * round + k << ", " << plans[k].file.name;
  }
}

}  // namespace
