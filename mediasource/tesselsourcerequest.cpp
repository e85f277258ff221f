// Serving sample requests on the worker: one request at a time, in arrival
// order across the streams, each located, parsed up to its next block, read
// into the cache, locked and turned into a sample; then the cache is
// trimmed behind the streams. With no request waiting the worker loads cue
// points and reads one cluster ahead.
//
// Every function here returns the thread's next state: StateAsyncRead while
// a read or a scheduled continuation is outstanding, StateRequestSample
// (with the request event signalled) when the next pass is to look at the
// queue, StateQuit after a failure. Null keeps the thread where it is.
#include <climits>

#include "mediasource/tesselsource.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

namespace {

// Cached entries that one idle pass parses ahead at most.
const int32_t kPreloadStepsPerPass = 32;

}  // namespace

void TesselSource::PopRequest() {
  IUnknown* const pToken = m_requests.front().pToken;
  m_requests.pop_front();
  if (pToken) pToken->Release();
}

void TesselSource::ClearRequests(uint64_t seq) {
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    if (it->seq < seq) {
      IUnknown* const pToken = it->pToken;
      it = m_requests.erase(it);
      if (pToken) pToken->Release();
    } else {
      ++it;
    }
  }
}

TesselStream* TesselSource::ServedStream() {
  if (m_requests.empty()) return nullptr;
  TesselStream* const pStream = m_requests.front().pStream;
  if (pStream->m_selected > 0) return pStream;
  // A restart deselected it while its request was being served.
  PopRequest();
  return nullptr;
}

TesselSource::ThreadState TesselSource::OnRequestSample() {
  CLockable::ScopedLock lock;
  if (!WorkerLock(lock)) return &TesselSource::StateQuit;
  if (!m_pEvents) {
    m_commands.clear();
    ClearRequests();
    return &TesselSource::StateQuit;
  }
  if (m_commands.size() > 1) {
    OnCommand();
    m_wake.Signal(WorkerWake::kRequest);
    return nullptr;
  }
  // The cue index, one cue point a pass, whatever the state: also before a
  // request, since the cache is trimmed only once the index is complete and
  // a client that always has a request waiting would otherwise keep it
  // from completing.
  if (m_bCanSeek) {
    const mkvparser::Cues* const pCues = m_pSegment->GetCues();
    if (pCues && !pCues->IsFullyParsed() && LoadNextCuePoint() && !pCues->IsFullyParsed() &&
        m_requests.empty()) {
      m_wake.Signal(WorkerWake::kRequest);
      return nullptr;
    }
  }
  if (!m_requests.empty()) return ServeRequest();

  if (IsStopped()) return nullptr;
  m_preloading = true;
  // Read-ahead whose bytes are cached goes a few entries a pass: no command
  // or request can arrive during a pass (callers need the lock to queue
  // one), and each pass costs a wait, the lock and a signal, which under
  // Wine are a server call each.
  bool bDone = true;
  for (int32_t step = 0; step < kPreloadStepsPerPass; ++step) {
    const ThreadState next = Preload(bDone);
    if (next) return next;
    if (bDone) return nullptr;
  }
  m_wake.Signal(WorkerWake::kRequest);
  return nullptr;
}

TesselSource::ThreadState TesselSource::ServeRequest() {
  m_preloading = false;
  TesselStream* const pStream = ServedStream();
  if (!pStream) return Done();

  if (!pStream->m_curr.pBE) {
    // Just sought without an index to say where: the clusters are searched
    // first, once for every stream the seek moved.
    if (pStream->m_cluster_pos == TesselStream::kFindCluster) {
      if (m_search.purpose != ClusterSearch::kForSeek)
        BeginClusterSearch(ClusterSearch::kForSeek, SeekSearchTarget(), nullptr);
      Schedule(&TesselSource::StateAsyncFindCluster);
      return &TesselSource::StateAsyncRead;
    }
    // Just sought: locate the first block from the cue's cluster, which may
    // not be there (the stream then plays from its first block).
    m_pCurr = m_pSegment->PreloadClusterAt(pStream->m_cluster_pos);
    pStream->LocateInit(m_pCurr);
    Schedule(&TesselSource::StateAsyncGetCurrBlockObjectFinal);
    return &TesselSource::StateAsyncRead;
  }
  if (pStream->m_curr.pBE->EOS()) {
    const HRESULT hr = pStream->SendEndOfStream();
    PopRequest();
    // Only the request that ended its stream can end the presentation.
    if (hr == S_OK) CheckEndOfPresentation();
    return Done();
  }
  return LoadCurr(pStream);
}

TesselSource::ThreadState TesselSource::LoadCurr(TesselStream* pStream) {
  m_pCurr = pStream->m_curr.pBE->GetCluster();
  return AfterNextBlock(pStream, pStream->GetNextBlock());
}

TesselSource::ThreadState TesselSource::AfterNextBlock(TesselStream* pStream, int32_t status) {
  for (;;) {
    if (status > 0) return ReadSample(pStream);
    if (status == 0) {
      Schedule(&TesselSource::StateAsyncGetNextBlockNextInit);
      return &TesselSource::StateAsyncRead;
    }
    long long pos = 0;
    int32_t len = 0;
    const long long parsed = m_pCurr->Parse(pos, len);
    if (parsed >= 0) {
      status = pStream->GetNextBlock();
      // A cluster parsed to its end must answer for every index.
      if (parsed > 0 && status < 0) return Fail(L"Parse failed.", E_FAIL);
      continue;
    }
    if (parsed != mkvparser::E_BUFFER_NOT_FULL) return Fail(L"Parse failed.", E_FAIL);
    HRESULT hr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncRetryRequest, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) return Fail(L"LoadCurr AsyncReadInit failed (#2).", hr);
  }
}

TesselSource::ThreadState TesselSource::ReadSample(TesselStream* pStream) {
  LONGLONG pos = 0;
  LONG len = 0;
  HRESULT hr;
  while (!pStream->IsSampleReady(pos, len)) {
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncSampleReady, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) return Fail(L"OnRequestSample AsyncReadInit failed.", hr);
    pStream->OnSampleExtentRead();
  }
  if (!pStream->IsCurrBlockLocked()) {
    const mkvparser::Block* const pBlock = pStream->m_curr.pBE->GetBlock();
    const ReadResult r =
        ReadRange(pBlock->m_start, pBlock->m_size, &TesselSource::StateAsyncLockCurrBlock, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) return Fail(L"OnRequestSample AsyncReadInit failed.", hr);
    if (pStream->LockCurrBlock() != 0)
      return Fail(L"OnRequestSample AsyncReadInit failed.", E_FAIL);
  }
  return Deliver(pStream);
}

TesselSource::ThreadState TesselSource::Deliver(TesselStream* pStream) {
  const HRESULT hr = pStream->GetSample(m_requests.front().pToken);
  if (FAILED(hr)) return Fail(L"OnRequestSample: GetSample failed.", hr);
  PopRequest();
  PurgeCache();
  return Done();
}

// --- continuations -------------------------------------------------------------------------

TesselSource::ThreadState TesselSource::StateAsyncRetryRequest() {
  return Done();
}

TesselSource::ThreadState TesselSource::StateAsyncLockCurrBlock() {
  TesselStream* const pStream = ServedStream();
  if (pStream && !pStream->IsCurrBlockLocked() && pStream->LockCurrBlock() != 0) {
    return Fail(L"OnRequestSample AsyncReadInit failed.", E_FAIL);
  }
  return Done();
}

TesselSource::ThreadState TesselSource::StateAsyncSampleReady() {
  TesselStream* const pStream = ServedStream();
  if (pStream) pStream->OnSampleExtentRead();
  return Done();
}

TesselSource::ThreadState TesselSource::StateAsyncGetCurrBlockObjectInit() {
  if (!ServedStream()) return Done();
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = m_pCurr->Parse(pos, len);
    if (status >= 0) {
      TesselStream* const pStream = ServedStream();
      if (!pStream) return Done();
      return LocateStep(pStream, pStream->Locate(), status > 0);
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) {
      return Fail(L"StateAsyncGetCurrBlockObjectInit pCurr.Parse", E_FAIL);
    }
    HRESULT hr;
    const ReadResult r =
        ReadWhereAsked(pos, len, &TesselSource::StateAsyncGetCurrBlockObjectFinal, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) return Fail(L"StateAsyncGetCurrBlockObjectInit AsyncReadInit.", hr);
  }
}

TesselSource::ThreadState TesselSource::StateAsyncGetCurrBlockObjectFinal() {
  TesselStream* const pStream = ServedStream();
  if (!pStream) return Done();
  return LocateStep(pStream, pStream->Locate(), false);
}

TesselSource::ThreadState TesselSource::LocateStep(TesselStream* pStream,
                                                   TesselStream::SeekStep step, bool bParsedOut) {
  switch (step) {
    case TesselStream::SeekStep::kDone:
      return Done();
    case TesselStream::SeekStep::kParseCurrent:
      // A cluster parsed to its end must answer for every index.
      if (bParsedOut) return Fail(L"StateAsyncGetCurrBlockObjectInit pCurr.Parse", E_FAIL);
      m_pCurr = pStream->m_curr.pCluster;
      Schedule(&TesselSource::StateAsyncGetCurrBlockObjectInit);
      return nullptr;
    case TesselStream::SeekStep::kNextCluster:
      m_pCurr = pStream->m_curr.pCluster;
      Schedule(&TesselSource::StateAsyncSeekNextCluster);
      return nullptr;
    case TesselStream::SeekStep::kClusterAt:
      pStream->LocateIn(m_pSegment->PreloadClusterAt(pStream->LocateClusterPos()));
      Schedule(&TesselSource::StateAsyncGetCurrBlockObjectFinal);
      return nullptr;
    case TesselStream::SeekStep::kClusterBefore: {
      // A cluster before the earliest one scanned: four seconds before the
      // stream's threshold, then eight and so on (key frames are seldom
      // further apart), for the scan on from there reads only heads, where
      // going back cluster by cluster would read every byte in between.
      const mkvparser::Cluster* const pAt = m_pSegment->PreloadClusterAt(pStream->SeekClusterPos());
      if (!pAt || pAt->m_timecode <= 0) {
        pStream->LocateIn(nullptr);
        Schedule(&TesselSource::StateAsyncGetCurrBlockObjectFinal);
        return nullptr;
      }
      const int32_t k = pStream->m_seek.backSearches++;
      const long long span = k < 31 ? 4000000000LL << k : LLONG_MAX;
      const long long threshold = pStream->SeekThresholdNs(pStream->m_time_ns);
      const long long back_ns = threshold < LLONG_MIN + span ? LLONG_MIN : threshold - span;
      long long ticks = back_ns / TimeScale() - (back_ns % TimeScale() < 0 ? 1 : 0);
      if (ticks >= pAt->m_timecode) ticks = pAt->m_timecode - 1;
      BeginClusterSearch(ClusterSearch::kForEarlier, ticks, pStream);
      Schedule(&TesselSource::StateAsyncFindCluster);
      return nullptr;
    }
  }
  return Done();
}

TesselSource::ThreadState TesselSource::StateAsyncSeekNextCluster() {
  TesselStream* const pStream = ServedStream();
  if (!pStream) return Done();
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = m_pSegment->ParseNext(m_pCurr, m_pNext, pos, len);
    if (status >= 0) {
      pStream->LocateIn(status > 0 ? nullptr : m_pNext);
      Schedule(&TesselSource::StateAsyncGetCurrBlockObjectFinal);
      return nullptr;
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) {
      return Fail(L"StateAsyncGetNextBlockNextInit ParseNext.", E_FAIL);
    }
    HRESULT hr;
    const ReadResult r = ReadWhereAsked(pos, len, &TesselSource::StateAsyncSeekNextCluster, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) return Fail(L"StateAsyncGetNextBlockNextInit AsyncReadInit.", hr);
  }
}

TesselSource::ThreadState TesselSource::StateAsyncGetNextBlockNextInit() {
  if (!ServedStream()) return Done();
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = m_pSegment->ParseNext(m_pCurr, m_pNext, pos, len);
    if (status >= 0) {
      if (status > 0) m_pNext = nullptr;
      Schedule(&TesselSource::StateAsyncGetNextBlockNextFinal);
      return nullptr;
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) {
      return Fail(L"StateAsyncGetNextBlockNextInit ParseNext.", E_FAIL);
    }
    HRESULT hr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncGetNextBlockNextInit, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) return Fail(L"StateAsyncGetNextBlockNextInit AsyncReadInit.", hr);
  }
}

TesselSource::ThreadState TesselSource::StateAsyncGetNextBlockNextFinal() {
  TesselStream* const pStream = ServedStream();
  if (!pStream) return Done();
  const int32_t status = pStream->GetNextBlockInCluster(m_pNext);
  if (status > 0) return Done();
  if (status == 0) {
    m_pCurr = m_pNext;
    Schedule(&TesselSource::StateAsyncGetNextBlockNextInit);
  } else {
    Schedule(&TesselSource::StateAsyncParseNextFinal);
  }
  return nullptr;
}

TesselSource::ThreadState TesselSource::StateAsyncParseNextFinal() {
  if (!ServedStream()) return Done();
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = m_pNext->Parse(pos, len);
    if (status > 0) {
      // Parsed to its end: the search there must come to a decision, taken
      // here once (a stream that gathers blocks would gather them again).
      TesselStream* const pStream = ServedStream();
      if (!pStream) return Done();
      const int32_t found = pStream->GetNextBlockInCluster(m_pNext);
      if (found < 0) return Fail(L"StateAsyncParseNextFinal: Cluster::Parse", E_FAIL);
      if (found > 0) return Done();
      m_pCurr = m_pNext;
      Schedule(&TesselSource::StateAsyncGetNextBlockNextInit);
      return nullptr;
    }
    if (status == 0) {
      Schedule(&TesselSource::StateAsyncGetNextBlockNextFinal);
      return nullptr;
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) {
      return Fail(L"StateAsyncParseNextFinal: Cluster::Parse", E_FAIL);
    }
    HRESULT hr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncParseNextFinal, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) return Fail(L"StateAsyncParseNextFinal: AsyncReadInit", hr);
  }
}

// --- the cue index --------------------------------------------------------------------------

bool TesselSource::LoadNextCuePoint() {
  const mkvparser::Cues* const pCues = m_pSegment ? m_pSegment->GetCues() : nullptr;
  if (!pCues) return false;
  const long long saved = m_reader.m_avail;
  const long long end = pCues->m_element_start + pCues->m_element_size;
  if (saved < end) m_reader.m_avail = end;
  const bool bLoaded = pCues->LoadNextCuePoint();
  m_reader.m_avail = saved;
  return bLoaded;
}

void TesselSource::LoadCuePointsUpTo(long long time_ns) {
  const mkvparser::Cues* const pCues = m_pSegment ? m_pSegment->GetCues() : nullptr;
  if (!pCues) return;
  while (LoadNextCuePoint()) {
    const mkvparser::CuePoint* const pLast = pCues->GetLast();
    if (!pLast || pLast->GetTime(m_pSegment) >= time_ns || pCues->IsFullyParsed()) return;
  }
}

// --- end of presentation, the cache, read-ahead -------------------------------------------

void TesselSource::CheckEndOfPresentation() {
  if (!m_pEvents) return;
  for (const auto& entry : m_streams) {
    if (entry.second->m_selected > 0 && !entry.second->m_bEOS) return;
  }
  // While paused it waits for the restart, behind the streams' held samples.
  if (IsPaused()) {
    m_bHeldEndOfPresentation = true;
    return;
  }
  m_pEvents->QueueEventParamVar(MEEndOfPresentation, GUID_NULL, S_OK, nullptr);
}

void TesselSource::PurgeCache() {
  if (m_bCanSeek) {
    const mkvparser::Cues* const pCues = m_pSegment->GetCues();
    if (pCues && !pCues->IsFullyParsed()) return;
  }
  long long low = -1;
  for (const auto& entry : m_streams) {
    const TesselStream* const pStream = entry.second;
    if (pStream->m_selected <= 0) continue;
    long long pos;
    if (!pStream->m_curr.pBE) {
      pos = pStream->m_cluster_pos;
    } else if (pStream->m_curr.pBE->EOS()) {
      continue;
    } else {
      pos = pStream->m_curr.pBE->GetCluster()->GetPosition();
    }
    if (pos >= 0 && (low < 0 || pos < low)) low = pos;
  }
  if (low < 0) return;
  // One Purge releases at most 16 pages, and a sample may bring in more (a
  // 100 KB frame is 25 pages): go on while pages go, or the cache would grow
  // with every sample of a high-rate stream. The work stays in step with
  // what was read.
  for (;;) {
    const int32_t before = m_reader.GetCacheCount();
    m_reader.Purge(m_pSegment->m_start + low);
    if (m_reader.GetCacheCount() == before) return;
  }
}

TesselSource::ThreadState TesselSource::Preload(bool& bDone) {
  bDone = true;
  const mkvparser::Cluster* pFurthest = nullptr;
  for (const auto& entry : m_streams) {
    const TesselStream* const pStream = entry.second;
    if (pStream->m_selected <= 0 || !pStream->m_curr.pBE || pStream->m_curr.pBE->EOS()) continue;
    const mkvparser::Cluster* const pCluster = pStream->m_curr.pBE->GetCluster();
    if (!pFurthest || pCluster->m_element_start > pFurthest->m_element_start) pFurthest = pCluster;
  }
  return PreloadCluster(pFurthest, bDone);
}

long long TesselSource::AheadLength(const mkvparser::Cluster* pCluster, long long pos,
                                    long long len) {
  // The rest of the cluster, up to a bound, in one request: the reader then
  // fills large runs of pages, and a stream's next samples are cached
  // before they are asked for.
  const long long kAheadBytes = 1024 * 1024;
  long long end = pCluster->m_element_size >= 0
                      ? pCluster->m_element_start + pCluster->m_element_size
                      : pos + kAheadBytes;
  long long total = -1, avail = 0;
  m_reader.Length(&total, &avail);
  if (total >= 0 && end > total) end = total;
  if (end > pos + kAheadBytes) end = pos + kAheadBytes;
  return end - pos > len ? end - pos : len;
}

TesselSource::ThreadState TesselSource::PreloadCluster(const mkvparser::Cluster* pCurrCluster,
                                                       bool& bDone) {
  bDone = true;
  if (!pCurrCluster || pCurrCluster->EOS()) return nullptr;
  long long pos = 0;
  int32_t len = 0;
  HRESULT hr;
  // Read-ahead that meets the end of the file, or a cluster that cannot be
  // parsed, stops there: a request that gets that far reports it, after the
  // samples before it. Failing here would lose them to the read-ahead.
  for (;;) {
    const long long status = pCurrCluster->Parse(pos, len);
    if (status == 0) {
      bDone = false;
      return nullptr;
    }
    if (status > 0) break;
    if (status != mkvparser::E_BUFFER_NOT_FULL) return nullptr;
    const ReadResult r = ReadRange(pos, AheadLength(pCurrCluster, pos, len),
                                   &TesselSource::StateAsyncRetryRequest, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) {
      if (hr == CutShort()) return nullptr;
      return Fail(L"StateAsyncGetCurrBlockObjectInit AsyncReadInit.", hr);
    }
  }
  const mkvparser::Cluster* pNext = nullptr;
  for (;;) {
    const long long status = m_pSegment->ParseNext(pCurrCluster, pNext, pos, len);
    if (status > 0) return nullptr;
    if (status == 0) break;
    if (status != mkvparser::E_BUFFER_NOT_FULL) return nullptr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncRetryRequest, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) {
      if (hr == CutShort()) return nullptr;
      return Fail(L"StateAsyncGetNextBlockNextInit AsyncReadInit.", hr);
    }
  }
  if (!pNext || pNext->EOS()) return nullptr;
  for (;;) {
    const long long status = pNext->Parse(pos, len);
    if (status > 0) return nullptr;
    if (status == 0) {
      bDone = false;
      return nullptr;
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) return nullptr;
    const ReadResult r =
        ReadRange(pos, AheadLength(pNext, pos, len), &TesselSource::StateAsyncRetryRequest, hr);
    if (r == kReadPending) return &TesselSource::StateAsyncRead;
    if (r == kReadFailed) {
      if (hr == CutShort()) return nullptr;
      return Fail(L"Parse AsyncReadInit.", hr);
    }
  }
}

}  // namespace TesselSourceLib
