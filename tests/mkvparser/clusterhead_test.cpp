// Cluster heads: telling a cluster's start from bytes that only look like
// one, and the searches for the first and the last head in a window, over
// exact byte fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "clusterhead_support.hpp"
#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

const uint32_t kTags = 0x1254C367;
const uint32_t kCRC32 = 0xBF;
const uint32_t kPosition = 0xA7;
const uint32_t kPrevSize = 0xAB;
const uint32_t kSilentTracks = 0x5854;
const uint32_t kSilentTrackNumber = 0x58D7;

Bytes SB(uint64_t track, int16_t tc, const Bytes& data = {7, 7}) {
  return Element(
      sid::kSimpleBlock,
      Cat({Vint(track), {static_cast<uint8_t>(tc >> 8), static_cast<uint8_t>(tc)}, {0x80}, data}));
}

Bytes TC(uint64_t value) {
  return UInt(sid::kTimecode, value);
}

Bytes Void(size_t n) {
  return Element(sid::kVoid, Bytes(n, 0));
}

Bytes ClusterOf(uint64_t timecode, const Bytes& blocks) {
  return Element(sid::kCluster, TC(timecode) + blocks);
}

Bytes UnknownClusterOf(uint64_t timecode, const Bytes& blocks) {
  return UnknownSizeElement(sid::kCluster, TC(timecode) + blocks);
}

// Where a candidate's head ends: just after the first block's id.
struct Candidate {
  Bytes bytes;
  long long headLen;
  long long size;  // as the head tells it: the element's, or -1
};

Candidate Known(const Bytes& children, const Bytes& blocks) {
  const Bytes payload = children + blocks;
  const Bytes element = Element(sid::kCluster, payload);
  const long long header = static_cast<long long>(element.size() - payload.size());
  return {element, header + static_cast<long long>(children.size()) + 1,
          static_cast<long long>(element.size())};
}

Candidate Unknown(const Bytes& children, const Bytes& blocks, int sizeLen = 8) {
  const Bytes element = UnknownSizeElement(sid::kCluster, children + blocks, sizeLen);
  return {element, 4 + sizeLen + static_cast<long long>(children.size()) + 1, -1};
}

// The index of the n-th occurrence of the Cluster id's bytes in b.
long long IdAt(const Bytes& b, int n) {
  const Bytes id = Id(sid::kCluster);
  for (size_t i = 0; i + 4 <= b.size(); ++i)
    if (std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(i)) && n-- == 0)
      return static_cast<long long>(i);
  return -1;
}

// EBML header, then a segment (of known size unless told otherwise) holding
// info, one video track and the body; the file may be cut short.
struct Fixture {
  std::unique_ptr<MemReader> reader;
  std::unique_ptr<Segment> segment;
  long long body = 0;  // absolute position of the body

  explicit Fixture(const Bytes& b, bool knownSize = true, size_t cut = 0) {
    const Bytes headers =
        Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000)) +
        Element(sid::kTracks,
                Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1),
                                               Str(sid::kCodecID, "V_VP8"),
                                               Element(sid::kVideo, UInt(sid::kPixelWidth, 8))})));
    Bytes file = EbmlHeader() + (knownSize ? Element(sid::kSegment, headers + b, 8)
                                           : UnknownSizeElement(sid::kSegment, headers + b));
    body = static_cast<long long>(file.size() - b.size());
    file.resize(file.size() - cut);
    reader.reset(new MemReader(file));
    EBMLHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Parse(reader.get(), pos), 0);
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Create(reader.get(), pos, s), 0);
    segment.reset(s);
    EXPECT_EQ(s->ParseHeaders(), 0);
  }

  Found Read(long long at) const {
    Found f;
    f.status = segment->ReadClusterHead(at, f.head, f.pos, f.len);
    return f;
  }

  std::vector<long long> LoadAll() {
    std::vector<long long> out;
    long long pos;
    int32_t len;
    do out.push_back(segment->LoadCluster(pos, len));
    while (out.back() == 0 && out.size() < 100);
    return out;
  }
};

std::string Head(long long pos, long long timecode, long long size) {
  Found f;
  f.head = {pos, timecode, size};
  return Str(f);
}

void ParseToTheEnd(const Cluster* c) {
  long long pos;
  int32_t len;
  long long status;
  while ((status = c->Parse(pos, len)) == 0) {
  }
  EXPECT_EQ(status, 1);
}

TEST(ClusterHead, ReadTellsAHeadFromOtherBytes) {
  const Bytes block = SB(1, 0);
  const Bytes next = ClusterOf(9, block);
  const long long bound = LLONG_MAX / 1000000 - 32768;
  // A Void that brings the head to exactly kMaxClusterHead bytes: cluster id,
  // 2-byte size, Void header of 3, Timecode of 3, the block's id.
  const size_t fill = kMaxClusterHead - 13;
  ASSERT_EQ(Known(Void(fill) + TC(5), block).headLen, kMaxClusterHead);
  struct Case {
    const char* name;
    Candidate cluster;
    Bytes after;
    long long status;
    long long timecode;
  } const cases[] = {
      {"timecode then a SimpleBlock", Known(TC(5), block), next, 0, 5},
      {"timecode then a BlockGroup",
       Known(TC(5), Element(sid::kBlockGroup, Element(sid::kBlock, {0x81, 0, 0, 0, 9}))), next, 0,
       5},
      {"CRC-32 first", Known(Bin(kCRC32, {1, 2, 3, 4}) + TC(5), block), next, 0, 5},
      {"Void first", Known(Void(3) + TC(5), block), next, 0, 5},
      {"previous size and position after the timecode",
       Known(TC(5) + UInt(kPrevSize, 21387) + UInt(kPosition, 300), block), next, 0, 5},
      {"every child a cluster holds before its blocks",
       Known(Bin(kCRC32, {1, 2, 3, 4}) + Void(1) +
                 Element(kSilentTracks, UInt(kSilentTrackNumber, 2)) + TC(5) + UInt(kPosition, 3) +
                 Void(0),
             block),
       next, 0, 5},
      {"an empty timecode is 0", Known(Element(sid::kTimecode, {}), block), next, 0, 0},
      {"timecode at the bound", Known(TC(static_cast<uint64_t>(bound)), block), next, 0, bound},
      {"unknown size", Unknown(TC(5), block), next, 0, 5},
      {"unknown size in one byte", Unknown(TC(5), block, 1), next, 0, 5},
      {"a head of the largest span", Known(Void(fill) + TC(5), block), next, 0, 5},

      {"timecode one past the bound", Known(TC(static_cast<uint64_t>(bound) + 1), block), next,
       E_BAD_FORMAT, 0},
      {"timecode of 9 bytes", Known(Element(sid::kTimecode, Bytes(9, 1)), block), next,
       E_BAD_FORMAT, 0},
      {"timecode of eight bytes 0xFF", Known(Element(sid::kTimecode, Bytes(8, 0xFF)), block), next,
       E_BAD_FORMAT, 0},
      {"no timecode", Known({}, block), next, E_BAD_FORMAT, 0},
      {"timecode after the first block", Known({}, block + TC(5)), next, E_BAD_FORMAT, 0},
      {"two timecodes", Known(TC(5) + TC(6), block), next, E_BAD_FORMAT, 0},
      {"another element before the block", Known(TC(5) + Element(kTags, {1}), block), next,
       E_BAD_FORMAT, 0},
      {"a Cues id before the block", Known(TC(5) + Element(sid::kCues, {1}), block), next,
       E_BAD_FORMAT, 0},
      {"a child of unknown size", Known(TC(5) + UnknownSizeElement(sid::kVoid, {}), block), next,
       E_BAD_FORMAT, 0},
      {"a child past the cluster's end", Known(TC(5) + LyingElement(sid::kVoid, 20, {}), {}),
       block + next, E_BAD_FORMAT, 0},
      {"no block before the cluster's end", Known(TC(5) + Void(2), {}), next, E_BAD_FORMAT, 0},
      {"unknown size, the next cluster before a block", Unknown(TC(5), {}), next, E_BAD_FORMAT, 0},
      {"size 0", Known({}, {}), next, E_BAD_FORMAT, 0},
      {"size past the segment",
       {LyingElement(sid::kCluster, 1000, TC(5) + block), 0, 0},
       next,
       E_BAD_FORMAT,
       0},
      {"the id stored in 8 bytes",
       {Cat({{0x01, 0x00, 0x00, 0x00, 0x0F, 0x43, 0xB6, 0x75}, Vint(11), TC(5), block}), 0, 0},
       next,
       E_BAD_FORMAT,
       0},
      {"a head one byte past the largest span", Known(Void(fill + 1) + TC(5), block), next,
       E_BAD_FORMAT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.cluster.bytes + c.after);
    f.reader->ResetCounters();
    const Found got = f.Read(f.body);
    const long long off = f.body - f.segment->m_start;
    EXPECT_LE(f.reader->highest_read_end(), f.body + kMaxClusterHead);
    EXPECT_EQ(Str(f.Read(f.body)), Str(got));
    if (c.status != 0) {
      EXPECT_EQ(got.status, c.status);
      continue;
    }
    EXPECT_EQ(Str(got), Head(off, c.timecode, c.cluster.size));
    // Nothing past the first block's id is read.
    EXPECT_EQ(f.reader->highest_read_end(), f.body + c.cluster.headLen);
    // The cluster the head stands for loads with the same time and size.
    const Cluster* cl = f.segment->PreloadClusterAt(got.head.pos);
    ASSERT_NE(cl, nullptr);
    long long pos;
    int32_t len;
    EXPECT_EQ(cl->Load(pos, len), 0);
    EXPECT_EQ(cl->GetTimeCode(), c.timecode);
    EXPECT_EQ(cl->m_element_size, c.cluster.size);
  }
}

// The id's bytes in a frame, with other bytes after them: each breaks the
// head at another point, and the real cluster after the frame is found.
TEST(ClusterHead, AnIdInAFrameIsPassedOver) {
  const Bytes id = Id(sid::kCluster);
  const struct Case {
    const char* name;
    Bytes after;
  } cases[] = {
      {"a size past the segment", {0x42, 0x99, 0x13}},
      {"a zero byte for a size", {0x00, 0x81}},
      {"an id no cluster holds", {0x86, 0x42, 0x86, 0x81, 0x01}},
      {"a timecode, then no block", {0x86, 0xE7, 0x81, 0x05, 0x42, 0x86, 0x81}},
      {"a timecode whose size crosses the cluster", {0x84, 0xE7, 0x88, 0x05}},
      {"the frame's end", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes first = ClusterOf(0, SB(1, 0, Bytes{1} + id + c.after));
    Fixture f(first + ClusterOf(1, SB(1, 0)));
    const long long fake = f.body + IdAt(first, 1);
    EXPECT_EQ(f.Read(fake).status, E_BAD_FORMAT);
    const long long second = f.body + static_cast<long long>(first.size()) - f.segment->m_start;
    for (long long from : {fake - 1, fake, fake + 1})
      EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kFirst, from, f.reader->size())),
                Head(second, 1, static_cast<long long>(ClusterOf(1, SB(1, 0)).size())));
    EXPECT_EQ(SearchOnce(*f.segment, Search::kLast, f.body + 1, f.segment->m_start + second).status,
              1);
  }
}

// A file that ends inside a head: no head once the end is known; until
// then, the bytes past the end are asked for.
TEST(ClusterHead, AHeadCutByTheEndOfTheFile) {
  const Bytes first = ClusterOf(0, SB(1, 0));
  const Candidate last = Known(Bin(kCRC32, {1, 2, 3, 4}) + TC(300), SB(1, 0, Bytes(20, 1)));
  const Bytes body = first + last.bytes;
  const long long tail = static_cast<long long>(last.bytes.size());
  for (long long kept = 1; kept < tail; ++kept) {
    SCOPED_TRACE(std::to_string(kept) + " bytes of the last cluster");
    Fixture f(body, true, static_cast<size_t>(tail - kept));
    const long long at = f.body + static_cast<long long>(first.size());
    const Found whole = f.Read(at);
    const Found found = SearchOnce(*f.segment, Search::kLast, f.body, f.reader->size());
    f.reader->SetTotalKnown(false);
    const Found live = f.Read(at);
    if (kept >= last.headLen) {
      // The cluster is cut, its head is not: a cut file's last cluster is found.
      EXPECT_EQ(Str(whole), Head(at - f.segment->m_start, 300, last.size));
      EXPECT_EQ(Str(live), Str(whole));
      EXPECT_EQ(Str(found), Str(whole));
    } else {
      EXPECT_EQ(whole.status, E_BAD_FORMAT);
      EXPECT_EQ(Str(found),
                Head(f.body - f.segment->m_start, 0, static_cast<long long>(first.size())));
      // Until the end is known, the head's bytes may still come.
      EXPECT_EQ(live.status, E_BUFFER_NOT_FULL);
      EXPECT_GE(live.pos, at);
      EXPECT_GT(live.pos + live.len, f.reader->size());
    }
  }
}

TEST(ClusterHead, ArgumentsAndPositionsOutsideTheSegment) {
  Fixture f(ClusterOf(0, SB(1, 0)));
  ClusterHead head{-7, -7, -7};
  long long pos;
  int32_t len;
  EXPECT_EQ(f.segment->ReadClusterHead(-1, head, pos, len), E_PARSE_FAILED);
  EXPECT_EQ(f.segment->FindClusterHead(-1, 100, head, pos, len), E_PARSE_FAILED);
  EXPECT_EQ(f.segment->FindLastClusterHead(-1, 100, head, pos, len), E_PARSE_FAILED);
  // Before the segment's payload, in the headers, at and past the end.
  for (long long at :
       {0LL, f.segment->m_start - 1, f.segment->m_start, f.reader->size(), f.reader->size() + 10})
    EXPECT_EQ(f.Read(at).status, E_BAD_FORMAT) << at;
  // Windows that hold no id.
  for (Search which : {Search::kFirst, Search::kLast}) {
    EXPECT_EQ(SearchOnce(*f.segment, which, f.body, f.body).status, 1);
    EXPECT_EQ(SearchOnce(*f.segment, which, f.body + 1, f.body).status, 1);
    EXPECT_EQ(SearchOnce(*f.segment, which, f.body + 1, f.reader->size() + 100).status, 1);
    EXPECT_EQ(Str(SearchOnce(*f.segment, which, 0, f.body + 1)),
              Head(f.body - f.segment->m_start, 0, f.reader->size() - f.body));
  }
  EXPECT_EQ(head.pos, -7);
}

// Bodies with clusters of known and of unknown size, bytes that look like an
// id in a frame, an empty cluster and another element between them: the
// heads the searches must find, relative to the body.
struct Layout {
  const char* name;
  Bytes body;
  std::vector<long long> heads;
  std::vector<long long> timecodes;
  std::vector<long long> sizes;
};

std::vector<Layout> Layouts() {
  const Bytes lookalike = Bytes{1} + Id(sid::kCluster) + Bytes{0x86, 0xE7, 0x81, 0x05, 0x42};
  const Bytes crc = Bin(kCRC32, {9, 9, 9, 9});
  std::vector<Layout> out;
  {
    const Bytes a = ClusterOf(0, SB(1, 0, lookalike) + SB(1, 3));
    const Bytes empty = ClusterOf(1, Void(2));
    const Bytes tags = Element(kTags, Id(sid::kCluster));
    const Bytes b = Element(sid::kCluster, crc + TC(2) + SB(1, 0));
    const Bytes c = Element(sid::kCluster, TC(3) + UInt(kPrevSize, 40) + SB(1, 0) + SB(1, 5));
    const long long offB = static_cast<long long>(a.size() + empty.size() + tags.size());
    out.push_back({"known sizes",
                   Cat({a, empty, tags, b, c}),
                   {0, offB, offB + static_cast<long long>(b.size())},
                   {0, 2, 3},
                   {static_cast<long long>(a.size()), static_cast<long long>(b.size()),
                    static_cast<long long>(c.size())}});
  }
  {
    // Within a cluster of unknown size the Tags is one more child.
    const Bytes a = UnknownClusterOf(0, SB(1, 0, lookalike) + SB(1, 3));
    const Bytes tags = Element(kTags, Id(sid::kCluster));
    const Bytes b = UnknownSizeElement(sid::kCluster, crc + TC(2) + SB(1, 0));
    const Bytes c =
        UnknownSizeElement(sid::kCluster, TC(3) + UInt(kPrevSize, 40) + SB(1, 0) + SB(1, 5));
    const long long offB = static_cast<long long>(a.size() + tags.size());
    out.push_back({"unknown sizes",
                   Cat({a, tags, b, c}),
                   {0, offB, offB + static_cast<long long>(b.size())},
                   {0, 2, 3},
                   {-1, -1, -1}});
  }
  return out;
}

// Every window of the file: the first search gives the first head whose id
// starts in it, the last search the last one, including heads that cross
// the window's end.
TEST(ClusterHead, SearchesFindTheFirstAndTheLastHeadOfEveryWindow) {
  for (const Layout& l : Layouts()) {
    SCOPED_TRACE(l.name);
    Fixture f(l.body);
    const long long size = f.reader->size();
    std::string mismatches;
    int count = 0;
    for (long long from = 0; from <= size; ++from) {
      for (long long stop = from; stop <= size + 4; ++stop) {
        std::string first = "1", last = "1";
        for (size_t k = 0; k < l.heads.size(); ++k) {
          const long long at = f.body + l.heads[k];
          if (at < from || at >= stop) continue;
          const std::string head = Head(at - f.segment->m_start, l.timecodes[k], l.sizes[k]);
          if (first == "1") first = head;
          last = head;
        }
        const std::string got[] = {Str(SearchOnce(*f.segment, Search::kFirst, from, stop)),
                                   Str(SearchOnce(*f.segment, Search::kLast, from, stop))};
        if ((got[0] != first || got[1] != last) && ++count <= 5)
          mismatches += "[" + std::to_string(from) + ", " + std::to_string(stop) + "): " + got[0] +
                        " / " + got[1] + " where " + first + " / " + last + "\n";
      }
    }
    EXPECT_EQ(mismatches, "");
    EXPECT_EQ(count, 0);
    for (size_t k = 0; k < l.heads.size(); ++k) EXPECT_EQ(f.Read(f.body + l.heads[k]).status, 0);
  }
}

// Bytes revealed in many patterns, the bytes before the window out of reach:
// the same answers as over the whole file, every request within its bounds.
TEST(ClusterHead, SameAnswersWhateverTheAvailability) {
  for (const Layout& l : Layouts()) {
    SCOPED_TRACE(l.name);
    for (bool totalKnown : {true, false}) {
      Fixture f(l.body);
      f.reader->SetTotalKnown(totalKnown);
      const long long size = f.reader->size();
      std::vector<std::pair<long long, long long>> windows = {
          {0, size}, {f.body + 1, size}, {f.body + 1, size + 50}, {f.body + 20, f.body + 40}};
      for (long long h : l.heads) {
        windows.push_back({f.body + h - 1, f.body + h + 1});
        windows.push_back({f.body + h + 1, size});
      }
      for (const auto& w : windows) {
        for (Search which : {Search::kFirst, Search::kLast}) {
          const Found whole = SearchOnce(*f.segment, which, w.first, w.second);
          for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
            SCOPED_TRACE("[" + std::to_string(w.first) + ", " + std::to_string(w.second) + ") " +
                         (which == Search::kFirst ? "first" : "last") + " reveal " +
                         std::to_string(static_cast<int>(how)) +
                         (totalKnown ? "" : " total hidden"));
            const Searched got = SearchRevealing(*f.reader, *f.segment, which, w.first, w.second,
                                                 how, static_cast<uint32_t>(w.first));
            EXPECT_EQ(got.fault, "");
            EXPECT_EQ(Str(got.found), Str(whole));
          }
        }
      }
    }
  }
}

// A frame may hold bytes that make a whole head: only a walk that has been
// there knows them for a frame.
TEST(ClusterHead, WhereTheWalkHasBeenOnlyItsClustersAreHeads) {
  const Bytes fake = ClusterOf(7, SB(1, 0));
  const Bytes a = ClusterOf(0, SB(1, 0, Bytes{1} + fake));
  const Bytes b = ClusterOf(1, SB(1, 0));
  const Bytes c = ClusterOf(2, SB(1, 0));
  Fixture f(a + b + c);
  const long long fakeAt = f.body + IdAt(a, 1);
  const long long offB = f.body + static_cast<long long>(a.size()) - f.segment->m_start;
  const long long offC = offB + static_cast<long long>(b.size());
  const std::string headB = Head(offB, 1, static_cast<long long>(b.size()));
  EXPECT_EQ(Str(f.Read(fakeAt)),
            Head(fakeAt - f.segment->m_start, 7, static_cast<long long>(fake.size())));
  EXPECT_EQ(SearchOnce(*f.segment, Search::kFirst, f.body + 1, f.reader->size()).head.pos,
            fakeAt - f.segment->m_start);

  long long pos;
  int32_t len;
  ASSERT_EQ(f.segment->LoadCluster(pos, len), 0);  // the first cluster only
  EXPECT_EQ(f.Read(fakeAt).status, E_BAD_FORMAT);
  EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kFirst, f.body + 1, f.reader->size())), headB);
  EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kLast, f.body, f.segment->m_start + offB)),
            Head(f.body - f.segment->m_start, 0, static_cast<long long>(a.size())));
  EXPECT_EQ(f.Read(f.body).status, 0);

  EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 1}));
  EXPECT_EQ(f.Read(fakeAt).status, E_BAD_FORMAT);
  EXPECT_EQ(f.segment->PreloadClusterAt(fakeAt - f.segment->m_start), nullptr);
  EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kFirst, f.body + 1, f.reader->size())), headB);
  EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kLast, f.body, f.reader->size())),
            Head(offC, 2, static_cast<long long>(c.size())));
}

// A cluster found by its head joins the segment's index as a cue-guided seek
// would have it: preloaded, parsed, followed to the end, then loaded in place.
TEST(ClusterHead, AFoundClusterPlaysOnToTheEnd) {
  for (const Layout& l : Layouts()) {
    SCOPED_TRACE(l.name);
    Fixture f(l.body);
    ClusterHead head;
    long long pos;
    int32_t len;
    ASSERT_EQ(f.segment->FindClusterHead(f.body + 1, f.reader->size(), head, pos, len), 0);
    ASSERT_EQ(head.pos, f.body + l.heads[1] - f.segment->m_start);
    const Cluster* c = f.segment->PreloadClusterAt(head.pos);
    ASSERT_NE(c, nullptr);
    std::vector<const Cluster*> played;
    std::vector<std::string> seen;
    for (;;) {
      ParseToTheEnd(c);
      played.push_back(c);
      seen.push_back(std::to_string(c->GetPosition()) + " " + std::to_string(c->GetTimeCode()) +
                     " " + std::to_string(c->GetEntryCount()));
      const Cluster* next = nullptr;
      const long long status = f.segment->ParseNext(c, next, pos, len);
      if (status == 1) break;
      ASSERT_EQ(status, 0);
      c = next;
    }
    const long long base = f.body - f.segment->m_start;
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(base + l.heads[1]) + " 2 1",
                                              std::to_string(base + l.heads[2]) + " 3 2"}));
    EXPECT_EQ(played[0]->m_element_size,
              l.heads[2] - l.heads[1]);  // measured when unknown
    EXPECT_EQ(f.LoadAll(), (std::vector<long long>{0, 0, 0, 1}));
    EXPECT_EQ(f.segment->GetLoadedCluster(1), played[0]);
    EXPECT_EQ(f.segment->GetLoadedCluster(2), played[1]);
  }
}

// Frames larger than what a scan reads at once: an id that straddles two of
// its reads is found, scanning up and scanning down.
TEST(ClusterHead, AnIdAcrossTheScansReadsIsFound) {
  const Bytes a = ClusterOf(0, SB(1, 0, Bytes(9000, 0x1F)));
  const Bytes b = ClusterOf(1, SB(1, 0, Bytes(9000, 0x75)));
  const Bytes c = ClusterOf(2, SB(1, 0));
  Fixture f(a + b + c);
  const long long atB = f.body + static_cast<long long>(a.size());
  const std::string headB = Head(atB - f.segment->m_start, 1, static_cast<long long>(b.size()));
  for (long long chunks = 1; chunks <= 2; ++chunks) {
    for (long long k = -5; k <= 5; ++k) {
      const long long from = atB - chunks * 4096 + k;
      SCOPED_TRACE("from " + std::to_string(from));
      EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kFirst, from, atB + 1)), headB);
    }
  }
  for (long long k = -5; k <= 5; ++k) {
    const long long stop = atB + 4096 + k;
    SCOPED_TRACE("stop " + std::to_string(stop));
    EXPECT_EQ(Str(SearchOnce(*f.segment, Search::kLast, f.body + 1, stop)), headB);
    for (Reveal how : {Reveal::kRandomChunks, Reveal::kNeeded}) {
      const Searched got =
          SearchRevealing(*f.reader, *f.segment, Search::kLast, f.body + 1, stop, how);
      EXPECT_EQ(got.fault, "");
      EXPECT_EQ(Str(got.found), headB);
    }
  }
  const Searched got = SearchRevealing(*f.reader, *f.segment, Search::kFirst, f.body + 1,
                                       f.reader->size(), Reveal::kRandomChunks);
  EXPECT_EQ(got.fault, "");
  EXPECT_EQ(Str(got.found), headB);
}

// A page cache may let go of bytes it still counts as available: a search
// that meets one asks for bytes from below it, and once those are back it
// goes on to the answer it gives over the whole file.
TEST(ClusterHead, BytesACacheLetGoAreAskedForAgain) {
  const Bytes a = ClusterOf(0, SB(1, 0, Bytes(9000, 0x1F)));
  const Bytes b =
      Element(sid::kCluster, Bin(kCRC32, {1, 2, 3, 4}) + TC(1) + SB(1, 0, Bytes(9000, 0x75)));
  Fixture f(a + b + ClusterOf(2, SB(1, 0)));
  const long long atB = f.body + static_cast<long long>(a.size());
  const struct Window {
    Search which;
    long long from, stop;
  } windows[] = {{Search::kFirst, f.body + 1, f.reader->size()},
                 {Search::kFirst, atB - 1, atB + 1},
                 {Search::kLast, f.body + 1, atB + 4096},
                 {Search::kLast, f.body + 1, atB + 1}};
  for (const Window& w : windows) {
    const std::string whole = Str(SearchOnce(*f.segment, w.which, w.from, w.stop));
    for (long long gone = w.from + 1; gone < w.stop + 3; gone += 97) {
      SCOPED_TRACE("[" + std::to_string(w.from) + ", " + std::to_string(w.stop) + ") bytes below " +
                   std::to_string(gone) + " gone");
      f.reader->ForgetBelow(gone);
      Found got;
      for (int i = 0; i < 5; ++i) {
        got = SearchOnce(*f.segment, w.which, w.from, w.stop);
        if (got.status != E_BUFFER_NOT_FULL) break;
        // What it asks for holds a byte it lacks, and none before the window.
        EXPECT_LT(got.pos, f.reader->forgotten_below());
        EXPECT_GE(got.pos, w.from);
        f.reader->ForgetBelow(got.pos);
      }
      EXPECT_EQ(Str(got), whole);
    }
    f.reader->ForgetBelow(0);
  }
  // The head itself, a field at a time.
  const long long headEnd = atB + 4 + 2 + 6 + 3 + 1;
  for (long long gone = atB + 1; gone <= headEnd; ++gone) {
    f.reader->ForgetBelow(gone);
    Found got;
    for (int i = 0; i < 6; ++i) {
      got = f.Read(atB);
      if (got.status != E_BUFFER_NOT_FULL) break;
      EXPECT_LT(got.pos, f.reader->forgotten_below()) << gone;
      EXPECT_GE(got.pos, atB) << gone;
      f.reader->ForgetBelow(got.pos);
    }
    EXPECT_EQ(Str(got), Head(atB - f.segment->m_start, 1, static_cast<long long>(b.size())))
        << gone;
  }
  f.reader->ForgetBelow(0);
}

}  // namespace
