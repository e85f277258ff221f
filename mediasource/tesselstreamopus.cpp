/*
 * Describes an Opus track to Media Foundation and hands out its packets one at a time as timed
 * samples. GetSample delivers packet m_frame of the block in m_curr, adds that packet's length to
 * m_frame_offset_ns, and after the last packet moves on to m_pNextBlock, so the next block must
 * have been found before the last packet is asked for. Reset puts this packet position back to the
 * start together with the search state. Presentation times lie the codec delay before the stored
 * block times; SeekThresholdNs adds the delay back because seeking compares stored times.
 */
#include "mediasource/tesselstreamopus.hpp"

#include <climits>
#include <cstring>

#include "mediasource/tesselguids.hpp"
#include "mediasource/tesselsource.hpp"

namespace TesselSourceLib {

namespace {

const size_t kHeadSize = 19;            // through the mapping family
const size_t kMappingTableOffset = 21;  // after the stream and coupled counts
const unsigned char kMaxVersion = 15;   // versions of major version 0
const uint32_t kMappingFamilyRtp = 0;
const uint32_t kMappingFamilyVorbis = 1;
const long long kMs = 1000000;
const long long kMaxPacketNs = 120 * kMs;

// Speaker positions as the channel mask numbers them.
const UINT32 kFrontLeft = 0x1, kFrontRight = 0x2, kFrontCenter = 0x4, kLowFrequency = 0x8,
             kBackLeft = 0x10, kBackRight = 0x20, kBackCenter = 0x100, kSideLeft = 0x200,
             kSideRight = 0x400;

uint32_t LE16(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t LE32(const unsigned char* p) {
  return LE16(p) | (LE16(p + 2) << 16);
}

// a - b, kept within 64 bits (a hostile CodecDelay must not wrap a time).
long long Less(long long a, long long b) {
  // The bounds are tested without overflow: a positive b added to the minimum cannot wrap. Callers
  // also add with this function by passing a negated value, so sums saturate too.
  if (b > 0 && a < LLONG_MIN + b) return LLONG_MIN;
  if (b < 0 && a > LLONG_MAX + b) return LLONG_MAX;
  return a - b;
}

}  // namespace

bool TesselStreamOpus::ParseOpusHead(const unsigned char* pData, size_t size, OpusHead& head) {
  if (!pData || size < kHeadSize || std::memcmp(pData, "OpusHead", 8) != 0) return false;
  if (pData[8] > kMaxVersion) return false;
  // The fields are filled before the remaining checks, so head holds usable values only when the
  // result is true.
  head.channels = pData[9];
  head.preSkip = LE16(pData + 10);
  head.inputRate = LE32(pData + 12);
  head.mappingFamily = pData[18];
  if (head.channels == 0) return false;
  // Family 0 has no mapping table, so the 19 bytes suffice and only mono or stereo is possible.
  if (head.mappingFamily == kMappingFamilyRtp) return head.channels <= 2;
  // Every other family carries a mapping table: the stream counts, then one
  // entry per channel naming a decoded channel (or 255, silence).
  if (size < kMappingTableOffset + head.channels) return false;
  // A coupled stream decodes to two channels, so streams + coupled is the number of decoded
  // channels: 4 streams with 2 coupled give 6, and table entries may be 0 to 5.
  const uint32_t streams = pData[19], coupled = pData[20];
  if (streams == 0 || coupled > streams || streams + coupled > 255) return false;
  for (uint32_t c = 0; c < head.channels; ++c) {
    const unsigned char entry = pData[kMappingTableOffset + c];
    if (entry != 255 && entry >= streams + coupled) return false;
  }
  // Family 1 stops at 8 channels, the length of the table in ChannelMask; other families pass here
  // and get no mask.
  return head.mappingFamily != kMappingFamilyVorbis || head.channels <= 8;
}

UINT32 TesselStreamOpus::ChannelMask(const OpusHead& head) {
  // The Vorbis channel orders of 1 to 8 channels (RFC 7845, section 5.1.1.2).
  static const UINT32 kVorbisOrder[] = {
      kFrontCenter,
      kFrontLeft | kFrontRight,
      kFrontLeft | kFrontCenter | kFrontRight,
      kFrontLeft | kFrontRight | kBackLeft | kBackRight,
      kFrontLeft | kFrontCenter | kFrontRight | kBackLeft | kBackRight,
      kFrontLeft | kFrontCenter | kFrontRight | kBackLeft | kBackRight | kLowFrequency,
      kFrontLeft | kFrontCenter | kFrontRight | kSideLeft | kSideRight | kBackCenter |
          kLowFrequency,
      kFrontLeft | kFrontCenter | kFrontRight | kSideLeft | kSideRight | kBackLeft | kBackRight |
          kLowFrequency,
  };
  if (head.mappingFamily != kMappingFamilyRtp && head.mappingFamily != kMappingFamilyVorbis)
    return 0;
  if (head.channels == 0 || head.channels > 8) return 0;
  return kVorbisOrder[head.channels - 1];
}

// The upper five bits of the first byte choose the frame length, the lower two how frames are
// counted. The byte 0x0B is configuration 1 (20 ms) with code 3, so a second byte of 0x03 gives 3
// frames and 60 ms; 0x07 would give 140 ms, beyond the 120 ms limit, and so -1.
long long TesselStreamOpus::PacketDurationNs(const unsigned char* pToc, int32_t length) {
  if (length < 1) return -1;
  const unsigned config = pToc[0] >> 3;
  long long frame;
  if (config < 12) {
    static const long long kSilk[] = {10 * kMs, 20 * kMs, 40 * kMs, 60 * kMs};
    frame = kSilk[config & 3];
  } else if (config < 16) {
    frame = (config & 1) ? 20 * kMs : 10 * kMs;
  } else {
    static const long long kCelt[] = {2500000, 5 * kMs, 10 * kMs, 20 * kMs};
    frame = kCelt[config & 3];
  }
  long long frames = 1;
  switch (pToc[0] & 3) {
    case 1:
    case 2:
      frames = 2;
      break;
    case 3:
      if (length < 2) return -1;
      // The low six bits are the count, which can be 0; the test at the end rejects that.
      frames = pToc[1] & 0x3F;
      break;
  }
  const long long duration = frames * frame;
  return frames > 0 && duration <= kMaxPacketNs ? duration : -1;
}

HRESULT TesselStreamOpus::CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                                 IMFStreamDescriptor*& pDesc) {
  pDesc = nullptr;
  if (!pTrack || pTrack->GetType() != 2) return E_FAIL;
  size_t size = 0;
  const unsigned char* const pPrivate = pTrack->GetCodecPrivate(size);
  OpusHead head;
  if (!ParseOpusHead(pPrivate, size, head)) return E_FAIL;

  Com<IMFMediaType> pType;
  HRESULT hr = MFCreateMediaType(pType.Receive());
  if (FAILED(hr)) return hr;
  pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  pType->SetGUID(MF_MT_SUBTYPE, TesselMediaSubtype_Opus);
  pType->SetUINT32(MF_MT_COMPRESSED, 1);
  pType->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, head.channels);
  // SamplingFrequency is the rate the encoder was given; a decoder
  // delivers 48 kHz.
  pType->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kDecodeRate);
  const UINT32 mask = ChannelMask(head);
  if (mask) pType->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, mask);
  hr = pType->SetBlob(MF_MT_USER_DATA, pPrivate, static_cast<UINT32>(size));
  if (FAILED(hr)) return hr;
  return DescribeTrack(pTrack, pType.get(), pDesc);
}

HRESULT TesselStreamOpus::CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                       const mkvparser::Track* pTrack, TesselStream*& pStream) {
  return Create<TesselStreamOpus>(pDesc, pSource, pTrack, pStream);
}

TesselStreamOpus::TesselStreamOpus(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                                   const mkvparser::Track* pTrack)
    : TesselStream(pDesc, pSource, pTrack), m_frame(0), m_frame_offset_ns(0) {}

// A new current block starts at its first packet, so a leftover index or offset would skip packets
// and shift times.
void TesselStreamOpus::Reset() {
  ResetNextBlock();
  ResetSeek();
  m_frame = 0;
  m_frame_offset_ns = 0;
}

long long TesselStreamOpus::PresentationNs(const mkvparser::BlockEntry* pEntry) const {
  const long long delay = m_pTrack->GetCodecDelay();
  return Less(pEntry->GetBlock()->GetTime(pEntry->GetCluster()), delay > 0 ? delay : 0);
}

long long TesselStreamOpus::SampleTimeNs(const mkvparser::BlockEntry* pEntry) const {
  const long long time = PresentationNs(pEntry);
  // Only the current block can be partly delivered. With a block presented at 1000 ms and two 20
  // ms packets gone, the third is timed 1040 ms.
  return pEntry == m_curr.pBE ? Less(time, -m_frame_offset_ns) : time;
}

long long TesselStreamOpus::SeekThresholdNs(long long target_ns) const {
  // The block whose packets play at or before the target less the
  // pre-roll: its stored time is that plus the codec delay.
  const long long preroll = m_pTrack->GetSeekPreRoll() > 0 ? m_pTrack->GetSeekPreRoll() : 0;
  const long long delay = m_pTrack->GetCodecDelay() > 0 ? m_pTrack->GetCodecDelay() : 0;
  // For a target of 10 s, a pre-roll of 80 ms and a delay of 6.5 ms the threshold is 9926.5 ms.
  return Less(Less(target_ns, preroll), -delay);
}

long long TesselStreamOpus::BlockEndNs(const mkvparser::BlockEntry* pEntry) const {
  // Its packets, as their tables of contents say, less the padding at the end.
  const mkvparser::Block* const pBlock = pEntry->GetBlock();
  // Starts from PresentationNs, not SampleTimeNs, whose offset would count the delivered packets
  // of the current block twice.
  long long end = PresentationNs(pEntry);
  for (int32_t i = 0; i < pBlock->GetFrameCount(); ++i) {
    const mkvparser::Block::Frame& frame = pBlock->GetFrame(i);
    unsigned char toc[2] = {0, 0};
    const int32_t length = frame.len < 2 ? frame.len : 2;
    // A failed read ends the sum early, leaving the end at the packets measured so far.
    if (m_pSource->GetReader().Read(frame.pos, length, toc) != 0) break;
    const long long duration = PacketDurationNs(toc, length);
    if (duration > 0) end = Less(end, -duration);
  }
  const mkvparser::BlockGroup* const pGroup = pEntry->GetBlockGroup();
  if (pGroup && pGroup->HasDiscardPadding() && pGroup->GetDiscardPadding() > 0)
    end = Less(end, pGroup->GetDiscardPadding());
  return end;
}

HRESULT TesselStreamOpus::GetSample(IUnknown* pToken) {
  const mkvparser::BlockEntry* const pEntry = m_curr.pBE;
  const mkvparser::Block* const pBlock = pEntry->GetBlock();
  const int32_t count = pBlock->GetFrameCount();
  if (m_frame >= count) m_frame = 0, m_frame_offset_ns = 0;
  const mkvparser::Block::Frame& frame = pBlock->GetFrame(m_frame);
  const long long time_ns = SampleTimeNs(pEntry);

  unsigned char toc[2] = {0, 0};
  const int32_t tocLength = frame.len < 2 ? frame.len : 2;
  // The packet position has not moved on yet, so after a failure a later call reads the same
  // packet.
  if (m_pSource->GetReader().Read(frame.pos, tocLength, toc) != 0) return E_FAIL;
  const long long packet_ns = PacketDurationNs(toc, tocLength);
  long long duration_ns = packet_ns;
  // The padding at the end of the stream is decoded, then cut.
  const mkvparser::BlockGroup* const pGroup = pEntry->GetBlockGroup();
  // Only the block's last packet is shortened: 13.5 ms of padding leaves 6.5 ms of a 20 ms packet,
  // and padding as long as the packet or longer leaves 0.
  if (m_frame == count - 1 && duration_ns >= 0 && pGroup && pGroup->HasDiscardPadding() &&
      pGroup->GetDiscardPadding() > 0) {
    duration_ns =
        pGroup->GetDiscardPadding() >= duration_ns ? 0 : duration_ns - pGroup->GetDiscardPadding();
  }

  Com<IMFSample> pSample;
  HRESULT hr = MFCreateSample(pSample.Receive());
  if (FAILED(hr)) return hr;
  if (pToken) pSample->SetUnknown(MFSampleExtension_Token, pToken);
  pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (m_bDiscontinuity) {
    pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    m_bDiscontinuity = false;
  }
  const LONGLONG preroll_ns = m_pSource->GetPrerollNs();
  if (preroll_ns >= 0 && time_ns < preroll_ns) pSample->SetUINT32(TesselSampleExtension_Preroll, 1);
  pSample->SetSampleTime(time_ns / 100);
  if (duration_ns >= 0) pSample->SetSampleDuration(duration_ns / 100);
  hr = AddFrame(pSample.get(), frame);
  if (FAILED(hr)) return hr;

  // The next packet of the block, or the next block.
  if (++m_frame < count) {
    // The full packet length moves the next time on; a packet of unknown length moves it by
    // nothing.
    m_frame_offset_ns += packet_ns > 0 ? packet_ns : 0;
  } else {
    Unlock();
    // m_pNextBlock must be copied before ResetNextBlock clears it.
    m_curr = Position{-1, nullptr, m_pNextBlock, nullptr, nullptr};
    ResetNextBlock();
    m_frame = 0;
    m_frame_offset_ns = 0;
  }
  return ProcessSample(pSample.get());
}

}  // namespace TesselSourceLib
