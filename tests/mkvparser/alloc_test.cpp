// Allocations are bounded by the bytes present, never by what a size field
// claims. This binary replaces the global allocation functions to see the
// largest request made while a parse runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

namespace {

bool g_watching = false;
size_t g_largest = 0;
// The parser allocates without throwing; the nth such allocation from now
// fails when this is n (0: none fails).
int g_failNothrowIn = 0;

void* Allocate(size_t n) noexcept {
  if (g_watching && n > g_largest) g_largest = n;
  return std::malloc(n != 0 ? n : 1);
}

void* AllocateNothrow(size_t n) noexcept {
  if (g_failNothrowIn > 0 && --g_failNothrowIn == 0) return nullptr;
  return Allocate(n);
}

}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return AllocateNothrow(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return AllocateNothrow(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

using namespace mkvparser;
using namespace testsupport;

namespace {

const long long kHeaderSize = static_cast<long long>(EbmlHeader().size());

// Parses the headers of a file whose segment payload is given, followed by
// 2 MiB of available bytes that a size claim could reach.
long long LargestAllocationOfParse(const Bytes& segmentPayload, bool knownSegment,
                                   long long& result) {
  const Bytes segment = knownSegment ? Element(sid::kSegment, segmentPayload, 8)
                                     : UnknownSizeElement(sid::kSegment, segmentPayload);
  MemReader reader(EbmlHeader() + segment + Bytes(2 << 20, 0x80));
  g_largest = 0;
  g_watching = true;
  Segment* s = nullptr;
  result = Segment::Create(&reader, kHeaderSize, s);
  if (result == 0) result = s->ParseHeaders();
  delete s;
  g_watching = false;
  return static_cast<long long>(g_largest);
}

TEST(Allocation, SizeClaimsDoNotSizeAllocations) {
  const Bytes info = Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000));
  const Bytes number = UInt(sid::kTrackNumber, 1);
  const Bytes emptyEntries = [] {
    Bytes b;
    for (int i = 0; i < 20; ++i) b = b + Element(sid::kTrackEntry, {});
    return b;
  }();
  struct Case {
    const char* what;
    Bytes payload;
    bool knownSegment;
  } const cases[] = {
      {"Tracks claiming a million entries' worth in 40 bytes",
       info + LyingElement(sid::kTracks, 1000000, emptyEntries), true},
      {"the same in a segment of unknown size",
       info + LyingElement(sid::kTracks, 1000000, emptyEntries), false},
      {"20 entries in 40 bytes", info + Element(sid::kTracks, emptyEntries), true},
      {"an entry claiming a million bytes",
       info + Element(sid::kTracks, LyingElement(sid::kTrackEntry, 1000000, number)), true},
      {"CodecPrivate claiming a MiB in a small entry",
       info + Element(sid::kTracks,
                      Element(sid::kTrackEntry,
                              number + LyingElement(sid::kCodecPrivate, 1 << 20, Bytes(8, 1)))),
       false},
      {"a Title claiming a MiB in a small Info",
       Element(sid::kInfo, LyingElement(sid::kTitle, 1 << 20, Bytes(8, 'a'))), false},
      {"SeekHead claiming a million Seeks",
       LyingElement(sid::kSeekHead, 1000000, Element(sid::kSeek, {})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long long result = 0;
    EXPECT_LT(LargestAllocationOfParse(c.payload, c.knownSegment, result), 1024);
    EXPECT_NE(result, 0);
  }
}

// The watch itself sees allocations: a real CodecPrivate is allocated whole.
TEST(Allocation, TheWatchSeesARealPayload) {
  const Bytes payload = Cat(
      {Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000)),
       Element(sid::kTracks,
               Element(sid::kTrackEntry,
                       Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 2),
                            Element(sid::kAudio, {}), Bin(sid::kCodecPrivate, Bytes(5000, 1))}))),
       Element(sid::kCluster, {})});
  long long result = -1;
  EXPECT_GE(LargestAllocationOfParse(payload, true, result), 5000);
  EXPECT_EQ(result, 0);
}

// Every allocation of a header parse may fail: the parse reports it, keeps
// nothing half made, and succeeds when repeated once memory is there again.
TEST(Allocation, EachFailureIsReportedAndRecoverable) {
  const Bytes payload = Cat(
      {Element(sid::kSeekHead, Element(sid::kSeek, Cat({Bin(sid::kSeekID, Id(sid::kInfo)),
                                                        UInt(sid::kSeekPosition, 40)}))),
       Element(sid::kInfo, Cat({UInt(sid::kTimecodeScale, 1000000), Str(sid::kMuxingApp, "m"),
                                Str(sid::kWritingApp, "w"), Str(sid::kTitle, "t")})),
       Element(
           sid::kTracks,
           Cat({Element(sid::kTrackEntry,
                        Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1),
                             Str(sid::kCodecID, "V_VP8"), Str(sid::kName, "v"),
                             Str(sid::kLanguage, "fra"), Str(sid::kLanguageBCP47, "fr"),
                             Element(sid::kVideo, UInt(sid::kPixelWidth, 8))})),
                Element(sid::kTrackEntry,
                        Cat({UInt(sid::kTrackNumber, 2), UInt(sid::kTrackType, 2),
                             Str(sid::kCodecID, "A_VORBIS"), Str(sid::kCodecName, "c"),
                             Bin(sid::kCodecPrivate, Bytes(30, 2)), Element(sid::kAudio, {})}))})),
       Element(sid::kCues, Bytes(4, 0xEC)), Element(sid::kCluster, {})});
  MemReader reader(EbmlHeader() + Element(sid::kSegment, payload, 8));

  int failures = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    g_failNothrowIn = n;
    Segment* s = nullptr;
    long long result = Segment::Create(&reader, kHeaderSize, s);
    if (result == 0) result = s->ParseHeaders();
    const bool failed = g_failNothrowIn == 0;
    g_failNothrowIn = 0;
    if (!failed) {
      EXPECT_EQ(result, 0);
      delete s;
      break;
    }
    ++failures;
    EXPECT_EQ(result, E_PARSE_FAILED);
    if (s != nullptr) {
      EXPECT_EQ(s->ParseHeaders(), 0);
      ASSERT_NE(s->GetTracks(), nullptr);
      EXPECT_EQ(s->GetTracks()->GetTracksCount(), 2);
      EXPECT_NE(s->GetCues(), nullptr);
      EXPECT_EQ(s->GetSeekHead()->GetCount(), 1);
      EXPECT_STREQ(s->GetInfo()->GetTitleAsUTF8(), "t");
    }
    delete s;
  }
  // The segment, the seek head and its entries, the info and its strings,
  // the tracks, their array, two tracks and their buffers, the cues.
  EXPECT_GE(failures, 15);
}

// The same for clusters, entries, frame tables, the cluster array and the
// cue index: a failed allocation fails that one call, which succeeds when
// repeated, and the walk ends where it would have.
TEST(Allocation, ClusterAndCueFailuresAreReportedAndRecoverable) {
  const Bytes track =
      Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 2),
                                     Str(sid::kCodecID, "A_VORBIS"), Element(sid::kAudio, {})}));
  const Bytes cluster =
      Element(sid::kCluster,
              Cat({UInt(sid::kTimecode, 0), Element(sid::kSimpleBlock, {0x81, 0, 0, 0x80, 1}),
                   Element(sid::kSimpleBlock, {0x81, 0, 1, 0x82, 1, 2, 7, 7, 8}),  // Xiph, 2 frames
                   Element(sid::kBlockGroup, Element(sid::kBlock, {0x81, 0, 2, 0, 9}))}));
  const Bytes cues = Element(
      sid::kCues,
      Element(sid::kCuePoint,
              Cat({UInt(sid::kCueTime, 0),
                   Element(sid::kCueTrackPositions,
                           Cat({UInt(sid::kCueTrack, 1), UInt(sid::kCueClusterPosition, 0)}))})));
  const Bytes info = Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000));
  const Bytes headers = info + Element(sid::kTracks, track);
  MemReader reader(EbmlHeader() +
                   Element(sid::kSegment, Cat({headers, cluster, cluster, cues}), 8));
  const long long firstCluster = static_cast<long long>(headers.size());

  // Every step, repeated once when the allocation it made failed.
  int failures = 0;
  auto Step = [&](auto call, auto failed) {
    const bool armed = g_failNothrowIn > 0;
    auto result = call();
    if (armed && g_failNothrowIn == 0) {
      EXPECT_TRUE(failed(result));  // the failure is reported, not swallowed
      ++failures;
      result = call();
    }
    return result;
  };
  auto Walk = [&](int failAt) {
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
    EXPECT_EQ(s->ParseHeaders(), 0);
    g_failNothrowIn = failAt;
    std::string out;
    long long pos;
    int32_t len;
    const Cluster* preloaded = Step([&] { return s->PreloadClusterAt(firstCluster); },
                                    [](const Cluster* c) { return c == nullptr; });
    for (;;) {
      const long long loaded = Step([&] { return s->LoadCluster(pos, len); },
                                    [](long long r) { return r == E_PARSE_FAILED; });
      if (loaded != 0) {
        out += "end " + std::to_string(loaded);
        break;
      }
      const Cluster* c = s->GetLast();
      long long parsed;
      while ((parsed = Step([&] { return c->Parse(pos, len); },
                            [](long long r) { return r == E_PARSE_FAILED; })) == 0) {
      }
      out += "cluster " + std::to_string(c->GetEntryCount()) + ":";
      for (int32_t i = 0; i < c->GetEntryCount(); ++i) {
        const BlockEntry* e;
        c->GetEntry(i, e);
        out += " " + std::to_string(e->GetBlock()->GetFrameCount());
      }
      out += "; ";
    }
    if (s->GetCues() != nullptr) {
      while (Step([&] { return s->GetCues()->LoadNextCuePoint(); }, [](bool r) { return !r; })) {
      }
      out += " cues " + std::to_string(s->GetCues()->GetCount());
    }
    out += preloaded == s->GetFirst() ? " same" : " other";
    const bool failedOnce = g_failNothrowIn == 0;
    g_failNothrowIn = 0;
    delete s;
    return failedOnce ? out : std::string("no failure");
  };

  const std::string expected = Walk(0);
  ASSERT_EQ(expected, "cluster 3: 1 2 1; cluster 3: 1 2 1; end 1 cues 1 same");
  int n = 1;
  for (; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::string got = Walk(n);
    if (got == "no failure") break;
    EXPECT_EQ(got, expected);
  }
  // The cluster, its entry array, entries, frame tables, the array of
  // clusters, the cues' array and its cue point with its positions.
  EXPECT_GE(n, 12);
  EXPECT_EQ(failures, n - 1);
}

}  // namespace
