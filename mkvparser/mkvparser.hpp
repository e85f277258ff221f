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

// A block time that cannot be told (its cluster is not loaded). Every other
// value, negative ones included, is a time.
const long long kUnknownTime = INT64_MIN;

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
const uint32_t kDefaultDuration = 0x3E383;
const uint32_t kLanguage = 0x2B59C;
const uint32_t kLanguageBCP47 = 0x2B59D;
const uint32_t kCodecDelay = 0x16AA;
const uint32_t kSeekPreRoll = 0x16BB;
const uint32_t kVideo = 0x60;
const uint32_t kFlagInterlaced = 0x1A;
const uint32_t kFieldOrder = 0x1D;
const uint32_t kPixelWidth = 0x30;
const uint32_t kPixelHeight = 0x3A;
const uint32_t kPixelCropBottom = 0x14AA;
const uint32_t kPixelCropTop = 0x14BB;
const uint32_t kPixelCropLeft = 0x14CC;
const uint32_t kPixelCropRight = 0x14DD;
const uint32_t kDisplayWidth = 0x14B0;
const uint32_t kDisplayHeight = 0x14BA;
const uint32_t kDisplayUnit = 0x14B2;
const uint32_t kAlphaMode = 0x13C0;
const uint32_t kFrameRate = 0x383E3;
const uint32_t kColour = 0x15B0;
const uint32_t kMatrixCoefficients = 0x15B1;
const uint32_t kBitsPerChannel = 0x15B2;
const uint32_t kChromaSubsamplingHorz = 0x15B3;
const uint32_t kChromaSubsamplingVert = 0x15B4;
const uint32_t kCbSubsamplingHorz = 0x15B5;
const uint32_t kCbSubsamplingVert = 0x15B6;
const uint32_t kChromaSitingHorz = 0x15B7;
const uint32_t kChromaSitingVert = 0x15B8;
const uint32_t kRange = 0x15B9;
const uint32_t kTransferCharacteristics = 0x15BA;
const uint32_t kPrimaries = 0x15BB;
const uint32_t kMaxCLL = 0x15BC;
const uint32_t kMaxFALL = 0x15BD;
const uint32_t kMasteringMetadata = 0x15D0;
const uint32_t kPrimaryRChromaticityX = 0x15D1;
const uint32_t kPrimaryRChromaticityY = 0x15D2;
const uint32_t kPrimaryGChromaticityX = 0x15D3;
const uint32_t kPrimaryGChromaticityY = 0x15D4;
const uint32_t kPrimaryBChromaticityX = 0x15D5;
const uint32_t kPrimaryBChromaticityY = 0x15D6;
const uint32_t kWhitePointChromaticityX = 0x15D7;
const uint32_t kWhitePointChromaticityY = 0x15D8;
const uint32_t kLuminanceMax = 0x15D9;
const uint32_t kLuminanceMin = 0x15DA;
const uint32_t kAudio = 0x61;
const uint32_t kSamplingFrequency = 0x35;
const uint32_t kChannels = 0x1F;
const uint32_t kBitDepth = 0x2264;

const uint32_t kVoid = 0x6C;
const uint32_t kCRC32 = 0x3F;

const uint32_t kCluster = 0x0F43B675;
const uint32_t kTimecode = 0x67;
const uint32_t kPosition = 0x27;
const uint32_t kPrevSize = 0x2B;
const uint32_t kSilentTracks = 0x1854;
const uint32_t kSimpleBlock = 0x23;
const uint32_t kBlockGroup = 0x20;
const uint32_t kBlock = 0x21;
const uint32_t kBlockAdditions = 0x35A1;
const uint32_t kBlockDuration = 0x1B;
const uint32_t kReferenceBlock = 0x7B;
const uint32_t kDiscardPadding = 0x35A2;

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
// An integer element with an empty payload has its element's default value:
// emptyValue for MatchUnsigned, 0 for the signed ones.
//
// They assume that the whole element is available. When it is not, or when
// the payload breaks its type's rules (an unsigned of more than 8 bytes or of
// 2^63 and above, a signed of more than 2 (MatchSigned16) or 8 bytes, a
// payload past the available bytes) they return false as well; pStatus, when
// given, then receives the reason (E_BAD_FORMAT, E_BUFFER_NOT_FULL, a reader
// failure, or E_PARSE_FAILED for an allocation that failed), so that an
// element parser never mistakes a broken element for one it may skip. It is
// left alone when the id is another one, and for a float of neither 4 nor 8
// bytes, which the caller skips as an unknown element; so a chain of matches
// can share one status that starts at 0.
bool MatchUnsigned(IMkvReader* pReader, long long& pos, uint32_t id, long long& val,
                   long long* pStatus = nullptr, long long emptyValue = 0);
bool MatchString(IMkvReader* pReader, long long& pos, uint32_t id, char*& val,
                 long long* pStatus = nullptr);
bool MatchBinary(IMkvReader* pReader, long long& pos, uint32_t id, unsigned char*& buf,
                 size_t& buflen, long long* pStatus = nullptr);
bool MatchFloat(IMkvReader* pReader, long long& pos, uint32_t id, double& val,
                long long* pStatus = nullptr);
bool MatchSigned16(IMkvReader* pReader, long long& pos, uint32_t id, short& val,
                   long long* pStatus = nullptr);
// A signed integer payload of up to 8 bytes (a ReferenceBlock may need more
// than 2).
bool MatchSigned(IMkvReader* pReader, long long& pos, uint32_t id, long long& val,
                 long long* pStatus = nullptr);

// A variable-size integer that must end at or before stop. Its length comes
// from its first byte and is checked before the rest is read, so no byte at or
// beyond stop is ever asked for (those need not be available). As ReadVint,
// plus E_BAD_FORMAT when the integer would cross stop.
long long ReadVintWithin(IMkvReader* pReader, long long pos, long long stop, int32_t& len);

// Reads the header of the element at pos that must lie within [pos, stop):
// id (positive), size (known, not negative), header length. On success returns
// 0 with the payload at pos + headerLen. E_BAD_FORMAT when the header or the
// payload crosses stop; a negative status from the reader otherwise. Reads no
// byte at or beyond stop.
long long ReadElementHeader(IMkvReader* pReader, long long pos, long long stop, long long& id,
                            long long& size, int32_t& headerLen);

// Skips the element at pos, which must end at or before stop; pos then
// designates the next sibling. 0, or a negative status with pos unchanged.
long long SkipElement(IMkvReader* pReader, long long& pos, long long stop);

// The first capacity of the growing arrays of clusters and cue points: one
// slot per started second of the duration (ns, -1 when unknown), at most
// 2048, and 2048 without a duration. The duration is the file's claim, not
// a count of elements: a short file must not make the parser hold arrays it
// fills no part of (they double as they fill).
int32_t FirstCapacity(long long duration_ns);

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

// --- Segment and the objects it owns -----------------------------------------

class Segment;
class Cluster;
class Block;
class BlockGroup;
class Track;

// One of a cluster's block entries, or a track's end-of-stream entry.
class BlockEntry {
 public:
  virtual ~BlockEntry() = default;
  virtual bool EOS() const = 0;
  virtual const Cluster* GetCluster() const = 0;
  virtual int32_t GetIndex() const = 0;
  virtual const Block* GetBlock() const = 0;
  // The entry as a BlockGroup, whose children say more of the block; null
  // for the other kinds.
  virtual const BlockGroup* GetBlockGroup() const { return nullptr; }
};

// One SimpleBlock or Block element: the header (track, relative timecode,
// flags) and the frame table, with lacing resolved into absolute positions.
// Frame data is never read here.
class Block {
 public:
  struct Frame {
    long long pos;  // absolute position of the frame's first byte
    int32_t len;    // at least 1
  };

  // start and size: the element's payload.
  Block(long long start, long long size);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Reads the block header and the lace header. 0; E_BAD_FORMAT for a
  // malformed block (track 0, a payload too short for its headers, lace sizes
  // that do not fill the payload exactly, frames of 0 bytes or beyond 32 bits);
  // E_PARSE_FAILED when the frame table cannot be allocated; or the reader's
  // status. The bytes it reads must be available: the header of an unlaced
  // block, the whole payload of a laced one.
  long long Parse(IMkvReader* pReader);

  long long GetTrackNumber() const { return m_track; }
  bool IsKey() const { return (m_flags & 0x80) != 0; }
  void SetKey(bool bKey);
  bool IsInvisible() const { return (m_flags & 0x08) != 0; }
  // 0 none, 1 Xiph, 2 fixed-size, 3 EBML.
  int GetLacing() const { return (m_flags >> 1) & 3; }
  int32_t GetFrameCount() const { return m_frame_count; }
  // idx from 0 to GetFrameCount() - 1.
  const Frame& GetFrame(int32_t idx) const { return m_frames[idx]; }

  // Times need the cluster's timecode and the segment's scale: (cluster
  // timecode + relative timecode), and that times the scale in nanoseconds.
  // A block may lie before time zero (a negative relative timecode in a
  // cluster at 0): its time is negative. kUnknownTime when the cluster's
  // timecode cannot be had. Cluster timecodes are bounded so that every
  // block time fits in 64-bit nanoseconds.
  long long GetTimeCode(const Cluster* pCluster) const;
  long long GetTime(const Cluster* pCluster) const;

  const long long m_start;
  const long long m_size;

 private:
  long long ParseLaced(IMkvReader* pReader, long long pos, long long stop);

  long long m_track;
  short m_timecode;  // relative to the cluster's timecode
  unsigned char m_flags;
  Frame* m_frames;
  int32_t m_frame_count;
};

// A SimpleBlock of a cluster: the block is the element's payload.
class SimpleBlock : public BlockEntry {
 public:
  // 0 with pEntry set; the Block::Parse status (E_BAD_FORMAT, E_PARSE_FAILED,
  // a reader failure) with pEntry null.
  static long long Create(const Cluster* pCluster, int32_t idx, long long start, long long size,
                          BlockEntry*& pEntry);

  bool EOS() const override { return false; }
  const Cluster* GetCluster() const override { return m_pCluster; }
  int32_t GetIndex() const override { return m_index; }
  const Block* GetBlock() const override { return &m_block; }

 private:
  SimpleBlock(const Cluster* pCluster, int32_t idx, long long start, long long size);

  const Cluster* const m_pCluster;
  const int32_t m_index;
  Block m_block;
};

// A BlockGroup: one Block (or SimpleBlock) child and its references.
class BlockGroup : public BlockEntry {
 public:
  // start and size: the group's payload, which must be available. 0 with
  // pEntry set; E_BAD_FORMAT (no block or more than one, a broken
  // ReferenceBlock, BlockDuration or DiscardPadding, children past the
  // payload), E_PARSE_FAILED or a reader failure with pEntry null. A
  // ReferenceBlock may hold up to 8 bytes; only its sign and its presence
  // matter, so the times kept are those values saturated to 16 bits.
  // BlockAdditions are stepped over: the block's frames are what plays.
  static long long Create(const Cluster* pCluster, int32_t idx, long long start, long long size,
                          BlockEntry*& pEntry);
  ~BlockGroup() override;

  bool EOS() const override { return false; }
  const Cluster* GetCluster() const override { return m_pCluster; }
  int32_t GetIndex() const override { return m_index; }
  const Block* GetBlock() const override { return m_pBlock; }
  const BlockGroup* GetBlockGroup() const override { return this; }
  short GetPrevTimeCode() const { return m_prevTimeCode; }
  short GetNextTimeCode() const { return m_nextTimeCode; }
  // BlockDuration as stored, in ticks of the segment's scale; -1 when absent.
  long long GetBlockDuration() const { return m_duration; }
  // DiscardPadding as stored, in ns, any sign: meaningful only when present.
  bool HasDiscardPadding() const { return m_bDiscardPadding; }
  long long GetDiscardPadding() const { return m_discardPadding; }

 private:
  BlockGroup(const Cluster* pCluster, int32_t idx);
  long long Parse(IMkvReader* pReader, long long start, long long size);

  const Cluster* const m_pCluster;
  const int32_t m_index;
  short m_prevTimeCode;
  short m_nextTimeCode;
  long long m_duration;
  long long m_discardPadding;
  bool m_bDiscardPadding;
  Block* m_pBlock;
};

class Cluster {
 public:
  // The segment's end-of-stream cluster: no segment, every field 0.
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // off: relative to the segment's payload, at least 0. Null for a negative
  // off or when allocation fails.
  static Cluster* Create(Segment* pSegment, int32_t idx, long long off);
  // 1: the cluster at off holds a whole SimpleBlock or BlockGroup before its
  // end and the end of the file; 0: it holds none; -1: no Cluster there;
  // E_BUFFER_NOT_FULL with [pos, pos + len); E_BAD_FORMAT; a reader failure.
  static long long HasBlockEntries(const Segment* pSegment, long long off, long long& pos,
                                   int32_t& len);

  // Reads the header and the Timecode. 0 (also when already loaded);
  // E_BUFFER_NOT_FULL with [pos, pos + len); E_BAD_FORMAT; a reader failure.
  long long Load(long long& pos, int32_t& len) const;
  // Appends at most one entry. 0: one more entry; 1: completely parsed;
  // E_BUFFER_NOT_FULL with [pos, pos + len); E_BAD_FORMAT; -1 when the last
  // entry reaches beyond the end of the file; a reader failure. A cluster
  // cut off by the end of the file ends with the last block it holds whole:
  // m_element_size then tells what the file holds of it.
  long long Parse(long long& pos, int32_t& len) const;
  // 1 with the entry; 0 past the end of a completely parsed cluster; -1 for
  // a negative index; E_BUFFER_NOT_FULL when not parsed that far yet.
  long long GetEntry(int32_t index, const BlockEntry*& pEntry) const;
  // time_ns < 0: the first entry of the track that VetEntry accepts; else
  // the last accepted one at or before time_ns. The track's end-of-stream
  // entry when there is none; null when parsing fails.
  const BlockEntry* GetEntry(const Track* pTrack, long long time_ns = -1) const;
  // The same with the status of a parse that fails: 0 with pResult (an entry
  // or the end-of-stream entry), or a negative status with pResult null.
  long long FindEntry(const Track* pTrack, long long time_ns, const BlockEntry*& pResult) const;
  int32_t GetEntryCount() const { return m_entries_count; }
  // For clusters whose bytes are all available; null when there is no such
  // entry or parsing fails.
  const BlockEntry* GetFirst() const;
  const BlockEntry* GetNext(const BlockEntry* pEntry) const;

  int32_t GetIndex() const { return m_index; }
  long long GetPosition() const;
  // -1 until loaded.
  long long GetTimeCode() const;
  long long GetTime() const;
  bool EOS() const { return m_pSegment == nullptr; }

  Segment* const m_pSegment;
  const long long m_element_start;

  // Parsing fills these in on demand; the segment's array and the linear walk
  // (Segment::LoadClusterStep) adjust the index and the size.
  mutable int32_t m_index;
  mutable long long m_pos;
  mutable long long m_element_size;
  mutable long long m_timecode;
  mutable BlockEntry** m_entries;
  mutable int32_t m_entries_size;
  mutable int32_t m_entries_count;

 private:
  Cluster(Segment* pSegment, int32_t idx, long long element_start);
  // What Parse has read of the reader's Length: total and avail.
  long long ParseSimpleBlock(long long block_size, long long avail, long long& pos,
                             int32_t& len) const;
  long long ParseBlockGroup(long long payload_size, long long total, long long avail,
                            long long& pos, int32_t& len) const;
  long long CheckBlockHeader(long long pos, long long stop, long long avail, long long& outPos,
                             int32_t& len) const;
  long long CreateEntry(uint32_t id, long long start, long long size) const;
};

// Where an element of the segment lies, for the objects made from one (the
// cue index, the information, the seek head, the tracks): all positions are
// absolute.
class SegmentElement {
 public:
  Segment* const m_pSegment;
  const long long m_start;  // of the payload
  const long long m_size;
  const long long m_element_start;  // of the id
  const long long m_element_size;   // id, size field and payload

 protected:
  SegmentElement(Segment* pSegment, long long start, long long size, long long element_start,
                 long long element_size)
      : m_pSegment(pSegment),
        m_start(start),
        m_size(size),
        m_element_start(element_start),
        m_element_size(element_size) {}
  ~SegmentElement() = default;
};

class CuePoint {
 public:
  struct TrackPosition {
    long long m_track;
    long long m_pos;  // relative to the segment's payload
    long long m_block;
    // 0; E_BAD_FORMAT when a child crosses the payload, CueTrack or
    // CueClusterPosition is missing or CueBlockNumber is 0; a reader failure.
    long long Parse(IMkvReader* pReader, long long start, long long size);
  };

  CuePoint(int32_t idx, long long pos);
  ~CuePoint();
  CuePoint(const CuePoint&) = delete;
  CuePoint& operator=(const CuePoint&) = delete;

  // Parses the element (nothing when already loaded). 0; E_BAD_FORMAT for a
  // cue point without CueTime or CueTrackPositions, a malformed track
  // position, a time beyond 64-bit nanoseconds or children past their
  // parent; E_PARSE_FAILED (allocation) or a reader failure. Unless it
  // succeeds the cue point stays preloaded, unchanged.
  long long Load(IMkvReader* pReader);
  long long GetTimeCode() const { return m_timecode; }
  long long GetTime(const Segment* pSegment) const;
  const TrackPosition* Find(const Track* pTrack) const;

  long long m_element_start;
  long long m_element_size;
  int32_t m_index;
  long long m_timecode;  // minus the element's position while only preloaded
  TrackPosition* m_track_positions;
  uint32_t m_track_positions_count;
};

// The cue index. It is created before its payload is read; cue points are
// loaded one at a time as playback needs them.
class Cues : public SegmentElement {
 public:
  Cues(Segment* pSegment, long long start, long long size, long long element_start,
       long long element_size);
  ~Cues();
  Cues(const Cues&) = delete;
  Cues& operator=(const Cues&) = delete;

  // False at the end, and when no cue point can be loaded: a malformed cue
  // point or payload ends the index at the last cue point loaded (it is then
  // fully parsed); bytes that cannot be read yet, or a reader failure, leave
  // it as it was, to be tried again.
  bool LoadNextCuePoint() const;
  bool IsFullyParsed() const;
  int32_t GetCount() const { return m_count; }
  const CuePoint* GetLast() const;
  const CuePoint* GetNext(const CuePoint* pCurr) const;
  const CuePoint* GetPrev(const CuePoint* pCurr) const;
  bool Find(long long time_ns, const Track* pTrack, const CuePoint*& pCP,
            const CuePoint::TrackPosition*& pTP) const;

 private:
  // Records where each cue point starts: 0, or why the payload cannot be
  // scanned (nothing recorded then).
  long long ScanCuePoints() const;
  bool AddPreloadedCuePoint(int32_t& capacity, long long pos) const;

  mutable CuePoint** m_cue_points;
  mutable int32_t m_count;
  mutable int32_t m_preload_count;
  mutable long long m_pos;
};

// The Info element. Parse reads the payload, which must be available.
class SegmentInfo : public SegmentElement {
 public:
  SegmentInfo(Segment* pSegment, long long start, long long size, long long element_start,
              long long element_size);
  ~SegmentInfo();
  SegmentInfo(const SegmentInfo&) = delete;
  SegmentInfo& operator=(const SegmentInfo&) = delete;

  // 0, E_BAD_FORMAT (a child past the payload, a scale of 0, a negative
  // duration), E_PARSE_FAILED (allocation) or a reader failure. A duration
  // that is not a number, infinite or beyond 2^63 ns is taken as unknown.
  long long Parse();

  long long GetTimeCodeScale() const { return m_timecodeScale; }
  // Nanoseconds, or -1 when the file states none.
  long long GetDuration() const;
  const char* GetMuxingAppAsUTF8() const { return m_pMuxingAppAsUTF8; }
  const char* GetWritingAppAsUTF8() const { return m_pWritingAppAsUTF8; }
  const char* GetTitleAsUTF8() const { return m_pTitleAsUTF8; }

 private:
  long long m_timecodeScale;
  double m_duration;  // in timecode units; negative: unknown
  char* m_pMuxingAppAsUTF8;
  char* m_pWritingAppAsUTF8;
  char* m_pTitleAsUTF8;
};

// The SeekHead element: where the segment's top-level elements are.
class SeekHead : public SegmentElement {
 public:
  struct Entry {
    long long id;   // marker-less
    long long pos;  // relative to the segment's payload
  };

  SeekHead(Segment* pSegment, long long start, long long size, long long element_start,
           long long element_size);
  ~SeekHead();
  SeekHead(const SeekHead&) = delete;
  SeekHead& operator=(const SeekHead&) = delete;

  // Reads the payload, which must be available. 0; E_BAD_FORMAT for a child
  // past the payload; E_PARSE_FAILED (allocation) or a reader failure. A
  // malformed Seek is dropped, not reported.
  long long Parse();

  int32_t GetCount() const { return m_entry_count; }
  const Entry* GetEntry(int32_t idx) const;

  // Fills *pEntry from one Seek payload; pEntry moves on only when the Seek
  // is well formed, so that a broken one leaves its slot to the next.
  static void ParseSeekEntry(IMkvReader* pReader, long long start, long long size, Entry*& pEntry);

 private:
  Entry* m_entries;
  int32_t m_entry_count;
};

class Track {
 public:
  struct Settings {
    long long start;  // absolute payload position of Video or Audio; -1 when absent
    long long size;
  };

  // Filled while a TrackEntry is parsed; the track made from it takes over
  // its buffers.
  struct Info {
    long long type;
    long long number;
    unsigned long long uid;
    char* nameAsUTF8;
    char* codecId;
    unsigned char* codecPrivate;
    uint32_t codecPrivateSize;
    char* codecNameAsUTF8;
    char* language;             // null when absent: no default is substituted
    char* languageBCP47;        // null when absent
    long long defaultDuration;  // ns; -1 when absent, as the two below
    long long codecDelay;       // ns
    long long seekPreRoll;      // ns
    bool lacing;
    Settings settings;

    void Init();   // defaults, owning nothing
    void Clear();  // releases the buffers, then Init
  };

  class EOSBlock : public BlockEntry {
   public:
    bool EOS() const override { return true; }
    const Cluster* GetCluster() const override { return nullptr; }
    int32_t GetIndex() const override { return 0; }
    const Block* GetBlock() const override { return nullptr; }
  };

  virtual ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Whether the entry may start playback of this track.
  virtual bool VetEntry(const BlockEntry* pEntry) const = 0;
  // 0 with the entry to start from at time_ns (GetEOS() when none), or the
  // status of GetFirst or of a cluster parse that fails.
  virtual long long Seek(long long time_ns, const BlockEntry*& pResult) const = 0;

  long long GetType() const { return m_info.type; }
  long long GetNumber() const { return m_info.number; }
  unsigned long long GetUid() const { return m_info.uid; }
  const char* GetNameAsUTF8() const { return m_info.nameAsUTF8; }
  const char* GetCodecId() const { return m_info.codecId; }
  const unsigned char* GetCodecPrivate(size_t& size) const;
  const char* GetCodecNameAsUTF8() const { return m_info.codecNameAsUTF8; }
  bool GetLacing() const { return m_info.lacing; }
  // As stored; null (strings) or -1 (numbers) when the entry has none.
  const char* GetLanguage() const { return m_info.language; }
  const char* GetLanguageBCP47() const { return m_info.languageBCP47; }
  long long GetDefaultDuration() const { return m_info.defaultDuration; }
  long long GetCodecDelay() const { return m_info.codecDelay; }
  long long GetSeekPreRoll() const { return m_info.seekPreRoll; }
  const BlockEntry* GetEOS() const { return &m_eos; }

  // 0 with the first entry that may start playback; 1 with GetEOS() when
  // there is none; E_BUFFER_NOT_FULL when the clusters loaded so far cannot
  // tell, or a cluster's bytes are missing; the status of a cluster parse
  // that fails (a reader failure, E_BAD_FORMAT), with null.
  long long GetFirst(const BlockEntry*& pBlockEntry) const;

  Segment* const m_pSegment;
  const long long m_element_start;
  const long long m_element_size;

 protected:
  // Takes over info's buffers and leaves info owning nothing.
  Track(Segment* pSegment, Info& info, long long element_start, long long element_size);
  // Seek over the loaded clusters: the last accepted entry at or before
  // time_ns (bKeyFrames), or a cluster's first accepted entry.
  long long SeekIn(long long time_ns, bool bKeyFrames, const BlockEntry*& pResult) const;

  // A track of kind T that takes over info, with its settings read: what
  // VideoTrack::Create and AudioTrack::Create do.
  template <class T>
  static long long Create(Segment* pSegment, Info& info, long long element_start,
                          long long element_size, T*& pTrack);

  Info m_info;
  EOSBlock m_eos;
};

// A Video element's Colour, values as stored (the code points are not
// interpreted here): -1 for an absent integer, NaN for an absent float (a
// stored NaN is no usable value either). An empty integer is its element's
// default, 0 where it has none.
struct Colour {
  struct MasteringMetadata {
    double primaryRChromaticityX;
    double primaryRChromaticityY;
    double primaryGChromaticityX;
    double primaryGChromaticityY;
    double primaryBChromaticityX;
    double primaryBChromaticityY;
    double whitePointChromaticityX;
    double whitePointChromaticityY;
    double luminanceMax;
    double luminanceMin;
  };

  long long matrixCoefficients;
  long long bitsPerChannel;
  long long chromaSubsamplingHorz;
  long long chromaSubsamplingVert;
  long long cbSubsamplingHorz;
  long long cbSubsamplingVert;
  long long chromaSitingHorz;
  long long chromaSitingVert;
  long long range;
  long long transferCharacteristics;
  long long primaries;
  long long maxCLL;
  long long maxFALL;
  bool bMasteringMetadata;  // whether the element was there; mastering is all NaN otherwise
  MasteringMetadata mastering;

  void Init();  // everything absent
};

class VideoTrack : public Track {
 public:
  // Reads the Video settings of info. 0 with pTrack set; E_BAD_FORMAT,
  // E_PARSE_FAILED or a reader failure with pTrack null. Either way info owns
  // nothing afterwards: its buffers went to the track or were released.
  static long long Create(Segment* pSegment, Info& info, long long element_start,
                          long long element_size, VideoTrack*& pTrack);

  bool VetEntry(const BlockEntry* pEntry) const override;
  long long Seek(long long time_ns, const BlockEntry*& pResult) const override;

  long long GetWidth() const { return m_width; }
  long long GetHeight() const { return m_height; }
  double GetFrameRate() const { return m_rate; }

  // As stored; -1 when the Video element has none. An empty one is its
  // element's default, 0 where it has none (DisplayWidth, DisplayHeight).
  long long GetFlagInterlaced() const { return m_interlaced; }
  long long GetFieldOrder() const { return m_fieldOrder; }
  long long GetDisplayWidth() const { return m_displayWidth; }
  long long GetDisplayHeight() const { return m_displayHeight; }
  long long GetDisplayUnit() const { return m_displayUnit; }
  long long GetPixelCropBottom() const { return m_cropBottom; }
  long long GetPixelCropTop() const { return m_cropTop; }
  long long GetPixelCropLeft() const { return m_cropLeft; }
  long long GetPixelCropRight() const { return m_cropRight; }
  long long GetAlphaMode() const { return m_alphaMode; }
  // Null when the Video element has no Colour; the last one when it has more.
  const Colour* GetColour() const { return m_bColour ? &m_colour : nullptr; }

 private:
  friend class Track;
  VideoTrack(Segment* pSegment, Info& info, long long element_start, long long element_size);
  long long ParseSettings();
  long long ParseColour(long long start, long long stop);

  long long m_width;
  long long m_height;
  double m_rate;
  long long m_interlaced;
  long long m_fieldOrder;
  long long m_displayWidth;
  long long m_displayHeight;
  long long m_displayUnit;
  long long m_cropBottom;
  long long m_cropTop;
  long long m_cropLeft;
  long long m_cropRight;
  long long m_alphaMode;
  bool m_bColour;
  Colour m_colour;
};

class AudioTrack : public Track {
 public:
  // As VideoTrack::Create, for the Audio settings.
  static long long Create(Segment* pSegment, Info& info, long long element_start,
                          long long element_size, AudioTrack*& pTrack);

  bool VetEntry(const BlockEntry* pEntry) const override;
  long long Seek(long long time_ns, const BlockEntry*& pResult) const override;

  double GetSamplingRate() const { return m_rate; }
  long long GetChannels() const { return m_channels; }
  long long GetBitDepth() const { return m_bitDepth; }

 private:
  friend class Track;
  AudioTrack(Segment* pSegment, Info& info, long long element_start, long long element_size);
  long long ParseSettings();

  double m_rate;
  long long m_channels;
  long long m_bitDepth;
};

// The Tracks element: one Track per video or audio TrackEntry, in entry order.
class Tracks : public SegmentElement {
 public:
  Tracks(Segment* pSegment, long long start, long long size, long long element_start,
         long long element_size);
  virtual ~Tracks();
  Tracks(const Tracks&) = delete;
  Tracks& operator=(const Tracks&) = delete;

  // Reads the payload, which must be available. 0; E_BAD_FORMAT for a child
  // past its parent, a TrackNumber of 0 or none, FlagLacing above 1, a
  // TrackUID over 8 bytes, any other unsigned child of more than 8 bytes or
  // of 2^63 and above, or a video (audio) entry without a Video (Audio)
  // child or with both; E_PARSE_FAILED (allocation) or a reader failure.
  // A float of neither 4 nor 8 bytes is stepped over, as an unknown child is.
  // A failed Parse leaves no track behind.
  long long Parse();

  int32_t GetTracksCount() const {
    return static_cast<int32_t>(m_trackEntriesEnd - m_trackEntries);
  }
  // The first track, in entry order, with that number; null when none: block
  // entries may name tracks that are not kept here (subtitles, other codecs).
  const Track* GetTrackByNumber(uint32_t tn) const;
  // The track at idx in entry order, or null.
  const Track* GetTrackByIndex(int32_t idx) const;

 private:
  long long ParseTrackEntry(long long start, long long size, long long element_start,
                            long long element_size, Track*& pTrack) const;
  void Release();

  Track** m_trackEntries;
  Track** m_trackEntriesEnd;
};

// What the head of a cluster says: where the cluster is, its time, and where
// the next element begins, without a block of it read.
struct ClusterHead {
  long long pos;       // relative to the segment's payload, as Cluster::GetPosition()
  long long timecode;  // in ticks of the segment's scale
  long long size;      // of the whole element (id, size field, payload); -1 when unknown
};

// The most bytes a cluster head may span, from the Cluster id to the first
// block's id: real heads take some tens of bytes, and a bound keeps bytes
// that only look like a head from sending a search far afield.
const int32_t kMaxClusterHead = 4096;

class Segment {
 public:
  // Finds the Segment element at or after pos (where the EBML header ended).
  // 0 with pSegment set; a positive needed position; or a negative status
  // (a reader failure, -1, E_BAD_FORMAT) with pSegment null.
  static long long Create(IMkvReader* pReader, long long pos, Segment*& pSegment);

  Segment(IMkvReader* pReader, long long start, long long size);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Parses the top-level elements before the first cluster, each once it is
  // wholly available. 0 when done with Info and Tracks present; a positive
  // needed position (call again once bytes up to it are available: parsing
  // resumes after the last element consumed); or a negative status.
  long long ParseHeaders();

  // Creates the Cues from the element at segment-relative offset off. 0: the
  // Cues exist; 1: not worth parsing (length unknown, element past the end of
  // the file, empty, or over 2^31 bytes); E_BUFFER_NOT_FULL with [pos, pos +
  // len) to make available before calling again with the same off; -1 for a
  // negative off; E_BAD_FORMAT; or a reader failure.
  long long ParseCuesAt(long long off, long long& pos, int32_t& len);

  const SeekHead* GetSeekHead() const { return m_pSeekHead; }
  const SegmentInfo* GetInfo() const { return m_pInfo; }
  const Tracks* GetTracks() const { return m_pTracks; }
  const Cues* GetCues() const { return m_pCues; }
  // Nanoseconds, or -1 when unknown.
  long long GetDuration() const;

  // Cluster index and succession.
  long long LoadCluster(long long& pos, int32_t& len);
  long long LoadClusterStep(long long& pos, int32_t& len);
  // The cluster at segment-relative off, loaded or preloaded, preloading one
  // there when none is known. Null for a negative off, when allocation fails,
  // and for an off within the loaded clusters that is not one's position (a
  // cue index that points between clusters): callers must check.
  const Cluster* PreloadClusterAt(long long off);

  // Finding clusters by their heads, for files without a cue index. Positions
  // are absolute. A cluster head is the Cluster id, stored as the four bytes
  // 1F 43 B6 75, with a size that fits the segment (or is unknown; it may run
  // past the end of a cut file), then children up to the first SimpleBlock or
  // BlockGroup id: exactly one Timecode, within the bound Cluster::Load sets,
  // and otherwise only CRC-32, Void, Position, PrevSize or SilentTracks, all
  // of known size and within the cluster. The head ends with the block's id
  // and lies within kMaxClusterHead bytes. Where the linear walk has been,
  // only the clusters it loaded are heads, so that bytes in a frame it knows
  // are never taken for one. A head can be preloaded and loaded; Load still
  // refuses a cluster whose first block has a broken size.
  //
  // None of these changes any state; on E_BUFFER_NOT_FULL the call is
  // repeated, with the same arguments, once [pos, pos + len) is available.

  // The head of the cluster that starts at at. 0 with head; E_BAD_FORMAT when
  // there is none (other bytes, a head cut by the known end of the file, or
  // at outside the segment); E_BUFFER_NOT_FULL with [pos, pos + len), one
  // field or the Timecode's value (at most 8 bytes); -1 for a negative at; a
  // reader failure. Reads no byte past the first block's id.
  long long ReadClusterHead(long long at, ClusterHead& head, long long& pos, int32_t& len) const;

  // The first head whose id starts in [from, stop): a scan for the id's bytes,
  // each candidate checked by ReadClusterHead; bytes that only look like an id
  // (in a frame) are passed over. 0 with head; 1 when the window holds none;
  // E_BUFFER_NOT_FULL with [pos, pos + len); -1 for a negative from; a reader
  // failure. The caller sizes the window, and so the requests: the scan asks
  // for the rest of the window from the first byte it lacks, up to stop + 3
  // (an id may cross stop); a candidate's check asks for one field of the
  // head, within kMaxClusterHead of the candidate (so possibly past stop).
  // Every request lies within [max(from, m_start), stop + kMaxClusterHead),
  // and no byte before from is read. Windows side by side, [a, b) then
  // [b, c), see every head once.
  long long FindClusterHead(long long from, long long stop, ClusterHead& head, long long& pos,
                            int32_t& len) const;

  // The same for the last head whose id starts in [from, stop), for the end
  // of a file: the window is scanned from its end down, so the scan asks for
  // bytes below those it has looked at, within the same bounds.
  long long FindLastClusterHead(long long from, long long stop, ClusterHead& head, long long& pos,
                                int32_t& len) const;
  const Cluster* GetFirst() const;
  const Cluster* GetLast() const;
  int32_t GetCount() const { return m_clusterCount; }
  // The loaded cluster at idx (0 to GetCount() - 1), or null.
  const Cluster* GetLoadedCluster(int32_t idx) const;
  // The clusters known, loaded and preloaded, in position order (0 to
  // GetCount() + GetPreloadCount() - 1), or null.
  const Cluster* GetKnownCluster(int32_t idx) const;
  // Preloaded clusters, and the capacity of the array (for tests and tools).
  int32_t GetPreloadCount() const { return m_clusterPreloadCount; }
  int32_t GetClusterCapacity() const { return m_clusterSize; }
  bool IsFullyParsed() const;
  // How far header parsing and cluster loading have consumed the segment.
  long long GetPos() const { return m_pos; }
  long long ParseNext(const Cluster* pCurr, const Cluster*& pNext, long long& pos, int32_t& len);
  const Cluster* GetNext(const Cluster* pCurr);

  IMkvReader* const m_pReader;
  const long long m_start;  // absolute position of the payload
  const long long m_size;   // -1 when unknown

 private:
  // The top-level elements from pos up to the next Cluster: the others are
  // skipped by their size, and a Cues met before any becomes m_pCues. 0 with
  // the cluster's id at idpos, pos at its payload and its size (-1: unknown);
  // 1 at the end of the segment or the file, with pos there; zeroId for an
  // element whose id is 0; E_BUFFER_NOT_FULL with [pos, pos + len);
  // E_BAD_FORMAT; a reader failure.
  long long SkipToCluster(long long& pos, int32_t& len, long long total, long long available,
                          long long zeroId, long long& idpos, long long& clusterSize);
  long long ContinueUnknownSizeCluster(long long& pos, int32_t& len);
  // False when the array cannot grow; nothing changed then.
  bool AppendLoadedCluster(Cluster* pCluster);
  bool InsertPreloadedCluster(Cluster* pCluster, int32_t idx);
  // Preloaded clusters the linear walk has passed without meeting (a cue
  // index that pointed between clusters) leave the array for m_orphans:
  // pointers handed out stay valid, and the array stays sorted.
  long long OrphanPreloadedBefore(long long off);
  long long ParseNextStep(long long& pos, const Cluster*& pNext, int32_t& len);
  bool GrowClusters();
  // Index of the first cluster in use at or after off; bFound when one sits
  // exactly there.
  int32_t FindCluster(long long off, bool& bFound) const;

  // The end of the segment's payload, or of the file when the segment's size
  // is unknown; -1 when neither is known.
  long long HeaderStop(long long total) const;

  Cluster m_eos;
  long long m_pos;
  Cluster* m_pUnknownSize;
  SeekHead* m_pSeekHead;
  SegmentInfo* m_pInfo;
  Tracks* m_pTracks;
  Cues* m_pCues;
  Cluster** m_clusters;
  int32_t m_clusterCount;
  int32_t m_clusterPreloadCount;
  int32_t m_clusterSize;
  Cluster** m_orphans;
  int32_t m_orphanCount;
  int32_t m_orphanSize;
};

}  // namespace mkvparser

#endif  // MKVPARSER_MKVPARSER_HPP
