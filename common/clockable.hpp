// The mutex every handler and source (with its streams) serializes itself on.
// It is recursive for the owning thread, and a waiter pumps COM messages, so a
// single-threaded apartment keeps dispatching calls while it waits.
#ifndef COMMON_CLOCKABLE_HPP
#define COMMON_CLOCKABLE_HPP

#include <atomic>

#include "platform/platform.hpp"

class CLockable {
 public:
  // How long Acquire waits for another thread to let go.
  static constexpr DWORD kWaitMs = 5000;

  virtual ~CLockable();

  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;

  // Creates the mutex once; derived classes call it from their constructors.
  HRESULT Init();

  // VFW_E_TIMEOUT when another thread keeps the mutex for waitMs;
  // VFW_E_WRONG_STATE before Init. Every caller but the tests keeps kWaitMs.
  HRESULT Acquire(DWORD waitMs = kWaitMs);
  HRESULT Release();
  // Whether the calling thread holds the mutex (at any depth).
  bool HeldByThisThread() const;

  class ScopedLock {
   public:
    ScopedLock() : m_pLockable(nullptr) {}
    ~ScopedLock();

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Holds pLockable on success. A holder that already holds something
    // refuses (VFW_E_WRONG_STATE): taking a second lock would orphan the first.
    HRESULT Acquire(CLockable* pLockable);
    // S_FALSE when nothing is held; the lockable is forgotten even when its
    // release fails, so the destructor never releases twice.
    HRESULT Release();

   private:
    CLockable* m_pLockable;
  };

 protected:
  CLockable() : m_hMutex(nullptr) {}

 private:
  HANDLE m_hMutex;
  // The holder and its depth: written only by the holder, with the mutex.
  std::atomic<DWORD> m_owner{0};
  DWORD m_depth = 0;
};

#endif  // COMMON_CLOCKABLE_HPP
