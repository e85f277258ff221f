// Clusters: header and Timecode, block entries one at a time, and the lookups
// by index and by track and time.
#include <climits>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

using internal::Bounds;
using internal::ElementHeader;
using internal::FitsAfter;
using internal::GetLength;
using internal::kPastEnd;
using internal::ReadHeader;
using internal::SegmentStop;

namespace {

bool ZeroOrEndsCluster(long long id) {
  return id == 0 || internal::EndsCluster(id);
}

bool IsBlock(long long id) {
  return id == id::kSimpleBlock || id == id::kBlockGroup;
}

// Block times are the cluster's timecode plus a signed 16-bit offset, times the
// scale; a cluster timecode beyond this would make some of them overflow.
long long MaxClusterTimecode(long long scale) {
  return LLONG_MAX / scale - 32768;
}

}  // namespace

Cluster::Cluster()
    : m_pSegment(nullptr),
      m_element_start(0),
      m_index(0),
      m_pos(0),
      m_element_size(0),
      m_timecode(0),
      m_entries(nullptr),
      m_entries_size(0),
      m_entries_count(0) {}

Cluster::Cluster(Segment* pSegment, int32_t idx, long long element_start)
    : m_pSegment(pSegment),
      m_element_start(element_start),
      m_index(idx),
      m_pos(element_start),
      m_element_size(-1),
      m_timecode(-1),
      m_entries(nullptr),
      m_entries_size(0),
      m_entries_count(-1) {}

Cluster::~Cluster() {
  for (int32_t i = 0; i < m_entries_count; ++i) delete m_entries[i];
  // The array may exist without entries: it is allocated before the first.
  delete[] m_entries;
}

Cluster* Cluster::Create(Segment* pSegment, int32_t idx, long long off) {
  if (pSegment == nullptr || !FitsAfter(pSegment->m_start, off)) return nullptr;
  return new (std::nothrow) Cluster(pSegment, idx, pSegment->m_start + off);
}

long long Cluster::GetPosition() const {
  return m_pSegment != nullptr ? m_element_start - m_pSegment->m_start : 0;
}

long long Cluster::GetTimeCode() const {
  if (m_timecode < 0 && m_pSegment != nullptr) {
    long long pos;
    int32_t len;
    Load(pos, len);
  }
  return m_timecode;
}

long long Cluster::GetTime() const {
  const long long tc = GetTimeCode();
  if (tc < 0 || m_pSegment == nullptr) return tc;
  return tc * internal::TimecodeScale(m_pSegment);  // bounded by Load
}

long long Cluster::HasBlockEntries(const Segment* pSegment, long long off, long long& pos,
                                   int32_t& len) {
  if (pSegment == nullptr || off < 0) return E_PARSE_FAILED;
  IMkvReader* const pReader = pSegment->m_pReader;
  long long total, avail;
  long long status = GetLength(pReader, total, avail);
  if (status < 0) return status;
  if (!FitsAfter(pSegment->m_start, off)) return E_BAD_FORMAT;
  pos = pSegment->m_start + off;
  if (total >= 0 && pos >= total) return 0;
  const long long segmentStop = SegmentStop(pSegment);

  ElementHeader h;
  status =
      ReadHeader(pReader, pos, len, Bounds{segmentStop, total, avail}, h, internal::NotCluster);
  if (status == kPastEnd) return 0;
  if (status != 0) return status;
  if (h.bStopped) return -1;
  pos += h.len;
  if (h.size == 0) return 0;

  // A cluster ends at the latest with the segment, or with the file: a cut
  // one still holds the blocks before the cut.
  const long long clusterStop = h.bUnknownSize ? -1 : pos + h.size;
  const long long limit = clusterStop >= 0 ? clusterStop : segmentStop;
  const long long end = limit >= 0 && (total < 0 || limit < total) ? limit : total;
  const Bounds bounds{limit, total, avail};

  for (;;) {
    if (end >= 0 && pos >= end) return 0;
    status = ReadHeader(pReader, pos, len, bounds, h, internal::EndsCluster);
    if (status == kPastEnd) return 0;
    if (status != 0) return status;
    if (h.bStopped) return 0;
    pos += h.len;
    if (h.size == 0) continue;
    if (h.bUnknownSize) return E_BAD_FORMAT;
    // A block cut off by the end of the file is no entry, and none follows.
    if (IsBlock(h.id)) return total >= 0 && h.size > total - pos ? 0 : 1;
    pos += h.size;
  }
}

long long Cluster::Load(long long& pos, int32_t& len) const {
  if (m_pSegment == nullptr) return E_PARSE_FAILED;
  if (m_timecode >= 0) return 0;
  IMkvReader* const pReader = m_pSegment->m_pReader;
  long long total, avail;
  long long status = GetLength(pReader, total, avail);
  if (status < 0) return status;
  const long long segmentStop = SegmentStop(m_pSegment);

  pos = m_pos;
  ElementHeader h;
  status =
      ReadHeader(pReader, pos, len, Bounds{segmentStop, total, avail}, h, internal::NotCluster);
  // A cluster cut off by the end of the file has no usable header.
  if (status == kPastEnd) return E_BAD_FORMAT;
  if (status != 0) return status;
  if (h.bStopped || h.size == 0) return E_BAD_FORMAT;
  pos += h.len;

  const long long clusterStop = h.bUnknownSize ? -1 : pos + h.size;
  const long long limit = clusterStop >= 0 ? clusterStop : segmentStop;
  const long long end = limit >= 0 ? limit : total;
  const Bounds bounds{limit, total, avail};

  const long long maxTimecode = MaxClusterTimecode(internal::TimecodeScale(m_pSegment));
  long long timecode = -1, newPos = -1;
  bool bBlock = false;
  for (;;) {
    if (end >= 0 && pos >= end) break;
    status = ReadHeader(pReader, pos, len, bounds, h, ZeroOrEndsCluster);
    // Cut off by the end of the file before a block: refused below.
    if (status == kPastEnd) break;
    if (status != 0) return status;
    if (h.id == 0) return E_BAD_FORMAT;
    if (h.bStopped) break;
    if (h.bUnknownSize) return E_BAD_FORMAT;
    pos += h.len;
    const long long size = h.size;

    if (h.id == id::kTimecode) {
      // An empty Timecode is 0, the value of an integer with no default.
      if (size > 8) return E_BAD_FORMAT;
      len = static_cast<int32_t>(size);
      if (total >= 0 && size > total - pos) return E_BAD_FORMAT;
      if (size > avail - pos) return E_BUFFER_NOT_FULL;
      // Read unsigned: eight bytes of 0xFF are a value too large, not a status.
      unsigned long long value;
      if ((status = internal::ReadBigEndian(pReader, pos, size, value)) < 0) return status;
      if (value > static_cast<unsigned long long>(maxTimecode)) return E_BAD_FORMAT;
      timecode = static_cast<long long>(value);
      newPos = pos + size;
    } else if (size == 0) {
      continue;
    } else if (IsBlock(h.id)) {
      bBlock = true;
      break;
    }
    pos += size;
  }
  if (timecode < 0 || !bBlock) return E_BAD_FORMAT;

  m_pos = newPos;
  m_timecode = timecode;
  if (clusterStop >= 0) m_element_size = clusterStop - m_element_start;
  return 0;
}

long long Cluster::Parse(long long& pos, int32_t& len) const {
  long long status = Load(pos, len);
  if (status < 0) return status;
  IMkvReader* const pReader = m_pSegment->m_pReader;
  long long total, avail;
  if ((status = GetLength(pReader, total, avail)) < 0) return status;

  const bool bKnownSize = m_element_size >= 0;
  const long long clusterStop = bKnownSize ? m_element_start + m_element_size : -1;
  const long long segmentStop = SegmentStop(m_pSegment);
  const long long limit = bKnownSize ? clusterStop : segmentStop;
  // A cluster whose stated end lies past the end of the file is cut off:
  // it ends with the last block the file holds whole, as one of unknown
  // size does.
  const Bounds bounds{limit, total, avail};

  auto Finished = [&]() -> long long {
    if (m_entries_count > 0 && total >= 0) {
      const Block* const pLast = m_entries[m_entries_count - 1]->GetBlock();
      if (pLast->m_start > total || pLast->m_size > total - pLast->m_start) return E_PARSE_FAILED;
    }
    return 1;
  };

  if (bKnownSize && m_pos >= clusterStop) return Finished();
  pos = m_pos;

  for (;;) {
    if (bKnownSize && pos >= clusterStop) break;
    if (total >= 0 && pos >= total) {
      m_element_size = pos - m_element_start;
      break;
    }
    if (!bKnownSize && segmentStop >= 0 && pos >= segmentStop) {
      m_element_size = pos - m_element_start;
      break;
    }

    const long long idpos = pos;
    ElementHeader h;
    status = ReadHeader(pReader, pos, len, bounds, h, ZeroOrEndsCluster);
    if (status == kPastEnd) {
      m_element_size = idpos - m_element_start;
      break;
    }
    if (status != 0) return status;
    if (h.id == 0) return E_BAD_FORMAT;
    if (h.bStopped) {
      // Inside a cluster of known size this is a broken file, not an end.
      if (bKnownSize) return E_BAD_FORMAT;
      m_element_size = idpos - m_element_start;
      break;
    }
    if (h.bUnknownSize) return E_BAD_FORMAT;
    pos += h.len;
    const long long size = h.size;
    if (size == 0) continue;

    const long long blockStop = pos + size;
    if (total >= 0 && blockStop > total) {
      m_element_size = total - m_element_start;
      pos = total;
      break;
    }
    if (!bKnownSize && blockStop > avail) {
      // The end of a cluster of unknown size is only known element by element.
      if (size > INT32_MAX) return E_BAD_FORMAT;
      len = static_cast<int32_t>(size);
      return E_BUFFER_NOT_FULL;
    }
    if (h.id == id::kBlockGroup) return ParseBlockGroup(size, total, avail, pos, len);
    if (h.id == id::kSimpleBlock) return ParseSimpleBlock(size, avail, pos, len);
    pos += size;
  }

  m_pos = pos;
  return Finished();
}

// The availability of a block header (track number, timecode, flags) at pos,
// within stop; the header itself is checked when the block is parsed. The
// flags byte, or a status with [outPos, outPos + len) on E_BUFFER_NOT_FULL.
long long Cluster::CheckBlockHeader(long long pos, long long stop, long long avail,
                                    long long& outPos, int32_t& len) const {
  IMkvReader* const pReader = m_pSegment->m_pReader;
  outPos = pos;
  long long track;
  long long status = internal::ReadField(pReader, pos, Bounds{stop, -1, avail}, track, len);
  if (status != 0) return status;
  pos += len;
  outPos = pos;
  len = 3;  // timecode and flags
  if (stop - pos < 3) return E_BAD_FORMAT;
  if (pos + 3 > avail) return E_BUFFER_NOT_FULL;
  unsigned char flags;
  if ((status = internal::ReadByte(pReader, pos + 2, flags)) < 0) return status;
  // A block needs at least one byte of data.
  if (pos + 3 >= stop) return E_BAD_FORMAT;
  return flags;
}

long long Cluster::ParseSimpleBlock(long long block_size, long long avail, long long& pos,
                                    int32_t& len) const {
  const long long blockStart = pos;
  const long long blockStop = pos + block_size;

  long long headerPos;
  const long long flags = CheckBlockHeader(pos, blockStop, avail, headerPos, len);
  if (flags < 0) {
    pos = headerPos;
    return flags;
  }
  // A laced block is resolved at once, so all of it must be there; an unlaced
  // one needs only its header.
  if (((flags >> 1) & 3) != 0 && blockStop > avail) {
    if (block_size > INT32_MAX) return E_BAD_FORMAT;
    pos = blockStart;
    len = static_cast<int32_t>(block_size);
    return E_BUFFER_NOT_FULL;
  }
  const long long status = CreateEntry(id::kSimpleBlock, blockStart, block_size);
  if (status == E_BUFFER_NOT_FULL) {
    pos = blockStart;
    len = block_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(block_size);
  }
  return status;
}

long long Cluster::ParseBlockGroup(long long payload_size, long long total, long long avail,
                                   long long& pos, int32_t& len) const {
  const long long payloadStart = pos;
  const long long payloadStop = pos + payload_size;
  if (total >= 0 && payloadStop > total) return E_BAD_FORMAT;
  if (payload_size > INT32_MAX) return E_BAD_FORMAT;  // cannot be asked for in one piece
  if (payloadStop > avail) {
    len = static_cast<int32_t>(payload_size);
    return E_BUFFER_NOT_FULL;
  }
  // The whole group is available: its parse checks every child.
  const long long status = CreateEntry(id::kBlockGroup, payloadStart, payload_size);
  if (status == E_BUFFER_NOT_FULL) len = static_cast<int32_t>(payload_size);
  return status;
}

long long Cluster::CreateEntry(uint32_t id, long long start, long long size) const {
  const int32_t idx = m_entries_count < 0 ? 0 : m_entries_count;
  if (m_entries == nullptr || idx >= m_entries_size) {
    if (m_entries_size > INT32_MAX / 2) return E_PARSE_FAILED;
    // Small first, doubling: a cluster costs what its blocks need, not 8 KB
    // of pointers each (a file of tiny clusters would otherwise make the
    // parser hold hundreds of times its own size). 16 doubles to 1024 and
    // 2048 at the same entries as a first array of 1024 would.
    const int32_t capacity = m_entries == nullptr ? 16 : 2 * m_entries_size;
    if (!internal::Reallocate(m_entries, idx, capacity)) return E_PARSE_FAILED;
    m_entries_size = capacity;
  }

  BlockEntry* pEntry = nullptr;
  long long status = id == id::kSimpleBlock ? SimpleBlock::Create(this, idx, start, size, pEntry)
                                            : BlockGroup::Create(this, idx, start, size, pEntry);
  if (status < 0) return status;

  // Blocks of tracks that are not played (subtitles) stay entries: cue block
  // numbers count them, and every caller picks its blocks by track number.
  // A block before time zero is a time like any other.
  m_entries[idx] = pEntry;
  m_entries_count = idx + 1;
  m_pos = start + size;
  return 0;
}

long long Cluster::GetEntry(int32_t index, const BlockEntry*& pEntry) const {
  pEntry = nullptr;
  if (index < 0) return -1;
  const int32_t count = m_entries_count < 0 ? 0 : m_entries_count;
  if (index < count) {
    pEntry = m_entries[index];
    return 1;
  }
  if (m_element_size < 0 || m_timecode < 0) return E_BUFFER_NOT_FULL;
  return m_pos >= m_element_start + m_element_size ? 0 : E_BUFFER_NOT_FULL;
}

const BlockEntry* Cluster::GetFirst() const {
  if (m_entries_count <= 0) {
    long long pos;
    int32_t len;
    if (Parse(pos, len) < 0) return nullptr;
    if (m_entries_count <= 0) return nullptr;
  }
  return m_entries[0];
}

const BlockEntry* Cluster::GetNext(const BlockEntry* pEntry) const {
  if (pEntry == nullptr) return nullptr;
  const int32_t idx = pEntry->GetIndex();
  if (idx < 0 || idx >= m_entries_count || m_entries[idx] != pEntry) return nullptr;
  if (idx + 1 >= m_entries_count) {
    long long pos;
    int32_t len;
    if (Parse(pos, len) != 0) return nullptr;
  }
  return idx + 1 < m_entries_count ? m_entries[idx + 1] : nullptr;
}

const BlockEntry* Cluster::GetEntry(const Track* pTrack, long long time_ns) const {
  const BlockEntry* pResult;
  return FindEntry(pTrack, time_ns, pResult) < 0 ? nullptr : pResult;
}

long long Cluster::FindEntry(const Track* pTrack, long long time_ns,
                             const BlockEntry*& pResult) const {
  pResult = nullptr;
  if (pTrack == nullptr) return E_PARSE_FAILED;
  pResult = pTrack->GetEOS();
  if (EOS()) return 0;

  for (int32_t i = 0;; ++i) {
    while (i >= m_entries_count) {
      long long pos;
      int32_t len;
      const long long status = Parse(pos, len);
      if (status < 0) {
        pResult = nullptr;
        return status;
      }
      if (status > 0) return 0;
    }
    const BlockEntry* const pEntry = m_entries[i];
    const Block* const pBlock = pEntry->GetBlock();
    if (pBlock->GetTrackNumber() != pTrack->GetNumber()) continue;
    if (pTrack->VetEntry(pEntry)) {
      if (time_ns < 0 || pBlock->GetTime(this) <= time_ns) pResult = pEntry;
      if (time_ns < 0 || pBlock->GetTime(this) > time_ns) return 0;
    } else if (time_ns >= 0 && pBlock->GetTime(this) > time_ns) {
      return 0;
    }
  }
}

// --- Cluster heads: finding clusters where no cue index leads --------------------

namespace {

// The children a head may hold before its first block. Any other id there
// means the bytes only look like a cluster.
bool NotHeadChild(long long id) {
  switch (id) {
    case id::kTimecode:
    case id::kCRC32:
    case id::kVoid:
    case id::kPosition:
    case id::kPrevSize:
    case id::kSilentTracks:
      return false;
    default:
      return true;
  }
}

// Bytes that break a head, or a head cut off by the end of the file, mean
// "no head here"; missing bytes and reader failures are passed up.
long long NoHead(long long status) {
  return status == kPastEnd ? E_BAD_FORMAT : status;
}

const int32_t kScanChunk = 4096;

bool IsClusterId(const unsigned char* p) {
  return p[0] == 0x1F && p[1] == 0x43 && p[2] == 0xB6 && p[3] == 0x75;
}

// Where a scan looks: ids that start in [begin, end) and whose four bytes
// lie before idEnd, the window's end plus three, the segment's end and the
// file's end.
struct Window {
  long long begin;
  long long end;
  long long idEnd;
};

// The window of a scan from `from` to `stop`, and how much of the stream is
// there: 0, 1 when no id fits, or a failure.
long long ScanWindow(const Segment* pSegment, long long from, long long stop, Window& w,
                     long long& avail) {
  if (from < 0) return E_PARSE_FAILED;
  long long total;
  const long long status = GetLength(pSegment->m_pReader, total, avail);
  if (status < 0) return status;
  long long last = SegmentStop(pSegment);
  if (total >= 0 && (last < 0 || total < last)) last = total;
  w.begin = from > pSegment->m_start ? from : pSegment->m_start;
  w.end = stop;
  w.idEnd = stop <= LLONG_MAX - 3 ? stop + 3 : LLONG_MAX;
  if (last >= 0 && w.idEnd > last) w.idEnd = last;
  return w.begin < w.end && w.idEnd - w.begin >= 4 ? 0 : 1;
}

long long NeedRange(long long start, long long stop, long long& pos, int32_t& len) {
  pos = start;
  len = stop - start > INT32_MAX ? INT32_MAX : static_cast<int32_t>(stop - start);
  return E_BUFFER_NOT_FULL;
}

}  // namespace

long long Segment::ReadClusterHead(long long at, ClusterHead& head, long long& pos,
                                   int32_t& len) const {
  if (at < 0) return E_PARSE_FAILED;
  long long total, avail;
  long long status = GetLength(m_pReader, total, avail);
  if (status < 0) return status;
  if (at < m_start) return E_BAD_FORMAT;
  // Where the linear walk has been, the clusters it loaded are the only ones
  // (those it passed over hold no block).
  const long long walked = m_pos >= 0 ? m_pos : -m_pos;
  if (at < walked) {
    bool bFound;
    if (FindCluster(at - m_start, bFound) >= m_clusterCount || !bFound) return E_BAD_FORMAT;
  }

  const long long segmentStop = SegmentStop(this);
  const Bounds bounds{segmentStop, total, avail};
  long long clusterId;
  int32_t idLen;
  status = internal::ReadField(m_pReader, at, bounds, clusterId, idLen);
  if (status == E_BUFFER_NOT_FULL) {
    pos = at;
    len = idLen;
  }
  if (status != 0) return NoHead(status);
  // Stored in more bytes, the id would compare alike; no muxer writes that.
  if (clusterId != id::kCluster || idLen != 4) return E_BAD_FORMAT;

  pos = at;
  ElementHeader h;
  if ((status = ReadHeader(m_pReader, pos, len, bounds, h)) != 0) return NoHead(status);
  const long long clusterStop = h.bUnknownSize ? -1 : at + h.len + h.size;
  const long long limit = clusterStop >= 0 ? clusterStop : segmentStop;
  const long long headStop =
      internal::FitsAfter(at, kMaxClusterHead) ? at + kMaxClusterHead : LLONG_MAX;
  const Bounds children{limit >= 0 && limit < headStop ? limit : headStop, total, avail};

  const long long maxTimecode = MaxClusterTimecode(internal::TimecodeScale(this));
  long long timecode = -1;
  for (long long child = at + h.len;;) {
    pos = child;
    ElementHeader c;
    if ((status = ReadHeader(m_pReader, pos, len, children, c, NotHeadChild)) != 0)
      return NoHead(status);
    if (c.bStopped) {
      if (!IsBlock(c.id) || timecode < 0) return E_BAD_FORMAT;
      head.pos = at - m_start;
      head.timecode = timecode;
      head.size = clusterStop >= 0 ? clusterStop - at : -1;
      return 0;
    }
    if (c.bUnknownSize) return E_BAD_FORMAT;
    const long long payload = child + c.len;
    if (c.id == id::kTimecode) {
      // A second one would leave the cluster's time in doubt.
      if (timecode >= 0 || c.size > 8) return E_BAD_FORMAT;
      if (total >= 0 && c.size > total - payload) return E_BAD_FORMAT;
      pos = payload;
      len = static_cast<int32_t>(c.size);
      if (c.size > avail - payload) return E_BUFFER_NOT_FULL;
      unsigned long long value;
      if ((status = internal::ReadBigEndian(m_pReader, payload, c.size, value)) < 0) return status;
      if (value > static_cast<unsigned long long>(maxTimecode)) return E_BAD_FORMAT;
      timecode = static_cast<long long>(value);
    }
    child = payload + c.size;
  }
}

long long Segment::FindClusterHead(long long from, long long stop, ClusterHead& head,
                                   long long& pos, int32_t& len) const {
  Window w;
  long long avail;
  long long status = ScanWindow(this, from, stop, w, avail);
  if (status != 0) return status;

  unsigned char buf[kScanChunk];
  long long p = w.begin;
  while (p < w.end && w.idEnd - p >= 4) {
    long long chunkEnd = w.idEnd - p > kScanChunk ? p + kScanChunk : w.idEnd;
    if (chunkEnd > avail) chunkEnd = avail;
    if (chunkEnd - p < 4) return NeedRange(p > avail ? p : avail, w.idEnd, pos, len);
    status = internal::ReadStatus(m_pReader->Read(p, static_cast<int32_t>(chunkEnd - p), buf));
    if (status == E_BUFFER_NOT_FULL) return NeedRange(p, w.idEnd, pos, len);
    if (status < 0) return status;
    for (long long c = p; c < w.end && chunkEnd - c >= 4; ++c) {
      if (!IsClusterId(buf + (c - p))) continue;
      status = ReadClusterHead(c, head, pos, len);
      if (status != E_BAD_FORMAT) return status;
    }
    // The last three bytes may begin an id that the next chunk completes.
    p = chunkEnd - 3;
  }
  return 1;
}

long long Segment::FindLastClusterHead(long long from, long long stop, ClusterHead& head,
                                       long long& pos, int32_t& len) const {
  Window w;
  long long avail;
  long long status = ScanWindow(this, from, stop, w, avail);
  if (status != 0) return status;

  unsigned char buf[kScanChunk];
  long long hi = w.idEnd;
  for (;;) {
    const long long lo = hi - w.begin > kScanChunk ? hi - kScanChunk : w.begin;
    // What is left of the window lies below hi: all of it is asked for, so
    // that one read can bring what the scan down to from needs.
    if (hi > avail) return NeedRange(w.begin > avail ? w.begin : avail, hi, pos, len);
    status = internal::ReadStatus(m_pReader->Read(lo, static_cast<int32_t>(hi - lo), buf));
    if (status == E_BUFFER_NOT_FULL) return NeedRange(w.begin, hi, pos, len);
    if (status < 0) return status;
    for (long long c = (hi - 4 < w.end ? hi - 4 : w.end - 1); c >= lo; --c) {
      if (!IsClusterId(buf + (c - lo))) continue;
      status = ReadClusterHead(c, head, pos, len);
      if (status != E_BAD_FORMAT) return status;
    }
    if (lo == w.begin) return 1;
    hi = lo + 3;
  }
}

}  // namespace mkvparser
