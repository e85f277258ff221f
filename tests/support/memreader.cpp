/*
 * Serves reads from a byte vector and refuses them according to limits and failures set
 * beforehand, counting what was asked for. Read tests its conditions in a fixed order, so an
 * injected failure wins over a forgotten range, and that over unavailable bytes.
 */
#include "memreader.hpp"

#include <cstring>

namespace testsupport {

MemReader::MemReader(std::vector<uint8_t> data)
    : m_data(std::move(data)), m_available(static_cast<long long>(m_data.size())) {}

void MemReader::SetAvailable(long long available) {
  if (available < 0) available = 0;
  if (available > size()) available = size();
  m_available = available;
}

void MemReader::FailReadsAt(long long pos, int status) {
  m_failPos = pos;
  m_failStatus = status;
}

void MemReader::ResetCounters() {
  m_readsBeyond = 0;
  m_readsForgotten = 0;
  m_readCalls = 0;
  m_bytesRequested = 0;
  m_highestEnd = 0;
}

int MemReader::Read(long long pos, int32_t len, unsigned char* buf) {
  ++m_readCalls;
  // Counts down to the chosen call: 2 lets one read through and fails the next. At 0 the first
  // test disarms it.
  if (m_failCountdown > 0 && --m_failCountdown == 0) return m_failNthStatus;
  if (pos < 0 || len < 0 || buf == nullptr) return -1;
  m_bytesRequested += len;
  const long long end = pos + len;
  if (end > m_highestEnd) m_highestEnd = end;
  // The range is half-open, so a read of length 0 does not touch the position.
  if (m_failPos >= 0 && pos <= m_failPos && m_failPos < end) return m_failStatus;
  if (len > 0 && pos < m_forgetBelow) {
    ++m_readsForgotten;
    return mkvparser::E_BUFFER_NOT_FULL;
  }
  if (end > m_available) {
    ++m_readsBeyond;
    return m_unavailableResult;
  }
  if (len > 0) std::memcpy(buf, m_data.data() + pos, static_cast<size_t>(len));
  return 0;
}

int MemReader::Length(long long* total, long long* available) {
  if (m_lengthStatus < 0) return m_lengthStatus;
  if (total != nullptr) *total = m_totalKnown ? size() : -1;
  if (available != nullptr) *available = m_available;
  return 0;
}

}  // namespace testsupport
