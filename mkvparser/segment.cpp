// The Segment: finding it, parsing its top-level elements up to the first
// cluster, and the seek head.
#include <climits>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

using internal::Bounds;
using internal::ElementHeader;
using internal::GetLength;
using internal::kPastEnd;
using internal::ReadHeader;
using internal::ReadHeaderOrNeeded;
using internal::SegmentStop;

namespace {

// Stop test for ParseHeaders, which tells the two ids apart afterwards: 0 is an error there, a
// Cluster ends the header phase.
bool ZeroOrCluster(long long id) {
  return id == 0 || id == id::kCluster;
}

// Lets ParseCuesAt learn through bStopped that the offset leads to some other element.
bool NotCues(long long id) {
  return id != id::kCues;
}

// 0 with entry filled from one well-formed Seek payload; 1 for a malformed
// one, which is dropped; the status of bytes that cannot be read.
long long ReadSeekEntry(IMkvReader* pReader, long long start, long long size,
                        SeekHead::Entry& entry) {
  // Only E_BAD_FORMAT turns into 1. Other failures stay negative, so that SeekHead::Parse stops on
  // them instead of skipping the entry.
  const auto Malformed = [](long long status) { return status == E_BAD_FORMAT ? 1 : status; };
  const long long stop = start + size;
  long long id, childSize;
  int32_t headerLen;
  long long pos = start;
  long long status = ReadElementHeader(pReader, pos, stop, id, childSize, headerLen);
  if (status < 0) return Malformed(status);
  if (static_cast<uint32_t>(id) != id::kSeekID || childSize <= 0) return 1;
  pos += headerLen;

  // The payload is an id as stored, and exactly as long as its first byte says.
  int32_t len;
  status = GetVintLength(pReader, pos, len);
  // A positive status must not leave here as it is, since the caller would read 1 as "malformed,
  // drop it".
  if (status != 0) return Malformed(status > 0 ? E_BUFFER_NOT_FULL : status);
  // For example, an id starting with byte 0x1C has a length of 4, so childSize must be 4 as well.
  if (len != childSize) return 1;
  const long long seekId = ReadVint(pReader, pos, len);
  if (seekId < 0) return Malformed(seekId);
  if (seekId == 0) return 1;
  pos += childSize;

  status = ReadElementHeader(pReader, pos, stop, id, childSize, headerLen);
  if (status < 0) return Malformed(status);
  if (static_cast<uint32_t>(id) != id::kSeekPosition || childSize <= 0 || childSize > 8) return 1;
  pos += headerLen;
  // The position has to end the payload exactly. With a 14-byte payload at 100, the id child takes
  // 100 to 106, the next header 107 to 109 and a 4-byte position ends at 114, which equals stop.
  // Trailing bytes make the entry malformed.
  if (pos + childSize != stop) return 1;
  unsigned long long seekPos;
  if ((status = internal::ReadBigEndian(pReader, pos, childSize, seekPos)) < 0) return status;
  // Eight stored bytes can hold a value with the top bit set, which would turn negative in
  // entry.pos.
  if (seekPos > static_cast<unsigned long long>(LLONG_MAX)) return 1;

  entry.id = seekId;
  entry.pos = static_cast<long long>(seekPos);
  return 0;
}

// An object of the segment made from its element (info, tracks, seek head),
// kept in pObject only when its payload parses.
template <class T>
long long CreateParsed(Segment* pSegment, long long start, long long size, long long element_start,
                       long long element_size, T*& pObject) {
  // pObject is assigned only after Parse succeeds, so after a failure the segment's member is
  // still null and a later call can try again.
  T* const p = new (std::nothrow) T(pSegment, start, size, element_start, element_size);
  if (p == nullptr) return E_PARSE_FAILED;
  const long long status = p->Parse();
  if (status < 0) {
    delete p;
    return status;
  }
  pObject = p;
  return 0;
}

}  // namespace

// --- Segment -------------------------------------------------------------------

Segment::Segment(IMkvReader* pReader, long long start, long long size)
    : m_pReader(pReader),
      m_start(start),
      m_size(size),
      m_pos(start),
      m_pUnknownSize(nullptr),
      m_pSeekHead(nullptr),
      m_pInfo(nullptr),
      m_pTracks(nullptr),
      m_pCues(nullptr),
      m_clusters(nullptr),
      m_clusterCount(0),
      m_clusterPreloadCount(0),
      m_clusterSize(0),
      m_orphans(nullptr),
      m_orphanCount(0),
      m_orphanSize(0) {}

// The loaded and preloaded clusters share m_clusters, so one loop over both counts frees them.
// m_pUnknownSize is not deleted because it merely points at a cluster in that array.
Segment::~Segment() {
  const int32_t n = m_clusterCount + m_clusterPreloadCount;
  for (int32_t i = 0; i < n; ++i) delete m_clusters[i];
  delete[] m_clusters;
  for (int32_t i = 0; i < m_orphanCount; ++i) delete m_orphans[i];
  delete[] m_orphans;
  delete m_pTracks;
  delete m_pInfo;
  delete m_pCues;
  delete m_pSeekHead;
}

// Walks the top-level elements from pos until a Segment header turns up. pSegment stays null
// unless 0 is returned; a nonzero status from ReadHeaderOrNeeded is passed on unchanged.
long long Segment::Create(IMkvReader* pReader, long long pos, Segment*& pSegment) {
  pSegment = nullptr;
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;

  long long total, available;
  const int lengthStatus = GetLength(pReader, total, available);
  if (lengthStatus < 0) return lengthStatus;

  // With the total unknown, running out of available bytes means "not yet",
  // not "not there": only a known end of file bounds the search.
  const Bounds bounds{-1, total, available};
  for (;;) {
    if (total >= 0 && pos >= total) return E_BAD_FORMAT;

    ElementHeader h;
    const long long status = ReadHeaderOrNeeded(pReader, pos, bounds, h, internal::ZeroId);
    if (status != 0) return status;
    if (h.bStopped) return E_BAD_FORMAT;
    pos += h.len;

    if (static_cast<uint32_t>(h.id) == id::kSegment) {
      // A size that cannot be relied on as an end becomes -1. With total 1000 and pos 40, a
      // declared size of 2000 exceeds the 960 bytes left, so the segment counts as unbounded.
      // Comparing with total - pos avoids overflowing pos + size.
      const long long size = h.bUnknownSize || total < 0 || h.size > total - pos ? -1 : h.size;
      pSegment = new (std::nothrow) Segment(pReader, pos, size);
      return pSegment != nullptr ? 0 : E_PARSE_FAILED;
    }

    // Without a size there is no way to step over an element that is not the Segment.
    if (h.bUnknownSize) return E_BAD_FORMAT;
    if (total >= 0 && h.size > total - pos) return E_BAD_FORMAT;
    pos += h.size;
  }
}

// The smaller of the segment's end and the file's end, or a negative value when neither is known.
// With m_start 50, m_size 1000 and total 800, the segment would end at 1050, so 800 is returned.
long long Segment::HeaderStop(long long total) const {
  if (m_size >= 0) {
    const long long segmentStop = m_start + m_size;
    return total >= 0 && total < segmentStop ? total : segmentStop;
  }
  return total;
}

// Can be called repeatedly: m_pos advances only past elements that were handled completely, so a
// call after a positive or failed status resumes at the same element. A positive result is the
// file position up to which bytes must be available.
long long Segment::ParseHeaders() {
  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;
  if (m_pos < 0) return E_PARSE_FAILED;  // cluster loading has begun

  // Elements may not cross the segment's end, nor the file's end when the
  // segment's size is unknown.
  const long long stop = HeaderStop(total);

  const Bounds bounds{stop, total, available};
  while (stop < 0 || m_pos < stop) {
    const long long elementStart = m_pos;
    ElementHeader h;
    if ((status = ReadHeaderOrNeeded(m_pReader, elementStart, bounds, h, ZeroOrCluster)) != 0)
      return status;
    if (h.id == 0) return E_BAD_FORMAT;
    if (h.bStopped) break;  // the first cluster
    // Parsed only when wholly available, so an unknown size could never be
    // satisfied here.
    if (h.bUnknownSize) return E_BAD_FORMAT;
    const long long pos = elementStart + h.len;
    const long long size = h.size;
    // With pos 200, size 500 and available 600, only 400 bytes are there, so 700 is returned and
    // m_pos stays at the element's header.
    if (size > available - pos) return pos + size;

    const long long elementSize = pos - elementStart + size;
    switch (static_cast<uint32_t>(h.id)) {
      case id::kInfo:
        // A second Info or Tracks is an error, whereas for Cues and SeekHead the first one is kept
        // and later ones are ignored.
        if (m_pInfo != nullptr) return E_BAD_FORMAT;
        status = CreateParsed(this, pos, size, elementStart, elementSize, m_pInfo);
        break;
      case id::kTracks:
        if (m_pTracks != nullptr) return E_BAD_FORMAT;
        status = CreateParsed(this, pos, size, elementStart, elementSize, m_pTracks);
        break;
      case id::kCues:
        // Cues are only located here, not parsed.
        if (m_pCues == nullptr) {
          m_pCues = new (std::nothrow) Cues(this, pos, size, elementStart, elementSize);
          if (m_pCues == nullptr) return E_PARSE_FAILED;
        }
        break;
      case id::kSeekHead:
        if (m_pSeekHead == nullptr)
          status = CreateParsed(this, pos, size, elementStart, elementSize, m_pSeekHead);
        break;
      default:
        break;
    }
    if (status < 0) return status;
    m_pos = pos + size;
  }
  return m_pInfo != nullptr && m_pTracks != nullptr ? 0 : E_BAD_FORMAT;
}

// Takes off relative to the segment's payload. Returns 0 once m_pCues exists, 1 when there is no
// usable index at off, and a negative status otherwise. On E_BUFFER_NOT_FULL from the payload
// check, pos and len describe the bytes to fetch before calling again.
long long Segment::ParseCuesAt(long long off, long long& pos, int32_t& len) {
  if (m_pCues != nullptr) return 0;
  if (off < 0) return E_PARSE_FAILED;

  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;

  // Subtracting m_start from total, rather than adding it to off, keeps a huge off from
  // overflowing.
  if (total < 0 || off >= total - m_start) return 1;
  pos = m_start + off;
  const long long elementStart = pos;
  const long long segmentStop = SegmentStop(this);

  // The header must lie within the segment; one that runs past the end of
  // the file marks a truncated file, whose cue index is not used.
  ElementHeader h;
  status = ReadHeader(m_pReader, pos, len, Bounds{segmentStop, total, available}, h, NotCues);
  if (status == kPastEnd) return 1;
  if (status != 0) return status;
  if (h.bStopped) return E_BAD_FORMAT;
  pos += h.len;

  const long long size = h.size;
  if (size == 0) return 1;
  // With a known segment end an unknown size is an error; without one the index is just not used.
  if (h.bUnknownSize) return segmentStop >= 0 ? E_BAD_FORMAT : 1;
  if (size > total - pos) return 1;
  // The caller has to make the whole payload available in one request.
  if (size > INT32_MAX) return 1;

  len = static_cast<int32_t>(size);
  if (size > available - pos) return E_BUFFER_NOT_FULL;

  m_pCues = new (std::nothrow) Cues(this, pos, size, elementStart, pos + size - elementStart);
  return m_pCues != nullptr ? 0 : E_PARSE_FAILED;
}

long long Segment::GetDuration() const {
  return m_pInfo != nullptr ? m_pInfo->GetDuration() : -1;
}

// --- SeekHead --------------------------------------------------------------------

SeekHead::SeekHead(Segment* pSegment, long long start, long long size, long long element_start,
                   long long element_size)
    : SegmentElement(pSegment, start, size, element_start, element_size),
      m_entries(nullptr),
      m_entry_count(0) {}

SeekHead::~SeekHead() {
  delete[] m_entries;
}

// Starts from an empty state, so it may be run again. The count is set last, so GetEntry finds
// nothing after a failed parse even if some slots were filled.
long long SeekHead::Parse() {
  delete[] m_entries;
  m_entries = nullptr;
  m_entry_count = 0;

  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_start + m_size;

  const long long status =
      internal::AllocateForChildren(pReader, m_start, stop, id::kSeek, m_entries);
  if (status < 0 || m_entries == nullptr) return status;

  Entry* pEntry = m_entries;
  internal::Children c(pReader, m_start, stop);
  while (c.Next()) {
    if (static_cast<uint32_t>(c.id) != id::kSeek || c.size <= 0) continue;
    // A malformed Seek leaves its slot to the next; unreadable bytes stop.
    const long long entry = ReadSeekEntry(pReader, c.payload, c.size, *pEntry);
    if (entry < 0) return entry;
    if (entry == 0) ++pEntry;
  }
  if (c.status < 0) return c.status;
  // Counts the entries kept, which may be fewer than the Seek children: if the second of three is
  // malformed, the third lands in slot 1 and the count is 2.
  m_entry_count = static_cast<int32_t>(pEntry - m_entries);
  return 0;
}

// The pointer leads into m_entries and is invalid after another Parse or once the SeekHead is
// destroyed.
const SeekHead::Entry* SeekHead::GetEntry(int32_t idx) const {
  if (idx < 0 || idx >= m_entry_count) return nullptr;
  return m_entries + idx;
}

// Moves pEntry on only when an entry was stored, so the same slot is reused after a failure. The
// reason for a failure is not reported.
void SeekHead::ParseSeekEntry(IMkvReader* pReader, long long start, long long size,
                              Entry*& pEntry) {
  if (pReader == nullptr || pEntry == nullptr || start < 0 || size <= 0) return;
  if (ReadSeekEntry(pReader, start, size, *pEntry) == 0) ++pEntry;
}

}  // namespace mkvparser

// --- Cluster index and succession ------------------------------------------------

namespace mkvparser {

// One slot per started second, capped at 2048, which also serves when the duration is unknown.
// 90.5 seconds give 90 plus 1 for the remainder, so 91.
int32_t FirstCapacity(long long duration_ns) {
  if (duration_ns <= 0) return 2048;
  const long long seconds = duration_ns / 1000000000 + (duration_ns % 1000000000 != 0 ? 1 : 0);
  return seconds > 2048 ? 2048 : static_cast<int32_t>(seconds);
}

bool Segment::GrowClusters() {
  // Checked before doubling, which would otherwise overflow int32_t.
  if (m_clusterSize > INT32_MAX / 2) return false;
  const int32_t capacity = m_clusterSize == 0 ? FirstCapacity(GetDuration()) : 2 * m_clusterSize;
  if (!internal::Reallocate(m_clusters, m_clusterCount + m_clusterPreloadCount, capacity))
    return false;
  m_clusterSize = capacity;
  return true;
}

// m_clusters holds the loaded clusters first, then the preloaded ones. With 3 loaded and 2
// preloaded, slots 3 and 4 move to 4 and 5, highest first so nothing is overwritten, and the new
// cluster takes slot 3. On false the caller still owns pCluster.
bool Segment::AppendLoadedCluster(Cluster* pCluster) {
  if (m_clusterCount + m_clusterPreloadCount >= m_clusterSize && !GrowClusters()) return false;
  for (int32_t i = m_clusterCount + m_clusterPreloadCount; i > m_clusterCount; --i)
    m_clusters[i] = m_clusters[i - 1];
  m_clusters[m_clusterCount++] = pCluster;
  return true;
}

// idx comes from FindCluster and must fall in the preloaded part or just behind it, which keeps
// the array sorted by position. On false the caller still owns pCluster.
bool Segment::InsertPreloadedCluster(Cluster* pCluster, int32_t idx) {
  if (idx < m_clusterCount || idx > m_clusterCount + m_clusterPreloadCount) return false;
  if (m_clusterCount + m_clusterPreloadCount >= m_clusterSize && !GrowClusters()) return false;
  for (int32_t i = m_clusterCount + m_clusterPreloadCount; i > idx; --i)
    m_clusters[i] = m_clusters[i - 1];
  m_clusters[idx] = pCluster;
  ++m_clusterPreloadCount;
  return true;
}

// Takes preloaded clusters that the walk has passed out of the index. They are kept until the
// segment is destroyed, because callers may still hold pointers from PreloadClusterAt or
// ParseNext. All checks come before the first move, so a failure changes no cluster's place.
long long Segment::OrphanPreloadedBefore(long long off) {
  int32_t n = 0;
  while (n < m_clusterPreloadCount && m_clusters[m_clusterCount + n]->GetPosition() < off) ++n;
  if (n == 0) return 0;
  if (m_orphanCount > INT32_MAX - n) return E_PARSE_FAILED;
  if (m_orphanCount + n > m_orphanSize) {
    int32_t capacity = m_orphanSize == 0 ? 16 : m_orphanSize;
    // With 16 orphans in 16 slots and 20 more to add, capacity goes from 16 to 32 to 64.
    while (capacity < m_orphanCount + n) {
      if (capacity > INT32_MAX / 2) return E_PARSE_FAILED;
      capacity *= 2;
    }
    if (!internal::Reallocate(m_orphans, m_orphanCount, capacity)) return E_PARSE_FAILED;
    m_orphanSize = capacity;
  }
  for (int32_t i = 0; i < n; ++i) m_orphans[m_orphanCount++] = m_clusters[m_clusterCount + i];
  const int32_t rest = m_clusterPreloadCount - n;
  // Closes the gap in ascending order, since each target lies below its source.
  for (int32_t i = 0; i < rest; ++i)
    m_clusters[m_clusterCount + i] = m_clusters[m_clusterCount + n + i];
  m_clusterPreloadCount = rest;
  return 0;
}

// Binary search over loaded and preloaded clusters together, relying on their order by position.
// On a miss it returns the insertion index: for positions 0, 500 and 900, searching 600 gives 2
// with bFound false.
int32_t Segment::FindCluster(long long off, bool& bFound) const {
  int32_t i = 0, j = m_clusterCount + m_clusterPreloadCount;
  bFound = false;
  while (i < j) {
    const int32_t k = i + (j - i) / 2;
    const long long probe = m_clusters[k]->GetPosition();
    if (probe < off) {
      i = k + 1;
    } else if (probe > off) {
      j = k;
    } else {
      bFound = true;
      return k;
    }
  }
  return i;
}

// Preloaded clusters are out of reach here, even though they share the array.
const Cluster* Segment::GetLoadedCluster(int32_t idx) const {
  return idx >= 0 && idx < m_clusterCount ? m_clusters[idx] : nullptr;
}

const Cluster* Segment::GetKnownCluster(int32_t idx) const {
  return idx >= 0 && idx < m_clusterCount + m_clusterPreloadCount ? m_clusters[idx] : nullptr;
}

const Cluster* Segment::GetFirst() const {
  return m_clusterCount > 0 ? m_clusters[0] : &m_eos;
}

const Cluster* Segment::GetLast() const {
  return m_clusterCount > 0 ? m_clusters[m_clusterCount - 1] : &m_eos;
}

// A failing Length counts as done, so a loop waiting for the end stops. While a cluster of unknown
// size is being measured m_pos is negative, so the comparisons below give false.
bool Segment::IsFullyParsed() const {
  if (m_size < 0) {
    long long total, available;
    if (m_pReader->Length(&total, &available) < 0) return true;
    if (total < 0) return false;  // a live stream is never done
    return m_pos >= total;
  }
  return m_pos >= m_start + m_size;
}

// Makes a cluster at off known ahead of the linear walk, without moving m_pos. It gets index -1,
// which ParseNext and GetNext use to tell it from a loaded one. The segment owns the result.
const Cluster* Segment::PreloadClusterAt(long long off) {
  if (off < 0) return nullptr;
  bool bFound;
  const int32_t i = FindCluster(off, bFound);
  if (bFound) return m_clusters[i];
  // Before the end of the loaded prefix every cluster is known: an offset
  // that matches none of them is not a cluster's.
  if (i < m_clusterCount) return nullptr;
  Cluster* const pCluster = Cluster::Create(this, -1, off);
  if (pCluster == nullptr) return nullptr;
  if (!InsertPreloadedCluster(pCluster, i)) {
    delete pCluster;
    return nullptr;
  }
  return pCluster;
}

// Repeats the step while it reports 2, meaning progress without a new cluster. Callers see 0 for a
// cluster loaded, 1 for the end, or a negative status.
long long Segment::LoadCluster(long long& pos, int32_t& len) {
  for (;;) {
    const long long status = LoadClusterStep(pos, len);
    if (status <= 1) return status;
  }
}

// Runs while m_pos is negative. Until Parse returns a positive status m_pos stays that way, so the
// next step comes back here; then the measured size gives the position where the walk resumes.
long long Segment::ContinueUnknownSizeCluster(long long& pos, int32_t& len) {
  if (m_pUnknownSize == nullptr) return E_PARSE_FAILED;
  const long long status = m_pUnknownSize->Parse(pos, len);
  if (status <= 0) return status < 0 ? status : 2;
  if (m_pUnknownSize->m_element_size < 0) return E_PARSE_FAILED;
  pos = m_pUnknownSize->m_element_start + m_pUnknownSize->m_element_size;
  m_pUnknownSize = nullptr;
  m_pos = pos;
  return 2;
}

// Shared by the linear walk and the scan from a preloaded cluster. On 0, idpos is the Cluster's
// header, pos its payload, and clusterSize is -1 if unknown. Returns 1 at the end, and zeroId for
// an id of 0, so each caller picks its own error.
long long Segment::SkipToCluster(long long& pos, int32_t& len, long long total, long long available,
                                 long long zeroId, long long& idpos, long long& clusterSize) {
  const long long segmentStop = SegmentStop(this);
  const Bounds bounds{segmentStop, total, available};
  for (;;) {
    if ((total >= 0 && pos >= total) || (segmentStop >= 0 && pos >= segmentStop)) return 1;
    idpos = pos;
    ElementHeader h;
    const long long status = ReadHeader(m_pReader, pos, len, bounds, h, internal::ZeroId);
    // A header cut off by the end of the file: nothing more can follow, and
    // the walk has reached the end.
    if (status == kPastEnd) {
      pos = total;
      return 1;
    }
    if (status != 0) return status;
    if (h.bStopped) return zeroId;
    pos += h.len;
    // Tested before the id, so a zero-size Cluster is never handed out and zero-size Cues never
    // become the index.
    if (h.size == 0) continue;
    if (h.id == id::kCluster) {
      clusterSize = h.bUnknownSize ? -1 : h.size;
      return 0;
    }
    if (h.bUnknownSize) return E_BAD_FORMAT;
    if (h.id == id::kCues && m_pCues == nullptr) {
      m_pCues = new (std::nothrow) Cues(this, pos, h.size, idpos, pos - idpos + h.size);
      if (m_pCues == nullptr) return E_PARSE_FAILED;
    }
    pos += h.size;
  }
}

// One step of the linear walk. m_pos is left alone when bytes are lacking, so a retry scans again
// from the same place.
long long Segment::LoadClusterStep(long long& pos, int32_t& len) {
  if (m_pos < 0) return ContinueUnknownSizeCluster(pos, len);
  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;
  const long long segmentStop = SegmentStop(this);

  pos = m_pos;
  long long idpos, clusterSize;
  status = SkipToCluster(pos, len, total, available, E_BAD_FORMAT, idpos, clusterSize);
  // Storing the end makes later calls return 1 at once and lets IsFullyParsed see it.
  if (status == 1) m_pos = pos;
  if (status != 0) return status;
  const long long clusterOff = idpos - m_start;

  // Kept apart from pos, which must still mark the payload start when the cluster's end is
  // computed below.
  long long pos_;
  int32_t len_;
  const long long hasBlocks = Cluster::HasBlockEntries(this, clusterOff, pos_, len_);
  if (hasBlocks < 0) {
    pos = pos_;
    len = len_;
    return hasBlocks;
  }
  // Afterwards the first preloaded cluster lies at clusterOff or later, so checking one slot is
  // enough to find a match, and appending keeps the array sorted.
  if ((status = OrphanPreloadedBefore(clusterOff)) < 0) return status;

  // A preloaded cluster the walk finds empty is passed over like any empty
  // cluster, so that what the walk loads never depends on earlier seeks.
  if (hasBlocks == 0 && (status = OrphanPreloadedBefore(clusterOff + 1)) < 0) return status;

  const int32_t idx = m_clusterCount;
  // The preloaded cluster becomes a loaded one in place: moving the boundary between the two
  // counts is enough, and pointers already given out stay valid.
  if (m_clusterPreloadCount > 0 && m_clusters[idx]->GetPosition() == clusterOff) {
    Cluster* const pCluster = m_clusters[idx];
    pCluster->m_index = idx;
    ++m_clusterCount;
    --m_clusterPreloadCount;
    if (clusterSize >= 0) {
      m_pos = pos + clusterSize;
    } else if (pCluster->m_element_size > 0) {
      m_pos = pCluster->m_element_start + pCluster->m_element_size;
    } else {
      // Its end is not found yet: the walk measures it as it would a new one.
      m_pUnknownSize = pCluster;
      // The negative sign sends the next step to ContinueUnknownSizeCluster. A payload follows a
      // header, so pos is above 0 and the sign is unambiguous.
      m_pos = -pos;
      return 0;
    }
    pos = m_pos;
    return 0;
  }

  if (hasBlocks == 0) {
    // An empty cluster without a size gives no position to go on from. ParseNextStep handles this
    // case differently, by walking the children.
    if (clusterSize < 0) return E_BAD_FORMAT;
    pos += clusterSize;
    // A cluster reaching past the end is cut there: with total 10000, pos 9000 and clusterSize
    // 1500, m_pos becomes 10000, not 10500.
    if (total >= 0 && pos >= total) {
      m_pos = total;
      return 1;
    }
    if (segmentStop >= 0 && pos >= segmentStop) {
      m_pos = segmentStop;
      return 1;
    }
    m_pos = pos;
    return 2;
  }

  Cluster* const pCluster = Cluster::Create(this, idx, clusterOff);
  if (pCluster == nullptr) return E_PARSE_FAILED;
  if (!AppendLoadedCluster(pCluster)) {
    delete pCluster;
    return E_PARSE_FAILED;
  }
  if (clusterSize >= 0) {
    m_pos = pos + clusterSize;
  } else {
    m_pUnknownSize = pCluster;
    m_pos = -pos;
  }
  return 0;
}

// A loaded cluster's successor comes from the array or from the linear walk. A preloaded or
// orphaned one has index -1 and is followed by scanning the file from its end, which leaves m_pos
// untouched. Returns 1 when there is no successor.
long long Segment::ParseNext(const Cluster* pCurr, const Cluster*& pNext, long long& pos,
                             int32_t& len) {
  pNext = nullptr;
  if (pCurr == nullptr || pCurr->EOS() || pCurr->m_pSegment != this) return E_PARSE_FAILED;
  const int32_t idx = pCurr->m_index;
  if (idx >= 0) {
    if (idx >= m_clusterCount || m_clusters[idx] != pCurr) return E_PARSE_FAILED;
    if (idx + 1 < m_clusterCount) {
      pNext = m_clusters[idx + 1];
      return 0;
    }
    // pCurr is the last loaded cluster, so whatever LoadCluster adds is its successor.
    const long long status = LoadCluster(pos, len);
    if (status != 0) return status;
    pNext = GetLast();
    return 0;
  }

  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;

  if (pCurr->m_element_size >= 0) {
    pos = pCurr->m_element_start + pCurr->m_element_size;
  } else {
    // The cluster's size is not measured yet, so its header is read again to find the end.
    pos = pCurr->m_element_start;
    ElementHeader h;
    status = ReadHeader(m_pReader, pos, len, Bounds{SegmentStop(this), total, available}, h,
                        internal::NotCluster);
    if (status == kPastEnd) return 1;
    if (status != 0) return status;
    if (h.bStopped) return E_PARSE_FAILED;
    if (h.bUnknownSize) return E_BAD_FORMAT;
    pos += h.len + h.size;
  }

  for (;;) {
    status = ParseNextStep(pos, pNext, len);
    if (status <= 1) return status;
  }
}

// Like LoadClusterStep, but progress lives in the caller's pos, and a new cluster is stored as
// preloaded. Returning 2 asks ParseNext to call again from pos.
long long Segment::ParseNextStep(long long& pos, const Cluster*& pNext, int32_t& len) {
  pNext = nullptr;
  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;
  const long long segmentStop = SegmentStop(this);

  long long idpos, clusterSize;
  status = SkipToCluster(pos, len, total, available, E_PARSE_FAILED, idpos, clusterSize);
  if (status != 0) return status;
  const long long offNext = idpos - m_start;

  // The search covers the loaded clusters too: a scan that started from a
  // cluster the walk has passed may meet them.
  bool bFound;
  const int32_t i = FindCluster(offNext, bFound);
  // Reusing the known object keeps a position from appearing twice in the array.
  if (bFound) {
    pNext = m_clusters[i];
    return 0;
  }

  long long pos_;
  int32_t len_;
  status = Cluster::HasBlockEntries(this, offNext, pos_, len_);
  if (status < 0) {
    pos = pos_;
    len = len_;
    return status;
  }
  if (status > 0) {
    if (i < m_clusterCount) return E_BAD_FORMAT;  // a cluster the linear walk never met
    Cluster* const pCluster = Cluster::Create(this, -1, offNext);
    if (pCluster == nullptr) return E_PARSE_FAILED;
    if (!InsertPreloadedCluster(pCluster, i)) {
      delete pCluster;
      return E_PARSE_FAILED;
    }
    pNext = pCluster;
    return 0;
  }

  // A cluster without blocks is passed over.
  if (clusterSize >= 0) {
    pos += clusterSize;
    return 2;
  }
  const Bounds bounds{segmentStop, total, available};
  // The end of an empty cluster of unknown size is found by stepping over its children. On a stop,
  // pos still marks the header of the element that ended it, so the next step starts there.
  for (;;) {
    if ((total >= 0 && pos >= total) || (segmentStop >= 0 && pos >= segmentStop)) return 2;
    ElementHeader h;
    status = ReadHeader(m_pReader, pos, len, bounds, h, internal::EndsCluster);
    if (status == kPastEnd) return 2;
    if (status != 0) return status;
    if (h.bStopped) return 2;
    if (h.bUnknownSize) return E_BAD_FORMAT;
    pos += h.len + h.size;
  }
}

// Loads nothing for a loaded cluster: with no loaded successor it returns m_eos, even if the file
// holds more. For a preloaded one, nullptr stands for the end, an error and missing bytes alike.
const Cluster* Segment::GetNext(const Cluster* pCurr) {
  if (pCurr == nullptr || pCurr->EOS() || pCurr->m_pSegment != this) return nullptr;
  const int32_t idx = pCurr->m_index;
  if (idx >= 0) {
    if (idx >= m_clusterCount || m_clusters[idx] != pCurr) return nullptr;
    return idx + 1 < m_clusterCount ? m_clusters[idx + 1] : &m_eos;
  }
  // Every byte up to the successor must be there: a scan that would wait for
  // one has no successor to give.
  if (m_size < 0) return nullptr;
  const Cluster* pNext = nullptr;
  long long pos;
  int32_t len;
  return ParseNext(pCurr, pNext, pos, len) == 0 ? pNext : nullptr;
}

}  // namespace mkvparser
