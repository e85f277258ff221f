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
  const HRESULT hr = CoWaitForMultipleHandles(0, waitMs, 1, &m_hMutex, &index);
  if (hr == RPC_S_CALLPENDING) return VFW_E_TIMEOUT;
  if (FAILED(hr)) return hr;
  // With one handle the only success is owning it (an abandoned mutex too).
  return S_OK;
}

HRESULT CLockable::Release() {
  if (!m_hMutex) return VFW_E_WRONG_STATE;
  if (!ReleaseMutex(m_hMutex)) return HResultFromLastError();
  return S_OK;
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
