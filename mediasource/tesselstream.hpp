// The media stream of one track: its event queue, its position in the file,
// its selection and end-of-stream state, the samples held while the source
// is paused, and the lock that pins the current block's bytes in the cache.
// It never reads on its own: the source's worker drives it, with the
// source's lock held, through the virtual operations its kinds (video,
// audio) implement.
#ifndef MEDIASOURCE_TESSELSTREAM_HPP
#define MEDIASOURCE_TESSELSTREAM_HPP

#include <cstdint>
#include <deque>
#include <new>

#include "common/com.hpp"
#include "mkvparser/mkvparser.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

class TesselSource;

// Whether the track's codec id is codecId, ignoring ASCII case.
bool CodecIs(const mkvparser::Track* pTrack, const char* codecId);
// The stream descriptor of a track: the track number as the stream
// identifier, pType its one media type, made current.
HRESULT DescribeTrack(const mkvparser::Track* pTrack, IMFMediaType* pType,
                      IMFStreamDescriptor*& pDesc);

class TesselStream : public IMFMediaStream {
 public:
  // What locating the first block after a seek needs next.
  enum class SeekStep {
    kDone,          // m_curr.pBE is set (possibly to the track's end of stream)
    kParseCurrent,  // parse more of m_curr.pCluster, then ask again
    kNextCluster,   // find the cluster after m_curr.pCluster, SetSeekCluster, ask again
    kClusterAt,     // SetSeekCluster with the cluster at SeekClusterPos(), ask again
    // SetSeekCluster with the cluster that starts before the one at
    // SeekClusterPos() (null when there is none), ask again: a file without
    // a cue index to lead back.
    kClusterBefore,
  };

  // A seek whose cluster the source is still to find (m_cluster_pos).
  static constexpr long long kFindCluster = -3;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IMFMediaEventGenerator
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                          IUnknown* punkState) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType met, REFGUID guidExtendedType,
                                       HRESULT hrStatus, const PROPVARIANT* pvValue) override;

  // IMFMediaStream
  HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** ppMediaSource) override;
  HRESULT STDMETHODCALLTYPE GetStreamDescriptor(IMFStreamDescriptor** ppStreamDescriptor) override;
  HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* pToken) override;

  virtual ~TesselStream();

  // --- what the kinds implement -----------------------------------------------
  // Builds the sample from m_curr.pBE (its bytes locked, the next block
  // known), delivers it and advances.
  virtual HRESULT GetSample(IUnknown* pToken) = 0;
  // After Seek: starts locating the first block in pCluster, the cluster at
  // m_cluster_pos (null when there is none). What the base does is the
  // seek scan: the latest block at or before SeekThresholdNs(m_time_ns) that
  // SeekAccepts, guided by the cue index (below).
  virtual void SetCurrBlockInit(const mkvparser::Cluster* pCluster);
  virtual SeekStep SetCurrBlockCompletion();
  // The cluster the search moves to (null: there is none, the clusters end).
  virtual void SetSeekCluster(const mkvparser::Cluster* pCluster);
  // For SeekStep::kClusterAt: the segment-relative position to load.
  virtual long long SeekClusterPos() const { return m_seek.clusterPos; }
  // False with the file range that must be cached before GetSample.
  virtual bool IsSampleReady(LONGLONG& pos, LONG& len) = 0;
  virtual void OnSampleExtentRead() = 0;
  // > 0 the next block is known (or the end of the track); 0 not in the
  // current cluster; < 0 the current cluster must be parsed further.
  virtual int32_t GetNextBlock() = 0;
  // As GetNextBlock, in the cluster that follows (null: none follows).
  virtual int32_t GetNextBlockInCluster(const mkvparser::Cluster* pNext) = 0;
  virtual void OnDeselect() = 0;
  virtual void OnSetCurrBlock() = 0;

  // --- locating the first block to deliver, as the source drives it -----------
  // After Seek, or after SearchFirstBlock: the kind's seek, or the forward
  // search for the track's first usable block.
  void LocateInit(const mkvparser::Cluster* pCluster);
  SeekStep Locate();
  void LocateIn(const mkvparser::Cluster* pCluster);
  long long LocateClusterPos() const;

  // --- what the source calls, with its lock held -------------------------------
  HRESULT Start(const PROPVARIANT& time);
  HRESULT Restart();
  HRESULT Stop();
  void Deselect();
  HRESULT Shutdown();
  void SetCurrBlock(const mkvparser::BlockEntry* pBE);
  void Seek(LONGLONG time_ns, LONGLONG cluster_pos);
  // A start from the beginning when the track's first usable block was not
  // among the clusters loaded with the headers: searched for from the
  // cluster at cluster_pos on, as a seek's block is, and kept as
  // m_pBaseEntry once found (the track's end of stream when there is none).
  void SearchFirstBlock(LONGLONG cluster_pos);
  // The time (100 ns) of the first sample the stream delivers from now on:
  // the first held one, else the next block's (the seek target while that
  // block is still to be found). False when no sample is to come.
  bool NextSampleTime(LONGLONG& time) const;
  // S_OK when this call ended the stream; S_FALSE when it had ended before.
  HRESULT SendEndOfStream();
  bool IsCurrBlockLocked() const { return m_pLocked != nullptr; }
  int32_t LockCurrBlock();
  void PurgeSamples();

  const mkvparser::Track* GetTrack() const { return m_pTrack; }

  // The last loaded cue point at or before time_ns (or, with pBefore, the
  // last one before pBefore) that gives a cluster for the track; with
  // bAnyTrack, for any track when none before it names this one.
  static bool FindTrackCue(const mkvparser::Segment* pSegment, long long time_ns,
                           const mkvparser::Track* pTrack, const mkvparser::CuePoint*& pCP,
                           const mkvparser::CuePoint::TrackPosition*& pTP, bool bAnyTrack = false);
  static bool FindEarlierTrackCue(const mkvparser::Segment* pSegment,
                                  const mkvparser::CuePoint* pBefore,
                                  const mkvparser::Track* pTrack, const mkvparser::CuePoint*& pCP,
                                  const mkvparser::CuePoint::TrackPosition*& pTP,
                                  bool bAnyTrack = false);

  // At or before this block time, as stored (ns), a seek to the target
  // starts the stream.
  virtual long long SeekThresholdNs(long long target_ns) const { return target_ns; }
  // Where the presentation of the block ends (ns): its time and its
  // duration, or the track's time per frame; its time when neither is known.
  virtual long long BlockEndNs(const mkvparser::BlockEntry* pEntry) const;

 protected:
  struct Position {
    int32_t index;                       // next entry to examine in pCluster, or -1
    const mkvparser::Cluster* pCluster;  // cluster searched after a seek
    const mkvparser::BlockEntry* pBE;    // the next block to deliver
    const mkvparser::CuePoint* pCP;      // the cue point guiding a seek
    const mkvparser::CuePoint::TrackPosition* pTP;
  };

  TesselStream(IMFStreamDescriptor* pDesc, TesselSource* pSource, const mkvparser::Track* pTrack);
  HRESULT Init();

  // A stream of kind Kind with its event queue, or the failure to make one.
  template <class Kind>
  static HRESULT Create(IMFStreamDescriptor* pDesc, TesselSource* pSource,
                        const mkvparser::Track* pTrack, TesselStream*& pStream) {
    pStream = nullptr;
    Kind* const p = new (std::nothrow) Kind(pDesc, pSource, pTrack);
    if (!p) return E_OUTOFMEMORY;
    const HRESULT hr = p->Init();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    pStream = p;
    return S_OK;
  }

  // --- the seek scan ------------------------------------------------------------
  // The blocks of the track a seek may start on (VetEntry: key frames for
  // video, any block for audio).
  virtual bool SeekAccepts(const mkvparser::BlockEntry* pEntry) const;
  // Cue points of other tracks guide the seek too, when the index has none
  // for this one.
  virtual bool SeekByAnyTrackCues() const { return false; }
  // The block a cue point of the track names is where the seek lands (a key
  // frame); otherwise the cue only says where to scan from.
  virtual bool CueBlockLands() const { return true; }
  void ResetSeek();

  // --- one block at a time: the block after the current one ---------------------
  // As GetNextBlock and GetNextBlockInCluster say; m_pNextBlock is then the
  // next block (the track's end of stream after the last).
  int32_t FindNextBlock();
  int32_t FindNextBlockIn(const mkvparser::Cluster* pNext);
  void ResetNextBlock();

  // The time (ns) of the sample that begins at the entry: its block's time
  // (kinds whose samples are timed otherwise say so).
  virtual long long SampleTimeNs(const mkvparser::BlockEntry* pEntry) const;

  // Queues the finished sample, or holds it while the source is paused.
  HRESULT ProcessSample(IMFSample* pSample);
  void DeliverSamples();
  void Unlock();
  void ClearCurr();
  // Reads one frame into a new buffer of its exact size and adds it.
  HRESULT AddFrame(IMFSample* pSample, const mkvparser::Block::Frame& frame);
  const mkvparser::Segment* Segment() const;

  LONG m_cRef;
  TesselSource* const m_pSource;
  IMFStreamDescriptor* const m_pDesc;  // one reference
  const mkvparser::Track* const m_pTrack;
  Position m_curr;
  const mkvparser::BlockEntry* m_pBaseEntry;
  const mkvparser::BlockEntry* m_pLocked;
  bool m_bDiscontinuity;
  LONGLONG m_time_ns;
  LONGLONG m_cluster_pos;
  Com<IMFMediaEventQueue> m_pEvents;  // null after Shutdown
  // Held while paused, in order: samples, and a null entry for the end of
  // the stream, which must not overtake them.
  std::deque<IMFSample*> m_samples;
  int32_t m_selected;  // -1 never selected, 0 not selected, 1 selected
  bool m_bEOS;
  // Locating means the search for the first usable block, not a seek.
  bool m_bFirstSearch;

  // The seek scan: the latest entry accepted at or before the threshold met
  // so far, the cluster position a walk back to an earlier cue point asks
  // for, what the last SeekStep asked of the source, where the current scan
  // began, and where the scans made so far began: a walk back scans only
  // up to there (what follows held no entry at or before the threshold), so
  // that every cluster is scanned once; and how many times a file without
  // an index to lead back has been searched further back.
  struct SeekScan {
    const mkvparser::BlockEntry* pCandidate;
    long long clusterPos;
    SeekStep pending;
    long long scanBegin;
    long long scannedFrom;
    int32_t backSearches;
    // The cluster a cue point named (kClusterAt) was not there: that cue
    // point is spent.
    bool bAimedAtNothing;
  };
  SeekScan m_seek;
  // One block at a time: the block after the current one once found, and
  // the entry index where the search for it goes on.
  const mkvparser::BlockEntry* m_pNextBlock;
  int32_t m_next_block_index;

 private:
  void AimAt(const mkvparser::Cluster* pCluster);
  // The scan passed the threshold: the best entry found, else an earlier
  // cue point, else the track's first block.
  SeekStep FinishSeek();
  // The track's first usable block: the one loading found, else searched
  // for (kClusterAt), else the track's end.
  SeekStep FromTrackStart();
  bool IsCueBlock(const mkvparser::BlockEntry* pEntry) const;
  int32_t FindNextIn(const mkvparser::Cluster* pCluster);

  friend class TesselSource;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSTREAM_HPP
