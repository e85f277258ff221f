// The Matroska parser: incremental reading of a WebM/Matroska container
// through an abstract reader. This is the parser's only public header.
//
// Every operation returns a status number (0 success, negative failure) and
// throws nothing. An operation that lacks bytes says which bytes it needs and
// changes no state, so that the caller can make them available and repeat it.
#ifndef MKVPARSER_MKVPARSER_HPP
#define MKVPARSER_MKVPARSER_HPP

#include <cstddef>
#include <cstdint>

namespace mkvparser {

// Status numbers shared by all parser operations. Other negative values are
// reader failures, passed up unchanged; some operations return a positive
// needed position instead (the absolute position up to which bytes must be
// available before the call is repeated).
const int E_PARSE_FAILED = -1;  // argument, allocation, wrong element, reader limits
const int E_BAD_FORMAT = -2;
const int E_BUFFER_NOT_FULL = -3;

// The parser's only access to the bytes of a file. Positions are absolute
// offsets from the start of the file; lengths are signed 32-bit.
class IMkvReader {
 public:
  // Copies len bytes at pos into buf. 0: all copied; negative: a failure the
  // parser passes up; positive: the bytes are not available.
  virtual int Read(long long pos, int32_t len, unsigned char* buf) = 0;

  // total: size of the stream or -1 when unknown; available: the position up
  // to which bytes can be read now (never beyond a known total).
  virtual int Length(long long* total, long long* available) = 0;

  // Whoever created a reader owns it; the parser never destroys one.
  virtual ~IMkvReader();
};

// Element ids as the parser compares them: read like a size, so with the
// length-marker bit removed (the stored Cluster id 0x1F43B675 is 0x0F43B675).
namespace id {
const uint32_t kEBML = 0x0A45DFA3;
const uint32_t kEBMLVersion = 0x286;
const uint32_t kEBMLReadVersion = 0x2F7;
const uint32_t kEBMLMaxIDLength = 0x2F2;
const uint32_t kEBMLMaxSizeLength = 0x2F3;
const uint32_t kDocType = 0x282;
const uint32_t kDocTypeVersion = 0x287;
const uint32_t kDocTypeReadVersion = 0x285;

const uint32_t kSegment = 0x08538067;
const uint32_t kSeekHead = 0x014D9B74;
const uint32_t kSeek = 0x0DBB;
const uint32_t kSeekID = 0x13AB;
const uint32_t kSeekPosition = 0x13AC;

const uint32_t kInfo = 0x0549A966;
const uint32_t kTimecodeScale = 0x0AD7B1;
const uint32_t kDuration = 0x489;
const uint32_t kMuxingApp = 0xD80;
const uint32_t kWritingApp = 0x1741;
const uint32_t kTitle = 0x3BA9;

const uint32_t kTracks = 0x0654AE6B;
const uint32_t kTrackEntry = 0x2E;
const uint32_t kTrackNumber = 0x57;
const uint32_t kTrackUID = 0x33C5;
const uint32_t kTrackType = 0x3;
const uint32_t kName = 0x136E;
const uint32_t kCodecID = 0x6;
const uint32_t kCodecPrivate = 0x23A2;
const uint32_t kCodecName = 0x58688;
const uint32_t kFlagLacing = 0x1C;
const uint32_t kVideo = 0x60;
const uint32_t kPixelWidth = 0x30;
const uint32_t kPixelHeight = 0x3A;
const uint32_t kFrameRate = 0x383E3;
const uint32_t kAudio = 0x61;
const uint32_t kSamplingFrequency = 0x35;
const uint32_t kChannels = 0x1F;
const uint32_t kBitDepth = 0x2264;

const uint32_t kCluster = 0x0F43B675;
const uint32_t kTimecode = 0x67;
const uint32_t kSimpleBlock = 0x23;
const uint32_t kBlockGroup = 0x20;
const uint32_t kBlock = 0x21;
const uint32_t kReferenceBlock = 0x7B;

const uint32_t kCues = 0x0C53BB6B;
const uint32_t kCuePoint = 0x3B;
const uint32_t kCueTime = 0x33;
const uint32_t kCueTrackPositions = 0x37;
const uint32_t kCueTrack = 0x77;
const uint32_t kCueClusterPosition = 0x71;
const uint32_t kCueBlockNumber = 0x1378;
}  // namespace id

// --- EBML primitives -------------------------------------------------------
// Each takes the reader first; the reader must be present and pos not negative.

// The variable-size integer at pos, marker removed; len = its length (1 to 8).
// Negative: a status (E_BAD_FORMAT for a first byte of zero, E_BUFFER_NOT_FULL
// for a byte not available, with len back at 1, or a reader failure).
long long ReadVint(IMkvReader* pReader, long long pos, int32_t& len);

// The length of the variable-size integer at pos, from its first byte alone.
// 0 with len set; E_BAD_FORMAT for a zero byte; a reader failure; or pos
// itself when the byte at pos is not available (E_BUFFER_NOT_FULL when pos is
// 0, where "pos itself" would read as success).
long long GetVintLength(IMkvReader* pReader, long long pos, int32_t& len);

// The big-endian unsigned integer of size bytes (1 to 8) at pos, or a negative
// status. Eight bytes with the top bit set come back negative as well.
long long ReadUnsigned(IMkvReader* pReader, long long pos, long long size);

// IEEE-754 big-endian floats; a failing read comes back as its status (-3.0).
float ReadFloat4(IMkvReader* pReader, long long pos);
double ReadFloat8(IMkvReader* pReader, long long pos);

// Big-endian two's-complement integers. The bytes must be readable; a reader
// that fails anyway gives 0.
signed char ReadSigned1(IMkvReader* pReader, long long pos);
short ReadSigned2(IMkvReader* pReader, long long pos);

// True when size, read from a size field of len bytes, is the reserved
// all-ones value that stands for an unknown size.
bool IsUnknownSize(long long size, int32_t len);

// The match functions: if the element at pos has the (marker-less) id, read
// its value, advance pos past the whole element and return true. Otherwise
// return false with pos and the value untouched. Arrays handed out by
// MatchString and MatchBinary belong to the caller (delete[]).
//
// They assume that the whole element is available. When it is not, or when
// the payload breaks its type's rules (an unsigned of 0 or more than 8 bytes
// or of 2^63 and above, a signed of 0 or more than 2 bytes, a payload past
// the available bytes) they return false as well; pStatus, when given, then
// receives the reason (E_BAD_FORMAT, E_BUFFER_NOT_FULL, a reader failure, or
// E_PARSE_FAILED for an allocation that failed), so that an element parser
// never mistakes a broken element for one it may skip. It is left alone when
// the id is another one, and for a float of neither 4 nor 8 bytes, which the
// caller skips as an unknown element; so a chain of matches can share one
// status that starts at 0.
bool MatchUnsigned(IMkvReader* pReader, long long& pos, uint32_t id, long long& val,
                   long long* pStatus = nullptr);
bool MatchString(IMkvReader* pReader, long long& pos, uint32_t id, char*& val,
                 long long* pStatus = nullptr);
bool MatchBinary(IMkvReader* pReader, long long& pos, uint32_t id, unsigned char*& buf,
                 size_t& buflen, long long* pStatus = nullptr);
bool MatchFloat(IMkvReader* pReader, long long& pos, uint32_t id, double& val,
                long long* pStatus = nullptr);
bool MatchSigned16(IMkvReader* pReader, long long& pos, uint32_t id, short& val,
                   long long* pStatus = nullptr);

// Reads the header of the element at pos that must lie within [pos, stop):
// id (positive), size (known, not negative), header length. On success returns
// 0 with the payload at pos + headerLen. E_BAD_FORMAT when the header or the
// payload crosses stop; a negative status from the reader otherwise.
long long ReadElementHeader(IMkvReader* pReader, long long pos, long long stop, long long& id,
                            long long& size, int32_t& headerLen);

// Skips the element at pos, which must end at or before stop; pos then
// designates the next sibling. 0, or a negative status with pos unchanged.
long long SkipElement(IMkvReader* pReader, long long& pos, long long stop);

// --- EBML header -------------------------------------------------------------

class EBMLHeader {
 public:
  EBMLHeader();
  ~EBMLHeader();
  EBMLHeader(const EBMLHeader&) = delete;
  EBMLHeader& operator=(const EBMLHeader&) = delete;

  // Frees the doc type and sets every field back to its default.
  void Init();

  // Finds the EBML element within the first 1024 bytes and reads its fields.
  // 0 with pos just after the element; a positive needed position; or a
  // negative status. The incoming pos is ignored: the search starts at 0.
  long long Parse(IMkvReader* pReader, long long& pos);

  long long m_version;
  long long m_readVersion;
  long long m_maxIdLength;
  long long m_maxSizeLength;
  char* m_docType;  // owned, zero-terminated; null when the file has none
  long long m_docTypeVersion;
  long long m_docTypeReadVersion;
};

}  // namespace mkvparser

#endif  // MKVPARSER_MKVPARSER_HPP
