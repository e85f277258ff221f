/*
 * Drives media source creation through a byte stream handler for tests, and builds the WebM bytes
 * to feed it. PendingCreation puts a WrappedStream around the caller's stream, whose first-move
 * hook lets the thread watch pick up the worker; Finish then turns the callback's result into an
 * Outcome. Load and CreateOnce run that sequence with a handler of their own, and CreateOnce also
 * releases everything and checks that the module can unload. The event helpers poll a source's
 * queue against a deadline. BuildWebm assembles the elements first and computes the seek head's
 * positions from their sizes.
 */
#include "tests/mediasource/moduleprobe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace probe {

using namespace testsupport;

// --- byte streams ---------------------------------------------------------------

Com<ScriptByteStream> ScriptStream(const Bytes& bytes) {
  Com<ScriptByteStream> p;
  p.Attach(new ScriptByteStream(bytes));
  return p;
}

WrappedStream::WrappedStream(IMFByteStream* pInner, Options options)
    : m_pInner(pInner), m_options(options) {}

void WrappedStream::OnFirstMove(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(m_lock);
  m_onFirstMove = std::move(fn);
}

void WrappedStream::FirstMove() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Swapping the hook out under the lock makes it run once even when two threads move at the
    // same time. It runs after the lock is dropped, so it may take its time or set another hook
    // without deadlock; a second mover does not wait for it.
    fn.swap(m_onFirstMove);
  }
  if (fn) fn();
}

HRESULT WrappedStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Only these two interfaces are answered: any other one is refused here, even if the inner
  // stream has it, so callers cannot get past the wrapper.
  if (riid == IID_IUnknown || riid == IID_IMFByteStream) {
    *ppv = static_cast<IMFByteStream*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG WrappedStream::AddRef() {
  return ++m_cRef;
}

ULONG WrappedStream::Release() {
  // The count is kept in a local because the member is gone after delete this.
  const ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

HRESULT WrappedStream::GetCapabilities(DWORD* p) {
  if (m_failCapabilities) return E_NOTIMPL;
  return m_pInner->GetCapabilities(p);
}

HRESULT WrappedStream::GetLength(QWORD* p) {
  if (m_options.lengthAllOnes) {
    if (!p) return E_INVALIDARG;
    *p = ~static_cast<QWORD>(0);
    return S_OK;
  }
  return m_pInner->GetLength(p);
}

HRESULT WrappedStream::SetLength(QWORD n) {
  return m_pInner->SetLength(n);
}
HRESULT WrappedStream::GetCurrentPosition(QWORD* p) {
  return m_pInner->GetCurrentPosition(p);
}
HRESULT WrappedStream::SetCurrentPosition(QWORD n) {
  return m_pInner->SetCurrentPosition(n);
}
HRESULT WrappedStream::IsEndOfStream(BOOL* p) {
  return m_pInner->IsEndOfStream(p);
}
HRESULT WrappedStream::Read(BYTE* pb, ULONG cb, ULONG* pcb) {
  return m_pInner->Read(pb, cb, pcb);
}

HRESULT WrappedStream::BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                 IUnknown* punkState) {
  // The hook runs on the calling thread before the request is passed on, so the watch has finished
  // looking before this read can complete. The count below includes reads that the inner stream
  // then refuses.
  FirstMove();
  ++m_beginReads;
  return m_pInner->BeginRead(pb, cb, pCallback, punkState);
}

HRESULT WrappedStream::EndRead(IMFAsyncResult* pResult, ULONG* pcb) {
  return m_pInner->EndRead(pResult, pcb);
}
HRESULT WrappedStream::Write(const BYTE* pb, ULONG cb, ULONG* pcb) {
  return m_pInner->Write(pb, cb, pcb);
}
HRESULT WrappedStream::BeginWrite(const BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                  IUnknown* punkState) {
  return m_pInner->BeginWrite(pb, cb, pCallback, punkState);
}
HRESULT WrappedStream::EndWrite(IMFAsyncResult* pResult, ULONG* pcb) {
  return m_pInner->EndWrite(pResult, pcb);
}
HRESULT WrappedStream::Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags,
                            QWORD* pcur) {
  FirstMove();
  return m_pInner->Seek(origin, offset, flags, pcur);
}
HRESULT WrappedStream::Flush() {
  return m_pInner->Flush();
}
HRESULT WrappedStream::Close() {
  return m_pInner->Close();
}

// --- a creation through the handler -----------------------------------------------

PendingCreation::PendingCreation(IMFByteStreamHandler* pHandler, IMFByteStream* pStream,
                                 WrappedStream::Options options)
    : m_pHandler(pHandler) {
  m_pWrapped.Attach(new WrappedStream(pStream, options));
  m_pCallback.Attach(new CreationCallback());
  // The source starts its worker in its construction and first moves on
  // the stream in BeginLoad; no work item is queued in between, so the one
  // new thread is the worker.
  m_pWrapped->OnFirstMove([this] { m_worker.After(); });
  // The hook is set before this, and this comes before BeginCreateObject, because the worker may
  // reach the stream before that call returns. A mark taken later could miss the thread.
  m_worker.Before();
  m_begin = pHandler->BeginCreateObject(m_pWrapped.get(), L"probe.webm", MF_RESOLUTION_MEDIASOURCE,
                                        nullptr, m_pCookie.Receive(), m_pCallback.get(), nullptr);
}

PendingCreation::~PendingCreation() {
  // The result holds the callback: dropping it here breaks that cycle.
  m_pCallback->Forget();
}

HRESULT PendingCreation::Cancel() {
  // Goes through the kept handler, so it must not follow ReleaseHandler. Finish can still be
  // called afterwards to collect the callback.
  return m_pHandler->CancelObjectCreation(m_pCookie.get());
}

int PendingCreation::callbacks() const {
  return m_pCallback->Calls();
}

Outcome PendingCreation::Finish(DWORD ms) {
  Outcome o;
  // A failed begin or a time-out returns the defaults: called is false, and status and end are
  // E_FAIL.
  if (FAILED(m_begin) || !m_pCallback->Wait(ms)) return o;
  o.called = true;
  // Taken before Forget, so that this reference keeps the result alive for the calls below.
  Com<IMFAsyncResult> pResult = m_pCallback->Result();
  // The outcome holds what the test keeps; the result would keep the source too.
  m_pCallback->Forget();
  o.status = pResult->GetStatus();
  Com<IUnknown> pObject;
  // After ReleaseHandler there is nobody to call EndCreateObject on, so end stays E_FAIL and type
  // stays MF_OBJECT_INVALID even when a source is obtained. Tests of this path must look at status
  // and source.
  if (!m_pHandler) {
    if (SUCCEEDED(o.status) && SUCCEEDED(pResult->GetObject(pObject.Receive()))) {
      pObject.As(o.source);
    }
    return o;
  }
  o.end = m_pHandler->EndCreateObject(pResult.get(), &o.type, pObject.Receive());
  if (SUCCEEDED(o.end)) {
    pObject.As(o.source);
  } else {
    Com<IUnknown> pCarried;
    Com<IMFMediaSource> pSource;
    // Overwrites the default S_OK, so that after a failed end the values differ: E_NOINTERFACE
    // means the result carried no source, MF_E_SHUTDOWN one that was shut down, and S_OK one that
    // still answers.
    o.failedSource = E_NOINTERFACE;
    if (SUCCEEDED(pResult->GetObject(pCarried.Receive())) && SUCCEEDED(pCarried.As(pSource))) {
      DWORD flags = 0;
      o.failedSource = pSource->GetCharacteristics(&flags);
    }
  }
  return o;
}

Loaded Load(IMFByteStream* pStream, WrappedStream::Options options) {
  Loaded l;
  Com<IMFByteStreamHandler> pHandler;
  l.begin = CreateHandler(pHandler);
  if (FAILED(l.begin)) return l;
  PendingCreation c(pHandler.get(), pStream, options);
  l.begin = c.begin();
  l.outcome = c.Finish();
  // The source in the outcome has its own reference and outlives the handler and the
  // PendingCreation. Unlike CreateOnce, nothing here shuts it down; that is left to the caller.
  return l;
}

Attempt CreateOnce(IMFByteStream* pStream, const std::function<void(PendingCreation&)>& act,
                   WrappedStream::Options options) {
  Attempt r;
  {
    // The handler and the PendingCreation live in this inner scope so that they are destroyed
    // before the unload check below; their references would otherwise keep the module in use. If
    // no handler can be made, the early return leaves callbacks at -1 and unloadable false.
    Com<IMFByteStreamHandler> pHandler;
    r.begin = CreateHandler(pHandler);
    if (FAILED(r.begin)) return r;
    PendingCreation c(pHandler.get(), pStream, options);
    r.begin = c.begin();
    if (SUCCEEDED(r.begin) && act) act(c);
    r.outcome = c.Finish();
    r.reads = c.stream()->begin_reads();
    // Exactly one new thread must have appeared. If the stream was never moved on, appeared() is
    // still -1, and with several threads the watch follows none.
    r.workerSeen = c.worker().appeared() == 1;
    if (r.outcome.source) {
      r.outcome.source->GetCharacteristics(&r.characteristics);
      r.outcome.source->Shutdown();
      // Must come before the wait: a loaded source's worker ends when the source is released, so
      // waiting with the reference held would use up the whole time. It also means that a returned
      // Attempt never holds a source.
      r.outcome.source.Reset();
      r.workerEnded = c.worker().Ended(kWaitMs);
    } else if (r.workerSeen) {
      r.workerEnded = c.worker().Ended(kWaitMs);
    }
    r.callbacks = c.callbacks();
  }
  r.unloadable = WaitForDllCanUnloadNow(kWaitMs) == S_OK;
  return r;
}

bool NextRead(ScriptByteStream* pStream, PendingCreation& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Held reads are looked at first, so a read that is waiting wins over a callback that has
    // already run.
    if (pStream->HeldReads() > 0) return true;
    if (c.callbacks() > 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached only on time-out. The failure is recorded without throwing, and returning false also
  // ends the loop in ReleaseUntilCalledBack.
  ADD_FAILURE() << "neither a read nor the callback";
  return false;
}

// Each NextRead starts a new kWaitMs, so the limit applies to each read and not to the whole load.
void ReleaseUntilCalledBack(ScriptByteStream* pStream, PendingCreation& c) {
  while (NextRead(pStream, c)) pStream->ReleaseRead();
}

bool ReleasedWithin(IUnknown* p, DWORD ms) {
  // Shared with the detached thread, which may still be inside Release when this function has
  // timed out and returned; the promise must live until set_value. The caller's reference is given
  // away in either case, so p must not be used through it afterwards.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> released = done->get_future();
  std::thread([p, done] {
    p->Release();
    done->set_value();
  }).detach();
  return released.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// --- events ----------------------------------------------------------------------

Com<IMFMediaEvent> WaitEvent(IMFMediaEventGenerator* pGenerator, MediaEventType type, DWORD ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    Com<IMFMediaEvent> pEvent;
    // Polled without blocking, since a blocking GetEvent has no time-out.
    const HRESULT hr = pGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive());
    if (SUCCEEDED(hr)) {
      MediaEventType got = MEUnknown;
      if (SUCCEEDED(pEvent->GetType(&got)) && got == type) return pEvent;
      // The skipped event is taken off the queue for good, so events must be waited for in the
      // order they are sent. There is no sleep or deadline check here, so a backlog is drained at
      // once.
      continue;
    }
    // Any error other than an empty queue, such as that of a source shut down, gives null
    // immediately. The check follows GetEvent, so even ms = 0 looks at the queue once.
    if (hr != MF_E_NO_EVENTS_AVAILABLE || std::chrono::steady_clock::now() > deadline) {
      return Com<IMFMediaEvent>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string EventText(IMFMediaEvent* pEvent) {
  PROPVARIANT var;
  PropVariantInit(&var);
  std::string text;
  // An event without a string value gives an empty text.
  if (SUCCEEDED(pEvent->GetValue(&var)) && var.vt == VT_LPWSTR && var.pwszVal) {
    for (const wchar_t* p = var.pwszVal; *p; ++p) text.push_back(static_cast<char>(*p));
  }
  PropVariantClear(&var);
  return text;
}

HRESULT StartDefault(IMFMediaSource* pSource, std::vector<Com<IMFMediaStream>>& streams) {
  Com<IMFPresentationDescriptor> pPD;
  HRESULT hr = pSource->CreatePresentationDescriptor(pPD.Receive());
  if (FAILED(hr)) return hr;
  DWORD count = 0, selected = 0;
  // The selected streams are counted before the start, because that is how many MENewStream events
  // to expect from a source started for the first time.
  pPD->GetStreamDescriptorCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    BOOL bSelected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    if (SUCCEEDED(pPD->GetStreamDescriptorByIndex(i, &bSelected, pSD.Receive())) && bSelected) {
      ++selected;
    }
  }
  PROPVARIANT start;
  PropVariantInit(&start);
  // GUID_NULL selects the standard time format, and an empty PROPVARIANT asks for the current
  // position, which is the beginning for a source that has not been started yet.
  hr = pSource->Start(pPD.get(), &GUID_NULL, &start);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < selected; ++i) {
    // The streams are waited for before MESourceStarted, because WaitEvent discards what it skips:
    // the other way round would lose the announcements. On failure the streams collected so far
    // stay in the vector and the source is not stopped.
    Com<IMFMediaEvent> pEvent = WaitEvent(pSource, MENewStream);
    if (!pEvent) return MF_E_NO_EVENTS_AVAILABLE;
    Com<IUnknown> pUnknown = EventObject(pEvent.get());
    Com<IMFMediaStream> pStream;
    if (!pUnknown || FAILED(pUnknown.As(pStream))) return E_NOINTERFACE;
    streams.push_back(pStream);
  }
  return WaitEvent(pSource, MESourceStarted) ? S_OK : MF_E_NO_EVENTS_AVAILABLE;
}

DWORD StreamId(IMFMediaStream* pStream) {
  Com<IMFStreamDescriptor> pSD;
  // Stays 0 if the descriptor cannot be had.
  DWORD id = 0;
  if (SUCCEEDED(pStream->GetStreamDescriptor(pSD.Receive()))) pSD->GetStreamIdentifier(&id);
  return id;
}

// --- small WebM files -----------------------------------------------------------

TrackSpec VideoTrack(uint64_t number) {
  // TrackSpec's defaults already describe a VP8 video track, so only the number is set.
  TrackSpec t;
  t.number = number;
  return t;
}

TrackSpec AudioTrack(uint64_t number) {
  TrackSpec t;
  t.number = number;
  // Track type 2 is audio in Matroska, 1 is video. The sampling rate and channel count keep the
  // defaults, 48000 Hz and 2.
  t.type = 2;
  t.codec = "A_VORBIS";
  t.width = t.height = -1;
  t.codecPrivate = VorbisPrivate();
  return t;
}

Bytes VorbisPrivate(size_t commentSize) {
  // A packet is its type byte, "vorbis" and filler up to size. The first seven bytes are written
  // regardless, so commentSize must be at least 7 or the laced length would not match the packet.
  auto packet = [](uint8_t type, size_t size) {
    Bytes p{type, 'v', 'o', 'r', 'b', 'i', 's'};
    for (size_t i = p.size(); i < size; ++i) p.push_back(static_cast<uint8_t>(i * 7 + type));
    return p;
  };
  const Bytes id = packet(1, 30), comment = packet(3, commentSize), setup = packet(5, 20);
  // Xiph lacing starts with the number of packets minus one, then the length of each packet but
  // the last, whose length is what remains. The first packet's 30 fits in one byte.
  Bytes lacing{2, 30};
  // A length is written as bytes of 255 and a final byte below 255. So 300 becomes 255, 45, and
  // 510 becomes 255, 255, 0: the closing 0 is needed, or the reader would go on adding.
  for (size_t n = commentSize;; n -= 255) {
    lacing.push_back(static_cast<uint8_t>(n < 255 ? n : 255));
    if (n < 255) break;
  }
  return Cat({lacing, id, comment, setup});
}

FileSpec AvFile(int clusters) {
  FileSpec f;
  // PagedFile changes the audio track and the first video block by index, so this order and that
  // of the blocks matter.
  f.tracks = {VideoTrack(1), AudioTrack(2)};
  for (int i = 0; i < clusters; ++i) {
    f.clusters.push_back({static_cast<uint64_t>(i) * 100,
                          {{1, 0, true}, {2, 0, true}, {1, 50, false}, {2, 50, true}}});
  }
  // For 3 clusters the times are 0, 100 and 200, the last blocks lie at 250 and the duration is
  // 300. With no clusters it is 0, and BuildWebm leaves the element out.
  f.duration = clusters * 100;
  return f;
}

Bytes PagedFile() {
  FileSpec f = AvFile(2);
  // The private data comes to 9088 bytes: 38 of lacing, then packets of 30, 9000 and 20.
  f.tracks[1].codecPrivate = VorbisPrivate(9000);
  f.clusters[1].blocks[0].size = 20000;
  f.cuesEntry = FileSpec::CuesEntry::Cues;
  f.cues = FileSpec::Cues::Good;
  return BuildWebm(f);
}

namespace {

Bytes TrackEntry(const TrackSpec& t) {
  Bytes e = UInt(sid::kTrackNumber, t.number) + UInt(sid::kTrackUID, t.number + 1000) +
            UInt(sid::kTrackType, t.type) + Str(sid::kCodecID, t.codec);
  if (!t.codecPrivate.empty()) e = e + Bin(sid::kCodecPrivate, t.codecPrivate);
  e = e + t.entryExtra;
  // A type other than 1 or 2 gets neither a Video nor an Audio element.
  if (t.type == 1) {
    Bytes v;
    if (t.width >= 0) v = v + UInt(sid::kPixelWidth, static_cast<uint64_t>(t.width));
    if (t.height >= 0) v = v + UInt(sid::kPixelHeight, static_cast<uint64_t>(t.height));
    if (t.frameRate > 0) v = v + Float8(sid::kFrameRate, t.frameRate);
    e = e + Element(sid::kVideo, v + t.videoExtra);
  } else if (t.type == 2) {
    Bytes a = Float8(sid::kSamplingFrequency, t.rate);
    if (t.channels >= 0) a = a + UInt(sid::kChannels, static_cast<uint64_t>(t.channels));
    if (t.bitDepth >= 0) a = a + UInt(sid::kBitDepth, static_cast<uint64_t>(t.bitDepth));
    e = e + Element(sid::kAudio, a);
  }
  return Element(sid::kTrackEntry, e);
}

Bytes SimpleBlock(const BlockSpec& b) {
  Bytes p = Vint(b.track);
  // The time is a signed 16-bit value stored high byte first: 50 gives 00 32, and -1 gives FF FF.
  // The cast to unsigned keeps the bit pattern of a negative time.
  p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(b.time) >> 8));
  p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(b.time) & 0xFF));
  // The top bit of the flags marks a key frame; the lacing bits stay 0, so the block holds a
  // single frame.
  p.push_back(b.key ? 0x80 : 0x00);
  // The filler depends on the track, starting at 31 for track 1 and 62 for track 2, so frames of
  // different tracks can be told apart.
  for (size_t i = 0; i < b.size; ++i) p.push_back(static_cast<uint8_t>(b.track * 31 + i));
  return Element(sid::kSimpleBlock, p);
}

Bytes SeekEntry(uint32_t storedId, uint64_t pos) {
  return Element(sid::kSeek, Bin(sid::kSeekID, Id(storedId)) + UInt(sid::kSeekPosition, pos, 8));
}

}  // namespace

Bytes BuildWebm(const FileSpec& s) {
  const Bytes header = Element(
      sid::kEBML, UInt(sid::kEBMLVersion, s.ebmlVersion) +
                      UInt(sid::kEBMLReadVersion, s.ebmlReadVersion) +
                      UInt(sid::kEBMLMaxIDLength, 4) + UInt(sid::kEBMLMaxSizeLength, 8) +
                      Str(sid::kDocType, s.docType) + UInt(sid::kDocTypeVersion, s.docTypeVersion) +
                      UInt(sid::kDocTypeReadVersion, s.docTypeReadVersion));
  // Nanoseconds per tick, so one tick is 1 ms.
  Bytes info = UInt(sid::kTimecodeScale, 1000000);
  if (s.duration > 0) info = info + Float8(sid::kDuration, s.duration);
  info = Element(sid::kInfo, info + Str(sid::kMuxingApp, "probe") + Str(sid::kWritingApp, "probe"));
  Bytes tracks;
  for (const TrackSpec& t : s.tracks) tracks = tracks + TrackEntry(t);
  tracks = Element(sid::kTracks, tracks);
  Bytes clusters;
  std::vector<uint64_t> clusterPos;
  for (const ClusterSpec& c : s.clusters) {
    Bytes payload = UInt(sid::kTimecode, c.time);
    for (const BlockSpec& b : c.blocks) payload = payload + SimpleBlock(b);
    // Recorded before the cluster is appended, so it is the cluster's offset from the first one;
    // clustersPos is added where it is used.
    clusterPos.push_back(clusters.size());
    clusters = clusters + Element(sid::kCluster, payload);
  }

  // Fixed-width positions, so the seek head's size does not depend on them.
  auto seekHead = [&](uint64_t infoAt, uint64_t tracksAt, uint64_t cuesAt) {
    Bytes entries = SeekEntry(sid::kInfo, infoAt) + SeekEntry(sid::kTracks, tracksAt);
    if (s.cuesEntry != FileSpec::CuesEntry::None) entries = entries + SeekEntry(sid::kCues, cuesAt);
    return Element(sid::kSeekHead, entries);
  };
  // Measured with zeros in place of the positions, which are not known yet.
  const uint64_t headSize = seekHead(0, 0, 0).size();
  // Positions count from the start of the segment's payload, where the seek head comes first. With
  // a head of 70 bytes and an Info of 40, Info is at 70 and Tracks at 110.
  const uint64_t infoPos = headSize, tracksPos = infoPos + info.size();
  const uint64_t clustersPos = tracksPos + tracks.size();
  const uint64_t cuesPos = clustersPos + clusters.size();

  Bytes cues;
  if (s.cues == FileSpec::Cues::Empty) {
    cues = Element(sid::kCues, Bytes());
  } else if (s.cues == FileSpec::Cues::Overlong) {
    cues = LyingElement(sid::kCues, 100000, Bytes(4, 0));
  } else if (s.cues == FileSpec::Cues::Good && !s.clusters.empty() && !s.tracks.empty()) {
    // Indexing the first cluster and track relies on the condition above; without either, Good
    // writes no Cues at all.
    cues = Element(sid::kCues,
                   Element(sid::kCuePoint, UInt(sid::kCueTime, s.clusters[0].time) +
                                               Element(sid::kCueTrackPositions,
                                                       UInt(sid::kCueTrack, s.tracks[0].number) +
                                                           UInt(sid::kCueClusterPosition,
                                                                clustersPos + clusterPos[0]))));
  }
  // With no Cues written, this is the end of the segment's payload. The Tracks case makes the
  // entry lead to an element with another ID, and PastEnd to 100000 bytes beyond the payload's
  // end.
  uint64_t target = cuesPos;
  if (s.cuesEntry == FileSpec::CuesEntry::Tracks) target = tracksPos;
  if (s.cuesEntry == FileSpec::CuesEntry::PastEnd) target = cuesPos + cues.size() + 100000;
  const Bytes head = seekHead(infoPos, tracksPos, target);
  // The order must match the sums that gave the positions above.
  const Bytes segment = Element(sid::kSegment, Cat({head, info, tracks, clusters, cues}));
  // Junk and header lie outside the segment, so the positions hold whatever the junk's length.
  Bytes file(s.junkBefore, 0x55);
  return file + header + segment;
}

}  // namespace probe
