// Blocks: header fields and the four lacing modes resolved into frame tables;
// the children of a BlockGroup beside its block.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// A block payload: track number, relative timecode, flags, lace header,
// then `data` bytes of frame data.
Bytes BlockPayload(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& laceHeader,
                   size_t data) {
  // Shifting the unsigned copy keeps a negative timecode's bit pattern intact: -5 becomes 0xFFFB
  // and is stored high byte first as FF FB.
  const uint16_t tc = static_cast<uint16_t>(timecode);
  // With a one-byte track number the fixed header is 4 bytes (track 1, timecode 2, flags 1); the
  // expected frame positions below are counted from that.
  return Cat({Vint(track),
              Bytes{static_cast<uint8_t>(tc >> 8), static_cast<uint8_t>(tc & 0xFF), flags},
              laceHeader, Bytes(data, 0x5A)});
}

// The lacing mode sits in bits 1 and 2 of the flags byte, so these are 0x02, 0x04 and 0x06,
// leaving the key bit 0x80 and the invisible bit 0x08 clear.
const uint8_t kXiph = 1 << 1, kFixed = 2 << 1, kEbml = 3 << 1;

// The payload sits after some leading bytes, so that positions are absolute.
const long long kStart = 20;

// On a failed parse lens stays empty and firstPos stays -1; both mean something only when status
// is 0.
struct Parsed {
  long long status;
  std::vector<long long> lens;
  long long firstPos;
};

// Parses a payload placed at kStart and checks the invariants every good frame table shares, so
// that the callers compare only the lengths and the first position.
Parsed ParseAt(const Bytes& payload) {
  MemReader reader(Bytes(kStart, 0xEE) + payload);
  Block block(kStart, static_cast<long long>(payload.size()));
  Parsed p{block.Parse(&reader), {}, -1};
  // Checked before the early return, so that a malformed block, too, must be refused without
  // reading past the bytes there are.
  EXPECT_EQ(reader.reads_beyond_available(), 0);
  if (p.status != 0) return p;

  // Whatever the lacing, the frames are contiguous and fill the payload.
  long long pos = block.GetFrame(0).pos;
  p.firstPos = pos;
  for (int32_t i = 0; i < block.GetFrameCount(); ++i) {
    const Block::Frame& f = block.GetFrame(i);
    EXPECT_EQ(f.pos, pos) << "frame " << i;
    EXPECT_GT(f.len, 0) << "frame " << i;
    pos += f.len;
    p.lens.push_back(f.len);
  }
  // The last frame has to end exactly where the payload does; a size field taken as frame data, or
  // a lost remainder, would show here.
  EXPECT_EQ(pos, kStart + static_cast<long long>(payload.size()));
  return p;
}

// The count byte holds the number of frames minus one, and the last size is not coded. Xiph {2,
// 255, 0, 10} is three frames: 255+0, then 10, then the remaining 7, starting after 4+4 header
// bytes. An EBML delta is the coded value minus half its range: 0xC0 carries 64, minus 63 gives
// +1, and 0x5F9B carries 8091, minus 8191 gives -100, so 300 is followed by 200.
TEST(Block, FrameTables) {
  struct Case {
    const char* what;
    Bytes payload;
    std::vector<long long> lens;
    long long firstPos;
  } const cases[] = {
      {"unlaced, 1-byte track", BlockPayload(1, 0, 0x80, {}, 96), {96}, kStart + 4},
      {"unlaced, 2-byte track", BlockPayload(200, 0, 0x80, {}, 10), {10}, kStart + 5},
      {"Xiph, sizes 255+0 and 10, the last takes the rest",
       BlockPayload(1, 0, kXiph, {2, 255, 0, 10}, 255 + 10 + 7),
       {255, 10, 7},
       kStart + 8},
      {"Xiph, one frame", BlockPayload(1, 0, kXiph, {0}, 50), {50}, kStart + 5},
      {"fixed, four frames of 100",
       BlockPayload(1, 0, kFixed, {3}, 400),
       {100, 100, 100, 100},
       kStart + 5},
      {"EBML, 1 then +1, the last the rest",
       BlockPayload(1, 0, kEbml, {2, 0x81, 0xC0}, 1 + 2 + 9),
       {1, 2, 9},
       kStart + 7},
      {"EBML, negative delta in two bytes",
       BlockPayload(1, 0, kEbml, Cat({{2}, Vint(300, 2), {0x5F, 0x9B}}), 300 + 200 + 5),
       {300, 200, 5},
       kStart + 9},
      {"EBML, one frame codes no size", BlockPayload(1, 0, kEbml, {0}, 30), {30}, kStart + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = ParseAt(c.payload);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.lens, c.lens);
    EXPECT_EQ(p.firstPos, c.firstPos);
  }
}

// The largest count byte stands for 256 frames, one more than a byte can hold; 768 bytes shared
// among them give 3 each.
TEST(Block, CountByte255GivesTheMostFrames) {
  const Parsed p = ParseAt(BlockPayload(1, 0, kFixed, {255}, 256 * 3));
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.lens, std::vector<long long>(256, 3));
}

TEST(Block, HeaderFields) {
  // The flags byte is 0x8A: key, invisible and Xiph together. Two frames share the 10 data bytes,
  // 4 by the lace and 6 left over.
  const Bytes payload = BlockPayload(5, -5, 0x80 | 0x08 | kXiph, {1, 4}, 10);
  MemReader reader(payload);
  Block block(0, static_cast<long long>(payload.size()));
  ASSERT_EQ(block.Parse(&reader), 0);
  EXPECT_EQ(block.GetTrackNumber(), 5);
  EXPECT_TRUE(block.IsKey());
  EXPECT_TRUE(block.IsInvisible());
  EXPECT_EQ(block.GetLacing(), 1);
  EXPECT_EQ(block.GetFrameCount(), 2);

  // Changing the key flag must touch that one bit: the invisible flag and the lacing mode are read
  // again afterwards.
  block.SetKey(false);
  EXPECT_FALSE(block.IsKey());
  EXPECT_TRUE(block.IsInvisible());
  EXPECT_EQ(block.GetLacing(), 1);
  block.SetKey(true);
  EXPECT_TRUE(block.IsKey());
}

// An unlaced block needs only its header: the frame data may still be
// missing when the block is parsed.
TEST(Block, UnlacedReadsOnlyTheHeader) {
  const Bytes payload = BlockPayload(1, 0, 0x80, {}, 5000);
  MemReader reader(payload);
  // Four bytes are exactly the track, timecode and flags.
  reader.SetAvailable(4);
  Block block(0, static_cast<long long>(payload.size()));
  ASSERT_EQ(block.Parse(&reader), 0);
  // The length comes from the block's size minus its header, 5004 - 4, not from reading the data.
  EXPECT_EQ(block.GetFrame(0).len, 5000);
  EXPECT_EQ(reader.reads_beyond_available(), 0);
}

// Each payload breaks one rule. Some by number: 0x85 then 0xBA codes 5 and then 58 - 63 = -5, a
// frame of 0 bytes; 0x8A takes all 10 bytes and leaves none for the last frame; 0x40 announces a
// two-byte size field of which one byte is there; three fixed frames cannot share 10 bytes evenly.
TEST(Block, MalformedBlocksAreRejected) {
  struct Case {
    const char* what;
    Bytes payload;
  } const cases[] = {
      {"track number 0", BlockPayload(0, 0, 0x80, {}, 10)},
      {"too short for timecode and flags", Bytes{0x81, 0x00, 0x00}},
      {"unlaced without frame data", BlockPayload(1, 0, 0x80, {}, 0)},
      {"laced without a count byte", BlockPayload(1, 0, kXiph, {}, 0)},
      {"Xiph sizes beyond the payload", BlockPayload(1, 0, kXiph, {1, 200}, 100)},
      {"Xiph sizes leave nothing for the last", BlockPayload(1, 0, kXiph, {1, 10}, 10)},
      {"Xiph size run never ends", BlockPayload(1, 0, kXiph, Cat({{1}, Bytes(8, 255)}), 0)},
      {"Xiph frame of 0 bytes", BlockPayload(1, 0, kXiph, {2, 0, 5}, 10)},
      {"fixed, not a multiple", BlockPayload(1, 0, kFixed, {2}, 10)},
      {"fixed, nothing left", BlockPayload(1, 0, kFixed, {1}, 0)},
      {"EBML first size 0", BlockPayload(1, 0, kEbml, {1, 0x80}, 10)},
      {"EBML first size beyond the payload", BlockPayload(1, 0, kEbml, {1, 0x8F}, 10)},
      {"EBML first size beyond 32 bits",
       BlockPayload(1, 0, kEbml, Cat({{1}, Vint(1ULL << 33, 5)}), 10)},
      {"EBML delta down to 0", BlockPayload(1, 0, kEbml, {2, 0x85, 0xBA}, 20)},
      {"EBML sizes leave nothing for the last", BlockPayload(1, 0, kEbml, {1, 0x8A}, 10)},
      {"EBML size field cut off", BlockPayload(1, 0, kEbml, {1, 0x40}, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ParseAt also verifies that the refusal came without a read past the payload.
    EXPECT_EQ(ParseAt(c.payload).status, E_BAD_FORMAT);
  }
}

TEST(Block, SizesThatOverflowPositionsAreRejected) {
  MemReader reader(BlockPayload(1, 0, 0x80, {}, 10));
  // Start 8 plus this size would be INT64_MAX + 4, so the end cannot be computed by plain
  // addition.
  Block huge(8, INT64_MAX - 4);
  EXPECT_EQ(huge.Parse(&reader), E_BAD_FORMAT);
  // Here the end is representable, but the single frame would be 2^31 + 6 bytes long, more than a
  // signed 32-bit length holds.
  Block beyond32(0, (1LL << 31) + 10);
  EXPECT_EQ(beyond32.Parse(&reader), E_BAD_FORMAT);
}

TEST(Block, ReaderFailuresArePassedUp) {
  const Bytes payload = BlockPayload(1, 0, kXiph, {2, 255, 3, 4}, 300);
  // The failing byte is in turn the track number, the second timecode byte, the lace count and the
  // second byte of the first Xiph size (255 + 3).
  for (long long at : {0LL, 2LL, 4LL, 6LL}) {
    SCOPED_TRACE(at);
    MemReader reader(payload);
    reader.FailReadsAt(at, -50);
    Block block(0, static_cast<long long>(payload.size()));
    EXPECT_EQ(block.Parse(&reader), -50);
    // A block whose parse failed part-way must not show a half-built frame table.
    EXPECT_EQ(block.GetFrameCount(), 0);
  }
}

// --- BlockGroup ------------------------------------------------------------------

TEST(BlockGroup, DurationDiscardPaddingAndAdditions) {
  const Bytes frame = {0xB1, 0xB2, 0xB3};
  // The flags byte is 0, and yet the block is expected to be a key frame below: inside a group
  // that follows from the missing ReferenceBlock.
  const Bytes block = Element(sid::kBlock, Cat({{0x81, 0, 0, 0x00}, frame}));
  // Alpha data as a muxer stores it beside a VP9 frame; the second one holds
  // what would read as a second Block if it were taken for the group's own.
  const Bytes additions =
      Element(sid::kBlockAdditions,
              Element(sid::kBlockMore,
                      UInt(sid::kBlockAddID, 1) + Bin(sid::kBlockAdditional, Bytes(16, 0x86))));
  const Bytes blockInside = Element(sid::kBlockAdditions, Element(sid::kBlock, {0x81, 0, 0, 0, 7}));
  // A duration of -1 means that no BlockDuration was there, which differs from the 0 an empty
  // element gives. The defaults serve the failing cases, where these values are not looked at.
  struct Case {
    const char* what;
    Bytes children;
    long long status;
    long long duration = -1;
    bool bDiscard = false;
    long long discard = 0;
  } const cases[] = {
      {"neither", block, 0, -1, false, 0},
      {"both", Cat({UInt(sid::kBlockDuration, 20), block, SInt(sid::kDiscardPadding, 6500000, 3)}),
       0, 20, true, 6500000},
      {"padding at the start: negative, as stored", block + SInt(sid::kDiscardPadding, -2500000, 4),
       0, -1, true, -2500000},
      {"the extremes of 8 bytes",
       Cat({block, UInt(sid::kBlockDuration, INT64_MAX, 8),
            SInt(sid::kDiscardPadding, INT64_MIN, 8)}),
       0, INT64_MAX, true, INT64_MIN},
      {"empty ones are 0, and present",
       Cat({Element(sid::kBlockDuration, {}), Element(sid::kDiscardPadding, {}), block}), 0, 0,
       true, 0},
      {"repeated: the later value",
       Cat({UInt(sid::kBlockDuration, 5), SInt(sid::kDiscardPadding, 1, 1), block,
            UInt(sid::kBlockDuration, 7), SInt(sid::kDiscardPadding, -1, 1)}),
       0, 7, true, -1},
      {"BlockAdditions before and after the block", Cat({additions, block, blockInside}), 0, -1,
       false, 0},
      {"BlockDuration of 2^63", block + UInt(sid::kBlockDuration, 1ULL << 63), E_BAD_FORMAT},
      {"BlockDuration of 9 bytes", block + Bin(sid::kBlockDuration, Bytes(9, 0)), E_BAD_FORMAT},
      {"DiscardPadding of 9 bytes", block + Bin(sid::kDiscardPadding, Bytes(9, 0)), E_BAD_FORMAT},
      {"DiscardPadding crossing the group", block + LyingElement(sid::kDiscardPadding, 4, {1}),
       E_BAD_FORMAT},
      {"BlockAdditions crossing the group",
       LyingElement(sid::kBlockAdditions, 40, additions) + block, E_BAD_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The group's payload at kStart, then bytes a child crossing it would read.
    MemReader reader(Cat({Bytes(kStart, 0xEE), c.children, Bytes(64, 0x80)}));
    // Segment and cluster are there as parents for the entry; neither is parsed from the reader's
    // bytes.
    Segment segment(&reader, 0, -1);
    const std::unique_ptr<Cluster> cluster(Cluster::Create(&segment, 0, 0));
    ASSERT_NE(cluster, nullptr);
    BlockEntry* pEntry = nullptr;
    ASSERT_EQ(BlockGroup::Create(cluster.get(), 0, kStart,
                                 static_cast<long long>(c.children.size()), pEntry),
              c.status);
    // The caller owns the created entry.
    const std::unique_ptr<BlockEntry> entry(pEntry);
    EXPECT_EQ(reader.reads_beyond_available(), 0);
    if (c.status != 0) {
      // A failed Create leaves the caller's pointer null, so there is nothing to delete.
      EXPECT_EQ(pEntry, nullptr);
      continue;
    }
    const BlockGroup* g = entry->GetBlockGroup();
    ASSERT_EQ(g, entry.get());
    EXPECT_EQ(g->GetBlockDuration(), c.duration);
    EXPECT_EQ(g->HasDiscardPadding(), c.bDiscard);
    // The value is compared only when present, because 0 is also a valid stored padding.
    if (c.bDiscard) {
      EXPECT_EQ(g->GetDiscardPadding(), c.discard);
    }
    // The block's one frame is what plays, whatever sits beside it.
    const Block* b = g->GetBlock();
    ASSERT_EQ(b->GetFrameCount(), 1);
    // Reading through the frame's position and length shows that the table points at the Block's
    // data and not at the additions beside it.
    Bytes got(static_cast<size_t>(b->GetFrame(0).len));
    ASSERT_EQ(reader.Read(b->GetFrame(0).pos, b->GetFrame(0).len, got.data()), 0);
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(b->IsKey()) << "no ReferenceBlock";
  }
}

// GetBlockGroup tells the kinds of entry apart without a cast: a SimpleBlock and the end-of-stream
// entry both answer null.
TEST(BlockGroup, OnlyAGroupIsOne) {
  const Bytes payload = {0x81, 0, 0, 0x80, 7};
  MemReader reader(payload);
  Segment segment(&reader, 0, -1);
  const std::unique_ptr<Cluster> cluster(Cluster::Create(&segment, 0, 0));
  BlockEntry* pEntry = nullptr;
  ASSERT_EQ(
      SimpleBlock::Create(cluster.get(), 0, 0, static_cast<long long>(payload.size()), pEntry), 0);
  const std::unique_ptr<BlockEntry> entry(pEntry);
  EXPECT_EQ(entry->GetBlockGroup(), nullptr);
  Track::EOSBlock eos;
  EXPECT_EQ(eos.GetBlockGroup(), nullptr);
}

}  // namespace
