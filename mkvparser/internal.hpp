// Helpers the parser's source files share; not part of the public header.
#ifndef MKVPARSER_INTERNAL_HPP
#define MKVPARSER_INTERNAL_HPP

#include <climits>

#include "mkvparser.hpp"

namespace mkvparser {
namespace internal {

// The reader's Length, checked against its own contract.
inline int GetLength(IMkvReader* pReader, long long& total, long long& available) {
  const int status = pReader->Length(&total, &available);
  if (status < 0) return status;
  if (available < 0 || (total >= 0 && available > total)) return E_PARSE_FAILED;
  return 0;
}

// Counts the children with the id childId in [start, stop), walking their
// headers (each must lie within stop), so that an array can be sized by the
// elements that are there rather than by anything the file claims.
inline long long CountChildren(IMkvReader* pReader, long long start, long long stop,
                               uint32_t childId, int32_t& count) {
  count = 0;
  for (long long pos = start; pos < stop;) {
    long long id, size;
    int32_t headerLen;
    const long long status = ReadElementHeader(pReader, pos, stop, id, size, headerLen);
    if (status < 0) return status;
    if (static_cast<uint32_t>(id) == childId) {
      if (count == INT32_MAX) return E_BAD_FORMAT;
      ++count;
    }
    pos += headerLen + size;
  }
  return 0;
}

// Returned by ReadField for a field that runs past the known end of the file:
// no amount of waiting brings its bytes, so callers treat the file as cut off
// there rather than ask for them.
const long long kPastEnd = 1;

// One variable-size integer of an element header at pos, read only once its
// bytes are available. 0 with value and len; E_BAD_FORMAT when it would cross
// limit (-1: none); kPastEnd when it would cross a known total;
// E_BUFFER_NOT_FULL with [pos, pos + len) to make available; a reader failure.
inline long long ReadField(IMkvReader* pReader, long long pos, long long limit, long long total,
                           long long available, long long& value, int32_t& len) {
  len = 1;
  if (limit >= 0 && pos >= limit) return E_BAD_FORMAT;
  if (total >= 0 && pos >= total) return kPastEnd;
  if (pos >= available) return E_BUFFER_NOT_FULL;
  const long long status = GetVintLength(pReader, pos, len);
  if (status != 0) {
    if (status < 0 && status != E_BUFFER_NOT_FULL) return status;
    len = 1;
    return E_BUFFER_NOT_FULL;
  }
  if (limit >= 0 && len > limit - pos) return E_BAD_FORMAT;
  if (total >= 0 && len > total - pos) return kPastEnd;
  if (len > available - pos) return E_BUFFER_NOT_FULL;
  value = ReadVint(pReader, pos, len);
  return value < 0 ? value : 0;
}

// The end of the segment's payload, or -1 when its size is unknown.
inline long long SegmentStop(const Segment* pSegment) {
  return pSegment->m_size >= 0 ? pSegment->m_start + pSegment->m_size : -1;
}

inline long long TimecodeScale(const Segment* pSegment) {
  const SegmentInfo* const pInfo = pSegment->GetInfo();
  return pInfo != nullptr ? pInfo->GetTimeCodeScale() : 1000000;
}

// a + b would stay a valid position.
inline bool FitsAfter(long long a, long long b) {
  return b >= 0 && a >= 0 && b <= LLONG_MAX - a;
}

}  // namespace internal
}  // namespace mkvparser

#endif  // MKVPARSER_INTERNAL_HPP
