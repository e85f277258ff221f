// Playback through the module's handler, driven as the pipeline drives a
// source: every corpus file front to back, pause and restart, stop, a
// restart that changes the selection, a rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "support/scriptbytestream.hpp"
#include "tests/mediasource/crafted.hpp"
#include "tests/mediasource/playback_oracle.hpp"

namespace {

using playtest::Oracle;
using testsupport::Action;
using testsupport::EventRecord;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::SampleRecord;
using testsupport::Step;
using testsupport::Trigger;

testsupport::CorpusFile File(const std::string& name) {
  for (const auto& f : testsupport::CorpusFiles())
    if (f.name == name) return f;
  ADD_FAILURE() << name << " is not in the corpus";
  return testsupport::CorpusFile();
}

// The types of one queue's events, in order.
std::vector<MediaEventType> Types(const std::vector<EventRecord>& events) {
  std::vector<MediaEventType> out;
  for (const EventRecord& e : events) out.push_back(e.type);
  return out;
}

// Types with each run of MEMediaSample folded into one.
std::vector<MediaEventType> Shape(const std::vector<EventRecord>& events) {
  std::vector<MediaEventType> out;
  for (const EventRecord& e : events)
    if (e.type != MEMediaSample || out.empty() || out.back() != MEMediaSample)
      out.push_back(e.type);
  return out;
}

// The samples of a stream taken after its index-th event of `type`.
std::vector<SampleRecord> SamplesAfter(const RunResult& run, DWORD stream, MediaEventType type,
                                       int index) {
  std::vector<SampleRecord> out;
  int seen = -1;
  for (const EventRecord& e : run.StreamEvents(stream)) {
    if (e.type == type) ++seen;
    if (seen >= index && e.type == MEMediaSample) out.push_back(run.samples[e.sample]);
  }
  return out;
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, m_mf.status()); }

  // Loads the file's oracle and plays it with the options.
  RunResult Play(const testsupport::CorpusFile& file, const Options& options, Oracle& oracle,
                 size_t* pLiveAfterStop = nullptr) {
    const std::string error = oracle.Load(file.path, playtest::ListingDir());
    EXPECT_EQ("", error);
    Com<IMFMediaSource> pSource;
    EXPECT_EQ(S_OK, testsupport::OpenSource(file.path, pSource));
    PipelineDriver driver(pSource.get(), options);
    pSource.Reset();
    RunResult run = driver.Run();
    if (pLiveAfterStop) *pLiveAfterStop = driver.LiveTokens(5000);
    driver.Finish();
    if (options.tokens) {
      EXPECT_EQ(0u, driver.LiveTokens(5000)) << "tokens still held";
    }
    return run;
  }

  testsupport::MediaFoundation m_mf;
};

TEST_F(Playback, EveryCorpusFilePlaysFrontToBackAsTheOracleSays) {
  struct Mode {
    const char* name;
    int depth;
    bool tokens;
    bool poll;
    unsigned paceMs;
  };
  const Mode modes[] = {
      {"one request at a time", 1, true, false, 0},
      {"four outstanding", 4, true, false, 0},
      {"three outstanding without tokens, GetEvent", 3, false, true, 0},
      {"two outstanding, streams kept within 100 ms", 2, true, false, 100},
  };
  for (const Mode& mode : modes) {
    for (const auto& file : testsupport::CorpusFiles()) {
      SCOPED_TRACE(std::string(mode.name) + ": " + file.name);
      Options options;
      options.depth = mode.depth;
      options.tokens = mode.tokens;
      options.pollEvents = mode.poll;
      options.paceMs = mode.paceMs;
      options.selectAll = true;
      // Long enough for a second end of presentation to show.
      options.settleMs = mode.depth > 1 ? 50 : 0;
      Oracle oracle;
      const RunResult run = Play(file, options, oracle);
      ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
      EXPECT_EQ("", playtest::CheckSingleStart(oracle, run, oracle.streams(), -1));
      EXPECT_EQ(0, run.refusals);
      for (const SampleRecord& s : run.samples) EXPECT_EQ(mode.tokens, s.token >= 0);
    }
  }
}

// The descriptor's own choice: the first video and the first audio stream.
TEST_F(Playback, TheDefaultSelectionPlaysTheFirstVideoAndAudioStreams) {
  Oracle oracle;
  const RunResult run = Play(File("mkvmerge-2v2a.webm"), Options(), oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  const std::vector<DWORD> selected = {oracle.video().front(), oracle.audio().front()};
  EXPECT_EQ("", playtest::CheckSingleStart(oracle, run, selected, -1));
  for (DWORD id : oracle.streams()) {
    if (std::count(selected.begin(), selected.end(), id)) continue;
    EXPECT_TRUE(run.StreamEvents(id).empty()) << "stream " << id;
  }
}

// A video track whose first key frame lies beyond the clusters loaded with
// the headers (a stream joined between key frames, in many small clusters)
// starts at that key frame, found when the stream starts; a second start
// from the beginning goes straight there.
TEST_F(Playback, VideoWhoseFirstKeyFrameLiesBeyondTheFirstClustersStartsThere) {
  using crafted::kAudio;
  using crafted::kVideo;
  const int kClusters = 15;
  // The cluster of the first key frame; with none in the file the search
  // ends at the last cluster, and so does the stream, at once.
  for (int firstKey : {12, -1}) {
    std::vector<testsupport::Bytes> children = {
        crafted::Info(1500), crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack()})};
    for (int c = 0; c < kClusters; ++c) {
      const uint8_t seed = static_cast<uint8_t>(c);
      children.push_back(crafted::Cluster(
          c * 100,
          {crafted::Key(kAudio, 0),
           crafted::SimpleBlock(kVideo, 0, c == firstKey ? 0x80 : 0, crafted::Frame(30, seed)),
           crafted::SimpleBlock(kVideo, 50, 0, crafted::Frame(20, seed))}));
    }
    const testsupport::Bytes file = crafted::File(children);
    for (bool bTwice : {false, true}) {
      SCOPED_TRACE(std::string(firstKey < 0 ? "no key frame" : "a key frame in cluster 12") +
                   (bTwice ? ", stopped and started again" : ", one start"));
      Com<testsupport::ScriptByteStream> pStream;
      pStream.Attach(new testsupport::ScriptByteStream(file));
      testsupport::Creation c = testsupport::CreateSource(pStream.get());
      ASSERT_EQ(S_OK, c.end);
      Options options;
      options.selectAll = true;
      options.depth = 2;
      if (bTwice) {
        options.script = {{Trigger::Samples(3), Action::Stop()},
                          {Trigger::Stopped(), Action::Start()}};
      }
      PipelineDriver driver(c.source.get(), options);
      c.source.Reset();
      const RunResult run = driver.Run();
      ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
      const std::vector<SampleRecord> video =
          bTwice ? SamplesAfter(run, kVideo, MEStreamStarted, 1) : run.SamplesOf(kVideo);
      const std::vector<SampleRecord> audio =
          bTwice ? SamplesAfter(run, kAudio, MEStreamStarted, 1) : run.SamplesOf(kAudio);
      // The audio plays from its first block.
      ASSERT_FALSE(audio.empty());
      EXPECT_EQ(0, audio.front().time);
      EXPECT_EQ(MEEndOfStream, run.StreamEvents(kVideo).back().type);
      if (firstKey < 0) {
        EXPECT_TRUE(video.empty());
        continue;
      }
      ASSERT_EQ(static_cast<size_t>(2 * (kClusters - firstKey)), video.size());
      EXPECT_TRUE(video.front().cleanPoint);
      EXPECT_TRUE(video.front().discontinuity);
      for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ((firstKey * 100 + static_cast<LONGLONG>(i / 2) * 100 + (i % 2) * 50) * 10000,
                  video[i].time);
    }
  }
}

// Opus: one sample a packet, timed from its block less the codec delay and
// the packets before it in a lace, lasting as its table of contents says
// (RFC 6716, section 3.1), the padding at the end cut; every one a clean
// point. A packet that says no duration has none.
TEST_F(Playback, OpusPacketsAreSamplesTimedAndLastingAsTheirTableOfContentsSays) {
  using testsupport::operator+;
  using testsupport::SInt;
  namespace sid = testsupport::sid;
  const uint64_t kOpus = 1;
  auto Packet = [](std::initializer_list<uint8_t> toc) {
    testsupport::Bytes p(toc);
    while (p.size() < 6) p.push_back(static_cast<uint8_t>(0x40 + p.size()));
    return p;
  };
  struct Want {
    LONGLONG time;      // 100 ns
    LONGLONG duration;  // -1: none
  };
  // Blocks at these ms, the codec delay 6.5 ms.
  const std::vector<testsupport::Bytes> blocks = {
      crafted::SimpleBlock(kOpus, 0, 0x80, Packet({0x00})),          // SILK 10 ms
      crafted::SimpleBlock(kOpus, 10, 0x80, Packet({0x19})),         // two of 60 ms
      crafted::SimpleBlock(kOpus, 130, 0x80, Packet({0x6A})),        // hybrid, two of 20 ms
      crafted::SimpleBlock(kOpus, 170, 0x80, Packet({0x83, 0x04})),  // CELT, four of 2.5 ms
      crafted::SimpleBlock(kOpus, 180, 0x80, Packet({0xF8})),        // CELT 20 ms
      crafted::SimpleBlock(kOpus, 200, 0x80, Packet({0x83, 0x00})),  // no frame: no duration
      crafted::SimpleBlock(kOpus, 210, 0x80, Packet({0x1B, 0x03})),  // 180 ms: more than 120
      // Three packets Xiph-laced: 20, 20 and 2.5 ms.
      crafted::SimpleBlock(
          kOpus, 230, 0x82,
          testsupport::Bytes{2, 6, 6} + Packet({0xF8}) + Packet({0xF8}) + Packet({0x80})),
      crafted::BlockGroup({crafted::Block(kOpus, 280, 0, Packet({0xF8})),
                           SInt(sid::kDiscardPadding, -5000000, 4)}),  // no padding at the end
      crafted::BlockGroup({crafted::Block(kOpus, 300, 0, Packet({0xF8})),
                           SInt(sid::kDiscardPadding, 30000000, 4)}),  // more than it lasts
  };
  const std::vector<Want> want = {
      {-65000, 100000},  {35000, 1200000}, {1235000, 400000}, {1635000, 100000},
      {1735000, 200000}, {1935000, -1},    {2035000, -1},     {2235000, 200000},
      {2435000, 200000}, {2635000, 25000}, {2735000, 200000}, {2935000, 0},
  };
  const testsupport::Bytes file = crafted::File(
      {crafted::Info(320), crafted::Tracks({crafted::OpusTrack(kOpus, crafted::OpusHead())}),
       crafted::Cluster(0, blocks)});
  Com<testsupport::ScriptByteStream> pStream;
  pStream.Attach(new testsupport::ScriptByteStream(file));
  testsupport::Creation c = testsupport::CreateSource(pStream.get());
  ASSERT_EQ(S_OK, c.end);
  Options options;
  options.selectAll = true;
  PipelineDriver driver(c.source.get(), options);
  c.source.Reset();
  const RunResult run = driver.Run();
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  const std::vector<SampleRecord> got = run.SamplesOf(kOpus);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_TRUE(got[i].hasTime);
    EXPECT_EQ(want[i].time, got[i].time);
    EXPECT_EQ(want[i].duration >= 0, got[i].hasDuration);
    if (want[i].duration >= 0) {
      EXPECT_EQ(want[i].duration, got[i].duration);
    }
    EXPECT_TRUE(got[i].cleanPoint);
    EXPECT_EQ(i == 0, got[i].discontinuity);
    ASSERT_EQ(1u, got[i].buffers.size());
    EXPECT_EQ(6u, got[i].buffers[0].size);
  }
}

// A pause lets requests be served; their samples wait for the restart and
// then come in order, so the whole play is as without the pause.
TEST_F(Playback, SamplesFinishedWhilePausedFollowTheRestartInOrder) {
  Options options;
  options.depth = 4;
  options.selectAll = true;
  options.script = {{Trigger::Samples(10), Action::Pause()}, {Trigger::Ms(300), Action::Start()}};
  Oracle oracle;
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  for (const auto& a : run.actions) EXPECT_EQ(S_OK, a.hr) << a.action.Name();

  const std::vector<EventRecord> source = run.SourceEvents();
  const std::vector<MediaEventType> sourceWant = {
      MENewStream,     MENewStream,     MESourceStarted, MESourcePaused,
      MEUpdatedStream, MEUpdatedStream, MESourceStarted, MEEndOfPresentation};
  ASSERT_EQ(sourceWant, Types(source));
  const EventRecord& restart = source[6];
  EXPECT_EQ(VT_EMPTY, restart.vt);
  ASSERT_TRUE(restart.hasActualStart);

  // The earliest first sample the restart delivers, over the streams.
  LONGLONG earliest = LLONG_MAX;
  for (DWORD id : oracle.streams()) {
    SCOPED_TRACE("stream " + std::to_string(id));
    const std::vector<EventRecord> events = run.StreamEvents(id);
    const std::vector<MediaEventType> shape = Shape(events);
    // Nothing between the pause and the restart.
    const auto paused = std::find(shape.begin(), shape.end(), MEStreamPaused);
    ASSERT_NE(shape.end(), paused);
    ASSERT_NE(shape.end(), paused + 1);
    EXPECT_EQ(MEStreamStarted, *(paused + 1));
    EXPECT_EQ(MEEndOfStream, shape.back());
    EXPECT_EQ("", playtest::Compare(run.SamplesOf(id), oracle.Samples(id)));
    const std::vector<SampleRecord> after = SamplesAfter(run, id, MEStreamStarted, 1);
    ASSERT_FALSE(after.empty());
    earliest = std::min(earliest, after.front().time);
  }
  // The restart reports where playback resumes: exactly there.
  EXPECT_EQ(earliest, static_cast<LONGLONG>(restart.actualStart));
}

// A pause before the first request is served holds everything up to the end
// of each stream; the ends must not overtake the samples, nor the end of
// the presentation the restart.
TEST_F(Playback, TheEndOfAStreamDuringAPauseComesAfterItsHeldSamples) {
  for (const char* name : {"ffmpeg-video-only.webm", "ffmpeg-cues-end.webm"}) {
    SCOPED_TRACE(name);
    Options options;
    options.depth = 200;  // more than every sample: all are asked for at once
    options.selectAll = true;
    options.script = {{Trigger::Event(MEStreamStarted), Action::Pause()},
                      {Trigger::Ms(300), Action::Start()}};
    Oracle oracle;
    const RunResult run = Play(File(name), options, oracle);
    ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
    const size_t n = oracle.streams().size();
    std::vector<MediaEventType> sourceWant(n, MENewStream);
    sourceWant.insert(sourceWant.end(), {MESourceStarted, MESourcePaused});
    sourceWant.insert(sourceWant.end(), n, MEUpdatedStream);
    sourceWant.insert(sourceWant.end(), {MESourceStarted, MEEndOfPresentation});
    EXPECT_EQ(sourceWant, Types(run.SourceEvents()));
    for (DWORD id : oracle.streams()) {
      SCOPED_TRACE("stream " + std::to_string(id));
      const std::vector<MediaEventType> want = {MEStreamStarted, MEStreamPaused, MEStreamStarted,
                                                MEMediaSample, MEEndOfStream};
      EXPECT_EQ(want, Shape(run.StreamEvents(id)));
      EXPECT_EQ("", playtest::Compare(run.SamplesOf(id), oracle.Samples(id)));
    }
  }
}

// A seek while paused drops what the pause held: every sample of each
// stream and its end were held when the seek came. Paused again as soon as
// the seek is reported, the source holds the play from where the seek
// lands, and the restart brings that, and nothing from before the seek.
TEST_F(Playback, ASeekWhilePausedDropsTheSamplesThePauseHeld) {
  const LONGLONG target = 15000000;  // 1.5 s, between the second and third cue
  Options options;
  options.depth = 200;  // more than every sample: all are asked for at once
  options.selectAll = true;
  options.script = {{Trigger::Event(MEStreamStarted), Action::Pause()},
                    {Trigger::Ms(300), Action::StartAt(target)},
                    {Trigger::Event(MEStreamSeeked), Action::Pause()},
                    {Trigger::Ms(100), Action::Start()}};
  Oracle oracle;
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  for (const auto& a : run.actions) EXPECT_EQ(S_OK, a.hr) << a.action.Name();
  EXPECT_EQ("", playtest::CheckSeeks(oracle, run, oracle.streams(), {target}));
}

// A stop drops the requests queued and the samples held; the source lets go
// of every token before it reports the stop.
TEST_F(Playback, StopDropsQueuedRequestsAndReleasesTheirTokens) {
  Options options;
  options.depth = 200;
  options.selectAll = true;
  options.settleMs = 100;
  options.script = {{Trigger::Event(MEStreamStarted), Action::Pause()},
                    {Trigger::Ms(300), Action::Stop()}};
  Oracle oracle;
  size_t live = 0;
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle, &live);
  ASSERT_EQ(RunResult::End::kStopped, run.end) << RunResult::EndName(run.end);
  EXPECT_EQ(0u, live) << "tokens held by the stopped source";
  EXPECT_TRUE(run.samples.empty()) << "a held sample was delivered after the stop";
  for (DWORD id : oracle.streams()) {
    const std::vector<MediaEventType> want = {MEStreamStarted, MEStreamPaused, MEStreamStopped};
    EXPECT_EQ(want, Types(run.StreamEvents(id))) << "stream " << id;
  }
}

// Stopped while playing with requests queued, then started again: nothing
// follows a stream's stop, no request survives it, and the new start plays
// from the beginning.
TEST_F(Playback, AStartAfterAStopPlaysFromTheBeginning) {
  Options options;
  options.depth = 8;
  options.selectAll = true;
  options.script = {{Trigger::Samples(5), Action::Stop()}, {Trigger::Stopped(), Action::Start()}};
  Oracle oracle;
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  ASSERT_EQ(3u, run.actions.size());
  const size_t atRestart = run.actions[2].eventsBefore;
  ASSERT_GT(atRestart, 0u);
  EXPECT_EQ(0u, run.events[atRestart - 1].undeliveredTokens) << "requests survived the stop";

  const std::vector<MediaEventType> sourceWant = {
      MENewStream,     MENewStream,     MESourceStarted, MESourceStopped,
      MEUpdatedStream, MEUpdatedStream, MESourceStarted, MEEndOfPresentation};
  EXPECT_EQ(sourceWant, Types(run.SourceEvents()));
  for (DWORD id : oracle.streams()) {
    SCOPED_TRACE("stream " + std::to_string(id));
    const std::vector<EventRecord> events = run.StreamEvents(id);
    const std::vector<MediaEventType> shape = Shape(events);
    const auto stopped = std::find(shape.begin(), shape.end(), MEStreamStopped);
    ASSERT_NE(shape.end(), stopped);
    ASSERT_NE(shape.end(), stopped + 1);
    EXPECT_EQ(MEStreamStarted, *(stopped + 1));
    EXPECT_EQ(MEEndOfStream, shape.back());
    EXPECT_EQ("", playtest::Compare(SamplesAfter(run, id, MEStreamStarted, 1), oracle.Samples(id)));
  }
}

// A restart that deselects the audio stream while its requests wait: they
// are dropped, video plays on; a later restart that selects it again starts
// it from its first block.
TEST_F(Playback, ARestartThatDeselectsAStreamDropsItsRequests) {
  Options options;
  options.depth = 4;
  options.selectAll = true;
  Oracle oracle;
  ASSERT_EQ("", oracle.Load(File("ffmpeg-cues-end.webm").path, playtest::ListingDir()));
  const DWORD video = oracle.video().front();
  const DWORD audio = oracle.audio().front();
  options.settleMs = 100;
  options.script = {{Trigger::Samples(8, video), Action::Start().Select({video})},
                    {Trigger::Samples(8, video), Action::Start().Select({video, audio})}};
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  for (const auto& a : run.actions) EXPECT_EQ(S_OK, a.hr) << a.action.Name();
  EXPECT_EQ(0, run.refusals);
  EXPECT_EQ(1, run.Count(MEEndOfPresentation));

  const std::vector<MediaEventType> videoWant = {MEStreamStarted, MEMediaSample,   MEStreamStarted,
                                                 MEMediaSample,   MEStreamStarted, MEMediaSample,
                                                 MEEndOfStream};
  EXPECT_EQ(videoWant, Shape(run.StreamEvents(video)));
  EXPECT_EQ("", playtest::Compare(run.SamplesOf(video), oracle.Samples(video)));

  const std::vector<EventRecord> audioEvents = run.StreamEvents(audio);
  const std::vector<MediaEventType> audioShape = Shape(audioEvents);
  ASSERT_GE(audioShape.size(), 4u);
  EXPECT_EQ(MEStreamStarted, audioShape.front());
  EXPECT_EQ(MEEndOfStream, audioShape.back());
  EXPECT_EQ(2, std::count(audioShape.begin(), audioShape.end(), MEStreamStarted));
  const std::vector<SampleRecord> before = SamplesAfter(run, audio, MEStreamStarted, 0);
  const std::vector<SampleRecord> again = SamplesAfter(run, audio, MEStreamStarted, 1);
  std::vector<SampleRecord> first(before.begin(), before.end() - again.size());
  std::vector<playtest::ExpectedSample> prefix = oracle.Samples(audio);
  ASSERT_LE(first.size(), prefix.size());
  prefix.resize(first.size());
  EXPECT_EQ("", playtest::Compare(first, prefix));
  EXPECT_EQ("", playtest::Compare(again, oracle.Samples(audio)));
}

// Away from rate 1 there is no read-ahead: requests alone bring every byte.
TEST_F(Playback, AtRateTwoEverySampleStillComes) {
  Options options;
  options.selectAll = true;
  options.script = {{Trigger::Now(), Action::Rate(2.0f)}};
  Oracle oracle;
  const RunResult run = Play(File("ffmpeg-cues-end.webm"), options, oracle);
  ASSERT_EQ(RunResult::End::kEndOfPresentation, run.end) << RunResult::EndName(run.end);
  ASSERT_EQ(2u, run.actions.size());
  EXPECT_EQ(S_OK, run.actions[1].hr);
  std::vector<EventRecord> changes;
  for (const EventRecord& e : run.SourceEvents())
    if (e.type == MESourceRateChanged) changes.push_back(e);
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ(VT_R4, changes[0].vt);
  EXPECT_EQ(2.0, changes[0].real);
  for (DWORD id : oracle.streams())
    EXPECT_EQ("", playtest::Compare(run.SamplesOf(id), oracle.Samples(id)));
}

}  // namespace
