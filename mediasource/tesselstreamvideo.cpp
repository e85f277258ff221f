#include "mediasource/tesselstreamvideo.hpp"

#include <cmath>
#include <new>

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselmediatype.hpp"
#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

namespace {

// Sample durations when neither the next block nor the file says better.
const double kFallbackFrameRate = 10.0;

}  // namespace

HRESULT TesselStreamVideo::CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                                  const CodecInfo& codec,
                                                  IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  if (!pTrack || pTrack->GetType() != 1) return E_FAIL;
  const auto* const pVideo = static_cast<const mkvparser::VideoTrack*>(pTrack);
  const long long width = pVideo->GetWidth();
  const long long height = pVideo->GetHeight();
  // The frame size holds each dimension in 32 bits, and a decoder needs both.
  if (width <= 0 || height <= 0 || width > 0xFFFFFFFFLL || height > 0xFFFFFFFFLL) return E_FAIL;

  Com<IMFMediaType> pType;
  HRESULT hr = MFCreateMediaType(pType.Receive());
  if (FAILED(hr)) return hr;
  pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  pType->SetGUID(MF_MT_SUBTYPE, *codec.subtype);
  pType->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 0);
  pType->SetUINT32(MF_MT_COMPRESSED, 1);
  SetVideoAttributes(pType.get(), pVideo, codec.bDefaultDurationFirst);
  return DescribeTrack(pTrack, pType.get(), pDesc);
}

HRESULT TesselStreamVideo::CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                        const mkvparser::Track* pTrack, const CodecInfo& codec,
                                        TesselStream*& pStream) {
  const HRESULT hr = Create<TesselStreamVideo>(pDesc, pSource, pTrack, pStream);
  if (SUCCEEDED(hr)) {
    static_cast<TesselStreamVideo*>(pStream)->m_frame_period_ns = FramePeriodNs(
        static_cast<const mkvparser::VideoTrack*>(pTrack), codec.bDefaultDurationFirst);
  }
  return hr;
}

TesselStreamVideo::TesselStreamVideo(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                     const mkvparser::Track* pTrack)
    : TesselStream(pDesc, pSource, pTrack),
      m_pNextBlock(nullptr),
      m_next_index(-1),
      m_pCandidate(nullptr),
      m_seek_cluster_pos(-1),
      m_pending(SeekStep::kDone),
      m_scan_begin(-1),
      m_scanned_from(-1),
      m_frame_period_ns(-1) {}

void TesselStreamVideo::Reset() {
  m_pNextBlock = nullptr;
  m_next_index = -1;
  m_pCandidate = nullptr;
  m_seek_cluster_pos = -1;
  m_pending = SeekStep::kDone;
  m_scan_begin = -1;
  m_scanned_from = -1;
}

bool TesselStreamVideo::IsSampleReady(LONGLONG&, LONG&) {
  return true;
}

// --- positioning after a seek ---------------------------------------------------------

void TesselStreamVideo::SetCurrBlockInit(const mkvparser::Cluster* pCluster) {
  ClearCurr();
  m_pCandidate = nullptr;
  m_scanned_from = -1;
  if (!pCluster || pCluster->EOS()) {
    // No cluster where the cue index pointed: play the track from its start.
    m_curr.pBE = m_pBaseEntry ? m_pBaseEntry : m_pTrack->GetEOS();
    return;
  }
  m_pSource->LoadCuePointsUpTo(m_time_ns);
  FindTrackCue(Segment(), m_time_ns, m_pTrack, m_curr.pCP, m_curr.pTP);
  AimAt(pCluster);
}

void TesselStreamVideo::AimAt(const mkvparser::Cluster* pCluster) {
  m_curr.pCluster = pCluster;
  m_curr.index = 0;
  m_scan_begin = pCluster ? pCluster->GetPosition() : -1;
  // A block number of 0 or beyond 32 bits is the file's error: scan instead.
  if (pCluster && m_curr.pTP && m_curr.pTP->m_pos == pCluster->GetPosition() &&
      m_curr.pTP->m_block > 0 && m_curr.pTP->m_block <= INT32_MAX) {
    m_curr.index = -1;
  }
}

void TesselStreamVideo::SetSeekCluster(const mkvparser::Cluster* pCluster) {
  if (pCluster && pCluster->EOS()) pCluster = nullptr;
  if (m_pending == SeekStep::kClusterAt) {
    AimAt(pCluster);
  } else {
    // Scanned before: the scan ends here.
    if (pCluster && m_scanned_from >= 0 && pCluster->GetPosition() >= m_scanned_from)
      pCluster = nullptr;
    m_curr.pCluster = pCluster;
    m_curr.index = 0;
  }
  m_pending = SeekStep::kDone;
}

bool TesselStreamVideo::IsCueBlock(const mkvparser::BlockEntry* pEntry) const {
  const mkvparser::Block* const pBlock = pEntry->GetBlock();
  return m_curr.pCP && pBlock->GetTrackNumber() == m_pTrack->GetNumber() && pBlock->IsKey() &&
         pBlock->GetTimeCode(pEntry->GetCluster()) == m_curr.pCP->GetTimeCode();
}

TesselStream::SeekStep TesselStreamVideo::SetCurrBlockCompletion() {
  if (m_curr.pBE) return SeekStep::kDone;
  if (!m_curr.pCluster) return FinishSeek();
  const mkvparser::BlockEntry* pEntry = nullptr;
  if (m_curr.index < 0) {
    const long long status =
        m_curr.pCluster->GetEntry(static_cast<int32_t>(m_curr.pTP->m_block - 1), pEntry);
    if (status < 0) return m_pending = SeekStep::kParseCurrent;
    if (status > 0 && IsCueBlock(pEntry)) {
      m_curr.pBE = pEntry;
      return SeekStep::kDone;
    }
    m_curr.index = 0;
  }
  for (;;) {
    const long long status = m_curr.pCluster->GetEntry(m_curr.index, pEntry);
    if (status < 0) return m_pending = SeekStep::kParseCurrent;
    if (status == 0) return m_pending = SeekStep::kNextCluster;
    ++m_curr.index;
    const mkvparser::Block* const pBlock = pEntry->GetBlock();
    if (pBlock->GetTrackNumber() != m_pTrack->GetNumber()) continue;
    if (pBlock->GetTime(pEntry->GetCluster()) > m_time_ns) return FinishSeek();
    if (!pBlock->IsKey()) continue;
    if (IsCueBlock(pEntry)) {
      m_curr.pBE = pEntry;
      return SeekStep::kDone;
    }
    m_pCandidate = pEntry;
  }
}

TesselStream::SeekStep TesselStreamVideo::FinishSeek() {
  if (m_pCandidate) {
    m_curr.pBE = m_pCandidate;
    return SeekStep::kDone;
  }
  // No key frame between this cue's cluster and the target: an earlier cue
  // point reaches further back, one whose cluster lies before every scan.
  if (m_scan_begin >= 0 && (m_scanned_from < 0 || m_scan_begin < m_scanned_from))
    m_scanned_from = m_scan_begin;
  const mkvparser::CuePoint* pCP = m_curr.pCP;
  const mkvparser::CuePoint::TrackPosition* pTP = nullptr;
  while (FindEarlierTrackCue(Segment(), pCP, m_pTrack, pCP, pTP)) {
    if (m_scanned_from >= 0 && pTP->m_pos >= m_scanned_from) continue;
    m_curr.pCP = pCP;
    m_curr.pTP = pTP;
    m_curr.pCluster = nullptr;
    m_seek_cluster_pos = pTP->m_pos;
    return m_pending = SeekStep::kClusterAt;
  }
  m_curr.pBE = m_pBaseEntry ? m_pBaseEntry : m_pTrack->GetEOS();
  return SeekStep::kDone;
}

// --- the next block ------------------------------------------------------------------------

int32_t TesselStreamVideo::FindNextIn(const mkvparser::Cluster* pCluster) {
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = pCluster->GetEntry(m_next_index, pEntry);
    if (status < 0) return -1;
    if (status == 0) {
      m_next_index = 0;
      return 0;
    }
    if (pEntry->GetBlock()->GetTrackNumber() == m_pTrack->GetNumber()) {
      m_pNextBlock = pEntry;
      return 1;
    }
    ++m_next_index;
  }
}

int32_t TesselStreamVideo::GetNextBlock() {
  if (m_pNextBlock) return 1;
  if (m_next_index < 0) m_next_index = m_curr.pBE->GetIndex() + 1;
  return FindNextIn(m_curr.pBE->GetCluster());
}

int32_t TesselStreamVideo::GetNextBlockInCluster(const mkvparser::Cluster* pNext) {
  if (!pNext || pNext->EOS()) {
    m_pNextBlock = m_pTrack->GetEOS();
    return 1;
  }
  if (m_next_index < 0) m_next_index = 0;
  return FindNextIn(pNext);
}

// --- the sample ------------------------------------------------------------------------------

HRESULT TesselStreamVideo::GetSample(IUnknown* pToken) {
  const mkvparser::Block* const pBlock = m_curr.pBE->GetBlock();
  const mkvparser::Cluster* const pCluster = m_curr.pBE->GetCluster();
  const long long curr_ns = pBlock->GetTime(pCluster);

  Com<IMFSample> pSample;
  HRESULT hr = MFCreateSample(pSample.Receive());
  if (FAILED(hr)) return hr;
  if (pToken) pSample->SetUnknown(MFSampleExtension_Token, pToken);
  for (int32_t i = 0; i < pBlock->GetFrameCount(); ++i) {
    hr = AddFrame(pSample.get(), pBlock->GetFrame(i));
    if (FAILED(hr)) return hr;
  }
  if (pBlock->IsKey()) pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (m_bDiscontinuity) {
    pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    m_bDiscontinuity = false;
  }
  pSample->SetSampleTime(curr_ns / 100);
  const LONGLONG preroll_ns = m_pSource->GetPrerollNs();
  if (pBlock->IsInvisible() || (preroll_ns >= 0 && curr_ns < preroll_ns)) {
    pSample->SetUINT32(TesselSampleExtension_Preroll, 1);
  }

  long long duration = -1;
  if (!m_pNextBlock->EOS()) {
    duration = m_pNextBlock->GetBlock()->GetTime(m_pNextBlock->GetCluster()) - curr_ns;
  } else {
    const long long segment_ns = Segment()->GetDuration();
    if (segment_ns > curr_ns) duration = segment_ns - curr_ns;
  }
  if (duration < 0) {
    const double period = m_frame_period_ns > 0 ? static_cast<double>(m_frame_period_ns)
                                                : std::trunc(1e9 / kFallbackFrameRate);
    const double frames_ns = pBlock->GetFrameCount() * period;
    // A period near the largest time would give none that fits.
    if (frames_ns < 9.0e18) duration = static_cast<long long>(frames_ns);
  }
  if (duration >= 0) pSample->SetSampleDuration(duration / 100);

  Unlock();
  m_curr = Position{-1, nullptr, m_pNextBlock, nullptr, nullptr};
  m_pNextBlock = nullptr;
  m_next_index = -1;
  return ProcessSample(pSample.get());
}

}  // namespace TesselSourceLib
