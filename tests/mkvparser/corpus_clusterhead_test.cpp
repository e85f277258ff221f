// Cluster heads over every file written by a real muxer: each cluster the
// linear walk loads is found by its head from before it, from inside the
// cluster before it and from the end of the file, and plays on from there as
// the walk plays it, whatever the availability of the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cluster_support.hpp"
#include "clusterhead_support.hpp"
#include "mkvparser/mkvparser.hpp"
#include "support/corpus.hpp"
#include "support/frames.hpp"
#include "support/memreader.hpp"
#include "tools/md5.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// A cluster as the linear walk knows it, and the head that stands for it.
struct Walked {
  const Cluster* cluster;
  long long at;  // absolute
  std::string head;
};

std::string HeadOf(long long pos, long long timecode, long long size) {
  Found f;
  f.head = {pos, timecode, size};
  return Str(f);
}

// Every cluster of the whole file's linear walk; the head's size is the
// cluster's unless its size field holds the unknown value.
std::vector<Walked> Walk(MemReader& reader, Segment& segment) {
  long long pos;
  int32_t len;
  while (segment.LoadCluster(pos, len) == 0) {
  }
  EXPECT_TRUE(segment.IsFullyParsed());
  std::vector<Walked> out;
  for (int32_t i = 0; i < segment.GetCount(); ++i) {
    const Cluster* c = segment.GetLoadedCluster(i);
    while (c->Parse(pos, len) == 0) {
    }
    const long long at = c->m_element_start;
    unsigned char id[4];
    EXPECT_EQ(reader.Read(at, 4, id), 0);
    EXPECT_EQ(std::vector<unsigned char>(id, id + 4),
              (std::vector<unsigned char>{0x1F, 0x43, 0xB6, 0x75}));
    int32_t sizeLen;
    const long long size = ReadVint(&reader, at + 4, sizeLen);
    const bool bUnknown = IsUnknownSize(size, sizeLen);
    out.push_back(
        {c, at, HeadOf(c->GetPosition(), c->GetTimeCode(), bUnknown ? -1 : c->m_element_size)});
  }
  return out;
}

// The frames of a cluster, as mkvdump lists them.
std::vector<std::string> Frames(MemReader& reader, const Cluster* c) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < c->GetEntryCount(); ++i) {
    const BlockEntry* e;
    EXPECT_EQ(c->GetEntry(i, e), 1);
    const Block* b = e->GetBlock();
    for (int32_t f = 0; f < b->GetFrameCount(); ++f) {
      const Block::Frame& frame = b->GetFrame(f);
      std::vector<unsigned char> bytes(static_cast<size_t>(frame.len));
      EXPECT_EQ(reader.Read(frame.pos, frame.len, bytes.data()), 0);
      out.push_back(FrameLine(c, b, f, Md5Hex(bytes.data(), bytes.size())));
    }
  }
  return out;
}

std::string Describe(const Cluster* c) {
  return std::to_string(c->GetPosition()) + " " + std::to_string(c->m_element_size) + " " +
         std::to_string(c->GetTimeCode()) + " " + std::to_string(c->GetEntryCount());
}

// Where searches for the cluster at k start: just before it, a little
// before, and inside the cluster before it (its header, the middle of its
// payload); before the first, at the end of the headers.
std::vector<long long> Froms(const std::vector<Walked>& walked, size_t k, long long headersEnd) {
  const long long at = walked[k].at;
  if (k == 0) return {headersEnd, at - 1};
  const long long prev = walked[k - 1].at;
  return {at - 1, at - 16 > prev ? at - 16 : prev + 1, prev + 1, prev + (at - prev) / 2};
}

TEST(CorpusClusterHeads, EveryClusterIsFoundFromBeforeIt) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    std::unique_ptr<Segment> linear(OpenSegment(reader));
    ASSERT_NE(linear, nullptr);
    const std::vector<Walked> walked = Walk(reader, *linear);
    ASSERT_GE(walked.size(), 2u);
    // As a seek before the walk has begun finds them.
    std::unique_ptr<Segment> segment(OpenSegment(reader));
    ASSERT_NE(segment, nullptr);
    const long long total = reader.size();

    int mismatches = 0;
    for (size_t k = 0; k < walked.size() && mismatches < 5; ++k) {
      const long long at = walked[k].at;
      const std::string& want = walked[k].head;
      std::vector<std::string> got;
      Found read;
      read.status = segment->ReadClusterHead(at, read.head, read.pos, read.len);
      got.push_back(Str(read));
      for (long long from : Froms(walked, k, segment->GetPos())) {
        got.push_back(Str(SearchOnce(*segment, Search::kFirst, from, at + 1)));
        got.push_back(Str(SearchOnce(*segment, Search::kFirst, from, total)));
      }
      const long long below = k == 0 ? segment->m_start : walked[k - 1].at + 1;
      got.push_back(Str(SearchOnce(*segment, Search::kLast, below, at + 1)));
      const std::vector<std::string> expected(got.size(), want);
      if (got != expected) {
        ++mismatches;
        EXPECT_EQ(got, expected) << "cluster " << k << " at " << at;
      }
      // The walk's own segment gives the same heads.
      read.status = linear->ReadClusterHead(at, read.head, read.pos, read.len);
      EXPECT_EQ(Str(read), want);
    }
    EXPECT_EQ(Str(SearchOnce(*segment, Search::kLast, segment->m_start, total)),
              walked.back().head);
    EXPECT_EQ(SearchOnce(*segment, Search::kFirst, walked.back().at + 1, total).status, 1);
  }
}

// From a cluster found by its head, preloaded, parsed and followed with
// ParseNext: the same clusters and frames as the linear walk from there on.
TEST(CorpusClusterHeads, AFoundClusterPlaysOnAsTheWalkDoes) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    std::unique_ptr<Segment> linear(OpenSegment(reader));
    ASSERT_NE(linear, nullptr);
    const std::vector<Walked> walked = Walk(reader, *linear);
    ASSERT_GE(walked.size(), 2u);

    for (size_t k : {size_t{1}, walked.size() / 2, walked.size() - 1}) {
      SCOPED_TRACE("from cluster " + std::to_string(k));
      std::vector<std::string> want, got;
      for (size_t i = k; i < walked.size(); ++i) {
        want.push_back(Describe(walked[i].cluster));
        for (const std::string& line : Frames(reader, walked[i].cluster)) want.push_back(line);
      }

      std::unique_ptr<Segment> segment(OpenSegment(reader));
      ASSERT_NE(segment, nullptr);
      const long long prev = walked[k - 1].at;
      ClusterHead head;
      long long pos;
      int32_t len;
      ASSERT_EQ(
          segment->FindClusterHead(prev + (walked[k].at - prev) / 2, reader.size(), head, pos, len),
          0);
      const Cluster* c = segment->PreloadClusterAt(head.pos);
      ASSERT_NE(c, nullptr);
      for (size_t n = 0; n <= walked.size(); ++n) {
        long long status;
        while ((status = c->Parse(pos, len)) == 0) {
        }
        ASSERT_EQ(status, 1);
        got.push_back(Describe(c));
        for (const std::string& line : Frames(reader, c)) got.push_back(line);
        const Cluster* next = nullptr;
        status = segment->ParseNext(c, next, pos, len);
        if (status == 1) break;
        ASSERT_EQ(status, 0);
        c = next;
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Windows of the search over a real file revealed in several patterns, the
// bytes before the window out of reach: the answers of the whole file.
TEST(CorpusClusterHeads, SameAnswersWhateverTheAvailability) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    MemReader reader(bytes);
    std::unique_ptr<Segment> linear(OpenSegment(reader));
    ASSERT_NE(linear, nullptr);
    const std::vector<Walked> walked = Walk(reader, *linear);
    ASSERT_GE(walked.size(), 2u);
    const size_t k = walked.size() / 2;
    const long long at = walked[k].at;
    const long long prev = walked[k - 1].at;
    const long long total = reader.size();
    struct Window {
      Search which;
      long long from, stop;
      const char* what;
    } const windows[] = {
        {Search::kFirst, at - 40, at + 1, "just before a cluster, ending in its head"},
        {Search::kFirst, prev + (at - prev) / 2, total, "from inside the cluster before"},
        {Search::kLast, std::min(std::max(total - 20000, prev), walked.back().at), total,
         "the file's tail"},
        {Search::kLast, prev + 1, at + 1, "the cluster before, up to the head"},
    };
    for (bool totalKnown : {true, false}) {
      std::unique_ptr<Segment> segment(OpenSegment(reader));
      ASSERT_NE(segment, nullptr);
      reader.SetTotalKnown(totalKnown);
      for (const Window& w : windows) {
        const Found whole = SearchOnce(*segment, w.which, w.from, w.stop);
        if (totalKnown) {
          EXPECT_EQ(whole.status, 0) << w.what;
        }
        for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
          // One byte at a time is for the short windows.
          if (how == Reveal::kOneByte && w.stop - w.from > 2000) continue;
          SCOPED_TRACE(std::string(w.what) + ", reveal " + std::to_string(static_cast<int>(how)) +
                       (totalKnown ? "" : ", total hidden"));
          const Searched got = SearchRevealing(reader, *segment, w.which, w.from, w.stop, how,
                                               static_cast<uint32_t>(bytes.size()));
          EXPECT_EQ(got.fault, "");
          EXPECT_EQ(Str(got.found), Str(whole));
        }
      }
      reader.SetTotalKnown(true);
    }
  }
}

}  // namespace
