// The segment information: timecode scale, duration and the informational
// strings.
#include <cmath>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

namespace {

// 2^63 as a double: durations at or beyond it have no 64-bit nanosecond value.
const double kNanosecondLimit = 9223372036854775808.0;

}  // namespace

using internal::Refused;

SegmentInfo::SegmentInfo(Segment* pSegment, long long start, long long size,
                         long long element_start, long long element_size)
    : SegmentElement(pSegment, start, size, element_start, element_size),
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
  // Each header is checked against the payload first, so that a child that
  // overruns it is refused before anything is allocated for it.
  const internal::StringField strings[] = {{id::kMuxingApp, &m_pMuxingAppAsUTF8},
                                           {id::kWritingApp, &m_pWritingAppAsUTF8},
                                           {id::kTitle, &m_pTitleAsUTF8}};
  internal::Children c(pReader, m_start, m_start + m_size);
  while (c.Next()) {
    long long status = internal::ReadStringField(pReader, c, strings, 3);
    if (status < 0) return status;
    if (status > 0) continue;

    long long pos = c.pos;
    const uint32_t childId = static_cast<uint32_t>(c.id);
    if (childId == id::kTimecodeScale) {
      long long scale;
      if (!MatchUnsigned(pReader, pos, id::kTimecodeScale, scale, &status, 1000000))
        return Refused(status);
      if (scale <= 0) return E_BAD_FORMAT;
      m_timecodeScale = scale;
    } else if (childId == id::kDuration) {
      double duration;
      if (MatchFloat(pReader, pos, id::kDuration, duration, &status)) {
        if (duration < 0.0) return E_BAD_FORMAT;
        // The duration only informs: one that is no number, or infinite,
        // is not known.
        m_duration = std::isfinite(duration) ? duration : -1.0;
      }
      // Neither 4 nor 8 bytes: not a duration we can read.
      if (status < 0) return status;
    }
  }
  if (c.status < 0) return c.status;

  // Nor is one beyond 64-bit nanoseconds, once the scale is known too.
  if (m_duration >= 0.0 && m_duration * static_cast<double>(m_timecodeScale) >= kNanosecondLimit)
    m_duration = -1.0;
  return 0;
}

long long SegmentInfo::GetDuration() const {
  if (m_duration < 0.0) return -1;
  return static_cast<long long>(m_duration * static_cast<double>(m_timecodeScale));
}

}  // namespace mkvparser
