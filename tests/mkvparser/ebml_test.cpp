// EBML primitives: variable-size integers, payload readers, match functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mkvparser/mkvparser.hpp"
#include "support/ebmlwriter.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using testsupport::Bytes;
using testsupport::MemReader;
using testsupport::operator+;
namespace sid = testsupport::sid;

namespace {

// Runs hand-built bytes through the EBML reading functions and checks the result together with
// what each call did to its output arguments. Most tests are tables in which each row gets a new
// MemReader, which can hide bytes past a point or fail at a chosen offset. Outputs start at values
// that the row does not expect, so a function that should have written and did not, or the
// reverse, shows up. The sid constants build elements and carry the id's length marker, while the
// id constants passed to the parser are without it. Negative results are errors, and a refused
// match leaves position and value as they were.
struct VintCase {
  const char* what;
  Bytes bytes;
  long long available;  // -1: all
  long long result;
  int32_t len;
};

// The leading zero bits of the first byte give the length, and the marker bit after them is
// removed from the value. 0x1A is 0001 1010: three zeros, so four bytes, and without 0x10 it
// contributes 0x0A. A first byte of zero has no marker and is refused. Whenever the call fails,
// len is 1, even if the first byte had already announced more.
TEST(ReadVint, Table) {
  const VintCase cases[] = {
      {"EBML id, 4 bytes", {0x1A, 0x45, 0xDF, 0xA3}, -1, 0x0A45DFA3, 4},
      {"one byte", {0x81}, -1, 1, 1},
      {"two bytes", {0x40, 0x02}, -1, 2, 2},
      {"one-byte all ones (unknown size) is a value", {0xFF}, -1, 127, 1},
      {"eight-byte all ones",
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       -1,
       (1LL << 56) - 1,
       8},
      {"eight bytes, top value bit", {0x01, 0x80, 0, 0, 0, 0, 0, 0}, -1, 1LL << 55, 8},
      {"zero first byte", {0x00, 0x81}, -1, E_BAD_FORMAT, 1},
      {"nothing available", {0x81}, 0, E_BUFFER_NOT_FULL, 1},
      {"later byte missing: len back to 1", {0x40, 0x02}, 1, E_BUFFER_NOT_FULL, 1},
      {"last of eight missing", {0x01, 0, 0, 0, 0, 0, 0, 0}, 7, E_BUFFER_NOT_FULL, 1},
  };
  for (const VintCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.bytes);
    // A negative entry leaves the reader as constructed, with all its bytes available.
    if (c.available >= 0) reader.SetAvailable(c.available);
    int32_t len = -7;
    EXPECT_EQ(ReadVint(&reader, 0, len), c.result);
    EXPECT_EQ(len, c.len);
  }
}

TEST(ReadVint, PassesReaderFailuresUpAndMapsPositiveToNotFull) {
  MemReader failing(Bytes{0x40, 0x02});
  // The first byte is readable and announces two bytes, so the failure comes on the second. The
  // reader's own code is returned, and len falls back to 1.
  failing.FailReadsAt(1, -17);
  int32_t len = 0;
  EXPECT_EQ(ReadVint(&failing, 0, len), -17);
  EXPECT_EQ(len, 1);

  MemReader positive(Bytes{0x81});
  positive.SetAvailable(0);
  // Passed on unchanged, this 1 would look like a decoded integer of value 1, so a positive reader
  // result has to become E_BUFFER_NOT_FULL.
  positive.SetUnavailableResult(1);
  EXPECT_EQ(ReadVint(&positive, 0, len), E_BUFFER_NOT_FULL);
}

TEST(ReadVint, ReadsAtAnOffset) {
  MemReader reader(Bytes{0xEC, 0x1F, 0x43, 0xB6, 0x75});
  int32_t len = 0;
  // The marker is removed from the byte at the offset, 0x1F giving 0x0F; the 0xEC before it plays
  // no part.
  EXPECT_EQ(ReadVint(&reader, 1, len), 0x0F43B675);
  EXPECT_EQ(len, 4);
}

// One call of GetVintLength, with the number of Read calls it may cost in reads.
struct VintLengthCase {
  const char* what;
  Bytes bytes;
  long long pos;
  long long available;
  long long result;
  int32_t len;
  long long reads;
};

// Zero means the length is known, and a positive result is the position whose byte is needed
// first. At position 0 these two would be the same number, so that case returns E_BUFFER_NOT_FULL
// instead. The length comes from one byte alone: 0x1A gives 4 although the other three are absent.
TEST(GetVintLength, Table) {
  const VintLengthCase cases[] = {
      {"one byte", {0x81}, 0, 1, 0, 1, 1},
      {"four bytes from the first alone", {0x1A}, 0, 1, 0, 4, 1},
      {"eight bytes", {0x00, 0x01}, 1, 2, 0, 8, 1},
      {"zero byte", {0x00}, 0, 1, E_BAD_FORMAT, 1, 1},
      {"pos equal to available returns pos, reads nothing", {0x81, 0x81, 0x81}, 2, 2, 2, 1, 0},
      {"pos beyond available", {0x81, 0x81, 0x81, 0x81}, 3, 1, 3, 1, 0},
      {"nothing at position 0 is not success", {0x81}, 0, 0, E_BUFFER_NOT_FULL, 1, 0},
  };
  for (const VintLengthCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.bytes);
    reader.SetAvailable(c.available);
    int32_t len = -7;
    EXPECT_EQ(GetVintLength(&reader, c.pos, len), c.result);
    EXPECT_EQ(len, c.len);
    // A position at or past the available bytes is settled from the reader's length, without a
    // Read.
    EXPECT_EQ(reader.read_calls(), c.reads);
  }
}

TEST(GetVintLength, ReaderFailures) {
  MemReader reader(Bytes{0x81});
  // Here asking the reader for its length fails, before any byte is read; below, the length is
  // fine and the read itself fails.
  reader.FailLength(-9);
  int32_t len;
  EXPECT_EQ(GetVintLength(&reader, 0, len), -9);

  MemReader failingRead(Bytes{0x81});
  failingRead.FailReadsAt(0, -11);
  EXPECT_EQ(GetVintLength(&failingRead, 0, len), -11);
}

TEST(ReadUnsigned, BigEndianAndLimits) {
  MemReader reader(Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF});
  EXPECT_EQ(ReadUnsigned(&reader, 0, 1), 0x01);
  EXPECT_EQ(ReadUnsigned(&reader, 0, 3), 0x010203);
  EXPECT_EQ(ReadUnsigned(&reader, 0, 8), 0x0102030405060708LL);
  // Lengths outside 1 to 8 are refused with a negative result; which one is left open.
  EXPECT_LT(ReadUnsigned(&reader, 0, 0), 0);
  EXPECT_LT(ReadUnsigned(&reader, 0, 9), 0);

  reader.SetAvailable(2);
  EXPECT_EQ(ReadUnsigned(&reader, 0, 4), E_BUFFER_NOT_FULL);
  reader.SetAvailable(9);
  // Offset 2 lies within the four bytes read from 0, so the reader's code replaces the value.
  reader.FailReadsAt(2, -21);
  EXPECT_EQ(ReadUnsigned(&reader, 0, 4), -21);
}

TEST(ReadFloat, BitsAndFailures) {
  const float f = -1.5f;
  const double d = 29.97;
  uint32_t fb;
  uint64_t db;
  // Copying the bits and shifting them out from the top gives big-endian bytes whatever the byte
  // order of the host.
  std::memcpy(&fb, &f, 4);
  std::memcpy(&db, &d, 8);
  Bytes bytes;
  for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(fb >> (8 * i)));
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(db >> (8 * i)));

  MemReader reader(bytes);
  EXPECT_EQ(ReadFloat4(&reader, 0), -1.5f);
  EXPECT_EQ(ReadFloat8(&reader, 4), 29.97);

  // The double occupies offsets 4 to 11, so ten available bytes cut it short, and the float at 8
  // as well. The error comes back as the floating-point value -3.
  reader.SetAvailable(10);
  EXPECT_EQ(ReadFloat8(&reader, 4), -3.0);
  EXPECT_EQ(ReadFloat4(&reader, 8), -3.0f);
}

// The sign comes from the top bit of the stored width: one byte 0xFE and two bytes 0xFF 0xFE are
// both -2, and 0x80 0x00 is the lowest 16-bit value.
TEST(ReadSigned, TwosComplement) {
  MemReader reader(Bytes{0xFE, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00});
  EXPECT_EQ(ReadSigned1(&reader, 0), -2);
  EXPECT_EQ(ReadSigned2(&reader, 1), -2);
  EXPECT_EQ(ReadSigned2(&reader, 3), 32767);
  EXPECT_EQ(ReadSigned2(&reader, 5), -32768);
}

// A size is unknown when all seven value bits of each of its bytes are set: 2^7 - 1 = 127 in one
// byte, 2^14 - 1 = 16383 in two. The length matters, as 127 written in two bytes is an ordinary
// size.
TEST(IsUnknownSize, AllOnesPerLength) {
  EXPECT_TRUE(IsUnknownSize(127, 1));
  EXPECT_TRUE(IsUnknownSize(16383, 2));
  EXPECT_TRUE(IsUnknownSize((1LL << 56) - 1, 8));
  EXPECT_FALSE(IsUnknownSize(127, 2));
  EXPECT_FALSE(IsUnknownSize(126, 1));
}

// --- match functions ----------------------------------------------------------

// Every match function on an element it must not take: false, pos and value
// untouched.
struct NoMatchCase {
  const char* what;
  Bytes bytes;
  uint32_t id;
  long long available;  // -1: all
};

// All the calls share pos. Since none may move it, each one starts at the element again, and a
// single check at the end covers them all.
void ExpectNoMatchAnyType(const NoMatchCase& c) {
  SCOPED_TRACE(c.what);
  MemReader reader(c.bytes);
  if (c.available >= 0) reader.SetAvailable(c.available);
  long long pos = 0;

  long long u = 77;
  EXPECT_FALSE(MatchUnsigned(&reader, pos, c.id, u));
  EXPECT_EQ(u, 77);
  char* s = nullptr;
  EXPECT_FALSE(MatchString(&reader, pos, c.id, s));
  EXPECT_EQ(s, nullptr);
  unsigned char* b = nullptr;
  size_t blen = 99;
  EXPECT_FALSE(MatchBinary(&reader, pos, c.id, b, blen));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(blen, 99u);
  double f = 7.0;
  EXPECT_FALSE(MatchFloat(&reader, pos, c.id, f));
  EXPECT_EQ(f, 7.0);
  short i = 5;
  EXPECT_FALSE(MatchSigned16(&reader, pos, c.id, i));
  EXPECT_EQ(i, 5);
  long long si = 6;
  EXPECT_FALSE(MatchSigned(&reader, pos, c.id, si));
  EXPECT_EQ(si, 6);
  EXPECT_EQ(pos, 0);
}

TEST(Match, RefusesWithoutTouchingAnything) {
  const Bytes two = {0x01, 0x02};
  // A TrackUID element here is two id bytes, one size byte and two payload bytes. Availability of
  // 1, 2 and 4 thus stops inside the id, before the size and one byte short of the end. A zero
  // first byte is refused even when the id asked for is 0.
  const NoMatchCase cases[] = {
      {"different id", testsupport::Element(sid::kTrackNumber, two), id::kTrackUID, -1},
      {"id not available", testsupport::Element(sid::kTrackUID, two), id::kTrackUID, 1},
      {"size field not available", testsupport::Element(sid::kTrackUID, two), id::kTrackUID, 2},
      {"payload not available", testsupport::Element(sid::kTrackUID, two), id::kTrackUID, 4},
      {"zero first byte in the id", Bytes{0x00, 0x82, 0x01, 0x02}, 0, -1},
      {"zero first byte in the size", Bytes{0xD7, 0x00, 0x01, 0x02}, id::kTrackNumber, -1},
  };
  for (const NoMatchCase& c : cases) ExpectNoMatchAnyType(c);
}

TEST(Match, ComparesOnlyTheLow32BitsOfTheMarkerlessId) {
  // A 6-byte id of value 0x01_0000_0057: its low 32 bits are TrackNumber's.
  const Bytes bytes = {0x04, 0x01, 0x00, 0x00, 0x00, 0x57, 0x81, 0x05};
  MemReader reader(bytes);
  long long pos = 0, val = 0;
  // The first byte 0x04 has five leading zeros, hence a six-byte id. With one size byte and one
  // payload byte the element ends at 8.
  EXPECT_TRUE(MatchUnsigned(&reader, pos, id::kTrackNumber, val));
  EXPECT_EQ(val, 5);
  EXPECT_EQ(pos, 8);
}

TEST(MatchUnsigned, Table) {
  // The result is signed, so 2^63 - 1 is the largest value accepted and 2^63 is refused rather
  // than turned negative. An element that has the right id but cannot be read returns false and
  // gives the reason in status.
  struct Case {
    const char* what;
    Bytes bytes;
    bool matched;
    long long value;
    long long status;
  } const cases[] = {
      {"one byte", testsupport::UInt(sid::kTrackNumber, 1), true, 1, 0},
      {"eight bytes, 2^63 - 1", testsupport::UInt(sid::kTrackNumber, INT64_MAX, 8), true, INT64_MAX,
       0},
      {"padded to four bytes", testsupport::UInt(sid::kTrackNumber, 300, 4), true, 300, 0},
      {"2^63 is refused", testsupport::UInt(sid::kTrackNumber, 1ULL << 63, 8), false, 0,
       E_BAD_FORMAT},
      {"empty payload is the default", testsupport::Element(sid::kTrackNumber, {}), true, 0, 0},
      {"nine bytes are refused", testsupport::Element(sid::kTrackNumber, Bytes(9, 1)), false, 0,
       E_BAD_FORMAT},
      {"payload beyond the bytes", testsupport::LyingElement(sid::kTrackNumber, 4, {1}), false, 0,
       E_BUFFER_NOT_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shows that a match stops at the end of its own element. The row that declares four payload
    // bytes still fails, because its one byte and these two make only three.
    MemReader reader(c.bytes + Bytes{0xEC, 0x80});  // a following sibling
    long long pos = 0, val = -1, status = 0;
    EXPECT_EQ(MatchUnsigned(&reader, pos, id::kTrackNumber, val, &status), c.matched);
    EXPECT_EQ(status, c.status);
    if (c.matched) {
      EXPECT_EQ(val, c.value);
      EXPECT_EQ(pos, static_cast<long long>(c.bytes.size()));
    } else {
      EXPECT_EQ(val, -1);
      EXPECT_EQ(pos, 0);
    }
  }
}

TEST(MatchUnsigned, AnEmptyPayloadIsTheGivenDefault) {
  MemReader reader(testsupport::Element(sid::kFlagLacing, {}));
  long long pos = 0, val = -1;
  // The last argument is the value an element without payload takes; the table above relies on it
  // being 0 when omitted. The position still moves past the id and size bytes.
  EXPECT_TRUE(MatchUnsigned(&reader, pos, id::kFlagLacing, val, nullptr, 1));
  EXPECT_EQ(val, 1);
  EXPECT_EQ(pos, 2);
}

TEST(MatchString, StopsAtTheFirstZeroAndAlwaysTerminates) {
  struct Case {
    const char* what;
    Bytes payload;
    const char* expected;
  } const cases[] = {
      {"zero padded", {'w', 'e', 'b', 'm', 0, 0}, "webm"},
      {"no terminator", {'w', 'e', 'b', 'm'}, "webm"},
      {"empty", {}, ""},
      {"bytes after the zero are dropped", {'a', 0, 'b'}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes element = testsupport::Element(sid::kDocType, c.payload);
    MemReader reader(element);
    long long pos = 0;
    char* s = nullptr;
    ASSERT_TRUE(MatchString(&reader, pos, id::kDocType, s));
    EXPECT_STREQ(s, c.expected);
    // The position follows the declared size, not the text kept: for a, 0, b the string is one
    // character long, but all three payload bytes are passed.
    EXPECT_EQ(pos, static_cast<long long>(element.size()));
    // The match allocates with new[] and leaves the string to the caller.
    delete[] s;
  }
}

TEST(MatchBinary, CopiesThePayloadInOneRead) {
  const Bytes payload = {0x02, 0x1E, 0x00, 0xFF, 0x01};
  const Bytes element = testsupport::Bin(sid::kCodecPrivate, payload);
  MemReader reader(element);
  long long pos = 0;
  unsigned char* buf = nullptr;
  size_t len = 0;
  ASSERT_TRUE(MatchBinary(&reader, pos, id::kCodecPrivate, buf, len));
  ASSERT_EQ(len, payload.size());
  // Compared by length, since the payload contains a zero byte that must not end the copy as it
  // would end a string.
  EXPECT_EQ(Bytes(buf, buf + len), payload);
  EXPECT_EQ(pos, static_cast<long long>(element.size()));
  delete[] buf;

  // A huge declared size within a short file is refused, allocating nothing.
  MemReader lying(testsupport::LyingElement(sid::kCodecPrivate, 1ULL << 40, payload));
  // The successful match left pos at the end of the first element, while this reader's element
  // starts at 0.
  pos = 0;
  buf = nullptr;
  EXPECT_FALSE(MatchBinary(&lying, pos, id::kCodecPrivate, buf, len));
  EXPECT_EQ(buf, nullptr);
}

TEST(MatchFloat, FourOrEightBytesOnly) {
  long long pos = 0;
  double val = 0;

  // 2.5 is exact in four bytes, so it can be compared for equality after widening to double. The
  // end at 7 is two id bytes, one size byte and four of payload; eight bytes of payload end at 11.
  MemReader four(testsupport::Float4(sid::kDuration, 2.5f));
  EXPECT_TRUE(MatchFloat(&four, pos, id::kDuration, val));
  EXPECT_EQ(val, 2.5);
  EXPECT_EQ(pos, 7);

  pos = 0;
  MemReader eight(testsupport::Float8(sid::kDuration, 1234.5678));
  EXPECT_TRUE(MatchFloat(&eight, pos, id::kDuration, val));
  EXPECT_EQ(val, 1234.5678);
  EXPECT_EQ(pos, 11);

  // A Duration of size 2 is left for the caller to skip as unknown.
  pos = 0;
  val = -1;
  MemReader two(testsupport::Element(sid::kDuration, {0x40, 0x00}));
  EXPECT_FALSE(MatchFloat(&two, pos, id::kDuration, val));
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(val, -1);
}

// A single byte is widened with its sign, so 0xFE is -2 and not 254. The limit is on the stored
// length, not the value: three bytes holding 1 are refused.
TEST(MatchSigned16, OneOrTwoBytes) {
  struct Case {
    const char* what;
    Bytes payload;
    bool matched;
    short value;
  } const cases[] = {
      {"one byte 0xFE", {0xFE}, true, -2},   {"two bytes 0xFF 0xFE", {0xFF, 0xFE}, true, -2},
      {"positive", {0x01, 0x00}, true, 256}, {"three bytes refused", {0x00, 0x00, 0x01}, false, 0},
      {"empty is 0", {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes element = testsupport::Element(sid::kReferenceBlock, c.payload);
    MemReader reader(element);
    long long pos = 0;
    short val = 99;
    EXPECT_EQ(MatchSigned16(&reader, pos, id::kReferenceBlock, val), c.matched);
    EXPECT_EQ(val, c.matched ? c.value : 99);
    EXPECT_EQ(pos, c.matched ? static_cast<long long>(element.size()) : 0);
  }
}

// The top bit of the first stored byte is the sign at any length. 0xFF63C0 is 16737216, and
// subtracting 2^24 gives -40000, whereas 0x009C40 starts with a clear bit and stays 40000.
TEST(MatchSigned, OneToEightBytes) {
  struct Case {
    const char* what;
    Bytes payload;
    bool matched;
    long long value;
  } const cases[] = {
      {"one byte", {0xD8}, true, -40},
      {"three bytes", {0xFF, 0x63, 0xC0}, true, -40000},
      {"three bytes, positive", {0x00, 0x9C, 0x40}, true, 40000},
      {"eight bytes, the lowest value", {0x80, 0, 0, 0, 0, 0, 0, 0}, true, INT64_MIN},
      {"eight bytes of ones", Bytes(8, 0xFF), true, -1},
      {"empty is 0", {}, true, 0},
      {"nine bytes refused", Bytes(9, 0), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes element = testsupport::Element(sid::kReferenceBlock, c.payload);
    MemReader reader(element);
    long long pos = 0, val = 99, status = 0;
    EXPECT_EQ(MatchSigned(&reader, pos, id::kReferenceBlock, val, &status), c.matched);
    EXPECT_EQ(val, c.matched ? c.value : 99);
    EXPECT_EQ(pos, c.matched ? static_cast<long long>(element.size()) : 0);
    EXPECT_EQ(status, c.matched ? 0 : E_BAD_FORMAT);
  }
}

// A broken payload is told apart from an element of another id, so that an
// element parser never skips a field it could not read.
TEST(Match, StatusSaysWhyAMatchingIdWasRefused) {
  const Bytes uint = testsupport::UInt(sid::kTrackUID, 0x1234, 2);
  const Bytes str = testsupport::Str(sid::kName, "video");
  const Bytes bin = testsupport::Bin(sid::kCodecPrivate, Bytes(6, 0x55));
  long long pos = 0, u;
  char* s;
  unsigned char* b;
  size_t blen;
  double f;
  short i;

  // A reader failure inside the payload.
  struct Case {
    const char* what;
    Bytes bytes;
    long long failAt;
  } const cases[] = {{"unsigned", uint, 4}, {"string", str, 6}, {"binary", bin, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.bytes);
    reader.FailReadsAt(c.failAt, -33);
    long long status = 0;
    // Each call returns false, so the chain goes on to the next. Those asking for another id leave
    // status alone, and the -33 comes from the one whose id matches.
    EXPECT_FALSE(MatchUnsigned(&reader, pos, id::kTrackUID, u, &status) ||
                 MatchString(&reader, pos, id::kName, s, &status) ||
                 MatchBinary(&reader, pos, id::kCodecPrivate, b, blen, &status));
    EXPECT_EQ(status, -33);
    EXPECT_EQ(pos, 0);
  }

  // Another id leaves the status alone; a float of odd size is no error.
  MemReader reader(testsupport::Element(sid::kDuration, {0x40, 0x00}));
  long long status = 0;
  EXPECT_FALSE(MatchSigned16(&reader, pos, id::kTrackUID, i, &status));
  // The id matches, but two bytes are no float. The status stays 0, which tells the caller that it
  // may skip the element.
  EXPECT_FALSE(MatchFloat(&reader, pos, id::kDuration, f, &status));
  EXPECT_EQ(status, 0);
}

// --- element headers and skipping -------------------------------------------

TEST(ReadElementHeader, Table) {
  // Results for a header read between 0 and stop. The id comes back without its marker, 0xEC as
  // 0x6C, and headerLen counts id and size field together, so a size forced to eight bytes gives
  // 9. The whole element must fit before stop: three payload bytes end at 5, and a stop of 4 is an
  // error.
  struct Case {
    const char* what;
    Bytes bytes;
    long long stop;  // -1: the end of the bytes
    long long result;
    long long id, size;
    int32_t headerLen;
  } const cases[] = {
      {"ordinary", testsupport::Element(sid::kVoid, Bytes(3)), -1, 0, 0x6C, 3, 2},
      {"forced 8-byte size", testsupport::Element(sid::kVoid, Bytes(3), 8), -1, 0, 0x6C, 3, 9},
      {"payload crosses stop", testsupport::Element(sid::kVoid, Bytes(3)), 4, E_BAD_FORMAT, 0, 0,
       0},
      {"size field crosses stop", testsupport::Element(sid::kVoid, Bytes(3), 4), 3, E_BAD_FORMAT, 0,
       0, 0},
      // Room for all 127 bytes the size field's value would give.
      {"unknown size refused", testsupport::UnknownSizeElement(sid::kVoid, Bytes(127), 1), -1,
       E_BAD_FORMAT, 0, 0, 0},
      {"a size of 126 in the same room", testsupport::Element(sid::kVoid, Bytes(126), 1), -1, 0,
       0x6C, 126, 2},
      {"huge size does not overflow", testsupport::LyingElement(sid::kVoid, (1ULL << 56) - 2, {}),
       -1, E_BAD_FORMAT, 0, 0, 0},
      {"zero id byte", Bytes{0x00, 0x80}, -1, E_BAD_FORMAT, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader reader(c.bytes);
    long long id = -1, size = -1;
    int32_t headerLen = -1;
    const long long stop = c.stop >= 0 ? c.stop : static_cast<long long>(c.bytes.size());
    EXPECT_EQ(ReadElementHeader(&reader, 0, stop, id, size, headerLen), c.result);
    // On failure only the result is compared; the outputs are left open.
    if (c.result == 0) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(headerLen, c.headerLen);
    }
  }
}

TEST(SkipElement, AdvancesToTheNextSiblingOrStaysPut) {
  const Bytes bytes =
      testsupport::Element(sid::kVoid, Bytes(5)) + testsupport::UInt(sid::kTrackNumber, 1);
  MemReader reader(bytes);
  long long pos = 0;
  EXPECT_EQ(SkipElement(&reader, pos, static_cast<long long>(bytes.size())), 0);
  // One id byte, one size byte and five payload bytes; the TrackNumber begins here.
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(SkipElement(&reader, pos, static_cast<long long>(bytes.size())), 0);
  EXPECT_EQ(pos, static_cast<long long>(bytes.size()));

  pos = 0;
  // A stop of 6 cuts the seven-byte Void. Were pos moved despite the error, the caller would go on
  // from inside an element.
  EXPECT_EQ(SkipElement(&reader, pos, 6), E_BAD_FORMAT);
  EXPECT_EQ(pos, 0);

  // Only the id byte can be read, so the size is missing. This is a request for more data rather
  // than a format error, and the unmoved pos lets the same call be repeated later.
  reader.SetAvailable(1);
  EXPECT_EQ(SkipElement(&reader, pos, static_cast<long long>(bytes.size())), E_BUFFER_NOT_FULL);
  EXPECT_EQ(pos, 0);
}

}  // namespace
