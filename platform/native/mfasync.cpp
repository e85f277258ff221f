// Asynchronous results, the work queue and media event queues.
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/native/faults.hpp"
#include "platform/native/internal.hpp"
#include "platform/native/mfimpl.hpp"

namespace tessel_platform {
namespace {

// Runs callbacks on worker threads and passes media events to one consumer at a time. A result
// object carries an operation's object, state, status and callback; the work queue picks a thread
// pool by queue id, and a pool thread invokes the callback with the result. An event that meets an
// outstanding BeginGetEvent becomes the result's object, travels through the same work queue and
// is taken out in EndGetEvent. Startups are counted in one shared work queue, which refuses work
// with MF_E_SHUTDOWN while the count is zero, so MFStartup has to come first.
class AsyncResult : public ComObject<IMFAsyncResult> {
 public:
  AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state)
      : m_object(object), m_callback(callback), m_state(state) {
    if (m_object) m_object->AddRef();
    if (m_callback) m_callback->AddRef();
    if (m_state) m_state->AddRef();
  }
  ~AsyncResult() override {
    if (m_object) m_object->Release();
    if (m_callback) m_callback->Release();
    if (m_state) m_state->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown, &IID_IMFAsyncResult});
  }
  HRESULT STDMETHODCALLTYPE GetState(IUnknown** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = m_state;
    if (!m_state) return E_POINTER;
    m_state->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStatus() override { return m_status.load(); }
  HRESULT STDMETHODCALLTYPE SetStatus(HRESULT hr) override {
    m_status = hr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetObject(IUnknown** pp) override {
    if (!pp) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    *pp = m_object;
    if (!m_object) return E_POINTER;
    m_object->AddRef();
    return S_OK;
  }
  IUnknown* STDMETHODCALLTYPE GetStateNoAddRef() override { return m_state; }

  IMFAsyncCallback* Callback() const { return m_callback; }
  void SetObject(IUnknown* p) {
    // The new reference is taken before the old one is dropped, so setting the object already held
    // cannot destroy it midway.
    if (p) p->AddRef();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_object) m_object->Release();
    m_object = p;
  }

 private:
  // Guards m_object alone, which SetObject can replace; the callback and state stay as constructed
  // and are read without it.
  std::mutex m_lock;
  IUnknown* m_object;
  IMFAsyncCallback* m_callback;
  IUnknown* m_state;
  std::atomic<HRESULT> m_status{S_OK};
};

// The platform's work queues. As in Wine, the standard queue (also used for
// callbacks that name no queue) runs one callback at a time, in order, on one
// thread; the I/O and multithreaded queues run callbacks in parallel.
class Pool {
 public:
  explicit Pool(int threads) : m_count(threads) {}

  HRESULT Start() {
    // New threads block on this lock at the top of Run until creation is over. If it throws
    // partway, m_stopping makes those already created leave, and they stay in m_threads for Stop
    // to join.
    std::lock_guard<std::mutex> g(m_lock);
    m_stopping = false;
    try {
      for (int i = 0; i < m_count; ++i) m_threads.emplace_back([this] { Run(); });
    } catch (...) {
      m_stopping = true;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void Stop() {
    // The threads are moved out under the lock but joined without it, since Run needs m_lock to
    // drain the items and return.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stopping = true;
      threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& t : threads) {
      // A callback on this pool may itself make the last MFShutdown call; a thread cannot join
      // itself, so it is detached.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

  void Put(AsyncResult* r) {
    std::lock_guard<std::mutex> g(m_lock);
    r->AddRef();
    m_items.push_back(r);
    m_queued.fetch_add(1, std::memory_order_release);
    m_wake.notify_one();
  }

 private:
  const int m_count;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<AsyncResult*> m_items;
  std::vector<std::thread> m_threads;
  bool m_stopping = false;
  // Items put so far, for a thread that spins for the next without the lock.
  std::atomic<uint64_t> m_queued{0};

  void Run() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      // An idle thread first spins outside the lock, then falls back to the condition variable.
      // m_queued only grows, so a put right after the unlock still shows as a change from seen.
      // Another thread may have taken that item, hence the second test in wait.
      if (m_items.empty() && !m_stopping) {
        const uint64_t seen = m_queued.load(std::memory_order_acquire);
        g.unlock();
        SpinUntil([this, seen] { return m_queued.load(std::memory_order_acquire) != seen; });
        g.lock();
      }
      m_wake.wait(g, [this] { return m_stopping || !m_items.empty(); });
      // Work queued before the last MFShutdown still runs.
      if (m_items.empty()) return;
      AsyncResult* r = m_items.front();
      m_items.pop_front();
      // Callbacks run without the lock so that they can put more work and the pool's other threads
      // can take items meanwhile.
      g.unlock();
      if (r->Callback()) r->Callback()->Invoke(r);
      r->Release();
      g.lock();
    }
  }
};

// Counts startups and picks the pool. Two Start calls and one Stop leave m_starts at 1 and the
// threads running; the second Stop brings it to 0 and ends them. Stop joins while holding
// m_startStop but not m_lock, so a callback still draining can call Put and gets MF_E_SHUTDOWN
// instead of blocking.
class WorkQueue {
 public:
  // Start and Stop are serialized with each other; Put only needs m_lock.
  HRESULT Start() {
    std::lock_guard<std::mutex> transition(m_startStop);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_starts++ > 0) return S_OK;
    }
    HRESULT hr = m_serial.Start();
    if (SUCCEEDED(hr)) hr = m_parallel.Start();
    if (FAILED(hr)) {
      m_serial.Stop();
      m_parallel.Stop();
      std::lock_guard<std::mutex> g(m_lock);
      m_starts = 0;
    }
    return hr;
  }

  HRESULT Stop() {
    std::lock_guard<std::mutex> transition(m_startStop);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_starts == 0) return MF_E_SHUTDOWN;
      if (--m_starts > 0) return S_OK;
    }
    m_serial.Stop();
    m_parallel.Stop();
    return S_OK;
  }

  HRESULT Put(DWORD queue, AsyncResult* r) {
    // Held across the pool's Put: Stop needs this lock to bring the count to 0, so an accepted
    // item is in its deque before the pool is told to stop, and still runs.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_starts == 0) return MF_E_SHUTDOWN;
    switch (queue) {
      case MFASYNC_CALLBACK_QUEUE_IO:
      case MFASYNC_CALLBACK_QUEUE_MULTITHREADED:
      case MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION:
        m_parallel.Put(r);
        break;
      default:
        m_serial.Put(r);
        break;
    }
    return S_OK;
  }

  // The queue a callback asks for; the standard one when it names none.
  static DWORD QueueOf(IMFAsyncCallback* cb) {
    DWORD flags = 0, queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
    if (!cb || FAILED(cb->GetParameters(&flags, &queue))) queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
    return queue;
  }

 private:
  std::mutex m_startStop;
  std::mutex m_lock;
  int m_starts = 0;
  Pool m_serial{1};
  Pool m_parallel{4};
};

WorkQueue& Queue() {
  static auto* q = new WorkQueue;  // never destroyed: callbacks may run during exit
  return *q;
}

// Holds events until a consumer takes them, either a blocked GetEvent (m_waiting) or an
// outstanding BeginGetEvent (m_subscriber). At most one of the two exists at a time; a second
// request gets MF_E_MULTIPLE_SUBSCRIBERS. m_lock guards the fields, and each event in m_events
// carries one reference owned by the queue.
class EventQueue : public ComObject<IMFMediaEventQueue> {
 public:
  ~EventQueue() override { Drop(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Query(riid, ppv, {&IID_IUnknown, &IID_IMFMediaEventQueue});
  }

  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::unique_lock<std::mutex> g(m_lock);
    if (m_shutdown) return MF_E_SHUTDOWN;
    if (m_subscriber || m_waiting) return MF_E_MULTIPLE_SUBSCRIBERS;
    if (m_events.empty()) {
      if (flags & MF_EVENT_FLAG_NO_WAIT) return MF_E_NO_EVENTS_AVAILABLE;
      // The wait gives up the lock, so this flag keeps other consumers out until the call has its
      // event.
      m_waiting = true;
      m_changed.wait(g, [this] { return m_shutdown || !m_events.empty(); });
      m_waiting = false;
      if (m_shutdown) return MF_E_SHUTDOWN;
    }
    *pp = m_events.front();
    // The queue's reference passes to the caller, so there is no AddRef or Release here.
    m_events.pop_front();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* cb, IUnknown* state) override {
    if (!cb) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_shutdown) return MF_E_SHUTDOWN;
    if (m_subscriber || m_waiting) return MF_E_MULTIPLE_SUBSCRIBERS;
    auto* r = new (std::nothrow) AsyncResult(nullptr, cb, state);
    if (!r) return E_OUTOFMEMORY;
    m_subscriber = r;
    // An event queued earlier completes this request now, though the callback still runs on its
    // work queue.
    return DeliverLocked();
  }

  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** pp) override {
    if (!result || !pp) return E_POINTER;
    *pp = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_shutdown) return MF_E_SHUTDOWN;
    }
    IUnknown* obj = nullptr;
    if (FAILED(result->GetObject(&obj)) || !obj) return E_FAIL;
    HRESULT hr = obj->QueryInterface(IID_IMFMediaEvent, reinterpret_cast<void**>(pp));
    obj->Release();
    return FAILED(hr) ? E_FAIL : S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueueEvent(IMFMediaEvent* e) override {
    if (!e) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_shutdown) return MF_E_SHUTDOWN;
    e->AddRef();
    m_events.push_back(e);
    // Wakes a blocked GetEvent. In that case m_subscriber is null, so DeliverLocked leaves the
    // event in the deque for it.
    m_changed.notify_all();
    return DeliverLocked();
  }

  HRESULT STDMETHODCALLTYPE QueueEventParamVar(MediaEventType met, REFGUID ext, HRESULT status,
                                               const PROPVARIANT* pv) override {
    IMFMediaEvent* e = nullptr;
    HRESULT hr = MFCreateMediaEvent(met, ext, status, pv, &e);
    if (FAILED(hr)) return hr;
    hr = QueueEvent(e);
    e->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE QueueEventParamUnk(MediaEventType met, REFGUID ext, HRESULT status,
                                               IUnknown* unk) override {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    // pv merely borrows unk: no reference is added for it, so it must not be cleared with
    // PropVariantClear, which would release one.
    pv.vt = VT_UNKNOWN;
    pv.punkVal = unk;
    return QueueEventParamVar(met, ext, status, &pv);
  }

  HRESULT STDMETHODCALLTYPE Shutdown() override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_shutdown) return S_OK;  // a second Shutdown succeeds, as in Wine
    m_shutdown = true;
    // An outstanding BeginGetEvent is dropped without a callback, as Wine's
    // queue does; its callback's reference is released.
    if (m_subscriber) {
      m_subscriber->Release();
      m_subscriber = nullptr;
    }
    for (auto* e : m_events) e->Release();
    m_events.clear();
    m_changed.notify_all();
    return S_OK;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<IMFMediaEvent*> m_events;
  AsyncResult* m_subscriber = nullptr;
  bool m_waiting = false;
  bool m_shutdown = false;

  // Hands the oldest event to the waiting BeginGetEvent, if both exist.
  HRESULT DeliverLocked() {
    if (!m_subscriber || m_events.empty()) return S_OK;
    IMFMediaEvent* e = m_events.front();
    m_events.pop_front();
    m_subscriber->SetObject(e);
    e->Release();
    HRESULT hr = Queue().Put(WorkQueue::QueueOf(m_subscriber->Callback()), m_subscriber);
    // Put added a reference if it took the result, so the event queue gives up its own; clearing
    // m_subscriber admits the next BeginGetEvent.
    m_subscriber->Release();
    m_subscriber = nullptr;
    return hr;
  }

  // Runs from the destructor, when nobody else holds a reference to the queue, so no lock is
  // taken.
  void Drop() {
    for (auto* e : m_events) e->Release();
    m_events.clear();
    if (m_subscriber) m_subscriber->Release();
    m_subscriber = nullptr;
  }
};

}  // namespace

DWORD CallbackQueue(IMFAsyncCallback* pCallback) {
  return WorkQueue::QueueOf(pCallback);
}

HRESULT QueueResult(DWORD queue, IMFAsyncResult* pResult) {
  auto* r = dynamic_cast<AsyncResult*>(pResult);
  if (!r) return E_INVALIDARG;
  return Queue().Put(queue, r);
}

}  // namespace tessel_platform

using namespace tessel_platform;

HRESULT MFStartup(ULONG Version, DWORD) {
  if (Version != MF_VERSION && Version != ((1u << 16) | MF_API_VERSION))
    return MF_E_BAD_STARTUP_VERSION;
  return Queue().Start();
}

HRESULT MFShutdown() {
  // A surplus call makes Stop return MF_E_SHUTDOWN; that result is dropped and the caller gets
  // S_OK.
  Queue().Stop();
  return S_OK;
}

HRESULT MFCreateAsyncResult(IUnknown* obj, IMFAsyncCallback* cb, IUnknown* state,
                            IMFAsyncResult** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  auto* r = new (std::nothrow) AsyncResult(obj, cb, state);
  if (!r) return E_OUTOFMEMORY;
  *pp = r;
  return S_OK;
}

HRESULT MFInvokeCallback(IMFAsyncResult* pResult) {
  auto* r = dynamic_cast<AsyncResult*>(pResult);
  if (!r) return E_INVALIDARG;
  return Queue().Put(WorkQueue::QueueOf(r->Callback()), r);
}

HRESULT MFPutWorkItem(DWORD dwQueue, IMFAsyncCallback* cb, IUnknown* state) {
  if (!cb) return E_INVALIDARG;
  IMFAsyncResult* r = nullptr;
  HRESULT hr = MFCreateAsyncResult(nullptr, cb, state, &r);
  if (FAILED(hr)) return hr;
  hr = QueueResult(dwQueue, r);
  // If the queue took the result it holds its own reference; if it refused, this frees the result
  // together with its hold on cb and state.
  r->Release();
  return hr;
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue** pp) {
  if (!pp) return E_POINTER;
  if (FaultDue(Fault::kEventQueue)) {
    *pp = nullptr;
    return E_OUTOFMEMORY;
  }
  auto* q = new (std::nothrow) EventQueue;
  *pp = q;
  return q ? S_OK : E_OUTOFMEMORY;
}
