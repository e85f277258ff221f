// Searches for cluster heads as the module makes them: over the whole file,
// or with the bytes of the window revealed in a chosen pattern while the
// bytes before it stay out of reach, checking every request on the way.
#ifndef TESTS_MKVPARSER_CLUSTERHEAD_SUPPORT_HPP
#define TESTS_MKVPARSER_CLUSTERHEAD_SUPPORT_HPP

#include <cstdint>
#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/memreader.hpp"
#include "support/reveal.hpp"

namespace testsupport {

enum class Search { kFirst, kLast };

struct Found {
  long long status = 0;
  mkvparser::ClusterHead head{-7, -7, -7};  // as it was left
  long long pos = -7;                       // the request, on E_BUFFER_NOT_FULL
  int32_t len = -7;
};

// "status", then the head on success or the request on E_BUFFER_NOT_FULL.
std::string Str(const Found& f);

// One call over what the reader makes available now.
Found SearchOnce(const mkvparser::Segment& segment, Search which, long long from, long long stop);

struct Searched {
  Found found;  // the last call's
  std::string fault;
  int calls = 0;
};

// The search repeated while it lacks bytes, from nothing of the window
// available, the bytes before it forgotten, revealing in the pattern how.
// Each request must lie within [max(from, m_start), stop + kMaxClusterHead)
// and the known total, hold a byte not yet available, leave the head alone,
// and be asked for again by a repeated call. Afterwards the reader has every
// byte available and nothing forgotten.
Searched SearchRevealing(MemReader& reader, const mkvparser::Segment& segment, Search which,
                         long long from, long long stop, Reveal how, uint32_t seed = 1);

}  // namespace testsupport

#endif  // TESTS_MKVPARSER_CLUSTERHEAD_SUPPORT_HPP
