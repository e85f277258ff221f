// A driver that walks every cluster, block and frame of a file the way a
// source would, while revealing the file's bytes in a chosen pattern, and
// checks the incremental contract on every call that lacks bytes.
#ifndef TESTS_MKVPARSER_CLUSTER_SUPPORT_HPP
#define TESTS_MKVPARSER_CLUSTER_SUPPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"
#include "mkvparser/segment_support.hpp"
#include "support/frames.hpp"
#include "support/memreader.hpp"

namespace testsupport {

struct Listing {
  long long status = 0;  // how the walk ended: 1 at the end, else the failing status
  std::vector<std::string> frames;
  // "position size timecode entries" per loaded cluster, in file order.
  std::vector<std::string> clusters;
  std::string fault;  // a broken contract seen on the way, or ""
  long long calls = 0;
};

struct ListOptions {
  Reveal how = Reveal::kAll;
  uint32_t seed = 1;
  // Forget the bytes before each cluster once the walk has reached it, as a
  // page cache that purges behind playback does.
  bool forget = false;
};

// EBML header, segment and headers with every byte they need, then the
// clusters in the chosen pattern. The reader's availability is reset first.
Listing ListFrames(MemReader& reader, const ListOptions& options);

// Where the linear walk, the last loaded cluster and the cue index stand.
std::string SegmentState(const mkvparser::Segment& s);

// The segment of a whole, available file with its headers parsed, or null.
mkvparser::Segment* OpenSegment(MemReader& reader);

}  // namespace testsupport

#endif  // TESTS_MKVPARSER_CLUSTER_SUPPORT_HPP
