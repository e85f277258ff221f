// The stream of an Opus track: the OpusHead in the media type, and one
// sample per Opus packet (a laced block holds several), each timed from the
// block's time less the track's CodecDelay and the packets before it, and
// lasting as its table-of-contents byte says. After a seek it starts the
// track's SeekPreRoll before the target, so that the decoder converges.
#ifndef MEDIASOURCE_TESSELSTREAMOPUS_HPP
#define MEDIASOURCE_TESSELSTREAMOPUS_HPP

#include <cstddef>
#include <cstdint>

#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

// What an OpusHead says (RFC 7845, section 5.1).
struct OpusHead {
  uint32_t channels = 0;
  uint32_t preSkip = 0;
  uint32_t inputRate = 0;
  uint32_t mappingFamily = 0;
};

class TesselStreamOpus : public TesselStream {
 public:
  // Opus decodes at 48 kHz whatever the input rate was.
  static const UINT32 kDecodeRate = 48000;

  // E_FAIL (pDesc null) when the codec private data is not an OpusHead.
  static HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                        IMFStreamDescriptor*& pDesc);
  static HRESULT CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                              const mkvparser::Track* pTrack, TesselStream*& pStream);

  // False when the bytes are no OpusHead of a version and mapping this
  // source can describe.
  static bool ParseOpusHead(const unsigned char* pData, size_t size, OpusHead& head);
  // The speaker mask of mapping families 0 and 1 (Vorbis channel order),
  // 0 when there is none.
  static UINT32 ChannelMask(const OpusHead& head);
  // The duration of the packet whose first two bytes (or one, when it has
  // only one) are given, from its table of contents (RFC 6716, section 3.1);
  // -1 for a packet that says none.
  static long long PacketDurationNs(const unsigned char* pToc, int32_t length);

  HRESULT GetSample(IUnknown* pToken) override;
  bool IsSampleReady(LONGLONG&, LONG&) override { return true; }
  void OnSampleExtentRead() override {}
  int32_t GetNextBlock() override { return FindNextBlock(); }
  int32_t GetNextBlockInCluster(const mkvparser::Cluster* pNext) override {
    return FindNextBlockIn(pNext);
  }
  void OnDeselect() override { Reset(); }
  void OnSetCurrBlock() override { Reset(); }
  long long SeekThresholdNs(long long target_ns) const override;
  long long BlockEndNs(const mkvparser::BlockEntry* pEntry) const override;

 protected:
  bool SeekByAnyTrackCues() const override { return true; }
  // Any packet may start a seek: the latest before the pre-roll, not the
  // one the cue names at the cluster's start.
  bool CueBlockLands() const override { return false; }
  long long SampleTimeNs(const mkvparser::BlockEntry* pEntry) const override;

 private:
  friend class TesselStream;
  TesselStreamOpus(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                   const mkvparser::Track* pTrack);
  void Reset();
  // The block time less the track's CodecDelay, kept within 64 bits.
  long long PresentationNs(const mkvparser::BlockEntry* pEntry) const;

  // The packet of the current block delivered next, and the time its block
  // has run until it.
  int32_t m_frame;
  long long m_frame_offset_ns;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSTREAMOPUS_HPP
