// Clusters, blocks, cues and succession over every file written by a real
// muxer: every frame against the oracle's listing, the same listing whatever
// the availability of the bytes, and the seeking structures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster_support.hpp"
#include "mkvparser/mkvparser.hpp"
#include "support/corpus.hpp"
#include "support/frames.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

TEST(CorpusClusters, EveryFrameMatchesTheOracle) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    const Listing got = ListFrames(reader, ListOptions());
    EXPECT_EQ(got.fault, "");
    EXPECT_EQ(got.status, 1);
    const std::vector<std::string> expect = ReadLines(f.path + ".expect");
    ASSERT_FALSE(expect.empty());
    EXPECT_EQ(AsOracle(got.frames, expect, CodecDelays(f.path + ".tracks")), expect);
  }
}

TEST(CorpusClusters, SameListingWhateverTheAvailability) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    for (bool totalKnown : {true, false}) {
      MemReader whole(bytes);
      whole.SetTotalKnown(totalKnown);
      const Listing expected = ListFrames(whole, ListOptions());
      ASSERT_EQ(expected.fault, "");
      for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
        for (bool forget : {false, true}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (forget ? " forgetting" : "") +
                       (totalKnown ? "" : " total hidden"));
          MemReader reader(bytes);
          reader.SetTotalKnown(totalKnown);
          ListOptions options;
          options.how = how;
          options.forget = forget;
          options.seed = static_cast<uint32_t>(bytes.size());
          const Listing got = ListFrames(reader, options);
          EXPECT_EQ(got.fault, "");
          EXPECT_EQ(got.status, expected.status);
          EXPECT_EQ(got.clusters, expected.clusters);
          EXPECT_EQ(got.frames, expected.frames);
        }
      }
    }
  }
}

// A file cut short inside a block: the linear walk delivers every frame of
// the blocks before the one cut, and ends; a cue that leads to the same
// clusters finds the same entries in them.
TEST(CorpusClusters, ACutFileDeliversTheBlocksBeforeTheCut) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    MemReader whole(bytes);
    const Listing all = ListFrames(whole, ListOptions());
    ASSERT_EQ(all.status, 1);

    // Every entry in file order, with the number of frames listed before it.
    std::vector<std::pair<const Block*, size_t>> entries;
    std::unique_ptr<Segment> segment(OpenSegment(whole));
    ASSERT_NE(segment, nullptr);
    size_t frames = 0;
    long long pos;
    int32_t len;
    while (segment->LoadCluster(pos, len) == 0) {
      const Cluster* c = segment->GetLast();
      while (c->Parse(pos, len) == 0) {
      }
      for (int32_t i = 0; i < c->GetEntryCount(); ++i) {
        const BlockEntry* e;
        ASSERT_EQ(c->GetEntry(i, e), 1);
        entries.push_back({e->GetBlock(), frames});
        frames += static_cast<size_t>(e->GetBlock()->GetFrameCount());
      }
    }
    ASSERT_EQ(frames, all.frames.size());
    ASSERT_GE(entries.size(), 3u);

    for (size_t k : {entries.size() - 1, entries.size() / 2, size_t{1}}) {
      const Block* cut = entries[k].first;
      const long long size = cut->m_start + cut->m_size / 2;
      SCOPED_TRACE("cut at " + std::to_string(size));
      MemReader reader(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
      const Listing got = ListFrames(reader, ListOptions());
      EXPECT_EQ(got.fault, "");
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.frames, std::vector<std::string>(all.frames.begin(),
                                                     all.frames.begin() + entries[k].second));

      std::unique_ptr<Segment> cued(OpenSegment(reader));
      ASSERT_NE(cued, nullptr);
      std::vector<std::string> clusters;
      for (const std::string& line : got.clusters) {
        const Cluster* c = cued->PreloadClusterAt(std::stoll(line));
        ASSERT_NE(c, nullptr);
        long long status;
        while ((status = c->Parse(pos, len)) == 0) {
        }
        EXPECT_EQ(status, 1);
        clusters.push_back(
            std::to_string(c->GetPosition()) + " " + std::to_string(c->m_element_size) + " " +
            std::to_string(c->GetTimeCode()) + " " + std::to_string(c->GetEntryCount()));
      }
      EXPECT_EQ(clusters, got.clusters);
    }
  }
}

// A live stream whose end is not known: every frame that has fully arrived is
// listed, and the walk keeps asking for more instead of ending.
TEST(CorpusClusters, LiveStreamWithoutAnEndKeepsAsking) {
  int live = 0;
  for (const CorpusFile& f : CorpusFiles()) {
    if (!f.Has("live")) continue;
    SCOPED_TRACE(f.name);
    ++live;
    MemReader reader(ReadFileBytes(f.path));
    reader.SetTotalKnown(false);
    const Listing got = ListFrames(reader, ListOptions());
    EXPECT_EQ(got.fault, "");
    EXPECT_EQ(got.status, E_BUFFER_NOT_FULL);
    const std::vector<std::string> expect = ReadLines(f.path + ".expect");
    EXPECT_EQ(AsOracle(got.frames, expect, CodecDelays(f.path + ".tracks")), expect);

    std::unique_ptr<Segment> segment(OpenSegment(reader));
    ASSERT_NE(segment, nullptr);
    long long pos;
    int32_t len;
    long long status;
    while ((status = segment->LoadCluster(pos, len)) == 0) {
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status, E_BUFFER_NOT_FULL);
      EXPECT_EQ(pos, reader.size());
      EXPECT_FALSE(segment->IsFullyParsed());
      status = segment->LoadCluster(pos, len);
    }
  }
  EXPECT_GE(live, 2);
}

const Cues* CuesOf(Segment& segment) {
  if (segment.GetCues() == nullptr && segment.GetSeekHead() != nullptr) {
    const SeekHead* sh = segment.GetSeekHead();
    for (int32_t i = 0; i < sh->GetCount(); ++i) {
      long long pos;
      int32_t len;
      if (sh->GetEntry(i)->id == id::kCues) segment.ParseCuesAt(sh->GetEntry(i)->pos, pos, len);
    }
  }
  return segment.GetCues();
}

void LoadAll(Segment& segment) {
  long long pos;
  int32_t len;
  while (segment.LoadCluster(pos, len) == 0) {
  }
}

void ParseAll(const Cluster* pCluster) {
  long long pos;
  int32_t len;
  while (pCluster->Parse(pos, len) == 0) {
  }
}

TEST(CorpusCues, EveryCuePointLeadsToAKeyFrameAtItsTime) {
  int withCues = 0;
  for (const CorpusFile& f : CorpusFiles()) {
    if (!f.Has("cues")) continue;
    SCOPED_TRACE(f.name);
    ++withCues;
    MemReader reader(ReadFileBytes(f.path));

    // The clusters of the linear walk, by position.
    std::unique_ptr<Segment> linear(OpenSegment(reader));
    ASSERT_NE(linear, nullptr);
    LoadAll(*linear);
    ASSERT_TRUE(linear->IsFullyParsed());
    std::vector<long long> positions;
    for (int32_t i = 0; i < linear->GetCount(); ++i)
      positions.push_back(linear->GetLoadedCluster(i)->GetPosition());

    // Seeking happens before the walk: the clusters are preloaded.
    std::unique_ptr<Segment> segment(OpenSegment(reader));
    ASSERT_NE(segment, nullptr);
    const Cues* cues = CuesOf(*segment);
    ASSERT_NE(cues, nullptr);
    while (cues->LoadNextCuePoint()) {
    }
    EXPECT_TRUE(cues->IsFullyParsed());
    ASSERT_GT(cues->GetCount(), 0);

    int32_t visited = 0;
    // From the first cue point (a time before it resolves to it) onwards.
    const CuePoint::TrackPosition* tp0;
    const CuePoint* cp0 = nullptr;
    cues->Find(-1, segment->GetTracks()->GetTrackByIndex(0), cp0, tp0);
    for (const CuePoint* cp = cp0; cp != nullptr; cp = cues->GetNext(cp)) {
      ++visited;
      for (uint32_t t = 0; t < cp->m_track_positions_count; ++t) {
        const CuePoint::TrackPosition& tp = cp->m_track_positions[t];
        const Track* track =
            segment->GetTracks()->GetTrackByNumber(static_cast<uint32_t>(tp.m_track));
        if (track == nullptr) continue;  // a subtitle track's cue
        const Cluster* c = segment->PreloadClusterAt(tp.m_pos);
        ASSERT_NE(c, nullptr);
        EXPECT_LT(c->GetIndex(), 0);
        EXPECT_EQ(segment->PreloadClusterAt(tp.m_pos), c);
        ParseAll(c);
        // A CueBlockNumber names the block; without one (ffmpeg writes
        // none, even for several cue points in one cluster) it is 1 and the
        // block is the track's at the cue's time, which the stream looks for.
        const BlockEntry* e = nullptr;
        int32_t index = static_cast<int32_t>(tp.m_block - 1);
        ASSERT_EQ(c->GetEntry(index, e), 1);
        while (tp.m_block == 1 && (e->GetBlock()->GetTrackNumber() != tp.m_track ||
                                   e->GetBlock()->GetTime(c) != cp->GetTime(segment.get())))
          ASSERT_EQ(c->GetEntry(++index, e), 1);
        EXPECT_EQ(e->GetBlock()->GetTrackNumber(), tp.m_track);
        EXPECT_EQ(e->GetBlock()->GetTime(c), cp->GetTime(segment.get()));
        EXPECT_TRUE(track->VetEntry(e));
        if (track->GetType() == 1) {
          EXPECT_TRUE(e->GetBlock()->IsKey());
        }

        // ParseNext finds what the linear walk found after this cluster.
        size_t k = 0;
        while (k < positions.size() && positions[k] != tp.m_pos) ++k;
        ASSERT_LT(k, positions.size());
        const Cluster* next = nullptr;
        long long pos;
        int32_t len;
        const long long status = segment->ParseNext(c, next, pos, len);
        if (k + 1 < positions.size()) {
          ASSERT_EQ(status, 0);
          EXPECT_EQ(next->GetPosition(), positions[k + 1]);
          const Cluster* again = nullptr;
          EXPECT_EQ(segment->ParseNext(c, again, pos, len), 0);
          EXPECT_EQ(again, next);
        } else {
          EXPECT_EQ(status, 1);
        }
      }
    }
    EXPECT_EQ(visited, cues->GetCount());
    EXPECT_EQ(segment->GetCount(), 0);
    EXPECT_GT(segment->GetPreloadCount(), 0);

    // The walk then reaches every preloaded cluster and loads it in place.
    std::vector<const Cluster*> before;
    for (long long p : positions) before.push_back(segment->PreloadClusterAt(p));
    LoadAll(*segment);
    EXPECT_EQ(segment->GetCount(), linear->GetCount());
    EXPECT_EQ(segment->GetPreloadCount(), 0);
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(segment->GetLoadedCluster(static_cast<int32_t>(i)), before[i]);
      EXPECT_EQ(before[i]->GetIndex(), static_cast<int32_t>(i));
    }
  }
  EXPECT_GE(withCues, 10);
}

// Find over a real index: the last cue point at or before the time, the
// first for earlier times, a position of the asked track.
TEST(CorpusCues, FindGivesTheLastCueAtOrBeforeTheTime) {
  for (const CorpusFile& f : CorpusFiles()) {
    if (!f.Has("cues")) continue;
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    std::unique_ptr<Segment> segment(OpenSegment(reader));
    ASSERT_NE(segment, nullptr);
    const Cues* cues = CuesOf(*segment);
    ASSERT_NE(cues, nullptr);
    while (cues->LoadNextCuePoint()) {
    }
    std::vector<const CuePoint*> all;
    const CuePoint* cp0;
    const CuePoint::TrackPosition* tp0;
    const Track* track0 = segment->GetTracks()->GetTrackByIndex(0);
    cues->Find(-1, track0, cp0, tp0);
    for (const CuePoint* cp = cp0; cp != nullptr; cp = cues->GetNext(cp)) all.push_back(cp);
    ASSERT_EQ(static_cast<int32_t>(all.size()), cues->GetCount());

    for (int32_t ti = 0; ti < segment->GetTracks()->GetTracksCount(); ++ti) {
      const Track* track = segment->GetTracks()->GetTrackByIndex(ti);
      for (const CuePoint* at : all) {
        for (long long delta : {-1LL, 0LL, 1LL}) {
          const long long t = at->GetTime(segment.get()) + delta;
          const CuePoint* want = all[0];
          for (const CuePoint* cp : all)
            if (cp->GetTime(segment.get()) <= t) want = cp;
          const CuePoint* got = nullptr;
          const CuePoint::TrackPosition* tp = nullptr;
          const bool found = cues->Find(t, track, got, tp);
          EXPECT_EQ(got, want) << t;
          EXPECT_EQ(found, want->Find(track) != nullptr);
          if (found) {
            EXPECT_EQ(tp->m_track, track->GetNumber());
          }
        }
      }
    }
  }
}

// Track::Seek over the loaded clusters: for video the last key frame at or
// before the time, for audio a cluster's first block at or before it.
TEST(CorpusTracks, SeekFindsTheBlockToStartFrom) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    std::unique_ptr<Segment> segment(OpenSegment(reader));
    ASSERT_NE(segment, nullptr);
    LoadAll(*segment);
    for (int32_t ti = 0; ti < segment->GetTracks()->GetTracksCount(); ++ti) {
      const Track* track = segment->GetTracks()->GetTrackByIndex(ti);
      SCOPED_TRACE(track->GetNumber());
      // Accepted entries of the track in file order, with their times.
      std::vector<std::pair<long long, const BlockEntry*>> usable;
      for (int32_t c = 0; c < segment->GetCount(); ++c) {
        const Cluster* cl = segment->GetLoadedCluster(c);
        for (const BlockEntry* e = cl->GetFirst(); e != nullptr; e = cl->GetNext(e))
          if (e->GetBlock()->GetTrackNumber() == track->GetNumber() && track->VetEntry(e))
            usable.push_back({e->GetBlock()->GetTime(cl), e});
      }
      const BlockEntry* first = nullptr;
      ASSERT_EQ(track->GetFirst(first), usable.empty() ? 1 : 0);
      if (usable.empty()) continue;
      EXPECT_EQ(first, usable[0].second);

      const long long last = usable.back().first;
      for (long long t : {0LL, last / 3, last / 2, last, last + 1000000000LL}) {
        const BlockEntry* got = nullptr;
        ASSERT_EQ(track->Seek(t, got), 0);
        ASSERT_NE(got, nullptr);
        ASSERT_FALSE(got->EOS());
        const long long gotTime = got->GetBlock()->GetTime(got->GetCluster());
        if (t <= usable[0].first) {
          EXPECT_EQ(got, usable[0].second);
        } else if (track->GetType() == 1) {
          const BlockEntry* want = usable[0].second;
          for (const auto& u : usable)
            if (u.first <= t) want = u.second;
          EXPECT_EQ(got, want) << t;
        } else {
          EXPECT_LE(got->GetCluster()->GetTime(), t);
          EXPECT_TRUE(track->VetEntry(got));
          EXPECT_LE(gotTime, t + 1000000000LL);
        }
      }
    }
  }
}

}  // namespace
