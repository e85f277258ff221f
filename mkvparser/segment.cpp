// The Segment: finding it, parsing its top-level elements up to the first
// cluster, and the seek head.
#include <climits>
#include <new>

#include "mkvparser.hpp"

namespace mkvparser {

namespace {

int GetLength(IMkvReader* pReader, long long& total, long long& available) {
  const int status = pReader->Length(&total, &available);
  if (status < 0) return status;
  if (available < 0 || (total >= 0 && available > total)) return E_PARSE_FAILED;
  return 0;
}

// One variable-size integer of a top-level element header at pos. 0 with
// value and len; a needed position when its bytes are not all available;
// E_BAD_FORMAT when it would cross limit (-1: none); or a reader failure.
long long ReadTopLevelField(IMkvReader* pReader, long long pos, long long limit,
                            long long available, long long& value, int32_t& len) {
  len = 1;
  if (pos == LLONG_MAX) return E_BAD_FORMAT;  // no position after it to ask for
  if (limit >= 0 && pos >= limit) return E_BAD_FORMAT;
  if (pos >= available) return pos + 1;
  long long status = GetVintLength(pReader, pos, len);
  if (status < 0) return status;
  if (status > 0) return pos + 1;
  if (limit >= 0 && len > limit - pos) return E_BAD_FORMAT;
  if (len > available - pos) return pos + len;
  value = ReadVint(pReader, pos, len);
  return value < 0 ? value : 0;
}

}  // namespace

// --- Lifetimes the segment relies on ------------------------------------------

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

Cluster::~Cluster() {
  if (m_entries_count <= 0) return;
  for (int32_t i = 0; i < m_entries_count; ++i) delete m_entries[i];
  delete[] m_entries;
}

Cues::Cues(Segment* pSegment, long long start, long long size, long long element_start,
           long long element_size)
    : m_pSegment(pSegment),
      m_start(start),
      m_size(size),
      m_element_start(element_start),
      m_element_size(element_size),
      m_cue_points(nullptr),
      m_count(0),
      m_preload_count(0),
      m_pos(start) {}

Cues::~Cues() {
  if (m_cue_points == nullptr) return;
  const int32_t n = m_count + m_preload_count;
  for (int32_t i = 0; i < n; ++i) delete m_cue_points[i];
  delete[] m_cue_points;
}

CuePoint::~CuePoint() {
  delete[] m_track_positions;
}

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
      m_clusterSize(0) {}

Segment::~Segment() {
  const int32_t n = m_clusterCount + m_clusterPreloadCount;
  for (int32_t i = 0; i < n; ++i) delete m_clusters[i];
  delete[] m_clusters;
  delete m_pTracks;
  delete m_pInfo;
  delete m_pCues;
  delete m_pSeekHead;
}

long long Segment::Create(IMkvReader* pReader, long long pos, Segment*& pSegment) {
  pSegment = nullptr;
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;

  long long total, available;
  const int lengthStatus = GetLength(pReader, total, available);
  if (lengthStatus < 0) return lengthStatus;

  // With the total unknown, running out of available bytes means "not yet",
  // not "not there": only a known end of file bounds the search.
  for (;;) {
    if (total >= 0 && pos >= total) return E_BAD_FORMAT;

    long long id, size;
    int32_t len;
    long long status = ReadTopLevelField(pReader, pos, total, available, id, len);
    if (status != 0) return status;
    if (id == 0) return E_BAD_FORMAT;
    pos += len;

    status = ReadTopLevelField(pReader, pos, total, available, size, len);
    if (status != 0) return status;
    pos += len;

    if (static_cast<uint32_t>(id) == id::kSegment) {
      if (IsUnknownSize(size, len) || total < 0 || size > total - pos) size = -1;
      pSegment = new (std::nothrow) Segment(pReader, pos, size);
      return pSegment != nullptr ? 0 : E_PARSE_FAILED;
    }

    if (IsUnknownSize(size, len)) return E_BAD_FORMAT;
    if (total >= 0 && size > total - pos) return E_BAD_FORMAT;
    if (size > LLONG_MAX - pos) return E_BAD_FORMAT;
    pos += size;
  }
}

long long Segment::HeaderStop(long long total) const {
  if (m_size >= 0) {
    const long long segmentStop = m_start + m_size;
    return total >= 0 && total < segmentStop ? total : segmentStop;
  }
  return total;
}

long long Segment::ParseHeaders() {
  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;
  if (m_pos < 0) return E_PARSE_FAILED;  // cluster loading has begun

  // Elements may not cross the segment's end, nor the file's end when the
  // segment's size is unknown.
  const long long stop = HeaderStop(total);

  while (stop < 0 || m_pos < stop) {
    const long long elementStart = m_pos;
    long long pos = elementStart;
    long long id, size;
    int32_t len;
    if ((status = ReadTopLevelField(m_pReader, pos, stop, available, id, len)) != 0) return status;
    if (id == 0) return E_BAD_FORMAT;
    if (static_cast<uint32_t>(id) == id::kCluster) break;
    pos += len;

    if ((status = ReadTopLevelField(m_pReader, pos, stop, available, size, len)) != 0)
      return status;
    // Parsed only when wholly available, so an unknown size could never be
    // satisfied here.
    if (IsUnknownSize(size, len)) return E_BAD_FORMAT;
    pos += len;
    if (stop >= 0 && size > stop - pos) return E_BAD_FORMAT;
    if (size > LLONG_MAX - pos) return E_BAD_FORMAT;
    if (size > available - pos) return pos + size;

    const long long elementSize = pos - elementStart + size;
    switch (static_cast<uint32_t>(id)) {
      case id::kInfo: {
        if (m_pInfo != nullptr) return E_BAD_FORMAT;
        SegmentInfo* const pInfo =
            new (std::nothrow) SegmentInfo(this, pos, size, elementStart, elementSize);
        if (pInfo == nullptr) return E_PARSE_FAILED;
        if ((status = pInfo->Parse()) < 0) {
          delete pInfo;
          return status;
        }
        m_pInfo = pInfo;
        break;
      }
      case id::kTracks: {
        if (m_pTracks != nullptr) return E_BAD_FORMAT;
        Tracks* const pTracks =
            new (std::nothrow) Tracks(this, pos, size, elementStart, elementSize);
        if (pTracks == nullptr) return E_PARSE_FAILED;
        if ((status = pTracks->Parse()) < 0) {
          delete pTracks;
          return status;
        }
        m_pTracks = pTracks;
        break;
      }
      case id::kCues:
        if (m_pCues == nullptr) {
          m_pCues = new (std::nothrow) Cues(this, pos, size, elementStart, elementSize);
          if (m_pCues == nullptr) return E_PARSE_FAILED;
        }
        break;
      case id::kSeekHead:
        if (m_pSeekHead == nullptr) {
          SeekHead* const pSeekHead =
              new (std::nothrow) SeekHead(this, pos, size, elementStart, elementSize);
          if (pSeekHead == nullptr) return E_PARSE_FAILED;
          if ((status = pSeekHead->Parse()) < 0) {
            delete pSeekHead;
            return status;
          }
          m_pSeekHead = pSeekHead;
        }
        break;
      default:
        break;
    }
    m_pos = pos + size;
  }
  return m_pInfo != nullptr && m_pTracks != nullptr ? 0 : E_BAD_FORMAT;
}

long long Segment::ParseCuesAt(long long off, long long& pos, int32_t& len) {
  if (m_pCues != nullptr) return 0;
  if (off < 0) return E_PARSE_FAILED;

  long long total, available;
  long long status = GetLength(m_pReader, total, available);
  if (status < 0) return status;

  if (total < 0 || off >= total - m_start) return 1;
  pos = m_start + off;
  const long long elementStart = pos;
  const long long segmentStop = m_size >= 0 ? m_start + m_size : -1;

  // Id, then size: each must lie within the segment; one that runs past the
  // end of the file marks a truncated file, whose cue index is not used.
  long long values[2];
  int32_t lens[2];
  for (int i = 0; i < 2; ++i) {
    len = 1;
    if (pos >= total) return 1;
    if (segmentStop >= 0 && pos >= segmentStop) return E_BAD_FORMAT;
    if (pos >= available) return E_BUFFER_NOT_FULL;
    status = GetVintLength(m_pReader, pos, len);
    if (status < 0) return status;
    if (status > 0) {
      len = 1;
      return E_BUFFER_NOT_FULL;
    }
    if (segmentStop >= 0 && len > segmentStop - pos) return E_BAD_FORMAT;
    if (len > total - pos) return 1;
    if (len > available - pos) return E_BUFFER_NOT_FULL;
    values[i] = ReadVint(m_pReader, pos, lens[i]);
    if (values[i] < 0) return values[i];
    if (i == 0 && static_cast<uint32_t>(values[0]) != id::kCues) return E_BAD_FORMAT;
    pos += lens[i];
  }

  const long long size = values[1];
  if (size == 0) return 1;
  if (IsUnknownSize(size, lens[1])) return segmentStop >= 0 ? E_BAD_FORMAT : 1;
  if (segmentStop >= 0 && size > segmentStop - pos) return E_BAD_FORMAT;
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
    : m_pSegment(pSegment),
      m_start(start),
      m_size(size),
      m_element_start(element_start),
      m_element_size(element_size),
      m_entries(nullptr),
      m_entry_count(0) {}

SeekHead::~SeekHead() {
  delete[] m_entries;
}

long long SeekHead::Parse() {
  delete[] m_entries;
  m_entries = nullptr;
  m_entry_count = 0;

  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_start + m_size;

  // Count first, so that the array is sized by the Seeks that are there, not
  // by anything the file claims.
  int32_t count = 0;
  long long status;
  for (long long pos = m_start; pos < stop;) {
    long long id, size;
    int32_t headerLen;
    if ((status = ReadElementHeader(pReader, pos, stop, id, size, headerLen)) < 0) return status;
    if (static_cast<uint32_t>(id) == id::kSeek) {
      if (count == INT32_MAX) return E_BAD_FORMAT;
      ++count;
    }
    pos += headerLen + size;
  }
  if (count == 0) return 0;

  m_entries = new (std::nothrow) Entry[count];
  if (m_entries == nullptr) return E_PARSE_FAILED;

  Entry* pEntry = m_entries;
  for (long long pos = m_start; pos < stop;) {
    long long id, size;
    int32_t headerLen;
    if ((status = ReadElementHeader(pReader, pos, stop, id, size, headerLen)) < 0) return status;
    if (static_cast<uint32_t>(id) == id::kSeek)
      ParseSeekEntry(pReader, pos + headerLen, size, pEntry);
    pos += headerLen + size;
  }
  m_entry_count = static_cast<int32_t>(pEntry - m_entries);
  return 0;
}

const SeekHead::Entry* SeekHead::GetEntry(int32_t idx) const {
  if (idx < 0 || idx >= m_entry_count) return nullptr;
  return m_entries + idx;
}

void SeekHead::ParseSeekEntry(IMkvReader* pReader, long long start, long long size,
                              Entry*& pEntry) {
  if (pReader == nullptr || pEntry == nullptr || start < 0 || size <= 0) return;
  const long long stop = start + size;

  long long id, childSize;
  int32_t headerLen;
  long long pos = start;
  if (ReadElementHeader(pReader, pos, stop, id, childSize, headerLen) < 0) return;
  if (static_cast<uint32_t>(id) != id::kSeekID || childSize <= 0) return;
  pos += headerLen;

  // The payload is an id as stored, and exactly as long as its first byte says.
  int32_t len;
  if (GetVintLength(pReader, pos, len) != 0 || len != childSize) return;
  const long long seekId = ReadVint(pReader, pos, len);
  if (seekId <= 0) return;
  pos += childSize;

  if (ReadElementHeader(pReader, pos, stop, id, childSize, headerLen) < 0) return;
  if (static_cast<uint32_t>(id) != id::kSeekPosition || childSize <= 0 || childSize > 8) return;
  pos += headerLen;
  if (pos + childSize != stop) return;
  const long long seekPos = ReadUnsigned(pReader, pos, childSize);
  if (seekPos < 0) return;

  pEntry->id = seekId;
  pEntry->pos = seekPos;
  ++pEntry;
}

}  // namespace mkvparser
