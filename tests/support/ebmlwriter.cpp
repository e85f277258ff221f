/*
 * Builds EBML bytes from the inside out: number and string helpers make a payload, and Element
 * puts the id and size field before it. Every result is a plain byte vector, so elements nest by
 * passing joined children as the payload of their parent. Sizes are computed from the payload
 * except in the variants that write an unknown or a declared size.
 */
#include "ebmlwriter.hpp"

#include <cstring>
#include <stdexcept>

namespace testsupport {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace {

// Keeps only the lowest len bytes; higher ones are dropped without an error.
Bytes BigEndian(uint64_t value, int len) {
  Bytes out(static_cast<size_t>(len));
  for (int i = len - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// Gives 1 for 0 and 255, and 2 for 256. Stopping at 8 also keeps the shift below 64 bits.
int UnsignedLength(uint64_t value) {
  int len = 1;
  while (len < 8 && (value >> (8 * len)) != 0) ++len;
  return len;
}

}  // namespace

// The length is marked by the first set bit of the first byte, which leaves 7 value bits per byte.
// So 126 becomes FE, but 127 takes two bytes, 40 7F, because FF is the unknown size.
Bytes Vint(uint64_t value, int len) {
  if (len == 0) {
    len = 1;
    // All-ones value bits would read as the unknown size: take one byte more.
    while (len < 8 && value >= (1ULL << (7 * len)) - 1) ++len;
  }
  // With a given length the all-ones value is let through, because UnknownSizeField is built on
  // it.
  if (len < 1 || len > 8 || (len < 8 && value >= (1ULL << (7 * len))) ||
      (len == 8 && value >= (1ULL << 56)))
    throw std::invalid_argument("Vint: value does not fit the length");
  Bytes out = BigEndian(value, len);
  out[0] = static_cast<uint8_t>(out[0] | (0x80 >> (len - 1)));
  return out;
}

Bytes UnknownSizeField(int len) {
  return Vint((1ULL << (7 * len)) - 1, len);
}

// The id already carries its length marker, so it is written unchanged: 0x4286 becomes 42 86.
Bytes Id(uint32_t storedId) {
  int len = 1;
  while (len < 4 && (storedId >> (8 * len)) != 0) ++len;
  return BigEndian(storedId, len);
}

Bytes Element(uint32_t storedId, const Bytes& payload, int sizeLen) {
  return Cat({Id(storedId), Vint(payload.size(), sizeLen), payload});
}

Bytes UnknownSizeElement(uint32_t storedId, const Bytes& payload, int sizeLen) {
  return Cat({Id(storedId), UnknownSizeField(sizeLen), payload});
}

Bytes LyingElement(uint32_t storedId, uint64_t declaredSize, const Bytes& payload, int sizeLen) {
  return Cat({Id(storedId), Vint(declaredSize, sizeLen), payload});
}

Bytes UInt(uint32_t storedId, uint64_t value, int len) {
  return Element(storedId, BigEndian(value, len ? len : UnsignedLength(value)));
}

// Writes two's complement cut to len bytes, so -2 in one byte is FE. Unlike in UInt, a len of 0
// doesn't pick a length but gives an empty payload.
Bytes SInt(uint32_t storedId, int64_t value, int len) {
  return Element(storedId, BigEndian(static_cast<uint64_t>(value), len));
}

Bytes Str(uint32_t storedId, const std::string& value) {
  return Element(storedId, Bytes(value.begin(), value.end()));
}

Bytes Bin(uint32_t storedId, const Bytes& value) {
  return Element(storedId, value);
}

Bytes Float4(uint32_t storedId, float value) {
  uint32_t bits;
  // Copies the bit pattern, which is then stored high byte first: 1.0 becomes 3F 80 00 00.
  std::memcpy(&bits, &value, sizeof bits);
  return Element(storedId, BigEndian(bits, 4));
}

Bytes Float8(uint32_t storedId, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return Element(storedId, BigEndian(bits, 8));
}

Bytes EbmlHeader(const std::string& docType, uint64_t docTypeVersion, uint64_t docTypeReadVersion) {
  return Element(sid::kEBML,
                 Cat({UInt(sid::kEBMLVersion, 1), UInt(sid::kEBMLReadVersion, 1),
                      UInt(sid::kEBMLMaxIDLength, 4), UInt(sid::kEBMLMaxSizeLength, 8),
                      Str(sid::kDocType, docType), UInt(sid::kDocTypeVersion, docTypeVersion),
                      UInt(sid::kDocTypeReadVersion, docTypeReadVersion)}));
}

}  // namespace testsupport
