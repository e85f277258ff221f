// The segment information: timecode scale, duration and the informational
// strings.
#include <cmath>

#include "mkvparser.hpp"

namespace mkvparser {

namespace {

// 2^63 as a double: durations at or beyond it have no 64-bit nanosecond value.
const double kNanosecondLimit = 9223372036854775808.0;

// A matched element whose value was refused says why in status; anything
// else means the payload broke the element's rules.
long long Refused(long long status) {
  return status < 0 ? status : E_BAD_FORMAT;
}

}  // namespace

SegmentInfo::SegmentInfo(Segment* pSegment, long long start, long long size,
                         long long element_start, long long element_size)
    : m_pSegment(pSegment),
      m_start(start),
      m_size(size),
      m_element_start(element_start),
      m_element_size(element_size),
      m_timecodeScale(1000000),
      m_duration(-1.0),
      m_pMuxingAppAsUTF8(nullptr),
      m_pWritingAppAsUTF8(nullptr),
      m_pTitleAsUTF8(nullptr) {}

SegmentInfo::~SegmentInfo() {
  delete[] m_pMuxingAppAsUTF8;
  delete[] m_pWritingAppAsUTF8;
  delete[] m_pTitleAsUTF8;
}

long long SegmentInfo::Parse() {
  IMkvReader* const pReader = m_pSegment->m_pReader;
  const long long stop = m_start + m_size;

  long long pos = m_start;
  while (pos < stop) {
    // The header is checked against the payload first, so that a child that
    // overruns it is refused before anything is allocated for it.
    long long id, size;
    int32_t headerLen;
    long long status = ReadElementHeader(pReader, pos, stop, id, size, headerLen);
    if (status < 0) return status;

    status = 0;
    char** ppString = nullptr;
    switch (static_cast<uint32_t>(id)) {
      case id::kTimecodeScale: {
        long long scale;
        if (!MatchUnsigned(pReader, pos, id::kTimecodeScale, scale, &status))
          return Refused(status);
        if (scale <= 0) return E_BAD_FORMAT;
        m_timecodeScale = scale;
        continue;
      }
      case id::kDuration: {
        double duration;
        if (MatchFloat(pReader, pos, id::kDuration, duration, &status)) {
          if (!(duration >= 0.0) || std::isinf(duration)) return E_BAD_FORMAT;
          m_duration = duration;
          continue;
        }
        if (status < 0) return status;
        break;  // neither 4 nor 8 bytes: not a duration we can read
      }
      case id::kMuxingApp:
        ppString = &m_pMuxingAppAsUTF8;
        break;
      case id::kWritingApp:
        ppString = &m_pWritingAppAsUTF8;
        break;
      case id::kTitle:
        ppString = &m_pTitleAsUTF8;
        break;
      default:
        break;
    }

    if (ppString != nullptr) {
      char* str = nullptr;
      if (!MatchString(pReader, pos, static_cast<uint32_t>(id), str, &status))
        return Refused(status);
      delete[] * ppString;
      *ppString = str;
      continue;
    }
    pos += headerLen + size;
  }

  // Checked once both are known, whatever their order in the file.
  if (m_duration >= 0.0 && m_duration * static_cast<double>(m_timecodeScale) >= kNanosecondLimit)
    return E_BAD_FORMAT;
  return 0;
}

long long SegmentInfo::GetDuration() const {
  if (m_duration < 0.0) return -1;
  return static_cast<long long>(m_duration * static_cast<double>(m_timecodeScale));
}

}  // namespace mkvparser
