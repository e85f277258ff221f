#include "common/clockable.hpp"

#include "common/win32error.hpp"

using TesselCommon::HResultFromLastError;

namespace {

// m_state. While there are waiters the lock is never free: its holder hands
// it to them on release (kLocked stays, kHandOff is set and the event with
// it) and one of them takes it, so a newcomer cannot overtake a thread that
// has been waiting.
constexpr uint32_t kLocked = 1;
constexpr uint32_t kHandOff = 2;
constexpr uint32_t kWaiter = 4;

// How often a thread that finds the lock held looks again before it sleeps.
// Holders keep it for microseconds; a sleep costs a kernel wait and the
// holder a signal on release, each a trip to the kernel or, under Wine, to
// its server. About 4,000 pauses are some tens of microseconds.
constexpr int kSpins = 4000;

void Pause() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Spinning only pays when the holder can run meanwhile.
bool SpinningPays() {
  static const bool pays = [] {
    SYSTEM_INFO si = {};
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors > 1;
  }();
  return pays;
}

}  // namespace

CLockable::~CLockable() {
  if (m_hEvent) {
    CloseHandle(m_hEvent);
    m_hEvent = nullptr;
  }
}

HRESULT CLockable::Init() {
  if (m_hEvent) return S_OK;
  m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hEvent) return HResultFromLastError();
  return S_OK;
}

HRESULT CLockable::Acquire(DWORD waitMs) {
  if (!m_hEvent) return VFW_E_WRONG_STATE;
  const DWORD self = GetCurrentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return S_OK;
  }
  uint32_t state = 0;
  if (!m_state.compare_exchange_strong(state, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    const HRESULT hr = AcquireContended(waitMs);
    if (hr != S_OK) return hr;
  }
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
  return S_OK;
}

HRESULT CLockable::AcquireContended(DWORD waitMs) {
  uint32_t state = 0;
  // A thread that spins takes the lock only when it is free, which it never
  // is while others wait: it cannot overtake them, and it joins them as soon
  // as there are any.
  if (SpinningPays()) {
    for (int i = 0; i < kSpins; ++i) {
      state = m_state.load(std::memory_order_relaxed);
      if (state >= kWaiter) break;
      if (!(state & kLocked) &&
          m_state.compare_exchange_weak(state, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return S_OK;
      }
      Pause();
    }
  }

  // Counting itself among the waiters in the same step that finds the lock
  // held is what makes its holder's release hand it over and set the event.
  state = m_state.load(std::memory_order_relaxed);
  for (;;) {
    if (!(state & kLocked)) {
      if (m_state.compare_exchange_weak(state, state | kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return S_OK;
      }
    } else if (m_state.compare_exchange_weak(state, state + kWaiter, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
      break;
    }
  }

  const DWORD start = GetTickCount();
  HRESULT hr = S_OK;
  for (;;) {
    DWORD remaining = INFINITE;
    if (waitMs != INFINITE) {
      const DWORD elapsed = GetTickCount() - start;
      remaining = elapsed < waitMs ? waitMs - elapsed : 0;
    }
    DWORD index = 0;
    // A wait may take its result from the thread's last error once it has
    // its handle; a code left by an earlier call must not read as a failure.
    SetLastError(ERROR_SUCCESS);
    hr = CoWaitForMultipleHandles(0, remaining, 1, &m_hEvent, &index);
    if (FAILED(hr)) break;
    if (TakeHandOff()) return S_OK;
    // The event outlived the hand-off it was set for, which another waiter
    // took, or this one gave up on earlier.
    if (remaining == 0) {
      hr = RPC_S_CALLPENDING;
      break;
    }
  }

  // Leaving the waiters. A hand-off made while this thread was giving up may
  // have been meant for it (its wake-up spent on a failed wait), so it takes
  // it rather than strand the lock: kept at the deadline, passed on after a
  // failure.
  state = m_state.load(std::memory_order_relaxed);
  for (;;) {
    if (state & kHandOff) {
      if (m_state.compare_exchange_weak(state, (state & ~kHandOff) - kWaiter,
                                        std::memory_order_acquire, std::memory_order_relaxed)) {
        if (hr == RPC_S_CALLPENDING) return S_OK;
        Unlock();
        return hr;
      }
    } else if (m_state.compare_exchange_weak(state, state - kWaiter, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
      return hr == RPC_S_CALLPENDING ? VFW_E_TIMEOUT : hr;
    }
  }
}

bool CLockable::TakeHandOff() {
  uint32_t state = m_state.load(std::memory_order_relaxed);
  while (state & kHandOff) {
    if (m_state.compare_exchange_weak(state, (state & ~kHandOff) - kWaiter,
                                      std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void CLockable::Unlock() {
  uint32_t state = m_state.load(std::memory_order_relaxed);
  for (;;) {
    if (state >= kWaiter) {
      if (m_state.compare_exchange_weak(state, state | kHandOff, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        SetEvent(m_hEvent);
        return;
      }
    } else if (m_state.compare_exchange_weak(state, 0, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
}

HRESULT CLockable::Release() {
  if (!m_hEvent) return VFW_E_WRONG_STATE;
  if (!HeldByThisThread()) return HRESULT_FROM_WIN32(ERROR_NOT_OWNER);
  if (--m_depth > 0) return S_OK;
  m_owner.store(0, std::memory_order_relaxed);
  Unlock();
  return S_OK;
}

bool CLockable::HeldByThisThread() const {
  // Only this thread writes its own id here, so a relaxed read is exact.
  return m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

CLockable::ScopedLock::~ScopedLock() {
  Release();
}

HRESULT CLockable::ScopedLock::Acquire(CLockable* pLockable) {
  if (!pLockable) return E_INVALIDARG;
  if (m_pLockable) return VFW_E_WRONG_STATE;
  const HRESULT hr = pLockable->Acquire();
  if (FAILED(hr)) return hr;
  m_pLockable = pLockable;
  return S_OK;
}

HRESULT CLockable::ScopedLock::Release() {
  if (!m_pLockable) return S_FALSE;
  CLockable* const pLockable = m_pLockable;
  m_pLockable = nullptr;
  return pLockable->Release();
}
