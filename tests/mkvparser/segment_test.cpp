// The segment: finding it, its top-level elements before the first cluster,
// the seek head, and the cue index found through it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "mkvparser/mkvparser.hpp"
#include "segment_support.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// The offset just past the EBML header, where the tests start looking for the Segment.
const long long kHeaderSize = static_cast<long long>(EbmlHeader().size());
// Segment id and an 8-byte size field.
const long long kPayload = kHeaderSize + 12;

// The least Info these tests need. It has no Duration, which is why GetDuration is expected to
// give -1 below.
Bytes MinimalInfo() {
  return Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000));
}

// One video track, with its number, type, codec id and pixel size. An empty TrackEntry, by
// contrast, is refused in RefusesMalformedLayouts.
Bytes MinimalTracks() {
  return Element(
      sid::kTracks,
      Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, 1), UInt(sid::kTrackType, 1),
                                     Str(sid::kCodecID, "V_VP8"),
                                     Element(sid::kVideo, Cat({UInt(sid::kPixelWidth, 160),
                                                               UInt(sid::kPixelHeight, 120)}))})));
}

// One block for track 1: 0x81 is the number 1 as a one-byte EBML number, then come a two-byte
// timecode of 0, a flags byte and three bytes of frame data.
Bytes MinimalCluster() {
  return Element(sid::kCluster, Cat({UInt(sid::kTimecode, 0),
                                     Element(sid::kSimpleBlock, {0x81, 0, 0, 0x80, 1, 2, 3})}));
}

// The SeekID payload holds an id as it is stored in a file (the sid constants), while the parser
// hands it back as the matching id constant. The position counts from the start of the segment's
// payload.
Bytes Seek(uint32_t storedId, uint64_t pos) {
  return Element(sid::kSeek, Cat({Bin(sid::kSeekID, Id(storedId)), UInt(sid::kSeekPosition, pos)}));
}

// The size field is forced to 8 bytes so that the payload starts at kPayload however long it is;
// the expected positions below depend on that.
Bytes File(const Bytes& segmentPayload) {
  return EbmlHeader() + Element(sid::kSegment, segmentPayload, 8);
}

// The payload starts at kPayload here too, but only the end of the file can bound the segment.
Bytes UnknownSizeFile(const Bytes& segmentPayload) {
  return EbmlHeader() + UnknownSizeElement(sid::kSegment, segmentPayload);
}

// The segment keeps using the reader after Create, so the reader is declared first: members are
// destroyed in reverse order, and the segment goes before it.
struct Opened {
  std::unique_ptr<MemReader> reader;
  std::unique_ptr<Segment> segment;
  long long created = 0;
  long long parsed = 0;
};

// Makes a single attempt and never retries, so a request for more bytes would stay in parsed as a
// positive value. When Create yields no segment, parsed keeps its 0, so a test has to check
// created as well.
Opened Open(const Bytes& file, bool totalKnown = true) {
  Opened o;
  o.reader.reset(new MemReader(file));
  o.reader->SetTotalKnown(totalKnown);
  Segment* s = nullptr;
  o.created = Segment::Create(o.reader.get(), kHeaderSize, s);
  o.segment.reset(s);
  if (s != nullptr) o.parsed = s->ParseHeaders();
  return o;
}

// --- Create ------------------------------------------------------------------

TEST(SegmentCreate, FindsTheSegmentAndItsSize) {
  const Bytes payload = MinimalInfo() + MinimalTracks();
  // The Void takes 7 bytes, an id byte, a size byte and 5 of payload, which moves the expected
  // start to kPayload + 7.
  const Bytes voidThenSegment =
      EbmlHeader() + Element(sid::kVoid, Bytes(5, 0)) + Element(sid::kSegment, payload, 8);
  // The size field claims one byte more than the file holds. Create does not refuse that but
  // treats the size as unknown, -1.
  const Bytes past = EbmlHeader() + LyingElement(sid::kSegment, payload.size() + 1, payload, 8);
  // The start is where the payload begins, not the Segment's id. The size is kept only when the
  // stream's length is known and confirms it; the other cases expect -1.
  struct Case {
    const char* what;
    Bytes file;
    bool totalKnown;
    long long start, size;
  } const cases[] = {
      {"right after the header", File(payload), true, kPayload, (long long)payload.size()},
      {"after a Void", voidThenSegment, true, kPayload + 7, (long long)payload.size()},
      {"unknown size", UnknownSizeFile(payload), true, kPayload, -1},
      {"size past the end of the file", past, true, kPayload, -1},
      {"length of the stream unknown", File(payload), false, kPayload, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.file);
    reader.SetTotalKnown(c.totalKnown);
    Segment* s = nullptr;
    ASSERT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
    // Create passes ownership to the caller, and the unique_ptr frees the segment even if a later
    // check fails.
    std::unique_ptr<Segment> owned(s);
    EXPECT_EQ(s->m_start, c.start);
    EXPECT_EQ(s->m_size, c.size);
    // Create only locates the segment: the parse position still stands at the payload's start and
    // no child has been read.
    EXPECT_EQ(s->GetPos(), c.start);
    EXPECT_EQ(s->GetCount(), 0);
    EXPECT_EQ(s->GetInfo(), nullptr);
    EXPECT_EQ(reader.reads_beyond_available(), 0);
  }
}

TEST(SegmentCreate, RefusesWhatIsNotASegment) {
  const Bytes h = EbmlHeader();
  // The total is known in all these cases, so missing bytes can never arrive and the result is an
  // error, not a request for more. In the last one the Segment id is whole, but 0x01 announces an
  // 8-byte size field that the file does not have.
  struct Case {
    const char* what;
    Bytes file;
    long long result;
  } const cases[] = {
      {"no Segment before the end", h + Element(sid::kVoid, Bytes(3, 0)), E_BAD_FORMAT},
      {"nothing after the header", h, E_BAD_FORMAT},
      {"an unknown-size element first", h + UnknownSizeElement(sid::kVoid, Bytes(20, 0)),
       E_BAD_FORMAT},
      {"an element past the end of the file", h + LyingElement(sid::kVoid, 30, Bytes(3, 0)),
       E_BAD_FORMAT},
      {"an id of 0", h + Bytes{0x80, 0x81, 0x00}, E_BAD_FORMAT},
      {"a size field past the end", h + Bytes{0x18, 0x53, 0x80, 0x67, 0x01}, E_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.file);
    Segment* s = reinterpret_cast<Segment*>(&reader);  // must be reset to null
    EXPECT_EQ(Segment::Create(&reader, kHeaderSize, s), c.result);
    EXPECT_EQ(s, nullptr);
  }

  MemReader reader(File(MinimalInfo()));
  Segment* s = nullptr;
  // Bad arguments get E_PARSE_FAILED, which keeps them apart from the E_BAD_FORMAT of a bad file.
  EXPECT_EQ(Segment::Create(nullptr, kHeaderSize, s), E_PARSE_FAILED);
  EXPECT_EQ(Segment::Create(&reader, -1, s), E_PARSE_FAILED);
  // The codes -77 and -78 belong to no parser status, so getting one back shows that the reader's
  // own result was passed on, first from Length and then from Read.
  reader.FailLength(-77);
  EXPECT_EQ(Segment::Create(&reader, kHeaderSize, s), -77);
  reader.FailLength(0);
  // This is the second byte of the Segment's id, so the failure comes after the search has begun.
  reader.FailReadsAt(kHeaderSize + 1, -78);
  EXPECT_EQ(Segment::Create(&reader, kHeaderSize, s), -78);
  EXPECT_EQ(s, nullptr);
}

// While a download is in progress, running out of bytes before the Segment
// element asks for more rather than declaring the file broken.
TEST(SegmentCreate, AsksForTheBytesOfTheHeadersBeforeIt) {
  const Bytes file =
      EbmlHeader() + Element(sid::kVoid, Bytes(300, 0)) + Element(sid::kSegment, MinimalInfo(), 8);
  MemReader reader(file);
  // With the total unknown, the end of the available bytes cannot be taken for the end of the
  // file.
  reader.SetTotalKnown(false);
  // Each result is the number of bytes that must be available before the next step, and it becomes
  // the next step's availability. The Void takes 1 + 2 + 300 = 303 bytes, so the Segment's first
  // byte needs 304, its 4-byte id 307, the first size byte 308 and the whole 8-byte size field
  // 315.
  struct Step {
    long long available, result;
  } const steps[] = {
      {kHeaderSize, kHeaderSize + 1},          // the Void's id
      {kHeaderSize + 1, kHeaderSize + 2},      // its size field (2 bytes for 300)
      {kHeaderSize + 2, kHeaderSize + 3},      //
      {kHeaderSize + 3, kHeaderSize + 304},    // skips the payload unread: the Segment's id
      {kHeaderSize + 304, kHeaderSize + 307},  // the rest of the 4-byte id
      {kHeaderSize + 307, kHeaderSize + 308},  // the size field's first byte
      {kHeaderSize + 308, kHeaderSize + 315},  // the rest of it
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.available);
    reader.SetAvailable(step.available);
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Create(&reader, kHeaderSize, s), step.result);
    EXPECT_EQ(s, nullptr);
  }
  reader.SetAvailable(kHeaderSize + 315);
  Segment* s = nullptr;
  ASSERT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
  EXPECT_EQ(s->m_start, kHeaderSize + 315);
  // The size field is exact, but without a total to check it against the size stays unknown.
  EXPECT_EQ(s->m_size, -1);
  delete s;
  EXPECT_EQ(reader.reads_beyond_available(), 0);
}

// --- ParseHeaders -----------------------------------------------------------------

TEST(SegmentParseHeaders, ParsesTheElementsBeforeTheFirstCluster) {
  const Bytes info = MinimalInfo();
  const Bytes tracks = MinimalTracks();
  // The positions 100, 200 and 300 point at nothing in particular: ParseHeaders records the
  // entries and does not follow them.
  const Bytes seekHead = Element(
      sid::kSeekHead, Cat({Seek(sid::kInfo, 100), Seek(sid::kTracks, 200), Seek(sid::kCues, 300)}));
  const Bytes voidElement = Element(sid::kVoid, Bytes(10, 0));
  const Bytes secondSeekHead = Element(sid::kSeekHead, Seek(sid::kInfo, 7));
  // These bytes need not form cue points, because header parsing only notes where the Cues lie and
  // how long they are.
  const Bytes cues = Element(sid::kCues, Bytes(6, 0xEC));
  // The last element has an id that ParseHeaders has no use for, and is empty; it must be stepped
  // over like the Void.
  const Bytes before =
      Cat({seekHead, voidElement, info, secondSeekHead, tracks, cues, Element(0x1254C367, {})});
  // The second Tracks comes after the cluster, where header parsing has already stopped. Before
  // the cluster it would be an error, as RefusesMalformedLayouts shows.
  const Opened o = Open(File(before + MinimalCluster() + MinimalTracks()));
  ASSERT_EQ(o.parsed, 0);
  const Segment& s = *o.segment;

  // The position is left on the first byte of the cluster's id, not past it, so loading clusters
  // can begin there.
  EXPECT_EQ(s.GetPos(), kPayload + static_cast<long long>(before.size()));
  const SeekHead* h = s.GetSeekHead();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->m_element_start, kPayload);
  EXPECT_EQ(h->m_element_size, static_cast<long long>(seekHead.size()));
  // The payload follows a 4-byte id and a one-byte size field.
  EXPECT_EQ(h->m_start, kPayload + 5);
  ASSERT_EQ(h->GetCount(), 3) << "the second SeekHead is ignored";
  EXPECT_EQ(h->GetEntry(0)->id, id::kInfo);
  EXPECT_EQ(h->GetEntry(0)->pos, 100);
  EXPECT_EQ(h->GetEntry(2)->id, id::kCues);
  EXPECT_EQ(h->GetEntry(2)->pos, 300);
  // An index below 0 or equal to the count gives null instead of reading outside the entries.
  EXPECT_EQ(h->GetEntry(-1), nullptr);
  EXPECT_EQ(h->GetEntry(3), nullptr);

  // The 12 is the Void between the two elements: 2 header bytes and 10 of payload.
  const long long infoStart = kPayload + static_cast<long long>(seekHead.size() + 12);
  ASSERT_NE(s.GetInfo(), nullptr);
  EXPECT_EQ(s.GetInfo()->m_element_start, infoStart);
  EXPECT_EQ(s.GetInfo()->m_element_size, static_cast<long long>(info.size()));
  EXPECT_EQ(s.GetInfo()->m_start, infoStart + 5);
  ASSERT_NE(s.GetTracks(), nullptr);
  EXPECT_EQ(s.GetTracks()->GetTracksCount(), 1);
  ASSERT_NE(s.GetCues(), nullptr);
  EXPECT_EQ(s.GetCues()->m_size, 6);
  // The element size includes the header: 4 bytes of id, 1 of size and 6 of payload.
  EXPECT_EQ(s.GetCues()->m_element_size, 11);
  EXPECT_EQ(s.GetDuration(), -1);

  // The Cues exist already, whatever the seek head says.
  long long pos = -5;
  int32_t len = -5;
  EXPECT_EQ(o.segment->ParseCuesAt(12345, pos, len), 0);
  // Once at the first cluster, a repeated call stays there.
  EXPECT_EQ(o.segment->ParseHeaders(), 0);
  EXPECT_EQ(s.GetPos(), kPayload + static_cast<long long>(before.size()));
}

TEST(SegmentParseHeaders, ReadsNoPayloadItSkips) {
  const Bytes voidElement = Element(sid::kVoid, Bytes(1000, 0));
  const Bytes cues = Element(sid::kCues, Bytes(1000, 0xEC));
  const Bytes file =
      File(Cat({voidElement, MinimalInfo(), cues, MinimalTracks(), MinimalCluster()}));
  // The final 6 is the header of the Cues, a 4-byte id and the 2-byte size field that 1000 needs,
  // so this is the first byte of their payload.
  const long long cuesPayload =
      kPayload + static_cast<long long>(voidElement.size() + MinimalInfo().size()) + 6;
  // One position in the middle of the Void's payload, then the first and the last byte of the
  // Cues' payload.
  for (long long inside : {kPayload + 500, cuesPayload, cuesPayload + 999}) {
    SCOPED_TRACE(inside);
    MemReader reader(file);
    // A read that touches this position fails with -99, so a result of 0 proves that the byte was
    // never asked for.
    reader.FailReadsAt(inside, -99);
    Segment* s = nullptr;
    ASSERT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
    std::unique_ptr<Segment> owned(s);
    EXPECT_EQ(s->ParseHeaders(), 0);
  }
}

// Each element is taken only once it is wholly available, and a repeated
// call resumes after the last one taken.
TEST(SegmentParseHeaders, ResumesAfterTheLastCompleteElement) {
  const Bytes seekHead = Element(sid::kSeekHead, Seek(sid::kInfo, 0));
  // The long title makes the Info too big for the 100 bytes available at first, while the SeekHead
  // before it fits.
  const Bytes info =
      Element(sid::kInfo,
              Cat({UInt(sid::kTimecodeScale, 1000000), Str(sid::kTitle, std::string(250, 't'))}));
  const Bytes file = File(Cat({seekHead, info, MinimalTracks(), MinimalCluster()}));
  MemReader reader(file);
  Segment* s = nullptr;
  reader.SetAvailable(100);
  ASSERT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
  std::unique_ptr<Segment> owned(s);

  const long long infoEnd = kPayload + static_cast<long long>(seekHead.size() + info.size());
  // The request is for the end of the whole Info, not just its next few bytes, because its payload
  // is parsed in one go.
  EXPECT_EQ(s->ParseHeaders(), infoEnd);
  EXPECT_NE(s->GetSeekHead(), nullptr);
  EXPECT_EQ(s->GetInfo(), nullptr);
  // The position has passed the SeekHead but not the Info, so the next call starts at the Info and
  // does not take the SeekHead twice.
  EXPECT_EQ(s->GetPos(), kPayload + static_cast<long long>(seekHead.size()));

  reader.SetAvailable(infoEnd);
  // With exactly the Info available it is taken, and the call then asks for one more byte, the
  // first of the Tracks' id.
  EXPECT_EQ(s->ParseHeaders(), infoEnd + 1);
  ASSERT_NE(s->GetInfo(), nullptr);
  EXPECT_EQ(std::string(s->GetInfo()->GetTitleAsUTF8()), std::string(250, 't'));
  EXPECT_EQ(s->GetPos(), infoEnd);
  EXPECT_EQ(reader.reads_beyond_available(), 0);
}

TEST(SegmentParseHeaders, RefusesMalformedLayouts) {
  const Bytes info = MinimalInfo();
  const Bytes tracks = MinimalTracks();
  const Bytes cluster = MinimalCluster();
  // The Seek claims 20 bytes of payload where the SeekHead has 3 left, so the child runs over its
  // parent's end.
  const Bytes brokenSeekHead =
      Element(sid::kSeekHead, LyingElement(sid::kSeek, 20, Bytes(3, 0x80)));
  // Some cases add bytes after the segment, so that the file is long enough and only the segment's
  // own end is broken. For example, 0x1F starts a 4-byte id as the segment's last byte: the other
  // three could be read, but lie outside it.
  struct Case {
    const char* what;
    Bytes file;
    bool totalKnown;
    long long result;
  } const cases[] = {
      {"first cluster before the Tracks", File(Cat({info, cluster, tracks})), true, E_BAD_FORMAT},
      {"no Info", File(Cat({tracks, cluster})), true, E_BAD_FORMAT},
      {"no Tracks, end of segment", File(info), true, E_BAD_FORMAT},
      {"a second Info", File(Cat({info, info, tracks, cluster})), true, E_BAD_FORMAT},
      {"a second Tracks", File(Cat({info, tracks, tracks, cluster})), true, E_BAD_FORMAT},
      {"unknown size before the first cluster",
       File(Cat({info, UnknownSizeElement(0x1254C367, Bytes(4, 0)), tracks, cluster})), true,
       E_BAD_FORMAT},
      {"unknown size, segment and stream of unknown length",
       UnknownSizeFile(Cat({info, UnknownSizeElement(0x1254C367, Bytes(4, 0)), tracks, cluster})),
       false, E_BAD_FORMAT},
      {"an element past the segment's end",
       File(Cat({info, tracks, LyingElement(sid::kVoid, 100, {})})) + Bytes(200, 0), true,
       E_BAD_FORMAT},
      {"an id past the segment's end", File(Cat({info, tracks, Bytes{0x1F}})) + Bytes(8, 0x80),
       true, E_BAD_FORMAT},
      {"an element past the end of a file whose segment size is unknown",
       UnknownSizeFile(Cat({info, tracks, LyingElement(sid::kVoid, 100, {})})), true, E_BAD_FORMAT},
      {"a top-level id of 0", File(Cat({info, Bytes{0x80, 0x80}, tracks, cluster})), true,
       E_BAD_FORMAT},
      {"a SeekHead child past the SeekHead's end", File(Cat({brokenSeekHead, info, tracks})), true,
       E_BAD_FORMAT},
      {"a child's id cut by the end of its parent, at the end of the file",
       File(Element(sid::kInfo, Bytes{0x10})), true, E_BAD_FORMAT},
      {"a broken Info", File(Cat({Element(sid::kInfo, UInt(sid::kTimecodeScale, 0)), tracks})),
       true, E_BAD_FORMAT},
      {"a broken Tracks", File(Cat({info, Element(sid::kTracks, Element(sid::kTrackEntry, {}))})),
       true, E_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened o = Open(c.file, c.totalKnown);
    // Every layout here has a sound Segment header, so the refusal must come from ParseHeaders.
    // Without this check, a failed Create would leave parsed at its default of 0.
    ASSERT_EQ(o.created, 0);
    EXPECT_EQ(o.parsed, c.result);
    EXPECT_EQ(o.reader->reads_beyond_available(), 0);
    // A refused element was not kept.
    if (std::string(c.what) == "a broken Info") {
      EXPECT_EQ(o.segment->GetInfo(), nullptr);
    }
    if (std::string(c.what) == "a broken Tracks") {
      EXPECT_EQ(o.segment->GetTracks(), nullptr);
    }
  }
}

TEST(SegmentParseHeaders, PassesReaderFailuresUp) {
  const Bytes file = File(Cat({MinimalInfo(), MinimalTracks(), MinimalCluster()}));
  // The first position is the first byte of the Info's id; the second lies in its payload, which
  // begins at kPayload + 5.
  for (long long at : {kPayload, kPayload + 6, kPayload + 12}) {
    SCOPED_TRACE(at);
    MemReader reader(file);
    Segment* s = nullptr;
    ASSERT_EQ(Segment::Create(&reader, kHeaderSize, s), 0);
    std::unique_ptr<Segment> owned(s);
    // Set only after Create, so the failure meets ParseHeaders alone.
    reader.FailReadsAt(at, -55);
    EXPECT_EQ(s->ParseHeaders(), -55);
    // Nothing was kept from the failed attempt: once the reader recovers the
    // same call succeeds.
    reader.FailReadsAt(-1, 0);
    EXPECT_EQ(s->ParseHeaders(), 0);
    EXPECT_EQ(s->GetTracks()->GetTracksCount(), 1);
  }
}

// Crafted layouts revealed in every pattern give what the whole file gives.
TEST(SegmentParseHeaders, EveryRevealPatternGivesTheWholeFileResult) {
  const Bytes payload =
      Cat({Element(sid::kSeekHead, Seek(sid::kInfo, 40)), Element(sid::kVoid, Bytes(40, 0)),
           MinimalInfo(), Element(sid::kCues, Bytes(30, 0xEC)), MinimalTracks()});
  // The last file moves the payload away from kPayload, with a Void in front and a 2-byte size
  // field, so a parser that relied on a fixed offset would show up.
  const Bytes files[] = {
      File(payload + MinimalCluster()),
      UnknownSizeFile(payload + MinimalCluster()),
      File(payload),  // no cluster at all
      EbmlHeader() + Element(sid::kVoid, Bytes(20, 0)) + Element(sid::kSegment, payload, 2),
  };
  for (const Bytes& file : files) {
    for (bool totalKnown : {true, false}) {
      SCOPED_TRACE(totalKnown ? "total known" : "total unknown");
      MemReader whole(file);
      whole.SetTotalKnown(totalKnown);
      // The file revealed all at once is the reference; the three patterns below must end with the
      // same status and the same description.
      const Revealed expected = ParseRevealing(whole, kHeaderSize, Reveal::kAll);
      // With the total unknown, the file without a cluster has no visible end, so parsing may go
      // on asking for bytes. The status is therefore only compared with the reference, not
      // required to be 0.
      if (totalKnown) {
        EXPECT_EQ(expected.status, 0);
      }
      for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
        MemReader reader(file);
        reader.SetTotalKnown(totalKnown);
        const Revealed got = ParseRevealing(reader, kHeaderSize, how, 7);
        EXPECT_EQ(got.fault, "");
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.description, expected.description);
        EXPECT_EQ(reader.reads_beyond_available(), 0);
      }
    }
  }
}

// Bytes that end at the very top of the position range, where adding a size
// to a position could overflow.
class TopReader : public IMkvReader {
 public:
  // The base is chosen so that the data ends at LLONG_MAX: with 8 bytes the base is LLONG_MAX - 8
  // and the last byte sits at LLONG_MAX - 1.
  TopReader(const Bytes& data, bool totalKnown)
      : m_data(data),
        m_base(LLONG_MAX - static_cast<long long>(data.size())),
        m_totalKnown(totalKnown) {}
  int Read(long long pos, int32_t len, unsigned char* buf) override {
    // Written as a subtraction because pos + len could itself overflow. The first test rules out
    // negative positions, so LLONG_MAX - pos stays in range.
    if (pos < m_base || len > LLONG_MAX - pos) return 1;
    std::memcpy(buf, m_data.data() + (pos - m_base), static_cast<size_t>(len));
    return 0;
  }
  int Length(long long* total, long long* available) override {
    *total = m_totalKnown ? LLONG_MAX : -1;
    *available = LLONG_MAX;
    return 0;
  }
  long long base() const { return m_base; }

 private:
  Bytes m_data;
  long long m_base;
  bool m_totalKnown;
};

TEST(SegmentPositions, SizesThatWouldOverflowAreRefused) {
  // 2^56 - 2 is the largest size an 8-byte field can state, since all ones means unknown. The
  // element has 9 header bytes and 4 of payload, so its payload starts at LLONG_MAX - 4 and adding
  // the size would overflow.
  const Bytes hugeVoid = LyingElement(sid::kVoid, (1ULL << 56) - 2, Bytes(4, 0), 8);
  {
    TopReader reader(hugeVoid, false);
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Create(&reader, reader.base(), s), E_BAD_FORMAT);
    EXPECT_EQ(s, nullptr);
  }
  {
    TopReader reader(hugeVoid, false);
    // Built directly, without Create, so that ParseHeaders meets the oversized element itself.
    Segment s(&reader, reader.base(), -1);
    EXPECT_EQ(s.ParseHeaders(), E_BAD_FORMAT);
    // The refused element was not stepped over.
    EXPECT_EQ(s.GetPos(), reader.base());
  }
  {
    // An element that ends exactly at the last position there is.
    TopReader reader(Element(sid::kVoid, Bytes(6, 0)), false);
    Segment s(&reader, reader.base(), -1);
    // The Void itself is accepted, which moves the position to LLONG_MAX. The error comes from the
    // next element, for which no position is left.
    EXPECT_EQ(s.ParseHeaders(), E_BAD_FORMAT);
    EXPECT_EQ(s.GetPos(), LLONG_MAX);
  }
  {
    TopReader reader(Element(sid::kCues, Bytes(6, 0)), true);
    Segment s(&reader, reader.base(), -1);
    long long pos;
    int32_t len;
    // Adding this offset to the segment's start would overflow. The answer is 1, the same as for
    // any offset beyond the file, and not an error.
    EXPECT_EQ(s.ParseCuesAt(LLONG_MAX, pos, len), 1);
    // Offset 0 is the segment's start, where the Cues lie. Their payload of zeros does no harm
    // because it is not parsed here.
    EXPECT_EQ(s.ParseCuesAt(0, pos, len), 0);
    EXPECT_EQ(s.GetCues()->m_size, 6);
  }
}

// --- SeekHead ----------------------------------------------------------------------

TEST(SeekHead, DropsMalformedSeeks) {
  const Bytes good = Seek(sid::kCues, 1234);
  const Bytes idPayload = Id(sid::kCues);
  // A bad Seek costs only its own entry. In a SeekID the first byte fixes the length: 0x1C calls
  // for four bytes and gets three, 0x81 calls for one and gets two. A position of 2^63 does not
  // fit a signed 64-bit value, whose largest is 2^63 - 1.
  struct Case {
    const char* what;
    Bytes seek;
    bool kept;
  } const cases[] = {
      {"well formed", good, true},
      {"SeekID shorter than its first byte says",
       Element(sid::kSeek,
               Cat({Bin(sid::kSeekID, {0x1C, 0x53, 0xBB}), UInt(sid::kSeekPosition, 5)})),
       false},
      {"SeekID longer than its first byte says",
       Element(sid::kSeek, Cat({Bin(sid::kSeekID, {0x81, 0x53}), UInt(sid::kSeekPosition, 5)})),
       false},
      {"a third child",
       Element(sid::kSeek,
               Cat({Bin(sid::kSeekID, idPayload), UInt(sid::kSeekPosition, 5), UInt(0xEC, 0)})),
       false},
      {"SeekPosition first",
       Element(sid::kSeek, Cat({UInt(sid::kSeekPosition, 5), Bin(sid::kSeekID, idPayload)})),
       false},
      {"no SeekPosition", Element(sid::kSeek, Bin(sid::kSeekID, idPayload)), false},
      {"empty SeekID",
       Element(sid::kSeek, Cat({Bin(sid::kSeekID, {}), UInt(sid::kSeekPosition, 5)})), false},
      {"SeekPosition of 9 bytes",
       Element(sid::kSeek,
               Cat({Bin(sid::kSeekID, idPayload), Bin(sid::kSeekPosition, Bytes(9, 1))})),
       false},
      {"SeekPosition of 2^63",
       Element(sid::kSeek,
               Cat({Bin(sid::kSeekID, idPayload), UInt(sid::kSeekPosition, 1ULL << 63)})),
       false},
      {"empty Seek", Element(sid::kSeek, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Between two good ones: a dropped Seek leaves its slot to the next.
    const Bytes file = File(Cat({Element(sid::kSeekHead, Cat({good, c.seek, Seek(sid::kInfo, 9)})),
                                 MinimalInfo(), MinimalTracks()}));
    const Opened o = Open(file);
    // Parsing the headers succeeds even when the middle Seek is malformed.
    ASSERT_EQ(o.parsed, 0);
    const SeekHead* h = o.segment->GetSeekHead();
    // Three entries when the middle Seek is kept and two when it is dropped; in both cases the
    // Info entry with position 9 must come last, with no gap before it.
    ASSERT_EQ(h->GetCount(), c.kept ? 3 : 2);
    EXPECT_EQ(h->GetEntry(0)->pos, 1234);
    EXPECT_EQ(h->GetEntry(h->GetCount() - 1)->id, id::kInfo);
    EXPECT_EQ(h->GetEntry(h->GetCount() - 1)->pos, 9);
  }

  // A SeekHead without a single Seek still yields an object, with a count of 0, rather than null
  // or an error.
  const Opened empty =
      Open(File(Cat({Element(sid::kSeekHead, UInt(0xEC, 0)), MinimalInfo(), MinimalTracks()})));
  ASSERT_EQ(empty.parsed, 0);
  EXPECT_EQ(empty.segment->GetSeekHead()->GetCount(), 0);
  EXPECT_EQ(empty.segment->GetSeekHead()->GetEntry(0), nullptr);
}

// --- ParseCuesAt ---------------------------------------------------------------------

TEST(SegmentParseCuesAt, CreatesTheCuesOnceTheirBytesAreThere) {
  const Bytes head = Cat({MinimalInfo(), MinimalTracks(), MinimalCluster()});
  // The header is a 4-byte id and a 2-byte size field, so the element takes 306 bytes.
  const Bytes cues = Element(sid::kCues, Bytes(300, 0xEC), 2);
  // ParseCuesAt takes an offset from the start of the segment's payload, while the positions it
  // reports count from the start of the file; hence cuesAt = kPayload + off.
  const long long off = static_cast<long long>(head.size());
  const Bytes file = File(head + cues);
  const long long cuesAt = kPayload + off;

  MemReader reader(file);
  Segment* created = nullptr;
  ASSERT_EQ(Segment::Create(&reader, kHeaderSize, created), 0);
  std::unique_ptr<Segment> s(created);
  // Stops at the cluster, so the Cues behind it are still unknown when ParseCuesAt is called.
  ASSERT_EQ(s->ParseHeaders(), 0);

  long long pos = 0;
  int32_t len = 0;
  EXPECT_EQ(s->ParseCuesAt(-1, pos, len), E_PARSE_FAILED);

  // Unlike Create and ParseHeaders, which return the position they need, ParseCuesAt returns
  // E_BUFFER_NOT_FULL and names the missing range in pos and len. Once the first byte shows a
  // 4-byte id, the range is the whole id from its start, not just the other three bytes. In the
  // last step one byte of the payload is still missing, and the request stays the same.
  struct Step {
    long long available, pos;
    int32_t len;
  } const steps[] = {
      {cuesAt, cuesAt, 1},            // the id's first byte
      {cuesAt + 1, cuesAt, 4},        // the whole id
      {cuesAt + 4, cuesAt + 4, 1},    // the size field's first byte
      {cuesAt + 5, cuesAt + 4, 2},    // the whole size field
      {cuesAt + 6, cuesAt + 6, 300},  // the payload
      {cuesAt + 305, cuesAt + 6, 300},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.available);
    reader.SetAvailable(step.available);
    EXPECT_EQ(s->ParseCuesAt(off, pos, len), E_BUFFER_NOT_FULL);
    EXPECT_EQ(pos, step.pos);
    EXPECT_EQ(len, step.len);
    // No half-made Cues may appear while bytes are missing.
    EXPECT_EQ(s->GetCues(), nullptr);
  }
  reader.SetAvailable(cuesAt + 306);
  ASSERT_EQ(s->ParseCuesAt(off, pos, len), 0);
  ASSERT_NE(s->GetCues(), nullptr);
  EXPECT_EQ(s->GetCues()->m_element_start, cuesAt);
  EXPECT_EQ(s->GetCues()->m_start, cuesAt + 6);
  EXPECT_EQ(s->GetCues()->m_size, 300);
  EXPECT_EQ(s->GetCues()->m_element_size, 306);
  // Offset 0 holds the Info, so success here shows that the offset is not looked at once the Cues
  // exist.
  EXPECT_EQ(s->ParseCuesAt(0, pos, len), 0) << "the Cues exist";
  EXPECT_EQ(reader.reads_beyond_available(), 0);
}

TEST(SegmentParseCuesAt, DeclinesOrRefusesWhatCannotBeUsed) {
  const Bytes head = Cat({MinimalInfo(), MinimalTracks(), MinimalCluster()});
  const long long off = static_cast<long long>(head.size());
  const Bytes cues = Element(sid::kCues, Bytes(10, 0xEC));
  // A result of 1 means that no cue index can be had, without calling the file broken;
  // E_BAD_FORMAT means that the element contradicts the file. Cues claiming 50 bytes give 1 when
  // only the end of the file cuts them short, but E_BAD_FORMAT when they cross the end of a
  // segment of known size, even though the 60 bytes added after it could be read.
  struct Case {
    const char* what;
    Bytes file;
    bool totalKnown;
    long long off;
    long long result;
  } const cases[] = {
      {"length of the stream unknown", File(head + cues), false, off, 1},
      {"offset at the end of the file", File(head), true, off, 1},
      {"offset far beyond the file", File(head + cues), true, 1LL << 62, 1},
      {"Cues of size 0", File(head + Element(sid::kCues, {})), true, off, 1},
      {"Cues past the end of the file",
       UnknownSizeFile(head + LyingElement(sid::kCues, 50, Bytes(10, 0xEC))), true, off, 1},
      {"Cues past the end of the segment",
       File(head + LyingElement(sid::kCues, 50, Bytes(10, 0xEC))) + Bytes(60, 0), true, off,
       E_BAD_FORMAT},
      {"not a Cues element", File(head + Element(sid::kVoid, Bytes(10, 0))), true, off,
       E_BAD_FORMAT},
      {"an id cut by the end of the file", UnknownSizeFile(head + Bytes{0x1C, 0x53}), true, off, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened o = Open(c.file, c.totalKnown);
    ASSERT_EQ(o.parsed, 0);
    long long pos;
    int32_t len;
    EXPECT_EQ(o.segment->ParseCuesAt(c.off, pos, len), c.result);
    // Whether declined or refused, the call leaves no Cues behind.
    EXPECT_EQ(o.segment->GetCues(), nullptr);
    EXPECT_EQ(o.reader->reads_beyond_available(), 0);
  }
}

}  // namespace
