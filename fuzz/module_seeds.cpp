#include "fuzz/module_seeds.hpp"

namespace fuzz {

namespace {

// Byte i of the script; see OptionsOf and StreamOf in module_target.cpp.
std::vector<uint8_t> Script(std::vector<uint8_t> head, std::vector<uint8_t> steps = {}) {
  head.resize(10, 0);
  head.insert(head.end(), steps.begin(), steps.end());
  return head;
}

}  // namespace

const std::vector<NamedScript>& SeedScripts() {
  // Step bytes: op (0 start, 1 start at, 2 pause, 3 stop, 4 rate, 5 start
  // with a selection, 6 shutdown, 7 release, 8 end, 9 start at with a
  // selection), argument, trigger (0x80 | n: n samples; 0x40: an end of
  // stream; else ms).
  static const std::vector<NamedScript> scripts = {
      {"play", {}},
      {"play-slow-reads", Script({0x01, 0x01})},
      {"play-four-outstanding-polled", Script({0, 0, 0, 0, 0, 0x13})},
      {"seek-pause-restart", Script({0x02, 0x00}, {1, 100, 0x83, 2, 0, 0x82, 0, 0, 0x02})},
      {"stop-then-start-one-stream", Script({}, {3, 0, 0x85, 5, 0x01, 0x01, 1, 150, 0x84})},
      {"start-at-the-end", Script({0, 0, 0, 0, 0, 0x40, 253})},
      {"read-fails-after-twenty", Script({0x10, 0, 0, 20})},
      {"read-fails-in-the-middle-at-begin", Script({0x60, 0, 0, 0, 128})},
      {"short-reads-unknown-length", Script({0x0C, 0, 10})},
      {"shutdown-under-slow-reads", Script({0x01, 0x03}, {6, 0, 0x81})},
      {"shutdown-leaving-the-read-pending", Script({0x81, 0x03}, {6, 0, 0x82})},
      {"release-without-shutdown", Script({0x02, 0x02}, {7, 0, 0x82})},
      {"tenth-buffer-fails", Script({0, 0, 0, 0, 0, 0, 0, 0, 0x01, 9})},
      {"third-sample-fails", Script({0, 0, 0, 0, 0, 0, 0, 0, 0x02, 2})},
      {"rates", Script({}, {4, 3, 0x82, 4, 0, 0x82, 4, 0xF2, 0x81, 4, 2, 0x81})},
      {"seek-everywhere", Script({0x03, 0x00}, {1, 20, 0x82, 1, 180, 0x82, 9, 0x31, 0x81, 1, 254,
                                                0x81, 1, 255, 0x81})},
  };
  return scripts;
}

}  // namespace fuzz
