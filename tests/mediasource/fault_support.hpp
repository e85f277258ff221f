// Runs of the module over the scriptable byte stream, for the fault,
// hostile-file and stress tests: create the source through the handler, play
// it with the pipeline driver, let everything go, and report what happened,
// including whether the module's objects and its worker thread are gone.
// Native only: the thread count is the stand-in's.
#ifndef TESTS_MEDIASOURCE_FAULT_SUPPORT_HPP
#define TESTS_MEDIASOURCE_FAULT_SUPPORT_HPP

#include <functional>
#include <string>
#include <vector>

#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "support/scriptbytestream.hpp"
#include "tests/mediasource/playback_oracle.hpp"

namespace faulttest {

struct Outcome {
  testsupport::Creation creation;
  bool loaded = false;
  testsupport::RunResult run;
  int reads = 0;            // BeginRead calls
  size_t liveTokens = 0;    // tokens still held once everything was let go
  HRESULT unload = E_FAIL;  // DllCanUnloadNow once everything was let go
  int threadsLeft = 0;      // worker threads still running by then
};

using Prepare = std::function<void(testsupport::ScriptByteStream&)>;

// Creates a source over `file` (the stream prepared first), plays it with
// `options` when it loads, and lets it go. `beforeCreate` runs right before
// BeginCreateObject (to arm a fault), `afterCreate` right after the load.
Outcome Play(const std::vector<uint8_t>& file, const Prepare& prepare,
             const testsupport::Options& options, const std::function<void()>& beforeCreate = {},
             const std::function<void()>& afterCreate = {});

// The leftovers of a run: objects, threads or tokens that outlived it.
std::string Leftovers(const Outcome& out);

// An MEError a run may end with: one of the messages, with the status.
struct Failure {
  std::vector<std::string> messages;
  HRESULT hr;
};

// The first fault of a run that had to end with every sample the oracle
// lists for the streams, or with exactly one MEError of `failures` after
// samples that are each stream's first ones (earlyEnd: or with the end of
// the presentation after such samples); a load that fails must fail with
// the status of one of them. Empty when there is none.
std::string Judge(const playtest::Oracle& oracle, const Outcome& out,
                  const std::vector<Failure>& failures, bool earlyEnd = false);

// The file's bytes and its oracle, by corpus name.
std::vector<uint8_t> CorpusBytes(const std::string& name);

}  // namespace faulttest

#endif  // TESTS_MEDIASOURCE_FAULT_SUPPORT_HPP
