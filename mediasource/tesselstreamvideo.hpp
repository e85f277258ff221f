// The stream of a video track (VP8, VP9, AV1): one sample per block (one
// buffer per laced frame), stamped with time, duration, key-frame,
// discontinuity and preroll marks, and positioned after a seek at the latest
// key frame at or before the target.
#ifndef MEDIASOURCE_TESSELSTREAMVIDEO_HPP
#define MEDIASOURCE_TESSELSTREAMVIDEO_HPP

#include "mediasource/tesselcodecs.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

class TesselStreamVideo : public TesselStream {
 public:
  // E_FAIL (pDesc null) for a track this source does not play: a frame size
  // that does not fit the media type.
  static HRESULT CreateStreamDescriptor(const mkvparser::Track* pTrack, const CodecInfo& codec,
                                        IMFStreamDescriptor*& pDesc);
  static HRESULT CreateStream(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                              const mkvparser::Track* pTrack, const CodecInfo& codec,
                              TesselStream*& pStream);

  HRESULT GetSample(IUnknown* pToken) override;
  bool IsSampleReady(LONGLONG& pos, LONG& len) override;
  void OnSampleExtentRead() override {}
  int32_t GetNextBlock() override { return FindNextBlock(); }
  int32_t GetNextBlockInCluster(const mkvparser::Cluster* pNext) override {
    return FindNextBlockIn(pNext);
  }
  void OnDeselect() override { Reset(); }
  void OnSetCurrBlock() override { Reset(); }

 private:
  friend class TesselStream;
  TesselStreamVideo(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                    const mkvparser::Track* pTrack);
  void Reset();

  // The time between frames the track tells, or -1.
  long long m_frame_period_ns;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSTREAMVIDEO_HPP
