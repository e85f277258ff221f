#include "common/clockable.hpp"

#include "common/win32error.hpp"

using TesselCommon::HResultFromLastError;

CLockable::~CLockable() {
  if (m_hMutex) {
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
}

HRESULT CLockable::Init() {
  if (m_hMutex) return S_OK;
  m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  if (!m_hMutex) return HResultFromLastError();
  return S_OK;
}

HRESULT CLockable::Acquire(DWORD waitMs) {
  if (!m_hMutex) return VFW_E_WRONG_STATE;
  DWORD index = 0;
  // With a mutex among the handles the wait's result may be read from the
  // thread's last error: a code left by an earlier call must not turn an
  // acquisition into a failure.
  SetLastError(ERROR_SUCCESS);
  const HRESULT hr = CoWaitForMultipleHandles(0, waitMs, 1, &m_hMutex, &index);
  if (hr == RPC_S_CALLPENDING) return VFW_E_TIMEOUT;
  if (FAILED(hr)) {
    // Messages dispatched during the wait can still set the last error, so a
    // failure may come after the wait took the mutex; no caller releases after
    // a failure, so give that acquisition back here. If the wait did not take
    // it, the release fails harmlessly; a thread that already owned the mutex
    // is granted it again at once, so the release undoes that grant and never
    // the thread's earlier hold.
    ReleaseMutex(m_hMutex);
    return hr;
  }
  // With one handle the only success is owning it (an abandoned mutex too).
  if (!HeldByThisThread()) {
    // A holder that ended without letting go left its depth behind.
    m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    m_depth = 0;
  }
  ++m_depth;
  return S_OK;
}

HRESULT CLockable::Release() {
  if (!m_hMutex) return VFW_E_WRONG_STATE;
  if (HeldByThisThread() && --m_depth == 0) m_owner.store(0, std::memory_order_relaxed);
  if (!ReleaseMutex(m_hMutex)) return HResultFromLastError();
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
