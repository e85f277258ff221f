// An in-memory IMkvReader whose availability a test controls: reveal the
// bytes bit by bit, hide the total, make reads fail at a position, and check
// afterwards that the parser never asked for bytes it had not been offered.
#ifndef TESTS_SUPPORT_MEMREADER_HPP
#define TESTS_SUPPORT_MEMREADER_HPP

#include <cstdint>
#include <vector>

#include "mkvparser/mkvparser.hpp"

namespace testsupport {

class MemReader : public mkvparser::IMkvReader {
 public:
  // All bytes available, total known.
  explicit MemReader(std::vector<uint8_t> data);

  int Read(long long pos, int32_t len, unsigned char* buf) override;
  int Length(long long* total, long long* available) override;

  long long size() const { return static_cast<long long>(m_data.size()); }
  long long available() const { return m_available; }
  // Clamped to [0, size].
  void SetAvailable(long long available);
  // While the total is hidden, Length reports -1 (a download in progress).
  void SetTotalKnown(bool known) { m_totalKnown = known; }
  // What Read returns for bytes beyond available (positive or E_BUFFER_NOT_FULL).
  void SetUnavailableResult(int result) { m_unavailableResult = result; }
  // Reads that touch pos return status; Length returns lengthStatus when set.
  void FailReadsAt(long long pos, int status);
  void FailLength(int status) { m_lengthStatus = status; }
  // The n-th Read call from now (1: the next one) returns status, once;
  // 0 disarms.
  void FailNthRead(long long n, int status) {
    m_failCountdown = n;
    m_failNthStatus = status;
  }

  // A page cache that has purged: reads of bytes below pos fail with
  // E_BUFFER_NOT_FULL, as if never fetched (0: nothing forgotten). Length
  // still reports the same available end.
  void ForgetBelow(long long pos) { m_forgetBelow = pos; }
  long long forgotten_below() const { return m_forgetBelow; }
  // Reads that touched forgotten bytes.
  int reads_forgotten() const { return m_readsForgotten; }

  // Reads that reached beyond what was available when they were made.
  int reads_beyond_available() const { return m_readsBeyond; }
  long long read_calls() const { return m_readCalls; }
  long long bytes_requested() const { return m_bytesRequested; }
  long long highest_read_end() const { return m_highestEnd; }
  void ResetCounters();

 private:
  std::vector<uint8_t> m_data;
  long long m_available;
  bool m_totalKnown = true;
  int m_unavailableResult = mkvparser::E_BUFFER_NOT_FULL;
  long long m_failPos = -1;
  int m_failStatus = 0;
  int m_lengthStatus = 0;
  long long m_failCountdown = 0;
  int m_failNthStatus = 0;
  int m_readsBeyond = 0;
  long long m_forgetBelow = 0;
  int m_readsForgotten = 0;
  long long m_readCalls = 0;
  long long m_bytesRequested = 0;
  long long m_highestEnd = 0;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_MEMREADER_HPP
