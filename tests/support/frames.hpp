// Frame listings: the line a test writes for each frame the parser finds,
// and the same in the format of the corpus oracle's .expect files.
#ifndef TESTS_SUPPORT_FRAMES_HPP
#define TESTS_SUPPORT_FRAMES_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"

namespace testsupport {

// The tab-separated fields of a line.
std::vector<std::string> Fields(const std::string& line);

// One frame as `mkvdump --frames` prints it: track, block time (ns), key,
// invisible, lacing, index in block, size, md5 (tab-separated).
std::string FrameLine(const mkvparser::Cluster* pCluster, const mkvparser::Block* pBlock,
                      int32_t index, const std::string& md5);

// Frame lines in the oracle's format (track, time, key, index, size, md5).
// The oracle times the later frames of a laced block itself, from packet
// durations the file does not hold: those times are taken from the oracle
// line compared with. A line that is not a frame line stays as it is, so
// that the comparison shows it.
// The oracle gives the time a frame plays at: the block's time less its
// track's CodecDelay (Opus), which codecDelays holds by track number.
std::vector<std::string> AsOracle(const std::vector<std::string>& frameLines,
                                  const std::vector<std::string>& expect,
                                  const std::map<std::string, long long>& codecDelays = {});

// The codec_delay_ns of each track of a .tracks listing, by track number.
std::map<std::string, long long> CodecDelays(const std::string& tracksPath);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FRAMES_HPP
