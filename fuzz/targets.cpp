/*
 * Runs the Matroska parser over arbitrary bytes and aborts when its answers contradict each other;
 * a rejected input simply ends in a return of 0. One path parses everything at once, walks the
 * clusters, then opens the segment a second time to compare cue and seek results with that walk.
 * The other path parses the whole input as a reference, then repeats the parse on fresh readers
 * that reveal bytes gradually, and requires equal results. Both paths also abort if the reader
 * counted a read past the bytes it had made available.
 */
#include "targets.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mkvparser/cluster_support.hpp"
#include "mkvparser/mkvparser.hpp"
#include "mkvparser/segment_support.hpp"
#include "support/memreader.hpp"
#include "support/reveal.hpp"

namespace fuzz {

namespace {

using testsupport::MemReader;
using testsupport::Reveal;
using testsupport::Revealed;

// Stops the run: libFuzzer records the input as a crash.
[[noreturn]] void Fail() {
  std::abort();
}

// An empty input may arrive with a null pointer, so a size of 0 gives an empty vector without
// touching data.
std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) {
  return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

// The outcome of one header parse in comparable form. After a failure end stays -1 and fields
// stays empty, so two failures are equal exactly when their status is.
struct Header {
  long long status = 0;
  long long end = -1;
  std::string fields;

  bool operator==(const Header& o) const {
    return status == o.status && end == o.end && fields == o.fields;
  }
};

Header Finish(const mkvparser::EBMLHeader& h, long long status, long long pos) {
  Header out;
  out.status = status;
  // A failed parse may have filled some fields, and how many could depend on how the bytes
  // arrived, so only the status is kept.
  if (status != 0) return out;
  out.end = pos;
  // A missing document type is written as "-", since a null pointer cannot be appended to a
  // string.
  out.fields = std::to_string(h.m_version) + "/" + std::to_string(h.m_readVersion) + "/" +
               std::to_string(h.m_maxIdLength) + "/" + std::to_string(h.m_maxSizeLength) + "/" +
               (h.m_docType ? h.m_docType : "-") + "/" + std::to_string(h.m_docTypeVersion) + "/" +
               std::to_string(h.m_docTypeReadVersion);
  return out;
}

// The EBML header with the bytes revealed in steps; each call that asks for
// more must ask for bytes it does not have yet.
Header ParseHeaderRevealing(MemReader& reader, Reveal how, uint32_t seed) {
  mkvparser::EBMLHeader header;
  reader.SetAvailable(0);
  testsupport::Revealer revealer(reader, how, seed);
  long long pos = 0, result;
  for (;;) {
    result = header.Parse(&reader, pos);
    // Once every byte is available, a positive result can no longer be met, so it stands as the
    // final status, as it does for a parse of the whole input.
    if (result <= 0 || reader.available() >= reader.size()) break;
    // The result counts bytes from the start of the input: with 10 available, asking for 11 is
    // progress, while asking for 10 would make the loop wait for what is already there.
    if (result <= reader.available()) Fail();
    revealer.Step(result);
  }
  return Finish(header, result, pos);
}

// The steps are a function of the input, so a failing input replays them.
uint32_t SeedOf(const std::vector<uint8_t>& bytes) {
  // This is the 32-bit FNV-1a hash. The product wraps modulo 2^32, which is well defined for
  // unsigned arithmetic.
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

using mkvparser::Block;
using mkvparser::BlockEntry;
using mkvparser::Cluster;
using mkvparser::CuePoint;
using mkvparser::Cues;
using mkvparser::Segment;
using mkvparser::Track;

// The cue index as a source finds it: from the headers, the walk, or the
// seek head.
const Cues* CuesOf(Segment& segment) {
  const mkvparser::SeekHead* pSeekHead = segment.GetSeekHead();
  // The condition looks at GetCues again before each entry, so the search stops at the first one
  // that yields an index. Failed parses are ignored, and the result is null if none succeeds.
  for (int32_t i = 0;
       segment.GetCues() == nullptr && pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
    long long pos;
    int32_t len;
    if (pSeekHead->GetEntry(i)->id == mkvparser::id::kCues)
      segment.ParseCuesAt(pSeekHead->GetEntry(i)->pos, pos, len);
  }
  return segment.GetCues();
}

// Every block's frame table must tile its payload after the lace header.
void CheckBlock(const Cluster* pCluster, const BlockEntry* pEntry, int32_t index) {
  if (pEntry == nullptr || pEntry->EOS() || pEntry->GetCluster() != pCluster ||
      pEntry->GetIndex() != index)
    Fail();
  const Block* pBlock = pEntry->GetBlock();
  if (pBlock == nullptr || pBlock->GetTrackNumber() <= 0 || pBlock->GetFrameCount() < 1) Fail();
  const long long stop = pBlock->m_start + pBlock->m_size;
  long long pos = pBlock->GetFrame(0).pos;
  // At least one header byte must precede the first frame, so its position lies strictly after
  // m_start.
  if (pos <= pBlock->m_start) Fail();
  for (int32_t i = 0; i < pBlock->GetFrameCount(); ++i) {
    const Block::Frame& f = pBlock->GetFrame(i);
    // Each frame starts where the one before it ended and is not empty. With m_start 100 and
    // m_size 20, frames at 106 (6 bytes) and 112 (8 bytes) end at 120, which equals stop.
    if (f.pos != pos || f.len <= 0) Fail();
    pos += f.len;
  }
  if (pos != stop) Fail();
  if (pBlock->GetTime(pCluster) == mkvparser::kUnknownTime) Fail();
}

// What a walk leaves for comparison: the cluster positions in file order and the nonzero status
// that ended it.
struct Walk {
  long long status = 0;
  std::vector<long long> positions;
};

// The linear walk, every cluster parsed to its end.
Walk WalkAll(Segment& segment) {
  Walk w;
  long long pos;
  int32_t len;
  for (;;) {
    w.status = segment.LoadCluster(pos, len);
    if (w.status != 0) break;
    const Cluster* pCluster = segment.GetLast();
    // A successful load must have appended a real cluster, so the last one carries the highest
    // index.
    if (pCluster->EOS() || pCluster->GetIndex() != segment.GetCount() - 1) Fail();
    w.positions.push_back(pCluster->GetPosition());
    long long parsed;
    // Parse returns 0 while there is more to do. An error also ends the loop, and the entries
    // gathered up to then are still checked.
    while ((parsed = pCluster->Parse(pos, len)) == 0) {
    }
    for (int32_t i = 0; i < pCluster->GetEntryCount(); ++i) {
      const BlockEntry* pEntry;
      if (pCluster->GetEntry(i, pEntry) != 1) Fail();
      CheckBlock(pCluster, pEntry, i);
    }
  }
  return w;
}

// Needs a reader whose bytes already opened and were walked once. The cue lookups come before the
// second walk, so that clusters are first preloaded out of order and the walk has to cope with
// them.
void CheckCuesAndSeeking(MemReader& reader, const Walk& linear) {
  // A new segment on the same reader starts with none of the clusters the first walk loaded.
  std::unique_ptr<Segment> segment(testsupport::OpenSegment(reader));
  if (!segment) Fail();  // it opened once already
  const Cues* pCues = CuesOf(*segment);
  const mkvparser::Tracks* pTracks = segment->GetTracks();
  if (pCues != nullptr) {
    // Loads every cue point first, so that GetLast, GetCount and Find below work on the full
    // index.
    while (pCues->LoadNextCuePoint()) {
    }
    const CuePoint* pFirst = nullptr;
    const CuePoint::TrackPosition* pTP = nullptr;
    for (int32_t t = 0; t < pTracks->GetTracksCount(); ++t) {
      const Track* pTrack = pTracks->GetTrackByIndex(t);
      const CuePoint* pLast = pCues->GetLast();
      const long long lastTime = pLast != nullptr ? pLast->GetTime(segment.get()) : 0;
      // Covers the start, the middle, the last cue and just past it: a lastTime of 5000 gives 0,
      // 2500, 5000 and 5001.
      for (long long time : {0LL, lastTime / 2, lastTime, lastTime + 1}) {
        const CuePoint* pCP = nullptr;
        const bool found = pCues->Find(time, pTrack, pCP, pTP);
        if (found && (pTP == nullptr || pTP->m_track != pTrack->GetNumber())) Fail();
        if (pCP != nullptr && (pCP->m_index < 0 || pCP->m_index >= pCues->GetCount())) Fail();
      }
      pCues->Find(-1, pTrack, pFirst, pTP);
    }
    int32_t visited = 0;
    for (const CuePoint* pCP = pFirst; pCP != nullptr; pCP = pCues->GetNext(pCP)) {
      // Visiting more points than the index holds means GetNext runs in a circle.
      if (++visited > pCues->GetCount()) Fail();
      for (uint32_t i = 0; i < pCP->m_track_positions_count; ++i) {
        const CuePoint::TrackPosition& tp = pCP->m_track_positions[i];
        const Cluster* pCluster = segment->PreloadClusterAt(tp.m_pos);
        if (pCluster == nullptr) continue;
        // Asking again for the same position must give the same object, not a second cluster for
        // it.
        if (segment->PreloadClusterAt(tp.m_pos) != pCluster) Fail();
        long long pos;
        int32_t len;
        while (pCluster->Parse(pos, len) == 0) {
        }
        const BlockEntry* pEntry;
        // Block numbers in cues count from 1 and entries from 0, so block 3 is entry 2. A number
        // that matches no entry is accepted, as the file may be wrong.
        if (pCluster->GetEntry(static_cast<int32_t>(tp.m_block - 1), pEntry) == 1)
          CheckBlock(pCluster, pEntry, static_cast<int32_t>(tp.m_block - 1));
        // From a cluster the walk also found, the next is the walk's next.
        const Cluster* pNext = nullptr;
        const long long status = segment->ParseNext(pCluster, pNext, pos, len);
        for (size_t k = 0; k < linear.positions.size(); ++k) {
          if (linear.positions[k] != tp.m_pos) continue;
          // If the walk found 50, 900 and 2000, a cue to 900 must lead on to 2000. After the last
          // position a further cluster is a fault only if the walk ended with status 1; a walk
          // that stopped on an error proves nothing about what follows.
          if (k + 1 < linear.positions.size()) {
            if (status != 0 || pNext->GetPosition() != linear.positions[k + 1]) Fail();
          } else if (status == 0 && linear.status == 1) {
            Fail();
          }
        }
      }
    }
  }
  // Whatever was preloaded, the walk finds the same clusters.
  const Walk again = WalkAll(*segment);
  if (again.positions != linear.positions || again.status != linear.status) Fail();

  for (int32_t t = 0; t < pTracks->GetTracksCount(); ++t) {
    const Track* pTrack = pTracks->GetTrackByIndex(t);
    const BlockEntry* pEntry = nullptr;
    const long long first = pTrack->GetFirst(pEntry);
    if (first == 0 && (pEntry == nullptr || !pTrack->VetEntry(pEntry))) Fail();
    for (long long time : {0LL, 1000000000LL, 1LL << 40}) {
      const BlockEntry* pResult = nullptr;
      if (pTrack->Seek(time, pResult) == 0 && pResult == nullptr) Fail();
      // The entry is checked whatever status Seek returned; an end-of-stream entry is exempt
      // because it belongs to no block.
      if (pResult != nullptr && !pResult->EOS() && !pTrack->VetEntry(pResult)) Fail();
    }
  }
}

}  // namespace

// The reader is declared before the segment is created and outlives it, since the segment reads
// through it.
int FuzzParse(const uint8_t* data, size_t size) {
  MemReader reader(Bytes(data, size));
  mkvparser::EBMLHeader header;
  long long pos = 0;
  if (header.Parse(&reader, pos) != 0) return 0;

  mkvparser::Segment* pSegment = nullptr;
  if (mkvparser::Segment::Create(&reader, pos, pSegment) != 0) return 0;
  if (pSegment->ParseHeaders() == 0) {
    // What a source does next: the cue index the seek head points to, the
    // duration, every track.
    const mkvparser::SeekHead* pSeekHead = pSegment->GetSeekHead();
    for (int32_t i = 0; pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
      const mkvparser::SeekHead::Entry* pEntry = pSeekHead->GetEntry(i);
      if (pEntry->id != mkvparser::id::kCues) continue;
      long long cuesPos;
      int32_t cuesLen;
      // With 1000 bytes available, a request for 40 bytes at 900 ends at 940 and is a fault; one
      // that ends at 1001 is legitimate.
      if (pSegment->ParseCuesAt(pEntry->pos, cuesPos, cuesLen) == mkvparser::E_BUFFER_NOT_FULL &&
          cuesPos + cuesLen <= reader.available())
        Fail();  // it asked for bytes it had
    }
    // The results of these two calls are dropped: they run only to exercise the code on this
    // input.
    pSegment->GetDuration();
    testsupport::Describe(*pSegment);
    const Walk linear = WalkAll(*pSegment);
    CheckCuesAndSeeking(reader, linear);
  }
  delete pSegment;
  // Checked after the segment is deleted, and also when ParseHeaders failed, so every read made
  // through it is counted.
  if (reader.reads_beyond_available() != 0) Fail();
  return 0;
}

int FuzzIncremental(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes = Bytes(data, size);
  const uint32_t seed = SeedOf(bytes);
  // A stream may not know its length, and the parser then has to find the end differently, so
  // everything is compared once for each case.
  for (bool totalKnown : {true, false}) {
    MemReader whole(bytes);
    whole.SetTotalKnown(totalKnown);
    mkvparser::EBMLHeader header;
    long long pos = 0;
    const long long status = header.Parse(&whole, pos);
    const Header expectedHeader = Finish(header, status, pos);

    for (Reveal how : {Reveal::kOneByte, Reveal::kNeeded, Reveal::kRandomChunks}) {
      if (how == Reveal::kOneByte && size > 2048) continue;  // quadratic
      MemReader reader(bytes);
      reader.SetTotalKnown(totalKnown);
      if (!(ParseHeaderRevealing(reader, how, seed) == expectedHeader)) Fail();
      if (reader.reads_beyond_available() != 0) Fail();
    }
    // Without a valid header there is no position to start a segment from; the equal failures
    // above were the whole test.
    if (expectedHeader.status != 0) continue;

    const Revealed expected = testsupport::ParseRevealing(whole, expectedHeader.end, Reveal::kAll);
    if (!expected.fault.empty()) Fail();
    for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
      if (how == Reveal::kOneByte && size > 2048) continue;
      MemReader reader(bytes);
      reader.SetTotalKnown(totalKnown);
      const Revealed got = testsupport::ParseRevealing(reader, expectedHeader.end, how, seed);
      // The description is compared as well as the status, since a parse that resumes wrongly can
      // still succeed with different contents.
      if (!got.fault.empty() || got.status != expected.status ||
          got.description != expected.description)
        Fail();
      if (reader.reads_beyond_available() != 0) Fail();
    }

    // The clusters, blocks and frames the same way whatever the pattern. The
    // input picks one pattern per run (the seed is its hash): every pattern
    // on every input would make each run a dozen times slower.
    if (expected.status != 0) continue;
    MemReader all(bytes);
    all.SetTotalKnown(totalKnown);
    const testsupport::Listing listed = testsupport::ListFrames(all, testsupport::ListOptions());
    if (!listed.fault.empty()) Fail();
    const Reveal patterns[] = {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded};
    testsupport::ListOptions options;
    // Separate bits of the seed choose the pattern and the forget option: a seed of 80 gives 5 % 3
    // = 2, so kNeeded, and 80 >> 6 = 1 turns forget on.
    options.how = patterns[(seed >> 4) % 3];
    // A large input changes to random chunks instead of being skipped, so it still gets an
    // incremental listing.
    if (options.how == Reveal::kOneByte && size > 4096) options.how = Reveal::kRandomChunks;
    options.forget = ((seed >> 6) & 1) != 0;
    options.seed = seed;
    MemReader reader(bytes);
    reader.SetTotalKnown(totalKnown);
    const testsupport::Listing got = testsupport::ListFrames(reader, options);
    if (!got.fault.empty() || got.status != listed.status || got.clusters != listed.clusters ||
        got.frames != listed.frames)
      Fail();
  }
  return 0;
}

}  // namespace fuzz
