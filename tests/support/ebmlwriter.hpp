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
const uint32_t kDefaultDuration = 0x23E383;
const uint32_t kLanguage = 0x22B59C;
const uint32_t kLanguageBCP47 = 0x22B59D;
const uint32_t kCodecDelay = 0x56AA;
const uint32_t kSeekPreRoll = 0x56BB;
const uint32_t kVideo = 0xE0;
const uint32_t kFlagInterlaced = 0x9A;
const uint32_t kFieldOrder = 0x9D;
const uint32_t kPixelWidth = 0xB0;
const uint32_t kPixelHeight = 0xBA;
const uint32_t kPixelCropBottom = 0x54AA;
const uint32_t kPixelCropTop = 0x54BB;
const uint32_t kPixelCropLeft = 0x54CC;
const uint32_t kPixelCropRight = 0x54DD;
const uint32_t kDisplayWidth = 0x54B0;
const uint32_t kDisplayHeight = 0x54BA;
const uint32_t kDisplayUnit = 0x54B2;
const uint32_t kAlphaMode = 0x53C0;
const uint32_t kFrameRate = 0x2383E3;
const uint32_t kColour = 0x55B0;
const uint32_t kMatrixCoefficients = 0x55B1;
const uint32_t kBitsPerChannel = 0x55B2;
const uint32_t kChromaSubsamplingHorz = 0x55B3;
const uint32_t kChromaSubsamplingVert = 0x55B4;
const uint32_t kCbSubsamplingHorz = 0x55B5;
const uint32_t kCbSubsamplingVert = 0x55B6;
const uint32_t kChromaSitingHorz = 0x55B7;
const uint32_t kChromaSitingVert = 0x55B8;
const uint32_t kRange = 0x55B9;
const uint32_t kTransferCharacteristics = 0x55BA;
const uint32_t kPrimaries = 0x55BB;
const uint32_t kMaxCLL = 0x55BC;
const uint32_t kMaxFALL = 0x55BD;
const uint32_t kMasteringMetadata = 0x55D0;
const uint32_t kPrimaryRChromaticityX = 0x55D1;
const uint32_t kPrimaryRChromaticityY = 0x55D2;
const uint32_t kPrimaryGChromaticityX = 0x55D3;
const uint32_t kPrimaryGChromaticityY = 0x55D4;
const uint32_t kPrimaryBChromaticityX = 0x55D5;
const uint32_t kPrimaryBChromaticityY = 0x55D6;
const uint32_t kWhitePointChromaticityX = 0x55D7;
const uint32_t kWhitePointChromaticityY = 0x55D8;
const uint32_t kLuminanceMax = 0x55D9;
const uint32_t kLuminanceMin = 0x55DA;
const uint32_t kAudio = 0xE1;
const uint32_t kSamplingFrequency = 0xB5;
const uint32_t kChannels = 0x9F;
const uint32_t kBitDepth = 0x6264;
const uint32_t kCluster = 0x1F43B675;
const uint32_t kTimecode = 0xE7;
const uint32_t kSimpleBlock = 0xA3;
const uint32_t kBlockGroup = 0xA0;
const uint32_t kBlock = 0xA1;
const uint32_t kBlockAdditions = 0x75A1;
const uint32_t kBlockMore = 0xA6;
const uint32_t kBlockAddID = 0xEE;
const uint32_t kBlockAdditional = 0xA5;
const uint32_t kBlockDuration = 0x9B;
const uint32_t kReferenceBlock = 0xFB;
const uint32_t kDiscardPadding = 0x75A2;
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
