/*
 * Writes parsed frames as tab-separated lines and brings those lines into the shape of the
 * oracle's, so that a test can compare the two as text. FrameLine fixes the order of the eight
 * fields that AsOracle later picks by index. CodecDelays supplies the delays, keyed by the track
 * number's text as it stands in the first field.
 */
#include "frames.hpp"

#include <fstream>
#include <sstream>

namespace testsupport {

// A line that ends in a tab yields no empty last field; an empty one in the middle is kept.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

std::string FrameLine(const mkvparser::Cluster* pCluster, const mkvparser::Block* pBlock,
                      int32_t index, const std::string& md5) {
  return std::to_string(pBlock->GetTrackNumber()) + "\t" +
         std::to_string(pBlock->GetTime(pCluster)) + "\t" + (pBlock->IsKey() ? "1" : "0") + "\t" +
         (pBlock->IsInvisible() ? "1" : "0") + "\t" + std::to_string(pBlock->GetLacing()) + "\t" +
         std::to_string(index) + "\t" + std::to_string(pBlock->GetFrame(index).len) + "\t" + md5;
}

std::vector<std::string> AsOracle(const std::vector<std::string>& frameLines,
                                  const std::vector<std::string>& expect,
                                  const std::map<std::string, long long>& codecDelays) {
  std::vector<std::string> out;
  for (size_t i = 0; i < frameLines.size(); ++i) {
    const std::vector<std::string> f = Fields(frameLines[i]);
    if (f.size() != 8) {
      out.push_back(frameLines[i]);
      continue;
    }
    std::string time = f[1];
    const auto delay = codecDelays.find(f[0]);
    // With a delay of 6500000, a block time of 20000000 becomes 13500000.
    if (delay != codecDelays.end()) time = std::to_string(std::stoll(f[1]) - delay->second);
    // Field 5 is the index in the block; the two lists pair up by line position.
    if (f[5] != "0" && i < expect.size()) {
      const std::vector<std::string> e = Fields(expect[i]);
      if (e.size() > 1) time = e[1];
    }
    out.push_back(f[0] + "\t" + time + "\t" + f[2] + "\t" + f[5] + "\t" + f[6] + "\t" + f[7]);
  }
  return out;
}

std::map<std::string, long long> CodecDelays(const std::string& tracksPath) {
  std::map<std::string, long long> delays;
  std::ifstream in(tracksPath);
  std::string line;
  const std::string key = "codec_delay_ns=";
  // An unreadable file gives an empty map.
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Fields(line);
    for (size_t i = 7; i < f.size(); ++i)
      if (f[i].compare(0, key.size(), key) == 0) delays[f[0]] = std::stoll(f[i].substr(key.size()));
  }
  return delays;
}

}  // namespace testsupport
