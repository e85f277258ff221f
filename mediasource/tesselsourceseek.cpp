// Seeking without a cue index, and the duration of a file that says none.
//
// A seek that no cue point guides finds the cluster that starts at or
// before its target from the clusters the segment knows (those loaded and
// those met before), narrowing the gap between the latest known at or
// before the target and the earliest known after it: known sizes are
// walked by their headers where few clusters lie between; a large gap is
// bisected, a position probed (where the times say the target lies, or
// halfway) and the first cluster head after it read; a small one is
// scanned down from its upper end, so that what the scan reads is the
// cluster the seek plays from. Every head found joins the cluster index.
// Times must grow with positions; where they do not, the search stops at
// the nearest cluster it trusts.
//
// A file without a usable Duration gets one from its tail: the last
// cluster head in the file's last bytes (further back a window at a time
// while there is none) and the end of the last block of a stream in it.
#include <climits>

#include "mediasource/tesselsource.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

namespace {

// Steps one search may take: far more than a bisection of any file needs.
const int32_t kMaxSearchSteps = 64;
// Clusters between the bounds below which known sizes are walked.
const long long kWalkClusters = 8;
// Below this gap the search scans down from the upper bound: the cluster it
// finds is the one the seek reads next.
const long long kNearBytes = 256 * 1024;
// Bytes one scan asks for at a time, and in all: a file whose clusters
// cannot be found within the budget seeks from the nearest one it knows,
// which is right, only slower.
const long long kScanChunk = 64 * 1024 - 8;
const long long kMaxScanBytes = 32 * 1024 * 1024;
// The tail is scanned for its last cluster a window at a time (one read of
// the byte stream each), down to a bound.
const long long kTailWindow = 64 * 1024;
const long long kMaxTailBytes = 16 * 1024 * 1024;

long long FloorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// --- the search ---------------------------------------------------------------------------

long long TesselSource::TimeScale() const {
  const mkvparser::SegmentInfo* const pInfo = m_pSegment->GetInfo();
  return pInfo && pInfo->GetTimeCodeScale() > 0 ? pInfo->GetTimeCodeScale() : 1000000;
}

long long TesselSource::SeekSearchTarget() const {
  long long target_ns = LLONG_MAX;
  for (const auto& entry : m_streams) {
    const TesselStream* const pStream = entry.second;
    if (pStream->m_selected <= 0 || pStream->m_curr.pBE ||
        pStream->m_cluster_pos != TesselStream::kFindCluster)
      continue;
    const long long threshold = pStream->SeekThresholdNs(pStream->m_time_ns);
    if (threshold < target_ns) target_ns = threshold;
  }
  return FloorDiv(target_ns == LLONG_MAX ? 0 : target_ns, TimeScale());
}

void TesselSource::BeginClusterSearch(ClusterSearch::Purpose purpose, long long target_ticks,
                                      TesselStream* pStream) {
  m_search = ClusterSearch{};
  m_search.purpose = purpose;
  m_search.target = target_ticks;
  m_search.pStream = pStream;
  m_search.loPos = m_search.loTicks = m_search.loEnd = -1;
  m_search.hiPos = -1;
  m_search.hiTicks = LLONG_MAX;
  m_search.probe = m_search.scanAt = -1;
  // The clusters the segment knows, in position order: the last whose time
  // is at or before the target bounds the search below, the first after it
  // above.
  const int32_t known = m_pSegment->GetCount() + m_pSegment->GetPreloadCount();
  for (int32_t i = 0; i < known; ++i) {
    const mkvparser::Cluster* const pCluster = m_pSegment->GetKnownCluster(i);
    if (!pCluster || pCluster->m_timecode < 0) continue;
    if (pCluster->m_timecode > target_ticks) {
      m_search.hiPos = pCluster->m_element_start;
      m_search.hiTicks = pCluster->m_timecode;
      break;
    }
    m_search.loPos = pCluster->m_element_start;
    m_search.loTicks = pCluster->m_timecode;
    m_search.loEnd =
        pCluster->m_element_size >= 0 ? pCluster->m_element_start + pCluster->m_element_size : -1;
  }
  if (m_search.hiPos < 0) {
    long long total = -1, avail = 0;
    m_reader.Length(&total, &avail);
    const long long stop = m_pSegment->m_size >= 0 ? m_pSegment->m_start + m_pSegment->m_size : -1;
    m_search.hiPos = stop >= 0 && (total < 0 || stop < total) ? stop : total;
  }
}

const mkvparser::Cluster* TesselSource::AddFoundCluster(const mkvparser::ClusterHead& head) {
  const mkvparser::Cluster* const pCluster = m_pSegment->PreloadClusterAt(head.pos);
  if (!pCluster) return nullptr;
  // With its head cached the cluster knows its time and size from now on;
  // one whose first block is not cached yet learns them when it is read.
  long long pos = 0;
  int32_t len = 0;
  pCluster->Load(pos, len);
  return pCluster;
}

long long TesselSource::ProbeFrom(long long from) const {
  // Where the times say the target lies on odd steps, halfway on even ones,
  // so that an uneven bit rate cannot stall the search.
  const ClusterSearch& s = m_search;
  const long long gap = s.hiPos - from;
  long long hiTicks = s.hiTicks;
  if (hiTicks == LLONG_MAX && m_bEndKnown) hiTicks = FloorDiv(m_end_ns, TimeScale());
  long long offset = gap / 2;
  if ((s.steps & 1) && hiTicks != LLONG_MAX && hiTicks > s.loTicks) {
    const double fraction =
        static_cast<double>(s.target - s.loTicks) / static_cast<double>(hiTicks - s.loTicks);
    // A little before the estimate: the scan from the probe meets the
    // wanted cluster's head rather than the next one.
    offset = static_cast<long long>(fraction * static_cast<double>(gap)) - kScanChunk;
  }
  if (offset < 0) offset = 0;
  if (offset >= gap) offset = gap - 1;
  return from + offset;
}

TesselSource::ThreadState TesselSource::StateAsyncFindCluster() {
  ClusterSearch& s = m_search;
  if (s.purpose == ClusterSearch::kIdle) return Done();
  for (;;) {
    // No cluster at or before the target: the search can only end.
    if (s.loPos < 0) return FinishClusterSearch(false);
    const long long from = s.loEnd >= 0 ? s.loEnd : s.loPos + 1;
    if (s.mode == ClusterSearch::kChoose) {
      if (from >= s.hiPos || ++s.steps > kMaxSearchSteps) return FinishClusterSearch(true);
      const long long gap = s.hiPos - from;
      if (s.loEnd >= 0 && gap <= kWalkClusters * (s.loEnd - s.loPos)) {
        s.mode = ClusterSearch::kWalk;
      } else if (gap <= kNearBytes) {
        s.mode = ClusterSearch::kBackward;
        s.scanAt = s.hiPos;
      } else {
        s.mode = ClusterSearch::kForward;
        s.probe = s.scanAt = ProbeFrom(from);
      }
    }

    mkvparser::ClusterHead head{};
    long long pos = 0;
    int32_t len = 0;
    long long status;
    switch (s.mode) {
      case ClusterSearch::kWalk:
        status = m_pSegment->ReadClusterHead(from, head, pos, len);
        // Something else lies between the clusters (a Void, Tags): scan on.
        if (status == mkvparser::E_BAD_FORMAT) {
          s.mode = ClusterSearch::kForward;
          s.probe = s.scanAt = from;
          continue;
        }
        break;
      case ClusterSearch::kForward: {
        const long long stop = s.hiPos - s.scanAt > kScanChunk ? s.scanAt + kScanChunk : s.hiPos;
        status = m_pSegment->FindClusterHead(s.scanAt, stop, head, pos, len);
        if (status == 1) {
          if (stop < s.hiPos) {
            if ((s.scanned += kScanChunk) > kMaxScanBytes) return FinishClusterSearch(true);
            s.scanAt = stop;
            continue;
          }
          // No head from the probe on: the wanted cluster starts before it.
          s.hiPos = s.probe;
          s.mode = ClusterSearch::kChoose;
          continue;
        }
        break;
      }
      default: {
        const long long low = s.scanAt - from > kScanChunk ? s.scanAt - kScanChunk : from;
        status = m_pSegment->FindLastClusterHead(low, s.scanAt, head, pos, len);
        if (status == 1) {
          // None between lo and the bound: lo is the cluster.
          if (low <= from) return FinishClusterSearch(true);
          if ((s.scanned += kScanChunk) > kMaxScanBytes) return FinishClusterSearch(true);
          s.scanAt = low;
          continue;
        }
        break;
      }
    }

    if (status == mkvparser::E_BUFFER_NOT_FULL) {
      HRESULT hr;
      const ReadResult r = ReadWhereAsked(pos, len, &TesselSource::StateAsyncFindCluster, hr);
      if (r == kReadPending) return nullptr;
      if (r == kReadCached) continue;
      if (hr != CutShort()) return Fail(L"StateAsyncFindCluster AsyncReadInit.", hr);
      // A file cut short: nothing lies past its end.
      const long long end = pos > from ? pos : from;
      if (end < s.hiPos) s.hiPos = end;
      s.mode = ClusterSearch::kChoose;
      continue;
    }
    if (status != 0) return Fail(L"StateAsyncFindCluster: no cluster head.", E_FAIL);

    const long long at = m_pSegment->m_start + head.pos;
    // A head outside the bounds, or times that do not grow with positions:
    // the file cannot be trusted between here and there.
    if (at <= s.loPos || at >= s.hiPos || head.timecode < s.loTicks || head.timecode > s.hiTicks) {
      return FinishClusterSearch(true);
    }
    AddFoundCluster(head);
    const ClusterSearch::Mode mode = s.mode;
    s.mode = ClusterSearch::kChoose;
    if (head.timecode <= s.target) {
      s.loPos = at;
      s.loTicks = head.timecode;
      s.loEnd = head.size >= 0 ? at + head.size : -1;
      // Scanning down, the last head below the bound: nothing later is wanted.
      if (mode == ClusterSearch::kBackward) return FinishClusterSearch(true);
    } else {
      // No head lies between the probe and this one: no wanted cluster
      // starts from the probe on.
      s.hiPos = mode == ClusterSearch::kForward ? s.probe : at;
      s.hiTicks = head.timecode;
      if (mode == ClusterSearch::kBackward) {
        s.mode = ClusterSearch::kBackward;
        s.scanAt = at;
        continue;
      }
      // The cluster after lo's end is past the target.
      if (mode == ClusterSearch::kWalk) return FinishClusterSearch(true);
    }
    // One step a pass: commands and requests are served in between.
    Schedule(&TesselSource::StateAsyncFindCluster);
    return nullptr;
  }
}

TesselSource::ThreadState TesselSource::FinishClusterSearch(bool bFound) {
  const ClusterSearch s = m_search;
  m_search.purpose = ClusterSearch::kIdle;
  // Without a cluster at or before the target, the first one.
  const mkvparser::Cluster* const pFirst = m_pSegment->GetFirst();
  const long long found = bFound && s.loPos >= 0     ? s.loPos - m_pSegment->m_start
                          : pFirst && !pFirst->EOS() ? pFirst->GetPosition()
                                                     : -1;
  if (s.purpose == ClusterSearch::kForEarlier) {
    TesselStream* const pStream = ServedStream();
    if (!pStream || pStream != s.pStream) return Done();
    // Only a cluster before the scans so far leads further back.
    const mkvparser::Cluster* pCluster = found >= 0 && found < pStream->SeekClusterPos()
                                             ? m_pSegment->PreloadClusterAt(found)
                                             : nullptr;
    pStream->LocateIn(pCluster);
    Schedule(&TesselSource::StateAsyncGetCurrBlockObjectFinal);
    return nullptr;
  }
  // The seek starts at the cluster found.
  for (auto& entry : m_streams) {
    TesselStream* const pStream = entry.second;
    if (pStream->m_selected > 0 && !pStream->m_curr.pBE &&
        pStream->m_cluster_pos == TesselStream::kFindCluster)
      pStream->m_cluster_pos = found;
  }
  if (found >= 0) Reposition(m_pSegment->m_start + found, m_pSegment->m_start + found);
  return Done();
}

// --- the duration from the tail ------------------------------------------------------------

TesselSource::ThreadState TesselSource::StateAsyncReadTail() {
  long long total = -1, avail = 0;
  m_reader.Length(&total, &avail);
  const long long segmentStop =
      m_pSegment->m_size >= 0 ? m_pSegment->m_start + m_pSegment->m_size : -1;
  const long long stop = segmentStop >= 0 && segmentStop < total ? segmentStop : total;
  // The clusters loading parsed are no tail: the search stays after them.
  const mkvparser::Cluster* const pLast = m_pSegment->GetLast();
  const long long floor = pLast && !pLast->EOS() ? pLast->m_element_start : m_pSegment->m_start;
  if (stop <= floor) return FinishTail();
  if (m_tail_from < 0) m_tail_from = stop - kTailWindow > floor ? stop - kTailWindow : floor;
  for (;;) {
    long long pos = 0;
    int32_t len = 0;
    long long status;
    if (!m_pTailCluster) {
      // The window [m_tail_from, m_tail_from + kTailWindow) first; then the
      // one below it, up to a bound.
      const long long to = m_tail_from + kTailWindow < stop ? m_tail_from + kTailWindow : stop;
      mkvparser::ClusterHead head{};
      status = m_pSegment->FindLastClusterHead(m_tail_from, to, head, pos, len);
      if (status == 0) {
        m_pTailCluster = AddFoundCluster(head);
        if (!m_pTailCluster) return FinishTail();
        continue;
      }
      if (status == 1) {
        if (m_tail_from <= floor || stop - m_tail_from >= kMaxTailBytes) return FinishTail();
        m_tail_from = m_tail_from - kTailWindow > floor ? m_tail_from - kTailWindow : floor;
        continue;
      }
    } else {
      status = m_pTailCluster->Parse(pos, len);
      if (status == 0) continue;
      if (status > 0) return FinishTail();
    }
    // A tail that does not parse leaves the duration unknown.
    if (status != mkvparser::E_BUFFER_NOT_FULL) return FinishTail();
    HRESULT hr;
    const ReadResult r = ReadWhereAsked(pos, len, &TesselSource::StateAsyncReadTail, hr);
    if (r == kReadPending) return nullptr;
    if (r == kReadFailed) {
      // Bytes the stream does not have end the tail; a byte stream that
      // fails fails the load, as every read of it does.
      if (hr == CutShort()) return FinishTail();
      return LoadComplete(hr);
    }
  }
}

TesselSource::ThreadState TesselSource::FinishTail() {
  if (m_pTailCluster) {
    // The end of the last block of a stream in the last cluster.
    bool bAny = false;
    for (int32_t i = 0; i < m_pTailCluster->GetEntryCount(); ++i) {
      const mkvparser::BlockEntry* pEntry = nullptr;
      if (m_pTailCluster->GetEntry(i, pEntry) <= 0) continue;
      const long long number = pEntry->GetBlock()->GetTrackNumber();
      if (number <= 0 || number > 0xFFFFFFFFLL) continue;
      const auto it = m_streams.find(static_cast<uint32_t>(number));
      if (it == m_streams.end()) continue;
      const long long end = it->second->BlockEndNs(pEntry);
      if (!bAny || end > m_end_ns) m_end_ns = end;
      bAny = true;
    }
    m_bEndKnown = bAny;
  }
  // The tail's pages go back to the pool: playback starts at the front.
  m_reader.Clear();
  return LoadComplete(S_OK);
}

}  // namespace TesselSourceLib
