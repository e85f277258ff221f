/*
 * Builds small WebM files in memory for media source tests, byte by byte, so that a test controls
 * each field. Functions return encoded elements as Bytes and keep no state between calls. Data
 * flows from the inside out: frames go into blocks, blocks into a Cluster, track entries into
 * Tracks, and File or LiveFile wraps the finished children in a Segment behind the EBML header.
 * Children are joined in the order given and nothing is checked, so a caller can also produce odd
 * or incomplete files.
 */
#include "tests/mediasource/crafted.hpp"

namespace crafted {

using namespace testsupport;

namespace {

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A Vorbis header packet: its type byte, "vorbis", then filler up to size.
Bytes Packet(uint8_t type, size_t size) {
  // The type byte and "vorbis" take 7 bytes, so a smaller size still yields 7. Each filler byte
  // equals its own index, starting at 7.
  Bytes p = Bytes{type} + Text("vorbis");
  while (p.size() < size) p.push_back(static_cast<uint8_t>(p.size()));
  return p;
}

Bytes BlockPayload(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& payload) {
  // Going through unsigned keeps the two's complement bits for the big-endian split: -2 becomes
  // 0xFFFE and is written as FF FE.
  const uint16_t tc = static_cast<uint16_t>(timecode);
  return Vint(track) + Bytes{static_cast<uint8_t>(tc >> 8), static_cast<uint8_t>(tc), flags} +
         payload;
}

}  // namespace

Bytes VideoTrack(uint64_t number, long long width, long long height) {
  Bytes video;
  // A negative dimension leaves its element out, while zero is written as a real value.
  if (width >= 0) video = video + UInt(sid::kPixelWidth, static_cast<uint64_t>(width));
  if (height >= 0) video = video + UInt(sid::kPixelHeight, static_cast<uint64_t>(height));
  return Element(sid::kTrackEntry, Cat({UInt(sid::kTrackNumber, number),
                                        UInt(sid::kTrackUID, number), UInt(sid::kTrackType, 1),
                                        Str(sid::kCodecID, "V_VP8"), Element(sid::kVideo, video)}));
}

// In the private data the leading 2 is the packet count minus one. The third packet has no lacing
// byte: its 20 bytes are whatever remains after 3 + 30 + 12.
Bytes AudioTrack(uint64_t number, double frequency, uint64_t channels, uint64_t bitDepth) {
  // Two lacing bytes: the identification header (30) and the comment (12).
  const Bytes priv = Cat({Bytes{2, 30, 12}, Packet(1, 30), Packet(3, 12), Packet(5, 20)});
  Bytes audio = Float8(sid::kSamplingFrequency, frequency) + UInt(sid::kChannels, channels);
  if (bitDepth) audio = audio + UInt(sid::kBitDepth, bitDepth);
  return Element(sid::kTrackEntry,
                 Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackUID, number),
                      UInt(sid::kTrackType, 2), Str(sid::kCodecID, "A_VORBIS"),
                      Bin(sid::kCodecPrivate, priv), Element(sid::kAudio, audio)}));
}

Bytes OpusHead(uint8_t channels, uint8_t family) {
  // Multi-byte fields are little-endian: 0x38, 0x01 is a pre-skip of 312 and 0x80, 0xBB starts a
  // rate of 48000.
  Bytes head = Text("OpusHead") + Bytes{1, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, family};
  if (family != 0) {
    // Other families need a mapping table: one uncoupled stream per channel, mapped in order. Six
    // channels give 19 + 2 + 6 = 27 bytes.
    head = head + Bytes{channels, 0};
    for (uint8_t c = 0; c < channels; ++c) head.push_back(c);
  }
  return head;
}

Bytes OpusTrack(uint64_t number, const Bytes& head, long long codecDelay, long long seekPreRoll,
                uint64_t channels, const Bytes& extra) {
  Bytes entry =
      Cat({UInt(sid::kTrackNumber, number), UInt(sid::kTrackUID, number), UInt(sid::kTrackType, 2),
           Str(sid::kCodecID, "A_OPUS"), Bin(sid::kCodecPrivate, head)});
  // Negative leaves the element out, so a test can tell a missing delay from an explicit zero.
  if (codecDelay >= 0) entry = entry + UInt(sid::kCodecDelay, static_cast<uint64_t>(codecDelay));
  if (seekPreRoll >= 0) entry = entry + UInt(sid::kSeekPreRoll, static_cast<uint64_t>(seekPreRoll));
  return Element(sid::kTrackEntry,
                 entry + extra +
                     Element(sid::kAudio, Float8(sid::kSamplingFrequency, 48000.0) +
                                              UInt(sid::kChannels, channels)));
}

Bytes Tracks(const std::vector<Bytes>& entries) {
  Bytes payload;
  for (const Bytes& e : entries) payload = payload + e;
  return Element(sid::kTracks, payload);
}

Bytes Info(double durationTicks, uint64_t scale) {
  Bytes payload = UInt(sid::kTimecodeScale, scale);
  if (durationTicks >= 0) payload = payload + Float8(sid::kDuration, durationTicks);
  return Element(sid::kInfo, payload + Str(sid::kMuxingApp, "crafted"));
}

Bytes SimpleBlock(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& payload) {
  return Element(sid::kSimpleBlock, BlockPayload(track, timecode, flags, payload));
}

Bytes Frame(size_t size, uint8_t seed) {
  Bytes f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return f;
}

Bytes Key(uint64_t track, int16_t timecode, size_t size) {
  // 0x80 marks a keyframe without lacing. The seed wraps at 256, so track 1 at 200 gives 300 - 256
  // = 44.
  return SimpleBlock(track, timecode, 0x80,
                     Frame(size, static_cast<uint8_t>(track * 100 + timecode)));
}

Bytes BlockGroup(const std::vector<Bytes>& children) {
  Bytes payload;
  for (const Bytes& c : children) payload = payload + c;
  return Element(sid::kBlockGroup, payload);
}

Bytes Block(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& payload) {
  return Element(sid::kBlock, BlockPayload(track, timecode, flags, payload));
}

Bytes Cluster(uint64_t timecode, const std::vector<Bytes>& blocks) {
  // The cluster's timecode comes before its blocks, whose signed timecodes are relative to it:
  // 1000 with a block at -5 means 995.
  Bytes payload = UInt(sid::kTimecode, timecode);
  for (const Bytes& b : blocks) payload = payload + b;
  return Element(sid::kCluster, payload);
}

Bytes Cues(const std::vector<CuePoint>& points) {
  Bytes payload;
  for (const CuePoint& p : points) {
    // Positions of eight bytes: the element's size does not depend on them.
    Bytes positions =
        UInt(sid::kCueTrack, p.track) + UInt(sid::kCueClusterPosition, p.clusterPosition, 8);
    if (p.blockNumber) positions = positions + UInt(sid::kCueBlockNumber, p.blockNumber);
    payload = payload + Element(sid::kCuePoint, UInt(sid::kCueTime, p.time) +
                                                    Element(sid::kCueTrackPositions, positions));
  }
  return Element(sid::kCues, payload);
}

Bytes File(const std::vector<Bytes>& segmentChildren) {
  Bytes payload;
  for (const Bytes& c : segmentChildren) payload = payload + c;
  // The fixed eight-byte size keeps the payload's start independent of its length;
  // SegmentPayloadStart relies on this.
  return EbmlHeader() + Element(sid::kSegment, payload, 8);
}

Bytes LiveFile(const std::vector<Bytes>& segmentChildren) {
  Bytes payload;
  for (const Bytes& c : segmentChildren) payload = payload + c;
  return EbmlHeader() + UnknownSizeElement(sid::kSegment, payload);
}

size_t SegmentPayloadStart() {
  // Four bytes of Segment ID plus the eight size bytes that File requests. Change both together.
  return EbmlHeader().size() + 4 + 8;
}

}  // namespace crafted
