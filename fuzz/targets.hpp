// The fuzz targets, as plain functions so that the libFuzzer binaries and the
// regression test run the same code. Each returns 0 and aborts when it finds
// the parser misbehaving (not merely a malformed input, which is expected).
#ifndef FUZZ_TARGETS_HPP
#define FUZZ_TARGETS_HPP

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Parses the input as a whole file, like mkvdump does.
int FuzzParse(const uint8_t* data, size_t size);

// Parses the same with the bytes revealed in steps taken from the input, and
// checks that the outcome is the whole-file outcome.
int FuzzIncremental(const uint8_t* data, size_t size);

}  // namespace fuzz

#endif  // FUZZ_TARGETS_HPP
