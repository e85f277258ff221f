// How sources and handlers end: released without Shutdown, shut down with a
// read outstanding, released while the worker waits in each of its states,
// a handler let go before its load completes. Nothing may hang (every
// release is timed, far below the source's 10 s wait for its worker),
// nothing may stay alive (DllCanUnloadNow; LeakSanitizer in native-asan),
// and native-tsan runs all of it for data races.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/corpus.hpp"
#include "tests/mediasource/moduleprobe.hpp"

namespace {

using namespace probe;
using testsupport::ScriptByteStream;

const HRESULT kReadFailure = static_cast<HRESULT>(0x8007001E);

class ModuleLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    ASSERT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
  // Media Foundation shuts down after this: the work queues must have let
  // go of everything of the module by then.
  void TearDown() override { EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs)); }
  testsupport::MediaFoundation m_mf;
};

// A loaded source over a stream whose reads the test lets through.
struct HeldSource {
  Com<ScriptByteStream> stream;
  Com<IMFByteStreamHandler> handler;
  std::unique_ptr<PendingCreation> creation;
  Com<IMFMediaSource> source;
};

void LoadHeld(HeldSource& h, const Bytes& file,
              ScriptByteStream::OnClose onClose = ScriptByteStream::OnClose::FailPending) {
  h.stream = ScriptStream(file);
  h.stream->SetCompletion(ScriptByteStream::Completion::Held);
  h.stream->SetOnClose(onClose);
  ASSERT_EQ(S_OK, testsupport::CreateHandler(h.handler));
  h.creation.reset(new PendingCreation(h.handler.get(), h.stream.get()));
  ASSERT_EQ(S_OK, h.creation->begin());
  ReleaseUntilCalledBack(h.stream.get(), *h.creation);
  Outcome o = h.creation->Finish();
  ASSERT_EQ(S_OK, o.status);
  ASSERT_TRUE(o.source);
  h.source = o.source;
}

// Everything but the source goes; the source's last reference is then the
// one given back through ReleasedWithin.
IUnknown* KeepOnlySource(HeldSource& h) {
  h.creation->ReleaseHandler();
  h.handler.Reset();
  return h.source.Detach();
}

// A source loaded from the first corpus file through the handler.
struct FileSource {
  Com<IMFByteStream> file;
  Com<IMFByteStreamHandler> handler;
  std::unique_ptr<PendingCreation> creation;
  Outcome outcome;
};

void LoadFirstCorpusFile(FileSource& f) {
  const auto files = testsupport::CorpusFiles();
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(S_OK, testsupport::OpenFile(files[0].path, f.file));
  ASSERT_EQ(S_OK, testsupport::CreateHandler(f.handler));
  f.creation.reset(new PendingCreation(f.handler.get(), f.file.get()));
  f.outcome = f.creation->Finish();
  ASSERT_EQ(S_OK, f.outcome.status);
}

void LetGoOfHandlerAndFile(FileSource& f) {
  f.creation->ReleaseHandler();
  f.handler.Reset();
  f.file.Reset();
}

// A source released without Shutdown stops its worker and frees itself,
// also when the pipeline still held a stream, which keeps it alive.
TEST_F(ModuleLifetime, ReleasedWithoutShutdown) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started, a stream released last" : "loaded");
    FileSource f;
    LoadFirstCorpusFile(f);
    if (HasFatalFailure()) return;
    Outcome& o = f.outcome;
    std::vector<Com<IMFMediaStream>> streams;
    if (started) {
      ASSERT_EQ(S_OK, StartDefault(o.source.get(), streams));
      ASSERT_FALSE(streams.empty());
      ASSERT_EQ(S_OK, streams[0]->RequestSample(nullptr));
    }
    LetGoOfHandlerAndFile(f);
    ASSERT_TRUE(ReleasedWithin(o.source.Detach()));
    if (started) {
      // The streams hold the source: it is still there to answer.
      Com<IMFMediaSource> pStill;
      EXPECT_EQ(S_OK, streams[0]->GetMediaSource(pStill.Receive()));
      pStill.Reset();
      EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());
      streams.resize(1);
      ASSERT_TRUE(ReleasedWithin(streams[0].Detach()));
    }
    f.creation.reset();
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// Events that carry a stream hold the source: a source released while such
// events are still in its queue, never to be taken, must still end and free
// itself. A second Start queues MEUpdatedStream for every stream; the
// stream's MEStreamStarted after it says the source has queued them.
TEST_F(ModuleLifetime, ReleasedWithItsStreamEventsUnread) {
  for (bool streamLast : {false, true}) {
    SCOPED_TRACE(streamLast ? "a stream released last" : "the source released last");
    FileSource f;
    LoadFirstCorpusFile(f);
    if (HasFatalFailure()) return;
    Outcome& o = f.outcome;
    std::vector<Com<IMFMediaStream>> streams;
    ASSERT_EQ(S_OK, StartDefault(o.source.get(), streams));
    ASSERT_FALSE(streams.empty());
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, o.source->CreatePresentationDescriptor(pPD.Receive()));
    PROPVARIANT current;
    PropVariantInit(&current);
    ASSERT_EQ(S_OK, o.source->Start(pPD.get(), &GUID_NULL, &current));
    for (int start = 0; start < 2; ++start) {
      ASSERT_TRUE(WaitEvent(streams.back().get(), MEStreamStarted)) << "start " << start;
    }
    pPD.Reset();
    LetGoOfHandlerAndFile(f);
    if (streamLast) {
      ASSERT_TRUE(ReleasedWithin(o.source.Detach()));
      EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow()) << "the streams hold the source";
      while (streams.size() > 1) streams.pop_back();
      ASSERT_TRUE(ReleasedWithin(streams[0].Detach()));
    } else {
      streams.clear();
      ASSERT_TRUE(ReleasedWithin(o.source.Detach()));
    }
    f.creation.reset();
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// The audio stream of a loaded, started source, and descriptors that select
// every stream and every stream but that one.
struct AudioAndDescriptors {
  std::vector<Com<IMFMediaStream>> streams;
  Com<IMFMediaStream> audio;
  Com<IMFPresentationDescriptor> all, withoutAudio;
};

void StartAndFindAudio(IMFMediaSource* pSource, AudioAndDescriptors& a) {
  ASSERT_EQ(S_OK, StartDefault(pSource, a.streams));
  DWORD audioId = 0;
  for (const Com<IMFMediaStream>& s : a.streams) {
    Com<IMFStreamDescriptor> pSD;
    Com<IMFMediaTypeHandler> pTypes;
    GUID major = GUID_NULL;
    if (SUCCEEDED(s->GetStreamDescriptor(pSD.Receive())) &&
        SUCCEEDED(pSD->GetMediaTypeHandler(pTypes.Receive())) &&
        SUCCEEDED(pTypes->GetMajorType(&major)) && major == MFMediaType_Audio) {
      a.audio = s;
      pSD->GetStreamIdentifier(&audioId);
    }
  }
  ASSERT_TRUE(a.audio);
  ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(a.all.Receive()));
  ASSERT_EQ(S_OK, pSource->CreatePresentationDescriptor(a.withoutAudio.Receive()));
  DWORD count = 0;
  ASSERT_EQ(S_OK, a.withoutAudio->GetStreamDescriptorCount(&count));
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    ASSERT_EQ(S_OK, a.withoutAudio->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
    DWORD id = 0;
    pSD->GetStreamIdentifier(&id);
    if (id == audioId) a.withoutAudio->DeselectStream(i);
  }
}

// The time of the sample an MEMediaSample event carries, or -1.
LONGLONG SampleTime(IMFMediaEvent* pEvent) {
  Com<IMFSample> pSample;
  if (Com<IUnknown> pUnknown = EventObject(pEvent)) pUnknown.As(pSample);
  LONGLONG time = -1;
  if (!pSample || FAILED(pSample->GetSampleTime(&time))) return -1;
  return time;
}

// A restart lets a read finish. One that selects anew a stream whose request
// is being served across that read (an earlier restart deselected it) must
// send the request back to the stream's first block, whatever step the
// request had reached. Audio is played a page a read, every read held; at
// the n-th read (for every n of the play) the audio stream is deselected
// and selected again, and asked for a sample again once it has started
// again: the sample that follows is its first one, and the source does not
// fail.
TEST_F(ModuleLifetime, ARestartThatSelectsAServedStreamAgainServesItFromItsStart) {
  testsupport::CorpusFile file;
  for (const testsupport::CorpusFile& f : testsupport::CorpusFiles())
    if (f.name == "ffmpeg-keyint-1.webm") file = f;
  ASSERT_FALSE(file.path.empty());
  const Bytes bytes = testsupport::ReadFileBytes(file.path);
  bool bPastTheEnd = false;
  for (int n = 1; !bPastTheEnd && n < 1000; ++n) {
    SCOPED_TRACE(testing::Message() << "restarts at read " << n);
    HeldSource h;
    LoadHeld(h, bytes);
    if (HasFatalFailure()) return;
    h.stream->SetShortReads(4096);
    AudioAndDescriptors a;
    StartAndFindAudio(h.source.get(), a);
    if (HasFatalFailure()) return;
    PROPVARIANT current;
    PropVariantInit(&current);
    ASSERT_EQ(S_OK, a.audio->RequestSample(nullptr));
    int reads = 0, starts = 0;
    bool bRestarted = false, bDone = false;
    const DWORD begin = GetTickCount();
    while (!bDone && GetTickCount() - begin < 10000) {
      Com<IMFMediaEvent> pEvent;
      if (SUCCEEDED(a.audio->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) {
        MediaEventType met = MEUnknown;
        pEvent->GetType(&met);
        if (met == MEStreamStarted && ++starts == 2) {
          // The second restart has started the stream again: a pipeline
          // asks again now.
          ASSERT_EQ(S_OK, a.audio->RequestSample(nullptr));
        } else if (met == MEEndOfStream) {
          bPastTheEnd = bDone = true;
        } else if (met == MEMediaSample && bRestarted) {
          EXPECT_EQ(0, SampleTime(pEvent.get())) << "not the stream's first sample";
          bDone = true;
        } else if (met == MEMediaSample) {
          ASSERT_EQ(S_OK, a.audio->RequestSample(nullptr));
        }
        continue;
      }
      if (h.stream->HeldReads() == 0) {
        Sleep(1);
        continue;
      }
      if (++reads == n) {
        ASSERT_EQ(S_OK, h.source->Start(a.withoutAudio.get(), &GUID_NULL, &current));
        ASSERT_EQ(S_OK, h.source->Start(a.all.get(), &GUID_NULL, &current));
        bRestarted = true;
      }
      ASSERT_TRUE(h.stream->ReleaseRead());
    }
    EXPECT_TRUE(bDone) << "the play stalled";
    for (;;) {
      Com<IMFMediaEvent> pEvent;
      if (FAILED(h.source->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) break;
      MediaEventType met = MEUnknown;
      pEvent->GetType(&met);
      EXPECT_NE(static_cast<MediaEventType>(MEError), met) << "the source failed";
    }
    EXPECT_EQ(S_OK, h.source->Shutdown());
    h.stream->ReleaseAllReads();
    a = AudioAndDescriptors();
    ASSERT_TRUE(ReleasedWithin(KeepOnlySource(h)));
    if (HasFailure()) return;
  }
  EXPECT_TRUE(bPastTheEnd) << "the play did not reach the end of the audio";
}

// Shutdown with a read outstanding: closing the stream ends the read (or,
// when the stream leaves it pending, its late completion does), and the
// worker ends without running what was to follow the read.
TEST_F(ModuleLifetime, ShutDownWhileAReadIsPending) {
  for (auto onClose :
       {ScriptByteStream::OnClose::FailPending, ScriptByteStream::OnClose::LeavePending}) {
    const bool leave = onClose == ScriptByteStream::OnClose::LeavePending;
    SCOPED_TRACE(leave ? "the stream leaves the read pending" : "closing fails the read");
    HeldSource h;
    LoadHeld(h, PagedFile(), onClose);
    std::vector<Com<IMFMediaStream>> streams;
    ASSERT_EQ(S_OK, StartDefault(h.source.get(), streams));
    ASSERT_TRUE(h.stream->WaitForHeldReads(1, kWaitMs));  // reading ahead
    const size_t readsBefore = h.stream->LogOf(ScriptByteStream::Call::BeginRead).size();
    EXPECT_EQ(S_OK, h.source->Shutdown());
    EXPECT_TRUE(h.stream->closed());
    EXPECT_EQ(leave ? 1u : 0u, h.stream->HeldReads());
    if (leave) {
      EXPECT_FALSE(h.creation->worker().Ended(50));
      h.stream->ReleaseAllReads();
    }
    EXPECT_TRUE(h.creation->worker().Ended(kWaitMs));
    EXPECT_EQ(readsBefore, h.stream->LogOf(ScriptByteStream::Call::BeginRead).size());
    EXPECT_EQ(MF_E_SHUTDOWN, h.source->Shutdown());
    streams.clear();
    ASSERT_TRUE(ReleasedWithin(KeepOnlySource(h)));
    h.creation.reset();
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// The last outside reference goes while the worker waits: idle between
// requests, for a read (the read then holds the source until it
// completes), for a read it has given up on, and after it ended on a
// failure. The source goes as soon as nothing holds it, and its worker
// with it.
TEST_F(ModuleLifetime, LastReleaseWhileTheWorkerWaits) {
  enum State { kIdle, kReading, kCancelling, kEnded };
  for (State state : {kIdle, kReading, kCancelling, kEnded}) {
    SCOPED_TRACE(state);
    HeldSource h;
    LoadHeld(h, PagedFile(), ScriptByteStream::OnClose::LeavePending);
    std::vector<Com<IMFMediaStream>> streams;
    if (state != kIdle) {
      ASSERT_EQ(S_OK, StartDefault(h.source.get(), streams));
      ASSERT_TRUE(h.stream->WaitForHeldReads(1, kWaitMs));
    }
    if (state == kCancelling) {
      // A new start makes the read-ahead useless; the worker waits for it
      // to complete before it goes on.
      Com<IMFPresentationDescriptor> pPD;
      ASSERT_EQ(S_OK, h.source->CreatePresentationDescriptor(pPD.Receive()));
      PROPVARIANT start;
      PropVariantInit(&start);
      ASSERT_EQ(S_OK, h.source->Start(pPD.get(), &GUID_NULL, &start));
      EXPECT_TRUE(WaitEvent(h.source.get(), MESourceStarted));
    }
    if (state == kEnded) {
      ASSERT_TRUE(h.stream->ReleaseRead(kReadFailure));
      EXPECT_TRUE(WaitEvent(h.source.get(), MEError));
      EXPECT_TRUE(h.creation->worker().Ended(kWaitMs));
    }
    streams.clear();
    ASSERT_TRUE(ReleasedWithin(KeepOnlySource(h)));
    if (state == kReading || state == kCancelling) {
      // The outstanding read still holds the source, and the source reads
      // on until it has read ahead as far as it goes.
      EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());
      EXPECT_FALSE(h.creation->worker().Ended(20));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (testsupport::CallDllCanUnloadNow() != S_OK &&
             std::chrono::steady_clock::now() < deadline) {
        h.stream->ReleaseAllReads();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(h.creation->worker().Ended(kWaitMs));
    h.creation.reset();
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
    EXPECT_EQ(0u, h.stream->HeldReads());
  }
}

// The handler's own caller may let it go while a load runs: the load keeps
// it, the callback still runs once, and everything goes afterwards.
TEST_F(ModuleLifetime, HandlerReleasedBeforeItsLoadCompletes) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the load fails" : "the load succeeds");
    Com<ScriptByteStream> pStream = ScriptStream(PagedFile());
    pStream->SetCompletion(ScriptByteStream::Completion::Held);
    {
      Com<IMFByteStreamHandler> pHandler;
      ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
      PendingCreation c(pHandler.get(), pStream.get());
      ASSERT_EQ(S_OK, c.begin());
      ASSERT_TRUE(pStream->WaitForHeldReads(1, kWaitMs));
      c.ReleaseHandler();
      ASSERT_TRUE(ReleasedWithin(pHandler.Detach()));
      EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());
      if (fail) {
        pStream->ReleaseRead(kReadFailure);
      } else {
        ReleaseUntilCalledBack(pStream.get(), c);
      }
      Outcome o = c.Finish();
      EXPECT_TRUE(o.called);
      EXPECT_EQ(fail ? kReadFailure : S_OK, o.status);
      EXPECT_EQ(!fail, static_cast<bool>(o.source));
      if (o.source) {
        EXPECT_EQ(S_OK, o.source->Shutdown());
      }
      o.source.Reset();
      EXPECT_TRUE(c.worker().Ended(kWaitMs));
      EXPECT_EQ(1, c.callbacks());
    }
    pStream->ReleaseAllReads();
    EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
  }
}

// The module stays loaded while anything of it lives: a handler, a source
// (after its handler went), a stream the pipeline holds, a server lock.
TEST_F(ModuleLifetime, CanUnloadOnlyWhenNothingLives) {
  Com<IClassFactory> pFactory;
  ASSERT_EQ(S_OK, testsupport::GetHandlerFactory(pFactory));
  EXPECT_EQ(S_OK, testsupport::CallDllCanUnloadNow());
  EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
  EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());
  EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
  EXPECT_EQ(S_OK, testsupport::CallDllCanUnloadNow());

  Com<IMFByteStreamHandler> pHandler;
  ASSERT_EQ(S_OK,
            pFactory->CreateInstance(nullptr, IID_IMFByteStreamHandler, pHandler.ReceiveVoid()));
  EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());
  Com<ScriptByteStream> pStream = ScriptStream(BuildWebm(AvFile(3)));
  auto c = std::make_unique<PendingCreation>(pHandler.get(), pStream.get());
  Outcome o = c->Finish();
  ASSERT_EQ(S_OK, o.status);
  c.reset();
  pHandler.Reset();
  EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());  // the source
  std::vector<Com<IMFMediaStream>> streams;
  ASSERT_EQ(S_OK, StartDefault(o.source.get(), streams));
  ASSERT_TRUE(ReleasedWithin(o.source.Detach()));
  EXPECT_EQ(S_FALSE, testsupport::CallDllCanUnloadNow());  // a stream holds it
  while (!streams.empty()) {
    ASSERT_TRUE(ReleasedWithin(streams.back().Detach()));
    streams.pop_back();
  }
  EXPECT_EQ(S_OK, WaitForDllCanUnloadNow(kWaitMs));
}

}  // namespace
