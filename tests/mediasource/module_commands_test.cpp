// Start, pause and stop from every state, as a table: the calls' results and
// the events each queue receives, in order. Every row ends with a Stop,
// whose MESourceStopped closes the source's sequence, so the comparison is
// exact without waiting for events that should not come. Then the argument
// refusals, and rate control and services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/scriptbytestream.hpp"

namespace {

using testsupport::CorpusFiles;

// Used halved: 50000000 / 2 = 25000000 units, or 2.5 s, is the position that kStartAt5 asks for
// and that the rows expect back in its events.
const LONGLONG kFiveSeconds = 50000000;  // 100 ns units

// An event as the table writes it: type, then the value ("" empty, "i:N"
// VT_I8, "s:" a stream, "f:N" VT_R4) and, for a restart's MESourceStarted,
// whether MF_EVENT_SOURCE_ACTUAL_START is set.
std::string Describe(IMFMediaEvent* pEvent) {
  // The getters' results are not checked. A GetStatus that fails leaves E_FAIL in place, so the
  // text gets a "!" part, which no expected text has, and the comparison fails.
  MediaEventType met = MEUnknown;
  pEvent->GetType(&met);
  HRESULT status = E_FAIL;
  pEvent->GetStatus(&status);
  PROPVARIANT var;
  PropVariantInit(&var);
  pEvent->GetValue(&var);
  std::string text = std::to_string(met);
  if (status != S_OK) text += "!" + std::to_string(status);
  if (var.vt == VT_I8) text += " i:" + std::to_string(var.hVal.QuadPart);
  if (var.vt == VT_UNKNOWN) text += " s:";
  // Ten times the rate, cut to an integer, keeps one decimal without printing a float: 2.0 gives
  // "f:20" and 200.0 gives "f:2000".
  if (var.vt == VT_R4) text += " f:" + std::to_string(static_cast<int>(var.fltVal * 10));
  PropVariantClear(&var);
  UINT64 actual = 0;
  // Notes that the attribute is present, whatever position it holds.
  if (SUCCEEDED(pEvent->GetUINT64(MF_EVENT_SOURCE_ACTUAL_START, &actual))) text += " actual";
  return text;
}

// The events of one queue, described, up to the count-th event of type
// last (or 5 s, which only a broken source takes). Streams handed out in
// MENewStream values are added to streams.
std::vector<std::string> ReadUntil(IMFMediaEventGenerator* pGenerator, MediaEventType last,
                                   int count = 1,
                                   std::vector<Com<IMFMediaStream>>* streams = nullptr) {
  std::vector<std::string> events;
  const DWORD start = GetTickCount();
  while (count > 0 && GetTickCount() - start < 5000) {
    Com<IMFMediaEvent> pEvent;
    if (FAILED(pGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) {
      Sleep(1);
      continue;
    }
    events.push_back(Describe(pEvent.get()));
    MediaEventType met = MEUnknown;
    pEvent->GetType(&met);
    if (met == MENewStream && streams) {
      Com<IMFMediaStream> pStream;
      Com<IUnknown> pUnknown = testsupport::EventObject(pEvent.get());
      if (pUnknown && SUCCEEDED(pUnknown.As(pStream))) streams->push_back(pStream);
    }
    if (met == last) --count;
  }
  if (count > 0) events.push_back("timeout");
  return events;
}

// The next event of the queue, waited for up to 5 s; null after that.
Com<IMFMediaEvent> NextEvent(IMFMediaEventGenerator* pGenerator) {
  const DWORD start = GetTickCount();
  Com<IMFMediaEvent> pEvent;
  while (FAILED(pGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive())) &&
         GetTickCount() - start < 5000) {
    Sleep(1);
  }
  return pEvent;
}

// Whatever is queued now, without waiting.
std::vector<std::string> ReadQueued(IMFMediaEventGenerator* pGenerator) {
  // The first GetEvent failure ends the list. An empty or short result means something only if the
  // events in question are already queued, so callers first let the calls return or wait for an
  // event that marks the work as done.
  std::vector<std::string> events;
  for (;;) {
    Com<IMFMediaEvent> pEvent;
    if (FAILED(pGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) return events;
    events.push_back(Describe(pEvent.get()));
  }
}

// Builds the text that Describe gives for the same event with status S_OK, so both must keep one
// format: E(MESourceStarted, "i:0") is "201 i:0".
std::string E(MediaEventType met, const std::string& rest = "") {
  return rest.empty() ? std::to_string(met) : std::to_string(met) + " " + rest;
}

// The descriptor is kept with its source because every Start needs one, and a stream deselected on
// it stays deselected for the next Start.
struct Opened {
  Com<IMFMediaSource> source;
  Com<IMFPresentationDescriptor> pd;
};

// The result points into files and holds only while that vector is unchanged; it is null when no
// name matches exactly.
const testsupport::CorpusFile* FileNamed(const std::vector<testsupport::CorpusFile>& files,
                                         const std::string& name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

class ModuleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use m_file
    // without checking it.
    ASSERT_EQ(S_OK, m_mf.status());
    m_files = CorpusFiles();
    // Two streams (video 1, audio 2), cues after the clusters.
    m_file = FileNamed(m_files, "ffmpeg-cues-end.webm");
    ASSERT_NE(nullptr, m_file);
  }

  // Returns a value, where ASSERT macros cannot be used, so failures are recorded and the function
  // goes on. The source may then be empty, which is why each caller asserts it before use.
  Opened Open() {
    Opened o;
    Com<IMFByteStream> pStream;
    EXPECT_EQ(S_OK, testsupport::OpenFile(m_file->path, pStream));
    testsupport::Creation c = testsupport::CreateSource(pStream.get());
    EXPECT_EQ(S_OK, c.end);
    o.source = c.source;
    if (o.source) {
      EXPECT_EQ(S_OK, o.source->CreatePresentationDescriptor(o.pd.Receive()));
    }
    return o;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testsupport::MediaFoundation m_mf;
  std::vector<testsupport::CorpusFile> m_files;
  const testsupport::CorpusFile* m_file = nullptr;
};

// kStartEmpty passes no position and kStartAt5 passes 2.5 s; both go through Start.
enum Call { kStartEmpty, kStartAt5, kPause, kStop };

// The PROPVARIANT is not cleared because VT_EMPTY and VT_I8 own no memory.
HRESULT Issue(Opened& o, Call call) {
  PROPVARIANT var;
  PropVariantInit(&var);
  switch (call) {
    case kStartEmpty:
      return o.source->Start(o.pd.get(), nullptr, &var);
    case kStartAt5:
      var.vt = VT_I8;
      var.hVal.QuadPart = kFiveSeconds / 2;  // 2.5 s: inside the 3 s file, on no cue
      // GUID_NULL and a null pointer both name the 100 ns time format; the two start calls use one
      // form each, so both are covered.
      return o.source->Start(o.pd.get(), &GUID_NULL, &var);
    case kPause:
      return o.source->Pause();
    case kStop:
      return o.source->Stop();
  }
  return E_FAIL;
}

// The lists hold what the tested call adds, without the events of the setup or of the closing
// stop. One stream list serves both streams, so a row cannot expect different events from them.
struct Transition {
  const char* name;
  std::vector<Call> setup;  // brings the source to the from-state
  Call call;
  HRESULT result;
  // Events the call adds, on the source and on each of the two streams.
  std::vector<std::string> source;
  std::vector<std::string> stream;
};

TEST_F(ModuleCommands, EveryTransitionQueuesTheEventsOfItsRow) {
  const std::string started0 = E(MESourceStarted, "i:0");
  const std::string at = "i:" + std::to_string(kFiveSeconds / 2);
  const std::vector<std::string> newStreams = {E(MENewStream, "s:"), E(MENewStream, "s:")};
  const std::vector<std::string> updated = {E(MEUpdatedStream, "s:"), E(MEUpdatedStream, "s:")};
  // The first list is taken by value, so newStreams and updated can be shared by several rows.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first start announces streams with MENewStream, later ones with MEUpdatedStream. From
  // started or paused, a start without a position gives MESourceStarted with the actual-start
  // attribute and no value, while one with a position gives the seeked events instead. Refused
  // calls add no events.
  const std::vector<Transition> rows = {
      {"stopped, start",
       {},
       kStartEmpty,
       S_OK,
       plus(newStreams, {started0}),
       {E(MEStreamStarted, "i:0")}},
      {"stopped, start at a position",
       {},
       kStartAt5,
       S_OK,
       plus(newStreams, {E(MESourceStarted, at)}),
       {E(MEStreamStarted, at)}},
      {"stopped, pause", {}, kPause, MF_E_INVALID_STATE_TRANSITION, {}, {}},
      {"stopped, stop", {}, kStop, S_OK, {E(MESourceStopped)}, {}},
      {"started, restart",
       {kStartEmpty},
       kStartEmpty,
       S_OK,
       plus(updated, {E(MESourceStarted, "actual")}),
       {E(MEStreamStarted)}},
      {"started, seek",
       {kStartEmpty},
       kStartAt5,
       S_OK,
       plus(updated, {E(MESourceSeeked, at)}),
       {E(MEStreamSeeked, at)}},
      {"started, pause", {kStartEmpty}, kPause, S_OK, {E(MESourcePaused)}, {E(MEStreamPaused)}},
      {"started, stop", {kStartEmpty}, kStop, S_OK, {E(MESourceStopped)}, {E(MEStreamStopped)}},
      {"paused, restart",
       {kStartEmpty, kPause},
       kStartEmpty,
       S_OK,
       plus(updated, {E(MESourceStarted, "actual")}),
       {E(MEStreamStarted)}},
      {"paused, seek",
       {kStartEmpty, kPause},
       kStartAt5,
       S_OK,
       plus(updated, {E(MESourceSeeked, at)}),
       {E(MEStreamSeeked, at)}},
      {"paused, pause", {kStartEmpty, kPause}, kPause, MF_E_INVALID_STATE_TRANSITION, {}, {}},
      {"paused, stop",
       {kStartEmpty, kPause},
       kStop,
       S_OK,
       {E(MESourceStopped)},
       {E(MEStreamStopped)}},
  };
  for (const Transition& row : rows) {
    SCOPED_TRACE(row.name);
    // A new source for each row, so no state or queued event carries over.
    Opened o = Open();
    ASSERT_TRUE(o.source);
    std::vector<Com<IMFMediaStream>> streams;
    // The from-state, with its events drained on every queue.
    for (Call setup : row.setup) {
      ASSERT_EQ(S_OK, Issue(o, setup));
      const bool bPause = setup == kPause;
      ReadUntil(o.source.get(), bPause ? MESourcePaused : MESourceStarted, 1, &streams);
      // The first start fills the list and a pause adds nothing, so the count is 2 after each
      // setup step.
      ASSERT_EQ(2u, streams.size());
      // Without this drain the setup's stream events would still be queued and would show up in
      // the row's comparison.
      for (auto& s : streams) ReadUntil(s.get(), bPause ? MEStreamPaused : MEStreamStarted);
    }

    EXPECT_EQ(row.result, Issue(o, row.call));
    // A closing stop ends every queue's sequence with a known event.
    ASSERT_EQ(S_OK, o.source->Stop());
    std::vector<std::string> expected = row.source;
    expected.push_back(E(MESourceStopped));
    // A row whose call is itself a stop has two MESourceStopped to read. For "started, stop" a
    // count of 1 would end at the row's own event and miss the closing one.
    EXPECT_EQ(expected,
              ReadUntil(o.source.get(), MESourceStopped, row.call == kStop ? 2 : 1, &streams));
    // The streams are known once a start has run.
    const bool bStarted = !row.setup.empty() || (row.result == S_OK && row.call != kStop);
    // "stopped, pause" and "stopped, stop" never start the source, so they yield no streams and
    // the loop below does not run for them.
    EXPECT_EQ(bStarted ? 2u : 0u, streams.size());
    for (auto& s : streams) {
      // After a row that stops, the closing stop finds the source already stopped and adds an
      // event on the source alone.
      std::vector<std::string> streamExpected = row.stream;
      // Still running when the closing stop came.
      if (row.call != kStop) streamExpected.push_back(E(MEStreamStopped));
      // Read without waiting, which relies on the streams' events being queued by the time the
      // source's MESourceStopped can be read.
      EXPECT_EQ(streamExpected, ReadQueued(s.get()));
    }
    EXPECT_EQ(S_OK, o.source->Shutdown());
  }
}

TEST_F(ModuleCommands, AStartThatDeselectsAStreamGivesItNoEventAndRefusesItsRequests) {
  Opened o = Open();
  ASSERT_TRUE(o.source);
  ASSERT_EQ(S_OK, Issue(o, kStartEmpty));
  std::vector<Com<IMFMediaStream>> streams;
  ReadUntil(o.source.get(), MESourceStarted, 1, &streams);
  ASSERT_EQ(2u, streams.size());
  for (auto& s : streams) ReadUntil(s.get(), MEStreamStarted);

  // Deselect the second (audio) stream and restart.
  ASSERT_EQ(S_OK, o.pd->DeselectStream(1));
  // The same descriptor is passed again, now with one stream selected, while the source is
  // running.
  ASSERT_EQ(S_OK, Issue(o, kStartEmpty));
  EXPECT_EQ((std::vector<std::string>{E(MEUpdatedStream, "s:"), E(MESourceStarted, "actual")}),
            ReadUntil(o.source.get(), MESourceStarted));
  EXPECT_EQ(std::vector<std::string>{E(MEStreamStarted)},
            ReadUntil(streams[0].get(), MEStreamStarted));
  // The deselected stream gets neither a started nor a stopped event. The waits above come first,
  // so an event queued by the restart would be seen here.
  EXPECT_EQ(std::vector<std::string>{}, ReadQueued(streams[1].get()));
  // The refusal comes back from the call itself, not as an event; the stream still selected
  // accepts the same request.
  EXPECT_EQ(MF_E_INVALIDREQUEST, streams[1]->RequestSample(nullptr));
  EXPECT_EQ(S_OK, streams[0]->RequestSample(nullptr));
  EXPECT_EQ(S_OK, o.source->Shutdown());
}

// Only this source's descriptors (or their clones, which share its stream
// descriptors) start it: another source's, of the same file, has the same
// identifiers and nothing else in common.
TEST_F(ModuleCommands, AStartWithADescriptorOfAnotherSourceIsRefused) {
  Opened o = Open();
  Opened other = Open();
  ASSERT_TRUE(o.source);
  ASSERT_TRUE(other.source);
  // The same identifiers in a descriptor made from scratch.
  DWORD count = 0;
  ASSERT_EQ(S_OK, o.pd->GetStreamDescriptorCount(&count));
  std::vector<Com<IMFStreamDescriptor>> made;
  std::vector<IMFStreamDescriptor*> raw;
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    ASSERT_EQ(S_OK, o.pd->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
    DWORD id = 0;
    ASSERT_EQ(S_OK, pSD->GetStreamIdentifier(&id));
    Com<IMFMediaTypeHandler> pHandler;
    ASSERT_EQ(S_OK, pSD->GetMediaTypeHandler(pHandler.Receive()));
    Com<IMFMediaType> pType;
    ASSERT_EQ(S_OK, pHandler->GetCurrentMediaType(pType.Receive()));
    IMFMediaType* types[] = {pType.get()};
    Com<IMFStreamDescriptor> pCopy;
    ASSERT_EQ(S_OK, MFCreateStreamDescriptor(id, 1, types, pCopy.Receive()));
    raw.push_back(pCopy.get());
    made.push_back(pCopy);
  }
  Com<IMFPresentationDescriptor> pMade;
  ASSERT_EQ(S_OK, MFCreatePresentationDescriptor(count, raw.data(), pMade.Receive()));
  ASSERT_EQ(S_OK, pMade->SelectStream(0));
  // Ours, but only some of the streams.
  Com<IMFPresentationDescriptor> pPart;
  ASSERT_EQ(S_OK, MFCreatePresentationDescriptor(1, raw.data(), pPart.Receive()));

  PROPVARIANT empty;
  PropVariantInit(&empty);
  for (IMFPresentationDescriptor* pForeign : {other.pd.get(), pMade.get()}) {
    EXPECT_EQ(E_INVALIDARG, o.source->Start(pForeign, nullptr, &empty));
    // Nothing queued, and still stopped.
    EXPECT_EQ(std::vector<std::string>{}, ReadQueued(o.source.get()));
    EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, o.source->Pause());
  }
  // A clone is the source's own.
  Com<IMFPresentationDescriptor> pClone;
  ASSERT_EQ(S_OK, o.pd->Clone(pClone.Receive()));
  EXPECT_EQ(S_OK, o.source->Start(pClone.get(), nullptr, &empty));
  EXPECT_EQ((std::vector<std::string>{E(MENewStream, "s:"), E(MENewStream, "s:"),
                                      E(MESourceStarted, "i:0")}),
            ReadUntil(o.source.get(), MESourceStarted));
  EXPECT_EQ(S_OK, o.source->Shutdown());
  EXPECT_EQ(S_OK, other.source->Shutdown());
}

// A start that selects nothing has nothing to play: its presentation ends
// at once, as an empty one does, whether it starts, seeks or restarts.
TEST_F(ModuleCommands, AStartThatSelectsNoStreamEndsThePresentation) {
  for (Call call : {kStartEmpty, kStartAt5}) {
    for (bool bRunning : {false, true}) {
      SCOPED_TRACE(std::string(call == kStartEmpty ? "start" : "start at 2.5 s") +
                   (bRunning ? ", while started" : ", from stopped"));
      Opened o = Open();
      ASSERT_TRUE(o.source);
      std::vector<Com<IMFMediaStream>> streams;
      if (bRunning) {
        ASSERT_EQ(S_OK, Issue(o, kStartEmpty));
        ReadUntil(o.source.get(), MESourceStarted, 1, &streams);
      }
      for (DWORD i = 0; i < 2; ++i) ASSERT_EQ(S_OK, o.pd->DeselectStream(i));
      ASSERT_EQ(S_OK, Issue(o, call));
      // Without a stream to seek in, a position is the beginning.
      const std::string started = !bRunning           ? E(MESourceStarted, "i:0")
                                  : call == kStartAt5 ? E(MESourceSeeked, "i:0")
                                                      : E(MESourceStarted);
      EXPECT_EQ((std::vector<std::string>{started, E(MEEndOfPresentation)}),
                ReadUntil(o.source.get(), MEEndOfPresentation));
      EXPECT_EQ(S_OK, o.source->Shutdown());
    }
  }
}

// A request's token, whose references the test can count.
class Token : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }
  ULONG refs() const { return m_cRef; }

 private:
  virtual ~Token() = default;
  std::atomic<ULONG> m_cRef{1};
};

// The token of the sample an MEMediaSample event carries; null for other events.
Com<IUnknown> SampleToken(IMFMediaEvent* pEvent) {
  Com<IMFSample> pSample;
  if (Com<IUnknown> pUnknown = testsupport::EventObject(pEvent)) pUnknown.As(pSample);
  Com<IUnknown> pToken;
  if (pSample) pSample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, pToken.ReceiveVoid());
  return pToken;
}

// Requests made before a stop go with it, also when they wait behind a read
// that has not completed and a start follows the stop before the worker
// gets to them: the stop lets go of their tokens, and the samples of the
// new start carry only tokens of requests made after it.
TEST_F(ModuleCommands, AStopDropsTheRequestsQueuedBehindAStalledRead) {
  using testsupport::ScriptByteStream;
  Com<ScriptByteStream> pStream;
  pStream.Attach(new ScriptByteStream(testsupport::ReadFileBytes(m_file->path)));
  testsupport::Creation c = testsupport::CreateSource(pStream.get());
  ASSERT_EQ(S_OK, c.end);
  Opened o;
  o.source = c.source;
  ASSERT_EQ(S_OK, o.source->CreatePresentationDescriptor(o.pd.Receive()));
  pStream->SetCompletion(ScriptByteStream::Completion::Held);
  ASSERT_EQ(S_OK, Issue(o, kStartEmpty));
  std::vector<Com<IMFMediaStream>> streams;
  ReadUntil(o.source.get(), MESourceStarted, 1, &streams);
  ASSERT_EQ(2u, streams.size());
  for (auto& s : streams) ReadUntil(s.get(), MEStreamStarted);

  std::vector<Com<Token>> before;
  for (int i = 0; i < 3; ++i) {
    for (auto& s : streams) {
      before.emplace_back();
      before.back().Attach(new Token());
      ASSERT_EQ(S_OK, s->RequestSample(before.back().get()));
    }
  }
  ASSERT_TRUE(pStream->WaitForHeldReads(1));
  ASSERT_EQ(S_OK, o.source->Stop());
  ASSERT_EQ(S_OK, Issue(o, kStartEmpty));
  pStream->SetCompletion(ScriptByteStream::Completion::Immediate);
  pStream->ReleaseAllReads();
  for (auto& s : streams) {
    EXPECT_EQ((std::vector<std::string>{E(MEStreamStopped), E(MEStreamStarted, "i:0")}),
              ReadUntil(s.get(), MEStreamStarted));
  }
  for (const Com<Token>& t : before) EXPECT_EQ(1u, t->refs()) << "a token the stop kept";

  std::vector<Com<Token>> after;
  for (auto& s : streams) {
    for (int i = 0; i < 3; ++i) {
      after.emplace_back();
      after.back().Attach(new Token());
      ASSERT_EQ(S_OK, s->RequestSample(after.back().get()));
    }
    for (int i = 0; i < 3; ++i) {
      const Com<IMFMediaEvent> pEvent = NextEvent(s.get());
      ASSERT_TRUE(pEvent) << "no sample";
      const Com<IUnknown> pToken = SampleToken(pEvent.get());
      ASSERT_TRUE(pToken) << "not a sample with a token";
      EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Com<Token>& t) {
        return static_cast<IUnknown*>(t.get()) == pToken.get();
      })) << "a sample for a request made before the stop";
    }
  }
  EXPECT_EQ(S_OK, o.source->Shutdown());
}

TEST_F(ModuleCommands, StartRefusesBadArgumentsAndEverythingRefusesAfterShutdown) {
  Opened o = Open();
  ASSERT_TRUE(o.source);
  PROPVARIANT empty;
  PropVariantInit(&empty);
  PROPVARIANT real;
  PropVariantInit(&real);
  real.vt = VT_R8;
  real.dblVal = 1.0;
  // Any GUID other than GUID_NULL would do; this one is simply not a time format.
  const GUID otherFormat = MF_MT_SUBTYPE;
  // Each call has one bad argument and good ones otherwise, so the result can be put down to that
  // argument.
  EXPECT_EQ(E_INVALIDARG, o.source->Start(nullptr, nullptr, &empty));
  EXPECT_EQ(MF_E_UNSUPPORTED_TIME_FORMAT, o.source->Start(o.pd.get(), &otherFormat, &empty));
  EXPECT_EQ(E_INVALIDARG, o.source->Start(o.pd.get(), nullptr, nullptr));
  EXPECT_EQ(MF_E_UNSUPPORTED_TIME_FORMAT, o.source->Start(o.pd.get(), nullptr, &real));
  // Pause is refused when stopped, so this also shows that none of the refused starts left the
  // source running.
  EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, o.source->Pause());

  ASSERT_EQ(S_OK, o.source->Shutdown());
  DWORD characteristics = 0;
  // The null pointer is reported even after Shutdown, so the argument is checked before the state.
  EXPECT_EQ(E_POINTER, o.source->GetCharacteristics(nullptr));
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->GetCharacteristics(&characteristics));
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->Shutdown());
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->Start(o.pd.get(), nullptr, &empty));
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->Stop());
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->Pause());
  Com<IMFPresentationDescriptor> pPD;
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->CreatePresentationDescriptor(pPD.Receive()));
  Com<IMFMediaEvent> pEvent;
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()));
  EXPECT_EQ(MF_E_SHUTDOWN, o.source->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr));
  Com<IMFRateControl> pRate;
  // Interfaces can still be obtained after Shutdown; it is their methods that refuse.
  ASSERT_EQ(S_OK, o.source.As(pRate));
  EXPECT_EQ(MF_E_SHUTDOWN, pRate->SetRate(FALSE, 1.0f));
}

TEST_F(ModuleCommands, RateControlAndRateSupport) {
  Opened o = Open();
  ASSERT_TRUE(o.source);
  Com<IMFGetService> pService;
  ASSERT_EQ(S_OK, o.source.As(pService));
  Com<IMFRateControl> pRate;
  ASSERT_EQ(S_OK,
            pService->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateControl, pRate.ReceiveVoid()));
  Com<IMFRateSupport> pSupport;
  ASSERT_EQ(S_OK, pService->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateSupport,
                                       pSupport.ReceiveVoid()));
  // Starts non-null, so the check below shows that a refused GetService clears the output pointer.
  void* pOther = &pOther;
  EXPECT_EQ(MF_E_UNSUPPORTED_SERVICE,
            pService->GetService(MF_MT_SUBTYPE, IID_IMFRateControl, &pOther));
  EXPECT_EQ(nullptr, pOther);

  // Both start at values other than the expected defaults, so a GetRate that wrote nothing would
  // fail.
  BOOL thin = TRUE;
  float rate = 0;
  EXPECT_EQ(S_OK, pRate->GetRate(&thin, &rate));
  EXPECT_EQ(FALSE, thin);
  EXPECT_EQ(1.0f, rate);
  EXPECT_EQ(S_OK, pRate->SetRate(FALSE, 2.0f));
  EXPECT_EQ(S_OK, pRate->GetRate(&thin, &rate));
  EXPECT_EQ(2.0f, rate);
  // Refused rates change nothing and queue nothing.
  EXPECT_EQ(MF_E_THINNING_UNSUPPORTED, pRate->SetRate(TRUE, 1.0f));
  // Thinned and reverse at once: the reverse error wins, so direction is checked before thinning.
  EXPECT_EQ(MF_E_REVERSE_UNSUPPORTED, pRate->SetRate(TRUE, -1.0f));
  // SetRate accepts 200 although IsRateSupported below gives 128 as the limit, so the two must not
  // be assumed to share one range.
  EXPECT_EQ(S_OK, pRate->SetRate(FALSE, 200.0f));
  EXPECT_EQ(S_OK, pRate->SetRate(FALSE, 0.0f));
  // Three accepted calls give three events, in call order. The source was never started, so
  // nothing else is in its queue.
  EXPECT_EQ(
      (std::vector<std::string>{E(MESourceRateChanged, "f:20"), E(MESourceRateChanged, "f:2000"),
                                E(MESourceRateChanged, "f:0")}),
      ReadQueued(o.source.get()));

  // A value no call should return, so the 128 below must have been written by the refusing call.
  float nearest = -1;
  EXPECT_EQ(MF_E_UNSUPPORTED_RATE, pSupport->IsRateSupported(FALSE, 200.0f, &nearest));
  EXPECT_EQ(128.0f, nearest);
  // The nearest rate is optional here, whereas GetFastestRate below refuses a null pointer.
  EXPECT_EQ(S_OK, pSupport->IsRateSupported(FALSE, 128.0f, nullptr));
  EXPECT_EQ(S_OK, pSupport->IsRateSupported(FALSE, 0.0f, &nearest));
  EXPECT_EQ(0.0f, nearest);
  EXPECT_EQ(MF_E_REVERSE_UNSUPPORTED, pSupport->IsRateSupported(TRUE, -2.0f, &nearest));
  EXPECT_EQ(MF_E_THINNING_UNSUPPORTED, pSupport->IsRateSupported(TRUE, 1.0f, &nearest));
  EXPECT_EQ(S_OK, pSupport->GetSlowestRate(MFRATE_FORWARD, FALSE, &nearest));
  EXPECT_EQ(0.0f, nearest);
  EXPECT_EQ(S_OK, pSupport->GetFastestRate(MFRATE_FORWARD, FALSE, &nearest));
  EXPECT_EQ(128.0f, nearest);
  EXPECT_EQ(E_POINTER, pSupport->GetFastestRate(MFRATE_FORWARD, FALSE, nullptr));
  EXPECT_EQ(MF_E_REVERSE_UNSUPPORTED, pSupport->GetSlowestRate(MFRATE_REVERSE, FALSE, &nearest));
  EXPECT_EQ(MF_E_THINNING_UNSUPPORTED, pSupport->GetFastestRate(MFRATE_FORWARD, TRUE, &nearest));
  EXPECT_EQ(S_OK, o.source->Shutdown());
}

}  // namespace
