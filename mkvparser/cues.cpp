// The cue index: a scan that records where each cue point starts, then cue
// points parsed one at a time, and the search by time.
#include <climits>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

using internal::Refused;

// --- CuePoint ----------------------------------------------------------------------

CuePoint::CuePoint(int32_t idx, long long pos)
    : m_element_start(0),
      m_element_size(0),
      m_index(idx),
      m_timecode(-pos),
      m_track_positions(nullptr),
      m_track_positions_count(0) {}

CuePoint::~CuePoint() {
  delete[] m_track_positions;
}

long long CuePoint::TrackPosition::Parse(IMkvReader* pReader, long long start, long long size) {
  m_track = -1;
  m_pos = -1;
  m_block = 1;
  // A CueBlockNumber's default is the first block.
  const internal::NumberField fields[] = {{id::kCueTrack, &m_track, nullptr, 0},
                                          {id::kCueClusterPosition, &m_pos, nullptr, 0},
                                          {id::kCueBlockNumber, &m_block, nullptr, 1}};
  const long long status = internal::ReadNumberFields(pReader, start, start + size, fields, 3);
  if (status < 0) return status;
  // A block number counts from 1: 0 would name no block.
  if (m_track <= 0 || m_pos < 0 || m_block < 1) return E_BAD_FORMAT;
  return 0;
}

long long CuePoint::Load(IMkvReader* pReader) {
  if (m_timecode >= 0) return 0;
  if (pReader == nullptr) return E_PARSE_FAILED;
  const long long elementStart = -m_timecode;

  // LoadNextCuePoint has checked that the element lies within the Cues.
  long long id, size;
  int32_t headerLen;
  long long status = ReadElementHeader(pReader, elementStart, LLONG_MAX, id, size, headerLen);
  if (status < 0) return status;
  if (id != id::kCuePoint) return E_BAD_FORMAT;
  const long long start = elementStart + headerLen;
  const long long stop = start + size;

  long long timecode = -1;
  uint32_t count = 0;
  internal::Children c(pReader, start, stop);
  while (c.Next()) {
    if (c.id == id::kCueTime) {
      long long pos = c.pos;
      if (!MatchUnsigned(pReader, pos, id::kCueTime, timecode, &status)) return Refused(status);
    } else if (c.id == id::kCueTrackPositions) {
      if (count == INT32_MAX) return E_BAD_FORMAT;
      ++count;
    }
  }
  if (c.status < 0) return c.status;
  if (timecode < 0 || count == 0) return E_BAD_FORMAT;

  TrackPosition* const positions = new (std::nothrow) TrackPosition[count];
  if (positions == nullptr) return E_PARSE_FAILED;
  uint32_t n = 0;
  internal::Children again(pReader, start, stop);
  while (status >= 0 && again.Next()) {
    if (again.id == id::kCueTrackPositions)
      status = positions[n++].Parse(pReader, again.payload, again.size);
  }
  if (status >= 0) status = again.status;
  if (status < 0) {
    delete[] positions;
    return status;
  }

  m_timecode = timecode;
  m_track_positions = positions;
  m_track_positions_count = count;
  m_element_start = elementStart;
  m_element_size = stop - elementStart;
  return 0;
}

long long CuePoint::GetTime(const Segment* pSegment) const {
  if (m_timecode < 0 || pSegment == nullptr) return -1;
  const long long scale = internal::TimecodeScale(pSegment);
  // Cues loaded before the scale is known could exceed it; such a time is
  // past every block.
  if (m_timecode > LLONG_MAX / scale) return LLONG_MAX;
  return m_timecode * scale;
}

const CuePoint::TrackPosition* CuePoint::Find(const Track* pTrack) const {
  if (pTrack == nullptr) return nullptr;
  for (uint32_t i = 0; i < m_track_positions_count; ++i)
    if (m_track_positions[i].m_track == pTrack->GetNumber()) return m_track_positions + i;
  return nullptr;
}

// --- Cues ----------------------------------------------------------------------------

Cues::Cues(Segment* pSegment, long long start, long long size, long long element_start,
           long long element_size)
    : SegmentElement(pSegment, start, size, element_start, element_size),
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

bool Cues::IsFullyParsed() const {
  return m_pos >= m_start + m_size;
}

const CuePoint* Cues::GetLast() const {
  if (m_cue_points == nullptr || m_count <= 0) return nullptr;
  return m_cue_points[m_count - 1];
}

const CuePoint* Cues::GetNext(const CuePoint* pCurr) const {
  if (pCurr == nullptr || m_cue_points == nullptr) return nullptr;
  const int32_t idx = pCurr->m_index;
  if (idx < 0 || idx >= m_count || m_cue_points[idx] != pCurr) return nullptr;
  return idx + 1 < m_count ? m_cue_points[idx + 1] : nullptr;
}

const CuePoint* Cues::GetPrev(const CuePoint* pCurr) const {
  if (pCurr == nullptr || m_cue_points == nullptr) return nullptr;
  const int32_t idx = pCurr->m_index;
  if (idx <= 0 || idx >= m_count || m_cue_points[idx] != pCurr) return nullptr;
  return m_cue_points[idx - 1];
}

bool Cues::AddPreloadedCuePoint(int32_t& capacity, long long pos) const {
  if (m_preload_count >= capacity) {
    if (capacity > INT32_MAX / 2) return false;
    const int32_t newCapacity =
        capacity == 0 ? FirstCapacity(m_pSegment->GetDuration()) : 2 * capacity;
    if (!internal::Reallocate(m_cue_points, m_preload_count, newCapacity)) return false;
    capacity = newCapacity;
  }
  CuePoint* const pCP = new (std::nothrow) CuePoint(m_preload_count, pos);
  if (pCP == nullptr) return false;
  m_cue_points[m_preload_count++] = pCP;
  return true;
}

long long Cues::ScanCuePoints() const {
  if (m_cue_points != nullptr) return 0;
  int32_t capacity = 0;
  long long status = 0;
  internal::Children c(m_pSegment->m_pReader, m_start, m_start + m_size);
  while (status == 0 && c.Next())
    if (c.id == id::kCuePoint && !AddPreloadedCuePoint(capacity, c.pos)) status = E_PARSE_FAILED;
  if (status == 0) status = c.status;
  if (status == 0) return 0;
  // All or nothing, so that a later call scans again from the start.
  for (int32_t i = 0; i < m_preload_count; ++i) delete m_cue_points[i];
  delete[] m_cue_points;
  m_cue_points = nullptr;
  m_preload_count = 0;
  return status;
}

bool Cues::LoadNextCuePoint() const {
  const long long stop = m_start + m_size;
  if (m_pos >= stop) return false;
  // A broken index ends with what was loaded, so that a caller waiting for
  // IsFullyParsed stops; a reader failure or missing bytes may pass.
  long long status = ScanCuePoints();
  IMkvReader* const pReader = m_pSegment->m_pReader;
  internal::Children c(pReader, m_pos, stop);
  while (status == 0 && c.Next()) {
    if (c.id != id::kCuePoint) {
      m_pos = c.End();
      continue;
    }
    CuePoint* const pCP = m_preload_count > 0 ? m_cue_points[m_count] : nullptr;
    const long long recorded = pCP == nullptr        ? -1
                               : pCP->m_timecode < 0 ? -pCP->m_timecode
                                                     : pCP->m_element_start;
    if (recorded != m_pos) {
      status = E_BAD_FORMAT;  // not the cue point the scan found here
      break;
    }
    status = pCP->Load(pReader);
    // A time with no 64-bit nanosecond value is as broken as a missing one.
    if (status == 0 && pCP->GetTimeCode() > LLONG_MAX / internal::TimecodeScale(m_pSegment))
      status = E_BAD_FORMAT;
    if (status < 0) break;
    ++m_count;
    --m_preload_count;
    m_pos = c.End();
    return true;
  }
  if (status == 0) status = c.status;
  if (status == E_BAD_FORMAT) m_pos = stop;
  return false;
}

bool Cues::Find(long long time_ns, const Track* pTrack, const CuePoint*& pCP,
                const CuePoint::TrackPosition*& pTP) const {
  if (pTrack == nullptr || m_cue_points == nullptr || m_count <= 0) return false;
  const CuePoint* pFound = m_cue_points[0];
  // Only a time before the first cue resolves to it directly; at its time the
  // search picks the last of the cue points that share it.
  if (time_ns >= pFound->GetTime(m_pSegment)) {
    int32_t i = 0, j = m_count;
    while (i < j) {
      const int32_t k = i + (j - i) / 2;
      if (m_cue_points[k]->GetTime(m_pSegment) > time_ns)
        j = k;
      else
        i = k + 1;
    }
    pFound = m_cue_points[i - 1];
  }
  pCP = pFound;
  pTP = pFound->Find(pTrack);
  return pTP != nullptr;
}

}  // namespace mkvparser
