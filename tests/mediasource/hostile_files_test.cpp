// Crafted files through the module, one row per case: tracks the module must
// leave out or keep (numbers met twice or beyond 32 bits, a frame size
// without a height, a fractional sampling rate, a bit depth of 12), every
// kind of malformed block (in the first cluster, where it fails the load,
// and in a later one, where it ends playback with an MEError), sizes that
// lie, and files without a cue index whose clusters mislead a seek's search
// (times that go back, garbage, lookalike ids, times out of bounds, a
// cluster without an end). Each row names how the run must end and, for a
// seek, where each stream's first sample lies; nothing may outlive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/native/faults.hpp"
#include "tests/mediasource/crafted.hpp"
#include "tests/mediasource/fault_support.hpp"

namespace {

using crafted::Bytes;
using crafted::kAudio;
using crafted::kVideo;
using testsupport::operator+;
using testsupport::Options;
using testsupport::RunResult;
using testsupport::ScriptByteStream;
namespace sid = testsupport::sid;

enum class Ends {
  kLoadFails,   // the handler's creation fails
  kParseError,  // an MEError for a cluster that cannot be parsed (E_FAIL)
  kCutError,    // an MEError for bytes past the end of the file
  kEnd,         // the end of the presentation
};

const char* Name(Ends e) {
  switch (e) {
    case Ends::kLoadFails:
      return "load fails";
    case Ends::kParseError:
      return "MEError, cluster not parsed";
    case Ends::kCutError:
      return "MEError, bytes past the end";
    case Ends::kEnd:
      return "end of presentation";
  }
  return "?";
}

const std::vector<std::string> kParseMessages = {
    "Parse failed.", "StateAsyncParseNextFinal: Cluster::Parse",
    "StateAsyncGetNextBlockNextInit ParseNext.", "StateAsyncGetCurrBlockObjectInit pCurr.Parse"};
const std::vector<std::string> kCutMessages = {"OnRequestSample AsyncReadInit failed.",
                                               "LoadCurr AsyncReadInit failed (#2).",
                                               "StateAsyncGetCurrBlockObjectInit AsyncReadInit.",
                                               "StateAsyncGetNextBlockNextInit AsyncReadInit.",
                                               "StateAsyncParseNextFinal: AsyncReadInit",
                                               "Parse AsyncReadInit."};

struct Row {
  std::string name;
  Bytes file;
  Ends ends;
  size_t streams = 0;  // kEnd: how many the presentation has
  // kEnd: how many samples in all; an MEError: at least how many before it
  // (-1: not checked).
  int samples = -1;
  bool unknownLength = false;
  bool seek = false;  // start at seekAt instead of the beginning
  LONGLONG seekAt = 15000000;
  // Each stream's first sample time (100 ns), where the row says.
  std::vector<std::pair<DWORD, LONGLONG>> firsts = {};
};

// Video and audio, two clusters of 1 s each, four blocks in each.
const Bytes kTracks = crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack()});

std::vector<Bytes> GoodBlocks() {
  return {crafted::Key(kVideo, 0), crafted::Key(kAudio, 0),
          crafted::SimpleBlock(kVideo, 500, 0, crafted::Frame(30, 1)), crafted::Key(kAudio, 500)};
}

Bytes TwoClusters(const Bytes& tracks, const Bytes& inSecond, bool first = false) {
  std::vector<Bytes> one = GoodBlocks(), two = GoodBlocks();
  if (first) one.insert(one.begin(), inSecond);
  if (!first) two.insert(two.begin(), inSecond);
  return crafted::File(
      {crafted::Info(2000), tracks, crafted::Cluster(0, one), crafted::Cluster(1000, two)});
}

// A block payload: track 1, timecode 0, the flags, then the rest.
Bytes Payload(uint8_t flags, const Bytes& rest) {
  return Bytes{0x81, 0, 0, flags} + rest;
}

struct Malformed {
  const char* name;
  Bytes element;
  Bytes inSecond = {};  // what stands in the second cluster, when not the same
  bool bTaken = false;  // the parser takes it after all
};

std::vector<Malformed> MalformedBlocks() {
  using testsupport::Element;
  using testsupport::SInt;
  using testsupport::UInt;
  const Bytes frame = crafted::Frame(20, 9);
  return {
      {"track number 0", Element(sid::kSimpleBlock, Bytes{0x80, 0, 0, 0x80} + frame)},
      {"payload too short for the timecode and flags", Element(sid::kSimpleBlock, {0x81, 0})},
      {"payload of a header and no data", Element(sid::kSimpleBlock, {0x81, 0, 0, 0x80})},
      {"Xiph lacing without the frame count", Element(sid::kSimpleBlock, Payload(0x82, {}))},
      {"Xiph lace sizes past the payload",
       Element(sid::kSimpleBlock, Payload(0x82, {2, 200, 10, 1, 2}))},
      {"Xiph lace size that never ends",
       Element(sid::kSimpleBlock, Payload(0x82, {1, 255, 255, 255}))},
      {"Xiph lace size 0", Element(sid::kSimpleBlock, Payload(0x82, Bytes{1, 0} + frame))},
      {"fixed lace of 3 frames over 20 bytes",
       Element(sid::kSimpleBlock, Payload(0x84, Bytes{2} + frame))},
      {"EBML lace first size 0",
       Element(sid::kSimpleBlock, Payload(0x86, Bytes{2, 0x80, 0xBF} + frame))},
      {"EBML lace difference making a size negative",
       Element(sid::kSimpleBlock, Payload(0x86, Bytes{2, 0x82, 0x80} + frame))},
      {"EBML lace size beyond 32 bits",
       Element(sid::kSimpleBlock, Payload(0x86, Bytes{1, 0x01, 0x10, 0, 0, 0, 0, 0, 0} + frame))},
      {"EBML lace sizes past the payload",
       Element(sid::kSimpleBlock, Payload(0x86, Bytes{2, 0x90, 0xBF} + crafted::Frame(8, 3)))},
      {"EBML lace without room for the last frame",
       Element(sid::kSimpleBlock, Payload(0x86, Bytes{1, 0x94} + frame))},
      {"block group without a block", crafted::BlockGroup({UInt(0x9B, 40)})},
      {"block group with two blocks", crafted::BlockGroup({crafted::Block(kVideo, 0, 0, frame),
                                                           crafted::Block(kVideo, 0, 0, frame)})},
      {"reference block of 0", crafted::BlockGroup({crafted::Block(kVideo, 0, 0, frame),
                                                    SInt(sid::kReferenceBlock, 0, 1)})},
      {"reference block without a payload",
       crafted::BlockGroup(
           {crafted::Block(kVideo, 0, 0, frame), Element(sid::kReferenceBlock, {})})},
      // Longer references are read as what they say, clamped to 16 bits.
      {"reference block of 3 bytes",
       crafted::BlockGroup(
           {crafted::Block(kVideo, 0, 0, frame), SInt(sid::kReferenceBlock, -40, 3)}),
       {},
       true},
      // A time before zero is a time: such blocks play.
      {"block before time zero", crafted::SimpleBlock(kVideo, -5, 0x80, frame),
       crafted::SimpleBlock(kVideo, -1001, 0x80, frame), true},
      {"block group claiming 3 GB",
       testsupport::LyingElement(sid::kBlockGroup, 3000000000ull, frame)},
      {"a discard padding of 9 bytes",
       crafted::BlockGroup({crafted::Block(kVideo, 0, 0, frame),
                            testsupport::Element(sid::kDiscardPadding, Bytes(9, 1))})},
      {"block group past the end of its cluster",
       testsupport::LyingElement(sid::kBlockGroup, 400, crafted::Block(kVideo, 0, 0, frame))},
  };
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  const Bytes info = crafted::Info(2000);
  const auto plain = [&](const Bytes& tracks) {
    return crafted::File(
        {info, tracks, crafted::Cluster(0, GoodBlocks()), crafted::Cluster(1000, GoodBlocks())});
  };
  // Tracks the module keeps or leaves out.
  rows.push_back(
      {"two tracks with one number: the later is left out",
       plain(crafted::Tracks(
           {crafted::VideoTrack(), crafted::VideoTrack(kVideo, 320, 240), crafted::AudioTrack()})),
       Ends::kEnd, 2, 8});
  rows.push_back(
      {"a track number beyond 32 bits is left out",
       crafted::File({info,
                      crafted::Tracks({crafted::VideoTrack(1ull << 33), crafted::AudioTrack()}),
                      crafted::Cluster(0, {crafted::Key(1ull << 33, 0), crafted::Key(kAudio, 0)})}),
       Ends::kEnd, 1, 1});
  rows.push_back(
      {"video without a pixel height is left out",
       plain(crafted::Tracks({crafted::VideoTrack(kVideo, 64, -1), crafted::AudioTrack()})),
       Ends::kEnd, 1, 4});
  rows.push_back({"video of width 0 alone: nothing to play",
                  plain(crafted::Tracks({crafted::VideoTrack(kVideo, 0, 48)})), Ends::kLoadFails});
  rows.push_back(
      {"audio at 44100.5 Hz plays",
       plain(crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack(kAudio, 44100.5)})),
       Ends::kEnd, 2, 8});
  rows.push_back(
      {"audio of bit depth 12 plays",
       plain(crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack(kAudio, 48000, 2, 12)})),
       Ends::kEnd, 2, 8});
  rows.push_back(
      {"audio of 0 channels is taken for mono and plays",
       plain(crafted::Tracks({crafted::VideoTrack(), crafted::AudioTrack(kAudio, 48000, 0)})),
       Ends::kEnd, 2, 8});
  // Opus and the newer track values.
  rows.push_back(
      {"Opus with a codec delay of 2^62 plays",
       plain(crafted::Tracks(
           {crafted::VideoTrack(), crafted::OpusTrack(kAudio, crafted::OpusHead(), 1ll << 62)})),
       Ends::kEnd, 2, 8});
  {
    const Bytes head = crafted::OpusHead();
    rows.push_back(
        {"an OpusHead cut short is left out",
         plain(crafted::Tracks({crafted::VideoTrack(),
                                crafted::OpusTrack(kAudio, Bytes(head.begin(), head.end() - 1))})),
         Ends::kEnd, 1, 4});
  }
  rows.push_back({"Opus with 255 channels of one stream plays",
                  plain(crafted::Tracks({crafted::VideoTrack(),
                                         crafted::OpusTrack(kAudio, crafted::OpusHead(255, 255))})),
                  Ends::kEnd, 2, 8});
  {
    // Values past 63 bits: the Tracks element does not parse.
    using testsupport::Element;
    using testsupport::UInt;
    const Bytes allOnes = Element(sid::kMatrixCoefficients, Bytes(8, 0xFF));
    const Bytes video =
        Element(sid::kTrackEntry,
                testsupport::Cat(
                    {UInt(sid::kTrackNumber, kVideo), UInt(sid::kTrackUID, kVideo),
                     UInt(sid::kTrackType, 1), testsupport::Str(sid::kCodecID, "V_VP9"),
                     Element(sid::kVideo, UInt(sid::kPixelWidth, 64) + UInt(sid::kPixelHeight, 48) +
                                              Element(sid::kColour, allOnes))}));
    rows.push_back({"a Colour value of 2^64-1", plain(crafted::Tracks({video})), Ends::kLoadFails});
    const Bytes delay = Element(sid::kCodecDelay, Bytes{0x80, 0, 0, 0, 0, 0, 0, 0});
    rows.push_back({"a codec delay of 2^63",
                    plain(crafted::Tracks(
                        {crafted::OpusTrack(kAudio, crafted::OpusHead(), -1, 80000000, 2, delay)})),
                    Ends::kLoadFails});
  }
  // Malformed blocks, in the first cluster and in the second.
  for (const Malformed& m : MalformedBlocks()) {
    rows.push_back({std::string(m.name) + ", first cluster", TwoClusters(kTracks, m.element, true),
                    m.bTaken ? Ends::kEnd : Ends::kLoadFails, 2});
    // The first video sample comes before the second cluster is needed.
    rows.push_back({std::string(m.name) + ", second cluster",
                    TwoClusters(kTracks, m.inSecond.empty() ? m.element : m.inSecond),
                    m.bTaken ? Ends::kEnd : Ends::kParseError, 2, m.bTaken ? -1 : 1});
  }
  {
    // Only a time that does not fit 64-bit nanoseconds is malformed: a
    // cluster whose blocks could lie beyond it.
    const uint64_t beyond =
        9223372036854ull - 32768 + 1;  // 2^63 ns in ms ticks, less a block's reach
    rows.push_back({"block times beyond 64-bit nanoseconds, first cluster",
                    crafted::File({info, kTracks, crafted::Cluster(beyond, GoodBlocks())}),
                    Ends::kLoadFails});
    rows.push_back({"block times beyond 64-bit nanoseconds, second cluster",
                    crafted::File({info, kTracks, crafted::Cluster(0, GoodBlocks()),
                                   crafted::Cluster(beyond, GoodBlocks())}),
                    Ends::kParseError, 0, 1});
  }
  // Sizes that lie.
  const Bytes frame = crafted::Frame(20, 5);
  const auto openEnded = [&](const Bytes& last) {
    Bytes cluster = testsupport::UnknownSizeElement(
        sid::kCluster, testsupport::UInt(sid::kTimecode, 1000) + crafted::Key(kVideo, 0) +
                           crafted::Key(kAudio, 0) + last);
    return crafted::File({info, kTracks, crafted::Cluster(0, GoodBlocks()), cluster});
  };
  rows.push_back({"a simple block claiming 1 GB at the end of the file",
                  openEnded(testsupport::LyingElement(sid::kSimpleBlock, 1u << 30,
                                                      Bytes{0x81, 0, 0x10, 0x80} + frame)),
                  Ends::kParseError, 0, 1});
  rows.push_back({"a laced block claiming 1 GB at the end of the file",
                  openEnded(testsupport::LyingElement(sid::kSimpleBlock, 1u << 30,
                                                      Bytes{0x81, 0, 0x10, 0x82, 1, 5} + frame)),
                  Ends::kParseError, 0, 1});
  rows.push_back({"a simple block claiming 1 GB, the stream's length unknown",
                  openEnded(testsupport::LyingElement(sid::kSimpleBlock, 1u << 30,
                                                      Bytes{0x81, 0, 0x10, 0x80} + frame)),
                  Ends::kParseError, 0, 1, true});
  {
    // The second cluster claims 1 MB and the file ends inside it.
    Bytes two;
    for (const Bytes& b : GoodBlocks()) two = two + b;
    rows.push_back(
        {"a cluster claiming to run past the end of the file",
         crafted::File({info, kTracks, crafted::Cluster(0, GoodBlocks()),
                        testsupport::LyingElement(sid::kCluster, 1u << 20,
                                                  testsupport::UInt(sid::kTimecode, 1000) + two)}),
         Ends::kParseError, 0, 1});
  }
  {
    // Cues that point nowhere: at block 0 and beyond 32 bits, at no
    // cluster, for a track that does not exist, past the file. The seek to
    // 1.5 s takes the one past the file, whose cluster cannot be parsed.
    const std::vector<crafted::CuePoint> lies = {{0, kVideo, 0, 1ull << 40},
                                                 {500, kVideo, 3, 0},
                                                 {1000, kVideo, 1u << 30, 1},
                                                 {1400, 7, 0, 1}};
    rows.push_back(
        {"cue points that lie; a seek to 1.5 s",
         crafted::File({info, kTracks, crafted::Cues(lies), crafted::Cluster(0, GoodBlocks()),
                        crafted::Cluster(1000, GoodBlocks())}),
         Ends::kParseError, 0, -1, false, true});
    // The video has no key frame between the cue point at 1 s and the
    // target; the earlier cue point, at 0, names a position where there is
    // no cluster. The video plays from its first block, the audio from the
    // cue's cluster (this seek looped without end asking for the position).
    const Bytes second = crafted::Cluster(
        1000, {crafted::SimpleBlock(kVideo, 0, 0, crafted::Frame(30, 2)), crafted::Key(kAudio, 0),
               crafted::SimpleBlock(kVideo, 500, 0, crafted::Frame(30, 3)),
               crafted::Key(kAudio, 500)});
    const Bytes first = crafted::Cluster(0, GoodBlocks());
    // The Cues name the second cluster, which lies after them.
    uint64_t secondAt = 0;
    Bytes cues;
    for (int i = 0; i < 3; ++i) {
      cues = crafted::Cues({{0, kVideo, 3, 0}, {1000, kVideo, secondAt, 0}});
      secondAt = info.size() + kTracks.size() + cues.size() + first.size();
    }
    Row r{"a cue point at no cluster before the one the seek scanned; a seek to 1.5 s",
          crafted::File({info, kTracks, cues, first, second}), Ends::kEnd, 2, 6};
    r.seek = true;
    r.firsts = {{kVideo, 0}, {kAudio, 10000000}};
    rows.push_back(r);
  }
  {
    // Cue-less files of 300 clusters of 100 ms (3.7 KB each, a key frame
    // opening each): a seek's search bisects them, and what it meets lies.
    // The rows seek to `ms` and say where the video and the audio start.
    const auto seekRow = [](std::string name, Bytes file, Ends ends, LONGLONG ms, LONGLONG video,
                            LONGLONG audio) {
      Row r{std::move(name), std::move(file), ends};
      if (ends == Ends::kEnd) r.streams = 2;
      if (ends != Ends::kEnd) r.samples = 2;
      r.seek = true;
      r.seekAt = ms * 10000;
      r.firsts = {{kVideo, video * 10000}, {kAudio, audio * 10000}};
      return r;
    };
    const auto blocks = [](const Bytes& videoKey) {
      return std::vector<Bytes>{videoKey, crafted::Key(kAudio, 0, 100),
                                crafted::SimpleBlock(kVideo, 50, 0, crafted::Frame(1500, 3)),
                                crafted::Key(kAudio, 50, 100)};
    };
    const auto cluster = [&](uint64_t time) {
      return crafted::Cluster(time, blocks(crafted::Key(kVideo, 0, 2000)));
    };
    const auto many = [&](const std::function<Bytes(int)>& nth) {
      Bytes payload = info + kTracks;
      for (int i = 0; i < 300; ++i) {
        const Bytes c = nth(i);
        payload.insert(payload.end(), c.begin(), c.end());
      }
      return testsupport::EbmlHeader() + testsupport::Element(sid::kSegment, payload, 8);
    };
    const auto inMiddle = [](int i) { return i >= 140 && i < 160; };
    // Clusters 140 to 159 say 10 s less than their place: the first probe
    // (halfway) meets 5 s, the second (a quarter) 7.5 s, which cannot lie
    // between 0 and 5 s. The search keeps the first cluster; the video
    // scans on from it to its key frame, the audio starts there.
    rows.push_back(seekRow("cue-less: cluster times that go back in the middle", many([&](int i) {
                             return cluster(
                                 static_cast<uint64_t>((inMiddle(i) ? i - 100 : i) * 100));
                           }),
                           Ends::kEnd, 1550, 1500, 0));
    // 2 MB of garbage (in a Void) before cluster 100: the scans that meet it
    // go on to the next head, or come back below it.
    Bytes noise(2 << 20);
    for (size_t i = 0; i < noise.size(); ++i) {
      const uint8_t b = static_cast<uint8_t>((i * 2654435761u) >> 13);
      noise[i] = b == 0x1F ? 0x20 : b;
    }
    const Bytes withGarbage = many([&](int i) {
      const Bytes c = cluster(static_cast<uint64_t>(i) * 100);
      return i == 100 ? testsupport::Element(sid::kVoid, noise) + c : c;
    });
    for (LONGLONG ms : {5050, 15050}) {
      rows.push_back(seekRow(
          "cue-less: 2 MB of garbage between two clusters, a seek to " + std::to_string(ms) + " ms",
          withGarbage, Ends::kEnd, ms, ms - 50, ms - 50));
    }
    // Every key frame holds the cluster's id four times, each followed by
    // what no cluster head is: a size beyond the segment, a block before
    // any Timecode, an element no cluster holds, a size of 2 bytes.
    const Bytes lookalikes = testsupport::Cat(
        {Bytes{0x1F, 0x43, 0xB6, 0x75, 0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         Bytes{0x1F, 0x43, 0xB6, 0x75, 0x84, 0xA3, 0x81, 0x00, 0x00},
         Bytes{0x1F, 0x43, 0xB6, 0x75, 0xFF, 0x1A, 0x45, 0xDF, 0xA3},
         Bytes{0x1F, 0x43, 0xB6, 0x75, 0x82, 0xE7}});
    const Bytes keyWithIds = crafted::SimpleBlock(
        kVideo, 0, 0x80,
        testsupport::Cat({crafted::Frame(700, 1), lookalikes, crafted::Frame(700, 2), lookalikes,
                          crafted::Frame(500, 3)}));
    rows.push_back(seekRow("cue-less: cluster ids inside frames", many([&](int i) {
                             return crafted::Cluster(static_cast<uint64_t>(i) * 100,
                                                     blocks(keyWithIds));
                           }),
                           Ends::kEnd, 21070, 21000, 21000));
    // Clusters 140 to 159 have a Timecode beyond what a cluster may have:
    // no head, so the scans pass them by; playing into them fails.
    const uint64_t beyond = 9223372036854ull - 32768 + 1;
    const Bytes outOfBounds =
        many([&](int i) { return cluster(inMiddle(i) ? beyond : static_cast<uint64_t>(i) * 100); });
    rows.push_back(seekRow("cue-less: Timecodes beyond the bound in the middle, a seek after them",
                           outOfBounds, Ends::kEnd, 20030, 20000, 20000));
    rows.push_back(seekRow("cue-less: Timecodes beyond the bound in the middle, a seek before them",
                           outOfBounds, Ends::kParseError, 12030, 12000, 12000));
    // The last cluster has no size and holds 32 s of blocks, a key frame a
    // second: the search finds its head from below (no head lies after it),
    // the video its key frame in it, the audio its first block.
    Bytes endless = info + kTracks;
    for (uint64_t i = 0; i < 10; ++i) endless = endless + cluster(i * 100);
    Bytes last = testsupport::UInt(sid::kTimecode, 1000);
    for (int t = 0; t < 32000; t += 100) {
      const int16_t rel = static_cast<int16_t>(t);
      last = last + crafted::SimpleBlock(kVideo, rel, t % 1000 == 0 ? 0x80 : 0,
                                         crafted::Frame(1500, static_cast<uint8_t>(t)));
      last = last + crafted::Key(kAudio, rel, 100);
    }
    endless = testsupport::EbmlHeader() +
              testsupport::Element(
                  sid::kSegment, endless + testsupport::UnknownSizeElement(sid::kCluster, last), 8);
    rows.push_back(seekRow("cue-less: an unknown-size cluster that runs to the end", endless,
                           Ends::kEnd, 20050, 20000, 1000));
  }
  rows.push_back({"no cluster", crafted::File({info, kTracks}), Ends::kLoadFails});
  rows.push_back(
      {"no tracks", crafted::File({info, crafted::Cluster(0, GoodBlocks())}), Ends::kLoadFails});
  rows.push_back({"a live file: segment and clusters of unknown size",
                  crafted::LiveFile(
                      {info, kTracks,
                       testsupport::UnknownSizeElement(
                           sid::kCluster, testsupport::UInt(sid::kTimecode, 0) +
                                              crafted::Key(kVideo, 0) + crafted::Key(kAudio, 0)),
                       testsupport::UnknownSizeElement(
                           sid::kCluster, testsupport::UInt(sid::kTimecode, 1000) +
                                              crafted::Key(kVideo, 0) + crafted::Key(kAudio, 0))}),
                  Ends::kEnd, 2, 4, true});
  return rows;
}

std::string Firsts(const Row& row, const RunResult& run) {
  for (const auto& f : row.firsts) {
    const std::vector<testsupport::SampleRecord> got = run.SamplesOf(f.first);
    if (got.empty()) return "no sample of stream " + std::to_string(f.first);
    if (got.front().time != f.second)
      return "stream " + std::to_string(f.first) + " starts at " + std::to_string(got.front().time);
  }
  return "";
}

std::string Check(const Row& row, const faulttest::Outcome& out) {
  const std::string left = faulttest::Leftovers(out);
  if (!left.empty()) return left;
  const std::string firsts = out.loaded ? Firsts(row, out.run) : "";
  if (!firsts.empty()) return firsts;
  if (!out.loaded) {
    if (row.ends != Ends::kLoadFails) return "the load failed";
    return FAILED(out.creation.begin) ||
                   (out.creation.callbacks == 1 && FAILED(out.creation.status))
               ? ""
               : "the load failed without saying so";
  }
  if (row.ends == Ends::kLoadFails) return "loaded";
  const RunResult& run = out.run;
  if (row.ends == Ends::kEnd) {
    if (run.end != RunResult::End::kEndOfPresentation) {
      std::string why = "ended by " + RunResult::EndName(run.end);
      for (const auto& e : run.events)
        if (e.type == MEError) why += " \"" + e.text + "\" " + std::to_string(e.status);
      return why + " after " + std::to_string(run.samples.size()) + " samples";
    }
    if (static_cast<size_t>(run.Count(MENewStream)) != row.streams)
      return std::to_string(run.Count(MENewStream)) + " streams";
    if (row.samples >= 0 && static_cast<int>(run.samples.size()) != row.samples)
      return std::to_string(run.samples.size()) + " samples";
    return "";
  }
  if (run.end != RunResult::End::kError) return "ended by " + RunResult::EndName(run.end);
  const auto e = std::find_if(run.events.begin(), run.events.end(),
                              [](const testsupport::EventRecord& r) { return r.type == MEError; });
  const bool parse = row.ends == Ends::kParseError;
  const std::vector<std::string>& messages = parse ? kParseMessages : kCutMessages;
  if (e->status != (parse ? E_FAIL : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)))
    return "MEError \"" + e->text + "\" with status " + std::to_string(e->status);
  if (std::find(messages.begin(), messages.end(), e->text) == messages.end())
    return "MEError \"" + e->text + "\"";
  if (static_cast<int>(run.samples.size()) < row.samples)
    return std::to_string(run.samples.size()) + " samples before the MEError";
  return "";
}

TEST(HostileFiles, EveryCaseEndsAsItsRowSays) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  tessel_platform::ResetMemoryPeaks();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name + " (" + Name(row.ends) + ")");
    Options o;
    o.selectAll = true;
    o.depth = 2;
    o.settleMs = 50;
    if (row.seek) o.start = testsupport::Action::StartAt(row.seekAt);
    const faulttest::Outcome out = faulttest::Play(
        row.file,
        [&](ScriptByteStream& s) {
          if (row.unknownLength)
            s.SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
        },
        o);
    EXPECT_EQ("", Check(row, out));
  }
  // Not one buffer or heap block larger than the biggest file of the table.
  const tessel_platform::MemoryCounts m = tessel_platform::Memory();
  EXPECT_LT(m.largestBuffer, 4096);
  EXPECT_LE(m.largestHeap, 65536);  // the page cache's allocation granule
}

}  // namespace
