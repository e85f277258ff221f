/*
 * Builds and drives a media session for the tests and records what passes through it. Player::Open
 * gives each stream of a source a branch: source node, PassThrough, sample grabber. PassThrough
 * notes a sample, holds it until ProcessOutput hands on that same object, and reports its arrival
 * to the Gate the branches share, which can run an action such as a pause in mid-stream.
 * SessionEvents collects the session's events on its threads, and Player::Await walks through them
 * in order with a cursor. Call Open first, then start and await, and Close last. The records sit
 * behind locks, because the session writes them while the test reads them.
 */
#include "tests/mediasource/sessionparts.hpp"

#include <chrono>
#include <cstdio>

#include "tools/md5.hpp"

namespace sessiontest {

namespace {

// An attribute that is absent or not a UINT32 reads as false, the same as one stored as 0.
bool Flag(IMFAttributes* pAttributes, REFGUID key) {
  UINT32 value = 0;
  return SUCCEEDED(pAttributes->GetUINT32(key, &value)) && value != 0;
}

// The null check on pp comes before the check for a type, so a bad argument is reported as such
// even while no type is set.
template <class T>
HRESULT Copy(const Com<T>& p, T** pp) {
  if (!pp) return E_POINTER;
  if (!p) return MF_E_TRANSFORM_TYPE_NOT_SET;
  return p.CopyTo(pp);
}

}  // namespace

// --- the gate ------------------------------------------------------------------------

void Gate::Arm(int target, std::function<void()> action) {
  // Resets the count and the done flag along with the target, so one gate can be armed again. Arm
  // it before the start that brings the samples, or arrivals before the arming are lost from the
  // count.
  std::lock_guard<std::mutex> g(m_lock);
  m_target = target;
  m_action = std::move(action);
  m_arrived = 0;
  m_done = false;
}

// Runs the action on the one arrival that brings the count to the target. With target 2 the first
// arrival makes the count 1 and returns, the second makes it 2 and runs the action, and the third
// makes it 3 and returns.
void Gate::Arrive() {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (++m_arrived != m_target) return;
    action = std::move(m_action);
  }
  // The lock is released by now, so the action may take its time or call back into the gate
  // without a deadlock. It runs on the thread that delivered the sample, which stays inside
  // ProcessInput until the action returns.
  if (action) action();
  std::lock_guard<std::mutex> g(m_lock);
  // Set only after the action has returned, so a test that saw WaitDone succeed can read what the
  // action wrote, such as its HRESULT.
  m_done = true;
  m_changed.notify_all();
}

// Returns false if the target was not reached, or its action had not finished, within ms. If it is
// already done it returns true at once.
bool Gate::WaitDone(DWORD ms) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_done; });
}

// --- the pass-through transform ------------------------------------------------------

PassThrough::PassThrough(DWORD stream, Gate* pGate) : m_stream(stream), m_pGate(pGate) {}

HRESULT PassThrough::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFTransform) {
    *ppv = static_cast<IMFTransform*>(this);
    // The caller owns a reference of its own to whatever is handed out, which its Release gives
    // back.
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG PassThrough::AddRef() {
  return ++m_cRef;
}

ULONG PassThrough::Release() {
  const ULONG count = --m_cRef;
  if (count == 0) delete this;
  return count;
}

HRESULT PassThrough::GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum,
                                     DWORD* pdwOutputMinimum, DWORD* pdwOutputMaximum) {
  if (!pdwInputMinimum || !pdwInputMaximum || !pdwOutputMinimum || !pdwOutputMaximum)
    return E_POINTER;
  *pdwInputMinimum = *pdwInputMaximum = *pdwOutputMinimum = *pdwOutputMaximum = 1;
  return S_OK;
}

HRESULT PassThrough::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
  if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
  *pcInputStreams = *pcOutputStreams = 1;
  return S_OK;
}

// Fixed streams numbered from 0.
HRESULT PassThrough::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) {
  // By this answer a transform says that its stream identifiers are the same as their indexes.
  // With one stream a side, 0 is therefore the identifier the other methods accept.
  return E_NOTIMPL;
}

HRESULT PassThrough::GetInputStreamInfo(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!pStreamInfo) return E_POINTER;
  *pStreamInfo = MFT_INPUT_STREAM_INFO();
  // Each input has to be made of whole units of data, so one ProcessInput call can stand for one
  // sample in the records.
  pStreamInfo->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES;
  return S_OK;
}

// The session must not bring buffers of its own: the output is the input's
// sample itself.
HRESULT PassThrough::GetOutputStreamInfo(DWORD dwOutputStreamID,
                                         MFT_OUTPUT_STREAM_INFO* pStreamInfo) {
  if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!pStreamInfo) return E_POINTER;
  *pStreamInfo = MFT_OUTPUT_STREAM_INFO();
  pStreamInfo->dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_WHOLE_SAMPLES;
  return S_OK;
}

HRESULT PassThrough::GetAttributes(IMFAttributes**) {
  return E_NOTIMPL;
}
HRESULT PassThrough::GetInputStreamAttributes(DWORD, IMFAttributes**) {
  return E_NOTIMPL;
}
HRESULT PassThrough::GetOutputStreamAttributes(DWORD, IMFAttributes**) {
  return E_NOTIMPL;
}
HRESULT PassThrough::DeleteInputStream(DWORD) {
  return E_NOTIMPL;
}
HRESULT PassThrough::AddInputStreams(DWORD, DWORD*) {
  return E_NOTIMPL;
}

// Whatever one side is typed with is the only type of the other.
HRESULT PassThrough::GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex,
                                           IMFMediaType** ppType) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  // The input side has no type to offer until an output type is set. SetInputType clears the
  // output type, so the list is empty again after each new input type.
  if (dwTypeIndex != 0 || !m_pOutputType) return MF_E_NO_MORE_TYPES;
  return Copy(m_pOutputType, ppType);
}

HRESULT PassThrough::GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex,
                                            IMFMediaType** ppType) {
  if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  // Tells "no input type yet" apart from "past the end of the list": the first asks the caller to
  // set the input, the second ends its enumeration.
  if (!m_pInputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (dwTypeIndex != 0) return MF_E_NO_MORE_TYPES;
  return Copy(m_pInputType, ppType);
}

HRESULT PassThrough::SetInputType(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  // A held sample belongs to the current type, so the type can't change until ProcessOutput has
  // taken the sample or a flush has dropped it. This applies to a test-only call too.
  if (m_pHeld) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
  // A test accepts whatever type it is given and stores nothing. The session can thus type the
  // transform with any stream's own media type.
  if (dwFlags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
  // A null type clears the input type, and the output type goes with it.
  m_pInputType = Com<IMFMediaType>(pType);
  // A new input type makes the output's stale.
  m_pOutputType.Reset();
  return S_OK;
}

HRESULT PassThrough::SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) {
  if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  if (pType) {
    DWORD same = 0;
    // IsEqual returns S_FALSE, a success code, when the types differ in any way, so the result is
    // compared with S_OK and not tested with FAILED. The flags in same are needed for the call but
    // not read. A null pType skips this check and clears the output type.
    if (!m_pInputType || m_pInputType->IsEqual(pType, &same) != S_OK) return MF_E_INVALIDMEDIATYPE;
  }
  if (dwFlags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
  m_pOutputType = Com<IMFMediaType>(pType);
  return S_OK;
}

HRESULT PassThrough::GetInputCurrentType(DWORD dwInputStreamID, IMFMediaType** ppType) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  return Copy(m_pInputType, ppType);
}

HRESULT PassThrough::GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppType) {
  if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> g(m_lock);
  return Copy(m_pOutputType, ppType);
}

// There is room for one sample: input is accepted while the slot is empty, and GetOutputStatus
// reports a sample ready while it is full. The two are never both true.
HRESULT PassThrough::GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!pdwFlags) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *pdwFlags = m_pHeld ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
  return S_OK;
}

HRESULT PassThrough::GetOutputStatus(DWORD* pdwFlags) {
  if (!pdwFlags) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *pdwFlags = m_pHeld ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
  return S_OK;
}

HRESULT PassThrough::SetOutputBounds(LONGLONG, LONGLONG) {
  return E_NOTIMPL;
}
HRESULT PassThrough::ProcessEvent(DWORD, IMFMediaEvent*) {
  return E_NOTIMPL;
}

HRESULT PassThrough::ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR) {
  std::lock_guard<std::mutex> g(m_lock);
  // Keeps how many samples had come before the message. A drain noted with the same count as the
  // final number of samples proves that it came after the last one.
  m_messages.push_back(Message{eMessage, m_samples.size()});
  // A flush drops the sample waiting for output but leaves its record in m_samples, which lists
  // what arrived and not what went on. A drain needs no work here, as a held sample stays ready
  // for ProcessOutput.
  if (eMessage == MFT_MESSAGE_COMMAND_FLUSH) m_pHeld.Reset();
  return S_OK;
}

// Checks that the sample can be taken, describes it, then stores the record and holds the sample.
// A failure while reading its buffers returns before anything is stored, so a refused sample
// leaves no trace in the records and doesn't count at the gate.
HRESULT PassThrough::ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD) {
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!pSample) return E_POINTER;
  {
    // The lock covers the check but not the hashing below, so that readers of the records aren't
    // kept waiting by it. This relies on the caller making one ProcessInput call at a time.
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_pInputType || !m_pOutputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (m_pHeld) return MF_E_NOTACCEPTING;
  }
  testsupport::SampleRecord s;
  s.stream = m_stream;
  // A missing time or duration is recorded as missing, not treated as an error, so that a
  // comparison can tell it from a time of 0.
  s.hasTime = SUCCEEDED(pSample->GetSampleTime(&s.time));
  s.hasDuration = SUCCEEDED(pSample->GetSampleDuration(&s.duration));
  s.cleanPoint = Flag(pSample, MFSampleExtension_CleanPoint);
  s.discontinuity = Flag(pSample, MFSampleExtension_Discontinuity);
  s.preroll = Flag(pSample, testsupport::kPrerollAttribute);
  std::vector<unsigned char> joined;
  DWORD count = 0;
  const HRESULT hr = pSample->GetBufferCount(&count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    Com<IMFMediaBuffer> pBuffer;
    BYTE* pData = nullptr;
    DWORD length = 0;
    if (FAILED(pSample->GetBufferByIndex(i, pBuffer.Receive())) ||
        FAILED(pBuffer->Lock(&pData, nullptr, &length)))
      return E_FAIL;
    testsupport::BufferRecord b;
    b.size = length;
    b.md5 = tools::Md5Hex(pData, length);
    // The bytes are gathered across buffers because the grabber gets a sample as one block. A
    // sample with buffers of 10 and 20 bytes yields two buffer records and one digest over all 30
    // bytes, and that digest can be matched with the grabber's.
    joined.insert(joined.end(), pData, pData + length);
    pBuffer->Unlock();
    s.buffers.push_back(b);
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The record and the joined digest are added under one lock, so the same index in both lists
    // means the same sample.
    m_samples.push_back(s);
    m_joined.push_back(tools::Md5Hex(joined.data(), joined.size()));
    m_pHeld = Com<IMFSample>(pSample);
  }
  // Called last and without m_lock: the action then finds this sample already counted, and it may
  // lead to calls into this transform, which would deadlock on a lock still held.
  if (m_pGate) m_pGate->Arrive();
  return S_OK;
}

HRESULT PassThrough::ProcessOutput(DWORD, DWORD cOutputBufferCount,
                                   MFT_OUTPUT_DATA_BUFFER* pOutputSamples, DWORD* pdwStatus) {
  if (cOutputBufferCount != 1) return E_INVALIDARG;
  if (!pOutputSamples || !pdwStatus) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *pdwStatus = 0;
  pOutputSamples[0].dwStatus = 0;
  pOutputSamples[0].pEvents = nullptr;
  // The usual answer when the slot is empty, before the first input and after each output. It
  // sends the caller back to ProcessInput and is not a failure of the stream.
  if (!m_pHeld) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  // Detach passes the transform's reference to the caller and empties the slot, so the next
  // ProcessInput is accepted. The sample itself goes on, with its buffers, time and attributes
  // untouched.
  pOutputSamples[0].pSample = m_pHeld.Detach();
  return S_OK;
}

// Returns a copy taken under the lock, as Joined and Messages do, so a test can look through it
// while the session still streams.
std::vector<testsupport::SampleRecord> PassThrough::Samples() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_samples;
}

std::vector<std::string> PassThrough::Joined() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_joined;
}

std::vector<Message> PassThrough::Messages() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_messages;
}

// True when both sides are set and the types match in full, which shows that the session connected
// the branch without a conversion in between.
bool PassThrough::Typed() {
  std::lock_guard<std::mutex> g(m_lock);
  DWORD same = 0;
  return m_pInputType && m_pOutputType && m_pInputType->IsEqual(m_pOutputType.get(), &same) == S_OK;
}

// --- the grabber's callback ----------------------------------------------------------

HRESULT GrabberCallback::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The sample grabber callback interface derives from the clock state sink, so one pointer serves
  // all three identifiers.
  if (riid == IID_IUnknown || riid == IID_IMFClockStateSink ||
      riid == IID_IMFSampleGrabberSinkCallback) {
    *ppv = static_cast<IMFSampleGrabberSinkCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG GrabberCallback::AddRef() {
  return ++m_cRef;
}

ULONG GrabberCallback::Release() {
  const ULONG count = --m_cRef;
  if (count == 0) delete this;
  return count;
}

// Keeps the clock's changes as short texts in the order they came. Tests count exact texts such as
// "pause", so changing the wording changes what they find.
void GrabberCallback::Note(const std::string& what) {
  std::lock_guard<std::mutex> g(m_lock);
  m_clock.push_back(what);
}

HRESULT GrabberCallback::OnClockStart(MFTIME, LONGLONG llClockStartOffset) {
  Note("start " + std::to_string(llClockStartOffset));
  return S_OK;
}

HRESULT GrabberCallback::OnClockStop(MFTIME) {
  Note("stop");
  return S_OK;
}

HRESULT GrabberCallback::OnClockPause(MFTIME) {
  Note("pause");
  return S_OK;
}

HRESULT GrabberCallback::OnClockRestart(MFTIME) {
  Note("restart");
  return S_OK;
}

HRESULT GrabberCallback::OnClockSetRate(MFTIME, float flRate) {
  char buf[32];
  // With %g a rate of 2.0 becomes "rate 2" and 0.5 becomes "rate 0.5", without trailing zeros, so
  // the text can be compared as it is.
  std::snprintf(buf, sizeof buf, "rate %g", flRate);
  Note(buf);
  return S_OK;
}

HRESULT GrabberCallback::OnSetPresentationClock(IMFPresentationClock*) {
  return S_OK;
}

HRESULT GrabberCallback::OnProcessSample(REFGUID, DWORD, LONGLONG llSampleTime, LONGLONG,
                                         const BYTE* pSampleBuffer, DWORD dwSampleSize) {
  Grabbed s;
  s.time = llSampleTime;
  // A null buffer is hashed as zero bytes whatever size is given, so it is never read. The digest
  // is kept in place of the data, since the buffer is the sink's.
  s.md5 = tools::Md5Hex(pSampleBuffer, pSampleBuffer ? dwSampleSize : 0);
  std::lock_guard<std::mutex> g(m_lock);
  m_samples.push_back(s);
  return S_OK;
}

HRESULT GrabberCallback::OnShutdown() {
  Note("shutdown");
  return S_OK;
}

std::vector<Grabbed> GrabberCallback::Samples() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_samples;
}

std::vector<std::string> GrabberCallback::Clock() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_clock;
}

// --- the session's events ------------------------------------------------------------

SessionEvents::SessionEvents(IMFMediaSession* pSession) : m_pSession(pSession) {}

HRESULT SessionEvents::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
    *ppv = static_cast<IMFAsyncCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG SessionEvents::AddRef() {
  return ++m_cRef;
}

ULONG SessionEvents::Release() {
  const ULONG count = --m_cRef;
  if (count == 0) delete this;
  return count;
}

// Asks for the first event; Invoke asks for each one after it, so one request is outstanding at a
// time. The session is copied under the lock and called outside it, and once Forget has run there
// is none, which gives MF_E_SHUTDOWN.
HRESULT SessionEvents::Begin() {
  Com<IMFMediaSession> pSession;
  {
    std::lock_guard<std::mutex> g(m_lock);
    pSession = m_pSession;
  }
  if (!pSession) return MF_E_SHUTDOWN;
  return pSession->BeginGetEvent(this, nullptr);
}

HRESULT SessionEvents::Invoke(IMFAsyncResult* pResult) {
  Com<IMFMediaSession> pSession;
  {
    std::lock_guard<std::mutex> g(m_lock);
    pSession = m_pSession;
  }
  Com<IMFMediaEvent> pEvent;
  // No more events can come once the session is forgotten or its queue fails. Marking the end
  // wakes a waiter at once, which would otherwise sit out its whole timeout.
  if (!pSession || FAILED(pSession->EndGetEvent(pResult, pEvent.Receive()))) {
    std::lock_guard<std::mutex> g(m_lock);
    m_done = true;
    m_changed.notify_all();
    return S_OK;
  }
  SessionEvent e;
  pEvent->GetType(&e.type);
  pEvent->GetStatus(&e.status);
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(pEvent->GetValue(&value))) {
    e.vt = value.vt;
    if (value.vt == VT_R4) e.real = value.fltVal;
    if (value.vt == VT_R8) e.real = value.dblVal;
  }
  // A value may own memory, such as a string or an object, so it is cleared whatever its type.
  // PropVariantInit above makes this harmless when GetValue failed.
  PropVariantClear(&value);
  if (e.type == MESessionTopologyStatus)
    pEvent->GetUINT32(MF_EVENT_TOPOLOGY_STATUS, &e.topologyStatus);
  const bool closed = e.type == MESessionClosed;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
    // Set under the same lock as the event is added, so a waiter that sees the end also finds
    // MESessionClosed in the list.
    if (closed) m_done = true;
    m_changed.notify_all();
  }
  // The next event is requested only after this one is stored, which keeps the list in the
  // session's order. MESessionClosed is the session's last event, so nothing is requested after
  // it.
  if (!closed && FAILED(pSession->BeginGetEvent(this, nullptr))) {
    std::lock_guard<std::mutex> g(m_lock);
    m_done = true;
    m_changed.notify_all();
  }
  return S_OK;
}

// Returns the index of the first event of the type at or after from, or -1. A failed event or
// MEError found earlier ends the wait, with its index in pFailed. With neither, as after a timeout
// or the end of events, both are -1.
int SessionEvents::Wait(MediaEventType type, size_t from, DWORD ms, int* pFailed) {
  std::unique_lock<std::mutex> g(m_lock);
  int found = -1;
  int failed = -1;
  m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (size_t i = from; i < m_events.size(); ++i) {
      // The type is compared before the status, so an awaited event that itself carries a failure
      // still counts as found. A caller that cares has to look at its status.
      if (m_events[i].type == type) {
        found = static_cast<int>(i);
        return true;
      }
      if (FAILED(m_events[i].status) || m_events[i].type == MEError) {
        failed = static_cast<int>(i);
        return true;
      }
    }
    // Looked at only after the scan, so events that came before the end are still found once the
    // session has closed.
    return m_done;
  });
  if (pFailed) *pFailed = failed;
  return found;
}

std::vector<SessionEvent> SessionEvents::Events() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_events;
}

// Breaks a cycle: this object holds the session, and a session with a request outstanding holds
// this object as its callback. An Invoke that comes later finds no session and just marks the end.
void SessionEvents::Forget() {
  // Declared before the lock guard, so it is destroyed after the guard. If this was the last
  // reference, the session is released with m_lock free.
  Com<IMFMediaSession> pSession;
  std::lock_guard<std::mutex> g(m_lock);
  pSession = std::move(m_pSession);
}

std::string EventName(MediaEventType type) {
  switch (type) {
    case MEError:
      return "MEError";
    case MESessionTopologySet:
      return "MESessionTopologySet";
    case MESessionTopologiesCleared:
      return "MESessionTopologiesCleared";
    case MESessionStarted:
      return "MESessionStarted";
    case MESessionPaused:
      return "MESessionPaused";
    case MESessionStopped:
      return "MESessionStopped";
    case MESessionClosed:
      return "MESessionClosed";
    case MESessionEnded:
      return "MESessionEnded";
    case MESessionRateChanged:
      return "MESessionRateChanged";
    case MESessionCapabilitiesChanged:
      return "MESessionCapabilitiesChanged";
    case MESessionTopologyStatus:
      return "MESessionTopologyStatus";
    case MESessionNotifyPresentationTime:
      return "MESessionNotifyPresentationTime";
    case MESessionStreamSinkFormatChanged:
      return "MESessionStreamSinkFormatChanged";
    case MEEndOfPresentation:
      return "MEEndOfPresentation";
    default:
      return "event " + std::to_string(static_cast<int>(type));
  }
}

// --- the player ---------------------------------------------------------------------

namespace {

// MF_TOPOSTATUS_READY, which the mingw-w64 headers do not name.
const UINT32 kTopologyReady = 100;

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// Makes the enclosing function return the text of the failed call with its code, so it fits only
// functions that return a string. Success codes other than S_OK pass. The do/while makes it a
// single statement, which can stand as the body of a loop without braces.
#define PLAYER_CHECK(call)                                        \
  do {                                                            \
    const HRESULT hrCheck = (call);                               \
    if (FAILED(hrCheck)) return #call " failed: " + Hex(hrCheck); \
  } while (0)

}  // namespace

// Covers a test that returned early on a failed assertion. Close checks each part for null, so it
// also works after an Open that stopped halfway.
Player::~Player() {
  if (!m_closed) Close();
}

std::string Player::Open(IMFMediaSource* pSource) {
  // Stored before anything can fail, so that Close shuts the source down even when a later step of
  // Open returns an error.
  m_pSource = Com<IMFMediaSource>(pSource);
  Com<IMFPresentationDescriptor> pPD;
  PLAYER_CHECK(pSource->CreatePresentationDescriptor(pPD.Receive()));
  DWORD count = 0;
  PLAYER_CHECK(pPD->GetStreamDescriptorCount(&count));
  Com<IMFTopology> pTopology;
  PLAYER_CHECK(MFCreateTopology(pTopology.Receive()));
  for (DWORD i = 0; i < count; ++i) {
    // Selects the stream whatever the descriptor's default is, because every stream gets a branch.
    PLAYER_CHECK(pPD->SelectStream(i));
    BOOL selected = FALSE;
    Com<IMFStreamDescriptor> pSD;
    PLAYER_CHECK(pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
    Branch b;
    PLAYER_CHECK(pSD->GetStreamIdentifier(&b.stream));
    Com<IMFMediaTypeHandler> pTypes;
    PLAYER_CHECK(pSD->GetMediaTypeHandler(pTypes.Receive()));
    Com<IMFMediaType> pType;
    PLAYER_CHECK(pTypes->GetCurrentMediaType(pType.Receive()));
    // The transforms share the player's one gate, so arrivals are counted across streams: a target
    // of 2 is met by two samples of one stream or by one from each of two.
    b.transform.Attach(new PassThrough(b.stream, &m_gate));
    b.grabber.Attach(new GrabberCallback());
    PLAYER_CHECK(
        MFCreateSampleGrabberSinkActivate(pType.get(), b.grabber.get(), b.activate.Receive()));
    // The grabber passes samples on as they come and doesn't hold them until their presentation
    // time, so a file can play faster than its duration.
    PLAYER_CHECK(b.activate->SetUINT32(MF_SAMPLEGRABBERSINK_IGNORE_CLOCK, TRUE));

    // Wine 8's session resolves this topology as it is, without a connect
    // method on the nodes or a loader of our own: its loader sets the
    // source stream's current type as the transform's input (tested first,
    // then set), then takes the transform's first output type and sets it
    // as the output.
    Com<IMFTopologyNode> pSourceNode, pTransformNode, pOutputNode;
    PLAYER_CHECK(MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, pSourceNode.Receive()));
    // The session needs all three on a source node: the source, its presentation descriptor and
    // the stream's descriptor. Every branch shares the same presentation descriptor, on which the
    // streams were selected.
    PLAYER_CHECK(pSourceNode->SetUnknown(MF_TOPONODE_SOURCE, pSource));
    PLAYER_CHECK(pSourceNode->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, pPD.get()));
    PLAYER_CHECK(pSourceNode->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, pSD.get()));
    PLAYER_CHECK(MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, pTransformNode.Receive()));
    PLAYER_CHECK(pTransformNode->SetObject(b.transform.get()));
    PLAYER_CHECK(MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, pOutputNode.Receive()));
    PLAYER_CHECK(pOutputNode->SetObject(b.activate.get()));
    PLAYER_CHECK(pTopology->AddNode(pSourceNode.get()));
    PLAYER_CHECK(pTopology->AddNode(pTransformNode.get()));
    PLAYER_CHECK(pTopology->AddNode(pOutputNode.get()));
    PLAYER_CHECK(pSourceNode->ConnectOutput(0, pTransformNode.get(), 0));
    PLAYER_CHECK(pTransformNode->ConnectOutput(0, pOutputNode.get(), 0));
    m_branches.push_back(b);
  }

  PLAYER_CHECK(MFCreateMediaSession(nullptr, m_pSession.Receive()));
  m_pEvents.Attach(new SessionEvents(m_pSession.get()));
  // Listening starts before SetTopology, so the status events it causes are collected from the
  // first.
  PLAYER_CHECK(m_pEvents->Begin());
  PLAYER_CHECK(m_pSession->SetTopology(0, pTopology.get()));
  for (;;) {
    // A topology reports several states on its way to ready. Each Await moves past one of them,
    // and the loop ends on ready, on a failed event or on a timeout.
    const std::string why = Await(MESessionTopologyStatus);
    if (!why.empty()) return why;
    if (LastAwaited().topologyStatus == kTopologyReady) break;
  }
  // The activates made the grabbers while the topology was resolved; they
  // hand out the same object now.
  for (Branch& b : m_branches)
    PLAYER_CHECK(b.activate->ActivateObject(IID_IMFMediaSink, b.sink.ReceiveVoid()));
  return "";
}

// An empty start value means the current position: a paused session resumes where it was, and a
// stopped one begins at the start. The call only queues the command; MESessionStarted tells that
// it took effect.
HRESULT Player::Start() {
  PROPVARIANT start;
  PropVariantInit(&start);
  return m_pSession->Start(&GUID_NULL, &start);
}

// The position is in 100 ns units, so 15000000 is 1.5 s. GUID_NULL selects that time format.
HRESULT Player::StartAt(LONGLONG position) {
  PROPVARIANT start;
  PropVariantInit(&start);
  start.vt = VT_I8;
  start.hVal.QuadPart = position;
  return m_pSession->Start(&GUID_NULL, &start);
}

HRESULT Player::Pause() {
  return m_pSession->Pause();
}
HRESULT Player::Stop() {
  return m_pSession->Stop();
}

HRESULT Player::SetRate(float rate) {
  Com<IMFRateControl> pRate;
  const HRESULT hr = MFGetService(m_pSession.get(), MF_RATE_CONTROL_SERVICE, IID_IMFRateControl,
                                  pRate.ReceiveVoid());
  if (FAILED(hr)) return hr;
  // FALSE asks for no thinning, so every sample is still to be delivered. The change is complete
  // when MESessionRateChanged arrives, not when this returns.
  return pRate->SetRate(FALSE, rate);
}

// Looks from the cursor on, so waiting twice for MESessionStarted takes two such events. With the
// cursor at 2 and a match at index 4 the cursor becomes 5, and events 2 and 3 are not looked at
// again. On failure the cursor stays, and the text returned says what came instead.
std::string Player::Await(MediaEventType type, DWORD ms) {
  if (!m_pEvents) return "no session";
  int failed = -1;
  const int found = m_pEvents->Wait(type, m_cursor, ms, &failed);
  if (found >= 0) {
    m_cursor = static_cast<size_t>(found) + 1;
    return "";
  }
  if (failed >= 0) {
    const SessionEvent e = m_pEvents->Events()[static_cast<size_t>(failed)];
    return EventName(type) + " did not come: " + EventName(e.type) + " with " + Hex(e.status);
  }
  return EventName(type) + " did not come; the session sent " + EventList();
}

// The event just before the cursor is the one the last successful Await found: a cursor of 5 gives
// index 4. Before any success it is a default event.
SessionEvent Player::LastAwaited() {
  const std::vector<SessionEvent> events =
      m_pEvents ? m_pEvents->Events() : std::vector<SessionEvent>();
  return m_cursor > 0 && m_cursor <= events.size() ? events[m_cursor - 1] : SessionEvent();
}

// Lists everything since the session began, not just what follows the cursor, so a failed wait
// shows the whole history.
std::string Player::EventList() {
  std::string out;
  if (!m_pEvents) return "nothing";
  for (const SessionEvent& e : m_pEvents->Events()) {
    if (!out.empty()) out += ", ";
    out += EventName(e.type);
    if (FAILED(e.status)) out += " " + Hex(e.status);
  }
  return out.empty() ? "nothing" : out;
}

// Doesn't wait for MESessionClosed, because it is meant for a gate action, which runs inside
// ProcessInput on a thread the session may need for closing. The flag keeps Close from asking a
// second time.
HRESULT Player::BeginClose() {
  m_closing = true;
  return m_pSession->Close();
}

// Goes through every step even after one fails, so nothing stays open, and returns the first
// failure. m_closed is set first so that the destructor doesn't repeat the work.
std::string Player::Close() {
  m_closed = true;
  std::string why;
  if (m_pSession) {
    const HRESULT hr = m_closing ? S_OK : m_pSession->Close();
    if (FAILED(hr)) why = "Close failed: " + Hex(hr);
    // The session is shut down only after it reports being closed, or after the wait for that
    // fails. Shutting it down sooner would cut off the events still on their way.
    if (why.empty()) why = Await(MESessionClosed);
    const HRESULT hrShutdown = m_pSession->Shutdown();
    if (why.empty() && FAILED(hrShutdown)) why = "Shutdown failed: " + Hex(hrShutdown);
  }
  // Wine 8's session ends each sink with the activate's ShutdownObject,
  // which there only lets go of the grabber: the grabber's event queues
  // then keep the session's outstanding event requests, and with them the
  // session and the platform, alive. Shut down as the session should have.
  for (Branch& b : m_branches) {
    if (b.sink) b.sink->Shutdown();
    if (b.activate) b.activate->ShutdownObject();
  }
  // The session leaves the source to whoever gave it the source.
  if (m_pSource) {
    const HRESULT hr = m_pSource->Shutdown();
    if (why.empty() && hr != S_OK) why = "source Shutdown: " + Hex(hr);
  }
  if (m_pEvents) m_pEvents->Forget();
  // The branches are kept, so a test can still read what their transforms and grabbers recorded
  // after the close.
  m_pSession.Reset();
  m_pSource.Reset();
  return why;
}

}  // namespace sessiontest
