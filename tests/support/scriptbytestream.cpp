/*
 * Serves reads from a byte vector or a fill function and bends each one to the settings a test has
 * made. PlanLocked decides a read's outcome when it starts: Read applies it on the spot, while
 * BeginRead stores it in a ReadOp that is completed at once, by the delay thread, or when
 * ReleaseRead or Close takes it. Complete copies the bytes, moves the position and passes on the
 * result, and EndRead then reports what was delivered. One mutex guards settings, position,
 * pending reads and log; it is not recursive, so it must be free whenever Complete is called.
 */
#include "tests/support/scriptbytestream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace testsupport {

// One BeginRead: what it asked for, what it was planned to deliver, and what
// it delivered. The caller's async result carries it as its object.
class ReadOp : public IUnknown {
 public:
  // The reference count starts at 1 for the creator. BeginRead keeps that reference in its
  // Pending, and Complete or the stream's destructor gives it back.
  ReadOp(const ScriptByteStream* s, BYTE* b, ULONG cb, long long p, ULONG n, HRESULT hr)
      : stream(s), buffer(b), size(cb), pos(p), planned(n), plannedHr(hr) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }

  // Not a counted reference: EndRead compares it with its own stream to turn away results that
  // belong to another one.
  const ScriptByteStream* stream;
  // The caller's memory, written only when the read completes, so it has to stay valid until then.
  BYTE* buffer;
  ULONG size;
  long long pos;
  ULONG planned;
  HRESULT plannedHr;
  // Set by Complete before the callback is run, read by EndRead on whichever thread the callback
  // uses.
  std::atomic<ULONG> delivered{0};
  // Tells reads that wait for the test from delayed ones, since both sit in m_held.
  bool held = false;

 private:
  virtual ~ReadOp() = default;
  std::atomic<ULONG> refs{1};
};

ScriptByteStream::ScriptByteStream(std::vector<uint8_t> data) : m_data(std::move(data)) {}

ScriptByteStream::ScriptByteStream(long long length, Fill fill)
    : m_length(length), m_fill(std::move(fill)) {}

long long ScriptByteStream::SizeLocked() const {
  return m_fill ? m_length : static_cast<long long>(m_data.size());
}

// Needs n > 0 and a range inside the stream: with m_data, indexing at pos == size would be out of
// bounds. Callers skip the call when a read delivers nothing.
void ScriptByteStream::CopyLocked(long long pos, uint8_t* dst, size_t n) const {
  if (m_fill)
    m_fill(pos, dst, n);
  else
    std::memcpy(dst, &m_data[static_cast<size_t>(pos)], n);
}

ScriptByteStream::~ScriptByteStream() {
  {
    // Set under the lock so that the delay thread cannot miss it between testing its wait
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(m_lock);
    m_stopDelays = true;
  }
  m_delayWake.notify_all();
  if (m_delayThread.joinable()) {
    // The last reference may go in a completion on that thread itself.
    if (m_delayThread.get_id() == std::this_thread::get_id())
      m_delayThread.detach();
    else
      m_delayThread.join();
  }
  // Reads never completed are dropped with their callbacks.
  for (auto& p : m_held) {
    p.result->Release();
    p.op->Release();
  }
}

void ScriptByteStream::SetCapabilities(DWORD caps) {
  std::lock_guard<std::mutex> g(m_lock);
  m_caps = caps;
}

void ScriptByteStream::SetLength(Length mode, HRESULT failure) {
  std::lock_guard<std::mutex> g(m_lock);
  m_lengthMode = mode;
  m_lengthFailure = failure;
}

// Planned into reads that start from now on; a read already begun keeps its outcome. A negative
// pos matches no read.
void ScriptByteStream::FailReadsAt(long long pos, HRESULT hr, bool atBegin) {
  std::lock_guard<std::mutex> g(m_lock);
  m_failAt = pos;
  m_failAtHr = hr;
  m_failAtBegin = atBegin;
}

// The count runs from the stream's creation, not from this call: after five reads,
// FailReadsAfter(3) makes the sixth fail already. A negative n switches it off.
void ScriptByteStream::FailReadsAfter(int n, HRESULT hr) {
  std::lock_guard<std::mutex> g(m_lock);
  m_failAfter = n;
  m_failAfterHr = hr;
}

void ScriptByteStream::FailRead(int n, HRESULT hr) {
  std::lock_guard<std::mutex> g(m_lock);
  m_failOne = n;
  m_failOneHr = hr;
}

void ScriptByteStream::SetShortReads(uint32_t maxBytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_shortReads = maxBytes;
}

void ScriptByteStream::ShortenRead(int n, uint32_t maxBytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_shortOne = n;
  m_shortOneBytes = maxBytes;
}

void ScriptByteStream::SetCompletion(Completion mode, DWORD delayMs) {
  std::lock_guard<std::mutex> g(m_lock);
  m_completion = mode;
  m_delayMs = delayMs;
}

void ScriptByteStream::SetDelays(std::vector<DWORD> delaysMs) {
  std::lock_guard<std::mutex> g(m_lock);
  m_delays = std::move(delaysMs);
}

void ScriptByteStream::SetInlineReads(std::function<bool(size_t)> which) {
  std::lock_guard<std::mutex> g(m_lock);
  m_inlineReads = std::move(which);
}

// Unlike the read plans, both values are looked up when a read completes or Close runs, so they
// also affect reads already begun.
void ScriptByteStream::SetOnClose(OnClose mode, HRESULT hr) {
  std::lock_guard<std::mutex> g(m_lock);
  m_onClose = mode;
  m_closeHr = hr;
}

void ScriptByteStream::OfferBuffering(bool offer, HRESULT setParams, HRESULT enable) {
  std::lock_guard<std::mutex> g(m_lock);
  m_offerBuffering = offer;
  m_setParamsHr = setParams;
  m_enableHr = enable;
}

size_t ScriptByteStream::HeldReads() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<size_t>(
      std::count_if(m_held.begin(), m_held.end(), [](const Pending& p) { return p.op->held; }));
}

bool ScriptByteStream::WaitForHeldReads(size_t n, DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  // BeginRead signals after adding to m_held. Delayed reads are not counted here, so waiting for
  // them would time out.
  return m_heldChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(m_held.begin(), m_held.end(),
                                             [](const Pending& p) { return p.op->held; })) >= n;
  });
}

bool ScriptByteStream::ReleaseRead(HRESULT hr) {
  Pending p{};
  {
    std::lock_guard<std::mutex> g(m_lock);
    // New reads are appended, so the first match is the oldest. Delayed reads are passed over and
    // left to their thread.
    auto it =
        std::find_if(m_held.begin(), m_held.end(), [](const Pending& x) { return x.op->held; });
    if (it == m_held.end()) return false;
    p = *it;
    m_held.erase(it);
  }
  // A successful hr does not override a planned failure: Complete then uses the status that
  // PlanLocked chose.
  Complete(p, hr);
  return true;
}

void ScriptByteStream::ReleaseAllReads() {
  // Looks at the list afresh each time, so a read that a callback begins and that becomes held
  // meanwhile is released too.
  while (ReleaseRead()) {
  }
}

std::vector<ScriptByteStream::Call> ScriptByteStream::Log() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_log;
}

std::vector<ScriptByteStream::Call> ScriptByteStream::LogOf(Call::Kind kind) const {
  std::vector<Call> out;
  for (const auto& c : Log())
    if (c.kind == kind) out.push_back(c);
  return out;
}

void ScriptByteStream::ClearLog() {
  std::lock_guard<std::mutex> g(m_lock);
  m_log.clear();
}

bool ScriptByteStream::closed() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_closed;
}

bool ScriptByteStream::buffering_enabled() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bufferingEnabled;
}

MFBYTESTREAM_BUFFERING_PARAMS ScriptByteStream::buffering_params() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_params;
}

// Returns a copy, which outlives a later SetBufferingParams; the pointer inside buffering_params
// does not.
std::vector<MF_LEAKY_BUCKET_PAIR> ScriptByteStream::buffering_buckets() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_buckets;
}

// Both base interfaces derive from IUnknown, so IUnknown is answered through IMFByteStream to give
// one identity pointer.
HRESULT ScriptByteStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMFByteStream)) {
    *ppv = static_cast<IMFByteStream*>(this);
  } else if (IsEqualGUID(riid, IID_IMFByteStreamBuffering)) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_offerBuffering) return E_NOINTERFACE;
    *ppv = static_cast<IMFByteStreamBuffering*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG ScriptByteStream::AddRef() {
  return ++m_cRef;
}

ULONG ScriptByteStream::Release() {
  ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

HRESULT ScriptByteStream::GetCapabilities(DWORD* p) {
  if (!p) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  *p = m_caps;
  return S_OK;
}

HRESULT ScriptByteStream::GetLength(QWORD* p) {
  if (!p) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  m_log.push_back({Call::GetLength, 0, 0, 0, 0, 0});
  // The mode changes only what is reported here. Reads and IsEndOfStream go by the real size, so a
  // stream reporting 0 still delivers its bytes.
  switch (m_lengthMode) {
    case Length::Unknown:
      return m_lengthFailure;
    case Length::Zero:
      *p = 0;
      return S_OK;
    case Length::Known:
      break;
  }
  *p = static_cast<QWORD>(SizeLocked());
  return S_OK;
}

HRESULT ScriptByteStream::SetLength(QWORD) {
  return E_NOTIMPL;
}

HRESULT ScriptByteStream::GetCurrentPosition(QWORD* p) {
  if (!p) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  *p = static_cast<QWORD>(m_pos);
  return S_OK;
}

HRESULT ScriptByteStream::SetCurrentPosition(QWORD pos) {
  std::lock_guard<std::mutex> g(m_lock);
  m_log.push_back({Call::SetCurrentPosition, static_cast<long long>(pos), 0, 0, 0, 0});
  // Keeps m_pos from going negative in the cast. A position past the end is accepted; reads there
  // succeed with 0 bytes.
  if (pos > static_cast<QWORD>(INT64_MAX)) return E_INVALIDARG;
  m_pos = static_cast<long long>(pos);
  return S_OK;
}

HRESULT ScriptByteStream::IsEndOfStream(BOOL* p) {
  if (!p) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  *p = m_pos >= SizeLocked();
  return S_OK;
}

HRESULT ScriptByteStream::PlanLocked(long long pos, ULONG cb, ULONG& n) {
  n = 0;
  // Counted before the checks, so the first read is number 1 and failed reads count too.
  ++m_reads;
  if (m_failAfter >= 0 && m_reads > m_failAfter) return m_failAfterHr;
  if (m_reads == m_failOne) return m_failOneHr;
  // Tests the range asked for, not the shortened one. With m_failAt 100, a read of 4 bytes at 96
  // covers 96 to 99 and passes; one of 5 bytes fails.
  if (m_failAt >= 0 && pos <= m_failAt && m_failAt < pos + static_cast<long long>(cb))
    return m_failAtHr;
  long long size = SizeLocked();
  long long avail = pos < size ? size - pos : 0;
  long long want = cb;
  if (m_shortReads && want > m_shortReads) want = m_shortReads;
  if (m_reads == m_shortOne && want > m_shortOneBytes) want = m_shortOneBytes;
  // The smallest limit wins: 64 bytes asked for at 990 of 1000, with short reads of 32, give
  // min(32, 10) = 10.
  n = static_cast<ULONG>(std::min(want, avail));
  return S_OK;
}

HRESULT ScriptByteStream::Read(BYTE* pb, ULONG cb, ULONG* pcbRead) {
  if (!pb || !pcbRead) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  m_log.push_back({Call::Read, m_pos, cb, 0, 0, 0});
  *pcbRead = 0;
  if (m_closed) return m_closeHr;
  ULONG n = 0;
  HRESULT hr = PlanLocked(m_pos, cb, n);
  if (FAILED(hr)) return hr;
  if (n) CopyLocked(m_pos, pb, n);
  m_pos += n;
  *pcbRead = n;
  return S_OK;
}

HRESULT ScriptByteStream::BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                    IUnknown* punkState) {
  if (!pb || !pCallback) return E_INVALIDARG;
  Pending p{};
  Completion mode;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back({Call::BeginRead, m_pos, cb, 0, 0, 0});
    if (m_closed) return m_closeHr;
    // Fails without a callback. The read counts in m_reads but not in m_beginReads, so the delay
    // and inline patterns do not advance.
    if (m_failAtBegin && m_failAt >= 0 && m_pos <= m_failAt &&
        m_failAt < m_pos + static_cast<long long>(cb)) {
      ++m_reads;
      return m_failAtHr;
    }
    ULONG n = 0;
    // A planned failure is not returned here but travels in the ReadOp to the completion. m_pos
    // stays put until then, so two reads begun back to back start at the same position.
    HRESULT planned = PlanLocked(m_pos, cb, n);
    p.op = new (std::nothrow) ReadOp(this, pb, cb, m_pos, n, planned);
    if (!p.op) return E_OUTOFMEMORY;
    HRESULT hr = MFCreateAsyncResult(p.op, pCallback, punkState, &p.result);
    if (FAILED(hr)) {
      p.op->Release();
      return hr;
    }
    mode = m_completion;
    DWORD delay = m_delayMs;
    if (!m_delays.empty()) {
      // Delays of {0, 20} make reads 0, 2, 4 immediate and reads 1, 3, 5 wait 20 ms.
      delay = m_delays[m_beginReads % m_delays.size()];
      mode = delay > 0 ? Completion::Delayed : Completion::Immediate;
    }
    if (m_inlineReads && m_inlineReads(m_beginReads)) mode = Completion::Inline;
    ++m_beginReads;
    if (mode == Completion::Delayed || mode == Completion::Held) {
      p.op->held = mode == Completion::Held;
      // From here the list owns both references. Whoever removes the entry must complete or
      // release it, exactly once.
      m_held.push_back(p);
      m_heldChanged.notify_all();
    }
    if (mode == Completion::Delayed) {
      try {
        if (!m_delayThread.joinable()) m_delayThread = std::thread([this] { CompleteWhenDue(); });
        // In the order they fall due; reads due at the same time in the
        // order they began.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        m_delayed.insert(std::upper_bound(m_delayed.begin(), m_delayed.end(), due,
                                          [](const auto& t, const Delayed& d) { return t < d.due; }),
                         Delayed{due, p.op});
      } catch (...) {
        // The lock has been held since the push, so the last entry is still this read.
        m_held.pop_back();
        p.result->Release();
        p.op->Release();
        return E_OUTOFMEMORY;
      }
      // The thread may be sleeping towards a later read: if it waits 50 ms and this one is due in
      // 10, it must look at the front again.
      m_delayWake.notify_all();
    }
  }
  // Runs after the lock is dropped. A delayed or held read may already be completed and freed by
  // another thread here, so p is not touched for those modes.
  if (mode == Completion::Immediate) Complete(p, S_OK);
  if (mode == Completion::Inline) Complete(p, S_OK, pCallback);
  return S_OK;
}

// One thread for all delayed reads of the stream, each completed when it
// falls due; it ends with the stream.
void ScriptByteStream::CompleteWhenDue() {
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    m_delayWake.wait(g, [this] { return m_stopDelays || !m_delayed.empty(); });
    if (m_stopDelays) return;
    const Delayed next = m_delayed.front();
    if (std::chrono::steady_clock::now() < next.due) {
      // A read due sooner may come meanwhile: look at the front again.
      m_delayWake.wait_until(g, next.due);
      continue;
    }
    m_delayed.pop_front();
    // A read that Close failed meanwhile is no longer held.
    auto it = std::find_if(m_held.begin(), m_held.end(),
                           [&](const Pending& x) { return x.op == next.op; });
    if (it == m_held.end()) continue;
    // Kept alive while completing, unless it is already ending: then the
    // destructor, waiting for the lock, drops the read with the others.
    ULONG refs = m_cRef.load();
    // Adds a reference only while the count is above zero; a plain increment could revive a stream
    // whose destructor has begun.
    while (refs != 0 && !m_cRef.compare_exchange_weak(refs, refs + 1)) {
    }
    if (refs == 0) return;
    const Pending due = *it;
    m_held.erase(it);
    g.unlock();
    Complete(due, S_OK);
    // The stream may have ended with that reference, here on its own thread.
    if (Release() == 0) return;
    g.lock();
  }
}

// Consumes the two references in p, so the caller must have taken the entry out of m_held first.
void ScriptByteStream::Complete(Pending p, HRESULT forced, IMFAsyncCallback* inlineTo) {
  HRESULT hr = FAILED(forced) ? forced : p.op->plannedHr;
  ULONG n = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Also catches a read that Close could not find in m_held, such as an immediate one on its way
    // here. With LeavePending it delivers its bytes even after Close.
    if (SUCCEEDED(hr) && m_closed && m_onClose == OnClose::FailPending) hr = m_closeHr;
    if (SUCCEEDED(hr)) {
      n = p.op->planned;
      if (n) CopyLocked(p.op->pos, p.op->buffer, n);
      // Set from where the read began, so a seek made while it was pending is overwritten when it
      // succeeds. A failed read leaves the position alone.
      m_pos = p.op->pos + n;
    }
    m_heldChanged.notify_all();
  }
  p.op->delivered = n;
  // Status and byte count must be in place before the callback, which may call EndRead straight
  // away.
  p.result->SetStatus(hr);
  // Counted before the callback is invoked or queued, so the count can run ahead of the callback.
  ++m_completed;
  if (inlineTo)
    inlineTo->Invoke(p.result);
  else
    MFInvokeCallback(p.result);
  p.result->Release();
  p.op->Release();
}

HRESULT ScriptByteStream::EndRead(IMFAsyncResult* pResult, ULONG* pcbRead) {
  if (!pResult || !pcbRead) return E_INVALIDARG;
  *pcbRead = 0;
  IUnknown* obj = nullptr;
  if (FAILED(pResult->GetObject(&obj)) || !obj) return E_INVALIDARG;
  auto* op = static_cast<ReadOp*>(obj);
  // Copies nothing and moves nothing; that happened in Complete. A failed read reports 0 bytes.
  HRESULT hr = op->stream == this ? pResult->GetStatus() : E_INVALIDARG;
  if (SUCCEEDED(hr)) *pcbRead = op->delivered;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back({Call::EndRead, op->pos, *pcbRead, 0, 0, 0});
  }
  obj->Release();
  return hr;
}

HRESULT ScriptByteStream::Write(const BYTE*, ULONG, ULONG*) {
  return E_NOTIMPL;
}
HRESULT ScriptByteStream::BeginWrite(const BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) {
  return E_NOTIMPL;
}
HRESULT ScriptByteStream::EndWrite(IMFAsyncResult*, ULONG*) {
  return E_NOTIMPL;
}

HRESULT ScriptByteStream::Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags,
                               QWORD* pcur) {
  std::lock_guard<std::mutex> g(m_lock);
  long long base = origin == msoCurrent ? m_pos : 0;
  HRESULT hr = S_OK;
  // The overflow test comes first so that the sum is computed only when it fits. From position
  // 100, an offset of -40 gives 60, while -101 is refused and the position stays 100.
  if ((origin != msoBegin && origin != msoCurrent) || (offset > 0 && base > INT64_MAX - offset) ||
      base + offset < 0) {
    hr = E_INVALIDARG;
  } else {
    m_pos = base + offset;
    if (pcur) *pcur = static_cast<QWORD>(m_pos);
  }
  // Logged after the move, so the entry holds the resulting position, or the unchanged one on
  // failure.
  m_log.push_back({Call::Seek, m_pos, 0, offset, flags, static_cast<int>(origin)});
  return hr;
}

HRESULT ScriptByteStream::Flush() {
  return S_OK;
}

HRESULT ScriptByteStream::Close() {
  std::deque<Pending> failing;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back({Call::Close, m_pos, 0, 0, 0, 0});
    m_closed = true;
    // Takes delayed reads as well as held ones. Their entries in m_delayed stay behind, and the
    // delay thread skips them when it no longer finds them in m_held.
    if (m_onClose == OnClose::FailPending) failing.swap(m_held);
    m_heldChanged.notify_all();
  }
  for (auto& p : failing) Complete(p, m_closeHr);
  return S_OK;
}

HRESULT ScriptByteStream::SetBufferingParams(MFBYTESTREAM_BUFFERING_PARAMS* pParams) {
  if (!pParams) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_lock);
  if (FAILED(m_setParamsHr)) return m_setParamsHr;
  m_params = *pParams;
  // Copies the caller's array and then points m_params at the copy, so nothing refers to the
  // caller's memory after the call. A null array gives an empty list whatever cBuckets says.
  m_buckets.assign(pParams->prgBuckets,
                   pParams->prgBuckets + (pParams->prgBuckets ? pParams->cBuckets : 0));
  m_params.prgBuckets = m_buckets.empty() ? nullptr : m_buckets.data();
  return S_OK;
}

HRESULT ScriptByteStream::EnableBuffering(BOOL fEnable) {
  std::lock_guard<std::mutex> g(m_lock);
  if (FAILED(m_enableHr)) return m_enableHr;
  m_bufferingEnabled = fEnable != FALSE;
  return S_OK;
}

HRESULT ScriptByteStream::StopBuffering() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bufferingEnabled = false;
  return S_OK;
}

}  // namespace testsupport
