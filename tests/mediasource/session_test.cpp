// Media Foundation's media session (Wine's here) driving our source as a
// player does: the module registered, the source from the source resolver,
// a topology from each of its streams through a pass-through transform to a
// sample grabber typed with the stream's own media type, then the session's
// start, pause, stop, starts at a position and rate. The transforms see
// every buffer of every sample; each must be the oracle's, in order.
//
// What Wine 8's session cannot do, with Wine's own source as with ours, is
// tested against the source directly (seek_test.cpp, module_commands_test.cpp,
// playback_test.cpp) and not here:
// - a Start at a new position while the session runs: the session ignores
//   it ("Seeking is not implemented") and plays on;
// - a Start at a position after a Pause: the session neither flushes its
//   sinks nor asks the source again for the samples the seek dropped, so the
//   play often stalls (with Wine's source it delivered nothing more);
// - a Pause and restart once a stream has ended: the session restarts that
//   stream's branch, waits for an end that came before and sends neither
//   MESessionEnded nor, after Close, MESessionClosed;
// - pacing at rates other than 1: with the clock at rate 2 a 3 s file is
//   over in milliseconds, at 0.5 it had not ended after 10 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "tests/mediasource/playback_oracle.hpp"
#include "tests/mediasource/registration.hpp"
#include "tests/mediasource/sessionparts.hpp"

namespace {

using playtest::Oracle;
using sessiontest::Branch;
using sessiontest::Player;
using testsupport::SampleRecord;

// Where the seeks go: inside the second cluster of most corpus files, past
// its first key frame.
const LONGLONG kSeekPosition = 15000000;

typedef HRESULT(STDAPICALLTYPE* ServerFunction)();

std::wstring DosPath(const std::string& path) {
  const std::wstring wide(path.begin(), path.end());
  wchar_t buf[4096];
  const DWORD n = GetFullPathNameW(wide.c_str(), 4096, buf, nullptr);
  return std::wstring(buf, n < 4096 ? n : 0);
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// What one branch delivered from its sample `from` on, against the oracle's
// samples of its stream from block `first` (video before preroll_ns marked
// preroll): the transform's record, and the grabber's, whose last samples
// must be the same samples, whole. Empty when they agree.
std::string CheckBranch(const Oracle& oracle, Branch& b, size_t from, size_t first,
                        long long preroll_ns) {
  const std::vector<SampleRecord> all = b.transform->Samples();
  const std::vector<std::string> joined = b.transform->Joined();
  if (from > all.size()) return "fewer samples than before the seek";
  const std::vector<SampleRecord> got(all.begin() + from, all.end());
  const std::string diff = playtest::Compare(got, oracle.Samples(b.stream, first, preroll_ns));
  if (!diff.empty()) return diff;
  // A flush may drop samples of the grabber's from before a stop, never one
  // after the last start.
  const std::vector<sessiontest::Grabbed> grabbed = b.grabber->Samples();
  if (grabbed.size() < got.size() || grabbed.size() > all.size())
    return "the grabber had " + std::to_string(grabbed.size()) + " samples, the transform " +
           std::to_string(all.size());
  const size_t skip = grabbed.size() - got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const sessiontest::Grabbed& g = grabbed[skip + i];
    if (g.md5 != joined[from + i] || g.time != got[i].time)
      return "the grabber's sample " + std::to_string(skip + i) + " (at " + std::to_string(g.time) +
             ") is not the transform's";
  }
  // The session drains a branch when its stream ends.
  const std::vector<sessiontest::Message> messages = b.transform->Messages();
  if (messages.empty() || messages.back().type != MFT_MESSAGE_COMMAND_DRAIN ||
      messages.back().samplesBefore != all.size())
    return "the branch was not drained after its last sample";
  return "";
}

// Every branch against the oracle's play from the start (or from where a
// start at `position` lands), from each branch's sample from[stream] on.
void ExpectBranches(const Oracle& oracle, Player& p, LONGLONG position = 0,
                    const std::map<DWORD, size_t>& from = {}) {
  std::vector<DWORD> streams;
  for (const Branch& b : p.branches()) streams.push_back(b.stream);
  const playtest::Landing land = oracle.Land(position, streams);
  for (Branch& b : p.branches()) {
    const auto it = from.find(b.stream);
    EXPECT_EQ("", CheckBranch(oracle, b, it == from.end() ? 0 : it->second, land.first.at(b.stream),
                              land.seeks ? land.position * 100 : -1))
        << "stream " << b.stream;
  }
}

std::string Summary(Player& p) {
  std::string out;
  for (Branch& b : p.branches())
    out += " stream " + std::to_string(b.stream) + ": " +
           std::to_string(b.transform->Samples().size()) + " samples;";
  return out;
}

// The module registered for the test as an installer registers it, a
// multithreaded apartment, Media Foundation and a source resolver.
class MediaSession : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    m_hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(S_OK, m_hrCom);
    auto const pRegister =
        reinterpret_cast<ServerFunction>(testsupport::ModuleExport("DllRegisterServer"));
    ASSERT_NE(nullptr, pRegister);
    ASSERT_EQ(S_OK, pRegister());
    ASSERT_EQ(S_OK, MFCreateSourceResolver(m_pResolver.Receive()));
  }

  void TearDown() override {
    m_pResolver.Reset();
    // Nothing of the module outlives a session that was closed and shut
    // down.
    EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow(5000));
    auto const pUnregister =
        reinterpret_cast<ServerFunction>(testsupport::ModuleExport("DllUnregisterServer"));
    if (pUnregister) pUnregister();
    if (SUCCEEDED(m_hrCom)) CoUninitialize();
  }

  // The source a player gets for the file: by its URL for ".webm", by the
  // MIME type for the Matroska files, whose extension is not ours.
  Com<IMFMediaSource> Resolve(const testsupport::CorpusFile& file) {
    const std::wstring url = DosPath(file.path);
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    Com<IUnknown> pObject;
    HRESULT hr = E_FAIL;
    if (url.size() > 5 && url.compare(url.size() - 5, 5, L".webm") == 0) {
      hr = m_pResolver->CreateObjectFromURL(url.c_str(), MF_RESOLUTION_MEDIASOURCE, nullptr, &type,
                                            pObject.Receive());
    } else {
      Com<IMFByteStream> pStream;
      Com<IMFAttributes> pAttributes;
      hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                        url.c_str(), pStream.Receive());
      if (SUCCEEDED(hr)) hr = pStream.As(pAttributes);
      if (SUCCEEDED(hr)) hr = pAttributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, L"video/webm");
      if (SUCCEEDED(hr))
        hr = m_pResolver->CreateObjectFromByteStream(
            pStream.get(), nullptr, MF_RESOLUTION_MEDIASOURCE, nullptr, &type, pObject.Receive());
    }
    EXPECT_EQ(Hex(S_OK), Hex(hr)) << "resolving " << file.name;
    Com<IMFMediaSource> pSource;
    if (pObject) {
      EXPECT_EQ(S_OK, pObject.As(pSource));
    }
    return pSource;
  }

  // The oracle of the file and a player with the file's source, its
  // topology resolved: one branch per VP8 and Vorbis track, named by the
  // track number as only our source names them.
  void Open(const testsupport::CorpusFile& file, Oracle& oracle, Player& p) {
    ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir()));
    Com<IMFMediaSource> pSource = Resolve(file);
    ASSERT_TRUE(pSource);
    ASSERT_EQ("", p.Open(pSource.get()));
    std::vector<DWORD> streams;
    for (Branch& b : p.branches()) {
      streams.push_back(b.stream);
      EXPECT_TRUE(b.transform->Typed()) << "stream " << b.stream << " is not connected as it is";
    }
    ASSERT_EQ(oracle.streams(), streams);
  }

  registration::HandlerKeysCleanup m_cleanup;
  testsupport::MediaFoundation m_mf;
  HRESULT m_hrCom = E_FAIL;
  Com<IMFSourceResolver> m_pResolver;
};

TEST_F(MediaSession, PlaysEveryCorpusFileToTheEndAsTheOracleSays) {
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    Player p;
    Open(file, oracle, p);
    if (HasFatalFailure()) return;
    ASSERT_EQ(S_OK, p.Start());
    ASSERT_EQ("", p.Await(MESessionStarted));
    ASSERT_EQ("", p.Await(MESessionEnded));
    ExpectBranches(oracle, p);
    std::printf("session: %s:%s played to MESessionEnded\n", file.name.c_str(), Summary(p).c_str());
    EXPECT_EQ("", p.Close());
  }
}

// By the time a pause or a close the session is asked for on the first
// samples holds, the session has asked each stream for about nine samples
// (seen on the corpus), and a source that has its data at hand has given
// them all, with the end of a stream that had no more. Only a stream of at
// least this many samples is sure to be in the middle then.
constexpr size_t kFewestSamples = 12;

// Paused on the first sample, while the samples already asked for are on
// their way (the session asks each stream for several at once), resumed
// once paused: every sample comes once, in order, and the grabbers' clock
// was paused. Early enough that no stream has ended yet, which the session
// could not resume from (above). Files with a stream shorter than
// kFewestSamples are skipped here; pauses are tested against the source
// directly too (playback and random command tests).
TEST_F(MediaSession, PauseAndResumeLoseAndRepeatNothing) {
  int played = 0;
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    Player p;
    Open(file, oracle, p);
    if (HasFatalFailure()) return;
    if (std::any_of(p.branches().begin(), p.branches().end(), [&](const Branch& b) {
          return oracle.Samples(b.stream).size() < kFewestSamples;
        })) {
      std::printf("session: %s: a stream too short to pause in time, not paused\n",
                  file.name.c_str());
      EXPECT_EQ("", p.Close());
      continue;
    }
    ++played;
    HRESULT hrPause = E_FAIL;
    p.gate().Arm(1, [&] { hrPause = p.Pause(); });
    ASSERT_EQ(S_OK, p.Start());
    ASSERT_EQ("", p.Await(MESessionStarted));
    ASSERT_TRUE(p.gate().WaitDone(20000));
    EXPECT_EQ(S_OK, hrPause);
    ASSERT_EQ("", p.Await(MESessionPaused));
    for (Branch& b : p.branches()) {
      ASSERT_LT(b.transform->Samples().size(), oracle.Samples(b.stream).size())
          << "stream " << b.stream << " ended before the pause";
    }
    ASSERT_EQ(S_OK, p.Start());
    ASSERT_EQ("", p.Await(MESessionStarted));
    ASSERT_EQ("", p.Await(MESessionEnded));
    ExpectBranches(oracle, p);
    for (Branch& b : p.branches()) {
      const std::vector<std::string> clock = b.grabber->Clock();
      EXPECT_EQ(1, std::count(clock.begin(), clock.end(), "pause")) << "stream " << b.stream;
    }
    EXPECT_EQ("", p.Close());
  }
  // Most of the corpus: files with video and audio, video alone, audio alone.
  std::printf("session: %d files paused and resumed\n", played);
  EXPECT_GE(played, 40);
}

// Stopped on the first sample, then started again, at a position or from
// the beginning: what came before the stop is the start of the file, what
// comes after it starts where the cue index says (from the beginning
// without cues or video, or without a position).
TEST_F(MediaSession, AStopThenAStartPlaysFromWhereTheCuesSay) {
  const struct {
    const char* name;
    bool at;
  } restarts[] = {{"at 1.5 s", true}, {"from the beginning", false}};
  for (const auto& restart : restarts) {
    for (const auto& file : testsupport::CorpusFiles()) {
      SCOPED_TRACE(file.name + ", restarted " + restart.name);
      Oracle oracle;
      Player p;
      Open(file, oracle, p);
      if (HasFatalFailure()) return;
      HRESULT hrStop = E_FAIL;
      p.gate().Arm(1, [&] { hrStop = p.Stop(); });
      ASSERT_EQ(S_OK, p.Start());
      ASSERT_EQ("", p.Await(MESessionStarted));
      ASSERT_TRUE(p.gate().WaitDone(20000));
      EXPECT_EQ(S_OK, hrStop);
      ASSERT_EQ("", p.Await(MESessionStopped));
      std::map<DWORD, size_t> before;
      for (Branch& b : p.branches()) {
        const std::vector<SampleRecord> got = b.transform->Samples();
        std::vector<playtest::ExpectedSample> want = oracle.Samples(b.stream);
        want.resize(std::min(want.size(), got.size()));
        EXPECT_EQ("", playtest::Compare(got, want)) << "stream " << b.stream << " before the stop";
        before[b.stream] = got.size();
      }
      ASSERT_EQ(S_OK, restart.at ? p.StartAt(kSeekPosition) : p.Start());
      ASSERT_EQ("", p.Await(MESessionStarted));
      ASSERT_EQ("", p.Await(MESessionEnded));
      ExpectBranches(oracle, p, restart.at ? kSeekPosition : 0, before);
      EXPECT_EQ("", p.Close());
    }
  }
}

TEST_F(MediaSession, AFirstStartAtAPositionLandsWhereTheCuesSay) {
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    Player p;
    Open(file, oracle, p);
    if (HasFatalFailure()) return;
    ASSERT_EQ(S_OK, p.StartAt(kSeekPosition));
    ASSERT_EQ("", p.Await(MESessionStarted));
    ASSERT_EQ("", p.Await(MESessionEnded));
    ExpectBranches(oracle, p, kSeekPosition);
    EXPECT_EQ("", p.Close());
  }
}

// The rate set through the session before the start reaches the source
// (the session calls its SetRate, and changes its clock and reports the
// change only once it has taken the source's MESourceRateChanged) and the
// grabbers' clock; the play still delivers every sample.
TEST_F(MediaSession, ARateSetBeforeTheStartReachesTheSourceAndEverySampleStillComes) {
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    Player p;
    Open(file, oracle, p);
    if (HasFatalFailure()) return;
    ASSERT_EQ(S_OK, p.SetRate(2.0f));
    ASSERT_EQ("", p.Await(MESessionRateChanged));
    const sessiontest::SessionEvent changed = p.LastAwaited();
    EXPECT_EQ(VT_R4, changed.vt);
    EXPECT_EQ(2.0, changed.real);
    Com<IMFRateControl> pSourceRate;
    ASSERT_EQ(S_OK, MFGetService(p.source(), MF_RATE_CONTROL_SERVICE, IID_IMFRateControl,
                                 pSourceRate.ReceiveVoid()));
    BOOL thin = TRUE;
    float rate = 0;
    ASSERT_EQ(S_OK, pSourceRate->GetRate(&thin, &rate));
    EXPECT_EQ(2.0f, rate);
    EXPECT_FALSE(thin);
    ASSERT_EQ(S_OK, p.Start());
    ASSERT_EQ("", p.Await(MESessionStarted));
    ASSERT_EQ("", p.Await(MESessionEnded));
    ExpectBranches(oracle, p);
    for (Branch& b : p.branches()) {
      const std::vector<std::string> clock = b.grabber->Clock();
      EXPECT_EQ(1, std::count(clock.begin(), clock.end(), "rate 2")) << "stream " << b.stream;
    }
    EXPECT_EQ("", p.Close());
  }
}

// A player closed on the second sample, with requests outstanding on the
// streams: the session closes, and once it and the source are shut down
// nothing of the module is left (the fixture's end checks). Every stream
// long enough to be in the middle then (kFewestSamples) is unfinished.
TEST_F(MediaSession, ClosingInTheMiddleOfAPlayLeavesNothingBehind) {
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Oracle oracle;
    Player p;
    Open(file, oracle, p);
    if (HasFatalFailure()) return;
    HRESULT hrClose = E_FAIL;
    p.gate().Arm(2, [&] { hrClose = p.BeginClose(); });
    ASSERT_EQ(S_OK, p.Start());
    ASSERT_TRUE(p.gate().WaitDone(20000));
    EXPECT_EQ(S_OK, hrClose);
    EXPECT_EQ("", p.Close());
    size_t longer = 0, unfinished = 0;
    for (Branch& b : p.branches()) {
      const size_t all = oracle.Samples(b.stream).size();
      if (all < kFewestSamples) continue;
      ++longer;
      if (b.transform->Samples().size() < all) ++unfinished;
    }
    EXPECT_EQ(longer, unfinished) << "the close came after the end";
  }
}

}  // namespace
