/*
 * Plays the part of a media pipeline against a media source: it starts it, requests samples,
 * carries out a script of actions and records what comes back. Callbacks on other threads only put
 * events into a shared inbox; the thread inside Run takes them out one at a time, updates the
 * stream states, runs the script steps that are due and then requests more samples. Request tokens
 * report to the same shared ledger when they are let go, which also wakes Run. At the end the
 * callbacks must be closed before the source and its streams are released, since they hold plain
 * pointers to them.
 */
#include "support/pipelinedriver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/module.hpp"
#include "tools/md5.hpp"

namespace testsupport {

const GUID kPrerollAttribute = {
    0x03871662, 0xdef3, 0x403a, {0xbb, 0x77, 0x03, 0xf2, 0x73, 0x1f, 0x11, 0xb8}};

// --- triggers and actions ----------------------------------------------------------

Trigger Trigger::Samples(int n, DWORD stream) {
  // A stream of 0 counts the samples of all streams together.
  Trigger t;
  t.kind = kSamples;
  t.count = n;
  t.stream = stream;
  return t;
}

Trigger Trigger::Event(MediaEventType type) {
  Trigger t;
  t.kind = kEvent;
  t.event = type;
  return t;
}

// Narrows a plain event trigger to the source's own queue, so the same type sent by a stream does
// not fire it.
Trigger Trigger::SourceEvent(MediaEventType type) {
  Trigger t = Event(type);
  t.source = true;
  return t;
}

Trigger Trigger::StreamEvent(MediaEventType type, DWORD stream) {
  Trigger t = Event(type);
  t.stream = stream;
  return t;
}

Trigger Trigger::Ms(unsigned ms) {
  Trigger t;
  t.kind = kMs;
  t.ms = ms;
  return t;
}

Trigger Trigger::Stopped() {
  Trigger t;
  t.kind = kStopped;
  return t;
}

// Gives the trigger a second way to fire, limitMs after it was armed, so a script goes on when the
// awaited thing does not come. It has no effect on an Ms trigger.
Trigger& Trigger::OrAfter(unsigned limitMs) {
  orMs = limitMs;
  return *this;
}

namespace {

Action Make(Action::Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

}  // namespace

Action Action::Start() {
  return Make(kStart);
}
Action Action::StartAt(LONGLONG position) {
  Action a = Make(kStart);
  a.hasPosition = true;
  a.position = position;
  return a;
}
Action Action::Pause() {
  return Make(kPause);
}
Action Action::Stop() {
  return Make(kStop);
}
Action Action::Rate(float rate, bool thin) {
  Action a = Make(kRate);
  a.rate = rate;
  a.thin = thin;
  return a;
}
Action Action::Shutdown() {
  return Make(kShutdown);
}
Action Action::Release() {
  return Make(kRelease);
}
Action Action::End() {
  return Make(kEnd);
}

// The flag tells an empty list, which deselects every stream, from no list at all, which keeps the
// selection of the start before.
Action& Action::Select(std::vector<DWORD> streams) {
  newSelection = true;
  select = std::move(streams);
  return *this;
}

std::string Action::Name() const {
  switch (kind) {
    case kStart:
      return hasPosition ? "start at " + std::to_string(position) : "start";
    case kPause:
      return "pause";
    case kStop:
      return "stop";
    case kRate:
      // std::to_string writes six decimals, so a rate of 2 reads "rate 2.000000".
      return "rate " + std::to_string(rate) + (thin ? " thinned" : "");
    case kShutdown:
      return "shutdown";
    case kRelease:
      return "release";
    case kEnd:
      return "end";
  }
  return "?";
}

// --- results -------------------------------------------------------------------------

std::vector<SampleRecord> RunResult::SamplesOf(DWORD stream) const {
  std::vector<SampleRecord> out;
  for (const SampleRecord& s : samples)
    if (s.stream == stream) out.push_back(s);
  return out;
}

std::vector<EventRecord> RunResult::SourceEvents() const {
  std::vector<EventRecord> out;
  for (const EventRecord& e : events)
    if (e.fromSource) out.push_back(e);
  return out;
}

std::vector<EventRecord> RunResult::StreamEvents(DWORD stream) const {
  std::vector<EventRecord> out;
  for (const EventRecord& e : events)
    if (!e.fromSource && e.stream == stream) out.push_back(e);
  return out;
}

// Counts source and stream events alike.
int RunResult::Count(MediaEventType type) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const EventRecord& e) { return e.type == type; }));
}

std::string RunResult::EndName(End end) {
  switch (end) {
    case End::kEndOfPresentation:
      return "end of presentation";
    case End::kStopped:
      return "stopped";
    case End::kError:
      return "MEError";
    case End::kScript:
      return "script";
    case End::kIdle:
      return "no event within the limit";
    case End::kFailed:
      return "failed";
    case End::kLimit:
      return "event limit";
  }
  return "?";
}

HRESULT OpenSource(const std::string& path, Com<IMFMediaSource>& pSource) {
  Com<IMFByteStream> pStream;
  HRESULT hr = OpenFile(path, pStream);
  if (FAILED(hr)) return hr;
  Creation c = CreateSource(pStream.get());
  if (FAILED(c.begin)) return c.begin;
  // This is also where a creation that timed out returns, since end then still holds E_FAIL.
  if (FAILED(c.end)) return c.end;
  pSource = c.source;
  return pSource ? S_OK : E_FAIL;
}

// --- what the callbacks and the tokens share with the driver -------------------------

struct PipelineDriver::Shared {
  struct Inbound {
    // An index into the driver's m_queues. Queues are only appended until LetGo clears them, so it
    // stays valid while the event waits.
    size_t queue;
    Com<IMFMediaEvent> event;
  };
  struct TokenInfo {
    int id;
    DWORD stream;
    bool delivered;
  };
  struct PerStream {
    size_t undelivered = 0;
    // A request went away without a sample: ask again only after the next
    // start, or an ended stream would be asked forever.
    bool dropped = false;
  };

  // Guards the fields below, which callbacks and releases of tokens touch from other threads. The
  // mutex is not recursive, so no reference that may be a token's last can be dropped while it is
  // held.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Inbound> inbox;
  uint64_t epoch = 0;  // moves with every arrival and every token let go
  bool closed = false;
  int busy = 0;  // callbacks inside their generator's methods
  // Keyed by address without holding a reference: an entry must not keep its token alive, or the
  // release it waits for would not come. The token's last Release removes the entry.
  std::map<const IUnknown*, TokenInfo> tokens;
  std::map<DWORD, PerStream> streams;
  // Tokens not yet destroyed, delivered or not. One that came back with a sample still counts here
  // until everyone has let go of it.
  size_t live = 0;
  int nextId = 0;

  // The caller must hold the lock.
  size_t Undelivered() {
    size_t n = 0;
    for (const auto& s : streams) n += s.second.undelivered;
    return n;
  }
};

namespace {

using Shared = PipelineDriver::Shared;

// A request's token: counts itself in and out of the shared ledger.
class Token : public IUnknown {
 public:
  explicit Token(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = --m_cRef;
    if (count == 0) {
      {
        std::lock_guard<std::mutex> g(m_shared->lock);
        const auto it = m_shared->tokens.find(this);
        if (it != m_shared->tokens.end()) {
          // The last reference went without a sample having carried the token back, so the request
          // was dropped. A delivered token has already been taken off the count and must not be
          // taken off twice.
          if (!it->second.delivered) {
            Shared::PerStream& s = m_shared->streams[it->second.stream];
            --s.undelivered;
            s.dropped = true;
          }
          m_shared->tokens.erase(it);
        }
        --m_shared->live;
        // Makes Run's wait end although no event arrived, so that it looks at the outstanding
        // requests again.
        ++m_shared->epoch;
      }
      m_shared->changed.notify_all();
      delete this;
    }
    return count;
  }

 private:
  virtual ~Token() = default;
  std::atomic<ULONG> m_cRef{1};
  std::shared_ptr<Shared> m_shared;
};

// The token is entered in the ledger before anyone else sees it, so a release on another thread
// finds its entry. It starts with a count of one, which Attach takes over, and ids run from 0 in
// the order of the requests.
Com<IUnknown> NewToken(const std::shared_ptr<Shared>& shared, DWORD stream) {
  Token* const p = new Token(shared);
  {
    std::lock_guard<std::mutex> g(shared->lock);
    shared->tokens[p] = Shared::TokenInfo{shared->nextId++, stream, false};
    ++shared->streams[stream].undelivered;
    ++shared->live;
  }
  Com<IUnknown> token;
  token.Attach(p);
  return token;
}

// Receives one generator's events and asks for the next one at once, as the
// pipeline does. It holds no reference to the generator: the driver keeps it
// alive until it has closed the callbacks and no callback is inside a call.
class EventCallback : public IMFAsyncCallback {
 public:
  EventCallback(std::shared_ptr<Shared> shared, IMFMediaEventGenerator* pGen, size_t queue)
      : m_shared(std::move(shared)), m_pGen(pGen), m_queue(queue) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = --m_cRef;
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override {
    {
      std::lock_guard<std::mutex> g(m_shared->lock);
      // From here on the generator may be gone, so the event is not fetched and no further one is
      // asked for.
      if (m_shared->closed) return S_OK;
      // Set under the same lock that tests closed: Close either stops this call above or waits
      // until it has left the generator.
      ++m_shared->busy;
    }
    Com<IMFMediaEvent> pEvent;
    if (SUCCEEDED(m_pGen->EndGetEvent(pResult, pEvent.Receive()))) {
      {
        std::lock_guard<std::mutex> g(m_shared->lock);
        // The event is stored before the next one is asked for. The other way round, a second
        // callback on another thread could overtake this one and swap two events of the same
        // queue.
        m_shared->inbox.push_back(Shared::Inbound{m_queue, std::move(pEvent)});
        ++m_shared->epoch;
      }
      m_shared->changed.notify_all();
      // Fails once the queue is shut down: nothing more comes then.
      m_pGen->BeginGetEvent(this, nullptr);
    }
    {
      std::lock_guard<std::mutex> g(m_shared->lock);
      // The last step that concerns the generator. Close may return as soon as this reaches zero,
      // so nothing after it may use m_pGen.
      --m_shared->busy;
    }
    m_shared->changed.notify_all();
    return S_OK;
  }

 private:
  virtual ~EventCallback() = default;
  std::atomic<ULONG> m_cRef{1};
  std::shared_ptr<Shared> m_shared;
  IMFMediaEventGenerator* const m_pGen;
  const size_t m_queue;
};

bool Contains(const std::vector<DWORD>& ids, DWORD id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A null text gives an empty string, and each character outside ASCII becomes a question mark.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

// Gives 0 when the descriptor cannot be had.
DWORD StreamId(IMFMediaStream* pStream) {
  Com<IMFStreamDescriptor> pSD;
  DWORD id = 0;
  if (SUCCEEDED(pStream->GetStreamDescriptor(pSD.Receive()))) pSD->GetStreamIdentifier(&id);
  return id;
}

// The sum of the bytes, eight at a time: every byte is read, as a consumer
// would, at the pace of a consumer rather than of a byte loop.
uint64_t ByteSum(const BYTE* p, DWORD n) {
  const uint64_t kLanes = 0x00FF00FF00FF00FFull;
  uint64_t sum = 0;
  DWORD k = 0;
  while (n - k >= 8) {
    // Four 16-bit lanes, each taking two bytes a word: 128 words fit.
    uint64_t lanes = 0;
    // A word adds at most 2 * 255 = 510 to a lane, so 128 words reach 65280, still below 65536.
    // One word more could reach 65790 and carry into the neighbouring lane.
    for (int w = 0; w < 128 && n - k >= 8; ++w, k += 8) {
      uint64_t word;
      // Copied because the buffer need not be aligned for a 64-bit read.
      std::memcpy(&word, p + k, 8);
      lanes += (word & kLanes) + ((word >> 8) & kLanes);
    }
    // Folds the four lanes into the total before they start again from zero.
    sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
  }
  for (; k < n; ++k) sum += p[k];
  return sum;
}

// An attribute that is missing or of another type reads as false.
bool Flag(IMFAttributes* pAttributes, REFGUID key) {
  UINT32 value = 0;
  return SUCCEEDED(pAttributes->GetUINT32(key, &value)) && value != 0;
}

}  // namespace

// --- the driver ----------------------------------------------------------------------

struct PipelineDriver::Queue {
  bool source;
  DWORD stream;
  // This reference keeps the generator alive for the plain pointer inside the callback.
  Com<IMFMediaEventGenerator> pGen;
  // Stays empty when events are polled.
  Com<IMFAsyncCallback> pCallback;
};

struct PipelineDriver::StreamState {
  DWORD id;
  Com<IMFMediaStream> pStream;
  bool selected;      // by the latest start
  bool running;       // started or seeked since, not stopped
  bool ended;         // MEEndOfStream since
  bool refused;       // RequestSample failed since
  bool stopPending;   // the latest stop is to stop it
  int outstanding;    // without tokens: requests made minus samples taken
  LONGLONG lastTime;  // of its latest sample since the latest start or seek; -1 before
  unsigned startedAt;  // the start whose MEStreamStarted or MEStreamSeeked came last
};

PipelineDriver::PipelineDriver(IMFMediaSource* pSource, Options options)
    : m_shared(std::make_shared<Shared>()), m_options(std::move(options)), m_pSource(pSource) {
  // With a depth of 0 the test in TopUp would hold from the start and no sample would be
  // requested.
  if (m_options.depth < 1) m_options.depth = 1;
}

PipelineDriver::~PipelineDriver() {
  Finish();
}

// Can be called again, and after a scripted shutdown or release, without repeating either. Closing
// comes first, so that no callback is inside a generator while the source shuts down and its
// references go.
void PipelineDriver::Finish() {
  if (m_released) return;
  Close();
  if (m_pSource && !m_shut) m_pSource->Shutdown();
  m_shut = true;
  LetGo();
  m_released = true;
}

// Milliseconds since Run began, with fractions, from a clock that does not jump when the system
// time is set.
double PipelineDriver::Now() const {
  const int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return static_cast<double>(t - m_t0) / 1000.0;
}

// Waits at most ms for the last token to go and gives the number left. Anything above 0 means that
// someone still holds a token.
size_t PipelineDriver::LiveTokens(unsigned ms) const {
  std::unique_lock<std::mutex> g(m_shared->lock);
  m_shared->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_shared->live == 0; });
  return m_shared->live;
}

PipelineDriver::StreamState* PipelineDriver::Find(DWORD id) {
  for (auto& s : m_streams)
    if (s->id == id) return s.get();
  return nullptr;
}

RunResult PipelineDriver::Run() {
  m_t0 = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  // A reference to the member: Take, Do and Finished set end and hr in m_result, and the loop
  // below sees it through r.
  RunResult& r = m_result;
  // Holds for every early return below, until an end of the run replaces it.
  r.end = RunResult::End::kFailed;
  if (!m_pSource) {
    r.hr = E_POINTER;
    return r;
  }
  r.hr = m_pSource->CreatePresentationDescriptor(m_pPD.Receive());
  if (FAILED(r.hr)) return r;
  DWORD count = 0;
  m_pPD->GetStreamDescriptorCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    DWORD id = 0;
    if (FAILED(m_pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
    pSD->GetStreamIdentifier(&id);
    // selectAll wins over a list of ids, and the descriptor's own default selection counts only
    // when neither is given.
    const bool bTake =
        m_options.selectAll ||
        (m_options.select.empty() ? selected != FALSE : Contains(m_options.select, id));
    if (bTake) m_selection.push_back(id);
  }

  m_queues.push_back(std::unique_ptr<Queue>(
      new Queue{true, 0, Com<IMFMediaEventGenerator>(m_pSource.get()), Com<IMFAsyncCallback>()}));
  r.hr = Listen(0);
  if (FAILED(r.hr)) return r;

  // Do adds a record even for a failed action, so back() is this start. Only this first one ends
  // the run when it fails; later failures are just recorded.
  Do(m_options.start);
  r.hr = m_result.actions.back().hr;
  if (FAILED(r.hr)) return r;
  r.hr = S_OK;
  // The first script step counts from here, after the start was accepted.
  Arm();
  m_lastEventMs = Now();

  uint64_t seen = 0;
  // An end does not leave the loop while a settle time is running: events still on their way are
  // taken until it is over.
  while (!m_ended || m_settleUntil >= 0) {
    if (m_options.pollEvents) Poll();
    Shared::Inbound in{0, Com<IMFMediaEvent>()};
    bool bGot = false;
    {
      // The wait lasts until the nearest deadline. With the last event at 500 ms, idleMs 2000 and
      // the time now 600, it is 1900 ms; an Ms trigger of 100 armed at 550 cuts it to 50.
      double wait = m_lastEventMs + m_options.idleMs - Now();
      if (m_step < m_options.script.size()) {
        const Trigger& t = m_options.script[m_step].when;
        if (t.kind == Trigger::kMs) wait = std::min(wait, m_armMs + t.ms - Now());
        if (t.kind != Trigger::kMs && t.orMs > 0) wait = std::min(wait, m_armMs + t.orMs - Now());
      }
      if (m_settleUntil >= 0) wait = std::min(wait, m_settleUntil - Now());
      // Polled queues do not notify anyone, so the loop has to come round every millisecond to
      // look.
      if (m_options.pollEvents) wait = std::min(wait, 1.0);
      if (m_options.progress)
        wait = std::min(wait, m_lastProgressMs + m_options.progressMs - Now());
      std::unique_lock<std::mutex> g(m_shared->lock);
      // A deadline already passed gives a wait of 0. A changed epoch alone also ends it, since a
      // token let go may change what can be requested.
      m_shared->changed.wait_for(
          g, std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, wait) * 1000)),
          [&] { return !m_shared->inbox.empty() || m_shared->epoch != seen; });
      seen = m_shared->epoch;
      // One event a turn, so that script steps and requests react to each event before the next is
      // looked at.
      if (!m_shared->inbox.empty()) {
        in = std::move(m_shared->inbox.front());
        m_shared->inbox.pop_front();
        bGot = true;
      }
    }
    if (bGot) {
      m_lastEventMs = Now();
      Take(in.queue, std::move(in.event));
      if (m_options.maxEvents > 0 && m_result.events.size() >= m_options.maxEvents && !m_ended) {
        r.end = RunResult::End::kLimit;
        break;
      }
      // What the streams delivered before the error may still be on its way.
      if (m_ended && r.end == RunResult::End::kError && m_options.settleMs > 0 &&
          m_settleUntil < 0)
        m_settleUntil = Now() + m_options.settleMs;
    }
    // Before TopUp, so that a stop or a new selection set off by this event takes effect before
    // further samples are requested.
    RunScript();
    TopUp();
    if (m_options.progress && Now() - m_lastProgressMs >= m_options.progressMs) {
      m_lastProgressMs = Now();
      m_options.progress(m_result);
    }
    if (m_settleUntil >= 0) {
      // While settling after an end of presentation or a stop, a scripted end or shutdown still
      // finishes at once. An error waits for its time to pass.
      if ((m_ended && r.end != RunResult::End::kError) || Now() >= m_settleUntil) break;
      continue;
    }
    if (Finished()) {
      if (m_ended || m_options.settleMs == 0) break;
      // Finished has set the end already. The time is added only to see what else arrives.
      m_settleUntil = Now() + m_options.settleMs;
      continue;
    }
    if (!bGot && Now() - m_lastEventMs > m_options.idleMs) {
      r.end = RunResult::End::kIdle;
      break;
    }
  }
  return r;
}

// When polling there is nothing to register, since Poll fetches the events itself.
HRESULT PipelineDriver::Listen(size_t queue) {
  if (m_options.pollEvents) return S_OK;
  Queue& q = *m_queues[queue];
  q.pCallback.Attach(new EventCallback(m_shared, q.pGen.get(), queue));
  return q.pGen->BeginGetEvent(q.pCallback.get(), nullptr);
}

// Empties one queue after the other, so order is kept within a queue but not between queues. The
// epoch need not move: this runs on Run's own thread, and its wait looks at the inbox directly.
void PipelineDriver::Poll() {
  for (size_t i = 0; i < m_queues.size(); ++i) {
    for (;;) {
      Com<IMFMediaEvent> pEvent;
      if (FAILED(m_queues[i]->pGen->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) break;
      std::lock_guard<std::mutex> g(m_shared->lock);
      m_shared->inbox.push_back(Shared::Inbound{i, std::move(pEvent)});
    }
  }
}

void PipelineDriver::AddStream(IMFMediaStream* pStream) {
  const DWORD id = StreamId(pStream);
  // A stream already known is announced again when it is updated. A second queue entry would
  // listen to the same generator twice.
  if (Find(id)) return;
  m_queues.push_back(std::unique_ptr<Queue>(
      new Queue{false, id, Com<IMFMediaEventGenerator>(pStream), Com<IMFAsyncCallback>()}));
  Listen(m_queues.size() - 1);
  // Not running yet: no sample is requested until the stream has reported that it started.
  m_streams.push_back(std::unique_ptr<StreamState>(new StreamState{id, Com<IMFMediaStream>(pStream),
                                                                   Contains(m_selection, id), false,
                                                                   false, false, false, 0, -1, 0}));
}

void PipelineDriver::Take(size_t queue, Com<IMFMediaEvent> pEvent) {
  EventRecord e;
  e.fromSource = m_queues[queue]->source;
  e.stream = m_queues[queue]->stream;
  e.ms = Now();
  pEvent->GetType(&e.type);
  pEvent->GetStatus(&e.status);
  PROPVARIANT value;
  PropVariantInit(&value);
  pEvent->GetValue(&value);
  e.vt = value.vt;
  if (value.vt == VT_I8) e.i8 = value.hVal.QuadPart;
  if (value.vt == VT_R4) e.real = value.fltVal;
  if (value.vt == VT_R8) e.real = value.dblVal;
  if (value.vt == VT_LPWSTR) e.text = Narrow(value.pwszVal);
  e.hasActualStart = SUCCEEDED(pEvent->GetUINT64(MF_EVENT_SOURCE_ACTUAL_START, &e.actualStart));
  // What the cases below find out later goes into the stored record through this index, because e
  // is copied into the list here.
  const size_t index = m_result.events.size();
  m_result.events.push_back(e);

  // Null for source events, and for a stream that is not in the list.
  StreamState* const pState = e.fromSource ? nullptr : Find(e.stream);
  switch (e.type) {
    case MENewStream:
    case MEUpdatedStream: {
      Com<IMFMediaStream> pStream;
      if (value.vt == VT_UNKNOWN && value.punkVal &&
          SUCCEEDED(value.punkVal->QueryInterface(IID_IMFMediaStream, pStream.ReceiveVoid()))) {
        AddStream(pStream.get());
        m_result.events[index].valueId = StreamId(pStream.get());
      }
      break;
    }
    case MEMediaSample:
      TakeSample(queue, index, value);
      break;
    case MEStreamStarted:
    case MEStreamSeeked:
      if (pState) {
        pState->running = true;
        pState->ended = false;
        pState->refused = false;
        // Requests made before a seek are no longer counted when there are no tokens to follow
        // them by. With tokens the ledger itself knows which are still out.
        if (e.type == MEStreamSeeked && !m_options.tokens) pState->outstanding = 0;
        // A start that names a position begins a new timeline, so times from before must not count
        // in the pacing. One without a position carries on, and the last time stays.
        if (e.type == MEStreamSeeked || e.vt == VT_I8) pState->lastTime = -1;
        pState->startedAt = m_starts;
        std::lock_guard<std::mutex> g(m_shared->lock);
        // The start has been reported, so a request dropped earlier no longer keeps the stream
        // from being asked.
        m_shared->streams[pState->id].dropped = false;
      }
      break;
    case MEStreamStopped:
      if (pState) {
        pState->running = false;
        pState->stopPending = false;
        pState->outstanding = 0;
      }
      break;
    case MEEndOfStream:
      if (pState) pState->ended = true;
      break;
    case MEEndOfPresentation:
      m_endOfPresentation = true;
      break;
    case MESourceStopped:
      // An earlier stop's report may come after a later stop was asked for.
      m_sourceStopped = ++m_stopsReported >= m_stopsAsked;
      break;
    case MEError:
      m_result.end = RunResult::End::kError;
      m_result.hr = e.status;
      m_ended = true;
      break;
    default:
      break;
  }
  // Value and event go before the lock is taken. They may hold the last reference to a sample and
  // through it to a token, whose Release takes the same lock.
  PropVariantClear(&value);
  pEvent.Reset();
  std::lock_guard<std::mutex> g(m_shared->lock);
  // Counted after the event was handled, so a sample's own request is no longer included.
  m_result.events[index].undeliveredTokens = m_shared->Undelivered();
}

void PipelineDriver::TakeSample(size_t queue, size_t index, const PROPVARIANT& value) {
  Com<IMFSample> pSample;
  if (value.vt != VT_UNKNOWN || !value.punkVal ||
      FAILED(value.punkVal->QueryInterface(IID_IMFSample, pSample.ReceiveVoid()))) {
    return;
  }
  SampleRecord s;
  s.stream = m_queues[queue]->stream;
  s.event = index;
  s.hasTime = SUCCEEDED(pSample->GetSampleTime(&s.time));
  s.hasDuration = SUCCEEDED(pSample->GetSampleDuration(&s.duration));
  s.cleanPoint = Flag(pSample.get(), MFSampleExtension_CleanPoint);
  s.discontinuity = Flag(pSample.get(), MFSampleExtension_Discontinuity);
  s.preroll = Flag(pSample.get(), kPrerollAttribute);

  // Declared outside the locked block so that it is released after the lock, which a last Release
  // needs for itself.
  Com<IUnknown> pToken;
  if (SUCCEEDED(pSample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, pToken.ReceiveVoid()))) {
    std::lock_guard<std::mutex> g(m_shared->lock);
    const auto it = m_shared->tokens.find(pToken.get());
    if (it != m_shared->tokens.end()) {
      s.token = it->second.id;
      // Only the first sample that carries a token settles the request. The same token seen again
      // leaves the count alone.
      if (!it->second.delivered) {
        it->second.delivered = true;
        --m_shared->streams[it->second.stream].undelivered;
      }
    }
  }
  StreamState* const pState = Find(s.stream);
  // Does not go below zero: a stop or seek may have cleared the count while a sample was still on
  // its way.
  if (pState && pState->outstanding > 0) --pState->outstanding;
  // The highest time so far, since samples can come in decoding order: after 0, 40 and 20 it stays
  // at 40.
  if (pState && s.hasTime) pState->lastTime = std::max(pState->lastTime, s.time);

  DWORD count = 0;
  pSample->GetBufferCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    Com<IMFMediaBuffer> pBuffer;
    BufferRecord b;
    BYTE* pData = nullptr;
    DWORD max = 0, length = 0;
    if (SUCCEEDED(pSample->GetBufferByIndex(i, pBuffer.Receive())) &&
        SUCCEEDED(pBuffer->Lock(&pData, &max, &length))) {
      // The data can be read only until Unlock, so digest, sum and copy are all made here.
      b.size = length;
      if (m_options.digest == Digest::kMd5) b.md5 = tools::Md5Hex(pData, length);
      if (m_options.digest == Digest::kTouch) b.sum = ByteSum(pData, length);
      if (m_options.keepBytes) b.bytes.assign(pData, pData + length);
      pBuffer->Unlock();
    }
    // A buffer that could not be locked still gets its record, so positions in the list match
    // those in the sample.
    s.buffers.push_back(std::move(b));
  }
  m_result.events[index].sample = static_cast<int>(m_result.samples.size());
  m_result.samples.push_back(std::move(s));
}

// Marks where the next trigger starts to count. Samples and events recorded before this do not
// fire it.
void PipelineDriver::Arm() {
  m_armSamples = m_result.samples.size();
  m_armEvents = m_result.events.size();
  m_armMs = Now();
}

bool PipelineDriver::Fired(const Step& step) const {
  const Trigger& t = step.when;
  // The time limit is tested first and fires the step whatever the trigger itself is waiting for.
  if (t.kind != Trigger::kMs && t.orMs > 0 && Now() - m_armMs >= t.orMs) return true;
  switch (t.kind) {
    case Trigger::kSamples: {
      int n = 0;
      for (size_t i = m_armSamples; i < m_result.samples.size(); ++i)
        if (t.stream == 0 || m_result.samples[i].stream == t.stream) ++n;
      return n >= t.count;
    }
    case Trigger::kEvent:
      for (size_t i = m_armEvents; i < m_result.events.size(); ++i) {
        const EventRecord& e = m_result.events[i];
        if (e.type != t.event) continue;
        if (t.source && !e.fromSource) continue;
        // A trigger for one stream passes over source events, whose stream field names no stream.
        if (t.stream != 0 && (e.fromSource || e.stream != t.stream)) continue;
        return true;
      }
      return false;
    case Trigger::kMs:
      return Now() - m_armMs >= t.ms;
    case Trigger::kStopped:
      return StopComplete();
  }
  return false;
}

// The source's report and those of the streams come through separate queues in either order, so
// both are needed. It holds only after a stop, and the next start clears it.
bool PipelineDriver::StopComplete() const {
  return m_stopping && m_sourceStopped &&
         std::none_of(m_streams.begin(), m_streams.end(),
                      [](const std::unique_ptr<StreamState>& s) { return s->stopPending; });
}

void PipelineDriver::RunScript() {
  // Several steps can run in one turn when the next has fired as soon as it is armed, as with a
  // wait of 0 ms. Each step counts from the action before it.
  while (!m_ended && m_step < m_options.script.size() && Fired(m_options.script[m_step])) {
    const Action action = m_options.script[m_step].what;
    ++m_step;
    Do(action);
    Arm();
  }
}

HRESULT PipelineDriver::DoStart(const Action& action) {
  // The selection is kept, so a later start without one of its own uses it again.
  if (action.newSelection) m_selection = action.select;
  Com<IMFPresentationDescriptor> pPD;
  // The source reads the descriptor when it carries the command out: each
  // start gets a copy of its own.
  HRESULT hr = m_pPD->Clone(pPD.Receive());
  if (FAILED(hr)) return hr;
  DWORD count = 0;
  pPD->GetStreamDescriptorCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    DWORD id = 0;
    if (FAILED(pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()))) continue;
    pSD->GetStreamIdentifier(&id);
    if (Contains(m_selection, id))
      pPD->SelectStream(i);
    else
      pPD->DeselectStream(i);
  }
  for (auto& s : m_streams) {
    s->selected = Contains(m_selection, s->id);
    s->refused = false;
    // A stream that stays selected keeps its running state and may be asked again before it has
    // reported the new start. A deselected one is left out at once.
    if (!s->selected) s->running = false;
  }
  PROPVARIANT position;
  // Without a position the value stays VT_EMPTY, which asks Media Foundation to start from the
  // current position.
  PropVariantInit(&position);
  if (action.hasPosition) {
    position.vt = VT_I8;
    position.hVal.QuadPart = action.position;
  }
  m_endOfPresentation = false;
  m_stopping = false;
  hr = m_pSource->Start(pPD.get(), &GUID_NULL, &position);
  if (SUCCEEDED(hr)) {
    m_running = true;
    // Only accepted starts count, because TopUpOne waits until each selected stream has reported
    // the latest one.
    ++m_starts;
  }
  return hr;
}

void PipelineDriver::Do(const Action& action) {
  ActionRecord rec;
  rec.action = action;
  // Tells events already taken when the action was made from those taken after it.
  rec.eventsBefore = m_result.events.size();
  rec.ms = Now();
  // After a release there is no source to call, so further actions are recorded as failed. End
  // needs none and still works.
  if (!m_pSource && action.kind != Action::kEnd) {
    rec.hr = E_POINTER;
  } else {
    switch (action.kind) {
      case Action::kStart:
        rec.hr = DoStart(action);
        break;
      case Action::kPause:
        rec.hr = m_pSource->Pause();
        break;
      case Action::kStop:
        for (auto& s : m_streams) {
          // Only a stream in use since a start is expected to report the stop. This must be worked
          // out before m_running is cleared below, or none would be waited for.
          s->stopPending = m_running && s->selected;
          s->running = false;
        }
        m_running = false;
        m_stopping = true;
        m_sourceStopped = false;
        m_endOfPresentation = false;
        rec.hr = m_pSource->Stop();
        // A refused stop brings no report, and counting it would leave StopComplete waiting for
        // one.
        if (SUCCEEDED(rec.hr)) ++m_stopsAsked;
        break;
      case Action::kRate: {
        Com<IMFGetService> pService;
        Com<IMFRateControl> pRate;
        rec.hr = m_pSource.As(pService);
        if (SUCCEEDED(rec.hr))
          rec.hr = pService->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateControl,
                                        pRate.ReceiveVoid());
        if (SUCCEEDED(rec.hr)) rec.hr = pRate->SetRate(action.thin ? TRUE : FALSE, action.rate);
        break;
      }
      case Action::kShutdown:
        rec.hr = m_pSource->Shutdown();
        m_shut = true;
        break;
      case Action::kRelease:
        // Lets go of the source without shutting it down. With m_released set, Finish does not do
        // so later either.
        Close();
        LetGo();
        m_released = true;
        break;
      case Action::kEnd:
        m_ended = true;
        m_result.end = RunResult::End::kScript;
        break;
    }
  }
  m_result.actions.push_back(rec);
}

// Brings each stream that can deliver up to the wanted number of open requests. It does nothing
// before a start is accepted, after a stop, or once the source is shut down or released.
void PipelineDriver::TopUp() {
  if (!m_pSource || m_shut || !m_running) return;
  // A stream whose request went unanswered holds no one back.
  const auto asked = [this](const std::unique_ptr<StreamState>& s) {
    if (!s->selected || !s->running || s->ended || s->refused) return false;
    std::lock_guard<std::mutex> g(m_shared->lock);
    return !m_shared->streams[s->id].dropped;
  };
  if (m_options.oneAtATime) {
    TopUpOne(asked);
    return;
  }
  // The lowest last time among the streams that can be asked. Ended, refused and dropped streams
  // are left out, as they would hold the others back for good.
  LONGLONG behind = -1;
  bool bAny = false;
  for (auto& s : m_streams) {
    if (!asked(s)) continue;
    behind = bAny ? std::min(behind, s->lastTime) : s->lastTime;
    bAny = true;
  }
  for (auto& s : m_streams) {
    if (!asked(s)) continue;
    // Times are in units of 100 ns. With paceMs 500 and the slowest stream at 10000000 (1 s), a
    // stream whose last sample lies past 15000000 has to wait.
    if (m_options.paceMs > 0 && s->lastTime > behind + LONGLONG(m_options.paceMs) * 10000) continue;
    for (;;) {
      size_t outstanding = 0;
      if (m_options.tokens) {
        std::lock_guard<std::mutex> g(m_shared->lock);
        const Shared::PerStream& p = m_shared->streams[s->id];
        // Looked at again on every round, since the source may let a token go, here or on another
        // thread, between two requests.
        if (p.dropped) break;
        outstanding = p.undelivered;
      } else {
        outstanding = static_cast<size_t>(s->outstanding);
      }
      // With a depth of 3 and one request open, two more are made.
      if (outstanding >= static_cast<size_t>(m_options.depth)) break;
      if (!Ask(*s)) break;
      m_result.maxUndelivered = std::max(m_result.maxUndelivered, outstanding + 1);
    }
  }
}

void PipelineDriver::TopUpOne(const std::function<bool(const std::unique_ptr<StreamState>&)>& asked) {
  // Only once every selected stream has reported the latest start, so that
  // which stream is behind does not depend on when those reports came.
  StreamState* pNext = nullptr;
  for (auto& s : m_streams) {
    if (!s->selected) continue;
    // A stream still to report the start ends the whole turn, not only its own part in it.
    if (s->startedAt != m_starts) return;
    if (!asked(s)) continue;
    if (m_options.tokens) {
      std::lock_guard<std::mutex> g(m_shared->lock);
      // One open request on a stream that can be asked is enough to hold back all the others.
      if (m_shared->streams[s->id].undelivered > 0) return;
    } else if (s->outstanding > 0) {
      return;
    }
    // Takes the stream furthest behind, and the lower id on a tie. With streams 1 and 2 both at
    // -1, stream 1 is asked first; its sample at time 0 then puts stream 2 behind.
    if (!pNext || s->lastTime < pNext->lastTime ||
        (s->lastTime == pNext->lastTime && s->id < pNext->id))
      pNext = s.get();
  }
  if (pNext && Ask(*pNext))
    m_result.maxUndelivered = std::max(m_result.maxUndelivered, size_t{1});
}

bool PipelineDriver::Ask(StreamState& s) {
  Com<IUnknown> pToken;
  // Counted as undelivered before the request is made, because the source may drop the token while
  // RequestSample is still running.
  if (m_options.tokens) pToken = NewToken(m_shared, s.id);
  const HRESULT hr = s.pStream->RequestSample(pToken.get());
  if (FAILED(hr)) {
    ++m_result.refusals;
    m_result.lastRefusal = hr;
    // Keeps TopUp from asking again until the next start. A token that the source did not keep
    // goes when this returns, which marks the stream as dropped as well.
    s.refused = true;
    return false;
  }
  ++m_result.requests;
  if (!m_options.tokens) ++s.outstanding;
  return true;
}

bool PipelineDriver::Finished() {
  if (m_ended) return true;
  // Steps still to run keep the run going past an end of presentation or a stop, so that a script
  // can start again afterwards.
  if (m_step < m_options.script.size()) return false;
  const Action::Kind last =
      m_result.actions.empty() ? Action::kStart : m_result.actions.back().action.kind;
  // Nothing more is expected from a source that was shut down or released, so the run ends without
  // waiting for events.
  if (last == Action::kShutdown || last == Action::kRelease) {
    m_result.end = RunResult::End::kScript;
    m_ended = true;
    return true;
  }
  // The streams' ends may still be on their way from their own queues.
  if (m_endOfPresentation &&
      std::none_of(m_streams.begin(), m_streams.end(), [](const std::unique_ptr<StreamState>& s) {
        return s->selected && s->running && !s->ended;
      })) {
    m_result.end = RunResult::End::kEndOfPresentation;
    return true;
  }
  if (StopComplete()) {
    m_result.end = RunResult::End::kStopped;
    return true;
  }
  return false;
}

// Once this returns no callback is using a generator and none will begin to: later ones see closed
// and leave. The flag must be set before the wait, or new callbacks could keep coming in.
void PipelineDriver::Close() {
  std::unique_lock<std::mutex> g(m_shared->lock);
  m_shared->closed = true;
  m_shared->changed.wait(g, [&] { return m_shared->busy == 0; });
}

void PipelineDriver::LetGo() {
  // The events are moved out and released after the lock is gone, because a sample among them may
  // hold the last reference to a token, whose Release takes that lock.
  std::deque<Shared::Inbound> inbox;
  {
    std::lock_guard<std::mutex> g(m_shared->lock);
    inbox.swap(m_shared->inbox);
  }
  inbox.clear();
  // Close must have run first. These lists hold the references that keep the generators alive for
  // the callbacks.
  m_streams.clear();
  m_queues.clear();
  m_pPD.Reset();
  m_pSource.Reset();
}

}  // namespace testsupport
