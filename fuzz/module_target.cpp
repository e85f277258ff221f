/*
 * Plays one input through the module and aborts when a rule is broken. An input is a file with an
 * optional script behind it. Bytes 0 to 4 of the script shape the byte stream, 5 to 7 the
 * pipeline, 8 and 9 the injected faults, and each three bytes from 10 on make one step. Steps are
 * decoded only once the source has loaded, because positions and selections depend on its duration
 * and stream ids. Faults are reset around each input, while the Media Foundation platform stays up
 * until EndModuleFuzzing.
 */
#include "fuzz/module_target.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/native/faults.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "support/scriptbytestream.hpp"

namespace fuzz {

namespace {

using tessel_platform::Fault;
using testsupport::Action;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::ScriptByteStream;
using testsupport::Step;
using testsupport::Trigger;

const uint8_t kMagic = 0xA5;
// Twelve steps use script bytes 10 to 45; later bytes have no effect.
const size_t kMaxSteps = 12;
// Far above what any normal run takes (a few ms between events).
const unsigned kIdleMs = 5000;
const DWORD kLoadMs = 10000;
const DWORD kUnloadMs = 10000;
const size_t kMaxEvents = 3000;

// Aborting makes libFuzzer record the input as a crash; FuzzModule has no failing return value.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "module target: %s\n", what);
  std::abort();
}

// The module's MEError texts: any other is a fault.
const char* const kMessages[] = {
    "ParseSegmentHeaders AsyncReadInit failed.",
    "Parse failed.",
    "LoadCurr AsyncReadInit failed (#2).",
    "OnRequestSample AsyncReadInit failed.",
    "OnRequestSample: GetSample failed.",
    "StateAsyncGetCurrBlockObjectInit pCurr.Parse",
    "StateAsyncGetCurrBlockObjectInit AsyncReadInit.",
    "StateAsyncGetNextBlockNextInit ParseNext.",
    "StateAsyncGetNextBlockNextInit AsyncReadInit.",
    "StateAsyncParseNextFinal: Cluster::Parse",
    "StateAsyncParseNextFinal: AsyncReadInit",
    "Parse AsyncReadInit.",
    "OnAsyncRead AsyncReadCompletion failed.",
    "OnAsyncRead AsyncReadContinue failed.",
    "Source lock not acquired.",
    "StateAsyncFindCluster AsyncReadInit.",
    "StateAsyncFindCluster: no cluster head.",
};

// The whole text must match, so a message reworded in the module has to be changed in kMessages
// too.
bool KnownMessage(const std::string& text) {
  for (const char* m : kMessages)
    if (text == m) return true;
  return false;
}

// Reads the script's bytes; past its end every byte is 0.
class Bytes {
 public:
  // Keeps the pointer without copying, so the input must outlive it. A null p is fine with n = 0,
  // since no index then reaches it.
  Bytes(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  uint8_t operator[](size_t i) const { return i < m_n ? m_p[i] : 0; }
  size_t size() const { return m_n; }

 private:
  const uint8_t* m_p;
  size_t m_n;
};

struct Stream {
  int latency = 0;  // 0 none, 1 every read, 2 every other read, 3 every fourth read
  DWORD delayMs = 0;
  bool unknownLength = false;
  uint32_t shortReads = 0;
  // -1 means no failure here and in failAt, because 0 is a usable setting for both.
  int failAfter = -1;
  long long failAt = -1;
  bool failAtBegin = false;
  HRESULT failHr = E_FAIL;
  bool leavePending = false;
};

Stream StreamOf(const Bytes& s, size_t fileSize) {
  Stream b;
  const uint8_t flags = s[0];
  b.latency = flags & 3;
  b.delayMs = 1 + s[1] % 4;
  b.failHr = (s[1] & 0x80) ? E_ABORT : E_FAIL;
  b.unknownLength = (flags & 0x04) != 0;
  // Gives 64 to 4096 bytes in steps of 64, never 0, which Apply takes as off. A byte of 10 gives
  // 704.
  if (flags & 0x08) b.shortReads = (s[2] % 64 + 1) * 64u;
  if (flags & 0x10) b.failAfter = s[3];
  if (flags & 0x20) {
    // The byte counts 256ths of the file: 128 in a 1000-byte file gives offset 500. At most
    // 255/256 is reached, so the offset stays inside any file that is not empty.
    b.failAt = static_cast<long long>(fileSize * s[4] / 256);
    b.failAtBegin = (flags & 0x40) != 0;
  }
  b.leavePending = (flags & 0x80) != 0;
  return b;
}

void Apply(const Stream& b, ScriptByteStream& stream) {
  if (b.latency != 0) {
    const DWORD d = b.delayMs;
    if (b.latency == 1) stream.SetDelays({d});
    if (b.latency == 2) stream.SetDelays({0, d});
    if (b.latency == 3) stream.SetDelays({0, 0, 0, d});
  }
  if (b.unknownLength)
    stream.SetLength(ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
  if (b.shortReads) stream.SetShortReads(b.shortReads);
  if (b.failAfter >= 0) stream.FailReadsAfter(b.failAfter, b.failHr);
  if (b.failAt >= 0) stream.FailReadsAt(b.failAt, b.failHr, b.failAtBegin);
  if (b.leavePending) stream.SetOnClose(ScriptByteStream::OnClose::LeavePending);
}

struct Presentation {
  std::vector<DWORD> ids;  // in descriptor order
  LONGLONG duration = 0;   // 100 ns, 0 when unknown
};

// Failures leave ids short or empty instead of being reported here; FuzzModule fails on an empty
// list.
Presentation Describe(IMFMediaSource* pSource) {
  Presentation p;
  Com<IMFPresentationDescriptor> pPD;
  if (FAILED(pSource->CreatePresentationDescriptor(pPD.Receive()))) return p;
  DWORD count = 0;
  pPD->GetStreamDescriptorCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    DWORD id = 0;
    if (FAILED(pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
    pSD->GetStreamIdentifier(&id);
    p.ids.push_back(id);
  }
  UINT64 duration = 0;
  if (SUCCEEDED(pPD->GetUINT64(MF_PD_DURATION, &duration))) p.duration = duration;
  return p;
}

// A start position: steps of 1/200 of the duration (of 40 ms without one),
// and a few that lie outside it.
LONGLONG PositionOf(uint8_t b, const Presentation& p) {
  if (b == 255) return LLONG_MAX;
  if (b == 254) return -1;
  if (b == 253) return p.duration + 10000000;
  // With a duration of 10 s the unit is 50 ms, so 100 means 5 s. Bytes 201 to 252 also lie past
  // the end, up to 1.26 times the duration.
  const LONGLONG unit = p.duration > 0 ? p.duration / 200 : 400000;
  return unit * b;
}

std::vector<DWORD> SelectionOf(uint8_t mask, const Presentation& p) {
  std::vector<DWORD> ids;
  // Streams 0 and 8 share a mask bit. If no bit matches, the next line picks one stream, so a
  // selection is empty only when there are no streams: mask 4 with two streams gives the first.
  for (size_t i = 0; i < p.ids.size(); ++i)
    if (mask & (1u << (i % 8))) ids.push_back(p.ids[i]);
  if (ids.empty() && !p.ids.empty()) ids.push_back(p.ids[mask % p.ids.size()]);
  return ids;
}

Trigger TriggerOf(uint8_t b) {
  // Bit 0x80 wins over 0x40. 0x83 waits for three samples, but 40 ms at most, so a step still
  // comes when the samples do not.
  if (b & 0x80) return Trigger::Samples(b & 0x1f).OrAfter(40);
  if (b & 0x40) return Trigger::Event(MEEndOfStream).OrAfter(40);
  return Trigger::Ms(b & 0x1f);
}

const float kRates[] = {0.0f, 0.5f, 1.0f, 2.0f, 128.0f, 200.0f, -1.0f, 1.0f};

// The pipeline's part, and the step that ends a run the script leaves open:
// a paused source is stopped; one restarted without a position (which may
// have nothing left to play) gets the end of its presentation or a moment,
// then a stop; one started at a position must reach its end on its own.
Options OptionsOf(const Bytes& s, const Presentation& p) {
  Options o;
  const uint8_t f = s[5];
  o.depth = 1 + (f & 3);
  // The bit is inverted so that an empty script runs with tokens, and FuzzModule then checks them.
  o.tokens = (f & 0x04) == 0;
  o.selectAll = (f & 0x08) != 0;
  o.pollEvents = (f & 0x10) != 0;
  o.paceMs = (f & 0x20) ? 40 : 0;
  o.start = (f & 0x40) ? Action::StartAt(PositionOf(s[6], p)) : Action::Start();
  if (f & 0x80) o.start.Select(SelectionOf(s[7], p));
  o.idleMs = kIdleMs;
  o.maxEvents = kMaxEvents;
  o.digest = testsupport::Digest::kNone;
  o.keepBytes = true;

  // Follows what the script asks for, not what the source reports. positioned is false only after
  // a start without a position that did not come from stopped; from stopped, such a start plays
  // from the beginning.
  enum { kStopped, kStarted, kPaused } state = kStarted;
  bool positioned = true;
  bool terminal = false;
  for (size_t k = 0; k < kMaxSteps && !terminal; ++k) {
    const size_t at = 10 + 3 * k;
    // Steps are not padded with zeros like the other fields, since zeros would decode as further
    // starts. One or two leftover bytes are dropped.
    if (at + 3 > s.size()) break;
    Step step;
    step.when = TriggerOf(s[at + 2]);
    const uint8_t arg = s[at + 1];
    switch (s[at] % 10) {
      case 0:
        step.what = Action::Start();
        // Must be read before state is overwritten on the next line.
        positioned = state == kStopped;
        state = kStarted;
        break;
      case 1:
        step.what = Action::StartAt(PositionOf(arg, p));
        positioned = true;
        state = kStarted;
        break;
      case 2:
        step.what = Action::Pause();
        // A pause while stopped leaves state at kStopped, so a plain start after it still counts
        // as positioned.
        if (state == kStarted) state = kPaused;
        break;
      case 3:
        step.what = Action::Stop();
        state = kStopped;
        break;
      case 4:
        step.what = Action::Rate(kRates[arg % 8], arg >= 0xF0);
        break;
      case 5:
        step.what = Action::Start().Select(SelectionOf(arg, p));
        positioned = state == kStopped;
        state = kStarted;
        break;
      case 6:
        step.what = Action::Shutdown();
        terminal = true;
        break;
      case 7:
        step.what = Action::Release();
        terminal = true;
        break;
      case 8:
        step.what = Action::End();
        terminal = true;
        break;
      default:
        // One argument serves twice: 0x31 is position step 49 and, by its high four bits, mask 3,
        // the first two streams.
        step.what = Action::StartAt(PositionOf(arg, p)).Select(SelectionOf(arg >> 4, p));
        positioned = true;
        state = kStarted;
        break;
    }
    o.script.push_back(step);
  }
  if (!terminal) {
    if (state == kPaused) o.script.push_back({Trigger::Now(), Action::Stop()});
    if (state == kStarted && !positioned)
      o.script.push_back({Trigger::Event(MEEndOfPresentation).OrAfter(300), Action::Stop()});
  }
  return o;
}

void CheckRun(const RunResult& run, const std::vector<uint8_t>& file) {
  if (run.end == RunResult::End::kIdle) Fail("no event within the limit: the source stalled");
  for (const auto& e : run.events) {
    if (e.type != MEError) continue;
    if (SUCCEEDED(e.status)) Fail("MEError with a success status");
    if (e.vt != VT_LPWSTR || !KnownMessage(e.text)) Fail("MEError without a known message");
  }
  for (const auto& s : run.samples) {
    if (s.hasDuration && s.duration < 0) Fail("a negative duration");
    if (s.buffers.empty()) Fail("a sample without buffers");
    for (const auto& b : s.buffers) {
      if (b.bytes.empty() || b.bytes.size() != b.size) Fail("an empty buffer");
      // Empty buffers are ruled out first because memmem finds an empty string anywhere. The match
      // may lie at any offset, so this proves the origin of the bytes, not their order.
      if (!memmem(file.data(), file.size(), b.bytes.data(), b.bytes.size()))
        Fail("a buffer that is no bytes of the file");
    }
  }
}

}  // namespace

std::vector<uint8_t> ModuleInput(const std::vector<uint8_t>& file,
                                 const std::vector<uint8_t>& script) {
  std::vector<uint8_t> input(file);
  // The count is stored in one byte, so a longer script is cut to 255.
  const size_t n = std::min<size_t>(script.size(), 255);
  input.insert(input.end(), script.begin(), script.begin() + n);
  input.push_back(static_cast<uint8_t>(n));
  input.push_back(kMagic);
  return input;
}

namespace {
// Started with the first input, for all that follow.
testsupport::MediaFoundation* g_pPlatform = nullptr;
}  // namespace

int FuzzModule(const uint8_t* data, size_t size) {
  if (!g_pPlatform) g_pPlatform = new testsupport::MediaFoundation;
  if (FAILED(g_pPlatform->status())) Fail("MFStartup failed");

  size_t fileSize = size;
  const uint8_t* pScript = nullptr;
  size_t scriptSize = 0;
  // The count must fit in front of the two trailer bytes; otherwise the whole input is the file
  // and the script reads as zeros. With 1012 bytes and a count of 10, the file is the first 1000.
  if (size >= 2 && data[size - 1] == kMagic && data[size - 2] <= size - 2) {
    scriptSize = data[size - 2];
    fileSize = size - 2 - scriptSize;
    pScript = data + fileSize;
  }
  const Bytes s(pScript, scriptSize);
  const std::vector<uint8_t> file(data, data + fileSize);

  tessel_platform::ResetFaults();
  Com<ScriptByteStream> pStream;
  // Attach adopts the reference the new object starts with; Com's constructor would add a second
  // one.
  pStream.Attach(new ScriptByteStream(file));
  Apply(StreamOf(s, file.size()), *pStream.get());
  const uint8_t faults = s[8];
  // Counts from 1: a byte of 9 fails the tenth call. The event queue's range is kept to 1 to 4.
  const int nth = 1 + s[9];
  if (faults & 1) tessel_platform::FailNth(Fault::kMemoryBuffer, nth);
  if (faults & 2) tessel_platform::FailNth(Fault::kSample, nth);
  if (faults & 8) tessel_platform::FailNth(Fault::kEventQueue, 1 + s[9] % 4);

  {
    Com<IMFByteStreamHandler> pHandler;
    if (FAILED(testsupport::CreateHandler(pHandler))) Fail("no handler");
    testsupport::Creation c =
        testsupport::CreateSource(pHandler.get(), pStream.get(), kLoadMs, (faults & 4) != 0);
    if (SUCCEEDED(c.begin) && c.callbacks != 1) Fail("the load did not call back once");
    if (SUCCEEDED(c.end) && !c.source) Fail("a creation without a source");
    // A load that fails is a normal outcome for arbitrary bytes; only the unload check below then
    // remains.
    if (c.source) {
      const Presentation p = Describe(c.source.get());
      if (p.ids.empty()) Fail("a loaded source without streams");
      Options options = OptionsOf(s, p);
      PipelineDriver driver(c.source.get(), options);
      // Dropped before the run, else this reference would keep the source alive past a Release
      // step.
      c.source.Reset();
      const RunResult run = driver.Run();
      driver.Finish();
      if (options.tokens && driver.LiveTokens(kUnloadMs) != 0) Fail("tokens still held");
      CheckRun(run, file);
    }
  }
  tessel_platform::ResetFaults();
  pStream.Reset();
  // The block above has ended, so the handler, source and driver held there are gone before the
  // wait.
  if (testsupport::WaitForDllCanUnloadNow(kUnloadMs) != S_OK)
    Fail("the module's objects outlived the run");
  return 0;
}

// Call after the last input. Clearing the pointer lets a later FuzzModule start the platform
// again, and a call with no input played does nothing.
void EndModuleFuzzing() {
  delete g_pPlatform;
  g_pPlatform = nullptr;
}

}  // namespace fuzz
