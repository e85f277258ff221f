// The media source for one WebM byte stream. It owns the page-cached reader,
// the parsed segment, one stream per usable track and a worker thread that
// does all parsing and starts every read. Callers only queue work (commands,
// sample requests) and return; the worker carries it out under the source's
// lock, which the streams and the reader share.
#ifndef MEDIASOURCE_TESSELSOURCE_HPP
#define MEDIASOURCE_TESSELSOURCE_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "common/clockable.hpp"
#include "common/com.hpp"
#include "mediasource/mkvreader.hpp"
#include "mediasource/tesselstream.hpp"
#include "mediasource/workerwake.hpp"
#include "mkvparser/mkvparser.hpp"
#include "platform/platform.hpp"

namespace TesselSourceLib {

class TesselSource : public IMFMediaSource,
                     public IMFRateControl,
                     public IMFRateSupport,
                     public IMFGetService,
                     public CLockable {
 public:
  // A source over the byte stream with its worker thread running, or the
  // failure to make one (allocation, mutex, event queue, events, thread).
  static HRESULT CreateSource(IClassFactory* pClassFactory, IMFByteStream* pByteStream,
                              TesselSource** ppSource);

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

  // IMFMediaSource
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* pdwCharacteristics) override;
  HRESULT STDMETHODCALLTYPE
  CreatePresentationDescriptor(IMFPresentationDescriptor** ppPresentationDescriptor) override;
  HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* pPresentationDescriptor,
                                  const GUID* pguidTimeFormat,
                                  const PROPVARIANT* pvarStartPosition) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  HRESULT STDMETHODCALLTYPE Shutdown() override;

  // IMFRateControl
  HRESULT STDMETHODCALLTYPE SetRate(BOOL fThin, float flRate) override;
  HRESULT STDMETHODCALLTYPE GetRate(BOOL* pfThin, float* pflRate) override;

  // IMFRateSupport
  HRESULT STDMETHODCALLTYPE GetSlowestRate(MFRATE_DIRECTION eDirection, BOOL fThin,
                                           float* pflRate) override;
  HRESULT STDMETHODCALLTYPE GetFastestRate(MFRATE_DIRECTION eDirection, BOOL fThin,
                                           float* pflRate) override;
  HRESULT STDMETHODCALLTYPE IsRateSupported(BOOL fThin, float flRate,
                                            float* pflNearestSupportedRate) override;

  // IMFGetService
  HRESULT STDMETHODCALLTYPE GetService(REFGUID guidService, REFIID riid,
                                       LPVOID* ppvObject) override;

  // Starts loading the headers; pCallback is invoked once with the outcome
  // as its result's status.
  HRESULT BeginLoad(IMFAsyncCallback* pCallback);

  // For the streams, which call them with the lock held. Both queries look
  // at the most recently requested state.
  bool IsStopped() const;
  bool IsPaused() const;
  HRESULT EnqueueRequest(TesselStream* pStream, IUnknown* pToken);
  MkvReader& GetReader() { return m_reader; }
  const mkvparser::Segment* GetSegment() const { return m_pSegment; }
  // The target of the latest start or seek at a position, -1 when none.
  LONGLONG GetPrerollNs() const { return m_preroll_ns; }
  // Where a first block that loading did not find is searched for, -1
  // when loading found every one or the clusters ended.
  long long FirstSearchPos() const { return m_first_search_pos; }
  // S_OK while the worker serves; the failure that ended it otherwise.
  HRESULT WorkerFailure() const { return m_hrWorkerFailed.load(); }

  // Loads the next cue point from the cached Cues element. Its bytes stay
  // cached until the index is complete, but the available mark follows
  // playback and may lie behind them.
  bool LoadNextCuePoint();
  // Loads cue points until the last one lies at or after time_ns or the
  // index is complete; at least one more is asked for on every call.
  void LoadCuePointsUpTo(long long time_ns);

  // The worker's error report: an MEError event with the message (VT_LPWSTR)
  // and the status. S_FALSE after Shutdown, when nothing is queued.
  HRESULT QueueError(const wchar_t* message, HRESULT hr);

 private:
  // A state of the worker thread: true ends the thread.
  typedef bool (TesselSource::*ThreadState)();
  // What runs when the outstanding read completes (or when scheduled without
  // one): the thread's next state, or null to stay in StateAsyncRead.
  typedef ThreadState (TesselSource::*AsyncState)();

  enum CommandKind { kStart = 0, kSeek = 1, kRestart = 2, kPause = 3, kStop = 4 };

  // One requested state change. m_seq orders it against the requests.
  class Command {
   public:
    Command(CommandKind kind, uint64_t seq, IMFPresentationDescriptor* pDesc,
            const PROPVARIANT* pTime);
    ~Command();
    Command(Command&& other) noexcept;
    Command& operator=(Command&& other) noexcept;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    CommandKind m_kind;
    uint64_t m_seq;
    IMFPresentationDescriptor* m_pDesc;  // one reference; null for pause and stop
    PROPVARIANT m_time;                  // VT_EMPTY or VT_I8 (100 ns)
  };

  struct Request {
    TesselStream* pStream;  // owned by the source
    IUnknown* pToken;       // one reference, may be null
    uint64_t seq;           // the most recent command's when it was queued
  };

  // Receives the completions of the reader's page reads. Its references are
  // the source's.
  class CAsyncRead : public IMFAsyncCallback {
   public:
    explicit CAsyncRead(TesselSource* pSource) : m_pSource(pSource), m_hrStatus(S_OK) {}
    virtual ~CAsyncRead() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD* pdwFlags, DWORD* pdwQueue) override;
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override;

    TesselSource* const m_pSource;
    HRESULT m_hrStatus;  // the latest completion: 0 done, 1 more pages, < 0 failed
  };

  TesselSource(IClassFactory* pClassFactory, IMFByteStream* pByteStream);
  virtual ~TesselSource();
  HRESULT Init(IMFByteStream* pByteStream);

  static unsigned __stdcall ThreadProc(void* pSource);

  // --- the worker's states and the continuation mechanism -----------------
  bool StateAsyncRead();
  bool StateAsyncCancel();
  bool StateRequestSample();
  bool StateQuit();
  ThreadState OnAsyncRead();
  // A page read that failed, or could not go on: reported, and the end.
  ThreadState ReadFailed(const wchar_t* message, HRESULT hr);
  // Waits for work of the kinds (kQuit first); the index of the kind that
  // came, or -1 for a quit or a failed wait.
  int Wait(const WorkerWake::Kind* pKinds, int count);
  // Takes the lock for the worker. A lock that cannot be had ends the
  // thread; the pipeline hears of it through an MEError event.
  bool WorkerLock(CLockable::ScopedLock& lock);
  void ReportLockFailure(HRESULT hr);
  // The rate range's bounds: the checks both queries share, then value.
  HRESULT RateBound(MFRATE_DIRECTION eDirection, BOOL fThin, float* pflRate, float value);
  // The thread ended after a failure: commands and requests then return it.
  void RecordFailure(HRESULT hr);

  // The status of a range no read can satisfy: the file ends before it.
  static HRESULT CutShort() { return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF); }

  enum ReadResult { kReadCached, kReadPending, kReadFailed };
  // The one way the worker asks for bytes: kReadCached when [pos, pos + len)
  // is cached now; kReadPending when a read is outstanding and `resume` is to
  // run after it; kReadFailed with hr when the read could not start, or when
  // the range can never be had (it lies past the end of the file).
  ReadResult ReadRange(long long pos, long long len, AsyncState resume, HRESULT& hr);
  // The same from wherever the stream stands: the bytes before pos are not
  // read on the way (a seek's scan and search want heads, not what lies
  // between them).
  ReadResult ReadWhereAsked(long long pos, long long len, AsyncState resume, HRESULT& hr);
  // The reader's AsyncReadInit of [pos, pos + len), or its AsyncReadContinue
  // for a negative pos, with m_bReadPending kept true while the read is out.
  HRESULT StartPageRead(long long pos, int32_t len);
  // Runs `next` soon, from the thread's loop, so that quit and commands are
  // served in between.
  void Schedule(AsyncState next);
  // Hands the thread back to request serving.
  ThreadState Done();
  ThreadState Fail(const wchar_t* message, HRESULT hr);

  // --- loading (tesselsourceload.cpp) --------------------------------------
  ThreadState LoadComplete(HRESULT hr);
  HRESULT ParseEbmlHeader(long long& pos);
  ThreadState StateAsyncParseEbmlHeader();
  ThreadState ParseSegmentHeaders();
  ThreadState StateAsyncParseCues();
  ThreadState StateAsyncLoadCluster();
  ThreadState StateAsyncParseCluster();
  ThreadState StateAsyncFindFirstBlocks();
  ThreadState FinishFirstBlocks();
  ThreadState AfterHeaders();
  void EnableBuffering();
  HRESULT AddStream(const mkvparser::Track* pTrack, IMFStreamDescriptor* pSD);
  bool HasVideo() const;
  bool FileHasVideo() const;
  bool AllHaveBaseEntry() const;
  const mkvparser::SeekHead::Entry* CuesSeekEntry() const;

  // --- commands (tesselsourcecommand.cpp) ----------------------------------
  HRESULT AppendCommand(CommandKind kind, IMFPresentationDescriptor* pDesc,
                        const PROPVARIANT* pTime);
  // The descriptor is one this source made (or a clone of one).
  bool IsOwnDescriptor(IMFPresentationDescriptor* pPD) const;
  bool OnCommand();
  // Positions the streams for a start or seek at the command's time: by the
  // cue index, or from the beginning (and the command's time becomes 0).
  void Position(Command& cmd);
  void OnStart(Command& cmd);
  void OnSeek(Command& cmd);
  void OnRestart(Command& cmd);
  void OnPause(Command& cmd);
  void OnStop(Command& cmd);
  // Selects and deselects the streams as the command's descriptor says;
  // bFromBeginning positions every selected stream at its first block,
  // otherwise only those that were not selected before.
  void SelectStreams(Command& cmd, bool bSeek, LONGLONG time_ns, LONGLONG cluster_pos,
                     bool bRestart);
  LONGLONG GetSeekClusterPos(const Command& cmd, LONGLONG time_ns);
  void StartFromBeginning(Command& cmd);
  // cluster_pos: relative to the segment's payload, or kFindCluster.
  void SeekToCluster(Command& cmd, LONGLONG time_ns, LONGLONG cluster_pos);
  // A start that selects no stream ends its presentation at once.
  void EndIfNothingSelected();
  void SendStarted(Command& cmd);
  void SendSeeked(Command& cmd);
  // Moves the stream's next read to pos, after the abandoned read (if one is
  // outstanding) has completed.
  void Reposition(long long avail, long long pos);
  const mkvparser::Track* TrackOf(IMFStreamDescriptor* pSD, TesselStream** ppStream) const;

  // --- requests and read-ahead (tesselsourcerequest.cpp) -------------------
  ThreadState OnRequestSample();
  ThreadState ServeRequest();
  ThreadState LoadCurr(TesselStream* pStream);
  ThreadState AfterNextBlock(TesselStream* pStream, int32_t status);
  ThreadState ReadSample(TesselStream* pStream);
  ThreadState Deliver(TesselStream* pStream);
  // Acts on what locating a block after a seek needs next; bParsedOut: the
  // cluster it looks at has just been parsed to its end.
  ThreadState LocateStep(TesselStream* pStream, TesselStream::SeekStep step, bool bParsedOut);
  // The oldest request's stream when it is still selected; otherwise that
  // request is dropped and the result is null.
  TesselStream* ServedStream();
  void PopRequest();
  ThreadState StateAsyncRetryRequest();
  ThreadState StateAsyncLockCurrBlock();
  ThreadState StateAsyncSampleReady();
  ThreadState StateAsyncGetCurrBlockObjectInit();
  ThreadState StateAsyncGetCurrBlockObjectFinal();
  ThreadState StateAsyncSeekNextCluster();
  ThreadState StateAsyncGetNextBlockNextInit();
  ThreadState StateAsyncGetNextBlockNextFinal();
  ThreadState StateAsyncParseNextFinal();

  // --- seeking by the clusters themselves (tesselsourceseek.cpp) ------------
  // A seek without a cue index to guide it finds its cluster when the first
  // stream asks for a sample: by the clusters the segment knows, walking
  // known sizes by their headers, and bisecting by byte position. So does a
  // stream that must look further back for its block.
  struct ClusterSearch {
    enum Purpose { kIdle, kForSeek, kForEarlier };
    // How the step under way looks: the head at the end of the cluster at
    // lo, the first head from probe on, or the last head below scanAt.
    enum Mode { kChoose, kWalk, kForward, kBackward };
    Purpose purpose;
    long long target;       // ticks: the cluster that starts at or before it is wanted
    TesselStream* pStream;  // kForEarlier: the stream that asked
    // The latest cluster known to start at or before the target, and where
    // no wanted cluster starts from on (absolute; -1: none). hiTicks bounds
    // the times before hiPos (LLONG_MAX: unknown).
    long long loPos, loTicks, loEnd;
    long long hiPos, hiTicks;
    Mode mode;
    long long probe, scanAt;
    int32_t steps;
    long long scanned;  // bytes the scans asked for, about
  };
  void BeginClusterSearch(ClusterSearch::Purpose purpose, long long target_ticks,
                          TesselStream* pStream);
  ThreadState StateAsyncFindCluster();
  // Ends the search at the cluster at lo (or none): the waiting streams go on.
  ThreadState FinishClusterSearch(bool bFound);
  // A cluster head the search met joins the segment's cluster index.
  const mkvparser::Cluster* AddFoundCluster(const mkvparser::ClusterHead& head);
  // The search's target (ticks) for the streams a seek moved.
  long long SeekSearchTarget() const;
  // Where a step of the bisection looks, past from.
  long long ProbeFrom(long long from) const;
  // Ns per tick of the segment's block times.
  long long TimeScale() const;

  // --- the duration of a file that says none (tesselsourceseek.cpp) --------
  ThreadState StateAsyncReadTail();
  ThreadState FinishTail();
  // The duration the tail says (ns), from the earliest first block; -1 when
  // it says none.
  long long TailDurationNs() const;
  ThreadState Preload(bool& bDone);
  ThreadState PreloadCluster(const mkvparser::Cluster* pCurrCluster, bool& bDone);
  // How much of pCluster the read-ahead asks for at pos, len being what the
  // parse needs.
  long long AheadLength(const mkvparser::Cluster* pCluster, long long pos, long long len);
  void PurgeCache();
  void CheckEndOfPresentation();
  // Releases the tokens of the queued requests older than seq (all of them
  // for UINT64_MAX) and drops them.
  void ClearRequests(uint64_t seq = UINT64_MAX);
  // Queues MENewStream or MEUpdatedStream for the stream, counting the
  // reference to this source that the event holds while it is queued.
  void QueueStreamEvent(MediaEventType met, TesselStream* pStream);
  // An event has left the queue; if it was one of those, it is no longer
  // counted. Called under the lock.
  void EventTaken(IMFMediaEvent* pEvent);
  // What Shutdown does, under the lock held by the caller.
  void ShutdownLocked();

  // --- members --------------------------------------------------------------
  IClassFactory* const m_pClassFactory;  // server lock; not reference-counted
  LONG m_cRef;
  Com<IMFMediaEventQueue> m_pEvents;  // null after Shutdown
  // The events this source queued that carry a stream hold references to
  // it: a source released while such events are still untaken would keep
  // itself alive. m_cQueuedRefs counts them (changed under the lock: before
  // an event takes its reference, and after it has been taken through
  // GetEvent or EndGetEvent; read by Release without the lock). They are
  // held here until taken, so that one handed to a callback that never
  // takes it stays counted rather than going unseen.
  LONG m_cQueuedRefs;
  std::vector<Com<IMFMediaEvent>> m_queued_events;
  // The worker's own reference to the queue, for the one report it may have
  // to make without the lock (a lock that could not be had).
  Com<IMFMediaEventQueue> m_pWorkerEvents;
  Com<IMFAsyncResult> m_pLoadResult;                       // the pending load, null when none
  Com<IMFByteStream> m_pByteStream;                        // closed by Shutdown
  std::vector<IMFStreamDescriptor*> m_stream_descriptors;  // one reference each
  MkvReader m_reader;
  mkvparser::Segment* m_pSegment;
  LONGLONG m_preroll_ns;
  float m_rate;
  std::deque<Request> m_requests;
  CAsyncRead m_async_read;
  bool m_preloading;
  HANDLE m_hThread;
  DWORD m_threadId;
  WorkerWake m_wake;
  ThreadState m_thread_state;
  const mkvparser::Cluster* m_pCurr;
  const mkvparser::Cluster* m_pNext;
  int32_t m_load_index;
  AsyncState m_async_state;
  std::deque<Command> m_commands;
  uint64_t m_command_seq;
  std::map<uint32_t, TesselStream*> m_streams;
  bool m_bLive;
  bool m_bCanSeek;
  // A page read is outstanding (from the start of the read to the hand-over
  // of its completion).
  bool m_bReadPending;
  // Where the stream must be positioned once the outstanding read is over.
  long long m_deferred_seek;
  // Where the search for first blocks that loading did not find goes on
  // (the last cluster it scanned), -1 when it found every one or the
  // clusters ended.
  long long m_first_search_pos;
  ClusterSearch m_search;
  // The file's tail, read for a duration when Info has none: the window
  // looked at so far (absolute start; -1 while not begun), the last cluster
  // found in it, and the end of the last block of a stream found there (ns,
  // when known).
  long long m_tail_from;
  const mkvparser::Cluster* m_pTailCluster;
  long long m_end_ns;
  bool m_bEndKnown;
  // MEEndOfPresentation came due while paused; the restart queues it.
  bool m_bHeldEndOfPresentation;
  // A lock that could not be had ended the worker: 0, or the failure, which
  // commands and requests then return.
  std::atomic<int32_t> m_hrWorkerFailed;

  friend class TesselStream;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_TESSELSOURCE_HPP
