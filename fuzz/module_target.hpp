// The whole module as a fuzz target: a file and a small script that says how
// the byte stream behaves (latency of its reads, failures, short reads, an
// unknown length, what Close does to a pending read), which creation of the
// platform fails, and what the pipeline does (start, seek, pause, stop,
// rate, a new selection, shutdown, release, at given times or sample
// counts). The source is created through the module's handler and driven by
// the pipeline driver. Native builds only: the faults are the stand-in's.
#ifndef FUZZ_MODULE_TARGET_HPP
#define FUZZ_MODULE_TARGET_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// The input is FILE SCRIPT L 0xA5, L the script's length (0 to 255); an
// input without that ending is a file alone, played once from the start.
// Returns 0; aborts on a hang, a run that does not end, a leaked token or
// object, an MEError without one of the module's messages, or a buffer that
// is not bytes of the file.
int FuzzModule(const uint8_t* data, size_t size);

// Shuts down the platform the inputs ran on (a program that replays inputs
// calls it once it is done; the fuzzer never does).
void EndModuleFuzzing();

// An input of the target: the file with the script appended.
std::vector<uint8_t> ModuleInput(const std::vector<uint8_t>& file,
                                 const std::vector<uint8_t>& script);

}  // namespace fuzz

#endif  // FUZZ_MODULE_TARGET_HPP
