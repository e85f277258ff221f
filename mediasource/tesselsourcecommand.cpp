// Start, stop and pause: the caller's side queues a command; the worker
// carries the commands out in order, selecting and positioning the streams
// and queuing the events that report each change.
#include <algorithm>
#include <climits>
#include <utility>

#include "mediasource/tesselsource.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

namespace {

// Matched against Track::GetType() in GetSeekClusterPos: tracks of other types never choose the
// cluster a seek goes to.
const long long kTrackVideo = 1;
// Positions are 100 ns units; the handlers work in nanoseconds.
const LONGLONG kMaxPosition = LLONG_MAX / 100;

// VT_I8 owns no memory, so the result can be copied by plain assignment and needs no clearing.
PROPVARIANT PositionValue(LONGLONG position) {
  PROPVARIANT var;
  PropVariantInit(&var);
  var.vt = VT_I8;
  var.hVal.QuadPart = position;
  return var;
}

}  // namespace

// --- Command -----------------------------------------------------------------------

TesselSource::Command::Command(CommandKind kind, uint64_t seq, IMFPresentationDescriptor* pDesc,
                               const PROPVARIANT* pTime)
    : m_kind(kind), m_seq(seq), m_pDesc(pDesc) {
  // Start returns before the worker runs the command, so the command needs its own reference to
  // keep the descriptor alive until then.
  if (m_pDesc) m_pDesc->AddRef();
  PropVariantInit(&m_time);
  // A null pointer or another type leaves the time VT_EMPTY, which Position later turns into 0.
  if (pTime && pTime->vt == VT_I8) m_time = *pTime;
}

TesselSource::Command::~Command() {
  if (m_pDesc) m_pDesc->Release();
  PropVariantClear(&m_time);
}

// The reference moves across without an AddRef; clearing the source keeps its destructor from
// releasing it a second time.
TesselSource::Command::Command(Command&& other) noexcept
    : m_kind(other.m_kind), m_seq(other.m_seq), m_pDesc(other.m_pDesc), m_time(other.m_time) {
  other.m_pDesc = nullptr;
  PropVariantInit(&other.m_time);
}

TesselSource::Command& TesselSource::Command::operator=(Command&& other) noexcept {
  // Without this test a self-assignment would release the descriptor and then null the only
  // pointer to it.
  if (this != &other) {
    if (m_pDesc) m_pDesc->Release();
    PropVariantClear(&m_time);
    m_kind = other.m_kind;
    m_seq = other.m_seq;
    m_pDesc = other.m_pDesc;
    m_time = other.m_time;
    other.m_pDesc = nullptr;
    PropVariantInit(&other.m_time);
  }
  return *this;
}

// The caller holds the lock. Numbers only grow, so comparing a request's seq with a command's
// tells which came first. The catch turns a failed allocation into a status, since no exception
// may leave a COM method.
HRESULT TesselSource::AppendCommand(CommandKind kind, IMFPresentationDescriptor* pDesc,
                                    const PROPVARIANT* pTime) {
  try {
    m_commands.emplace_back(kind, ++m_command_seq, pDesc, pTime);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// --- the caller's side -----------------------------------------------------------------

HRESULT TesselSource::Start(IMFPresentationDescriptor* pPresentationDescriptor,
                            const GUID* pguidTimeFormat, const PROPVARIANT* pvarStartPosition) {
  if (!pPresentationDescriptor) return E_INVALIDARG;
  if (pguidTimeFormat && *pguidTimeFormat != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
  if (!pvarStartPosition) return E_INVALIDARG;
  if (pvarStartPosition->vt != VT_EMPTY && pvarStartPosition->vt != VT_I8) {
    return MF_E_UNSUPPORTED_TIME_FORMAT;
  }
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (m_commands.empty()) return E_FAIL;
  hr = WorkerFailure();
  if (FAILED(hr)) return hr;
  if (!IsOwnDescriptor(pPresentationDescriptor)) return E_INVALIDARG;

  CommandKind kind = kStart;
  if (m_commands.back().m_kind != kStop) {
    kind = pvarStartPosition->vt == VT_I8 ? kSeek : kRestart;
  }
  PROPVARIANT time;
  PropVariantInit(&time);
  if (pvarStartPosition->vt == VT_I8) {
    // A position before the start is the start; one whose nanoseconds would
    // not fit is the furthest that does.
    LONGLONG position = pvarStartPosition->hVal.QuadPart;
    if (position < 0) position = 0;
    if (position > kMaxPosition) position = kMaxPosition;
    time = PositionValue(position);
  }
  hr = AppendCommand(kind, pPresentationDescriptor, &time);
  if (FAILED(hr)) return hr;
  m_wake.Signal(WorkerWake::kCommand);
  return S_OK;
}

bool TesselSource::IsOwnDescriptor(IMFPresentationDescriptor* pPD) const {
  // Ours, or a clone of ours: clones share the stream descriptors. Another
  // source's whose identifiers happen to match is not.
  DWORD count = 0;
  if (FAILED(pPD->GetStreamDescriptorCount(&count)) || count != m_stream_descriptors.size())
    return false;
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    if (FAILED(pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) return false;
    if (std::find(m_stream_descriptors.begin(), m_stream_descriptors.end(), pSD.get()) ==
        m_stream_descriptors.end())
      return false;
  }
  return true;
}

HRESULT TesselSource::Stop() {
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  hr = WorkerFailure();
  if (FAILED(hr)) return hr;
  hr = AppendCommand(kStop, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  m_wake.Signal(WorkerWake::kCommand);
  return S_OK;
}

HRESULT TesselSource::Pause() {
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (m_commands.empty()) return MF_E_INVALID_STATE_TRANSITION;
  hr = WorkerFailure();
  if (FAILED(hr)) return hr;
  const CommandKind last = m_commands.back().m_kind;
  if (last == kPause || last == kStop) return MF_E_INVALID_STATE_TRANSITION;
  hr = AppendCommand(kPause, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  m_wake.Signal(WorkerWake::kCommand);
  return S_OK;
}

// --- the worker's side ------------------------------------------------------------------

bool TesselSource::OnCommand() {
  // m_pEvents is null after Shutdown: the handlers below would use it, so pending commands are
  // dropped and the read is given up.
  if (!m_pEvents) {
    m_commands.clear();
    return true;
  }
  // The front entry is the command already in force and the one behind it is next. With [stop,
  // start] the start is carried out and the stop popped, leaving [start]; a single entry therefore
  // means no work. Each call carries out at most one command.
  if (m_commands.size() <= 1) return false;
  // Commands that arrive before the load has finished wait for it.
  if (!m_pSegment || m_pLoadResult || m_streams.empty()) return false;
  Command& cmd = m_commands[1];
  // Start, seek and stop move the reader, so a read under way serves no purpose; restart and pause
  // keep the position and let it finish.
  bool bAbandonRead = false;
  switch (cmd.m_kind) {
    case kStart:
      OnStart(cmd);
      bAbandonRead = true;
      break;
    case kSeek:
      OnSeek(cmd);
      bAbandonRead = true;
      break;
    case kRestart:
      OnRestart(cmd);
      break;
    case kPause:
      OnPause(cmd);
      break;
    case kStop:
      // Only requests made before this stop: a start may already follow it.
      ClearRequests(cmd.m_seq);
      OnStop(cmd);
      bAbandonRead = true;
      break;
  }
  // This removes the predecessor, not cmd, which becomes the command in force.
  m_commands.pop_front();
  return bAbandonRead;
}

// Both results are null for a missing descriptor or an unknown identifier, so callers may compare
// *ppStream without checking the return value.
const mkvparser::Track* TesselSource::TrackOf(IMFStreamDescriptor* pSD,
                                              TesselStream** ppStream) const {
  *ppStream = nullptr;
  DWORD id = 0;
  if (!pSD || FAILED(pSD->GetStreamIdentifier(&id))) return nullptr;
  const auto it = m_streams.find(id);
  if (it == m_streams.end()) return nullptr;
  *ppStream = it->second;
  return it->second->m_pTrack;
}

void TesselSource::SelectStreams(Command& cmd, bool bSeek, LONGLONG time_ns, LONGLONG cluster_pos,
                                 bool bRestart) {
  DWORD count = 0;
  if (!cmd.m_pDesc || FAILED(cmd.m_pDesc->GetStreamDescriptorCount(&count))) return;
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    if (FAILED(cmd.m_pDesc->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
    TesselStream* pStream = nullptr;
    if (!TrackOf(pSD.get(), &pStream)) continue;
    if (!selected) {
      pStream->Deselect();
      continue;
    }
    const int32_t was = pStream->m_selected;
    pStream->m_selected = 1;
    QueueStreamEvent(was < 0 ? MENewStream : MEUpdatedStream, pStream);
    if (bSeek) {
      pStream->Seek(time_ns, cluster_pos);
    } else if (!bRestart || was <= 0) {
      // A restart keeps the positions of the streams that were playing; a
      // stream it selects anew starts from its first block.
      if (pStream->m_pBaseEntry)
        pStream->SetCurrBlock(pStream->m_pBaseEntry);
      else
        pStream->SearchFirstBlock(m_first_search_pos);
      // A request of that stream was being served across a read that the
      // restart lets finish (a restart that deselected the stream came
      // before this one): what its continuation would go on with is gone,
      // so the request starts again from the new position.
      if (bRestart && !m_requests.empty() && m_requests.front().pStream == pStream)
        m_async_state = &TesselSource::StateAsyncRetryRequest;
    }
  }
}

LONGLONG TesselSource::GetSeekClusterPos(const Command& cmd, LONGLONG time_ns) {
  if (time_ns <= 0) return -1;
  if (!m_bCanSeek) return -2;
  DWORD count = 0;
  if (FAILED(cmd.m_pDesc->GetStreamDescriptorCount(&count))) return -1;
  LoadCuePointsUpTo(time_ns);
  const mkvparser::Cues* const pCues = m_pSegment->GetCues();
  const bool bCues = pCues && pCues->GetCount() > 0;
  // The selected streams a target past their first block moves: video
  // first, whose key frames the cue points name; audio alone otherwise.
  LONGLONG best = -1;
  bool bMoved = false, bVideo = false, bGuided = false;
  for (int pass = 0; pass < 2 && best < 0 && !bGuided; ++pass) {
    for (DWORD i = 0; i < count; ++i) {
      BOOL selected = FALSE;
      Com<IMFStreamDescriptor> pSD;
      if (FAILED(cmd.m_pDesc->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
      TesselStream* pStream = nullptr;
      const mkvparser::Track* const pTrack = TrackOf(pSD.get(), &pStream);
      if (!selected || !pTrack || (pTrack->GetType() == kTrackVideo) != (pass == 0)) continue;
      // A target at or before the track's first block starts from it; one
      // that loading did not find lies beyond the first clusters.
      const mkvparser::BlockEntry* const pBase = pStream->m_pBaseEntry;
      if (pBase && (pBase->EOS() || !(pBase->GetBlock()->GetTime(pBase->GetCluster()) < time_ns)))
        continue;
      bMoved = true;
      bVideo = bVideo || pass == 0;
      if (!bCues) continue;
      // Video goes by its own cue points; audio by its own, else by any
      // track's, at or before where it must start (Opus: its pre-roll
      // before the target).
      const long long threshold = std::min<long long>(time_ns, pStream->SeekThresholdNs(time_ns));
      const mkvparser::CuePoint* pCP = nullptr;
      const mkvparser::CuePoint::TrackPosition* pTP = nullptr;
      if (!TesselStream::FindTrackCue(m_pSegment, threshold, pTrack, pCP, pTP, pass == 1)) {
        // An index that names the track (audio: any track), but nothing at
        // or before the target: the track starts from its first block.
        bGuided = pass == 1;
        for (const mkvparser::CuePoint* p = pCues->GetLast(); p && !bGuided; p = pCues->GetPrev(p))
          bGuided = p->Find(pTrack) != nullptr;
        continue;
      }
      bGuided = true;
      if (best < 0 || pTP->m_pos < best) best = pTP->m_pos;
    }
    // Audio goes by the cue index only where no video is moved.
    if (bVideo) break;
  }
  if (best >= 0) return best;
  // Nothing to move, or an index that leads to the start: from the
  // beginning. Without a usable index the clusters themselves say.
  if (!bMoved || bGuided) return -1;
  return TesselStream::kFindCluster;
}

void TesselSource::Reposition(long long avail, long long pos) {
  // The available mark changes at once even if the move itself has to wait.
  m_reader.m_avail = avail;
  // The stream is still filling a page: move it once that read is over.
  if (m_bReadPending) {
    // A later call before the read completes overwrites this, so the last position requested wins.
    m_deferred_seek = pos;
  } else {
    m_reader.Seek(pos);
  }
}

void TesselSource::StartFromBeginning(Command& cmd) {
  m_preroll_ns = -1;
  SelectStreams(cmd, false, -1, -1, false);
  const mkvparser::Cluster* pFirst = m_pSegment->GetFirst();
  if (pFirst && pFirst->m_element_start >= 0)
    Reposition(0, pFirst->m_element_start);
  else
    m_reader.m_avail = 0;
}

void TesselSource::SeekToCluster(Command& cmd, LONGLONG time_ns, LONGLONG cluster_pos) {
  m_preroll_ns = time_ns;
  SelectStreams(cmd, true, time_ns, cluster_pos, false);
  // A cluster still to be found is read for by the search.
  if (cluster_pos == TesselStream::kFindCluster) return;
  const long long pos = m_pSegment->m_start + cluster_pos;
  Reposition(pos, pos);
}

void TesselSource::Position(Command& cmd) {
  if (cmd.m_time.vt != VT_I8) cmd.m_time = PositionValue(0);
  const LONGLONG time_ns = cmd.m_time.hVal.QuadPart * 100;
  // A search the last start left unfinished is of no use now.
  m_search.purpose = ClusterSearch::kIdle;
  const LONGLONG pos = GetSeekClusterPos(cmd, time_ns);
  if (pos < 0 && pos != TesselStream::kFindCluster) {
    StartFromBeginning(cmd);
    // The events say where playback really starts.
    cmd.m_time = PositionValue(0);
  } else {
    SeekToCluster(cmd, time_ns, pos);
  }
  m_bHeldEndOfPresentation = false;
}

void TesselSource::OnStart(Command& cmd) {
  Position(cmd);
  SendStarted(cmd);
  EndIfNothingSelected();
}

void TesselSource::OnSeek(Command& cmd) {
  Position(cmd);
  SendSeeked(cmd);
  EndIfNothingSelected();
}

void TesselSource::EndIfNothingSelected() {
  for (const auto& entry : m_streams) {
    if (entry.second->m_selected > 0) return;
  }
  // No stream will ever ask for the end: the presentation is empty.
  CheckEndOfPresentation();
}

void TesselSource::SendStarted(Command& cmd) {
  m_pEvents->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &cmd.m_time);
  for (auto& entry : m_streams) entry.second->Start(cmd.m_time);
}

void TesselSource::SendSeeked(Command& cmd) {
  m_pEvents->QueueEventParamVar(MESourceSeeked, GUID_NULL, S_OK, &cmd.m_time);
  for (auto& entry : m_streams) {
    TesselStream* const pStream = entry.second;
    if (pStream->m_selected <= 0 || !pStream->m_pEvents) continue;
    // The purge precedes the event so that samples from the old position do not come after
    // MEStreamSeeked.
    pStream->PurgeSamples();
    pStream->m_pEvents->QueueEventParamVar(MEStreamSeeked, GUID_NULL, S_OK, &cmd.m_time);
  }
}

void TesselSource::OnRestart(Command& cmd) {
  SelectStreams(cmd, false, -1, -1, true);
  // Playback resumes with the earliest sample the restart delivers, held or
  // still to be read, over the streams it leaves selected.
  bool bAny = false;
  LONGLONG actual = 0;
  for (const auto& entry : m_streams) {
    LONGLONG time = 0;
    if (entry.second->m_selected <= 0 || !entry.second->NextSampleTime(time)) continue;
    if (!bAny || time < actual) actual = time;
    bAny = true;
  }
  Com<IMFMediaEvent> pEvent;
  if (SUCCEEDED(MFCreateMediaEvent(MESourceStarted, GUID_NULL, S_OK, nullptr, pEvent.Receive()))) {
    // A time before zero is a time: the attribute holds its bits.
    if (bAny) pEvent->SetUINT64(MF_EVENT_SOURCE_ACTUAL_START, static_cast<UINT64>(actual));
    m_pEvents->QueueEvent(pEvent.get());
  }
  for (auto& entry : m_streams) entry.second->Restart();
  // The end of the presentation came while paused: it follows the streams'
  // held samples and ends, unless the restart selected a stream still running.
  if (m_bHeldEndOfPresentation) {
    m_bHeldEndOfPresentation = false;
    CheckEndOfPresentation();
  } else {
    EndIfNothingSelected();
  }
}

void TesselSource::OnPause(Command&) {
  // Only events are sent here; requests, positions and any outstanding read stay as they are,
  // which lets a restart continue from the same place.
  for (auto& entry : m_streams) {
    TesselStream* const pStream = entry.second;
    if (pStream->m_selected <= 0 || !pStream->m_pEvents) continue;
    pStream->m_pEvents->QueueEventParamVar(MEStreamPaused, GUID_NULL, S_OK, nullptr);
  }
  m_pEvents->QueueEventParamVar(MESourcePaused, GUID_NULL, S_OK, nullptr);
}

void TesselSource::OnStop(Command&) {
  m_search.purpose = ClusterSearch::kIdle;
  for (auto& entry : m_streams) entry.second->Stop();
  m_pEvents->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
  m_bHeldEndOfPresentation = false;
  Reposition(0, 0);
}

}  // namespace TesselSourceLib
