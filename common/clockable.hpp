// The lock every handler and source (with its streams) serializes itself on.
// It is recursive for the owning thread. A free lock is taken and given back
// with atomic operations alone, without a kernel object; a thread that finds
// it held spins briefly, then waits on an event through the COM wait, so a
// single-threaded apartment keeps dispatching calls while it waits.
#ifndef COMMON_CLOCKABLE_HPP
#define COMMON_CLOCKABLE_HPP

#include <atomic>
#include <cstdint>

#include "platform/platform.hpp"

class CLockable {
 public:
  // How long Acquire waits for another thread to let go.
  static constexpr DWORD kWaitMs = 5000;

  virtual ~CLockable();

  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;

  // Creates the event waiters sleep on, once; derived classes call it from
  // their constructors.
  HRESULT Init();

  // VFW_E_TIMEOUT when another thread keeps the lock for waitMs (over the
  // whole wait); a failure of the wait as it came; VFW_E_WRONG_STATE before
  // Init. Every caller but the tests keeps kWaitMs.
  HRESULT Acquire(DWORD waitMs = kWaitMs);
  // HRESULT_FROM_WIN32(ERROR_NOT_OWNER) when the calling thread does not hold
  // the lock.
  HRESULT Release();
  // Whether the calling thread holds the lock (at any depth).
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
  CLockable() : m_hEvent(nullptr) {}

 private:
  // S_OK once the calling thread holds the lock, having found it taken.
  HRESULT AcquireContended(DWORD waitMs);
  // For a thread counted among the waiters: takes a hand-off made to them.
  bool TakeHandOff();
  // Gives the lock to the waiters when there are any, else frees it.
  void Unlock();

  // Auto-reset; set once for each hand-off to the waiters.
  HANDLE m_hEvent;
  // Held (or handed to the waiters), handed to the waiters and not yet taken,
  // and above those two bits the number of threads waiting.
  std::atomic<uint32_t> m_state{0};
  // The holder and its depth: written only by the holder.
  std::atomic<DWORD> m_owner{0};
  DWORD m_depth = 0;
};

#endif  // COMMON_CLOCKABLE_HPP
