/*
 * Runs one file through the source and turns what happened into a text, empty when nothing is
 * wrong. Play fills an Outcome step by step: handler, load, playback, then the counts of what is
 * still alive. Judge takes that Outcome, asks Leftovers first, and compares the samples with the
 * oracle only when the load and the way the run ended are acceptable. The counts mean something
 * only because Play drops its own references before it takes them.
 */
#include "tests/mediasource/fault_support.hpp"

#include <algorithm>

#include "platform/native/faults.hpp"
#include "support/corpus.hpp"

namespace faulttest {

using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::ScriptByteStream;

namespace {

const DWORD kLoadMs = 20000;
const DWORD kGoneMs = 10000;

}  // namespace

Outcome Play(const std::vector<uint8_t>& file, const Prepare& prepare,
             const testsupport::Options& options, const std::function<void()>& beforeCreate,
             const std::function<void()>& afterCreate) {
  Outcome out;
  Com<ScriptByteStream> pStream;
  pStream.Attach(new ScriptByteStream(file));
  if (prepare) prepare(*pStream.get());
  {
    Com<IMFByteStreamHandler> pHandler;
    out.creation.begin = testsupport::CreateHandler(pHandler);
    if (SUCCEEDED(out.creation.begin)) {
      if (beforeCreate) beforeCreate();
      // Replaces the whole Creation, including the begin status that CreateHandler left there;
      // that one survives only when the handler could not be made.
      out.creation = testsupport::CreateSource(pHandler.get(), pStream.get(), kLoadMs);
      if (afterCreate) afterCreate();
    }
    out.loaded = SUCCEEDED(out.creation.end) && out.creation.source;
    if (out.loaded) {
      PipelineDriver driver(out.creation.source.get(), options);
      // Dropped before the run, so that this reference is not what keeps the source alive while
      // the tokens are counted.
      out.creation.source.Reset();
      out.run = driver.Run();
      driver.Finish();
      out.liveTokens = driver.LiveTokens(kGoneMs);
    }
    out.creation.source.Reset();
  }
  // The log belongs to the stream, so it is read before the last reference held here goes.
  out.reads = static_cast<int>(pStream->LogOf(ScriptByteStream::Call::BeginRead).size());
  pStream.Reset();
  out.unload = testsupport::WaitForDllCanUnloadNow(kGoneMs);
  // Polls every 10 ms for up to 10 s, on top of the wait for the unload.
  for (DWORD waited = 0; tessel_platform::LiveThreads() > 0 && waited < kGoneMs; waited += 10)
    Sleep(10);
  out.threadsLeft = tessel_platform::LiveThreads();
  return out;
}

std::string Leftovers(const Outcome& out) {
  if (out.unload != S_OK) return "the module's objects outlived the run";
  if (out.threadsLeft != 0) return std::to_string(out.threadsLeft) + " worker threads still run";
  if (out.liveTokens != 0) return std::to_string(out.liveTokens) + " tokens still held";
  return "";
}

std::string Judge(const playtest::Oracle& oracle, const Outcome& out,
                  const std::vector<Failure>& failures, bool earlyEnd) {
  const auto expected = [&](HRESULT hr, const std::string* pText) {
    // Status and text must match within one entry; a null text, as for a failed load, leaves only
    // the status to match.
    for (const Failure& f : failures)
      if (f.hr == hr &&
          (!pText || std::find(f.messages.begin(), f.messages.end(), *pText) != f.messages.end()))
        return true;
    return false;
  };
  const std::string left = Leftovers(out);
  if (!left.empty()) return left;
  if (!out.loaded) {
    if (FAILED(out.creation.begin)) return "BeginCreateObject failed";
    if (out.creation.callbacks != 1) return "the load did not call back once";
    return expected(out.creation.status, nullptr)
               ? ""
               : "the load failed with status " + std::to_string(out.creation.status);
  }
  const RunResult& run = out.run;
  const std::vector<DWORD> streams = oracle.streams();
  // With earlyEnd a normal end skips this full check and falls through to the comparison of first
  // samples below.
  if (run.end == RunResult::End::kEndOfPresentation && !earlyEnd)
    return playtest::CheckSingleStart(oracle, run, streams, -1);
  if (run.end != RunResult::End::kError && run.end != RunResult::End::kEndOfPresentation)
    return "ended by " + RunResult::EndName(run.end);
  if (run.end == RunResult::End::kError) {
    // Exactly one event also guarantees that the search below finds it.
    if (run.Count(MEError) != 1) return std::to_string(run.Count(MEError)) + " MEError events";
    const auto e =
        std::find_if(run.events.begin(), run.events.end(),
                     [](const testsupport::EventRecord& r) { return r.type == MEError; });
    if (!expected(e->status, &e->text))
      return "MEError \"" + e->text + "\" with status " + std::to_string(e->status);
  }
  for (DWORD id : streams) {
    const std::vector<testsupport::SampleRecord> got = run.SamplesOf(id);
    std::vector<playtest::ExpectedSample> want = oracle.Samples(id);
    if (got.size() > want.size()) return "stream " + std::to_string(id) + ": more samples";
    // Only the samples that arrived are compared: 3 out of 10 expected are held against the first
    // 3, and a stream that gave none passes.
    want.resize(got.size());
    std::vector<testsupport::SampleRecord> head(got);
    if (earlyEnd && !head.empty()) {
      // Before an early end the last sample had no next block to time it
      // by, and an audio one fewer blocks to gather.
      head.back().hasDuration = want.back().hasDuration;
      head.back().duration = want.back().duration;
      // Cuts the expectation only downwards: 2 buffers where 5 are listed are compared with the
      // first 2, while a surplus stays visible to Compare.
      if (head.back().buffers.size() < want.back().buffers.size())
        want.back().buffers.resize(head.back().buffers.size());
    }
    const std::string diff = playtest::Compare(head, want);
    if (!diff.empty()) return "stream " + std::to_string(id) + ": " + diff;
  }
  return "";
}

std::vector<uint8_t> CorpusBytes(const std::string& name) {
  return testsupport::ReadFileBytes(testsupport::CorpusDir() + "/" + name);
}

}  // namespace faulttest
