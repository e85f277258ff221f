// The stream of a Vorbis track: the three header packets in the media type,
// and samples that each gather the blocks of about a quarter of a second
// (every block at most 250 ms after the sample's first), one buffer a frame.
#ifndef MEDIASOURCE_TESSELSTREAMAUDIO_HPP
#define MEDIASOURCE_TESSELSTREAMAUDIO_HPP

#include <cstddef>
#include <vector>

#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

class TesselStreamAudio : public TesselStream {
 public:
  // How far after a sample's first block its last one may lie.
  static constexpr long long kSampleWindowNs = 250000000;

  // E_FAIL (pDesc null) for a track this source does not play: a codec
  // other than Vorbis, header packets that do not parse, or a channel count
  // or sampling frequency that does not fit the media type.
  static HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack,
                                        IMFStreamDescriptor*& pDesc);
  static HRESULT CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                              const mkvparser::Track* pTrack, TesselStream*& pStream);

  // The Vorbis codec private data (Xiph-laced identification, comment and
  // setup headers): S_OK with the three lengths and where the headers begin.
  static HRESULT ParseVorbisHeaders(const unsigned char* pData, size_t size, uint32_t& idLength,
                                    uint32_t& commentLength, uint32_t& setupLength,
                                    size_t& headersOffset);

  HRESULT GetSample(IUnknown* pToken) override;
  void SetCurrBlockInit(const mkvparser::Cluster* pCluster) override;
  SeekStep SetCurrBlockCompletion() override;
  void SetSeekCluster(const mkvparser::Cluster* pCluster) override;
  long long SeekClusterPos() const override { return -1; }
  bool IsSampleReady(LONGLONG& pos, LONG& len) override;
  void OnSampleExtentRead() override;
  int32_t GetNextBlock() override;
  int32_t GetNextBlockInCluster(const mkvparser::Cluster* pNext) override;
  void OnDeselect() override { Reset(); }
  void OnSetCurrBlock() override { Reset(); }

 private:
  friend class TesselStream;
  TesselStreamAudio(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                    const mkvparser::Track* pTrack);
  void Reset();
  // Gathers the blocks of the sample from pCluster on (see GetNextBlock).
  int32_t Gather(const mkvparser::Cluster* pCluster);

  const mkvparser::BlockEntry* m_pQuota;  // the block that starts the next sample
  int32_t m_next_index;
  std::vector<const mkvparser::BlockEntry*> m_sample_blocks;
  // The blocks of m_sample_blocks from this index on have not been read yet.
  size_t m_extent_next;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSTREAMAUDIO_HPP
