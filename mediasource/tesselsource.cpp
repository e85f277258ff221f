// The source object: identity, events, characteristics, shutdown, rate
// control and services, and the worker thread with its states. Loading,
// commands and request serving live in tesselsourceload.cpp,
// tesselsourcecommand.cpp and tesselsourcerequest.cpp.
#include "mediasource/tesselsource.hpp"

#include <climits>
#include <new>

#include "common/updaterclientstate.hpp"
#include "common/win32error.hpp"
#include "mediasource/tesselstream.hpp"

namespace TesselSourceLib {

namespace {

// The destructor's wait for the worker, which ends at its next wait.
const DWORD kThreadEndMs = 10000;

const float kSlowestRate = 0.0f;
const float kFastestRate = 128.0f;

}  // namespace

// --- construction and destruction ------------------------------------------------

TesselSource::TesselSource(IClassFactory* pClassFactory, IMFByteStream* pByteStream)
    : m_pClassFactory(pClassFactory),
      m_cRef(1),
      m_cQueuedRefs(0),
      m_pByteStream(pByteStream),
      m_reader(pByteStream),
      m_pSegment(nullptr),
      m_preroll_ns(-1),
      m_rate(1.0f),
      m_async_read(this),
      m_preloading(false),
      m_hThread(nullptr),
      m_threadId(0),
      m_thread_state(&TesselSource::StateAsyncRead),
      m_pCurr(nullptr),
      m_pNext(nullptr),
      m_load_index(-1),
      m_async_state(nullptr),
      m_command_seq(0),
      m_bLive(false),
      m_bCanSeek(false),
      m_bReadPending(false),
      m_deferred_seek(-1),
      m_first_search_pos(-1),
      m_search{},
      m_tail_from(-1),
      m_pTailCluster(nullptr),
      m_end_ns(0),
      m_bEndKnown(false),
      m_bHeldEndOfPresentation(false),
      m_hrWorkerFailed(S_OK) {
  if (m_pClassFactory) m_pClassFactory->LockServer(TRUE);
}

HRESULT TesselSource::Init(IMFByteStream* pByteStream) {
  HRESULT hr = CLockable::Init();
  if (FAILED(hr)) return hr;
  hr = MFCreateEventQueue(m_pEvents.Receive());
  if (FAILED(hr)) return hr;
  m_pWorkerEvents = m_pEvents;

  // A length the stream cannot tell, or tells as all ones, makes the source live.
  QWORD length = 0;
  m_bLive = FAILED(pByteStream->GetLength(&length)) || length == ~static_cast<QWORD>(0);

  hr = AppendCommand(kStop, nullptr, nullptr);
  if (FAILED(hr)) return hr;

  hr = m_wake.Init();
  if (FAILED(hr)) return hr;
  unsigned threadId = 0;
  m_hThread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &TesselSource::ThreadProc, this, 0, &threadId));
  if (!m_hThread) return E_FAIL;
  m_threadId = threadId;
  return S_OK;
}

HRESULT TesselSource::CreateSource(IClassFactory* pClassFactory, IMFByteStream* pByteStream,
                                   TesselSource** ppSource) {
  if (!ppSource) return E_POINTER;
  *ppSource = nullptr;
  if (!pByteStream) return E_INVALIDARG;
  TesselSource* const pSource = new (std::nothrow) TesselSource(pClassFactory, pByteStream);
  if (!pSource) return E_OUTOFMEMORY;
  const HRESULT hr = pSource->Init(pByteStream);
  if (FAILED(hr)) {
    pSource->Release();
    return hr;
  }
  *ppSource = pSource;
  return S_OK;
}

TesselSource::~TesselSource() {
  if (m_hThread) {
    // The worker notices the quit at its next wait. It can only outlast the
    // wait inside a call that blocks; freeing what it uses would be worse
    // than waiting on. The worker never releases the last reference itself.
    m_wake.Signal(WorkerWake::kQuit);
    if (GetCurrentThreadId() != m_threadId &&
        WaitForSingleObject(m_hThread, kThreadEndMs) == WAIT_TIMEOUT) {
      WaitForSingleObject(m_hThread, INFINITE);
    }
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  ClearRequests();
  m_pEvents.Reset();
  m_pWorkerEvents.Reset();
  while (!m_stream_descriptors.empty()) {
    m_stream_descriptors.back()->Release();
    m_stream_descriptors.pop_back();
  }
  for (auto& entry : m_streams) delete entry.second;
  m_streams.clear();
  delete m_pSegment;
  m_pSegment = nullptr;
  m_reader.Clear();
  // The server lock goes in Release, after the last member is gone.
}

// --- IUnknown ----------------------------------------------------------------

HRESULT TesselSource::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaSource) {
    *ppv = static_cast<IMFMediaSource*>(this);
  } else if (riid == IID_IMFRateControl) {
    *ppv = static_cast<IMFRateControl*>(this);
  } else if (riid == IID_IMFRateSupport) {
    *ppv = static_cast<IMFRateSupport*>(this);
  } else if (riid == IID_IMFGetService) {
    *ppv = static_cast<IMFGetService*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG TesselSource::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG TesselSource::Release() {
  // The count is read before the queued references: an event that carries a
  // stream is counted in m_cQueuedRefs before it takes its reference.
  LONG count = InterlockedCompareExchange(&m_cRef, 0, 0);
  while (count - 1 > InterlockedCompareExchange(&m_cQueuedRefs, 0, 0)) {
    const LONG seen = InterlockedCompareExchange(&m_cRef, count - 1, count);
    if (seen == count) return static_cast<ULONG>(count - 1);
    count = seen;
  }
  // The last reference goes only under the lock, so that it cannot go while
  // the worker is in a unit of work: what that unit starts (a read, an
  // event carrying a stream) takes a reference of its own from a count that
  // is not 0, and a worker that takes the lock later sees the 0 and ends.
  // A lock that cannot be had does not keep the reference alive.
  // A release inside a unit of work of this thread (a token let go by the
  // worker) must not shut the source down under that unit.
  const bool bNested = HeldByThisThread();
  LONG left = 0;
  bool bUnreachable = false;
  {
    CLockable::ScopedLock lock;
    const bool bLocked = SUCCEEDED(lock.Acquire(this));
    const LONG queued = InterlockedCompareExchange(&m_cQueuedRefs, 0, 0);
    if (bLocked && !bNested && m_pEvents && queued > 0 &&
        InterlockedCompareExchange(&m_cRef, 0, 0) - 1 == queued) {
      // What is left are the references of events nobody can take any more:
      // shutting down drops them. This reference goes after them.
      ShutdownLocked();
      bUnreachable = true;
    } else {
      left = InterlockedDecrement(&m_cRef);
    }
  }
  if (bUnreachable) return Release();
  if (left == 0) {
    IClassFactory* const pFactory = m_pClassFactory;
    delete this;
    // Only now may the module be unloaded: no code of it runs for this
    // object any more but the return.
    if (pFactory) pFactory->LockServer(FALSE);
  }
  return static_cast<ULONG>(left);
}

// --- IMFMediaEventGenerator ------------------------------------------------------

HRESULT TesselSource::GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) {
  Com<IMFMediaEventQueue> pQueue;
  {
    CLockable::ScopedLock lock;
    const HRESULT hr = lock.Acquire(this);
    if (FAILED(hr)) return hr;
    if (!m_pEvents) return MF_E_SHUTDOWN;
    pQueue = m_pEvents;
  }
  // Without the lock: the queue may block until an event arrives.
  const HRESULT hr = pQueue->GetEvent(dwFlags, ppEvent);
  if (SUCCEEDED(hr)) {
    CLockable::ScopedLock lock;
    if (SUCCEEDED(lock.Acquire(this))) EventTaken(*ppEvent);
  }
  return hr;
}

HRESULT TesselSource::BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  return m_pEvents->BeginGetEvent(pCallback, punkState);
}

HRESULT TesselSource::EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  const HRESULT hrEnd = m_pEvents->EndGetEvent(pResult, ppEvent);
  if (SUCCEEDED(hrEnd)) EventTaken(*ppEvent);
  return hrEnd;
}

void TesselSource::QueueStreamEvent(MediaEventType met, TesselStream* pStream) {
  PROPVARIANT var;
  PropVariantInit(&var);
  var.vt = VT_UNKNOWN;
  var.punkVal = static_cast<IMFMediaStream*>(pStream);
  Com<IMFMediaEvent> pEvent;
  InterlockedIncrement(&m_cQueuedRefs);
  if (SUCCEEDED(MFCreateMediaEvent(met, GUID_NULL, S_OK, &var, pEvent.Receive())) &&
      SUCCEEDED(m_pEvents->QueueEvent(pEvent.get()))) {
    m_queued_events.push_back(std::move(pEvent));
    return;
  }
  InterlockedDecrement(&m_cQueuedRefs);
}

void TesselSource::EventTaken(IMFMediaEvent* pEvent) {
  for (auto it = m_queued_events.begin(); it != m_queued_events.end(); ++it) {
    if (it->get() == pEvent) {
      // The caller holds the event: this is not its last reference.
      m_queued_events.erase(it);
      InterlockedDecrement(&m_cQueuedRefs);
      return;
    }
  }
}

HRESULT TesselSource::QueueEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                 const PROPVARIANT* pvValue) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  return m_pEvents->QueueEventParamVar(met, guidExtendedType, hrStatus, pvValue);
}

// --- IMFMediaSource: characteristics and shutdown ----------------------------------

HRESULT TesselSource::GetCharacteristics(DWORD* pdwCharacteristics) {
  if (!pdwCharacteristics) return E_POINTER;
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (m_bLive) {
    *pdwCharacteristics = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
  }
  DWORD flags = MFMEDIASOURCE_CAN_PAUSE;
  if (m_bCanSeek) {
    flags |= MFMEDIASOURCE_CAN_SEEK;
    DWORD caps = 0;
    if (FAILED(m_pByteStream->GetCapabilities(&caps)) || (caps & MFBYTESTREAM_HAS_SLOW_SEEK)) {
      flags |= MFMEDIASOURCE_HAS_SLOW_SEEK;
    }
  }
  *pdwCharacteristics = flags;
  return S_OK;
}

HRESULT TesselSource::Shutdown() {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  ShutdownLocked();
  return S_OK;
}

void TesselSource::ShutdownLocked() {
  for (auto& entry : m_streams) entry.second->Shutdown();
  // The queue lets go of its events as it shuts down, and they are not
  // counted from now on; the last of them go when this returns.
  std::vector<Com<IMFMediaEvent>> untaken;
  untaken.swap(m_queued_events);
  InterlockedExchange(&m_cQueuedRefs, 0);
  m_pEvents->Shutdown();
  m_pEvents.Reset();
  // Closing the stream ends an outstanding read sooner.
  m_pByteStream->Close();
  m_wake.Signal(WorkerWake::kRequest);
}

// --- what the streams call ------------------------------------------------------------

bool TesselSource::IsStopped() const {
  return m_commands.empty() || m_commands.back().m_kind == kStop;
}

bool TesselSource::IsPaused() const {
  return !m_commands.empty() && m_commands.back().m_kind == kPause;
}

HRESULT TesselSource::EnqueueRequest(TesselStream* pStream, IUnknown* pToken) {
  const uint64_t seq = m_commands.empty() ? 0 : m_commands.back().m_seq;
  try {
    m_requests.push_back(Request{pStream, pToken, seq});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (pToken) pToken->AddRef();
  m_wake.Signal(WorkerWake::kRequest);
  return S_OK;
}

HRESULT TesselSource::QueueError(const wchar_t* message, HRESULT hr) {
  if (!m_pEvents) return S_FALSE;
  PROPVARIANT var;
  PropVariantInit(&var);
  var.vt = VT_LPWSTR;
  HRESULT result = SHStrDupW(message, &var.pwszVal);
  if (FAILED(result)) {
    var.vt = VT_EMPTY;
    var.pwszVal = nullptr;
  }
  result = m_pEvents->QueueEventParamVar(MEError, GUID_NULL, hr, &var);
  PropVariantClear(&var);
  return result;
}

void TesselSource::RecordFailure(HRESULT hr) {
  int32_t expected = S_OK;
  m_hrWorkerFailed.compare_exchange_strong(expected, FAILED(hr) ? hr : E_FAIL);
}

void TesselSource::ReportLockFailure(HRESULT hr) {
  int32_t expected = S_OK;
  if (!m_hrWorkerFailed.compare_exchange_strong(expected, hr)) return;
  // The queue is thread-safe; after Shutdown it refuses, which is right.
  PROPVARIANT var;
  PropVariantInit(&var);
  var.vt = VT_LPWSTR;
  if (FAILED(SHStrDupW(L"Source lock not acquired.", &var.pwszVal))) {
    var.vt = VT_EMPTY;
    var.pwszVal = nullptr;
  }
  m_pWorkerEvents->QueueEventParamVar(MEError, GUID_NULL, hr, &var);
  PropVariantClear(&var);
}

// --- rate control and services ------------------------------------------------------------

HRESULT TesselSource::SetRate(BOOL fThin, float flRate) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (flRate < 0) return MF_E_REVERSE_UNSUPPORTED;
  if (fThin) return MF_E_THINNING_UNSUPPORTED;
  m_rate = flRate;
  PROPVARIANT var;
  PropVariantInit(&var);
  var.vt = VT_R4;
  var.fltVal = flRate;
  m_pEvents->QueueEventParamVar(MESourceRateChanged, GUID_NULL, S_OK, &var);
  return S_OK;
}

HRESULT TesselSource::GetRate(BOOL* pfThin, float* pflRate) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (pfThin) *pfThin = FALSE;
  if (pflRate) *pflRate = m_rate;
  return S_OK;
}

HRESULT TesselSource::RateBound(MFRATE_DIRECTION eDirection, BOOL fThin, float* pflRate,
                                float value) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (eDirection == MFRATE_REVERSE) return MF_E_REVERSE_UNSUPPORTED;
  if (fThin) return MF_E_THINNING_UNSUPPORTED;
  if (!pflRate) return E_POINTER;
  *pflRate = value;
  return S_OK;
}

HRESULT TesselSource::GetSlowestRate(MFRATE_DIRECTION eDirection, BOOL fThin, float* pflRate) {
  return RateBound(eDirection, fThin, pflRate, kSlowestRate);
}

HRESULT TesselSource::GetFastestRate(MFRATE_DIRECTION eDirection, BOOL fThin, float* pflRate) {
  return RateBound(eDirection, fThin, pflRate, kFastestRate);
}

HRESULT TesselSource::IsRateSupported(BOOL fThin, float flRate, float* pflNearestSupportedRate) {
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) return hr;
  if (!m_pEvents) return MF_E_SHUTDOWN;
  if (flRate < 0) return MF_E_REVERSE_UNSUPPORTED;
  if (fThin) return MF_E_THINNING_UNSUPPORTED;
  if (flRate > kFastestRate) {
    if (pflNearestSupportedRate) *pflNearestSupportedRate = kFastestRate;
    return MF_E_UNSUPPORTED_RATE;
  }
  if (pflNearestSupportedRate) *pflNearestSupportedRate = flRate;
  return S_OK;
}

HRESULT TesselSource::GetService(REFGUID guidService, REFIID riid, LPVOID* ppvObject) {
  if (guidService == MF_RATE_CONTROL_SERVICE) return QueryInterface(riid, ppvObject);
  if (ppvObject) *ppvObject = nullptr;
  return MF_E_UNSUPPORTED_SERVICE;
}

// --- the worker thread --------------------------------------------------------------------

unsigned __stdcall TesselSource::ThreadProc(void* pv) {
  TesselSource* const pSource = static_cast<TesselSource*>(pv);
  ReportActiveUse();
  while (!(pSource->*(pSource->m_thread_state))()) {
  }
  return 0;
}

int TesselSource::Wait(const WorkerWake::Kind* pKinds, int count) {
  const int index = m_wake.Wait(pKinds, count);
  return index <= 0 ? -1 : index;
}

bool TesselSource::WorkerLock(CLockable::ScopedLock& lock) {
  const HRESULT hr = lock.Acquire(this);
  if (FAILED(hr)) {
    ReportLockFailure(hr);
    return false;
  }
  if (FAILED(m_hrWorkerFailed.load())) {
    // A read callback could not take the lock: its completion is lost.
    lock.Release();
    return false;
  }
  if (InterlockedCompareExchange(&m_cRef, 0, 0) == 0) {
    // The destructor is waiting for this thread: nothing may start now.
    lock.Release();
    return false;
  }
  return true;
}

bool TesselSource::StateAsyncRead() {
  const WorkerWake::Kind kinds[] = {WorkerWake::kQuit, WorkerWake::kCommand, WorkerWake::kRequest,
                                    WorkerWake::kRead};
  for (;;) {
    const int index = Wait(kinds, 4);
    if (index < 0) return true;
    if (index == 1) {
      CLockable::ScopedLock lock;
      if (!WorkerLock(lock)) return true;
      if (OnCommand()) {
        m_thread_state = &TesselSource::StateAsyncCancel;
        return false;
      }
    } else if (index == 2) {
      bool bCancel;
      {
        CLockable::ScopedLock lock;
        if (!WorkerLock(lock)) return true;
        bCancel = !m_requests.empty() && m_preloading;
      }
      if (bCancel) {
        m_thread_state = &TesselSource::StateAsyncCancel;
        return false;
      }
    } else {
      const ThreadState next = OnAsyncRead();
      if (next) {
        m_thread_state = next;
        return false;
      }
    }
  }
}

bool TesselSource::StateAsyncCancel() {
  const WorkerWake::Kind kinds[] = {WorkerWake::kQuit, WorkerWake::kRead, WorkerWake::kCommand};
  for (;;) {
    const int index = Wait(kinds, 3);
    if (index < 0) return true;
    CLockable::ScopedLock lock;
    if (!WorkerLock(lock)) return true;
    if (index == 1) {
      // The completion has been handed to the reader; only the request is
      // left open between pages. Its result and continuation are dropped.
      m_reader.m_async_pos = -1;
      m_reader.m_async_len = -1;
      m_wake.Signal(WorkerWake::kRequest);
      m_thread_state = &TesselSource::StateRequestSample;
      return false;
    }
    OnCommand();
  }
}

bool TesselSource::StateRequestSample() {
  const WorkerWake::Kind kinds[] = {WorkerWake::kQuit, WorkerWake::kCommand, WorkerWake::kRequest};
  for (;;) {
    const int index = Wait(kinds, 3);
    if (index < 0) return true;
    const ThreadState next = OnRequestSample();
    if (next) {
      m_thread_state = next;
      return false;
    }
  }
}

bool TesselSource::StateQuit() {
  return true;
}

TesselSource::ThreadState TesselSource::ReadFailed(const wchar_t* message, HRESULT hr) {
  QueueError(message, hr);
  // A load waiting for this read must still hear of it.
  if (m_pLoadResult) LoadComplete(hr);
  RecordFailure(hr);
  return &TesselSource::StateQuit;
}

TesselSource::ThreadState TesselSource::OnAsyncRead() {
  CLockable::ScopedLock lock;
  if (!WorkerLock(lock)) return &TesselSource::StateQuit;
  if (!m_pEvents) {
    m_wake.Signal(WorkerWake::kRequest);
    return &TesselSource::StateRequestSample;
  }
  const HRESULT hr = m_async_read.m_hrStatus;
  if (FAILED(hr)) return ReadFailed(L"OnAsyncRead AsyncReadCompletion failed.", hr);
  if (hr == 1) {
    const HRESULT r = StartPageRead(-1, 0);
    if (FAILED(r)) return ReadFailed(L"OnAsyncRead AsyncReadContinue failed.", r);
    if (r == 1) return nullptr;
  }
  if (!m_async_state) return nullptr;
  return (this->*m_async_state)();
}

HRESULT TesselSource::CAsyncRead::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
    *ppv = static_cast<IMFAsyncCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TesselSource::CAsyncRead::AddRef() {
  return m_pSource->AddRef();
}

ULONG TesselSource::CAsyncRead::Release() {
  return m_pSource->Release();
}

HRESULT TesselSource::CAsyncRead::GetParameters(DWORD*, DWORD*) {
  return E_NOTIMPL;
}

HRESULT TesselSource::CAsyncRead::Invoke(IMFAsyncResult* pResult) {
  if (!pResult || !m_pSource) return E_INVALIDARG;
  CLockable::ScopedLock lock;
  const HRESULT hr = lock.Acquire(m_pSource);
  if (FAILED(hr)) {
    // The completion cannot be handed over: end the worker and say so,
    // rather than leave it waiting for a read that will never report.
    m_pSource->ReportLockFailure(hr);
    m_pSource->m_wake.Signal(WorkerWake::kRead);
    return hr;
  }
  m_hrStatus = m_pSource->m_reader.AsyncReadCompletion(pResult);
  m_pSource->m_bReadPending = false;
  if (m_pSource->m_deferred_seek >= 0) {
    m_pSource->m_reader.Seek(m_pSource->m_deferred_seek);
    m_pSource->m_deferred_seek = -1;
  }
  // The worker wakes to take the lock at once: let go of it first. The
  // outstanding read's reference keeps the source alive until this returns.
  lock.Release();
  m_pSource->m_wake.Signal(WorkerWake::kRead);
  return S_OK;
}

// --- the continuation mechanism ---------------------------------------------------------

TesselSource::ReadResult TesselSource::ReadRange(long long pos, long long len, AsyncState resume,
                                                 HRESULT& hr) {
  hr = S_OK;
  if (pos < 0 || len <= 0 || len > INT32_MAX) {
    hr = E_INVALIDARG;
    return kReadFailed;
  }
  const HRESULT r = StartPageRead(pos, static_cast<int32_t>(len));
  if (FAILED(r)) {
    hr = r;
    return kReadFailed;
  }
  if (r == 1) {
    m_async_state = resume;
    return kReadPending;
  }
  // Cached at once; but a range the reader cut at the end of the file is not
  // there, and parsing again would only ask for it again.
  long long total = -1, avail = 0;
  m_reader.Length(&total, &avail);
  if (avail < pos + len || (total >= 0 && pos + len > total)) {
    hr = CutShort();
    return kReadFailed;
  }
  return kReadCached;
}

TesselSource::ReadResult TesselSource::ReadWhereAsked(long long pos, long long len,
                                                      AsyncState resume, HRESULT& hr) {
  if (!m_bReadPending && pos >= 0) m_reader.Seek(pos);
  return ReadRange(pos, len, resume, hr);
}

HRESULT TesselSource::StartPageRead(long long pos, int32_t len) {
  // Outstanding before the read starts: a stream may complete it inside
  // BeginRead, and the completion is what clears the mark.
  m_bReadPending = true;
  const HRESULT hr = pos < 0 ? m_reader.AsyncReadContinue(&m_async_read)
                             : m_reader.AsyncReadInit(pos, len, &m_async_read);
  if (hr != 1) m_bReadPending = false;
  return hr;
}

void TesselSource::Schedule(AsyncState next) {
  m_async_read.m_hrStatus = S_OK;
  m_async_state = next;
  m_wake.Signal(WorkerWake::kRead);
}

TesselSource::ThreadState TesselSource::Done() {
  m_wake.Signal(WorkerWake::kRequest);
  return &TesselSource::StateRequestSample;
}

TesselSource::ThreadState TesselSource::Fail(const wchar_t* message, HRESULT hr) {
  QueueError(message, hr);
  RecordFailure(hr);
  return &TesselSource::StateQuit;
}

}  // namespace TesselSourceLib
