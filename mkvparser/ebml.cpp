// EBML primitives (variable-size integers, payload readers, match functions)
// and the EBML header.
#include <cstdint>
#include <cstring>
#include <new>

#include "internal.hpp"
#include "mkvparser.hpp"

namespace mkvparser {

IMkvReader::~IMkvReader() = default;

namespace internal {

// A failed read comes back as a negative status, and b may then hold nothing useful, so callers
// test the status before they look at b.
int ReadByte(IMkvReader* pReader, long long pos, unsigned char& b) {
  return ReadStatus(pReader->Read(pos, 1, &b));
}

// Starts from 0 and shifts in one byte at a time, so bytes 01 02 give 0x0102, or 258, and a size
// of 0 succeeds with 0. There is no check for a null reader or for a size over 8, which would push
// the first bytes out at the top: callers bound both. After a failure, out holds only the bytes
// read so far.
int ReadBigEndian(IMkvReader* pReader, long long pos, long long size, unsigned long long& out) {
  out = 0;
  for (long long i = 0; i < size; ++i) {
    unsigned char b;
    const int status = ReadByte(pReader, pos + i, b);
    if (status < 0) return status;
    out = (out << 8) | b;
  }
  return 0;
}

}  // namespace internal

namespace {

using internal::GetLength;
using internal::ReadBigEndian;
using internal::ReadByte;
using internal::ReadStatus;

// The length of a variable-size integer from its first byte, which is not 0.
int32_t VintLength(unsigned char first) {
  // Counts the zero bits before the first set bit, plus one: 0x81 gives 1, 0x40 gives 2 and 0x1A
  // (0001 1010) gives 4. With first equal to 0 the mask would run out and the loop would never
  // end, which is why callers turn a zero byte away beforehand.
  int32_t n = 1;
  for (unsigned char mask = 0x80; (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

// What the match functions share. 1: the element at pos has the wanted id,
// and its id and size fields lie within the available bytes; its payload
// starts at payloadPos and has payloadSize bytes (not yet checked against
// available: the payload rules differ per type). 0: another id, or an id
// past the available bytes (the caller's skip reports why). Negative: the id
// cannot be read, or it matched but its size field is broken or missing.
long long MatchHeader(IMkvReader* pReader, long long pos, uint32_t wanted, long long& available,
                      long long& payloadPos, long long& payloadSize) {
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;
  long long total;
  const int status = GetLength(pReader, total, available);
  if (status < 0) return status;

  int32_t len;
  const long long id = ReadVint(pReader, pos, len);
  if (id < 0) return id;  // unreadable, so not known to be another id
  if (len > available - pos) return 0;
  if (static_cast<uint32_t>(id) != wanted) return 0;
  // This pos is the function's own copy. The caller's position does not move here, and the match
  // functions advance theirs only once the payload has been read too.
  pos += len;

  const long long size = ReadVint(pReader, pos, len);
  if (size < 0) return size;
  if (len > available - pos) return E_BUFFER_NOT_FULL;
  payloadPos = pos + len;
  payloadSize = size;
  return 1;
}

long long PayloadStatus(long long payloadPos, long long payloadSize, long long available) {
  // Compared by subtraction so that no sum is formed from an unchecked size. Once this passes,
  // payloadPos + payloadSize is at most available, so the callers can add the two without
  // overflow.
  return payloadSize <= available - payloadPos ? 0 : E_BUFFER_NOT_FULL;
}

// A refusal of an element whose id matched says why through pStatus; one of
// another id (status 0) leaves it alone, so that callers can chain matches.
bool Refuse(long long* pStatus, long long status) {
  if (pStatus != nullptr && status < 0) *pStatus = status;
  return false;
}

// The big-endian payload of the integer element at pos with the wanted id,
// of up to maxSize bytes (bits 0 when empty). 1 with bits, size and the
// element's end; 0 for another id; negative when the element is refused.
long long MatchInteger(IMkvReader* pReader, long long pos, uint32_t wanted, long long maxSize,
                       unsigned long long& bits, long long& size, long long& end) {
  long long available, payloadPos;
  long long status = MatchHeader(pReader, pos, wanted, available, payloadPos, size);
  if (status <= 0) return status;
  // Tested before availability, so an oversized integer is refused at once instead of making the
  // caller wait for bytes. It also keeps the payload within the 64 bits that ReadBigEndian can
  // hold.
  if (size > maxSize) return E_BAD_FORMAT;
  if ((status = PayloadStatus(payloadPos, size, available)) < 0) return status;
  if ((status = ReadBigEndian(pReader, payloadPos, size, bits)) < 0) return status;
  end = payloadPos + size;
  return 1;
}

}  // namespace

// Returns the value with the length marker removed, for ids as well as sizes: 1A 45 DF A3 becomes
// 0xA45DFA3, so an id compared with the result must be in that form. It does not ask the reader
// what is available. On failure len stays 1.
long long ReadVint(IMkvReader* pReader, long long pos, int32_t& len) {
  len = 1;
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;

  unsigned char b;
  int status = ReadByte(pReader, pos, b);
  if (status < 0) return status;
  if (b == 0) return E_BAD_FORMAT;  // marker beyond the first byte: over 8 bytes long

  const int32_t n = VintLength(b);
  // Keeps the bits below the marker. For 40 02, n is 2, the mask is 0x3F, the first byte leaves 0
  // and the result is 2. For n = 8 the mask is 0, so the value comes from the seven bytes that
  // follow.
  unsigned long long value = b & ((0x80u >> (n - 1)) - 1u);
  for (int32_t i = 1; i < n; ++i) {
    status = ReadByte(pReader, pos + i, b);
    if (status < 0) return status;
    value = (value << 8) | b;
  }
  len = n;
  return static_cast<long long>(value);  // at most 56 value bits: never negative
}

// Needs only the first byte of the integer. The result is 0 with len set, a negative status, or
// pos itself when that byte is not yet available. At pos 0 that last answer would look like
// success, so E_BUFFER_NOT_FULL stands in for it; ReadField treats both as missing bytes.
long long GetVintLength(IMkvReader* pReader, long long pos, int32_t& len) {
  len = 1;
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;

  long long total, available;
  int status = GetLength(pReader, total, available);
  if (status < 0) return status;
  if (pos >= available) return pos > 0 ? pos : E_BUFFER_NOT_FULL;

  unsigned char b;
  status = ReadByte(pReader, pos, b);
  if (status < 0) return status;
  if (b == 0) return E_BAD_FORMAT;

  len = VintLength(b);
  return 0;
}

long long ReadUnsigned(IMkvReader* pReader, long long pos, long long size) {
  // An empty payload is refused here, whereas MatchUnsigned accepts one and substitutes its
  // emptyValue.
  if (pReader == nullptr || pos < 0 || size < 1 || size > 8) return E_PARSE_FAILED;
  unsigned long long value;
  const int status = ReadBigEndian(pReader, pos, size, value);
  if (status < 0) return status;
  return static_cast<long long>(value);
}

float ReadFloat4(IMkvReader* pReader, long long pos) {
  if (pReader == nullptr || pos < 0) return static_cast<float>(E_PARSE_FAILED);
  unsigned long long bits;
  const int status = ReadBigEndian(pReader, pos, 4, bits);
  if (status < 0) return static_cast<float>(status);
  // The value is narrowed before the copy so that memcpy takes the low four bytes on a host of
  // either byte order. ReadBigEndian has already turned the file's order into a host integer.
  const uint32_t bits32 = static_cast<uint32_t>(bits);
  float value;
  std::memcpy(&value, &bits32, sizeof value);
  return value;
}

double ReadFloat8(IMkvReader* pReader, long long pos) {
  if (pReader == nullptr || pos < 0) return static_cast<double>(E_PARSE_FAILED);
  unsigned long long bits;
  const int status = ReadBigEndian(pReader, pos, 8, bits);
  if (status < 0) return static_cast<double>(status);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

signed char ReadSigned1(IMkvReader* pReader, long long pos) {
  unsigned long long bits;
  if (pReader == nullptr || pos < 0 || ReadBigEndian(pReader, pos, 1, bits) < 0) return 0;
  // Goes through the unsigned type of the same width so that the top bit becomes the sign: 0xFF
  // gives -1. A failed read gives 0, the same as a stored 0.
  return static_cast<signed char>(static_cast<unsigned char>(bits));
}

short ReadSigned2(IMkvReader* pReader, long long pos) {
  unsigned long long bits;
  if (pReader == nullptr || pos < 0 || ReadBigEndian(pReader, pos, 2, bits) < 0) return 0;
  return static_cast<short>(static_cast<uint16_t>(bits));
}

// The unknown size is the one with all value bits set, so it depends on the length of the field:
// 127 is unknown in one byte (FF) but an ordinary size in two (40 7F), where the unknown value is
// 16383. Pass the len that came with the size. The range test keeps the shift at 56 or less.
bool IsUnknownSize(long long size, int32_t len) {
  if (len < 1 || len > 8) return false;
  return size == (1LL << (7 * len)) - 1;
}

bool MatchUnsigned(IMkvReader* pReader, long long& pos, uint32_t id, long long& val,
                   long long* pStatus, long long emptyValue) {
  unsigned long long value;
  long long size, end;
  const long long status = MatchInteger(pReader, pos, id, 8, value, size, end);
  if (status <= 0) return Refuse(pStatus, status);
  // An 8-byte payload with its top bit set would turn negative in a long long, and negative values
  // serve as "not seen" marks, such as the -1 that CuePoint::Load starts from.
  if (value > static_cast<unsigned long long>(INT64_MAX)) return Refuse(pStatus, E_BAD_FORMAT);
  // The bits are 0 for an empty payload, but the element's default may be another number, such as
  // 4 for kEBMLMaxIDLength.
  val = size > 0 ? static_cast<long long>(value) : emptyValue;
  pos = end;
  return true;
}

// On success the caller owns val and frees it with delete[]. The old val is overwritten without
// being freed, so a caller that may meet the element twice must free it, as ReadStringField does.
// On failure val and pos are unchanged.
bool MatchString(IMkvReader* pReader, long long& pos, uint32_t id, char*& val, long long* pStatus) {
  long long available, payloadPos, size;
  long long status = MatchHeader(pReader, pos, id, available, payloadPos, size);
  if (status <= 0) return Refuse(pStatus, status);
  if ((status = PayloadStatus(payloadPos, size, available)) < 0) return Refuse(pStatus, status);

  // size + 1 bytes must fit a size_t, which on x86 a payload of 4 GiB does
  // not: such an array cannot be had, like any allocation that fails.
  if (static_cast<unsigned long long>(size) >= SIZE_MAX) return Refuse(pStatus, E_PARSE_FAILED);
  char* const str = new (std::nothrow) char[static_cast<size_t>(size) + 1];
  if (str == nullptr) return Refuse(pStatus, E_PARSE_FAILED);

  // Copy up to the first zero byte: the payload may be zero-padded.
  for (long long i = 0; i < size; ++i) {
    unsigned char b;
    if ((status = ReadByte(pReader, payloadPos + i, b)) < 0) {
      delete[] str;
      return Refuse(pStatus, status);
    }
    str[i] = static_cast<char>(b);
    if (b == 0) break;
  }
  // Covers a payload without a zero byte, and an empty one, which yields an empty string rather
  // than null. If the loop stopped early, the bytes between the first zero and this one are unset,
  // so only the part up to the first zero may be read.
  str[size] = '\0';

  val = str;
  pos = payloadPos + size;
  return true;
}

// The caller receives an array to free with delete[]; whatever buf pointed to before is not freed.
// buf, buflen and pos change together, and only on success.
bool MatchBinary(IMkvReader* pReader, long long& pos, uint32_t id, unsigned char*& buf,
                 size_t& buflen, long long* pStatus) {
  long long available, payloadPos, size;
  long long status = MatchHeader(pReader, pos, id, available, payloadPos, size);
  if (status <= 0) return Refuse(pStatus, status);
  if ((status = PayloadStatus(payloadPos, size, available)) < 0) return Refuse(pStatus, status);
  // One Read takes a signed 32-bit length.
  if (size > INT32_MAX) return Refuse(pStatus, E_PARSE_FAILED);

  // An empty payload still gets a one-byte array, so buf is not null after a success; buflen is 0
  // and no read is made.
  unsigned char* const data = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (data == nullptr) return Refuse(pStatus, E_PARSE_FAILED);
  if (size > 0 &&
      (status = ReadStatus(pReader->Read(payloadPos, static_cast<int32_t>(size), data))) < 0) {
    delete[] data;
    return Refuse(pStatus, status);
  }

  buf = data;
  buflen = static_cast<size_t>(size);
  pos = payloadPos + size;
  return true;
}

bool MatchFloat(IMkvReader* pReader, long long& pos, uint32_t id, double& val, long long* pStatus) {
  long long available, payloadPos, size;
  long long status = MatchHeader(pReader, pos, id, available, payloadPos, size);
  if (status <= 0) return Refuse(pStatus, status);
  // Passing 0 leaves pStatus alone, so the caller sees the same result as for another id and can
  // step over the element. An empty float falls under this as well.
  if (size != 4 && size != 8) return Refuse(pStatus, 0);  // skipped as unknown
  if ((status = PayloadStatus(payloadPos, size, available)) < 0) return Refuse(pStatus, status);

  unsigned long long bits;
  if ((status = ReadBigEndian(pReader, payloadPos, size, bits)) < 0) return Refuse(pStatus, status);
  if (size == 4) {
    const uint32_t bits32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    val = f;
  } else {
    std::memcpy(&val, &bits, sizeof val);
  }
  pos = payloadPos + size;
  return true;
}

bool MatchSigned16(IMkvReader* pReader, long long& pos, uint32_t id, short& val,
                   long long* pStatus) {
  unsigned long long bits;
  long long size, end;
  const long long status = MatchInteger(pReader, pos, id, 2, bits, size, end);
  if (status <= 0) return Refuse(pStatus, status);
  // The sign bit sits at the top of the stored size, so one byte FF is -1 while two bytes 00 FF
  // are 255. An empty payload gives 0.
  val = size == 1 ? static_cast<signed char>(static_cast<unsigned char>(bits))
                  : static_cast<short>(static_cast<uint16_t>(bits));
  pos = end;
  return true;
}

bool MatchSigned(IMkvReader* pReader, long long& pos, uint32_t id, long long& val,
                 long long* pStatus) {
  unsigned long long bits;
  long long size, end;
  const long long status = MatchInteger(pReader, pos, id, 8, bits, size, end);
  if (status <= 0) return Refuse(pStatus, status);
  // Two's complement in size bytes (0 when empty).
  if (size == 8) {
    std::memcpy(&val, &bits, sizeof val);
  } else {
    // For one byte range is 256: 0x80 is 128, twice that reaches 256, so 128 - 256 gives -128,
    // while 0x7F doubles to 254 and stays 127. With size 0 range is 1 and val stays 0. Eight bytes
    // take the other branch because a shift by 64 is undefined.
    const long long range = 1LL << (8 * size);
    val = static_cast<long long>(bits);
    if (2 * val >= range) val -= range;
  }
  pos = end;
  return true;
}

// Here stop is a hard edge, such as the end of a parent element, so a field that crosses it is
// malformed, not merely late.
long long ReadVintWithin(IMkvReader* pReader, long long pos, long long stop, int32_t& len) {
  len = 1;
  if (pReader == nullptr || pos < 0) return E_PARSE_FAILED;
  if (pos >= stop) return E_BAD_FORMAT;

  unsigned char b;
  const int status = ReadByte(pReader, pos, b);
  if (status < 0) return status;
  if (b == 0) return E_BAD_FORMAT;
  // The length is known from the first byte, so this is decided before a byte at or past stop is
  // read: 0x40 at stop - 1 announces two bytes and is refused.
  if (VintLength(b) > stop - pos) return E_BAD_FORMAT;
  return ReadVint(pReader, pos, len);
}

// Reads id and size for an element that must lie wholly before stop. The three results are written
// only on success.
long long ReadElementHeader(IMkvReader* pReader, long long pos, long long stop, long long& id,
                            long long& size, int32_t& headerLen) {
  if (pReader == nullptr || pos < 0 || stop < pos) return E_PARSE_FAILED;

  int32_t len;
  const long long elementId = ReadVintWithin(pReader, pos, stop, len);
  if (elementId < 0) return elementId;
  if (elementId == 0) return E_BAD_FORMAT;
  long long p = pos + len;

  const long long elementSize = ReadVintWithin(pReader, p, stop, len);
  if (elementSize < 0) return elementSize;
  // An element of unknown size has no end that could be computed, so the callers, which add the
  // size to a position, could not use it.
  if (IsUnknownSize(elementSize, len)) return E_BAD_FORMAT;
  p += len;
  // The subtraction matters because CuePoint::Load passes LLONG_MAX as stop, where p + elementSize
  // could overflow. Passing this test means the element's end is representable and at most stop.
  if (elementSize > stop - p) return E_BAD_FORMAT;

  id = elementId;
  size = elementSize;
  headerLen = static_cast<int32_t>(p - pos);
  return 0;
}

long long SkipElement(IMkvReader* pReader, long long& pos, long long stop) {
  long long id, size;
  int32_t headerLen;
  const long long status = ReadElementHeader(pReader, pos, stop, id, size, headerLen);
  if (status < 0) return status;
  // The id and size fields take at least one byte each, so a success moves pos by two or more and
  // a loop of skips makes progress. On failure pos stays at the element.
  pos += headerLen + size;
  return 0;
}

// --- element headers of walks that may lack bytes --------------------------

namespace internal {

// Returns 1 when the child was stored, 0 when its id is not in the table, and a negative status on
// failure.
long long ReadStringField(IMkvReader* pReader, const Children& c, const StringField* fields,
                          size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].id != static_cast<uint32_t>(c.id)) continue;
    long long pos = c.pos, status = 0;
    char* str = nullptr;
    if (!MatchString(pReader, pos, fields[i].id, str, &status)) return Refused(status);
    // The old string is freed only after the new one has been read, so a repeated element replaces
    // the earlier value and a failed one leaves it in place. Each pointer in the table must
    // therefore start as null or as an array from new[].
    delete[] * fields[i].ppValue;
    *fields[i].ppValue = str;
    return 1;
  }
  return 0;
}

long long ReadNumberField(IMkvReader* pReader, const Children& c, const NumberField* fields,
                          size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const NumberField& f = fields[i];
    if (f.id != static_cast<uint32_t>(c.id)) continue;
    long long pos = c.pos, status = 0;
    // A table entry with no pInteger must have a pFloat. emptyValue applies to integers only.
    if (f.pInteger != nullptr)
      return MatchUnsigned(pReader, pos, f.id, *f.pInteger, &status, f.emptyValue)
                 ? 1
                 : Refused(status);
    if (MatchFloat(pReader, pos, f.id, *f.pFloat, &status)) return 1;
    return status;  // 0 for a float of another size
  }
  return 0;
}

// Targets whose element does not occur keep what the caller put there, which is how
// TrackPosition::Parse recognises a missing track or position by its -1. If an element repeats,
// the last one counts.
long long ReadNumberFields(IMkvReader* pReader, long long start, long long stop,
                           const NumberField* fields, size_t count) {
  Children c(pReader, start, stop);
  while (c.Next()) {
    const long long status = ReadNumberField(pReader, c, fields, count);
    if (status < 0) return status;
  }
  return c.status;
}

// Tells three kinds of shortage apart, and the order of the tests decides which is reported: past
// limit the data is malformed, past total the source itself ends, past available the bytes may
// still arrive. A negative limit or total switches that test off. With E_BUFFER_NOT_FULL, pos +
// len is where the needed bytes end.
long long ReadField(IMkvReader* pReader, long long pos, const Bounds& bounds, long long& value,
                    int32_t& len) {
  len = 1;
  if (bounds.limit >= 0 && pos >= bounds.limit) return E_BAD_FORMAT;
  if (bounds.total >= 0 && pos >= bounds.total) return kPastEnd;
  if (pos >= bounds.available) return E_BUFFER_NOT_FULL;
  const long long status = GetVintLength(pReader, pos, len);
  // A positive result means that not even the first byte could be read, so the length is unknown
  // and one byte is all that can be asked for.
  if (status != 0) {
    if (status < 0 && status != E_BUFFER_NOT_FULL) return status;
    len = 1;
    return E_BUFFER_NOT_FULL;
  }
  if (bounds.limit >= 0 && len > bounds.limit - pos) return E_BAD_FORMAT;
  if (bounds.total >= 0 && len > bounds.total - pos) return kPastEnd;
  // Here len already holds the full length: a 4-byte field at 10 with 12 bytes available makes the
  // caller ask for bytes up to 14.
  if (len > bounds.available - pos) return E_BUFFER_NOT_FULL;
  // A reader may lack bytes it counts as available (a cache that let them
  // go): the bytes still needed are the whole field, not its first byte,
  // or the caller would fetch that byte again and again.
  int32_t read;
  value = ReadVint(pReader, pos, read);
  return value < 0 ? value : 0;
}

// For walks that need the size of each element, whatever its id. EBMLHeader::Parse uses it.
bool NoStop(long long) {
  return false;
}

bool ZeroId(long long id) {
  return id == 0;
}

bool NotCluster(long long id) {
  return id != id::kCluster;
}

bool EndsCluster(long long id) {
  return id == id::kCluster || id == id::kCues;
}

// On success pos still marks the start of the element and pos + h.len the first byte after what
// was read. With E_BUFFER_NOT_FULL, pos + len is the position up to which bytes are needed.
long long ReadHeader(IMkvReader* pReader, long long& pos, int32_t& len, const Bounds& bounds,
                     ElementHeader& h, StopAt stop) {
  h.bUnknownSize = false;
  h.bStopped = false;
  int32_t idLen;
  long long status = ReadField(pReader, pos, bounds, h.id, idLen);
  if (status != 0) {
    len = idLen;
    return status;
  }
  // Asked before the size field is touched, so a walk can end on an id whose size bytes have not
  // arrived. h.len then covers the id alone.
  if (stop(h.id)) {
    h.size = 0;
    h.len = idLen;
    h.bStopped = true;
    return 0;
  }
  int32_t sizeLen;
  status = ReadField(pReader, pos + idLen, bounds, h.size, sizeLen);
  if (status != 0) {
    if (status == E_BUFFER_NOT_FULL) {
      // The id is complete, so the request starts at the size field: with a 4-byte id at 100 and
      // an 8-byte size, pos becomes 104 and len 8, which asks for bytes up to 112.
      pos += idLen;
      len = sizeLen;
    }
    return status;
  }
  h.len = idLen + sizeLen;
  h.bUnknownSize = IsUnknownSize(h.size, sizeLen);
  // An unknown size is only a bit pattern in h.size, so it must not reach the range checks below,
  // which would take it for a real length.
  if (h.bUnknownSize) return 0;
  const long long payload = pos + h.len;
  if (!FitsAfter(payload, h.size)) return E_BAD_FORMAT;
  // Only the enclosing limit is enforced. The payload may still reach past the available bytes or
  // the total, and EBMLHeader::Parse tests for both itself.
  if (bounds.limit >= 0 && h.size > bounds.limit - payload) return E_BAD_FORMAT;
  return 0;
}

// Folds position and length into one result: 0 for a header, negative for an error, positive for
// the position up to which bytes are needed. pos is a copy, so the caller's stays at the element.
// With a 4-byte id at 100 and 104 bytes available, the answer is 105.
long long ReadHeaderOrNeeded(IMkvReader* pReader, long long pos, const Bounds& bounds,
                             ElementHeader& h, StopAt stop) {
  int32_t len;
  const long long status = ReadHeader(pReader, pos, len, bounds, h, stop);
  if (status == kPastEnd) return E_BAD_FORMAT;
  if (status != E_BUFFER_NOT_FULL) return status;
  return pos <= LLONG_MAX - len ? pos + len : E_BAD_FORMAT;
}

}  // namespace internal

// --- EBMLHeader --------------------------------------------------------------

EBMLHeader::EBMLHeader() : m_docType(nullptr) {
  // Init frees m_docType, so the pointer has to be null before this call.
  Init();
}

EBMLHeader::~EBMLHeader() {
  delete[] m_docType;
}

// Restores the values that hold when an element is absent; Parse passes the same numbers for
// elements that are present but empty. Freeing the string here lets one object be parsed more than
// once.
void EBMLHeader::Init() {
  m_version = 1;
  m_readVersion = 1;
  m_maxIdLength = 4;
  m_maxSizeLength = 8;
  delete[] m_docType;
  m_docType = nullptr;
  m_docTypeVersion = 1;
  m_docTypeReadVersion = 1;
}

// Returns 0 with pos just past the header, a negative status, or the position up to which bytes
// are needed before the call is repeated. Each call searches again from 0, and the fields keep
// their old values until the whole payload is available.
long long EBMLHeader::Parse(IMkvReader* pReader, long long& pos) {
  if (pReader == nullptr) return E_PARSE_FAILED;

  // The shortest header is a 4-byte id and a 1-byte size.
  const long long kMinHeader = 5;
  const long long kSearchLimit = 1024;

  long long total, available;
  long long status = GetLength(pReader, total, available);
  if (status < 0) return status;

  const long long limit = available < kSearchLimit ? available : kSearchLimit;
  pos = 0;
  for (;;) {
    // Anything may precede the header, as long as it starts within the limit.
    while (pos < limit) {
      unsigned char b;
      status = ReadByte(pReader, pos, b);
      if (status < 0) return status;
      // 0x1A is the first byte of the EBML id, 1A 45 DF A3.
      if (b == 0x1A) break;
      ++pos;
    }
    if (pos >= limit) {
      if (pos >= kSearchLimit) return E_BAD_FORMAT;
      // With a total of 100 and 97 bytes available, the 3 bytes left cannot hold a header, so
      // waiting would not help.
      if (total >= 0 && total - available < kMinHeader) return E_BAD_FORMAT;
      return available + kMinHeader;
    }

    if (total >= 0 && total - pos < kMinHeader) return E_BAD_FORMAT;
    // The five bytes also cover the 4-byte integer that 0x1A announces, so the ReadVint below
    // stays within the available bytes.
    if (available - pos < kMinHeader) return pos + kMinHeader;

    int32_t len;
    const long long candidate = ReadVint(pReader, pos, len);
    if (candidate < 0) return candidate;
    if (candidate == id::kEBML) break;
    // This 0x1A was not the start of the id. Moving on by one byte rather than four finds a real
    // id that begins inside the rejected bytes.
    ++pos;
  }

  internal::ElementHeader h;
  status = internal::ReadHeaderOrNeeded(pReader, pos, internal::Bounds{-1, total, available}, h,
                                        internal::NoStop);
  if (status != 0) return status;
  pos += h.len;
  const long long size = h.size;
  if (total >= 0 && total - pos < size) return E_BAD_FORMAT;
  // pos is past the header by now: at 12 with a size of 31 and 20 bytes available, the caller is
  // told 43.
  if (available - pos < size) return pos + size;
  const long long end = pos + size;

  // From here the whole payload is available, and no child may leave it.
  Init();
  const internal::NumberField numbers[] = {
      {id::kEBMLVersion, &m_version, nullptr, 1},
      {id::kEBMLReadVersion, &m_readVersion, nullptr, 1},
      {id::kEBMLMaxIDLength, &m_maxIdLength, nullptr, 4},
      {id::kEBMLMaxSizeLength, &m_maxSizeLength, nullptr, 8},
      {id::kDocTypeVersion, &m_docTypeVersion, nullptr, 1},
      {id::kDocTypeReadVersion, &m_docTypeReadVersion, nullptr, 1}};
  const internal::StringField docType[] = {{id::kDocType, &m_docType}};
  internal::Children c(pReader, pos, end);
  while (c.Next()) {
    status = internal::ReadStringField(pReader, c, docType, 1);
    // Numbers are tried only if the child was not the string. A child that neither table knows
    // leaves status at 0 and is passed over.
    if (status == 0) status = internal::ReadNumberField(pReader, c, numbers, 6);
    if (status < 0) return status;
  }
  if (c.status < 0) return c.status;
  pos = end;
  return 0;
}

}  // namespace mkvparser
