// Drives a media source as Media Foundation's pipeline does, through COM
// interfaces only: the presentation descriptor and its selection, Start,
// a number of sample requests kept outstanding on every running stream, and
// every event of the source and of its streams read as it comes (from
// BeginGetEvent callbacks, or by polling GetEvent). Events and samples are
// recorded; scripted steps (pause, start or seek, stop, a new selection,
// a rate, shutdown, release) run when their trigger is met. A run always
// ends: at the end of the presentation, at an MEError, when the script says
// so, or after a wall-clock limit without any event.
//
// No test framework here: the probe tool uses it too. Natively the event
// queues, descriptors and samples are the platform stand-in's, under Wine
// they are Wine's.
#ifndef TESTS_SUPPORT_PIPELINEDRIVER_HPP
#define TESTS_SUPPORT_PIPELINEDRIVER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace testsupport {

// {03871662-DEF3-403A-BB77-03F2731F11B8}: the module's mark on a video
// sample that is decoded only to reach a later one, as a client knows it.
extern const GUID kPrerollAttribute;

// What the driver keeps of each buffer's bytes.
enum class Digest {
  kNone,   // the size only
  kMd5,    // the MD5, as the frame oracle lists it
  kTouch,  // a cheap sum over every byte (for measuring)
};

struct BufferRecord {
  uint32_t size = 0;
  std::string md5;                   // with Digest::kMd5
  uint64_t sum = 0;                  // with Digest::kTouch
  std::vector<unsigned char> bytes;  // with Options::keepBytes
};

struct SampleRecord {
  DWORD stream = 0;  // the stream identifier (the track number)
  bool hasTime = false;
  LONGLONG time = 0;  // 100 ns
  bool hasDuration = false;
  LONGLONG duration = 0;
  bool cleanPoint = false;
  bool discontinuity = false;
  bool preroll = false;
  int token = -1;  // the id of the request's token; -1 when the sample has none
  std::vector<BufferRecord> buffers;
  size_t event = 0;  // index of its MEMediaSample in RunResult::events
};

struct EventRecord {
  bool fromSource = false;  // the source's queue; otherwise the stream's
  DWORD stream = 0;         // the stream identifier, for a stream's queue
  MediaEventType type = MEUnknown;
  HRESULT status = S_OK;
  VARTYPE vt = VT_EMPTY;
  LONGLONG i8 = 0;    // VT_I8 value
  double real = 0;    // VT_R4 / VT_R8 value
  std::string text;   // VT_LPWSTR value (ASCII)
  DWORD valueId = 0;  // MENewStream / MEUpdatedStream: the stream's identifier
  bool hasActualStart = false;
  UINT64 actualStart = 0;  // MF_EVENT_SOURCE_ACTUAL_START
  int sample = -1;         // index in RunResult::samples for MEMediaSample
  // Requests whose token nobody had delivered or let go yet, when the
  // driver took the event (all streams).
  size_t undeliveredTokens = 0;
  double ms = 0;  // since the run began
};

// When a step runs. Counts start when the previous step has run (or at the
// initial start for the first one).
struct Trigger {
  enum Kind { kSamples, kEvent, kMs, kStopped };
  Kind kind = kSamples;
  int count = 0;        // kSamples: this many samples
  DWORD stream = 0;     // kSamples, kEvent: only this stream's (0: any queue)
  bool source = false;  // kEvent: only the source's queue
  MediaEventType event = MEUnknown;
  unsigned ms = 0;
  unsigned orMs = 0;  // kSamples, kEvent, kStopped: fires after this long too (0: not)

  static Trigger Now() { return Samples(0); }
  static Trigger Samples(int n, DWORD stream = 0);
  static Trigger Event(MediaEventType type);
  static Trigger SourceEvent(MediaEventType type);
  static Trigger StreamEvent(MediaEventType type, DWORD stream);
  static Trigger Ms(unsigned ms);
  // The latest stop is complete: the source and every stream it stopped
  // have reported it.
  static Trigger Stopped();
  // Fires after ms at the latest, whether or not what it waits for came.
  Trigger& OrAfter(unsigned limitMs);
};

struct Action {
  enum Kind { kStart, kPause, kStop, kRate, kShutdown, kRelease, kEnd };
  Kind kind = kStart;
  bool hasPosition = false;   // kStart: VT_I8 position, else VT_EMPTY
  LONGLONG position = 0;      // 100 ns
  bool newSelection = false;  // kStart: select exactly `select`
  std::vector<DWORD> select;
  float rate = 1.0f;
  bool thin = false;

  static Action Start();  // VT_EMPTY: from the beginning when stopped, else a restart
  static Action StartAt(LONGLONG position);
  static Action Pause();
  static Action Stop();
  static Action Rate(float rate, bool thin = false);
  static Action Shutdown();
  // Lets go of every reference the driver holds, without Shutdown.
  static Action Release();
  // Ends the run; the driver keeps the source.
  static Action End();
  // The streams this start selects (the others are deselected).
  Action& Select(std::vector<DWORD> streams);
  std::string Name() const;
};

struct Step {
  Trigger when;
  Action what;
};

struct RunResult;

struct ActionRecord {
  Action action;
  HRESULT hr = S_OK;
  size_t eventsBefore = 0;  // events taken before it ran
  double ms = 0;
};

struct Options {
  int depth = 1;  // requests kept outstanding per running stream
  // Instead: one request outstanding over all streams, for the stream
  // furthest behind (ties: the lowest identifier), asked once every selected
  // stream has reported the latest start. The order in which samples come
  // then depends on the file alone, not on timing.
  bool oneAtATime = false;
  // 0: every stream is asked as fast as it delivers. Otherwise a stream is
  // asked only while its last sample is at most this far (ms) ahead of the
  // stream furthest behind, as a pipeline paced by its clock asks.
  unsigned paceMs = 0;
  bool tokens = true;              // each request carries a counting token
  bool selectAll = false;          // every stream, not the descriptor's choice
  std::vector<DWORD> select;       // when not empty: exactly these streams
  Action start = Action::Start();  // the first command
  Digest digest = Digest::kMd5;
  bool keepBytes = false;
  bool pollEvents = false;  // GetEvent(MF_EVENT_FLAG_NO_WAIT) instead of callbacks
  unsigned idleMs = 10000;  // a run with no event for this long ends
  // After the end of the presentation, a completed stop or an MEError,
  // events are still taken for this long (a second end of presentation, or
  // samples on their way when the error came, show up so).
  unsigned settleMs = 0;
  // A run that has taken this many events ends (End::kLimit); 0: no limit.
  size_t maxEvents = 0;
  std::vector<Step> script;
  // Called from Run() with the run so far, at most every progressMs, for a
  // caller that shows how far a long run has come.
  std::function<void(const RunResult&)> progress;
  unsigned progressMs = 250;
};

struct RunResult {
  enum class End {
    kEndOfPresentation,  // and the script had run
    kStopped,            // the script's last step stopped the source, which reported it
    kError,              // an MEError event
    kScript,             // Shutdown, Release or End
    kIdle,               // no event for Options::idleMs
    kFailed,             // the descriptor or the first start failed (hr)
    kLimit,              // Options::maxEvents taken
  };
  End end = End::kFailed;
  HRESULT hr = S_OK;  // kFailed: the failure; kError: the event's status
  std::vector<EventRecord> events;
  std::vector<SampleRecord> samples;
  std::vector<ActionRecord> actions;
  int requests = 0;  // RequestSample calls that succeeded
  int refusals = 0;  // that failed
  HRESULT lastRefusal = S_OK;
  size_t maxUndelivered = 0;  // the most tokens outstanding on one stream at once

  std::vector<SampleRecord> SamplesOf(DWORD stream) const;
  // The events of one queue, in order.
  std::vector<EventRecord> SourceEvents() const;
  std::vector<EventRecord> StreamEvents(DWORD stream) const;
  int Count(MediaEventType type) const;
  static std::string EndName(End end);
};

// Opens the file and creates its source through the module's handler.
HRESULT OpenSource(const std::string& path, Com<IMFMediaSource>& pSource);

class PipelineDriver {
 public:
  PipelineDriver(IMFMediaSource* pSource, Options options);
  // Shuts the source down (unless a step did or let it go) and releases it.
  ~PipelineDriver();
  PipelineDriver(const PipelineDriver&) = delete;
  PipelineDriver& operator=(const PipelineDriver&) = delete;

  RunResult Run();
  // What the destructor does, for callers that look at the tokens after it.
  void Finish();

  IMFMediaSource* source() const { return m_pSource.get(); }
  // Tokens that still exist, whoever holds them; waits up to ms for them
  // all to go (a work-queue thread may still hold a last event).
  size_t LiveTokens(unsigned ms = 0) const;

  struct Shared;

 private:
  struct Queue;
  struct StreamState;

  void Take(size_t queue, Com<IMFMediaEvent> pEvent);
  void TakeSample(size_t queue, size_t index, const PROPVARIANT& value);
  void AddStream(IMFMediaStream* pStream);
  HRESULT Listen(size_t queue);
  void Poll();
  void RunScript();
  bool Fired(const Step& step) const;
  void Do(const Action& action);
  HRESULT DoStart(const Action& action);
  void TopUp();
  void TopUpOne(const std::function<bool(const std::unique_ptr<StreamState>&)>& asked);
  // One request on the stream; false when the stream refused it.
  bool Ask(StreamState& s);
  bool Finished();
  bool StopComplete() const;
  void Arm();
  void Close();
  void LetGo();
  double Now() const;
  StreamState* Find(DWORD id);

  std::shared_ptr<Shared> m_shared;
  Options m_options;
  Com<IMFMediaSource> m_pSource;
  Com<IMFPresentationDescriptor> m_pPD;
  std::vector<std::unique_ptr<Queue>> m_queues;  // [0] is the source's
  std::vector<std::unique_ptr<StreamState>> m_streams;
  std::vector<DWORD> m_selection;
  RunResult m_result;
  bool m_running = false;
  bool m_shut = false;
  bool m_released = false;
  bool m_ended = false;
  double m_settleUntil = -1;
  // The current start's end of presentation has come.
  bool m_endOfPresentation = false;
  // A stop was asked for: the source's and the streams' reports pending.
  bool m_stopping = false;
  bool m_sourceStopped = false;
  unsigned m_starts = 0;  // starts that succeeded
  int m_stopsAsked = 0;  // Stop calls that succeeded, and their MESourceStopped
  int m_stopsReported = 0;
  size_t m_step = 0;
  // Where the current step's counts began.
  size_t m_armSamples = 0;
  size_t m_armEvents = 0;
  double m_armMs = 0;
  double m_lastEventMs = 0;
  double m_lastProgressMs = 0;
  int64_t m_t0 = 0;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PIPELINEDRIVER_HPP
