// How a test or fuzz target reveals a file's bytes to the parser step by
// step, so that incremental parsing can be held to the whole-file result.
#ifndef TESTS_SUPPORT_REVEAL_HPP
#define TESTS_SUPPORT_REVEAL_HPP

#include <cstdint>

#include "support/memreader.hpp"

namespace testsupport {

enum class Reveal {
  kAll,           // everything available from the start
  kOneByte,       // one more byte before each repeated call
  kRandomChunks,  // 1 to 600 more bytes, from a fixed seed
  kNeeded,        // exactly up to what the call asked for
};

// Makes more of a MemReader's bytes available in one pattern.
class Revealer {
 public:
  Revealer(MemReader& reader, Reveal how, uint32_t seed)
      : m_reader(reader), m_how(how), m_state(seed | 1u) {}

  // One step after a call that asked for the bytes up to needed.
  void Step(long long needed);
  // Steps until the bytes up to end are available, as far as the file has them.
  void UpTo(long long end);

 private:
  MemReader& m_reader;
  const Reveal m_how;
  uint64_t m_state;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_REVEAL_HPP
