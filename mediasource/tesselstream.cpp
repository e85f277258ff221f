/*
 * Carries one track's side of playback: the events and samples handed to Media Foundation, the
 * position reading has reached, and the cue point lookups for a seek. Calls on the event generator
 * and stream interfaces take the source's lock and are refused once the event queue is gone; the
 * methods the source calls take no lock here. SetCurrBlock names the current block outright, while
 * Seek and SearchFirstBlock only record where to look, and LocateInit, LocateIn and Locate then
 * work towards a block cluster by cluster. While the source is paused, samples and the end of
 * stream wait in one queue, which Restart sends on in order.
 */
#include "mediasource/tesselstream.hpp"

#include "mediasource/tesselmediatype.hpp"
#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

// Ignores the case of ASCII letters only. The loop stops at the end of the shorter string, so the
// last test is what rejects a mere prefix: "V_VP8" against "V_VP80" leaves '0' over and gives
// false. A track without a codec ID matches nothing.
bool CodecIs(const mkvparser::Track* pTrack, const char* codecId) {
  const char* p = pTrack->GetCodecId();
  if (!p) return false;
  for (; *p && *codecId; ++p, ++codecId) {
    const char a = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
    const char b =
        (*codecId >= 'a' && *codecId <= 'z') ? static_cast<char>(*codecId - 'a' + 'A') : *codecId;
    if (a != b) return false;
  }
  return *p == 0 && *codecId == 0;
}

// The track number becomes the stream identifier. pDesc is set only after the last step has
// succeeded, so it is null on any failure; on success the caller owns the reference.
HRESULT DescribeTrack(const mkvparser::Track* pTrack, IMFMediaType* pType,
                      IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  IMFMediaType* types[] = {pType};
  Com<IMFStreamDescriptor> pSD;
  HRESULT hr =
      MFCreateStreamDescriptor(static_cast<DWORD>(pTrack->GetNumber()), 1, types, pSD.Receive());
  if (FAILED(hr)) return hr;
  SetStreamNameAndLanguage(pSD.get(), pTrack);
  Com<IMFMediaTypeHandler> pHandler;
  hr = pSD->GetMediaTypeHandler(pHandler.Receive());
  if (FAILED(hr)) return hr;
  hr = pHandler->SetCurrentMediaType(pType);
  if (FAILED(hr)) return hr;
  pDesc = pSD.Detach();
  return S_OK;
}

// A new stream counts as never selected (-1), at its end and without a position. The count starts
// at 0, so creating the stream adds no reference to the source.
TesselStream::TesselStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                           const mkvparser::Track* pTrack)
    : m_cRef(0),
      m_pSource(pSource),
      m_pDesc(pDesc),
      m_pTrack(pTrack),
      m_curr{-1, nullptr, nullptr, nullptr, nullptr},
      m_pBaseEntry(nullptr),
      m_pLocked(nullptr),
      m_bDiscontinuity(false),
      m_time_ns(-1),
      m_cluster_pos(-1),
      m_selected(-1),
      m_bEOS(true),
      m_bFirstSearch(false),
      m_seek{nullptr, -1, SeekStep::kDone, -1, -1, 0, false},
      m_pNextBlock(nullptr),
      m_next_block_index(-1) {
  if (m_pDesc) m_pDesc->AddRef();
}

// Apart from the constructor because it can fail; until it succeeds the locked interface calls
// answer MF_E_SHUTDOWN.
HRESULT TesselStream::Init() {
  return MFCreateEventQueue(m_pEvents.Receive());
}

TesselStream::~TesselStream() {
  PurgeSamples();
  // The reader belongs to the source, so the source must still be whole when its streams are
  // destroyed.
  if (m_pSource) m_pSource->GetReader().UnlockPages(m_pLocked);
  m_pLocked = nullptr;
  m_pEvents.Reset();
  if (m_pDesc) m_pDesc->Release();
}

const mkvparser::Segment* TesselStream::Segment() const {
  return m_pSource->GetSegment();
}

// --- IUnknown: the references are the source's ------------------------------------

HRESULT TesselStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaStream) {
    *ppv = static_cast<IMFMediaStream*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Each reference to the stream is also one to the source, so a client that holds only the stream
// keeps both alive.
ULONG TesselStream::AddRef() {
  if (m_pSource) m_pSource->AddRef();
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG TesselStream::Release() {
  const LONG count = InterlockedDecrement(&m_cRef);
  // The source owns the stream; this may be the source's last reference.
  if (m_pSource) m_pSource->Release();
  // Returned from the local copy: the source's Release may have destroyed this object, and m_cRef
  // with it.
  return static_cast<ULONG>(count);
}

// --- IMFMediaEventGenerator ------------------------------------------------------------

#define TESSEL_STREAM_LOCK()                        \
  if (!m_pSource) return E_INVALIDARG;              \
  CLockable::ScopedLock lock;                       \
  {                                                 \
    const HRESULT hrLock = lock.Acquire(m_pSource); \
    if (FAILED(hrLock)) return hrLock;              \
  }                                                 \
  if (!m_pEvents) return MF_E_SHUTDOWN

// GetEvent may block until an event arrives, so the lock covers only the copying of the queue
// pointer. Waiting under the lock would keep out the very calls that queue events.
HRESULT TesselStream::GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) {
  Com<IMFMediaEventQueue> pQueue;
  {
    TESSEL_STREAM_LOCK();
    pQueue = m_pEvents;
  }
  return pQueue->GetEvent(dwFlags, ppEvent);
}

HRESULT TesselStream::BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) {
  TESSEL_STREAM_LOCK();
  return m_pEvents->BeginGetEvent(pCallback, punkState);
}

HRESULT TesselStream::EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) {
  TESSEL_STREAM_LOCK();
  return m_pEvents->EndGetEvent(pResult, ppEvent);
}

HRESULT TesselStream::QueueEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                 const PROPVARIANT* pvValue) {
  TESSEL_STREAM_LOCK();
  return m_pEvents->QueueEventParamVar(met, guidExtendedType, hrStatus, pvValue);
}

// --- IMFMediaStream ------------------------------------------------------------------------

HRESULT TesselStream::GetMediaSource(IMFMediaSource** ppMediaSource) {
  if (!ppMediaSource) return E_POINTER;
  *ppMediaSource = nullptr;
  TESSEL_STREAM_LOCK();
  return m_pSource->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(ppMediaSource));
}

HRESULT TesselStream::GetStreamDescriptor(IMFStreamDescriptor** ppStreamDescriptor) {
  if (!ppStreamDescriptor) return E_POINTER;
  *ppStreamDescriptor = nullptr;
  TESSEL_STREAM_LOCK();
  m_pDesc->AddRef();
  *ppStreamDescriptor = m_pDesc;
  return S_OK;
}

// Only queues the request; the sample follows later as an event. A failure of the worker is
// reported ahead of any state error, and a stream never selected (-1) is refused like one
// deselected (0).
HRESULT TesselStream::RequestSample(IUnknown* pToken) {
  TESSEL_STREAM_LOCK();
  const HRESULT hrFailed = m_pSource->WorkerFailure();
  if (FAILED(hrFailed)) return hrFailed;
  if (m_pSource->IsStopped()) return MF_E_MEDIA_SOURCE_WRONGSTATE;
  if (m_selected <= 0) return MF_E_INVALIDREQUEST;
  return m_pSource->EnqueueRequest(this, pToken);
}

#undef TESSEL_STREAM_LOCK

// --- what the source calls -----------------------------------------------------------------

HRESULT TesselStream::Start(const PROPVARIANT& time) {
  if (m_selected <= 0 || !m_pEvents) return S_FALSE;
  // Samples still held belong to the position before this start and must not follow its event.
  PurgeSamples();
  return m_pEvents->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &time);
}

// Resumes after a pause: the started event goes out first, then what was held, in its old order.
HRESULT TesselStream::Restart() {
  if (m_selected <= 0 || !m_pEvents) return S_FALSE;
  m_pEvents->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
  DeliverSamples();
  return S_OK;
}

// Clearing m_selected makes a second call return S_FALSE without sending a second stopped event.
HRESULT TesselStream::Stop() {
  if (m_selected <= 0) return S_FALSE;
  m_selected = 0;
  m_bEOS = true;
  PurgeSamples();
  if (m_pEvents) m_pEvents->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
  Unlock();
  ClearCurr();
  return S_OK;
}

// Unlike Stop, sends no event. OnDeselect runs last, when the held samples and the position are
// already gone.
void TesselStream::Deselect() {
  if (m_selected <= 0) return;
  PurgeSamples();
  m_selected = 0;
  m_bEOS = true;
  Unlock();
  ClearCurr();
  OnDeselect();
}

// The null m_pEvents left behind marks the stream as shut down: interface calls then answer
// MF_E_SHUTDOWN and a second Shutdown returns S_FALSE. Shutting the queue down before letting go
// of it also ends a GetEvent still waiting on it.
HRESULT TesselStream::Shutdown() {
  if (!m_pEvents) return S_FALSE;
  PurgeSamples();
  Unlock();
  ClearCurr();
  m_pEvents->Shutdown();
  m_pEvents.Reset();
  return S_OK;
}

// With the block known there is nothing left to locate, so the seek time and cluster position go
// back to -1.
void TesselStream::SetCurrBlock(const mkvparser::BlockEntry* pBE) {
  Unlock();
  m_curr = Position{-1, nullptr, pBE, nullptr, nullptr};
  m_bDiscontinuity = true;
  m_bEOS = false;
  m_bFirstSearch = false;
  m_time_ns = -1;
  m_cluster_pos = -1;
  OnSetCurrBlock();
}

// Leaves the current block null, which marks the stream as still to be located. cluster_pos may be
// kFindCluster; the source's cluster search then replaces it with the position it finds.
void TesselStream::Seek(LONGLONG time_ns, LONGLONG cluster_pos) {
  Unlock();
  ClearCurr();
  m_bDiscontinuity = true;
  m_bEOS = false;
  m_bFirstSearch = false;
  m_time_ns = time_ns;
  m_cluster_pos = cluster_pos;
  OnSetCurrBlock();
}

void TesselStream::SearchFirstBlock(LONGLONG cluster_pos) {
  Seek(0, cluster_pos);
  // These two must follow Seek, which sets the time to 0 and clears the flag. A time of -1 makes
  // NextSampleTime report none until the first block is found.
  m_time_ns = -1;
  m_bFirstSearch = true;
}

// --- locating ------------------------------------------------------------------------------

void TesselStream::LocateInit(const mkvparser::Cluster* pCluster) {
  if (!m_bFirstSearch) {
    SetCurrBlockInit(pCluster);
    return;
  }
  ClearCurr();
  LocateIn(pCluster);
}

void TesselStream::LocateIn(const mkvparser::Cluster* pCluster) {
  if (!m_bFirstSearch) {
    SetSeekCluster(pCluster);
    return;
  }
  // A missing cluster and the end-of-stream cluster both become null, which Locate takes as the
  // end of the clusters.
  m_curr.pCluster = (pCluster && !pCluster->EOS()) ? pCluster : nullptr;
  m_curr.index = 0;
}

long long TesselStream::LocateClusterPos() const {
  return m_bFirstSearch ? m_seek.clusterPos : SeekClusterPos();
}

TesselStream::SeekStep TesselStream::Locate() {
  if (!m_bFirstSearch) return SetCurrBlockCompletion();
  if (m_curr.pBE) return SeekStep::kDone;
  // The clusters ended without one: the track has nothing to play.
  if (!m_curr.pCluster) {
    // The track's end entry stands in as the current block, so the search counts as done; callers
    // tell it apart by EOS().
    m_pBaseEntry = m_pTrack->GetEOS();
    m_curr.pBE = m_pBaseEntry;
    m_bFirstSearch = false;
    return SeekStep::kDone;
  }
  // The index outlives a return, so after kParseCurrent the next call resumes at the entry that
  // was not ready. After kNextCluster the caller passes the next cluster to LocateIn, which starts
  // again at 0. For track 1 and entries of tracks 2, 2 and 1, indexes 0 and 1 are passed over and
  // entry 2 becomes current if VetEntry accepts it.
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = m_curr.pCluster->GetEntry(m_curr.index, pEntry);
    if (status < 0) return SeekStep::kParseCurrent;
    if (status == 0) return SeekStep::kNextCluster;
    ++m_curr.index;
    if (pEntry->GetBlock()->GetTrackNumber() == m_pTrack->GetNumber() &&
        m_pTrack->VetEntry(pEntry)) {
      m_pBaseEntry = pEntry;
      m_curr = Position{-1, nullptr, pEntry, nullptr, nullptr};
      m_bFirstSearch = false;
      m_cluster_pos = -1;
      return SeekStep::kDone;
    }
  }
}

// Looks at things in the order they will be delivered: held samples, then a pending seek's target,
// then the current block. Times are in units of 100 ns, so 1,000,000,000 ns gives 10,000,000.
// False means that no time is known or the stream has ended.
bool TesselStream::NextSampleTime(LONGLONG& time) const {
  if (!m_samples.empty()) {
    // A held end of stream first: the stream ended before the pause.
    return m_samples.front() && SUCCEEDED(m_samples.front()->GetSampleTime(&time));
  }
  if (!m_curr.pBE) {
    if (m_time_ns < 0) return false;
    time = m_time_ns / 100;
    return true;
  }
  if (m_curr.pBE->EOS()) return false;
  time = SampleTimeNs(m_curr.pBE) / 100;
  return true;
}

// m_bEOS lets the end go out once per position; Seek and SetCurrBlock clear it.
HRESULT TesselStream::SendEndOfStream() {
  if (m_bEOS) return S_FALSE;
  m_bEOS = true;
  if (!m_pEvents) return S_OK;
  if (m_pSource->IsPaused()) {
    // Held like a sample, so that it comes after the samples held before it.
    try {
      // A null entry stands for the end of stream, and DeliverSamples turns it back into the
      // event.
      m_samples.push_back(nullptr);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  m_pEvents->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
  return S_OK;
}

// m_pLocked records the block apart from m_curr, so the position can change before the pages are
// released. It is set only when locking succeeded. Release an earlier lock first, since its record
// is overwritten here.
int32_t TesselStream::LockCurrBlock() {
  const int32_t status = m_pSource->GetReader().LockPages(m_curr.pBE);
  if (status == 0) m_pLocked = m_curr.pBE;
  return status;
}

void TesselStream::Unlock() {
  m_pSource->GetReader().UnlockPages(m_pLocked);
  m_pLocked = nullptr;
}

void TesselStream::ClearCurr() {
  m_curr = Position{-1, nullptr, nullptr, nullptr, nullptr};
}

// --- samples ----------------------------------------------------------------------------------

HRESULT TesselStream::ProcessSample(IMFSample* pSample) {
  // A sample that arrives after a stop or shutdown is dropped, with S_FALSE rather than an error.
  if (!m_pEvents || m_pSource->IsStopped()) return S_FALSE;
  if (m_pSource->IsPaused()) {
    try {
      m_samples.push_back(pSample);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    // Taken only after push_back has succeeded, so a failed push leaves no stray reference. The
    // caller keeps its own in either case.
    pSample->AddRef();
    return S_OK;
  }
  return m_pEvents->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, pSample);
}

// Uses m_pEvents unchecked, so the caller must have tested it, as Restart does.
void TesselStream::DeliverSamples() {
  while (!m_samples.empty()) {
    IMFSample* const pSample = m_samples.front();
    m_samples.pop_front();
    if (pSample) {
      m_pEvents->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, pSample);
      pSample->Release();
    } else {
      m_pEvents->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
    }
  }
}

// Drops a held end of stream too; m_bEOS stays as it was until a new position clears it.
void TesselStream::PurgeSamples() {
  while (!m_samples.empty()) {
    IMFSample* const pSample = m_samples.front();
    m_samples.pop_front();
    if (pSample) pSample->Release();
  }
}

// Copies one frame into a buffer of its own. The buffer joins the sample only after a complete
// read, so a failure leaves the sample unchanged.
HRESULT TesselStream::AddFrame(IMFSample* pSample, const mkvparser::Block::Frame& frame) {
  if (frame.len <= 0) return E_FAIL;
  Com<IMFMediaBuffer> pBuffer;
  HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(frame.len), pBuffer.Receive());
  if (FAILED(hr)) return hr;
  BYTE* pData = nullptr;
  DWORD maxLength = 0;
  hr = pBuffer->Lock(&pData, &maxLength, nullptr);
  if (FAILED(hr)) return hr;
  if (maxLength < static_cast<DWORD>(frame.len)) {
    pBuffer->Unlock();
    return E_FAIL;
  }
  // Any status but 0 fails the frame and nothing is retried here, so its bytes must already be
  // readable.
  const int status = m_pSource->GetReader().Read(frame.pos, frame.len, pData);
  // A new memory buffer has a current length of 0 and would pass for empty without this.
  if (status == 0) pBuffer->SetCurrentLength(static_cast<DWORD>(frame.len));
  pBuffer->Unlock();
  if (status != 0) return E_FAIL;
  return pSample->AddBuffer(pBuffer.get());
}

// --- the cue index ---------------------------------------------------------------------------

namespace {

// Walks back from pCP to the first cue point that names the track with a
// cluster position; with bAnyTrack, when there is none, to the first that
// names any track so.
bool BackToTrack(const mkvparser::Cues* pCues, const mkvparser::CuePoint* pCP,
                 const mkvparser::Track* pTrack, bool bAnyTrack, const mkvparser::CuePoint*& pFound,
                 const mkvparser::CuePoint::TrackPosition*& pTP) {
  for (const mkvparser::CuePoint* p = pCP; p; p = pCues->GetPrev(p)) {
    const mkvparser::CuePoint::TrackPosition* const tp = p->Find(pTrack);
    if (tp && tp->m_pos >= 0) {
      pFound = p;
      pTP = tp;
      return true;
    }
  }
  if (!bAnyTrack) return false;
  // Runs only when the first walk found nothing, so the track's own cue wins even from further
  // back. With cues at 0 s for track 1 and 10 s for track 2, a walk from 10 s gives track 1 the
  // cue at 0 s, and track 3 the one at 10 s.
  for (const mkvparser::CuePoint* p = pCP; p; p = pCues->GetPrev(p)) {
    for (uint32_t i = 0; i < p->m_track_positions_count; ++i) {
      if (p->m_track_positions[i].m_pos >= 0) {
        pFound = p;
        pTP = &p->m_track_positions[i];
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Finds the latest usable cue point at or before the time. On false both results are null.
bool TesselStream::FindTrackCue(const mkvparser::Segment* pSegment, long long time_ns,
                                const mkvparser::Track* pTrack, const mkvparser::CuePoint*& pCP,
                                const mkvparser::CuePoint::TrackPosition*& pTP, bool bAnyTrack) {
  pCP = nullptr;
  pTP = nullptr;
  const mkvparser::Cues* const pCues = pSegment->GetCues();
  if (!pCues || !pCues->GetLast()) return false;
  const mkvparser::CuePoint* pAt = nullptr;
  const mkvparser::CuePoint::TrackPosition* pIgnored = nullptr;
  // Only the cue point is kept; BackToTrack looks up the track position again and insists on a
  // usable one.
  pCues->Find(time_ns, pTrack, pAt, pIgnored);
  // Find falls back to the first cue point for a time before it: that one
  // does not lie at or before the time.
  if (!pAt || pAt->GetTime(pSegment) > time_ns) return false;
  return BackToTrack(pCues, pAt, pTrack, bAnyTrack, pCP, pTP);
}

// The result lies strictly before pBefore in time, so repeated calls, each given the last cue
// found, must come to an end. With cues at 0, 5 and 5 s and pBefore the last of them, the other at
// 5 s is skipped and the walk starts at 0 s.
bool TesselStream::FindEarlierTrackCue(const mkvparser::Segment* pSegment,
                                       const mkvparser::CuePoint* pBefore,
                                       const mkvparser::Track* pTrack,
                                       const mkvparser::CuePoint*& pCP,
                                       const mkvparser::CuePoint::TrackPosition*& pTP,
                                       bool bAnyTrack) {
  pCP = nullptr;
  pTP = nullptr;
  const mkvparser::Cues* const pCues = pSegment->GetCues();
  if (!pCues || !pBefore) return false;
  const long long before = pBefore->GetTime(pSegment);
  const mkvparser::CuePoint* pAt = pCues->GetPrev(pBefore);
  // Cue points that share the time of pBefore lead to the same place.
  while (pAt && pAt->GetTime(pSegment) >= before) pAt = pCues->GetPrev(pAt);
  return BackToTrack(pCues, pAt, pTrack, bAnyTrack, pCP, pTP);
}

}  // namespace TesselSourceLib
