// What the segment tests share: a printable account of everything header
// parsing produced, and a driver that parses while revealing a file's bytes
// in a chosen pattern.
#ifndef TESTS_MKVPARSER_SEGMENT_SUPPORT_HPP
#define TESTS_MKVPARSER_SEGMENT_SUPPORT_HPP

#include <cstdint>
#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/memreader.hpp"
#include "support/reveal.hpp"

namespace testsupport {

// Every field of the segment and of the objects it owns, codec private bytes
// included (as a hash), one line each.
std::string Describe(const mkvparser::Segment& segment);

struct Revealed {
  long long status = 0;     // of the last Create or ParseHeaders call
  std::string description;  // Describe() of the segment, or "" without one
  int calls = 0;
  std::string fault;  // a broken contract seen on the way, or ""
};

// Segment::Create at pos, then ParseHeaders until it stops asking for bytes.
// Each positive result is checked: it lies beyond the available bytes (and
// within a known total), and repeating the call at once changes nothing.
Revealed ParseRevealing(MemReader& reader, long long pos, Reveal how, uint32_t seed = 1);

}  // namespace testsupport

#endif  // TESTS_MKVPARSER_SEGMENT_SUPPORT_HPP
