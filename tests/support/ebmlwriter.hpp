// Exact byte fixtures: EBML elements built from ids, sizes and payloads, so a
// test can state precisely which bytes a parser sees (including malformed
// ones: forced size lengths, unknown sizes, sizes that lie).
#ifndef TESTS_SUPPORT_EBMLWRITER_HPP
#define TESTS_SUPPORT_EBMLWRITER_HPP

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts);
Bytes operator+(Bytes a, const Bytes& b);

// A variable-size integer holding value in len bytes (0: the shortest length
// that does not read as the unknown size).
Bytes Vint(uint64_t value, int len = 0);
// The unknown size in a size field of len bytes (all value bits set).
Bytes UnknownSizeField(int len = 8);
// An element id as stored in the file, marker included (0x1A45DFA3, 0xA3, ...).
Bytes Id(uint32_t storedId);

// Whole elements. sizeLen forces the length of the size field.
Bytes Element(uint32_t storedId, const Bytes& payload, int sizeLen = 0);
Bytes UnknownSizeElement(uint32_t storedId, const Bytes& payload, int sizeLen = 8);
// An element whose size field says declaredSize whatever the payload is.
Bytes LyingElement(uint32_t storedId, uint64_t declaredSize, const Bytes& payload, int sizeLen = 0);

// Unsigned in the fewest bytes (at least one) unless len is given.
Bytes UInt(uint32_t storedId, uint64_t value, int len = 0);
Bytes SInt(uint32_t storedId, int64_t value, int len);
Bytes Str(uint32_t storedId, const std::string& value);
Bytes Bin(uint32_t storedId, const Bytes& value);
Bytes Float4(uint32_t storedId, float value);
Bytes Float8(uint32_t storedId, double value);

// Stored ids of the elements tests build most.
namespace sid {
const uint32_t kEBML = 0x1A45DFA3;
const uint32_t kEBMLVersion = 0x4286;
const uint32_t kEBMLReadVersion = 0x42F7;
const uint32_t kEBMLMaxIDLength = 0x42F2;
const uint32_t kEBMLMaxSizeLength = 0x42F3;
const uint32_t kDocType = 0x4282;
const uint32_t kDocTypeVersion = 0x4287;
const uint32_t kDocTypeReadVersion = 0x4285;
const uint32_t kVoid = 0xEC;
const uint32_t kSegment = 0x18538067;
const uint32_t kSeekHead = 0x114D9B74;
const uint32_t kSeek = 0x4DBB;
const uint32_t kSeekID = 0x53AB;
const uint32_t kSeekPosition = 0x53AC;
const uint32_t kInfo = 0x1549A966;
const uint32_t kTimecodeScale = 0x2AD7B1;
const uint32_t kDuration = 0x4489;
const uint32_t kMuxingApp = 0x4D80;
const uint32_t kWritingApp = 0x5741;
const uint32_t kTitle = 0x7BA9;
const uint32_t kTracks = 0x1654AE6B;
const uint32_t kTrackEntry = 0xAE;
const uint32_t kTrackNumber = 0xD7;
const uint32_t kTrackUID = 0x73C5;
const uint32_t kTrackType = 0x83;
const uint32_t kName = 0x536E;
const uint32_t kCodecID = 0x86;
const uint32_t kCodecPrivate = 0x63A2;
const uint32_t kCodecName = 0x258688;
const uint32_t kFlagLacing = 0x9C;
const uint32_t kVideo = 0xE0;
const uint32_t kPixelWidth = 0xB0;
const uint32_t kPixelHeight = 0xBA;
const uint32_t kFrameRate = 0x2383E3;
const uint32_t kAudio = 0xE1;
const uint32_t kSamplingFrequency = 0xB5;
const uint32_t kChannels = 0x9F;
const uint32_t kBitDepth = 0x6264;
const uint32_t kCluster = 0x1F43B675;
const uint32_t kTimecode = 0xE7;
const uint32_t kSimpleBlock = 0xA3;
const uint32_t kBlockGroup = 0xA0;
const uint32_t kBlock = 0xA1;
const uint32_t kReferenceBlock = 0xFB;
const uint32_t kCues = 0x1C53BB6B;
const uint32_t kCuePoint = 0xBB;
const uint32_t kCueTime = 0xB3;
const uint32_t kCueTrackPositions = 0xB7;
const uint32_t kCueTrack = 0xF7;
const uint32_t kCueClusterPosition = 0xF1;
const uint32_t kCueBlockNumber = 0x5378;
}  // namespace sid

// A typical WebM EBML header element (version 1, doc type as given).
Bytes EbmlHeader(const std::string& docType = "webm", uint64_t docTypeVersion = 4,
                 uint64_t docTypeReadVersion = 2);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_EBMLWRITER_HPP
