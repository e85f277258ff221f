// Blocks: the header of a SimpleBlock or Block and its lacing.
#include <climits>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

namespace {

// A frame must hold at least one byte, and its length must survive the cast to the 32-bit len of a
// Frame; every lacing mode below relies on this.
bool FitsLength(long long n) {
  return n > 0 && n <= INT32_MAX;
}

}  // namespace

// Only records the extent. The reader is first touched in Parse, and a null m_frames marks a block
// not yet parsed.
Block::Block(long long start, long long size)
    : m_start(start),
      m_size(size),
      m_track(0),
      m_timecode(0),
      m_flags(0),
      m_frames(nullptr),
      m_frame_count(0) {}

Block::~Block() {
  delete[] m_frames;
}

// Changes the top bit alone, so the lacing bits stay. Parse overwrites all the flags, so a call
// before it would be lost.
void Block::SetKey(bool bKey) {
  if (bKey)
    m_flags |= 0x80;
  else
    m_flags &= 0x7F;
}

// Returns 0 or a negative status. A block parses successfully only once, since a non-null m_frames
// is refused; after a failure m_frames is null again, so the same block may be tried anew.
long long Block::Parse(IMkvReader* pReader) {
  if (pReader == nullptr || m_start < 0 || m_size < 0 || m_frames != nullptr) return E_PARSE_FAILED;
  // Tested by subtraction, as the sum itself could overflow.
  if (m_size > INT64_MAX - m_start) return E_BAD_FORMAT;
  const long long stop = m_start + m_size;
  long long pos = m_start;

  int32_t len;
  const long long track = ReadVintWithin(pReader, pos, stop, len);
  if (track < 0) return track;
  if (track == 0) return E_BAD_FORMAT;
  pos += len;

  if (stop - pos < 3) return E_BAD_FORMAT;  // timecode and flags
  unsigned char header[3];
  const int status = internal::ReadStatus(pReader->Read(pos, 3, header));
  if (status < 0) return status;
  pos += 3;

  m_track = track;
  // Big-endian and signed: the bytes FF FE make 0xFFFE, which the cast to short turns into -2, two
  // ticks before the cluster's timecode.
  m_timecode = static_cast<short>(static_cast<uint16_t>((header[0] << 8) | header[1]));
  m_flags = header[2];

  if (GetLacing() == 0) {
    // Without lacing all that remains is one frame; a block that ends right after its flags is
    // refused.
    if (!FitsLength(stop - pos)) return E_BAD_FORMAT;
    m_frames = new (std::nothrow) Frame[1];
    if (m_frames == nullptr) return E_PARSE_FAILED;
    m_frames[0] = Frame{pos, static_cast<int32_t>(stop - pos)};
    m_frame_count = 1;
    return 0;
  }

  const long long result = ParseLaced(pReader, pos, stop);
  // ParseLaced may fail with the array allocated and only some lengths filled in. Dropping it here
  // keeps half-built frames from being seen and lets the destructor and a later Parse work as
  // usual.
  if (result < 0) {
    delete[] m_frames;
    m_frames = nullptr;
    m_frame_count = 0;
  }
  return result;
}

// Expects pos just past the flags. It returns early on errors without freeing anything: Parse, its
// caller, cleans up.
long long Block::ParseLaced(IMkvReader* pReader, long long pos, long long stop) {
  if (pos >= stop) return E_BAD_FORMAT;
  unsigned char countByte;
  int status = internal::ReadByte(pReader, pos, countByte);
  if (status < 0) return status;
  ++pos;

  const int32_t count = countByte + 1;  // 1 to 256
  m_frames = new (std::nothrow) Frame[count];
  if (m_frames == nullptr) return E_PARSE_FAILED;
  m_frame_count = count;

  // Sizes first, positions after the lace header; size is what the frames
  // before the last take, never more than the bytes left, so no sum overflows.
  long long size = 0;
  switch (GetLacing()) {
    case 1:  // Xiph: each size a run of bytes added up until one below 255
      for (int32_t i = 0; i < count - 1; ++i) {
        long long frameSize = 0;
        unsigned char b;
        // The bytes 255, 255, 10 give 520. A size of exactly 255 needs a closing 0 byte, because
        // 255 alone means that more follows.
        do {
          if (pos >= stop) return E_BAD_FORMAT;
          status = internal::ReadByte(pReader, pos, b);
          if (status < 0) return status;
          ++pos;
          frameSize += b;
        } while (b == 255);
        // Later size bytes also use up the room, so the space left is worked out afresh for each
        // frame and may even turn negative, which refuses the block too.
        if (frameSize == 0 || frameSize > stop - pos - size) return E_BAD_FORMAT;
        m_frames[i].len = static_cast<int32_t>(frameSize);
        size += frameSize;
      }
      break;

    case 2: {  // fixed-size: the rest divided evenly
      const long long total = stop - pos;
      // With 300 bytes left and 3 frames each gets 100, and size becomes 200, leaving 100 for the
      // last. An empty rest divides evenly but fails FitsLength.
      if (total % count != 0 || !FitsLength(total / count)) return E_BAD_FORMAT;
      for (int32_t i = 0; i < count - 1; ++i) m_frames[i].len = static_cast<int32_t>(total / count);
      size = total - total / count;
      break;
    }

    case 3: {  // EBML: the first size, then signed differences
      // A lace of one frame codes no size at all: the last frame's is implied.
      if (count == 1) break;
      if (pos >= stop) return E_BAD_FORMAT;
      int32_t len;
      long long frameSize = ReadVintWithin(pReader, pos, stop, len);
      if (frameSize < 0) return frameSize;
      pos += len;
      if (!FitsLength(frameSize) || frameSize > stop - pos) return E_BAD_FORMAT;
      m_frames[0].len = static_cast<int32_t>(frameSize);
      size = frameSize;
      for (int32_t i = 1; i < count - 1; ++i) {
        if (pos >= stop) return E_BAD_FORMAT;
        const long long raw = ReadVintWithin(pReader, pos, stop, len);
        if (raw < 0) return raw;
        pos += len;
        // The stored value is unsigned and shifted by a bias that depends on its coded length: 63
        // for one byte, 8191 for two. After a frame of 500 bytes, a one-byte value of 60 means -3,
        // hence 497. Each difference applies to the frame just before, not to the first.
        const long long bias = (1LL << (7 * len - 1)) - 1;
        frameSize += raw - bias;  // |raw - bias| < 2^55: no overflow
        if (!FitsLength(frameSize) || frameSize > stop - pos - size) return E_BAD_FORMAT;
        m_frames[i].len = static_cast<int32_t>(frameSize);
        size += frameSize;
      }
      break;
    }
  }

  // The last frame takes what the others leave.
  if (pos >= stop) return E_BAD_FORMAT;
  // If 100 bytes follow the lace header and the earlier frames take 30 and 50, the last gets 20. A
  // negative or zero rest is refused.
  const long long last = stop - pos - size;
  if (!FitsLength(last)) return E_BAD_FORMAT;
  m_frames[count - 1].len = static_cast<int32_t>(last);

  // Positions can only be given now, because the frame data starts after the whole run of sizes.
  for (int32_t i = 0; i < count; ++i) {
    m_frames[i].pos = pos;
    pos += m_frames[i].len;
  }
  return pos == stop ? 0 : E_BAD_FORMAT;
}

// Asking the cluster may load its header, and a failed load gives kUnknownTime. A negative result
// is otherwise valid: timecode 0 with offset -5 is -5. Callers must compare with kUnknownTime, not
// test the sign.
long long Block::GetTimeCode(const Cluster* pCluster) const {
  if (pCluster == nullptr) return kUnknownTime;
  const long long tc = pCluster->GetTimeCode();
  if (tc < 0) return kUnknownTime;
  return tc + m_timecode;  // tc is bounded by Cluster::Load
}

// With a scale of 1000000, a cluster at 1000 and an offset of -20 give 980 ticks, or 980000000 ns.
// A cluster without a segment has no scale, so its ticks come back unscaled.
long long Block::GetTime(const Cluster* pCluster) const {
  const long long tc = GetTimeCode(pCluster);
  if (tc == kUnknownTime || pCluster->m_pSegment == nullptr) return tc;
  // At least -32768 ticks, and the bound on cluster timecodes keeps the
  // largest within range: the product fits.
  return tc * internal::TimecodeScale(pCluster->m_pSegment);
}

// --- Block entries -------------------------------------------------------------

SimpleBlock::SimpleBlock(const Cluster* pCluster, int32_t idx, long long start, long long size)
    : m_pCluster(pCluster), m_index(idx), m_block(start, size) {}

// On success the caller owns pEntry; on failure it stays null and the status is passed on, so that
// Cluster can ask for missing bytes and try again.
long long SimpleBlock::Create(const Cluster* pCluster, int32_t idx, long long start, long long size,
                              BlockEntry*& pEntry) {
  pEntry = nullptr;
  if (pCluster == nullptr || pCluster->m_pSegment == nullptr) return E_PARSE_FAILED;
  SimpleBlock* const p = new (std::nothrow) SimpleBlock(pCluster, idx, start, size);
  if (p == nullptr) return E_PARSE_FAILED;
  const long long status = p->m_block.Parse(pCluster->m_pSegment->m_pReader);
  if (status < 0) {
    delete p;
    return status;
  }
  pEntry = p;
  return 0;
}

BlockGroup::BlockGroup(const Cluster* pCluster, int32_t idx)
    : m_pCluster(pCluster),
      m_index(idx),
      m_prevTimeCode(0),
      m_nextTimeCode(0),
      m_duration(-1),
      m_discardPadding(0),
      m_bDiscardPadding(false),
      m_pBlock(nullptr) {}

BlockGroup::~BlockGroup() {
  delete m_pBlock;
}

long long BlockGroup::Create(const Cluster* pCluster, int32_t idx, long long start, long long size,
                             BlockEntry*& pEntry) {
  pEntry = nullptr;
  if (pCluster == nullptr || pCluster->m_pSegment == nullptr) return E_PARSE_FAILED;
  BlockGroup* const p = new (std::nothrow) BlockGroup(pCluster, idx);
  if (p == nullptr) return E_PARSE_FAILED;
  const long long status = p->Parse(pCluster->m_pSegment->m_pReader, start, size);
  if (status < 0) {
    delete p;
    return status;
  }
  pEntry = p;
  return 0;
}

// Children may come in any order, so the key mark is settled only after the loop.
long long BlockGroup::Parse(IMkvReader* pReader, long long start, long long size) {
  if (start < 0 || size < 0 || !internal::FitsAfter(start, size)) return E_BAD_FORMAT;
  bool bSimpleBlock = false, bReferenceBlock = false;
  // Each header is read first: it bounds every child by the group, so that
  // nothing past the group is read.
  internal::Children c(pReader, start, start + size);
  while (c.Next()) {
    if (c.id == id::kReferenceBlock) {
      long long pos = c.pos, status = 0, value;
      if (!MatchSigned(pReader, pos, id::kReferenceBlock, value, &status))
        return internal::Refused(status);
      if (value == 0) return E_BAD_FORMAT;
      // The sign tells an earlier frame from a later one. Each direction keeps its last reference,
      // clamped to 16 bits: -40000 is stored as -32768.
      if (value < 0)
        m_prevTimeCode = static_cast<short>(value < SHRT_MIN ? SHRT_MIN : value);
      else
        m_nextTimeCode = static_cast<short>(value > SHRT_MAX ? SHRT_MAX : value);
      bReferenceBlock = true;
    } else if (c.id == id::kBlockDuration) {
      // No default: an empty one is 0.
      long long pos = c.pos, status = 0;
      if (!MatchUnsigned(pReader, pos, id::kBlockDuration, m_duration, &status))
        return internal::Refused(status);
    } else if (c.id == id::kDiscardPadding) {
      long long pos = c.pos, status = 0;
      if (!MatchSigned(pReader, pos, id::kDiscardPadding, m_discardPadding, &status))
        return internal::Refused(status);
      m_bDiscardPadding = true;
    } else if (c.id == id::kBlock || c.id == id::kSimpleBlock) {
      if (m_pBlock != nullptr) return E_BAD_FORMAT;
      // Stored in the member before it is parsed, so that the group's destructor frees it if the
      // parse fails.
      m_pBlock = new (std::nothrow) Block(c.payload, c.size);
      if (m_pBlock == nullptr) return E_PARSE_FAILED;
      const long long status = m_pBlock->Parse(pReader);
      if (status < 0) return status;
      bSimpleBlock = c.id == id::kSimpleBlock;
    }
  }
  // The loop also stops on an error, which only the status tells from the end of the group.
  if (c.status < 0) return c.status;
  if (m_pBlock == nullptr) return E_BAD_FORMAT;
  // A SimpleBlock child says for itself whether it is a key frame.
  if (!bSimpleBlock) m_pBlock->SetKey(!bReferenceBlock);
  return 0;
}

}  // namespace mkvparser
