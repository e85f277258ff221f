// Small WebM files built element by element with the EBML writer, for the
// hostile-file and bounded-cost tests: a VP8 and a Vorbis track, clusters
// of simple blocks and block groups, cues; any part replaceable by bytes
// that lie.
#ifndef TESTS_MEDIASOURCE_CRAFTED_HPP
#define TESTS_MEDIASOURCE_CRAFTED_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "support/ebmlwriter.hpp"

namespace crafted {

using testsupport::Bytes;

const uint64_t kVideo = 1;  // track numbers of the default tracks
const uint64_t kAudio = 2;

// A VP8 track entry; a negative width or height leaves that element out.
Bytes VideoTrack(uint64_t number = kVideo, long long width = 64, long long height = 48);
// A Vorbis track entry with well-formed headers in its codec private data;
// bitDepth 0 leaves the element out.
Bytes AudioTrack(uint64_t number = kAudio, double frequency = 48000.0, uint64_t channels = 2,
                 uint64_t bitDepth = 0);
// An OpusHead (RFC 7845): version 1, the channels, a pre-skip of 312, a
// 48 kHz input rate; for a mapping family other than 0 its table (one
// stream per channel, none coupled).
Bytes OpusHead(uint8_t channels = 2, uint8_t family = 0);
// An Opus track entry; a negative delay or pre-roll leaves that element out;
// extra: further children, as written.
Bytes OpusTrack(uint64_t number, const Bytes& head, long long codecDelay = 6500000,
                long long seekPreRoll = 80000000, uint64_t channels = 2, const Bytes& extra = {});
Bytes Tracks(const std::vector<Bytes>& entries);
// Info with the timecode scale; durationTicks < 0 leaves the duration out.
Bytes Info(double durationTicks = -1, uint64_t scale = 1000000);

// A SimpleBlock: track, relative timecode, flags (0x80 key, lacing in bits
// 1-2), payload after the flags byte (the lace header, if any, first).
Bytes SimpleBlock(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& payload);
// A frame's worth of bytes that differ from block to block.
Bytes Frame(size_t size, uint8_t seed);
// A key frame of `track` at `timecode` with a payload of `size` bytes.
Bytes Key(uint64_t track, int16_t timecode, size_t size = 40);
// A BlockGroup holding the given children.
Bytes BlockGroup(const std::vector<Bytes>& children);
// The Block element of a group.
Bytes Block(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& payload);

Bytes Cluster(uint64_t timecode, const std::vector<Bytes>& blocks);

struct CuePoint {
  uint64_t time;
  uint64_t track;
  uint64_t clusterPosition;  // relative to the segment's payload
  uint64_t blockNumber;      // 0: none written
};
Bytes Cues(const std::vector<CuePoint>& points);

// EBML header and a segment of known size holding the children.
Bytes File(const std::vector<Bytes>& segmentChildren);
// The same with the segment's size unknown.
Bytes LiveFile(const std::vector<Bytes>& segmentChildren);

// Where the segment payload of File() starts (EBML header, segment header).
size_t SegmentPayloadStart();

}  // namespace crafted

#endif  // TESTS_MEDIASOURCE_CRAFTED_HPP
