// The EBML header: finding it, reading its fields, and resuming when bytes
// arrive piece by piece.
#include <gtest/gtest.h>

#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// Checks that EBMLHeader::Parse finds a header within the first 1024 bytes, reads its fields and
// reports where it ends. Each test builds bytes, serves them through a MemReader and calls Parse,
// which returns 0 on success, a positive position when it needs more bytes, and a negative code on
// failure. The parsed members are copied into a Fields value, so that one comparison covers all
// seven and a mismatch prints them together. Two switches on the reader steer the outcome: how
// many bytes are available, and whether the total length is known.
struct Fields {
  long long version, readVersion, maxIdLength, maxSizeLength;
  std::string docType;  // "(null)" for none
  long long docTypeVersion, docTypeReadVersion;

  // A null m_docType is mapped to a visible word because a std::string must not be built from a
  // null pointer. The copy also keeps the text independent of the header, whose string a later
  // Parse or Init replaces.
  static Fields Of(const EBMLHeader& h) {
    return {h.m_version,
            h.m_readVersion,
            h.m_maxIdLength,
            h.m_maxSizeLength,
            h.m_docType ? h.m_docType : "(null)",
            h.m_docTypeVersion,
            h.m_docTypeReadVersion};
  }
  bool operator==(const Fields& o) const {
    return version == o.version && readVersion == o.readVersion && maxIdLength == o.maxIdLength &&
           maxSizeLength == o.maxSizeLength && docType == o.docType &&
           docTypeVersion == o.docTypeVersion && docTypeReadVersion == o.docTypeReadVersion;
  }
};

// gtest finds this operator through the namespace of Fields and uses it to print both sides of a
// failed EXPECT_EQ, in declaration order.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{" << f.version << "," << f.readVersion << "," << f.maxIdLength << ","
            << f.maxSizeLength << "," << f.docType << "," << f.docTypeVersion << ","
            << f.docTypeReadVersion << "}";
}

// What a header with an empty payload yields: both ID and size limits at 4 and 8, each version at
// 1, and no doc type.
const Fields kDefaults = {1, 1, 4, 8, "(null)", 1, 1};

// Something after the header, as a real file has.
Bytes WithSegment(const Bytes& prefix) {
  // The segment has an unknown size, so it needs no true length. Its bytes are available to the
  // reader, which means that only the expected pos shows whether Parse stopped at the end of the
  // header.
  return prefix + UnknownSizeElement(sid::kSegment, Bytes(16, 0xEC));
}

TEST(EBMLHeader, ParsesWhereverItStartsWithinTheLimit) {
  const Bytes header = EbmlHeader("webm", 4, 2);
  // The rows move the header's first byte from 0 up to 1023, the last start that is accepted; the
  // row in Failures that puts it at 1024 is refused. In the third row the bytes 0x1A 0x45 0xDF
  // 0x00 begin like the id but break off, and a lone 0x1A follows, so the search must go on to
  // offset 5.
  struct Case {
    const char* what;
    Bytes file;
    long long end;
  } const cases[] = {
      {"at the start", WithSegment(header), static_cast<long long>(header.size())},
      {"after 100 bytes of other data", WithSegment(Bytes(100, 0x00) + header),
       100 + static_cast<long long>(header.size())},
      {"after a 0x1A that is not the EBML id",
       WithSegment(Bytes{0x1A, 0x45, 0xDF, 0x00, 0x1A} + header),
       5 + static_cast<long long>(header.size())},
      {"starting at byte 1023", WithSegment(Bytes(1023, 0x20) + header),
       1023 + static_cast<long long>(header.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.file);
    EBMLHeader h;
    // A value that no parse could produce: it shows that Parse sets pos itself and does not take
    // it as a starting point.
    long long pos = -5;
    ASSERT_EQ(h.Parse(&reader, pos), 0);
    EXPECT_EQ(pos, c.end);
    EXPECT_EQ(Fields::Of(h), (Fields{1, 1, 4, 8, "webm", 4, 2}));
    // Parse may read only what the reader reports as available, even when the search or a size
    // field runs close to that limit.
    EXPECT_EQ(reader.reads_beyond_available(), 0);
  }
}

TEST(EBMLHeader, PosIsAfterIdSizeFieldAndPayload) {
  const Bytes payload = Str(sid::kDocType, "webm");
  MemReader reader(WithSegment(Element(sid::kEBML, payload, 3)));
  EBMLHeader h;
  long long pos = 0;
  ASSERT_EQ(h.Parse(&reader, pos), 0);
  // The 3 is the width asked for when the element was written. A size field wider than its value
  // needs must still be counted in full.
  EXPECT_EQ(pos, 4 + 3 + static_cast<long long>(payload.size()));
}

TEST(EBMLHeader, FieldsAsTheFileHasThem) {
  // A field missing from the payload is expected at its default, so each row lists all seven
  // values. Repeated children are applied in file order, the last one winning, also when that last
  // one is empty.
  struct Case {
    const char* what;
    Bytes payload;
    Fields expected;
  } const cases[] = {
      {"no children: every default", {}, kDefaults},
      {"no DocType",
       UInt(sid::kEBMLVersion, 1) + UInt(sid::kDocTypeVersion, 2),
       {1, 1, 4, 8, "(null)", 2, 1}},
      {"EBMLVersion 2 is read as 2, not judged",
       UInt(sid::kEBMLVersion, 2),
       {2, 1, 4, 8, "(null)", 1, 1}},
      {"every field",
       Cat({UInt(sid::kEBMLVersion, 3), UInt(sid::kEBMLReadVersion, 2),
            UInt(sid::kEBMLMaxIDLength, 5), UInt(sid::kEBMLMaxSizeLength, 7),
            Str(sid::kDocType, "matroska"), UInt(sid::kDocTypeVersion, 4),
            UInt(sid::kDocTypeReadVersion, 3)}),
       {3, 2, 5, 7, "matroska", 4, 3}},
      {"a repeated field keeps the later value",
       Cat({Str(sid::kDocType, "matroska"), UInt(sid::kDocTypeVersion, 2),
            Str(sid::kDocType, "webm"), UInt(sid::kDocTypeVersion, 4)}),
       {1, 1, 4, 8, "webm", 4, 1}},
      // Each replaces an earlier value with its default.
      {"empty fields are their defaults",
       Cat({UInt(sid::kEBMLVersion, 3), UInt(sid::kEBMLReadVersion, 2),
            UInt(sid::kEBMLMaxIDLength, 5), UInt(sid::kEBMLMaxSizeLength, 7),
            UInt(sid::kDocTypeVersion, 4), UInt(sid::kDocTypeReadVersion, 3),
            Element(sid::kEBMLVersion, {}), Element(sid::kEBMLReadVersion, {}),
            Element(sid::kEBMLMaxIDLength, {}), Element(sid::kEBMLMaxSizeLength, {}),
            Element(sid::kDocTypeVersion, {}), Element(sid::kDocTypeReadVersion, {})}),
       kDefaults},
      {"unknown children are skipped",
       Cat({Element(sid::kVoid, Bytes(10)), Str(sid::kDocType, "webm"), Element(0x4F80, Bytes(2))}),
       {1, 1, 4, 8, "webm", 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(WithSegment(Element(sid::kEBML, c.payload)));
    EBMLHeader h;
    long long pos = 0;
    ASSERT_EQ(h.Parse(&reader, pos), 0);
    EXPECT_EQ(Fields::Of(h), c.expected);
  }
}

TEST(EBMLHeader, Failures) {
  const Bytes good = EbmlHeader();
  // With the total known, a lack of bytes is final and gives E_BAD_FORMAT instead of a position to
  // wait for. For example, a 0x1A at offset 1 of a 4-byte file needs bytes up to 6, which cannot
  // come. The matched child claims 2 bytes where the payload holds 1; the 0x42 bytes behind it are
  // readable, so only the check against the payload's end can refuse it.
  struct Case {
    const char* what;
    Bytes file;
    bool totalKnown;
    long long result;
  } const cases[] = {
      {"1024 bytes without a header", WithSegment(Bytes(1024, 0x20) + good), true, E_BAD_FORMAT},
      {"only 0x1A bytes in the first 1024", WithSegment(Bytes(1100, 0x1A)), true, E_BAD_FORMAT},
      {"short file without a header", Bytes(40, 0x20), true, E_BAD_FORMAT},
      {"candidate within 5 bytes of the end", Bytes{0x20, 0x1A, 0x45, 0xDF}, true, E_BAD_FORMAT},
      {"payload past the end of the file",
       LyingElement(sid::kEBML, 200, Str(sid::kDocType, "webm")), true, E_BAD_FORMAT},
      {"size field past the end of the file", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x01}, true,
       E_BAD_FORMAT},
      {"zero first byte of the size", WithSegment(Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x00, 0x81}), true,
       E_BAD_FORMAT},
      {"child running past the payload",
       WithSegment(Element(sid::kEBML, LyingElement(sid::kDocType, 20, Bytes{'w', 'e'}))), true,
       E_BAD_FORMAT},
      {"matched child running past the payload",
       WithSegment(Element(sid::kEBML, LyingElement(sid::kEBMLVersion, 2, Bytes{0x01})) +
                   Bytes(8, 0x42)),
       true, E_BAD_FORMAT},
      {"a known child of the wrong shape",
       WithSegment(Element(sid::kEBML, Element(sid::kEBMLVersion, Bytes(9, 1)))), true,
       E_BAD_FORMAT},
      {"child with a zero id byte", WithSegment(Element(sid::kEBML, Bytes{0x00, 0x81, 0x00})), true,
       E_BAD_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.file);
    reader.SetTotalKnown(c.totalKnown);
    EBMLHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Parse(&reader, pos), c.result);
    EXPECT_EQ(reader.reads_beyond_available(), 0);
  }
}

TEST(EBMLHeader, NeededPositions) {
  const Bytes header = EbmlHeader();
  // A needed position is an end offset, not a count of missing bytes. The search wants 5 bytes
  // from a possible start, the 4-byte id and the first size byte: a 0x1A at 0 gives 5, while three
  // bytes that cannot start a header give 3 + 5 = 8. Once the first size byte shows a width of 4,
  // the answer is 4 + 4 = 8, and once the size is read it is the end of the payload.
  struct Case {
    const char* what;
    Bytes file;
    long long available;
    bool totalKnown;
    long long result;
  } const cases[] = {
      {"3 bytes, the first 0x1A", header, 3, true, 5},
      {"3 bytes, no 0x1A, total unknown", Bytes(3, 0x20) + header, 3, false, 8},
      {"nothing yet", header, 0, false, 5},
      {"the size field's first byte only", Element(sid::kEBML, Bytes(2), 4), 5, true, 8},
      {"the payload missing", header, 10, true, static_cast<long long>(header.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.file);
    reader.SetAvailable(c.available);
    reader.SetTotalKnown(c.totalKnown);
    EBMLHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Parse(&reader, pos), c.result);
    EXPECT_EQ(reader.reads_beyond_available(), 0);
  }
}

TEST(EBMLHeader, PassesReaderFailuresUp) {
  // The length query fails before a byte is read, and its code must come back unchanged rather
  // than as E_BAD_FORMAT.
  MemReader lengthFails(EbmlHeader());
  lengthFails.FailLength(-40);
  EBMLHeader h;
  long long pos = 0;
  EXPECT_EQ(h.Parse(&lengthFails, pos), -40);

  const Bytes file = WithSegment(EbmlHeader());
  // The offsets hit three stages of the parse: the id, the first byte of the size field, and the
  // payload.
  for (long long at : {0LL, 4LL, 12LL}) {
    SCOPED_TRACE(at);
    MemReader readFails(file);
    readFails.FailReadsAt(at, -41);
    EXPECT_EQ(h.Parse(&readFails, pos), -41);
  }
}

// Incremental parsing: reveal the bytes step by step, the way a download
// does; every result must be a needed position until the whole parse's result
// appears, and a step that lacks bytes must leave the fields alone.
TEST(EBMLHeader, IncrementalRevealsGiveTheWholeFileResult) {
  // The second file puts 300 false starts before the header, and the third has an 8-byte size
  // field and a skipped child before the DocType, so the reveals stop inside each of these.
  const Bytes files[] = {
      WithSegment(EbmlHeader("webm", 4, 2)),
      WithSegment(Bytes(300, 0x1A) + EbmlHeader("matroska", 2, 2)),
      WithSegment(Element(sid::kEBML,
                          Cat({Element(sid::kVoid, Bytes(40)), Str(sid::kDocType, "webm")}), 8)),
  };
  for (const Bytes& file : files) {
    MemReader whole(file);
    EBMLHeader expected;
    long long expectedPos = 0;
    ASSERT_EQ(expected.Parse(&whole, expectedPos), 0);

    for (bool totalKnown : {true, false}) {
      for (const char* pattern : {"one byte at a time", "exactly the needed position"}) {
        SCOPED_TRACE(std::string(pattern) + (totalKnown ? ", total known" : ", total unknown"));
        MemReader reader(file);
        reader.SetTotalKnown(totalKnown);
        reader.SetAvailable(0);

        EBMLHeader h;
        h.m_version = 99;  // a marker: untouched until the payload is there
        long long pos = 0, result = 0;
        // The same header and pos are used for every step, as a caller that resumes would do. The
        // bound is well above the length of these files and only keeps a parse that makes no
        // progress from looping for ever.
        for (int steps = 0; steps < 4096; ++steps) {
          result = h.Parse(&reader, pos);
          if (result <= 0) break;
          EXPECT_EQ(h.m_version, 99);
          // Without this, the pattern that reveals exactly the needed position would offer the
          // same bytes again and stand still.
          EXPECT_GT(result, reader.available()) << "a needed position must ask for more";
          const bool byByte = std::string(pattern) == "one byte at a time";
          reader.SetAvailable(byByte ? reader.available() + 1 : result);
        }
        // A positive result here means the step bound ran out, and a negative one that a partial
        // view was taken for a broken file.
        ASSERT_EQ(result, 0);
        EXPECT_EQ(pos, expectedPos);
        EXPECT_EQ(Fields::Of(h), Fields::Of(expected));
        EXPECT_EQ(reader.reads_beyond_available(), 0);
      }
    }
  }
}

TEST(EBMLHeader, InitRestoresDefaults) {
  MemReader reader(WithSegment(EbmlHeader("webm", 4, 2)));
  EBMLHeader h;
  long long pos = 0;
  ASSERT_EQ(h.Parse(&reader, pos), 0);
  h.Init();
  EXPECT_EQ(Fields::Of(h), kDefaults);

  // Parsing again replaces the previous fields and frees the previous doc type.
  ASSERT_EQ(h.Parse(&reader, pos), 0);
  // The parse above started from the state Init left, with no doc type held; this one finds "webm"
  // already there. In both, pos still holds the header's end from the parse before, which must not
  // matter.
  ASSERT_EQ(h.Parse(&reader, pos), 0);
  EXPECT_EQ(Fields::Of(h).docType, "webm");
}

}  // namespace
