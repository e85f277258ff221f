// Faults under the module, on corpus files: every read of a full play
// failing in turn, the n-th read short, slow reads, the stream closed under
// a pending read, the n-th memory buffer or sample refused, and each
// creation the source's constructor makes failing. Every run ends with the
// right samples or with an MEError that says what failed (after right
// samples), or the creation fails cleanly; nothing outlives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/native/faults.hpp"
#include "support/corpus.hpp"
#include "tests/mediasource/fault_support.hpp"

namespace {

using faulttest::Judge;
using faulttest::Outcome;
using faulttest::Play;
using playtest::Oracle;
using tessel_platform::Fault;
using testsupport::Options;
using testsupport::ScriptByteStream;

// HRESULT_FROM_WIN32(ERROR_READ_FAULT): a status no other path produces.
const HRESULT kReadFault = static_cast<HRESULT>(0x8007001E);
const char kCompletionFailed[] = "OnAsyncRead AsyncReadCompletion failed.";
// A read that cannot start, by the step that wanted it (the read-ahead's too).
const std::vector<std::string> kReadStartFailed = {
    "OnRequestSample AsyncReadInit failed.",
    "LoadCurr AsyncReadInit failed (#2).",
    "StateAsyncGetCurrBlockObjectInit AsyncReadInit.",
    "StateAsyncGetNextBlockNextInit AsyncReadInit.",
    "StateAsyncParseNextFinal: AsyncReadInit",
    "Parse AsyncReadInit."};
// A cluster that cannot be parsed, where the file seems to end inside it.
const std::vector<std::string> kParseFailed = {"Parse failed.",
                                               "StateAsyncParseNextFinal: Cluster::Parse",
                                               "StateAsyncGetNextBlockNextInit ParseNext."};

// Audio and video with cues in front, laced audio, audio alone, block
// groups: the paths a read can be on differ between them.
const char* const kFiles[] = {"ffmpeg-cues-front.webm", "mkvmerge-lacing-xiph.webm",
                              "ffmpeg-audio-mono-8k.webm", "mkvmerge-blockgroups.webm"};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    tessel_platform::ResetFaults();
  }
  void TearDown() override { tessel_platform::ResetFaults(); }

  static Options AllStreams() {
    Options o;
    o.selectAll = true;
    return o;
  }

  struct File {
    std::string name;
    std::vector<uint8_t> bytes;
    Oracle oracle;
  };
  static std::vector<File> Files() {
    std::vector<File> files;
    for (const char* name : kFiles) {
      File f;
      f.name = name;
      f.bytes = faulttest::CorpusBytes(name);
      EXPECT_FALSE(f.bytes.empty()) << name;
      EXPECT_EQ("", f.oracle.Load(testsupport::CorpusDir() + "/" + name, playtest::ListingDir()));
      files.push_back(std::move(f));
    }
    return files;
  }

  testsupport::MediaFoundation m_mf;
};

TEST_F(FaultInjection, EachReadOfAFullPlayFailingInTurn) {
  int failedLoads = 0, errors = 0;
  for (const File& f : Files()) {
    const Outcome clean = Play(f.bytes, nullptr, AllStreams());
    ASSERT_EQ("", Judge(f.oracle, clean, {})) << f.name;
    ASSERT_GT(clean.reads, 1) << f.name;
    for (int n = 1; n <= clean.reads; ++n) {
      SCOPED_TRACE(f.name + ", read " + std::to_string(n));
      const Outcome out = Play(
          f.bytes, [n](ScriptByteStream& s) { s.FailRead(n, kReadFault); }, AllStreams());
      EXPECT_EQ("", Judge(f.oracle, out, {{{kCompletionFailed}, kReadFault}}));
      failedLoads += out.loaded ? 0 : 1;
      errors += out.run.Count(MEError);
    }
  }
  // The first reads are the load's, the last ones playback's (but for a
  // file that the load reads whole).
  EXPECT_GT(failedLoads, 0);
  EXPECT_GT(errors, 0);
}

TEST_F(FaultInjection, TheNthReadShort) {
  int loadedUnknown = 0;
  for (const File& f : Files()) {
    const Outcome clean = Play(f.bytes, nullptr, AllStreams());
    for (int n = 1; n <= clean.reads; ++n) {
      SCOPED_TRACE(f.name + ", read " + std::to_string(n));
      // A stream that knows its length cannot end early: the page fails.
      const Outcome known = Play(
          f.bytes, [n](ScriptByteStream& s) { s.ShortenRead(n, 1000); }, AllStreams());
      EXPECT_EQ("", Judge(f.oracle, known, {{{kCompletionFailed}, E_FAIL}}));
      // One that does not takes the short page for the end of the file: the
      // streams end there, or the block cut there cannot be read.
      const Outcome unknown = Play(
          f.bytes,
          [n](ScriptByteStream& s) {
            s.SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
            s.ShortenRead(n, 1000);
          },
          AllStreams());
      if (!unknown.loaded) {
        EXPECT_EQ("", faulttest::Leftovers(unknown));
        EXPECT_EQ(S_OK, unknown.creation.begin);
        EXPECT_TRUE(FAILED(unknown.creation.status));
        continue;
      }
      ++loadedUnknown;
      EXPECT_EQ("", Judge(f.oracle, unknown,
                          {{kReadStartFailed, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
                           {kParseFailed, E_FAIL}},
                          true));
    }
  }
  EXPECT_GT(loadedUnknown, 0);
}

TEST_F(FaultInjection, SlowReadsStillGiveEverySample) {
  const std::vector<std::vector<DWORD>> patterns = {{3}, {0, 5}, {0, 0, 0, 20}};
  for (const File& f : Files()) {
    for (const auto& delays : patterns) {
      SCOPED_TRACE(f.name + ", delays of " + std::to_string(delays.back()) + " ms");
      for (int depth : {1, 3}) {
        Options o = AllStreams();
        o.depth = depth;
        const Outcome out = Play(
            f.bytes, [&](ScriptByteStream& s) { s.SetDelays(delays); }, o);
        EXPECT_EQ("", Judge(f.oracle, out, {}));
      }
    }
  }
}

// The test is the byte stream: it completes the held reads one by one, and
// while the k-th read after the load is pending it closes the stream (which
// fails the read), or the pipeline shuts the source down (which closes it)
// and the read fails or is left pending, to complete after the source has
// been let go.
TEST_F(FaultInjection, TheStreamClosedUnderAPendingRead) {
  enum Mode { kClosed, kShutdownFails, kShutdownLeaves };
  int closedInPlay = 0;
  for (const File& f : Files()) {
    for (Mode mode : {kClosed, kShutdownFails, kShutdownLeaves}) {
      for (int k : {1, 2, 5}) {
        SCOPED_TRACE(f.name + ", mode " + std::to_string(mode) + ", read " + std::to_string(k) +
                     " after the load");
        Com<ScriptByteStream> pStream;
        std::atomic<bool> bLoaded{false}, bDone{false};
        std::thread releaser;
        const auto prepare = [&](ScriptByteStream& s) {
          s.SetCompletion(ScriptByteStream::Completion::Held);
          if (mode == kShutdownLeaves) s.SetOnClose(ScriptByteStream::OnClose::LeavePending);
          pStream = Com<ScriptByteStream>(&s);
          releaser = std::thread([&, k] {
            int after = 0;
            while (!bDone) {
              if (!pStream->WaitForHeldReads(1, 20)) continue;
              if (bLoaded && ++after == k) break;
              pStream->ReleaseRead();
            }
            if (mode == kClosed) pStream->Close();
            while (!bDone && !pStream->closed()) Sleep(5);
            Sleep(20);
            pStream->ReleaseAllReads();
          });
        };
        Options o = AllStreams();
        if (mode != kClosed)
          o.script.push_back({testsupport::Trigger::Ms(100), testsupport::Action::Shutdown()});
        const Outcome out = Play(f.bytes, prepare, o, nullptr, [&] { bLoaded = true; });
        bDone = true;
        releaser.join();
        pStream.Reset();
        ASSERT_TRUE(out.loaded);
        if (mode == kClosed) {
          // The pending read fails; or, when it was read-ahead and given up
          // for a request, the next one cannot start.
          std::vector<std::string> messages = kReadStartFailed;
          messages.push_back(kCompletionFailed);
          EXPECT_EQ("", Judge(f.oracle, out, {{messages, MF_E_SHUTDOWN}}));
          closedInPlay += out.run.Count(MEError);
        } else {
          EXPECT_EQ("", faulttest::Leftovers(out));
          EXPECT_EQ(testsupport::RunResult::End::kScript, out.run.end);
          EXPECT_EQ(0, out.run.Count(MEError));
        }
      }
    }
  }
  EXPECT_GT(closedInPlay, 0);
}

TEST_F(FaultInjection, TheNthBufferOrSampleRefused) {
  for (const File& f : Files()) {
    for (Fault fault : {Fault::kMemoryBuffer, Fault::kSample}) {
      tessel_platform::FailNth(fault, 0);
      const Outcome clean = Play(f.bytes, nullptr, AllStreams());
      const int total = tessel_platform::FaultCalls(fault);
      ASSERT_GT(total, 0) << f.name;
      std::vector<int> nth;
      for (int n = 1; n <= std::min(total, 12); ++n) nth.push_back(n);
      for (int n = 13; n <= total; n += std::max(1, total / 16)) nth.push_back(n);
      nth.push_back(total);
      for (int n : nth) {
        SCOPED_TRACE(f.name + (fault == Fault::kSample ? ", sample " : ", buffer ") +
                     std::to_string(n) + " of " + std::to_string(total));
        const Outcome out =
            Play(f.bytes, nullptr, AllStreams(), [&] { tessel_platform::FailNth(fault, n); });
        tessel_platform::FailNth(fault, 0);
        EXPECT_EQ("",
                  Judge(f.oracle, out, {{{"OnRequestSample: GetSample failed."}, E_OUTOFMEMORY}}));
        EXPECT_EQ(testsupport::RunResult::End::kError, out.run.end);
      }
    }
  }
}

// Creation as the source resolver does it, with the n-th call of one kind
// made during BeginCreateObject and the load failing: the creation fails
// with what failed, or the load does, and nothing stays behind.
TEST_F(FaultInjection, EachCreationOfTheConstructorAndTheLoadFailing) {
  const std::vector<uint8_t> bytes = faulttest::CorpusBytes("mkvmerge-2v2a.webm");
  struct Kind {
    const char* name;
    Fault fault;
    HRESULT hr;
  };
  const Kind kinds[] = {
      {"event queue", Fault::kEventQueue, E_OUTOFMEMORY},
      {"event", Fault::kEvent, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
      {"thread", Fault::kThread, E_FAIL},
  };
  for (const Kind& kind : kinds) {
    // The creation helper makes an event of its own before BeginCreateObject.
    const int first = kind.fault == Fault::kEvent ? 2 : 1;
    int total = -1;
    for (int n = 0; n <= total || total < 0; n = n == 0 ? first : n + 1) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(n));
      Outcome out = Play(
          bytes, nullptr, AllStreams(), [&] { tessel_platform::FailNth(kind.fault, n); },
          [&] {
            if (n == 0) total = tessel_platform::FaultCalls(kind.fault);
            tessel_platform::FailNth(kind.fault, 0);
          });
      EXPECT_EQ("", faulttest::Leftovers(out));
      if (n == 0) {
        // A source with two streams of each kind: one queue each, and the source's.
        ASSERT_GT(total, 0);
        EXPECT_TRUE(out.loaded);
        continue;
      }
      EXPECT_FALSE(out.loaded);
      if (FAILED(out.creation.begin)) {
        EXPECT_EQ(kind.hr, out.creation.begin);
        EXPECT_EQ(0, out.creation.callbacks);
      } else {
        EXPECT_EQ(1, out.creation.callbacks);
        EXPECT_EQ(kind.hr, out.creation.status);
      }
    }
    // The source's queue and one per stream; the helper's event, the source's
    // four and its lock's; one thread.
    EXPECT_EQ(kind.fault == Fault::kEventQueue ? 5
              : kind.fault == Fault::kEvent    ? 6
                                               : 1,
              total)
        << kind.name;
  }
}

}  // namespace
