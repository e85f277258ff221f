// What a media session test puts between our source and the session's
// sinks, and how it follows the session: a pass-through transform that keeps
// every buffer it is handed (the sample grabber sees only a sample's joined
// bytes), the grabber's callback, a gate that issues a command of the test
// at a given sample, the session's events, and a player that builds the
// topology and drives the session.
#ifndef TESTS_MEDIASOURCE_SESSIONPARTS_HPP
#define TESTS_MEDIASOURCE_SESSIONPARTS_HPP

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/com.hpp"
#include "platform/platform.hpp"
#include "support/pipelinedriver.hpp"
// After the platform header, which brings the interfaces it builds on.
#include <mftransform.h>

namespace sessiontest {

// Runs a command of the test on the target'th sample (over all streams),
// from inside the transform that is handed it, so that the command lands in
// the middle of a play however fast the play runs. Wine's session holds its
// lock while it hands a sample to a transform, so a command from another
// thread would wait for the sample's handling anyway; on the session's own
// thread the lock is taken again and the command queued.
class Gate {
 public:
  void Arm(int target, std::function<void()> action);
  // The transforms call this once per sample, after they kept it.
  void Arrive();
  // True once the action has run (waits up to ms).
  bool WaitDone(DWORD ms);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_target = -1;
  std::function<void()> m_action;
  int m_arrived = 0;
  bool m_done = false;
};

// What a transform was told besides samples, and when.
struct Message {
  MFT_MESSAGE_TYPE type;
  size_t samplesBefore;  // samples it had been handed by then
};

// One input and one output stream; the output type is the input type.
// ProcessInput keeps the sample and records it, ProcessOutput hands the same
// sample on.
class PassThrough final : public IMFTransform {
 public:
  PassThrough(DWORD stream, Gate* pGate);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum,
                                            DWORD* pdwOutputMinimum,
                                            DWORD* pdwOutputMaximum) override;
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                         DWORD dwOutputIDArraySize, DWORD* pdwOutputIDs) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamID,
                                               MFT_INPUT_STREAM_INFO* pStreamInfo) override;
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamID,
                                                MFT_OUTPUT_STREAM_INFO* pStreamInfo) override;
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** pAttributes) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD dwInputStreamID,
                                                     IMFAttributes** pAttributes) override;
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                      IMFAttributes** pAttributes) override;
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD dwStreamID) override;
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD cStreams, DWORD* adwStreamIDs) override;
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex,
                                                  IMFMediaType** ppType) override;
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex,
                                                   IMFMediaType** ppType) override;
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamID, IMFMediaType* pType,
                                         DWORD dwFlags) override;
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType,
                                          DWORD dwFlags) override;
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamID,
                                                IMFMediaType** ppType) override;
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamID,
                                                 IMFMediaType** ppType) override;
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) override;
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* pdwFlags) override;
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG hnsLowerBound,
                                            LONGLONG hnsUpperBound) override;
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD dwInputStreamID, IMFMediaEvent* pEvent) override;
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) override;
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                         DWORD dwFlags) override;
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                          MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                          DWORD* pdwStatus) override;

  std::vector<testsupport::SampleRecord> Samples();
  // The MD5 of each sample's buffers joined, as the grabber should see it.
  std::vector<std::string> Joined();
  std::vector<Message> Messages();
  // Whether both types are set, and equal.
  bool Typed();

 private:
  ~PassThrough() = default;

  std::atomic<ULONG> m_cRef{1};
  const DWORD m_stream;
  Gate* const m_pGate;
  std::mutex m_lock;
  Com<IMFMediaType> m_pInputType;
  Com<IMFMediaType> m_pOutputType;
  Com<IMFSample> m_pHeld;
  std::vector<testsupport::SampleRecord> m_samples;
  std::vector<std::string> m_joined;
  std::vector<Message> m_messages;
};

// A sample as the grabber handed it over.
struct Grabbed {
  LONGLONG time = 0;
  std::string md5;  // of its bytes
};

// The grabber's callback: the samples it was given, and the clock's calls.
class GrabberCallback final : public IMFSampleGrabberSinkCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE OnClockStart(MFTIME hnsSystemTime,
                                         LONGLONG llClockStartOffset) override;
  HRESULT STDMETHODCALLTYPE OnClockStop(MFTIME hnsSystemTime) override;
  HRESULT STDMETHODCALLTYPE OnClockPause(MFTIME hnsSystemTime) override;
  HRESULT STDMETHODCALLTYPE OnClockRestart(MFTIME hnsSystemTime) override;
  HRESULT STDMETHODCALLTYPE OnClockSetRate(MFTIME hnsSystemTime, float flRate) override;
  HRESULT STDMETHODCALLTYPE
  OnSetPresentationClock(IMFPresentationClock* pPresentationClock) override;
  HRESULT STDMETHODCALLTYPE OnProcessSample(REFGUID guidMajorMediaType, DWORD dwSampleFlags,
                                            LONGLONG llSampleTime, LONGLONG llSampleDuration,
                                            const BYTE* pSampleBuffer, DWORD dwSampleSize) override;
  HRESULT STDMETHODCALLTYPE OnShutdown() override;

  std::vector<Grabbed> Samples();
  // The clock's calls in order: "start OFFSET", "pause", "restart", "stop",
  // "rate 2", and "shutdown" for the grabber's end.
  std::vector<std::string> Clock();

 private:
  ~GrabberCallback() = default;
  void Note(const std::string& what);

  std::atomic<ULONG> m_cRef{1};
  std::mutex m_lock;
  std::vector<Grabbed> m_samples;
  std::vector<std::string> m_clock;
};

struct SessionEvent {
  MediaEventType type = MEUnknown;
  HRESULT status = S_OK;
  VARTYPE vt = VT_EMPTY;
  double real = 0;            // VT_R4, VT_R8
  UINT32 topologyStatus = 0;  // MESessionTopologyStatus: MF_EVENT_TOPOLOGY_STATUS
};

// Takes every event of a session as it comes, until MESessionClosed.
class SessionEvents final : public IMFAsyncCallback {
 public:
  explicit SessionEvents(IMFMediaSession* pSession);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override;

  HRESULT Begin();
  // The index of the first event of this type at or after `from`, waiting up
  // to ms; -1 when it did not come, or when a failed event came first (its
  // index in *pFailed).
  int Wait(MediaEventType type, size_t from, DWORD ms, int* pFailed = nullptr);
  std::vector<SessionEvent> Events();
  // Lets go of the session, once it is shut down (it holds this callback
  // while an event is asked for, and this holds it).
  void Forget();

 private:
  ~SessionEvents() = default;

  std::atomic<ULONG> m_cRef{1};
  Com<IMFMediaSession> m_pSession;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<SessionEvent> m_events;
  bool m_done = false;
};

std::string EventName(MediaEventType type);

// One branch of a topology: a source stream through a pass-through
// transform to a sample grabber typed with the stream's own media type.
struct Branch {
  DWORD stream = 0;
  Com<PassThrough> transform;
  Com<GrabberCallback> grabber;
  Com<IMFActivate> activate;
  Com<IMFMediaSink> sink;  // the grabber the activate made, once resolved
};

// A media session over a source with every stream selected, one branch per
// stream, driven as a player drives it. The grabbers ignore the clock: no
// test is about pacing, which Wine 8's session does only at rate 1, and at
// the end of a paced play Wine's presentation clock keeps a reference for
// each timer a grabber cancels, and with it the platform, alive.
class Player {
 public:
  Player() = default;
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Builds and sets the topology and waits until the session has resolved
  // it. Empty on success, else what failed.
  std::string Open(IMFMediaSource* pSource);
  HRESULT Start();  // VT_EMPTY
  HRESULT StartAt(LONGLONG position);
  HRESULT Pause();
  HRESULT Stop();
  // Through the session's rate control service.
  HRESULT SetRate(float rate);
  // Waits for the next event of this type after the one the last Await
  // found. Empty when it came, else why not (a failure event, or none).
  std::string Await(MediaEventType type, DWORD ms = 20000);
  // IMFMediaSession::Close alone, for a close in the middle of a play;
  // Close then waits for it.
  HRESULT BeginClose();
  // Close, MESessionClosed, Shutdown of the session, of the sinks and of
  // the source. Empty when all went as it should.
  std::string Close();

  // The event the last successful Await found.
  SessionEvent LastAwaited();
  // The session's events by name, in order: for messages.
  std::string EventList();

  Gate& gate() { return m_gate; }
  std::vector<Branch>& branches() { return m_branches; }
  IMFMediaSource* source() const { return m_pSource.get(); }

 private:
  Gate m_gate;
  Com<IMFMediaSource> m_pSource;
  Com<IMFMediaSession> m_pSession;
  Com<SessionEvents> m_pEvents;
  std::vector<Branch> m_branches;
  size_t m_cursor = 0;
  std::atomic<bool> m_closing{false};
  bool m_closed = false;
};

}  // namespace sessiontest

#endif  // TESTS_MEDIASOURCE_SESSIONPARTS_HPP
