// Clusters, block entries, the segment's cluster index, succession and cues,
// over exact byte fixtures.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// A top-level element that is neither a cluster nor the cue index: the walk must step over it by
// its size, and Load must refuse it where a cluster is expected.
const uint32_t kTags = 0x1254C367;

// Track 1 video, track 2 audio.
Bytes TwoTracks() {
  // The track type decides which blocks count in lookups: for the video track key frames only, for
  // the audio track any block. There is no track 3, which one case below relies on.
  return Element(
      sid::kTracks,
      Cat({Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1),
                                          Str(sid::kCodecID, "V_VP8"),
                                          Element(sid::kVideo, UInt(sid::kPixelWidth, 8))})),
           Element(sid::kTrackEntry,
                   Cat({UInt(sid::kTrackNumber, 2), UInt(sid::kTrackType, 2),
                        Str(sid::kCodecID, "A_VORBIS"),
                        Element(sid::kAudio, Float8(sid::kSamplingFrequency, 8000))}))}));
}

// The default scale is 1000000 ns per tick, so one tick is 1 ms and the tests turn ticks into
// nanoseconds by that factor. A negative duration leaves the Duration element out, while 0 writes
// one holding 0.
Bytes Info(double durationTicks = -1, uint64_t scale = 1000000) {
  Bytes payload = UInt(sid::kTimecodeScale, scale);
  if (durationTicks >= 0) payload = payload + Float8(sid::kDuration, durationTicks);
  return Element(sid::kInfo, payload);
}

// A SimpleBlock: track, relative timecode, flags, then the data.
Bytes SB(uint64_t track, int16_t tc, uint8_t flags, const Bytes& data = {7, 7}) {
  // With the default data the whole element is 8 bytes: id, size, 4 header bytes and 2 of data.
  // Negative offsets are stored in two's complement, -5 as FF FB.
  return Element(
      sid::kSimpleBlock,
      Cat({Vint(track), {static_cast<uint8_t>(tc >> 8), static_cast<uint8_t>(tc)}, {flags}, data}));
}

Bytes BlockElement(uint64_t track, int16_t tc, uint8_t flags = 0) {
  // Unlike in a SimpleBlock, the key flag is not taken from the flags byte here: whether a
  // ReferenceBlock stands beside the block decides it.
  return Element(
      sid::kBlock,
      Cat({Vint(track), {static_cast<uint8_t>(tc >> 8), static_cast<uint8_t>(tc)}, {flags, 9}}));
}

Bytes ClusterOf(uint64_t timecode, const Bytes& children) {
  // The Timecode goes first because a cluster whose first block precedes it is refused by Load.
  return Element(sid::kCluster, UInt(sid::kTimecode, timecode) + children);
}

Bytes Void(size_t n) {
  return Element(sid::kVoid, Bytes(n, 0));
}

// EBML header, then a segment of known size holding info, tracks and body.
struct Fixture {
  // Members are destroyed in reverse order, so the segment goes before the reader it was created
  // on. Keep the reader declared first.
  std::unique_ptr<MemReader> reader;
  std::unique_ptr<Segment> segment;
  long long bodyOff = 0;  // segment-relative offset of the body

  // With knownSize false the segment has no end of its own and the end of the file takes that
  // role, as the tests with cut files and live streams need.
  explicit Fixture(const Bytes& body, const Bytes& info = Info(), bool knownSize = true) {
    const Bytes headers = info + TwoTracks();
    const Bytes payload = headers + body;
    const Bytes file = EbmlHeader() + (knownSize ? Element(sid::kSegment, payload, 8)
                                                 : UnknownSizeElement(sid::kSegment, payload));
    reader.reset(new MemReader(file));
    EBMLHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Parse(reader.get(), pos), 0);
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Create(reader.get(), pos, s), 0);
    // From here on the fixture owns the segment. The checks around it are EXPECT rather than
    // ASSERT because a fatal assertion cannot return from a constructor.
    segment.reset(s);
    EXPECT_EQ(s->ParseHeaders(), 0);
    // Info and Tracks fill the start of the segment's payload, so their joint size is the offset
    // at which the body begins. PreloadClusterAt and GetPosition use such offsets.
    bodyOff = static_cast<long long>(headers.size());
  }

  const Track* track(uint32_t n) const { return segment->GetTracks()->GetTrackByNumber(n); }
  // Turns a segment-relative offset into a position in the file, which is what the reader's calls
  // take.
  long long Abs(long long off) const { return segment->m_start + off; }

  // Loads every cluster: the statuses of LoadCluster in order (the last not 0).
  std::vector<long long> LoadAll() {
    std::vector<long long> out;
    long long pos;
    int32_t len;
    // A 0 is one more loaded cluster, 1 the end of the segment, and a negative status a failure or
    // a lack of bytes. The cap of 100 statuses keeps a walk that does not end from hanging the
    // test, and it also means that a longer file is loaded only that far.
    do out.push_back(segment->LoadCluster(pos, len));
    while (out.back() == 0 && out.size() < 100);
    return out;
  }
};

// Parse results of a cluster until it stops returning 0.
std::vector<long long> ParseAll(const Cluster* c) {
  // Each 0 stands for one entry appended and 1 for a completely parsed cluster. The cap lies well
  // above the 1025 blocks of the largest fixture.
  std::vector<long long> out;
  long long pos;
  int32_t len;
  do out.push_back(c->Parse(pos, len));
  while (out.back() == 0 && out.size() < 5000);
  return out;
}

// Load reads as far as the header, the Timecode and the start of a block, without making entries.
// A Void in front of the Timecode is allowed; a block in front of it is not, nor is the next
// cluster in place of a first block.
TEST(Cluster, LoadChecksTheHeaderAndTimecode) {
  const Bytes block = SB(1, 0, 0x80);
  struct Case {
    const char* name;
    Bytes cluster;
    long long status;
  } cases[] = {
      {"timecode then block", ClusterOf(5, block), 0},
      {"a Void before the timecode",
       Element(sid::kCluster, Void(3) + UInt(sid::kTimecode, 5) + block), 0},
      {"timecode after the first block", Element(sid::kCluster, block + UInt(sid::kTimecode, 5)),
       E_BAD_FORMAT},
      {"no block before the next cluster",
       UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 5)) + ClusterOf(6, block),
       E_BAD_FORMAT},
      {"no timecode", Element(sid::kCluster, block), E_BAD_FORMAT},
      {"size 0", Element(sid::kCluster, {}), E_BAD_FORMAT},
      {"not a cluster", Element(kTags, UInt(sid::kTimecode, 5) + block), E_BAD_FORMAT},
      {"timecode of 9 bytes", Element(sid::kCluster, Element(sid::kTimecode, Bytes(9, 1)) + block),
       E_BAD_FORMAT},
      // Block times (timecode + offset) x scale would overflow 64 bits.
      {"timecode beyond 64-bit times", ClusterOf(1ULL << 53, block), E_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.cluster);
    // Preloading creates the cluster object from an offset alone, so even the element that is no
    // cluster gives a non-null pointer; the refusal comes from Load.
    const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
    ASSERT_NE(cl, nullptr);
    long long pos;
    int32_t len;
    EXPECT_EQ(cl->Load(pos, len), c.status);
    if (c.status == 0) {
      EXPECT_EQ(cl->GetTimeCode(), 5);
      // 5 ticks at 1000000 ns each.
      EXPECT_EQ(cl->GetTime(), 5000000);
      EXPECT_EQ(cl->m_element_size, static_cast<long long>(c.cluster.size()));
      // Loading a loaded cluster again must succeed and change nothing.
      EXPECT_EQ(cl->Load(pos, len), 0);
    } else {
      // A refused cluster keeps -1, so no half-read timecode can be taken for a good one.
      EXPECT_EQ(cl->m_timecode, -1);
    }
  }
}

// Block times are the cluster's timecode plus a 16-bit offset, times the
// scale: a timecode is refused when some block time could overflow.
TEST(Cluster, TimecodesAreBoundedBy64BitBlockTimes) {
  // LLONG_MAX / 1000000 is 9223372036854, which gives a bound of 9223372004086. With the largest
  // offset, 32767, the block time is 9223372036853 ticks or 9223372036853000000 ns, still below
  // LLONG_MAX at 9223372036854775807.
  const long long bound = LLONG_MAX / 1000000 - 32768;
  struct Case {
    const char* what;
    Bytes timecode;
    long long status;
  } const cases[] = {
      {"at the bound", UInt(sid::kTimecode, static_cast<uint64_t>(bound)), 0},
      {"one past it", UInt(sid::kTimecode, static_cast<uint64_t>(bound) + 1), E_BAD_FORMAT},
      // Read as a signed number this is -3, E_BUFFER_NOT_FULL: a status
      // where every byte is there.
      {"eight bytes 0xFF..0xFD",
       Element(sid::kTimecode, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}), E_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(Element(sid::kCluster, c.timecode + SB(1, 32767, 0x80)));
    const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
    long long pos;
    int32_t len;
    // The second call must repeat the first one's answer, for a refusal as much as for a success.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(cl->Load(pos, len), c.status);
    if (c.status == 0) {
      EXPECT_EQ(cl->GetTimeCode(), bound);
      const BlockEntry* e;
      ParseAll(cl);
      ASSERT_EQ(cl->GetEntry(0, e), 1);
      // The latest block the format allows in the latest cluster accepted: its time must come out
      // exact and not wrapped to a negative number.
      EXPECT_EQ(e->GetBlock()->GetTime(cl), (bound + 32767) * 1000000);
    }
  }
}

TEST(Cluster, AnEmptyTimecodeIsZero) {
  // An element with no payload stands for the value 0, so the block at offset 7 is at 7 ms.
  Fixture f(Element(sid::kCluster, Element(sid::kTimecode, {}) + SB(1, 7, 0x80)));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 1}));
  EXPECT_EQ(cl->GetTimeCode(), 0);
  const BlockEntry* e;
  ASSERT_EQ(cl->GetEntry(0, e), 1);
  EXPECT_EQ(e->GetBlock()->GetTime(cl), 7000000);
}

// Each successful step adds exactly one entry, and elements that are not blocks are passed within
// a step. The entries made before a broken child stay: a Void that runs past the cluster's end
// after one good block gives 0 and then E_BAD_FORMAT. An absolute timecode of 3 - 5 = -2 is still
// an entry, and so is a block of a track the file does not declare.
TEST(Cluster, ParseAppendsOneEntryPerStep) {
  const Bytes ok = SB(1, 0, 0x80);
  struct Case {
    const char* name;
    Bytes cluster;
    std::vector<long long> statuses;
  } cases[] = {
      {"Voids between blocks, one empty",
       ClusterOf(0, ok + Void(4) + Element(sid::kVoid, {}) + SB(2, 1, 0)),
       {0, 0, 1}},
      {"other tracks' blocks stay entries", ClusterOf(0, SB(3, 0, 0) + ok), {0, 0, 1}},
      {"absolute timecode before zero", ClusterOf(3, ok + SB(1, -5, 0)), {0, 0, 1}},
      {"cluster timecode 100, block -5", ClusterOf(100, SB(1, -5, 0)), {0, 1}},
      {"track number 0", ClusterOf(0, SB(0, 0, 0)), {E_BAD_FORMAT}},
      {"block without data",
       ClusterOf(0, Element(sid::kSimpleBlock, {0x81, 0, 0, 0x80})),
       {E_BAD_FORMAT}},
      {"Xiph lace sizes beyond the payload",
       ClusterOf(0, SB(2, 0, 0x02, {2, 200, 200, 1})),
       {E_BAD_FORMAT}},
      {"EBML lace count beyond the payload",
       ClusterOf(0, SB(2, 0, 0x06, {255, 0x81})),
       {E_BAD_FORMAT}},
      {"fixed lace not a multiple", ClusterOf(0, SB(2, 0, 0x04, {2, 1, 2, 3, 4})), {E_BAD_FORMAT}},
      {"a Cluster id inside a known-size cluster",
       Element(sid::kCluster, UInt(sid::kTimecode, 0) + ok + Id(sid::kCluster) + Bytes{0x80}),
       {0, E_BAD_FORMAT}},
      {"child past the cluster's end",
       Element(sid::kCluster, UInt(sid::kTimecode, 0) + ok + LyingElement(sid::kVoid, 50, {})),
       {0, E_BAD_FORMAT}},
      {"unknown-size child",
       ClusterOf(0, ok + UnknownSizeElement(sid::kVoid, {})),
       {0, E_BAD_FORMAT}},
      {"BlockGroup with a ReferenceBlock",
       ClusterOf(
           0, Element(sid::kBlockGroup, BlockElement(1, 0) + SInt(sid::kReferenceBlock, -40, 1))),
       {0, 1}},
      {"BlockGroup without a block",
       ClusterOf(0, Element(sid::kBlockGroup, SInt(sid::kReferenceBlock, -40, 1))),
       {E_BAD_FORMAT}},
      {"BlockGroup with two blocks",
       ClusterOf(0, Element(sid::kBlockGroup, BlockElement(1, 0) + BlockElement(1, 1))),
       {E_BAD_FORMAT}},
      {"ReferenceBlock of 0",
       ClusterOf(0,
                 Element(sid::kBlockGroup, BlockElement(1, 0) + SInt(sid::kReferenceBlock, 0, 1))),
       {E_BAD_FORMAT}},
      // Up to 8 bytes: -40 ms at 1 us ticks is -40000, in 3 bytes.
      {"ReferenceBlock of 3 bytes",
       ClusterOf(0, Element(sid::kBlockGroup,
                            BlockElement(1, 0) + SInt(sid::kReferenceBlock, -40000, 3))),
       {0, 1}},
      {"ReferenceBlock of 8 bytes",
       ClusterOf(0,
                 Element(sid::kBlockGroup, BlockElement(1, 0) + SInt(sid::kReferenceBlock, 7, 8))),
       {0, 1}},
      {"ReferenceBlock of 9 bytes",
       ClusterOf(0, Element(sid::kBlockGroup,
                            BlockElement(1, 0) + Element(sid::kReferenceBlock, Bytes(9, 0xFF)))),
       {E_BAD_FORMAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.cluster);
    const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
    ASSERT_NE(cl, nullptr);
    // Parse is called without Load before it, so the first step also has to read the cluster's
    // header and Timecode.
    const std::vector<long long> got = ParseAll(cl);
    EXPECT_EQ(got, c.statuses);
    int entries = 0;
    // Adds 1 for each status 0, which gives the number of entries to expect.
    for (long long s : got) entries += s == 0;
    // A cluster without entries, here because its first block was broken, reports -1 and not 0.
    EXPECT_EQ(cl->GetEntryCount(), entries == 0 ? -1 : entries);
    for (int i = 0; i < entries; ++i) {
      const BlockEntry* e;
      ASSERT_EQ(cl->GetEntry(i, e), 1);
      EXPECT_EQ(e->GetIndex(), i);
      EXPECT_EQ(e->GetCluster(), cl);
      // Even blocks before zero, or of an undeclared track, have a time that can be told from the
      // unknown one.
      EXPECT_NE(e->GetBlock()->GetTime(cl), kUnknownTime);
    }
  }
}

// A block before time zero keeps its time: muxers write them for streams
// that begin before the presentation (an encoder's delay, an offset input).
TEST(Cluster, BlocksBeforeTimeZeroHaveNegativeTimes) {
  // The blocks are in file order, which is not time order: 3 - 5 = -2, 3 - 32768 = -32765, 3 + 0 =
  // 3. Since -2 ms is a real time, a negative result cannot be treated as a failure; kUnknownTime
  // is the value to compare with.
  Fixture f(ClusterOf(3, SB(1, -5, 0x80) + SB(1, -32768, 0) + SB(1, 0, 0)));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 0, 0, 1}));
  const long long want[] = {-2, -32765, 3};
  for (int i = 0; i < 3; ++i) {
    const BlockEntry* e;
    ASSERT_EQ(cl->GetEntry(i, e), 1);
    EXPECT_EQ(e->GetBlock()->GetTimeCode(cl), want[i]);
    EXPECT_EQ(e->GetBlock()->GetTime(cl), want[i] * 1000000);
  }
  // A block without its cluster has no time to tell.
  const BlockEntry* e;
  ASSERT_EQ(cl->GetEntry(0, e), 1);
  EXPECT_EQ(e->GetBlock()->GetTime(nullptr), kUnknownTime);
}

// A reader that lacks a byte it counts as available (a page cache that let
// it go) in the middle of the next block's id or size: the bytes Parse asks
// for contain it, so that fetching them lets the parse go on.
TEST(Cluster, BytesNeededMidFieldNameTheWholeField) {
  // The first block is there to be parsed completely, so that the failure hits a step that starts
  // in the middle of the cluster.
  const Bytes first = SB(1, 0, 0x80);
  // A four-byte size field, so that both fields span several bytes.
  const Bytes second = Element(sid::kSimpleBlock, {0x81, 0, 0, 0x80, 7}, 4);
  Fixture f(ClusterOf(0, first + second));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  ASSERT_NE(cl, nullptr);
  long long pos;
  int32_t len;
  ASSERT_EQ(cl->Parse(pos, len), 0);
  // The file position of the second block's id. Adding that block does not lengthen the cluster's
  // one-byte size field, so the cluster built with the first block alone has the right length: 4 +
  // 1 + 3 + 8 = 16 bytes.
  const long long at = f.Abs(f.bodyOff) + static_cast<long long>(ClusterOf(0, first).size());
  // The id (1 byte, 0xA3) is read already; the size field's last bytes.
  for (long long k = 2; k < 5; ++k) {
    SCOPED_TRACE("byte " + std::to_string(k) + " of the second block's header missing");
    // The reader still counts the byte as available but answers reads that touch it with
    // E_BUFFER_NOT_FULL, so the status comes from the read and not from a comparison with the
    // available length.
    f.reader->FailReadsAt(at + k, E_BUFFER_NOT_FULL);
    ASSERT_EQ(cl->Parse(pos, len), E_BUFFER_NOT_FULL);
    // The requested range has to contain the missing byte. A range that ended before it would let
    // the caller fetch bytes, repeat the call and get the same answer without end.
    EXPECT_LE(pos, at + k);
    EXPECT_GT(pos + len, at + k);
  }
  // No read touches position -1, which lifts the failure. The interrupted step then goes through,
  // and the one after it reports the end, so the failed attempts added no entry.
  f.reader->FailReadsAt(-1, 0);
  EXPECT_EQ(cl->Parse(pos, len), 0);
  EXPECT_EQ(cl->Parse(pos, len), 1);
}

TEST(Cluster, BlockGroupsTimesAndTheEndOfStreamEntry) {
  // Five groups: a Block with a backward reference, a Block without any, a SimpleBlock without the
  // key flag, a SimpleBlock with the key flag beside a reference, and a Block with references too
  // large for 16 bits in both directions.
  Fixture f(ClusterOf(
      100,
      Cat({Element(sid::kBlockGroup, BlockElement(1, -5) + SInt(sid::kReferenceBlock, -40, 1)),
           Element(sid::kBlockGroup, BlockElement(1, 7, 0x00)),
           Element(sid::kBlockGroup, SB(1, 9, 0x00).size()
                                         ? Element(sid::kSimpleBlock, {0x81, 0, 9, 0x00, 1})
                                         : Bytes{}),
           Element(sid::kBlockGroup, Element(sid::kSimpleBlock, {0x81, 0, 9, 0x80, 1}) +
                                         SInt(sid::kReferenceBlock, -4, 1)),
           Element(sid::kBlockGroup, BlockElement(1, 20) + SInt(sid::kReferenceBlock, -40000, 3) +
                                         SInt(sid::kReferenceBlock, 1LL << 40, 8))})));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 0, 0, 0, 0, 1}));
  const BlockEntry* e[5];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cl->GetEntry(i, e[i]), 1);

  // The cast is valid because this entry was made from a BlockGroup element; a SimpleBlock
  // directly in a cluster gives another type.
  const auto* g = static_cast<const BlockGroup*>(e[0]);
  EXPECT_FALSE(g->GetBlock()->IsKey());
  // The sign sorts the references: a negative one is the previous timecode, a positive one the
  // next, and 0 means that there was none of that kind.
  EXPECT_EQ(g->GetPrevTimeCode(), -40);
  EXPECT_EQ(g->GetNextTimeCode(), 0);
  // Cluster timecode 100 plus the block's offset of -5.
  EXPECT_EQ(g->GetBlock()->GetTimeCode(cl), 95);
  EXPECT_EQ(g->GetBlock()->GetTime(cl), 95000000);
  EXPECT_TRUE(e[1]->GetBlock()->IsKey());  // no ReferenceBlock
  // A SimpleBlock child keeps its own key flag, reference or not.
  EXPECT_FALSE(e[2]->GetBlock()->IsKey());
  EXPECT_TRUE(e[3]->GetBlock()->IsKey());
  // References beyond 16 bits keep their sign, saturated.
  const auto* wide = static_cast<const BlockGroup*>(e[4]);
  EXPECT_FALSE(wide->GetBlock()->IsKey());
  // -40000 is held at -32768 and 2^40 at 32767. Plain truncation to 16 bits would turn -40000 into
  // 25536, a reference in the wrong direction.
  EXPECT_EQ(wide->GetPrevTimeCode(), -32768);
  EXPECT_EQ(wide->GetNextTimeCode(), 32767);

  // The end-of-stream entry belongs to the track and to no cluster, so code that is handed an
  // entry must ask EOS before it uses the block or the cluster.
  const BlockEntry* eos = f.track(1)->GetEOS();
  EXPECT_TRUE(eos->EOS());
  EXPECT_EQ(eos->GetBlock(), nullptr);
  EXPECT_EQ(eos->GetCluster(), nullptr);
  EXPECT_EQ(eos->GetIndex(), 0);
  EXPECT_FALSE(e[0]->EOS());
}

TEST(Cluster, EntryLookups) {
  // By index: audio at 0 ms, video delta at 10, video key at 20, audio at 30, video delta at 40,
  // video key at 50.
  Fixture f(ClusterOf(0, SB(2, 0, 0x80) + SB(1, 10, 0x00) + SB(1, 20, 0x80) + SB(2, 30, 0) +
                             SB(1, 40, 0x00) + SB(1, 50, 0x80)));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  const BlockEntry* e;
  // Looking up by index does not parse. A cluster that was only created answers that bytes are
  // needed, since it cannot yet say whether entry 0 exists.
  EXPECT_EQ(cl->GetEntry(0, e), E_BUFFER_NOT_FULL);  // created, not parsed
  EXPECT_EQ(e, nullptr);
  // A negative index is a caller's error, with a status of its own apart from the lack of bytes.
  EXPECT_EQ(cl->GetEntry(-1, e), -1);

  // By track and time: video takes key frames only, audio any block.
  const Track* video = f.track(1);
  const Track* audio = f.track(2);
  // Milliseconds, or -1 when the lookup ended in the end-of-stream entry; no block in this fixture
  // has a negative time.
  auto Time = [&](const BlockEntry* p) {
    return p->EOS() ? -1 : p->GetBlock()->GetTime(cl) / 1000000;
  };
  // Without a time the first acceptable entry is given: the delta at 10 ms is passed over for the
  // key frame at 20. Unlike the lookup by index, this one parses the cluster as far as it needs.
  EXPECT_EQ(Time(cl->GetEntry(video)), 20);
  EXPECT_EQ(Time(cl->GetEntry(audio)), 0);
  // The result may not lie after the asked time, and the video block at 10 ms is no key frame.
  EXPECT_EQ(Time(cl->GetEntry(video, 19000000)), -1);  // no key frame yet
  // The delta at 40 ms is nearer but not acceptable, so the key frame at 20 ms is given; a key
  // frame at exactly the asked time, as in the next check, does count.
  EXPECT_EQ(Time(cl->GetEntry(video, 45000000)), 20);
  EXPECT_EQ(Time(cl->GetEntry(video, 50000000)), 50);
  EXPECT_EQ(Time(cl->GetEntry(audio, 31000000)), 30);

  // No ParseAll was needed: the lookups by track have parsed all six blocks.
  EXPECT_EQ(cl->GetEntryCount(), 6);
  EXPECT_LE(cl->m_entries_size, 16);  // a few blocks hold a small array
  EXPECT_EQ(cl->GetEntry(5, e), 1);
  // Past the last entry the answer is 0 now that the cluster is complete; before that it would
  // have been E_BUFFER_NOT_FULL, as for entry 0 above.
  EXPECT_EQ(cl->GetEntry(6, e), 0);  // completely parsed
  EXPECT_EQ(cl->GetFirst()->GetIndex(), 0);
  EXPECT_EQ(cl->GetNext(e), nullptr);

  // The end-of-stream cluster answers the track's end-of-stream entry.
  EXPECT_EQ(f.segment->GetFirst()->GetEntry(video, -1), video->GetEOS());
}

// An entry is accepted if it has a block, the block is of this very track, and, for video, it is a
// key frame. Null and the track's own end-of-stream entry are refused and not an error.
TEST(Cluster, VetEntry) {
  Fixture f(ClusterOf(0, SB(1, 0, 0x80) + SB(1, 1, 0x00) + SB(2, 2, 0x00)));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  ParseAll(cl);
  const BlockEntry *key, *delta, *sound;
  cl->GetEntry(0, key);
  cl->GetEntry(1, delta);
  cl->GetEntry(2, sound);
  struct Case {
    uint32_t track;
    const BlockEntry* entry;
    bool accepted;
  } cases[] = {{1, key, true},
               {1, delta, false},
               {1, sound, false},
               {2, sound, true},
               {2, key, false},
               {1, nullptr, false},
               {2, f.track(2)->GetEOS(), false}};
  for (const Case& c : cases) EXPECT_EQ(f.track(c.track)->VetEntry(c.entry), c.accepted);
}

TEST(Cluster, TheEntryArrayDoublesAfter1024) {
  // One byte of data per block keeps the fixture small. The offsets run up to 1024 and so fit the
  // 16-bit field.
  Bytes blocks;
  for (int i = 0; i < 1025; ++i) blocks = blocks + SB(2, static_cast<int16_t>(i), 0x80, {1});
  Fixture f(ClusterOf(0, blocks));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  // These steps fill the array to its last slot without growing it.
  for (int i = 0; i < 1024; ++i) {
    long long pos;
    int32_t len;
    ASSERT_EQ(cl->Parse(pos, len), 0);
  }
  EXPECT_EQ(cl->m_entries_size, 1024);
  // The 1025th entry forces the growth. The doubled size shows that the array is not enlarged by
  // one slot at a time.
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 1}));
  EXPECT_EQ(cl->m_entries_size, 2048);
  EXPECT_EQ(cl->GetEntryCount(), 1025);
}

// An unlaced block is an entry once its header is there when the cluster's
// size is known; with an unknown size only once all of it is.
TEST(Cluster, WhatABlockNeedsBeforeItBecomesAnEntry) {
  // The two cases differ in what can be trusted: a known cluster size bounds the block, so the
  // header is enough, while without it the cluster may be cut anywhere and the block's last byte
  // has to be seen.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "known size" : "unknown size");
    const Bytes children = UInt(sid::kTimecode, 0) + SB(1, 0, 0x80, Bytes(100, 5));
    Fixture f(known ? Element(sid::kCluster, children)
                    : UnknownSizeElement(sid::kCluster, children));
    const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
    // Cluster header, Timecode, SimpleBlock id and size: then the payload.
    const long long header = known ? 5 : 12;
    const long long payload = f.Abs(f.bodyOff) + header + 3 + 2;
    // With the total unknown, the missing bytes are still to come. With a known total the same
    // state would be a file that ends there.
    f.reader->SetTotalKnown(false);
    // Track number and timecode are there, the flags byte is not.
    f.reader->SetAvailable(payload + 3);
    long long pos;
    int32_t len;
    EXPECT_EQ(cl->Parse(pos, len), E_BUFFER_NOT_FULL);
    // With a known size the track byte is already read and the 3 bytes of timecode and flags are
    // asked for as one field. With an unknown size the request is the whole payload, 4 header
    // bytes plus 100 of data.
    EXPECT_EQ(pos, known ? payload + 1 : payload);
    EXPECT_EQ(len, known ? 3 : 104);
    f.reader->SetAvailable(payload + 4);
    // The fourth payload byte completes the header. In the unknown-size case the 100 data bytes
    // are still missing.
    EXPECT_EQ(cl->Parse(pos, len), known ? 0 : E_BUFFER_NOT_FULL);
    f.reader->SetAvailable(payload + 104);
    if (!known) {
      EXPECT_EQ(cl->Parse(pos, len), 0);
    }
    EXPECT_EQ(cl->GetEntryCount(), 1);
    EXPECT_EQ(f.reader->reads_beyond_available(), 0);
  }
}

TEST(Cluster, UnknownSizeEndsAtTheNextClusterOrTheEndOfTheFile) {
  const Bytes first = UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 0) + SB(1, 0, 0x80));
  Fixture f(first + ClusterOf(1, SB(1, 0, 0x80)));
  const Cluster* cl = f.segment->PreloadClusterAt(f.bodyOff);
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 1}));
  // The size was unknown at the start; parsing up to the next cluster's id fixes it, and that id
  // is not counted in.
  EXPECT_EQ(cl->m_element_size, static_cast<long long>(first.size()));

  // A file cut inside the last block: the cluster ends at the end of the file.
  Bytes cut = UnknownSizeElement(
      sid::kCluster, UInt(sid::kTimecode, 0) + SB(1, 0, 0x80) + SB(1, 1, 0x80, Bytes(20, 1)));
  // The second block takes 26 bytes, of which 16 remain. Its header is intact, but without all of
  // its data it may not become an entry.
  cut.resize(cut.size() - 10);
  Fixture g(cut, Info(), false);
  const Cluster* c2 = g.segment->PreloadClusterAt(g.bodyOff);
  EXPECT_EQ(ParseAll(c2), (std::vector<long long>{0, 1}));
  // The cluster is measured to the end of the file, so the bytes of the cut block belong to it
  // although no entry covers them.
  EXPECT_EQ(c2->m_element_start + c2->m_element_size, g.reader->size());
}

// A file cut inside its last cluster, of known size: the blocks before the
// cut are delivered, whether the linear walk or a cue reaches the cluster,
// and a block cut off never becomes an entry.
TEST(Cluster, ACutClusterEndsWithItsLastWholeBlock) {
  const Bytes first = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes last = ClusterOf(1, SB(1, 0, 0x80) + SB(1, 1, 0x80, Bytes(20, 1)));
  Bytes body = first + last;
  // The last cluster's size field still gives the full length, so it now claims 10 bytes that the
  // file does not have.
  body.resize(body.size() - 10);
  const long long lastOff = static_cast<long long>(first.size());
  for (bool walk : {true, false}) {
    SCOPED_TRACE(walk ? "linear walk" : "cue");
    // The segment's size is unknown here, so nothing but the file's own length shows that the
    // cluster is cut.
    Fixture f(body, Info(), false);
    const Cluster* cl = nullptr;
    if (walk) {
      // The cut cluster still counts as loaded, and the walk ends after it with 1 and not with
      // E_BAD_FORMAT.
      EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 1}));
      EXPECT_TRUE(f.segment->IsFullyParsed());
      cl = f.segment->GetLast();
    } else {
      cl = f.segment->PreloadClusterAt(f.bodyOff + lastOff);
    }
    ASSERT_EQ(cl->GetPosition(), f.bodyOff + lastOff);
    // The same answer on both routes: loading in the walk has not made any entries for this
    // cluster, so the parse starts at its first block.
    EXPECT_EQ(ParseAll(cl), (std::vector<long long>{0, 1}));
    EXPECT_EQ(cl->GetEntryCount(), 1);
    // The size was corrected to what the file holds instead of the length in the header.
    EXPECT_EQ(cl->m_element_start + cl->m_element_size, f.reader->size());
    const BlockEntry* e;
    EXPECT_EQ(cl->GetEntry(1, e), 0);
  }

  // Cut inside the first block of the last cluster: the walk finds no block
  // there and ends; reached by a cue, the cluster is complete without an
  // entry, and says so (GetEntry 0, not E_BUFFER_NOT_FULL for ever).
  Bytes early = first + last;
  // After the first cluster 12 bytes are left: 8 for the cluster header and the Timecode, then the
  // block's id, size, track number and one byte of its timecode.
  early.resize(first.size() + 12);
  Fixture g(early, Info(), false);
  EXPECT_EQ(g.LoadAll(), (std::vector<long long>{0, 1}));
  EXPECT_TRUE(g.segment->IsFullyParsed());
  const Cluster* cl = g.segment->PreloadClusterAt(g.bodyOff + lastOff);
  EXPECT_EQ(ParseAll(cl), (std::vector<long long>{1}));
  const BlockEntry* e;
  EXPECT_EQ(cl->GetEntry(0, e), 0);
  EXPECT_EQ(e, nullptr);
}

// --- The segment's cluster index -----------------------------------------------------

TEST(ClusterIndex, TheLinearWalkSkipsClustersWithoutBlocks) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes empty = ClusterOf(1, Void(2));
  const Bytes b = ClusterOf(2, SB(1, 0, 0x80));
  const Bytes tags = Element(kTags, {1});
  // The second LoadCluster call has to pass both the cluster with nothing but a Void and the Tags
  // element before it reaches b. Neither takes an index, so b is number 1.
  Fixture f(a + empty + tags + b);
  // Before the first load both ends of the index are the same end-of-stream cluster, not null, so
  // callers can ask EOS without a null check.
  EXPECT_EQ(f.segment->GetFirst(), f.segment->GetLast());
  EXPECT_TRUE(f.segment->GetFirst()->EOS());
  EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 1}));
  EXPECT_EQ(f.segment->GetCount(), 2);
  EXPECT_EQ(f.segment->GetFirst()->GetPosition(), f.bodyOff);
  EXPECT_EQ(f.segment->GetLast()->GetPosition(),
            f.bodyOff + static_cast<long long>(a.size() + empty.size() + tags.size()));
  EXPECT_EQ(f.segment->GetLast()->GetIndex(), 1);
  EXPECT_TRUE(f.segment->IsFullyParsed());
  // A Cues element met on the way becomes the segment's cue index.
  Fixture g(a + Element(sid::kCues, Element(sid::kCuePoint, UInt(sid::kCueTime, 0))) + b);
  // The cue index lies behind the first cluster, beyond the point where header parsing stops, so
  // it becomes known only when the walk passes it.
  EXPECT_EQ(g.segment->GetCues(), nullptr);
  EXPECT_EQ(g.LoadAll(), (std::vector<long long>{0, 0, 1}));
  EXPECT_NE(g.segment->GetCues(), nullptr);
}

TEST(ClusterIndex, MalformedTopLevelElementsStopTheWalk) {
  // A good cluster comes first in every body: it has to load before the broken element stops the
  // walk at the second call.
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  struct Case {
    const char* name;
    Bytes body;
    std::vector<long long> statuses;
  } cases[] = {
      {"unknown-size Tags", a + UnknownSizeElement(kTags, {}), {0, E_BAD_FORMAT}},
      {"unknown-size Cues", a + UnknownSizeElement(sid::kCues, {}), {0, E_BAD_FORMAT}},
      {"unknown-size cluster without blocks",
       a + UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 1)) + a,
       {0, E_BAD_FORMAT}},
      {"element past the segment", a + LyingElement(kTags, 1000, {}), {0, E_BAD_FORMAT}},
      {"size that overflows positions",
       a + LyingElement(kTags, (1ULL << 56) - 2, {}, 8),
       {0, E_BAD_FORMAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.body);
    EXPECT_EQ(f.LoadAll(), c.statuses);
    // A second walk begins with the same failure: the walk does not step over the broken element
    // when it is called again.
    EXPECT_EQ(f.LoadAll().back(), c.statuses.back());  // and stays there
  }
}

// A header cut by the end of the file ends the walk there, complete: a
// caller waiting for IsFullyParsed, or for GetFirst of a track without
// blocks, gets its answer.
TEST(ClusterIndex, AHeaderCutByTheEndCompletesTheWalk) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  // The three tails are half of a four-byte id, a complete Cluster id without a size field, and a
  // one-byte Void id without one.
  for (const Bytes& body : {a + Bytes{0x1F, 0x43}, a + Id(sid::kCluster), a + Bytes{0xEC}}) {
    Fixture f(body, Info(), false);
    const std::vector<long long> loads = f.LoadAll();
    EXPECT_EQ(loads.back(), 1);
    EXPECT_TRUE(f.segment->IsFullyParsed());
    // The walk's position moves to the end of the file, past the fragment, so that nothing remains
    // to be read.
    EXPECT_EQ(f.segment->GetPos(), f.reader->size());
    const BlockEntry* e = nullptr;
    // Track 2 has no block in this file. Only a finished walk can say so with 1 and the
    // end-of-stream entry; an unfinished one would have to ask for more bytes.
    EXPECT_EQ(f.track(2)->GetFirst(e), 1);
    EXPECT_EQ(e, f.track(2)->GetEOS());
  }
}

TEST(ClusterIndex, ArrayCapacityFollowsTheDuration) {
  struct Case {
    double durationTicks;
    // The capacity expected after the first load. 10200 ticks are 10.2 seconds, for which 11 slots
    // are made. A missing or zero duration gives 2048, and so do very long ones, so a wrong
    // duration in the file cannot ask for a huge array.
    int32_t first;
  } cases[] = {{10200, 11}, {-1, 2048}, {0, 2048}, {3000000, 2048}, {1e12, 2048}};
  Bytes clusters;
  for (int i = 0; i < 12; ++i) clusters = clusters + ClusterOf(i, SB(1, 0, 0x80));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.durationTicks);
    Fixture f(clusters, Info(c.durationTicks));
    long long pos;
    int32_t len;
    ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
    EXPECT_EQ(f.segment->GetClusterCapacity(), c.first);
    // The remaining eleven loads bring the count to 12, which is one more than the smallest array
    // holds.
    for (int i = 1; i < 12; ++i) ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
    // 11 slots double to 22, and the array of 2048 stays as it is.
    EXPECT_EQ(f.segment->GetClusterCapacity(), c.first < 12 ? 2 * c.first : c.first);
  }
}

TEST(ClusterIndex, PreloadedClustersBecomeLoadedInPlace) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  const Bytes c = ClusterOf(2, SB(1, 0, 0x80));
  Fixture f(a + b + c);
  const long long offB = f.bodyOff + static_cast<long long>(a.size());
  const long long offC = offB + static_cast<long long>(b.size());
  // A negative offset is refused with null and does not create a cluster.
  EXPECT_EQ(f.segment->PreloadClusterAt(-1), nullptr);
  // Preloaded in reverse file order, so the preloaded part of the index has to be sorted by
  // position and not by arrival.
  const Cluster* pc = f.segment->PreloadClusterAt(offC);
  const Cluster* pb = f.segment->PreloadClusterAt(offB);
  ASSERT_NE(pc, nullptr);
  // An index is given by the walk alone; until then the place of the cluster among the others is
  // not known.
  EXPECT_EQ(pc->GetIndex(), -1);
  // One position has one object: asking again must not create a second cluster with its own parse
  // state.
  EXPECT_EQ(f.segment->PreloadClusterAt(offC), pc);
  EXPECT_EQ(f.segment->GetCount(), 0);
  EXPECT_EQ(f.segment->GetPreloadCount(), 2);

  long long pos;
  int32_t len;
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  // The walk takes over the preloaded object instead of making a new one, so pointers that a seek
  // handed out stay good and now report their index.
  EXPECT_EQ(f.segment->GetLast(), pb);
  EXPECT_EQ(pb->GetIndex(), 1);
  EXPECT_EQ(f.segment->GetPreloadCount(), 1);
  // Before the end of the loaded prefix only loaded clusters are found.
  EXPECT_EQ(f.segment->PreloadClusterAt(f.bodyOff), f.segment->GetFirst());
  // This offset lies inside a, which the walk has already passed, so it is known that no cluster
  // starts there.
  EXPECT_EQ(f.segment->PreloadClusterAt(f.bodyOff + 3), nullptr);
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  EXPECT_EQ(f.segment->GetLast(), pc);
  EXPECT_EQ(pc->GetIndex(), 2);
  EXPECT_EQ(f.segment->LoadCluster(pos, len), 1);
  // Both preloaded clusters have moved to the loaded part; none is left over or counted twice.
  EXPECT_EQ(f.segment->GetPreloadCount(), 0);
}

// A cue index may point anywhere: a cluster preloaded where none starts is
// passed by the walk, stays valid, and changes nothing the walk finds.
TEST(ClusterIndex, APositionBetweenClustersChangesNothing) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  const Bytes empty = ClusterOf(1, Void(1));
  Fixture f(a + empty + b);
  // Four bytes into a is its size field, so no cluster id can be read there.
  const Cluster* inside = f.segment->PreloadClusterAt(f.bodyOff + 4);
  const Cluster* atEmpty =
      f.segment->PreloadClusterAt(f.bodyOff + static_cast<long long>(a.size()));
  ASSERT_NE(inside, nullptr);
  ASSERT_NE(atEmpty, nullptr);
  long long pos;
  int32_t len;
  // Creating the object was possible, and the refusal comes when its bytes are read.
  EXPECT_EQ(inside->Load(pos, len), E_BAD_FORMAT);
  EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 1}));
  EXPECT_EQ(f.segment->GetCount(), 2);
  // The walk has gone past both positions, so they are no longer counted as preloaded. The objects
  // remain usable by those who hold them, with an index of -1.
  EXPECT_EQ(f.segment->GetPreloadCount(), 0);
  EXPECT_EQ(inside->GetIndex(), -1);
  EXPECT_EQ(f.segment->GetLast()->GetPosition(),
            f.bodyOff + static_cast<long long>(a.size() + empty.size()));
}

// A cluster of unknown size that a seek preloaded but nobody parsed: the
// walk measures it as it would a new one.
TEST(ClusterIndex, TheWalkMeasuresAPreloadedClusterOfUnknownSize) {
  const Bytes a = UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 0) + SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  Fixture f(a + b);
  const Cluster* pa = f.segment->PreloadClusterAt(f.bodyOff);
  EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 1}));
  // The walk used the preloaded object and did not put a second one at the same position.
  EXPECT_EQ(f.segment->GetLoadedCluster(0), pa);
  // Without this measure the walk would not know where to look for b: it has to go through the
  // blocks of a until it meets the next Cluster id.
  EXPECT_EQ(pa->m_element_size, static_cast<long long>(a.size()));
  EXPECT_EQ(f.segment->GetLast()->GetPosition(), f.bodyOff + static_cast<long long>(a.size()));
}

TEST(ClusterIndex, LiveStreamsLoadClusterByCluster) {
  // Neither the segment nor its clusters carry a size, as in a stream that is written while it is
  // read.
  const Bytes a =
      UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 0) + SB(1, 0, 0x80) + SB(2, 1, 0));
  const Bytes b = UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 1) + SB(1, 0, 0x80));
  Fixture f(a + b, Info(), false);
  f.reader->SetTotalKnown(false);
  long long pos;
  int32_t len;
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  const Cluster* first = f.segment->GetLast();
  // With the end of the last cluster unknown there is no position for the next element, which a
  // negative value shows.
  EXPECT_LT(f.segment->GetPos(), 0);  // still measuring the first cluster
  EXPECT_EQ(first->m_element_size, -1);
  // This call first completes the earlier cluster by parsing its blocks up to the next Cluster id,
  // and then loads the cluster found there. That is why the first one now has a size and both of
  // its entries.
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  EXPECT_EQ(first->m_element_size, static_cast<long long>(a.size()));
  EXPECT_EQ(first->GetEntryCount(), 2);
  EXPECT_EQ(f.segment->GetCount(), 2);
  // No end is known: more may come, so the walk keeps asking.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.segment->LoadCluster(pos, len), E_BUFFER_NOT_FULL);
    // The request is a single byte at the current end, the least that can show whether the stream
    // goes on. Repeating the call changes nothing.
    EXPECT_EQ(pos, f.reader->size());
    EXPECT_EQ(len, 1);
    EXPECT_FALSE(f.segment->IsFullyParsed());
  }
  // The failed calls did parse the blocks already there, and the three repetitions did not add the
  // block more than once.
  EXPECT_EQ(f.segment->GetLast()->GetEntryCount(), 1);
  // Once the total is known the last cluster ends with the file.
  f.reader->SetTotalKnown(true);
  EXPECT_EQ(f.segment->LoadCluster(pos, len), 1);
  EXPECT_TRUE(f.segment->IsFullyParsed());
}

// --- Succession ---------------------------------------------------------------------

TEST(ClusterSuccession, ParseNextFromPreloadedClusters) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes empty = ClusterOf(1, Void(1));
  const Bytes b = ClusterOf(2, SB(1, 0, 0x80));
  const Bytes c = ClusterOf(3, SB(1, 0, 0x80));
  // These offsets count from the start of the body, so bodyOff is added wherever the segment is
  // asked.
  const long long offEmpty = static_cast<long long>(a.size());
  const long long offB = offEmpty + static_cast<long long>(empty.size());
  const long long offC = offB + static_cast<long long>(b.size());
  // With nothing else preloaded, and with clusters preloaded on both sides.
  for (bool others : {false, true}) {
    SCOPED_TRACE(others);
    Fixture f(a + empty + b + c);
    const Cluster* pa = f.segment->PreloadClusterAt(f.bodyOff);
    const Cluster* pc = others ? f.segment->PreloadClusterAt(f.bodyOff + offC) : nullptr;
    const Cluster* next = nullptr;
    long long pos;
    int32_t len;
    // The cluster with nothing but a Void is passed over, and the successor is b.
    ASSERT_EQ(f.segment->ParseNext(pa, next, pos, len), 0);
    EXPECT_EQ(next->GetPosition(), f.bodyOff + offB);
    EXPECT_EQ(next->GetIndex(), -1);
    // The found cluster is kept as preloaded beside pa, and beside pc where that exists. The one
    // without blocks does not get a place.
    EXPECT_EQ(f.segment->GetPreloadCount(), others ? 3 : 2);
    const Cluster* again = nullptr;
    // Asking again must give the same object and not add another.
    EXPECT_EQ(f.segment->ParseNext(pa, again, pos, len), 0);
    EXPECT_EQ(again, next);
    EXPECT_EQ(f.segment->PreloadClusterAt(f.bodyOff + offB), next);
    const Cluster* third = nullptr;
    ASSERT_EQ(f.segment->ParseNext(next, third, pos, len), 0);
    // The object that was preloaded before is reused when the search arrives at its position.
    if (others) {
      EXPECT_EQ(third, pc);
    }
    EXPECT_EQ(third->GetPosition(), f.bodyOff + offC);
    const Cluster* none = nullptr;
    // Status 1 with a null pointer is the end of the segment, as opposed to a failure.
    EXPECT_EQ(f.segment->ParseNext(third, none, pos, len), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(f.segment->GetNext(pa), next);  // the synchronous variant agrees
    EXPECT_EQ(f.segment->GetNext(third), nullptr);
    // The walk then finds the same objects.
    EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 0, 1}));
    EXPECT_EQ(f.segment->GetLoadedCluster(1), next);
  }
}

TEST(ClusterSuccession, ParseNextFromLoadedClusters) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  Fixture f(a + b);
  long long pos;
  int32_t len;
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);
  const Cluster* first = f.segment->GetLast();
  // For the last loaded cluster GetNext answers the end-of-stream cluster although b follows in
  // the file; it tells what is loaded, not what exists.
  EXPECT_TRUE(f.segment->GetNext(first)->EOS());  // never loads
  const Cluster* next = nullptr;
  // From the last loaded cluster ParseNext drives the walk one step, so the successor becomes a
  // loaded cluster with an index and not a preloaded one.
  ASSERT_EQ(f.segment->ParseNext(first, next, pos, len), 0);  // loads
  EXPECT_EQ(next, f.segment->GetLast());
  EXPECT_EQ(f.segment->GetNext(first), next);
  const Cluster* again = nullptr;
  EXPECT_EQ(f.segment->ParseNext(first, again, pos, len), 0);
  EXPECT_EQ(again, next);
  EXPECT_EQ(f.segment->ParseNext(next, again, pos, len), 1);
  // The argument is the end-of-stream cluster, which has no position to go on from. This is
  // reported as a wrong call and not as the end.
  EXPECT_EQ(f.segment->ParseNext(f.segment->GetNext(next), again, pos, len), E_PARSE_FAILED);
}

TEST(ClusterSuccession, AnUnknownSizePreloadedClusterNeedsItsEndFirst) {
  const Bytes a = UnknownSizeElement(sid::kCluster, UInt(sid::kTimecode, 0) + SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  Fixture f(a + b);
  const Cluster* pa = f.segment->PreloadClusterAt(f.bodyOff);
  const Cluster* next = nullptr;
  long long pos;
  int32_t len;
  // The search starts where the given cluster ends, and this one has no known end yet. ParseNext
  // does not measure it by itself here, so the caller has to parse it first.
  EXPECT_EQ(f.segment->ParseNext(pa, next, pos, len), E_BAD_FORMAT);
  ParseAll(pa);
  ASSERT_EQ(f.segment->ParseNext(pa, next, pos, len), 0);
  EXPECT_EQ(next->GetPosition(), f.bodyOff + static_cast<long long>(a.size()));
}

TEST(ClusterSuccession, MissingBytesAreNamedAndNothingChanges) {
  const Bytes a = ClusterOf(0, SB(1, 0, 0x80));
  const Bytes b = ClusterOf(1, SB(1, 0, 0x80));
  Fixture f(a + b);
  const Cluster* pa = f.segment->PreloadClusterAt(f.bodyOff);
  const long long offB = f.Abs(f.bodyOff + static_cast<long long>(a.size()));
  const Cluster* next = nullptr;
  long long pos;
  int32_t len;
  // Starts with all of a available and nothing of b, then adds one byte at a time, so that each
  // field of the next header is once cut at each of its bytes.
  for (long long avail = offB; avail < f.reader->size(); ++avail) {
    f.reader->SetAvailable(avail);
    const long long status = f.segment->ParseNext(pa, next, pos, len);
    // The search may succeed before all of b is there.
    if (status == 0) break;
    ASSERT_EQ(status, E_BUFFER_NOT_FULL);
    // The request must reach beyond what is available, or the caller could satisfy it without
    // anything new and loop for ever.
    EXPECT_GT(pos + len, avail);
    // Until the successor is certain nothing is added to the index: pa remains the one preloaded
    // cluster.
    EXPECT_EQ(f.segment->GetPreloadCount(), 1);
  }
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(f.reader->reads_beyond_available(), 0);
}

// --- Tracks over clusters --------------------------------------------------------------

TEST(TrackNavigation, GetFirstAndSeek) {
  // Cluster 0: key 0, delta 40; cluster 1 (1 s): delta 0, key 80 ms in.
  const Bytes c0 = ClusterOf(0, SB(2, 0, 0x80) + SB(1, 0, 0x80) + SB(1, 40, 0));
  // In absolute time: audio at 1000 ms, a video delta at 1000 and a video key frame at 1080.
  const Bytes c1 = ClusterOf(1000, SB(2, 0, 0x80) + SB(1, 0, 0) + SB(1, 80, 0x80));
  Fixture f(c0 + c1);
  const BlockEntry* e = nullptr;
  // GetFirst looks at loaded clusters and does not load any. With none loaded it asks for bytes
  // instead of claiming that the track is empty.
  EXPECT_EQ(f.track(1)->GetFirst(e), E_BUFFER_NOT_FULL);  // nothing loaded yet
  EXPECT_EQ(e, nullptr);
  f.LoadAll();
  ASSERT_EQ(f.track(1)->GetFirst(e), 0);
  // Entry 0 of the cluster is the audio block, so the first entry of the video track is number 1.
  EXPECT_EQ(e->GetIndex(), 1);
  auto SeekMs = [&](uint32_t track, long long ms) {
    const BlockEntry* r = nullptr;
    EXPECT_EQ(f.track(track)->Seek(ms * 1000000, r), 0);
    return r->EOS() ? -1 : r->GetBlock()->GetTime(r->GetCluster()) / 1000000;
  };
  EXPECT_EQ(SeekMs(1, 0), 0);
  // The cluster that begins at 1000 ms is the candidate, but before 1040 it has just a delta for
  // this track, so the seek must go back to the cluster before it.
  EXPECT_EQ(SeekMs(1, 1040), 0);  // the second cluster's key frame comes later
  EXPECT_EQ(SeekMs(1, 1080), 1080);
  // Past the last block a seek gives the last key frame, not the end of the stream.
  EXPECT_EQ(SeekMs(1, 5000), 1080);
  EXPECT_EQ(SeekMs(2, 1500), 1000);
  // For audio any block will do. At 999 ms the second cluster's block has not begun yet, one
  // millisecond short.
  EXPECT_EQ(SeekMs(2, 999), 0);
}

// A block with a negative relative timecode lies before its cluster's
// timecode: a seek to a time between the two finds it.
TEST(TrackNavigation, SeekBeforeAClustersTimecode) {
  // Cluster 0: key 0, delta 40; cluster 1 (2 s): key and audio 500 ms before
  // it, a delta 40 ms after.
  const Bytes c0 = ClusterOf(0, SB(1, 0, 0x80) + SB(2, 0, 0x80) + SB(1, 40, 0));
  // In absolute time: video key and audio at 1500 ms, video delta at 2040, in a cluster whose own
  // timecode is 2000.
  const Bytes c1 = ClusterOf(2000, SB(1, -500, 0x80) + SB(2, -500, 0x80) + SB(1, 40, 0));
  auto SeekMs = [](Fixture& f, uint32_t track, long long ms) {
    const BlockEntry* r = nullptr;
    EXPECT_EQ(f.track(track)->Seek(ms * 1000000, r), 0);
    return r == nullptr || r->EOS() ? -1 : r->GetBlock()->GetTime(r->GetCluster()) / 1000000;
  };
  {
    SCOPED_TRACE("in the first cluster");
    // No earlier cluster exists here, so a search by cluster timecode alone would find nothing at
    // or before 1700 ms.
    Fixture f(c1);
    f.LoadAll();
    for (uint32_t track : {1, 2}) {
      EXPECT_EQ(SeekMs(f, track, 1700), 1500);
      EXPECT_EQ(SeekMs(f, track, 1500), 1500);
      // Past the cluster's timecode the block at 1500 ms is still the answer: the delta at 2040 is
      // not acceptable for video, and audio has nothing later.
      EXPECT_EQ(SeekMs(f, track, 2100), 1500);
    }
  }
  {
    SCOPED_TRACE("in a later cluster");
    Fixture f(c0 + c1);
    f.LoadAll();
    for (uint32_t track : {1, 2}) {
      // Both clusters are candidates for 1700 ms: the timecode 0 lies before it, but the better
      // block is in the cluster that begins at 2000.
      EXPECT_EQ(SeekMs(f, track, 1700), 1500);
      // One millisecond before the early blocks the answer goes back to the first cluster.
      EXPECT_EQ(SeekMs(f, track, 1499), 0);
    }
    EXPECT_EQ(SeekMs(f, 1, 2100), 1500);
  }
}

TEST(TrackNavigation, NoUsableBlockInTheFirstHundredClusters) {
  Bytes clusters;
  // None of these clusters has a video key frame or an audio block; the one key frame stands in
  // the cluster after them.
  for (int i = 0; i < 101; ++i) clusters = clusters + ClusterOf(i, SB(1, 0, 0x00));
  clusters = clusters + ClusterOf(200, SB(1, 0, 0x80));
  Fixture f(clusters);
  f.LoadAll();
  const BlockEntry* e = nullptr;
  // LoadAll has stopped at its cap of 100 statuses, so the walk is not complete. GetFirst
  // nevertheless answers 1 with the end-of-stream entry and not E_BUFFER_NOT_FULL: after a hundred
  // clusters without a usable block it gives up.
  EXPECT_EQ(f.track(1)->GetFirst(e), 1);
  EXPECT_EQ(e, f.track(1)->GetEOS());
  EXPECT_EQ(f.track(2)->GetFirst(e), 1);
}

// --- Cues -----------------------------------------------------------------------------

Bytes CuePointOf(uint64_t time, const Bytes& positions) {
  return Element(sid::kCuePoint, UInt(sid::kCueTime, time) + positions);
}

Bytes Position(uint64_t track, uint64_t pos, int64_t block = -1) {
  // A negative block leaves CueBlockNumber out, so that its default applies. A 0 is written as it
  // stands, which one of the malformed cases uses.
  Bytes p = UInt(sid::kCueTrack, track) + UInt(sid::kCueClusterPosition, pos);
  if (block >= 0) p = p + UInt(sid::kCueBlockNumber, static_cast<uint64_t>(block));
  return Element(sid::kCueTrackPositions, p);
}

// The cue index precedes the first cluster, so ParseHeaders has found it by the time the fixture
// is built. The fixture must be declared before cues, since the pointer is taken from its segment.
struct CuesFixture {
  Fixture f;
  const Cues* cues;
  explicit CuesFixture(const Bytes& cuesPayload)
      : f(Element(sid::kCues, cuesPayload) + ClusterOf(0, SB(1, 0, 0x80))),
        cues(f.segment->GetCues()) {
    EXPECT_NE(cues, nullptr);
  }
  // Milliseconds of the cue point found, -1 if that cue point has no position for the track, -2 if
  // there was no cue point at all.
  long long Find(long long ms, uint32_t track = 1) {
    const CuePoint* cp = nullptr;
    const CuePoint::TrackPosition* tp = nullptr;
    const bool found = cues->Find(ms * 1000000, f.track(track), cp, tp);
    if (cp == nullptr) return -2;
    return found ? cp->GetTime(f.segment.get()) / 1000000 : -1;
  }
};

TEST(Cues, FindGivesTheLastCueAtOrBeforeTheTime) {
  CuesFixture c(CuePointOf(0, Position(1, 10)) + Void(2) + CuePointOf(5000, Position(1, 20, 3)) +
                CuePointOf(10000, Position(1, 30)));
  EXPECT_EQ(c.Find(7000), -2);  // nothing loaded yet
  // Cue points are loaded one per call, and the lookup does not load more by itself.
  ASSERT_TRUE(c.cues->LoadNextCuePoint());
  EXPECT_EQ(c.Find(7000), 0);  // only what is loaded counts
  ASSERT_TRUE(c.cues->LoadNextCuePoint());
  // GetNext hands out loaded cue points only, so a caller that wants to go on has to load the next
  // one first.
  EXPECT_EQ(c.cues->GetNext(c.cues->GetLast()), nullptr);  // the third is preloaded only
  ASSERT_TRUE(c.cues->LoadNextCuePoint());
  // False means that nothing was added, which here is the end of the index.
  EXPECT_FALSE(c.cues->LoadNextCuePoint());
  EXPECT_TRUE(c.cues->IsFullyParsed());
  EXPECT_EQ(c.cues->GetCount(), 3);
  // A cue at exactly the asked time counts. A time before the first cue, here -1 ms, gives the
  // first one, so a seek has a place to start from.
  struct Case {
    long long ms, cue;
  } cases[] = {{7000, 5000}, {10000, 10000}, {12000, 10000}, {0, 0},
               {-1, 0},      {4999, 0},      {5000, 5000}};
  for (const Case& k : cases) EXPECT_EQ(c.Find(k.ms), k.cue) << k.ms;
  // Find chooses the cue point by time alone and looks for the track afterwards; it does not
  // search earlier cue points for one that names the track.
  EXPECT_EQ(c.Find(7000, 2), -1);  // a cue point with no position for the track

  const CuePoint* cp = nullptr;
  const CuePoint::TrackPosition* tp = nullptr;
  ASSERT_TRUE(c.cues->Find(6000000000, c.f.track(1), cp, tp));
  // 6 seconds lies between the cues at 5 and 10, so position 20 and block 3 come from the middle
  // one.
  EXPECT_EQ(tp->m_pos, 20);
  EXPECT_EQ(tp->m_block, 3);
  EXPECT_EQ(cp->GetTimeCode(), 5000);
  ASSERT_TRUE(c.cues->Find(0, c.f.track(1), cp, tp));
  // Block numbers begin at 1, the default when the element is missing.
  EXPECT_EQ(tp->m_block, 1);  // no CueBlockNumber
}

TEST(Cues, EqualTimesResolveToTheLast) {
  // The two cue points with equal times stand once at the very start of the index and once behind
  // an earlier one, so the search meets the tie both at its lower edge and in the middle.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first cue points" : "after another");
    CuesFixture c((first ? Bytes() : CuePointOf(0, Position(1, 5))) +
                  CuePointOf(5000, Position(1, 10)) + CuePointOf(5000, Position(1, 20)));
    while (c.cues->LoadNextCuePoint()) {
    }
    const CuePoint* cp = nullptr;
    const CuePoint::TrackPosition* tp = nullptr;
    ASSERT_TRUE(c.cues->Find(5000000000, c.f.track(1), cp, tp));
    // Position 10 would be the first of the two.
    EXPECT_EQ(tp->m_pos, 20);
  }
}

TEST(Cues, EmptyIntegersAreTheirDefaults) {
  CuesFixture c(Element(
      sid::kCuePoint,
      Element(sid::kCueTime, {}) +
          Element(sid::kCueTrackPositions,
                  Cat({UInt(sid::kCueTrack, 1), UInt(sid::kCueClusterPosition, 4),
                       UInt(sid::kCueBlockNumber, 3), Element(sid::kCueBlockNumber, {})}))));
  // The empty CueTime does not count as a missing one, which would end the index.
  ASSERT_TRUE(c.cues->LoadNextCuePoint());
  const CuePoint* cp = c.cues->GetLast();
  EXPECT_EQ(cp->GetTimeCode(), 0);
  ASSERT_NE(cp->Find(c.f.track(1)), nullptr);
  // Of the two CueBlockNumber elements the later one counts. It is empty and stands for the
  // default of 1, not for 0 and not for the earlier 3.
  EXPECT_EQ(cp->Find(c.f.track(1))->m_block, 1);
}

TEST(Cues, TimeFollowsTheScale) {
  CuesFixture c(CuePointOf(1500, Position(1, 10)));
  ASSERT_TRUE(c.cues->LoadNextCuePoint());
  // 1500 ticks at 1000000 ns each are 1.5 seconds; the scale comes from the segment and is not
  // stored in the cue point.
  EXPECT_EQ(c.cues->GetLast()->GetTime(c.f.segment.get()), 1500000000);
}

// A broken cue point ends the index there; what was loaded stays usable.
TEST(Cues, MalformedCuePointsEndTheIndex) {
  // Stands before and after each broken cue point: the one before must stay loaded, the one after
  // must not be reached.
  const Bytes good = CuePointOf(0, Position(1, 10));
  struct Case {
    const char* name;
    Bytes bad;
  } cases[] = {
      {"no CueTime", Element(sid::kCuePoint, Position(1, 20))},
      {"no CueTrackPositions", Element(sid::kCuePoint, UInt(sid::kCueTime, 5))},
      {"no CueTrack",
       CuePointOf(5, Element(sid::kCueTrackPositions, UInt(sid::kCueClusterPosition, 3)))},
      {"no CueClusterPosition",
       CuePointOf(5, Element(sid::kCueTrackPositions, UInt(sid::kCueTrack, 1)))},
      {"CueBlockNumber 0", CuePointOf(5, Position(1, 20, 0))},
      {"child past the cue point",
       Element(sid::kCuePoint,
               UInt(sid::kCueTime, 5) + LyingElement(sid::kCueTrackPositions, 40, {}))},
      {"time beyond 64-bit ns", CuePointOf(1ULL << 62, Position(1, 20))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CuesFixture c(good + k.bad + good);
    EXPECT_TRUE(c.cues->LoadNextCuePoint());
    // The broken cue point is met here and ends the index. The later call confirms that the
    // loading does not go on with the good one behind it.
    EXPECT_FALSE(c.cues->LoadNextCuePoint());
    EXPECT_TRUE(c.cues->IsFullyParsed());
    EXPECT_FALSE(c.cues->LoadNextCuePoint());
    EXPECT_EQ(c.cues->GetCount(), 1);
    // 100 seconds lies beyond every cue in the file, and the lookup still answers from the one
    // that was loaded.
    EXPECT_EQ(c.Find(100000), 0);
  }
  // A payload that cannot be scanned ends the index at once, with nothing
  // loaded: a caller that loads until IsFullyParsed stops.
  for (const Bytes& broken : {good + LyingElement(sid::kCuePoint, 40, {}),
                              good + LyingElement(sid::kVoid, 40, {}), good + Bytes{0x00}}) {
    CuesFixture c(broken);
    // Although the first two payloads begin with a good cue point, none is loaded: the payload is
    // scanned as a whole before the first is handed out.
    EXPECT_FALSE(c.cues->LoadNextCuePoint());
    EXPECT_TRUE(c.cues->IsFullyParsed());
    EXPECT_EQ(c.cues->GetCount(), 0);
    EXPECT_FALSE(c.cues->LoadNextCuePoint());
  }
  // A non-cue child that ends the payload: the call that walks over it says so.
  CuesFixture v(good + Void(3));
  EXPECT_TRUE(v.cues->LoadNextCuePoint());
  // The Void has not been passed yet, so after its last cue point the index does not count as
  // finished. A caller must be ready for one more call that returns false.
  EXPECT_FALSE(v.cues->IsFullyParsed());
  EXPECT_FALSE(v.cues->LoadNextCuePoint());
  EXPECT_TRUE(v.cues->IsFullyParsed());
}

}  // namespace
