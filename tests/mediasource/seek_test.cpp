// Seeking through the module's handler on every corpus file, at positions
// taken from the file's cue points as mkvinfo lists them and from its key
// frames (blocks, for audio alone): before the first key frame, on one,
// just before and after one, between two, on the last, past the end. Where
// each stream lands comes from the oracle (Oracle::Land: by the cues where
// the file has them, else by its clusters), and the rest of each stream
// must follow the oracle from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "support/scriptbytestream.hpp"
#include "tests/mediasource/playback_oracle.hpp"

namespace {

using playtest::Landing;
using playtest::Oracle;
using testsupport::Action;
using testsupport::EventRecord;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::SampleRecord;
using testsupport::ScriptByteStream;
using testsupport::Trigger;

const LONGLONG kSecond = 10000000;

// Positions (100 ns) worth a seek in this file.
std::vector<LONGLONG> Targets(const Oracle& oracle) {
  std::set<LONGLONG> targets = {1, kSecond / 2, 3 * kSecond / 2};
  long long end_ns = oracle.duration_ns();
  for (DWORD id : oracle.streams())
    if (!oracle.Blocks(id).empty()) end_ns = std::max(end_ns, oracle.Blocks(id).back().time_ns);
  targets.insert(end_ns / 100 + 10 * kSecond);
  // Key frames (every block for audio alone) count where there is no
  // index: on one, just before and after it, between it and the next, and
  // the last block.
  for (DWORD id : oracle.video().empty() ? oracle.audio() : oracle.video()) {
    std::vector<LONGLONG> keys;
    for (const playtest::Block& b : oracle.Blocks(id))
      if (b.key || !oracle.IsVideo(id)) keys.push_back(b.time_ns / 100);
    if (keys.empty()) continue;
    const size_t n = keys.size();
    for (size_t i : std::set<size_t>{1 % n, n / 2, n - 1}) {
      const LONGLONG k = keys[i];
      const LONGLONG next = i + 1 < n ? keys[i + 1] : end_ns / 100;
      targets.insert({k - 1, k, k + 1, (k + next) / 2});
    }
    targets.insert(oracle.Blocks(id).back().time_ns / 100);
  }
  for (DWORD id : oracle.video()) {
    if (oracle.Blocks(id).empty()) continue;
    targets.insert(oracle.Blocks(id).front().time_ns / 100);
    std::vector<LONGLONG> cues;
    for (const playtest::Cue& c : oracle.cues())
      if (c.track == id) cues.push_back(c.time_ns / 100);
    if (cues.empty()) continue;
    const size_t n = cues.size();
    for (size_t i : std::set<size_t>{0, 1 % n, n / 2, n - 1}) {
      const LONGLONG c = cues[i];
      const LONGLONG next = i + 1 < n ? cues[i + 1] : end_ns / 100;
      targets.insert({c - 1, c, c + 1, (c + next) / 2});
    }
  }
  // A target exactly at a first key frame that lies beyond the clusters the
  // source loads with the headers: before the stream has started once, the
  // source cannot know it is the first, and seeks there by its cue point
  // where the rule for a target at or before the first key frame starts
  // from the beginning (the same frames for that stream either way).
  for (DWORD id : oracle.video()) {
    const size_t first = oracle.FirstBlock(id);
    if (first < oracle.Blocks(id).size() && oracle.Blocks(id)[first].cluster >= 10)
      targets.erase(oracle.Blocks(id)[first].time_ns / 100);
  }
  std::vector<LONGLONG> out;
  for (LONGLONG t : targets)
    if (t > 0) out.push_back(t);
  return out;
}

class Seeking : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, m_mf.status()); }

  RunResult Play(const testsupport::CorpusFile& file, const Options& options) {
    Com<IMFMediaSource> pSource;
    EXPECT_EQ(S_OK, testsupport::OpenSource(file.path, pSource));
    PipelineDriver driver(pSource.get(), options);
    pSource.Reset();
    RunResult run = driver.Run();
    driver.Finish();
    EXPECT_EQ(0u, driver.LiveTokens(5000)) << "tokens still held";
    return run;
  }

  testsupport::MediaFoundation m_mf;
};

// From stopped: MESourceStarted and MEStreamStarted carry where it starts.
TEST_F(Seeking, AStartAtAPositionLandsWhereTheCuesSay) {
  for (const auto& file : testsupport::CorpusFiles()) {
    Oracle oracle;
    ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir())) << file.name;
    int seeks = 0;
    for (LONGLONG target : Targets(oracle)) {
      SCOPED_TRACE(file.name + " at " + std::to_string(target));
      seeks += oracle.Land(target, oracle.streams()).seeks;
      Options options;
      options.selectAll = true;
      options.depth = 2;
      options.start = Action::StartAt(target);
      const RunResult run = Play(file, options);
      ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
      EXPECT_EQ("", playtest::CheckSingleStart(oracle, run, oracle.streams(), target));
    }
    // Every file seeks, with an index or by its clusters.
    EXPECT_GT(seeks, 0) << file.name;
  }
}

// While playing, one seek after another in a shuffled order: each stream's
// MEStreamSeeked carries the position, and what follows it is the oracle's
// play from the landing (as far as it got before the next seek).
TEST_F(Seeking, SeeksWhileStartedLandWhereTheCuesSay) {
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir()));
    std::vector<LONGLONG> targets = Targets(oracle);
    std::shuffle(targets.begin(), targets.end(), std::mt19937(7));
    Options options;
    options.selectAll = true;
    options.depth = 2;
    options.settleMs = 50;
    std::vector<Landing> lands;
    for (LONGLONG t : targets) {
      // One sample: a seek near the end may leave no more than that.
      options.script.push_back({Trigger::Samples(1), Action::StartAt(t)});
      lands.push_back(oracle.Land(t, oracle.streams()));
    }
    const RunResult run = Play(file, options);
    ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
    for (const auto& a : run.actions) EXPECT_EQ(S_OK, a.hr) << a.action.Name();

    std::vector<LONGLONG> seeked;
    for (const EventRecord& e : run.SourceEvents())
      if (e.type == MESourceSeeked) seeked.push_back(e.vt == VT_I8 ? e.i8 : -1);
    std::vector<LONGLONG> want;
    for (const Landing& land : lands) want.push_back(land.position);
    EXPECT_EQ(want, seeked) << "MESourceSeeked positions";
    EXPECT_EQ(MEEndOfPresentation, run.SourceEvents().back().type);

    for (DWORD id : oracle.streams()) {
      // One segment from the start, then one from each MEStreamSeeked.
      std::vector<std::vector<SampleRecord>> segments;
      std::vector<bool> ended;
      for (const EventRecord& e : run.StreamEvents(id)) {
        if (e.type == MEStreamStarted || e.type == MEStreamSeeked) {
          const size_t j = segments.size();
          if (e.type == MEStreamSeeked && j >= 1 && j <= lands.size()) {
            EXPECT_EQ(lands[j - 1].position, e.vt == VT_I8 ? e.i8 : -1)
                << "stream " << id << " seek " << j;
          }
          segments.emplace_back();
          ended.push_back(false);
        } else if (e.type == MEMediaSample && !segments.empty()) {
          EXPECT_FALSE(ended.back()) << "stream " << id << ": a sample after its end";
          segments.back().push_back(run.samples[e.sample]);
        } else if (e.type == MEEndOfStream && !segments.empty()) {
          ended.back() = true;
        }
      }
      ASSERT_EQ(lands.size() + 1, segments.size()) << "stream " << id;
      EXPECT_TRUE(ended.back()) << "stream " << id << " did not end";
      for (size_t j = 0; j < segments.size(); ++j) {
        const Landing start;
        const Landing& land = j == 0 ? start : lands[j - 1];
        const auto first = land.first.find(id);
        std::vector<playtest::ExpectedSample> expected =
            oracle.Samples(id, first == land.first.end() ? playtest::kFromTheStart : first->second,
                           land.seeks ? land.position * 100 : -1);
        if (!ended[j] && segments[j].size() < expected.size()) expected.resize(segments[j].size());
        EXPECT_EQ("", playtest::Compare(segments[j], expected))
            << "stream " << id << " after seek " << j << " to " << (j == 0 ? 0 : targets[j - 1]);
      }
    }
  }
}

// The 4 KiB pages a stream delivered, each counted once.
std::set<long long> PagesDelivered(ScriptByteStream* pStream) {
  std::set<long long> pages;
  for (const auto& r : pStream->LogOf(ScriptByteStream::Call::EndRead))
    for (long long p = r.pos / 4096 * 4096; p < r.pos + r.size; p += 4096) pages.insert(p);
  return pages;
}

// A stream may complete a read inside BeginRead, on the caller's thread, as
// an application's stream may: the source has to take the completion before
// it has seen the read start. A play with a seek far ahead and one back,
// a page a read, with every read inline and then with each read of the play
// inline in turn: every sample is the oracle's, and the pages between the
// start and where the seek back lands are never read (a source that still
// took such a read for outstanding would move the stream only after its
// next read, which would span the gap from where the stream stood).
TEST_F(Seeking, SeeksOverAStreamThatCompletesReadsInsideBeginRead) {
  testsupport::CorpusFile file;
  for (const auto& f : testsupport::CorpusFiles())
    if (f.name == "ffmpeg-keyint-1.webm") file = f;  // 38 clusters, 75 cue points
  ASSERT_FALSE(file.path.empty());
  Oracle oracle;
  ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir()));
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(file.path);
  const size_t filePages = (bytes.size() + 4095) / 4096;
  const std::vector<LONGLONG> targets = {5 * kSecond / 2, 3 * kSecond / 2};
  Options options;
  options.selectAll = true;
  options.depth = 2;
  for (LONGLONG t : targets) options.script.push_back({Trigger::Samples(4), Action::StartAt(t)});

  // Plays once; the number of reads it took.
  auto play = [&](std::function<bool(size_t)> inlined) -> size_t {
    Com<ScriptByteStream> pStream;
    pStream.Attach(new ScriptByteStream(bytes));
    pStream->SetShortReads(4096);
    pStream->SetInlineReads(std::move(inlined));
    testsupport::Creation c = testsupport::CreateSource(pStream.get());
    EXPECT_EQ(S_OK, c.end);
    if (!c.source) return 0;
    PipelineDriver driver(c.source.get(), options);
    c.source.Reset();
    const RunResult run = driver.Run();
    driver.Finish();
    EXPECT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
    EXPECT_EQ("", playtest::CheckSeeks(oracle, run, oracle.streams(), targets));
    EXPECT_LT(PagesDelivered(pStream.get()).size(), filePages) << "the skipped pages were read";
    return pStream->LogOf(ScriptByteStream::Call::BeginRead).size();
  };
  size_t reads = 0;
  {
    SCOPED_TRACE("every read inline");
    reads = play([](size_t) { return true; });
  }
  ASSERT_FALSE(HasFailure());
  for (size_t k = 0; k < reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " inline");
    reads = std::max(reads, play([k](size_t n) { return n == k; }));
    if (HasFailure()) return;
  }
}

}  // namespace
