// Loading a file's headers on the worker thread, and the presentation
// descriptor that describes what loading found.
//
// The chain: BeginLoad reads the first 1024 bytes; the EBML header and the
// segment; the top-level elements before the first cluster, with a stream
// and a descriptor per usable track; the Cues when they lie after the
// clusters and seeking by them is possible; then clusters until every
// stream knows its first usable block. LoadComplete reports the outcome.
#include <climits>
#include <cstring>

#include "mediasource/tesselcodecs.hpp"
#include "mediasource/tesselsource.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

namespace {

const int32_t kHeaderReadLength = 1024;
// Loaded clusters after which the search for first blocks gives up.
const int32_t kFirstBlockClusters = 10;
const long long kTrackVideo = 1;

// What a refused load says: the bytes are not WebM, or its headers are
// damaged (malformed, cut short, without a cluster)...
const HRESULT kInvalidFile = MF_E_INVALID_FILE_FORMAT;
// ...or the file is sound but holds no track of a codec this source plays
// (which a player can tell its user apart from a broken file).
const HRESULT kNoPlayableTrack = MF_E_UNSUPPORTED_FORMAT;

// Folds only ASCII letters, so the result does not depend on the locale. Neither pointer may be
// null; ParseEbmlHeader checks m_docType before it calls.
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // The loop stops at the end of the shorter string, so both must end here: "web" against "webm"
  // leaves an 'm' and does not match.
  return *a == 0 && *b == 0;
}

}  // namespace

HRESULT TesselSource::BeginLoad(IMFAsyncCallback* pCallback) {
  if (!pCallback) return E_POINTER;
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  // One load per source.
  if (m_pLoadResult || m_pSegment) return MF_E_UNEXPECTED;

  Com<IMFAsyncResult> pResult;
  hr = MFCreateAsyncResult(nullptr, pCallback, nullptr, pResult.Receive());
  if (FAILED(hr)) return hr;

  m_reader.m_avail = 0;
  m_reader.Seek(0);
  hr = StartPageRead(0, kHeaderReadLength);
  if (FAILED(hr)) return hr;
  m_async_state = &TesselSource::StateAsyncParseEbmlHeader;
  if (hr == 0) {
    m_async_read.m_hrStatus = S_OK;
    m_wake.Signal(WorkerWake::kRead);
  }
  m_pLoadResult = pResult;
  return S_OK;
}

// Every load state ends here, on success as on failure. Resetting the result after the callback is
// invoked keeps the outcome from being reported twice and lets CreatePresentationDescriptor
// through.
TesselSource::ThreadState TesselSource::LoadComplete(HRESULT hr) {
  if (m_pLoadResult) {
    m_pLoadResult->SetStatus(hr);
    MFInvokeCallback(m_pLoadResult.get());
    m_pLoadResult.Reset();
  }
  if (FAILED(hr)) {
    RecordFailure(hr);
    return &TesselSource::StateQuit;
  }
  return Done();
}

// pos enters as the offset of the EBML header and is then handed to Segment::Create as the place
// to look for the segment.
HRESULT TesselSource::ParseEbmlHeader(long long& pos) {
  mkvparser::EBMLHeader header;
  const long long status = header.Parse(&m_reader, pos);
  if (status != 0) return VFW_E_INVALID_FILE_FORMAT;
  // DocTypeVersion says what the writer used, DocTypeReadVersion what a
  // reader needs: muxers write 4 and 2 on files this reader plays.
  const bool bAccepted = header.m_version <= 1 && header.m_maxIdLength <= 8 &&
                         header.m_maxSizeLength <= 8 && header.m_docType &&
                         (EqualsIgnoringCase(header.m_docType, "webm") ||
                          EqualsIgnoringCase(header.m_docType, "matroska")) &&
                         header.m_docTypeReadVersion <= 2;
  // Doc type "WebM" with read version 2 passes, and read version 3 is rejected. The caller turns
  // either failure code into E_FAIL.
  return bAccepted ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

TesselSource::ThreadState TesselSource::StateAsyncParseEbmlHeader() {
  long long pos = 0;
  if (FAILED(ParseEbmlHeader(pos))) return LoadComplete(kInvalidFile);
  if (mkvparser::Segment::Create(&m_reader, pos, m_pSegment) != 0)
    return LoadComplete(kInvalidFile);
  Schedule(&TesselSource::ParseSegmentHeaders);
  return nullptr;
}

TesselSource::ThreadState TesselSource::ParseSegmentHeaders() {
  for (;;) {
    const long long status = m_pSegment->ParseHeaders();
    if (status == 0) break;
    if (status < 0) return LoadComplete(kInvalidFile);
    // Bytes up to status are needed; those before the available mark are
    // cached already.
    long long total = -1, avail = 0;
    m_reader.Length(&total, &avail);
    if (avail >= status) return LoadComplete(kInvalidFile);  // it has them: no progress to make
    HRESULT hr;
    const ReadResult r = ReadRange(avail, status - avail, &TesselSource::ParseSegmentHeaders, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) {
      QueueError(L"ParseSegmentHeaders AsyncReadInit failed.", hr);
      return LoadComplete(hr == CutShort() ? kInvalidFile : hr);
    }
  }

  const mkvparser::Tracks* const pTracks = m_pSegment->GetTracks();
  if (!pTracks) return LoadComplete(kInvalidFile);
  const int32_t count = pTracks->GetTracksCount();
  for (int32_t i = 0; i < count; ++i) {
    const mkvparser::Track* const pTrack = pTracks->GetTrackByIndex(i);
    if (!pTrack) continue;
    // A stream is known by its track number: the first track of a number
    // wins, and a number beyond 32 bits cannot be a stream identifier.
    const long long number = pTrack->GetNumber();
    if (number <= 0 || number > 0xFFFFFFFFLL) continue;
    if (m_streams.count(static_cast<uint32_t>(number)) != 0) continue;
    IMFStreamDescriptor* pSD = nullptr;
    HRESULT hr = CreateStreamDescriptor(pTrack, pSD);
    if (hr != S_OK) continue;
    try {
      m_stream_descriptors.push_back(pSD);
    } catch (...) {
      pSD->Release();
      return LoadComplete(E_OUTOFMEMORY);
    }
    hr = AddStream(pTrack, pSD);
    if (FAILED(hr)) return LoadComplete(hr);
  }
  if (m_stream_descriptors.empty()) return LoadComplete(kNoPlayableTrack);

  long long total = -1, avail = 0;
  if (m_reader.Length(&total, &avail) < 0) return LoadComplete(E_FAIL);

  // A local file of known length seeks, with a cue index or without: the
  // index, when there is one, only guides the seek.
  m_bCanSeek = !m_bLive && total >= 0;
  if (m_bCanSeek && !m_pSegment->GetCues()) {
    const mkvparser::SeekHead::Entry* const pEntry = CuesSeekEntry();
    if (pEntry && pEntry->pos >= 0 && m_pSegment->m_start <= total - pEntry->pos) {
      const long long cues_pos = m_pSegment->m_start + pEntry->pos;
      if (cues_pos < total) {
        m_reader.Seek(cues_pos);
        Schedule(&TesselSource::StateAsyncParseCues);
        return nullptr;
      }
    }
  }
  EnableBuffering();
  Schedule(&TesselSource::StateAsyncLoadCluster);
  return nullptr;
}

// Returns the first Cues entry, or null. Its pos is relative to m_start, not to the start of the
// file.
const mkvparser::SeekHead::Entry* TesselSource::CuesSeekEntry() const {
  const mkvparser::SeekHead* const pSeekHead = m_pSegment->GetSeekHead();
  if (!pSeekHead) return nullptr;
  for (int32_t i = 0; i < pSeekHead->GetCount(); ++i) {
    const mkvparser::SeekHead::Entry* const pEntry = pSeekHead->GetEntry(i);
    if (pEntry && pEntry->id == mkvparser::id::kCues) return pEntry;
  }
  return nullptr;
}

TesselSource::ThreadState TesselSource::StateAsyncParseCues() {
  const mkvparser::SeekHead::Entry* const pEntry = CuesSeekEntry();
  if (pEntry && !m_pSegment->GetCues()) {
    for (;;) {
      long long pos = 0;
      int32_t len = 0;
      const long long status = m_pSegment->ParseCuesAt(pEntry->pos, pos, len);
      if (status == 0) break;
      // The index is optional: one that is not there, or not well formed,
      // leaves the seek to the clusters themselves. A failing read still
      // fails the load.
      if (status != mkvparser::E_BUFFER_NOT_FULL) break;
      HRESULT hr;
      const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncParseCues, hr);
      if (r == kReadPending) return nullptr;
      if (r == kReadFailed) {
        if (hr == CutShort()) break;
        return LoadComplete(hr);
      }
    }
  }
  m_reader.Seek(0);
  m_reader.m_avail = 0;
  EnableBuffering();
  Schedule(&TesselSource::StateAsyncLoadCluster);
  return nullptr;
}

void TesselSource::EnableBuffering() {
  const long long d = m_pSegment->GetDuration();
  // Nanoseconds become units of 100 ns: 60 seconds are 60,000,000,000 ns and give 600,000,000. An
  // unknown or zero duration is passed as -1.
  m_reader.EnableBuffering(d > 0 ? d / 100 : -1);
}

TesselSource::ThreadState TesselSource::StateAsyncLoadCluster() {
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = m_pSegment->LoadCluster(pos, len);
    if (status == 0) break;
    // The clusters end before every stream found its first block: a file
    // with at least one cluster plays (the others end at once).
    if (status == 1) {
      if (m_pSegment->GetCount() > 0) return FinishFirstBlocks();
      return LoadComplete(kInvalidFile);
    }
    if (status != mkvparser::E_BUFFER_NOT_FULL) return LoadComplete(kInvalidFile);
    HRESULT hr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncLoadCluster, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) {
      if (hr == CutShort() && m_pSegment->GetCount() > 0) return FinishFirstBlocks();
      return LoadComplete(hr == CutShort() ? kInvalidFile : hr);
    }
  }
  m_load_index = 0;
  Schedule(&TesselSource::StateAsyncFindFirstBlocks);
  return nullptr;
}

TesselSource::ThreadState TesselSource::StateAsyncParseCluster() {
  const mkvparser::Cluster* const pCluster = m_pSegment->GetLast();
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    const long long status = pCluster->Parse(pos, len);
    if (status >= 0) break;
    if (status != mkvparser::E_BUFFER_NOT_FULL) return LoadComplete(kInvalidFile);
    HRESULT hr;
    const ReadResult r = ReadRange(pos, len, &TesselSource::StateAsyncParseCluster, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) return hr == CutShort() ? FinishFirstBlocks() : LoadComplete(hr);
  }
  Schedule(&TesselSource::StateAsyncFindFirstBlocks);
  return nullptr;
}

TesselSource::ThreadState TesselSource::StateAsyncFindFirstBlocks() {
  const mkvparser::Cluster* const pCluster = m_pSegment->GetLast();
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = pCluster->GetEntry(m_load_index, pEntry);
    if (status < 0) {
      Schedule(&TesselSource::StateAsyncParseCluster);
      return nullptr;
    }
    if (status == 0) {
      if (m_pSegment->GetCount() >= kFirstBlockClusters) {
        // The rest is searched for when a stream starts from the beginning.
        m_first_search_pos = pCluster->GetPosition();
        return FinishFirstBlocks();
      }
      m_load_index = -1;
      Schedule(&TesselSource::StateAsyncLoadCluster);
      return nullptr;
    }
    ++m_load_index;
    // Blocks of tracks without a stream (subtitles, other codecs) pass by.
    const long long number = pEntry->GetBlock()->GetTrackNumber();
    if (number <= 0 || number > 0xFFFFFFFFLL) continue;
    const auto it = m_streams.find(static_cast<uint32_t>(number));
    if (it == m_streams.end()) continue;
    TesselStream* const pStream = it->second;
    if (!pStream->m_pBaseEntry && pStream->m_pTrack->VetEntry(pEntry)) {
      pStream->m_pBaseEntry = pEntry;
    }
    if (pStream->m_pBaseEntry && AllHaveBaseEntry()) return FinishFirstBlocks();
  }
}

TesselSource::ThreadState TesselSource::FinishFirstBlocks() {
  // A block the end of the file cuts is none: a stream whose length was
  // not known finds the end only when a read stops there.
  long long total = -1, avail = 0;
  m_reader.Length(&total, &avail);
  bool bAny = false;
  for (auto& entry : m_streams) {
    TesselStream* const pStream = entry.second;
    const mkvparser::BlockEntry* const pBase = pStream->m_pBaseEntry;
    if (pBase && total >= 0 && pBase->GetBlock()->m_size > total - pBase->GetBlock()->m_start)
      pStream->m_pBaseEntry = nullptr;
    bAny = bAny || pStream->m_pBaseEntry;
  }
  // Where the clusters ended, a stream without a block has none; otherwise
  // its first block lies further on. A file without one whole block has
  // nothing to play.
  if (m_first_search_pos < 0) {
    if (!bAny) return LoadComplete(kInvalidFile);
    for (auto& entry : m_streams) {
      TesselStream* const pStream = entry.second;
      if (!pStream->m_pBaseEntry) pStream->m_pBaseEntry = pStream->m_pTrack->GetEOS();
    }
  }
  // A file that says nothing of its duration has one at its end.
  if (m_pSegment->GetDuration() <= 0 && total >= 0) {
    m_tail_from = -1;
    Schedule(&TesselSource::StateAsyncReadTail);
    return nullptr;
  }
  return LoadComplete(S_OK);
}

HRESULT TesselSource::AddStream(const mkvparser::Track* pTrack, IMFStreamDescriptor* pSD) {
  TesselStream* pStream = nullptr;
  HRESULT hr = CreateStream(pSD, this, pTrack, pStream);
  if (FAILED(hr)) return hr;
  DWORD id = 0;
  hr = pSD->GetStreamIdentifier(&id);
  if (FAILED(hr) || static_cast<long long>(id) != pTrack->GetNumber()) {
    delete pStream;
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  try {
    m_streams.emplace(static_cast<uint32_t>(id), pStream);
  } catch (...) {
    delete pStream;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

long long TesselSource::TailDurationNs() const {
  if (!m_bEndKnown) return -1;
  // From the earliest first block: a recording may start late.
  long long start = LLONG_MAX;
  for (const auto& entry : m_streams) {
    const TesselStream* const pStream = entry.second;
    const mkvparser::BlockEntry* const pBase = pStream->m_pBaseEntry;
    if (!pBase || pBase->EOS()) continue;
    const long long time = pStream->SampleTimeNs(pBase);
    if (time < start) start = time;
  }
  if (start == LLONG_MAX || m_end_ns <= start) return -1;
  return start < 0 && m_end_ns > LLONG_MAX + start ? LLONG_MAX : m_end_ns - start;
}

// Asks the streams, not the file's tracks: a video track that was skipped does not make the file
// seekable.
bool TesselSource::HasVideo() const {
  for (const auto& entry : m_streams) {
    if (entry.second->m_pTrack->GetType() == kTrackVideo) return true;
  }
  return false;
}

bool TesselSource::FileHasVideo() const {
  // Whether this source plays it or not: the file is a video.
  const mkvparser::Tracks* const pTracks = m_pSegment->GetTracks();
  for (int32_t i = 0; pTracks && i < pTracks->GetTracksCount(); ++i) {
    const mkvparser::Track* const pTrack = pTracks->GetTrackByIndex(i);
    if (pTrack && pTrack->GetType() == kTrackVideo) return true;
  }
  return false;
}

bool TesselSource::AllHaveBaseEntry() const {
  for (const auto& entry : m_streams) {
    if (!entry.second->m_pBaseEntry) return false;
  }
  return true;
}

HRESULT TesselSource::CreatePresentationDescriptor(
    IMFPresentationDescriptor** ppPresentationDescriptor) {
  if (!ppPresentationDescriptor) return E_POINTER;
  *ppPresentationDescriptor = nullptr;
  CLockable::ScopedLock lock;
  HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  // Only a loaded source has streams to describe.
  if (m_stream_descriptors.empty() || m_pLoadResult) return MF_E_NOT_INITIALIZED;

  Com<IMFPresentationDescriptor> pPD;
  hr = MFCreatePresentationDescriptor(static_cast<DWORD>(m_stream_descriptors.size()),
                                      m_stream_descriptors.data(), pPD.Receive());
  if (FAILED(hr)) return hr;

  // The first video and the first audio stream play by default.
  bool bVideo = false, bAudio = false;
  for (DWORD i = 0; i < static_cast<DWORD>(m_stream_descriptors.size()); ++i) {
    TesselStream* pStream = nullptr;
    Com<IMFStreamDescriptor> pSD;
    BOOL selected = FALSE;
    if (FAILED(pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
    const mkvparser::Track* const pTrack = TrackOf(pSD.get(), &pStream);
    if (!pTrack) continue;
    bool& bTaken = pTrack->GetType() == kTrackVideo ? bVideo : bAudio;
    if (bTaken) {
      pPD->DeselectStream(i);
    } else {
      pPD->SelectStream(i);
      bTaken = true;
    }
  }

  const long long d = m_pSegment->GetDuration() > 0 ? m_pSegment->GetDuration() : TailDurationNs();
  if (d > 0 && d / 100 > 0) pPD->SetUINT64(MF_PD_DURATION, static_cast<UINT64>(d / 100));
  pPD->SetString(MF_PD_MIME_TYPE, FileHasVideo() ? L"video/webm" : L"audio/webm");
  long long total = -1, avail = 0;
  if (m_reader.Length(&total, &avail) == 0 && total >= 0) {
    pPD->SetUINT64(MF_PD_TOTAL_FILE_SIZE, static_cast<UINT64>(total));
  }
  *ppPresentationDescriptor = pPD.Detach();
  return S_OK;
}

}  // namespace TesselSourceLib
