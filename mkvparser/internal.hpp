// Helpers the parser's source files share; not part of the public header.
#ifndef MKVPARSER_INTERNAL_HPP
#define MKVPARSER_INTERNAL_HPP

#include <climits>
#include <new>

#include "mkvparser.hpp"

namespace mkvparser {
namespace internal {

// The reader's Length, checked against its own contract.
inline int GetLength(IMkvReader* pReader, long long& total, long long& available) {
  const int status = pReader->Length(&total, &available);
  if (status < 0) return status;
  if (available < 0 || (total >= 0 && available > total)) return E_PARSE_FAILED;
  return 0;
}

// A positive Read result means "not available": E_BUFFER_NOT_FULL here.
inline int ReadStatus(int status) {
  return status > 0 ? E_BUFFER_NOT_FULL : status;
}

int ReadByte(IMkvReader* pReader, long long pos, unsigned char& b);

// size (0 to 8) big-endian bytes at pos into an unsigned value, one Read per
// byte: the page cache serves single bytes from memory, and not every reader
// can do more. 0, or the reader's status (E_BUFFER_NOT_FULL for a positive
// one).
int ReadBigEndian(IMkvReader* pReader, long long pos, long long size, unsigned long long& out);

// What an element parser returns for a child whose id matched but which a
// match function refused: the reason it gave, else the payload broke the
// element's rules.
inline long long Refused(long long status) {
  return status < 0 ? status : E_BAD_FORMAT;
}

class Children;

// A string child and the field that owns its value.
struct StringField {
  uint32_t id;
  char** ppValue;
};

// Reads the child c stands at into the field of fields that its id names (a
// repeated element replaces the earlier value): 1 when one took it, 0 when
// it names none, negative when it was refused.
long long ReadStringField(IMkvReader* pReader, const Children& c, const StringField* fields,
                          size_t count);

// A number child and the field that takes its value: an unsigned integer
// (pInteger; emptyValue is its default, for an empty payload) or a float
// (pFloat; one of neither 4 nor 8 bytes is stepped over).
struct NumberField {
  uint32_t id;
  long long* pInteger;
  double* pFloat;
  long long emptyValue;
};

// As ReadStringField, for number fields.
long long ReadNumberField(IMkvReader* pReader, const Children& c, const NumberField* fields,
                          size_t count);
// Every child of [start, stop) that fields name, the others stepped over.
long long ReadNumberFields(IMkvReader* pReader, long long start, long long stop,
                           const NumberField* fields, size_t count);

// The children of a payload whose bytes are all available, one header at a
// time, each checked to lie within the payload (ReadElementHeader):
//   Children c(pReader, start, stop);
//   while (c.Next()) { ... c.id, c.pos, c.payload, c.size ... }
//   if (c.status < 0) return c.status;
class Children {
 public:
  Children(IMkvReader* pReader, long long start, long long stop)
      : m_pReader(pReader), m_next(start), m_stop(stop) {}

  // True with the next child; false at the end of the payload, or with
  // status set when a header is malformed or cannot be read.
  bool Next() {
    if (m_next >= m_stop) return false;
    int32_t headerLen;
    status = ReadElementHeader(m_pReader, m_next, m_stop, id, size, headerLen);
    if (status < 0) return false;
    pos = m_next;
    payload = pos + headerLen;
    m_next = payload + size;
    return true;
  }
  long long End() const { return payload + size; }

  long long status = 0;
  long long id = 0;
  long long pos = 0;  // of the child's id
  long long payload = 0;
  long long size = 0;

 private:
  IMkvReader* const m_pReader;
  long long m_next;
  const long long m_stop;
};

// Counts the children with the id childId in [start, stop), so that an array
// can be sized by the elements that are there rather than by anything the
// file claims.
inline long long CountChildren(IMkvReader* pReader, long long start, long long stop,
                               uint32_t childId, int32_t& count) {
  count = 0;
  Children c(pReader, start, stop);
  while (c.Next()) {
    if (static_cast<uint32_t>(c.id) != childId) continue;
    if (count == INT32_MAX) return E_BAD_FORMAT;
    ++count;
  }
  return c.status;
}

// An array with one element per child of id childId in [start, stop), or
// null when there is none.
template <class T>
long long AllocateForChildren(IMkvReader* pReader, long long start, long long stop,
                              uint32_t childId, T*& array) {
  array = nullptr;
  int32_t count;
  const long long status = CountChildren(pReader, start, stop, childId, count);
  if (status < 0 || count == 0) return status;
  array = new (std::nothrow) T[count];
  return array != nullptr ? 0 : E_PARSE_FAILED;
}

// Moves the first `used` pointers of array into a new array of capacity
// slots. False, with nothing changed, when it cannot be allocated.
template <class T>
bool Reallocate(T**& array, int32_t used, int32_t capacity) {
  T** const grown = new (std::nothrow) T*[capacity];
  if (grown == nullptr) return false;
  for (int32_t i = 0; i < used; ++i) grown[i] = array[i];
  delete[] array;
  array = grown;
  return true;
}

// a + b would stay a valid position.
inline bool FitsAfter(long long a, long long b) {
  return b >= 0 && a >= 0 && b <= LLONG_MAX - a;
}

// Where a walk over elements whose bytes may not all be there yet can read.
struct Bounds {
  long long limit;      // no element may cross it; -1: none
  long long total;      // the known end of the file; -1: unknown
  long long available;  // bytes before it can be read now
};

// Returned for a header field that runs past the known end of the file: no
// amount of waiting brings its bytes, so callers treat the file as cut off
// there rather than ask for them.
const long long kPastEnd = 1;

// One variable-size integer of an element header at pos, read only once its
// bytes are available. 0 with value and len; E_BAD_FORMAT when it would cross
// the limit; kPastEnd when it would cross the total; E_BUFFER_NOT_FULL with
// [pos, pos + len) to make available; a reader failure.
long long ReadField(IMkvReader* pReader, long long pos, const Bounds& bounds, long long& value,
                    int32_t& len);

struct ElementHeader {
  long long id;
  long long size;  // as stored: the all-ones value when bUnknownSize
  int32_t len;     // of the id and size fields together; of the id alone when bStopped
  bool bUnknownSize;
  bool bStopped;  // the id is one the caller stops at: its size was not read
};

// Ids at which a walk stops after the id alone: the element is not the
// caller's to read (the next cluster has begun, or the id is wrong).
using StopAt = bool (*)(long long id);
bool NoStop(long long id);
bool ZeroId(long long id);
bool NotCluster(long long id);
bool EndsCluster(long long id);  // Cluster or Cues: the next top-level element

// The header of the element at pos, each field checked as ReadField does;
// the payload of a known size must not cross the limit (E_BAD_FORMAT). 0 with
// h (the payload at pos + h.len); kPastEnd; E_BAD_FORMAT; a reader failure;
// or E_BUFFER_NOT_FULL with pos and len moved to the bytes to make available.
// pos is left alone otherwise.
long long ReadHeader(IMkvReader* pReader, long long& pos, int32_t& len, const Bounds& bounds,
                     ElementHeader& h, StopAt stop = NoStop);

// The same for the operations that answer missing bytes with the position up
// to which they must be available; a field past the total is E_BAD_FORMAT.
long long ReadHeaderOrNeeded(IMkvReader* pReader, long long pos, const Bounds& bounds,
                             ElementHeader& h, StopAt stop);

// The end of the segment's payload, or -1 when its size is unknown.
inline long long SegmentStop(const Segment* pSegment) {
  return pSegment->m_size >= 0 ? pSegment->m_start + pSegment->m_size : -1;
}

inline long long TimecodeScale(const Segment* pSegment) {
  const SegmentInfo* const pInfo = pSegment->GetInfo();
  return pInfo != nullptr ? pInfo->GetTimeCodeScale() : 1000000;
}

}  // namespace internal
}  // namespace mkvparser

#endif  // MKVPARSER_INTERNAL_HPP
