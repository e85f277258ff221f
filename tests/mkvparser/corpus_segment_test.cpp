// The segment headers of every file written by a real muxer: the tracks
// against the muxers' own listing, incremental parsing against the
// whole-file parse, and what the parser reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"
#include "segment_support.hpp"
#include "support/corpus.hpp"
#include "support/frames.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// Parses the EBML header and the segment headers of each corpus file, then checks the result from
// several sides. Open does the common work: the position where EBMLHeader::Parse stops becomes the
// start given to Segment::Create, and ParseHeaders runs on the new segment. The tests then compare
// tracks, info and cues with the listing and tags kept beside the file, or repeat the parse under
// a limited, failing or counting MemReader. The segment goes on reading through the reader it was
// created with, so both travel together here; members are destroyed in reverse order, which ends
// the segment before its reader.
struct Opened {
  std::unique_ptr<MemReader> reader;
  std::unique_ptr<Segment> segment;
  long long headerEnd = 0;
};

// Header and segment of the whole file; failures are reported to the test.
Opened Open(const CorpusFile& f) {
  Opened o;
  o.reader.reset(new MemReader(ReadFileBytes(f.path)));
  EBMLHeader header;
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. Callers therefore have to check segment for null themselves.
  EXPECT_EQ(header.Parse(o.reader.get(), o.headerEnd), 0);
  Segment* s = nullptr;
  EXPECT_EQ(Segment::Create(o.reader.get(), o.headerEnd, s), 0);
  o.segment.reset(s);
  if (s != nullptr) {
    EXPECT_EQ(s->ParseHeaders(), 0);
  }
  return o;
}

TEST(CorpusSegment, TracksAgreeWithTheMuxersListing) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const Opened o = Open(f);
    ASSERT_NE(o.segment, nullptr);
    const Tracks* tracks = o.segment->GetTracks();
    ASSERT_NE(tracks, nullptr);

    // Tracks of other kinds are dropped by the parser.
    std::vector<std::vector<std::string>> expected;
    int listed = 0;
    for (const std::string& line : ReadLines(f.path + ".tracks")) {
      if (line.empty()) continue;
      ++listed;
      std::vector<std::string> fields = Fields(line);
      // Seven fixed columns, then the track's further properties.
      ASSERT_GE(fields.size(), 7u) << line;
      if (fields[1] == "video" || fields[1] == "audio") expected.push_back(fields);
    }
    ASSERT_EQ(std::to_string(listed), f.Tag("tracks"));
    ASSERT_EQ(tracks->GetTracksCount(), static_cast<int32_t>(expected.size()));

    for (int32_t i = 0; i < tracks->GetTracksCount(); ++i) {
      const std::vector<std::string>& e = expected[static_cast<size_t>(i)];
      SCOPED_TRACE("track " + e[0]);
      const Track* t = tracks->GetTrackByIndex(i);
      EXPECT_EQ(std::to_string(t->GetNumber()), e[0]);
      EXPECT_EQ(t->GetType(), e[1] == "video" ? 1 : 2);
      ASSERT_NE(t->GetCodecId(), nullptr);
      EXPECT_EQ(std::string(t->GetCodecId()), e[2]);
      size_t privateSize;
      t->GetCodecPrivate(privateSize);
      EXPECT_EQ(std::to_string(privateSize), e[3]);
      EXPECT_EQ(tracks->GetTrackByNumber(static_cast<uint32_t>(t->GetNumber())), t);
      if (t->GetType() == 1) {
        const VideoTrack* v = static_cast<const VideoTrack*>(t);
        EXPECT_EQ(std::to_string(v->GetWidth()), e[4]);
        EXPECT_EQ(std::to_string(v->GetHeight()), e[5]);
      } else {
        const AudioTrack* a = static_cast<const AudioTrack*>(t);
        EXPECT_EQ(std::to_string(static_cast<long long>(a->GetSamplingRate())), e[4]);
        EXPECT_EQ(static_cast<double>(static_cast<long long>(a->GetSamplingRate())),
                  a->GetSamplingRate());
        EXPECT_EQ(std::to_string(a->GetChannels()), e[5]);
      }
    }

    const SegmentInfo* info = o.segment->GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::to_string(info->GetTimeCodeScale()), f.Tag("timecodescale"));
    ASSERT_NE(info->GetWritingAppAsUTF8(), nullptr);
    EXPECT_EQ(std::string(info->GetWritingAppAsUTF8()).compare(0, 3, "mkv") == 0,
              f.Tag("muxer") == "mkvmerge");
    EXPECT_EQ(o.segment->m_size < 0, f.Has("live"));
    if (!f.Has("live")) {
      EXPECT_GT(o.segment->GetDuration(), 2000000000);
    }
  }
}

TEST(CorpusSegment, CuesAreFoundBeforeTheClustersOrThroughTheSeekHead) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const Opened o = Open(f);
    ASSERT_NE(o.segment, nullptr);
    Segment& s = *o.segment;
    // Checked before ParseCuesAt is called, so cues present at this point can only come from
    // ParseHeaders.
    EXPECT_EQ(s.GetCues() != nullptr, f.Has("cues-front"));

    const SeekHead::Entry* cuesEntry = nullptr;
    if (const SeekHead* h = s.GetSeekHead())
      for (int32_t i = 0; i < h->GetCount(); ++i)
        if (h->GetEntry(i)->id == id::kCues) cuesEntry = h->GetEntry(i);
    if (!f.Has("cues")) {
      EXPECT_EQ(cuesEntry, nullptr);
      continue;
    }
    ASSERT_NE(cuesEntry, nullptr);

    // From nothing available past the headers, as a download would go.
    const long long cuesAt = s.m_start + cuesEntry->pos;
    // Cues in front were already parsed with the headers. For the others, hiding everything past
    // the headers forces ParseCuesAt to ask for its bytes.
    if (!f.Has("cues-front")) o.reader->SetAvailable(s.GetPos());
    long long pos = 0, result;
    int32_t len = 0;
    int calls = 0;
    // Each round reveals exactly up to the end of the range asked for. After ten unsuccessful
    // calls the loop gives up with E_BUFFER_NOT_FULL still in result, so a parser that makes no
    // progress fails the assertion below instead of hanging.
    while ((result = s.ParseCuesAt(cuesEntry->pos, pos, len)) == E_BUFFER_NOT_FULL && ++calls < 10)
      o.reader->SetAvailable(pos + len);
    ASSERT_EQ(result, 0);
    ASSERT_NE(s.GetCues(), nullptr);
    EXPECT_EQ(s.GetCues()->m_element_start, cuesAt);
    EXPECT_LE(s.GetCues()->m_start + s.GetCues()->m_size, o.reader->size());
    EXPECT_EQ(o.reader->reads_beyond_available(), 0);
  }
}

// Every reveal pattern, with the total known and hidden, ends in exactly
// what the whole file gives, and never reads a byte it was not offered.
TEST(CorpusSegment, IncrementalParsingMatchesTheWholeFile) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    long long headerEnd = 0;
    {
      MemReader r(bytes);
      EBMLHeader header;
      ASSERT_EQ(header.Parse(&r, headerEnd), 0);
    }
    for (bool totalKnown : {true, false}) {
      SCOPED_TRACE(totalKnown ? "total known" : "total hidden");
      MemReader whole(bytes);
      whole.SetTotalKnown(totalKnown);
      // The reference is made anew for each setting of totalKnown, so a revealed parse is compared
      // with a whole-file parse that knew just as much about the length.
      const Revealed expected = ParseRevealing(whole, headerEnd, Reveal::kAll);
      ASSERT_EQ(expected.status, 0);
      ASSERT_EQ(expected.fault, "");

      struct Pattern {
        Reveal how;
        uint32_t seed;
      } const patterns[] = {{Reveal::kOneByte, 0},
                            {Reveal::kRandomChunks, 1},
                            {Reveal::kRandomChunks, 2},
                            {Reveal::kNeeded, 0}};
      for (const Pattern& p : patterns) {
        // Keeps the two random runs apart in the trace: seeds 1 and 2 of the same pattern give
        // labels that differ by one.
        SCOPED_TRACE(static_cast<int>(p.how) * 10 + static_cast<int>(p.seed));
        MemReader reader(bytes);
        reader.SetTotalKnown(totalKnown);
        const Revealed got = ParseRevealing(reader, headerEnd, p.how, p.seed);
        EXPECT_EQ(got.fault, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.description, expected.description);
        EXPECT_EQ(reader.reads_beyond_available(), 0);
        // Never asked for more than the headers and the first cluster's id.
        if (p.how == Reveal::kNeeded) {
          // The limit is the furthest byte the whole-file parse had read, as kNeeded reveals only
          // what the parser asks for.
          EXPECT_LE(reader.available(), whole.highest_read_end());
        }
      }
    }
  }
}

// Payloads that header parsing skips are never read: a reader that fails
// inside any of them does not disturb it.
TEST(CorpusSegment, SkippedPayloadsAreNotRead) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    const Opened o = Open(f);
    ASSERT_NE(o.segment, nullptr);
    const Segment& s = *o.segment;

    int skipped = 0;
    for (long long pos = s.m_start; pos < s.GetPos();) {
      long long id, size;
      int32_t headerLen;
      ASSERT_EQ(ReadElementHeader(o.reader.get(), pos, s.GetPos(), id, size, headerLen), 0);
      const uint32_t kind = static_cast<uint32_t>(id);
      const long long payload = pos + headerLen;
      pos = payload + size;
      if (kind == id::kInfo || kind == id::kTracks || size == 0) continue;
      if (kind == id::kSeekHead && s.GetSeekHead()->m_start == payload) continue;
      ++skipped;
      for (long long at : {payload, payload + size / 2, payload + size - 1}) {
        SCOPED_TRACE(at);
        MemReader reader(ReadFileBytes(f.path));
        reader.FailReadsAt(at, -99);
        Segment* created = nullptr;
        ASSERT_EQ(Segment::Create(&reader, o.headerEnd, created), 0);
        std::unique_ptr<Segment> again(created);
        EXPECT_EQ(again->ParseHeaders(), 0);
      }
    }
    // Only GStreamer's files hold nothing but Info and Tracks before their
    // clusters.
    if (f.Tag("muxer") != "gstreamer") {
      EXPECT_GT(skipped, 0)
          << "a file of another muxer has a Void, Tags or Cues before its clusters";
    }
  }
}

// The figures the header parse costs on the largest corpus file.
TEST(CorpusSegment, ReadCostOnTheLargestFile) {
  CorpusFile largest;
  // Below any real size, so the first file is taken even if empty; the assertion after the loop
  // then rejects an empty corpus and an empty largest file alike.
  long long largestSize = -1;
  for (const CorpusFile& f : CorpusFiles()) {
    const long long size = static_cast<long long>(ReadFileBytes(f.path).size());
    if (size > largestSize) {
      largestSize = size;
      largest = f;
    }
  }
  ASSERT_GT(largestSize, 0);
  const Opened o = Open(largest);
  ASSERT_NE(o.segment, nullptr);

  MemReader reader(ReadFileBytes(largest.path));
  Segment* created = nullptr;
  ASSERT_EQ(Segment::Create(&reader, o.headerEnd, created), 0);
  std::unique_ptr<Segment> s(created);
  // Leaves the reads made by Segment::Create out of the figures.
  reader.ResetCounters();
  ASSERT_EQ(s->ParseHeaders(), 0);
  std::printf("ParseHeaders on %s (%lld bytes, headers end at %lld): %lld Read calls, %lld bytes\n",
              largest.name.c_str(), largestSize, s->GetPos(), reader.read_calls(),
              reader.bytes_requested());
  RecordProperty("read_calls", std::to_string(reader.read_calls()));
  RecordProperty("bytes_requested", std::to_string(reader.bytes_requested()));
  // The first cluster's id is the last thing looked at.
  EXPECT_LE(reader.highest_read_end(), s->GetPos() + 4);
  size_t privateBytes = 0;
  for (int32_t i = 0; i < s->GetTracks()->GetTracksCount(); ++i) {
    size_t n;
    s->GetTracks()->GetTrackByIndex(i)->GetCodecPrivate(n);
    privateBytes += n;
  }
  // Codec private data is read once, in one call; the rest are headers and
  // small values.
  EXPECT_LT(reader.bytes_requested(), static_cast<long long>(privateBytes) + 2000);
}

}  // namespace
