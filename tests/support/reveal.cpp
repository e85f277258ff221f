/*
 * Grows the reader's available byte count in the chosen pattern, with UpTo repeating Step until
 * its target is reached.
 */
#include "reveal.hpp"

namespace testsupport {

void Revealer::Step(long long needed) {
  switch (m_how) {
    case Reveal::kAll:
      m_reader.SetAvailable(m_reader.size());
      break;
    case Reveal::kNeeded:
      m_reader.SetAvailable(needed);
      break;
    case Reveal::kOneByte:
      m_reader.SetAvailable(m_reader.available() + 1);
      break;
    case Reveal::kRandomChunks:
      // Unsigned arithmetic wraps, so a given seed replays the same chunk sizes.
      m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
      m_reader.SetAvailable(m_reader.available() + 1 +
                            static_cast<long long>((m_state >> 33) % 600));
      break;
  }
}

void Revealer::UpTo(long long end) {
  if (end > m_reader.size()) end = m_reader.size();
  while (m_reader.available() < end) Step(end);
}

}  // namespace testsupport
