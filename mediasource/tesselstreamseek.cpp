// Where a stream starts after a seek, and which block follows the current
// one, for the kinds that deliver a block (or its packets) at a time.
//
// The seek scan looks, from the cluster the source chose, for the latest
// block at or before the threshold that the kind accepts (a key frame for
// video). A cue point that names a block of the track lets it go straight
// there. When it passes the threshold without a candidate, an earlier cue
// point leads further back; the scans never look at a cluster twice.
#include <climits>

#include "mediasource/tesselsource.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

void TesselStream::ResetSeek() {
  m_seek = SeekScan{nullptr, -1, SeekStep::kDone, -1, -1, 0, false};
}

bool TesselStream::SeekAccepts(const mkvparser::BlockEntry* pEntry) const {
  return m_pTrack->VetEntry(pEntry);
}

long long TesselStream::SampleTimeNs(const mkvparser::BlockEntry* pEntry) const {
  return pEntry->GetBlock()->GetTime(pEntry->GetCluster());
}

long long TesselStream::BlockEndNs(const mkvparser::BlockEntry* pEntry) const {
  const long long time = SampleTimeNs(pEntry);
  const mkvparser::BlockGroup* const pGroup = pEntry->GetBlockGroup();
  const long long scale = Segment()->GetInfo() ? Segment()->GetInfo()->GetTimeCodeScale() : 1000000;
  long long duration = 0;
  if (pGroup && pGroup->GetBlockDuration() > 0 && pGroup->GetBlockDuration() <= LLONG_MAX / scale) {
    duration = pGroup->GetBlockDuration() * scale;
  } else if (m_pTrack->GetDefaultDuration() > 0 &&
             m_pTrack->GetDefaultDuration() <= LLONG_MAX / pEntry->GetBlock()->GetFrameCount()) {
    duration = m_pTrack->GetDefaultDuration() * pEntry->GetBlock()->GetFrameCount();
  }
  return time > LLONG_MAX - duration ? LLONG_MAX : time + duration;
}

void TesselStream::SetCurrBlockInit(const mkvparser::Cluster* pCluster) {
  ClearCurr();
  m_seek.pCandidate = nullptr;
  m_seek.scannedFrom = -1;
  m_seek.backSearches = 0;
  m_seek.bAimedAtNothing = false;
  // No cluster where the cue index pointed: the scan finds nothing, and the
  // track plays from its start.
  if (!pCluster || pCluster->EOS()) return;
  m_pSource->LoadCuePointsUpTo(m_time_ns);
  FindTrackCue(Segment(), SeekThresholdNs(m_time_ns), m_pTrack, m_curr.pCP, m_curr.pTP,
               SeekByAnyTrackCues());
  AimAt(pCluster);
}

void TesselStream::AimAt(const mkvparser::Cluster* pCluster) {
  m_curr.pCluster = pCluster;
  m_curr.index = 0;
  m_seek.scanBegin = pCluster ? pCluster->GetPosition() : -1;
  // A block number of 0 or beyond 32 bits is the file's error: scan instead.
  if (pCluster && CueBlockLands() && m_curr.pTP && m_curr.pTP->m_track == m_pTrack->GetNumber() &&
      m_curr.pTP->m_pos == pCluster->GetPosition() && m_curr.pTP->m_block > 0 &&
      m_curr.pTP->m_block <= INT32_MAX) {
    m_curr.index = -1;
  }
}

void TesselStream::SetSeekCluster(const mkvparser::Cluster* pCluster) {
  if (pCluster && pCluster->EOS()) pCluster = nullptr;
  if (m_seek.pending == SeekStep::kClusterAt || m_seek.pending == SeekStep::kClusterBefore) {
    m_seek.bAimedAtNothing = !pCluster;
    AimAt(pCluster);
  } else {
    // Scanned before: the scan ends here.
    if (pCluster && m_seek.scannedFrom >= 0 && pCluster->GetPosition() >= m_seek.scannedFrom)
      pCluster = nullptr;
    m_curr.pCluster = pCluster;
    m_curr.index = 0;
  }
  m_seek.pending = SeekStep::kDone;
}

bool TesselStream::IsCueBlock(const mkvparser::BlockEntry* pEntry) const {
  // Only a cue point of this track names its blocks.
  const mkvparser::Block* const pBlock = pEntry->GetBlock();
  return CueBlockLands() && m_curr.pCP && m_curr.pTP &&
         m_curr.pTP->m_track == m_pTrack->GetNumber() &&
         pBlock->GetTrackNumber() == m_pTrack->GetNumber() && SeekAccepts(pEntry) &&
         pBlock->GetTimeCode(pEntry->GetCluster()) == m_curr.pCP->GetTimeCode();
}

TesselStream::SeekStep TesselStream::SetCurrBlockCompletion() {
  if (m_curr.pBE) return SeekStep::kDone;
  if (!m_curr.pCluster) return FinishSeek();
  const mkvparser::BlockEntry* pEntry = nullptr;
  if (m_curr.index < 0) {
    const long long status =
        m_curr.pCluster->GetEntry(static_cast<int32_t>(m_curr.pTP->m_block - 1), pEntry);
    if (status < 0) return m_seek.pending = SeekStep::kParseCurrent;
    if (status > 0 && IsCueBlock(pEntry)) {
      m_curr.pBE = pEntry;
      return SeekStep::kDone;
    }
    m_curr.index = 0;
  }
  const long long threshold = SeekThresholdNs(m_time_ns);
  for (;;) {
    const long long status = m_curr.pCluster->GetEntry(m_curr.index, pEntry);
    if (status < 0) return m_seek.pending = SeekStep::kParseCurrent;
    if (status == 0) return m_seek.pending = SeekStep::kNextCluster;
    ++m_curr.index;
    const mkvparser::Block* const pBlock = pEntry->GetBlock();
    if (pBlock->GetTrackNumber() != m_pTrack->GetNumber()) continue;
    if (pBlock->GetTime(pEntry->GetCluster()) > threshold) return FinishSeek();
    if (!SeekAccepts(pEntry)) continue;
    if (IsCueBlock(pEntry)) {
      m_curr.pBE = pEntry;
      return SeekStep::kDone;
    }
    m_seek.pCandidate = pEntry;
  }
}

TesselStream::SeekStep TesselStream::FinishSeek() {
  if (m_seek.pCandidate) {
    m_curr.pBE = m_seek.pCandidate;
    return SeekStep::kDone;
  }
  // Nothing between this cue's cluster and the threshold: an earlier cue
  // point reaches further back, one whose cluster lies before every scan.
  if (m_seek.scanBegin >= 0 && (m_seek.scannedFrom < 0 || m_seek.scanBegin < m_seek.scannedFrom))
    m_seek.scannedFrom = m_seek.scanBegin;
  const mkvparser::CuePoint* pCP = m_curr.pCP;
  const mkvparser::CuePoint::TrackPosition* pTP = m_curr.pTP;
  // The cue point at or before the threshold first, when the scan began
  // after its cluster (at the cluster another stream chose), unless its
  // cluster was asked for and was not there (asking again would loop).
  bool bFound = !m_seek.bAimedAtNothing && pTP && pTP->m_pos >= 0 &&
                pTP->m_pos < m_seek.scannedFrom;
  m_seek.bAimedAtNothing = false;
  while (!bFound && FindEarlierTrackCue(Segment(), pCP, m_pTrack, pCP, pTP, SeekByAnyTrackCues())) {
    bFound = m_seek.scannedFrom < 0 || pTP->m_pos < m_seek.scannedFrom;
  }
  if (bFound) {
    m_curr.pCP = pCP;
    m_curr.pTP = pTP;
    m_curr.pCluster = nullptr;
    m_seek.clusterPos = pTP->m_pos;
    return m_seek.pending = SeekStep::kClusterAt;
  }
  // Where no cue point guided the scan, the cluster before the scans leads
  // back: the source finds it.
  if (!m_curr.pCP && m_seek.scanBegin >= 0 && m_seek.scannedFrom > 0) {
    m_curr.pCluster = nullptr;
    m_seek.clusterPos = m_seek.scannedFrom;
    return m_seek.pending = SeekStep::kClusterBefore;
  }
  return FromTrackStart();
}

TesselStream::SeekStep TesselStream::FromTrackStart() {
  if (m_pBaseEntry) {
    m_curr.pBE = m_pBaseEntry;
    return SeekStep::kDone;
  }
  // Loading did not find it: search on from where loading stopped.
  const long long pos = m_pSource->FirstSearchPos();
  if (pos < 0) {
    m_curr.pBE = m_pTrack->GetEOS();
    return SeekStep::kDone;
  }
  m_bFirstSearch = true;
  m_curr.pCluster = nullptr;
  m_curr.index = 0;
  m_seek.clusterPos = pos;
  return m_seek.pending = SeekStep::kClusterAt;
}

// --- the next block ------------------------------------------------------------------------

void TesselStream::ResetNextBlock() {
  m_pNextBlock = nullptr;
  m_next_block_index = -1;
}

int32_t TesselStream::FindNextIn(const mkvparser::Cluster* pCluster) {
  for (;;) {
    const mkvparser::BlockEntry* pEntry = nullptr;
    const long long status = pCluster->GetEntry(m_next_block_index, pEntry);
    if (status < 0) return -1;
    if (status == 0) {
      m_next_block_index = 0;
      return 0;
    }
    if (pEntry->GetBlock()->GetTrackNumber() == m_pTrack->GetNumber()) {
      m_pNextBlock = pEntry;
      return 1;
    }
    ++m_next_block_index;
  }
}

int32_t TesselStream::FindNextBlock() {
  if (m_pNextBlock) return 1;
  if (m_next_block_index < 0) m_next_block_index = m_curr.pBE->GetIndex() + 1;
  return FindNextIn(m_curr.pBE->GetCluster());
}

int32_t TesselStream::FindNextBlockIn(const mkvparser::Cluster* pNext) {
  if (!pNext || pNext->EOS()) {
    m_pNextBlock = m_pTrack->GetEOS();
    return 1;
  }
  if (m_next_block_index < 0) m_next_block_index = 0;
  return FindNextIn(pNext);
}

}  // namespace TesselSourceLib
