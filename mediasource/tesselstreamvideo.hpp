// The stream of a VP8 track: one sample per block (one buffer per laced
// frame), stamped with time, duration, key-frame, discontinuity and preroll
// marks, and positioned after a seek with the help of the cue index.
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
  void SetCurrBlockInit(const mkvparser::Cluster* pCluster) override;
  SeekStep SetCurrBlockCompletion() override;
  void SetSeekCluster(const mkvparser::Cluster* pCluster) override;
  long long SeekClusterPos() const override { return m_seek_cluster_pos; }
  bool IsSampleReady(LONGLONG& pos, LONG& len) override;
  void OnSampleExtentRead() override {}
  int32_t GetNextBlock() override;
  int32_t GetNextBlockInCluster(const mkvparser::Cluster* pNext) override;
  void OnDeselect() override { Reset(); }
  void OnSetCurrBlock() override { Reset(); }

 private:
  friend class TesselStream;
  TesselStreamVideo(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                    const mkvparser::Track* pTrack);
  // The time between frames the track tells, or -1.
  long long m_frame_period_ns;
  void Reset();
  int32_t FindNextIn(const mkvparser::Cluster* pCluster);
  // Points the search at the cue's block when the cue names one in pCluster,
  // else at the cluster's first entry.
  void AimAt(const mkvparser::Cluster* pCluster);
  // The scan passed the seek target: the best key frame found, else an
  // earlier cue point, else the track's first block.
  SeekStep FinishSeek();
  bool IsCueBlock(const mkvparser::BlockEntry* pEntry) const;

  const mkvparser::BlockEntry* m_pNextBlock;
  int32_t m_next_index;
  // Seeking: the latest key frame at or before the target met so far, the
  // cluster position a walk back to an earlier cue point asks for, and what
  // the last SeekStep asked of the source.
  const mkvparser::BlockEntry* m_pCandidate;
  long long m_seek_cluster_pos;
  SeekStep m_pending;
  // Where the current scan began, and where the scans made so far began:
  // a walk back scans only up to there (what follows held no key frame at
  // or before the target), so that every cluster is scanned once.
  long long m_scan_begin;
  long long m_scanned_from;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSTREAMVIDEO_HPP
