// CLockable against a COM wait that misreports, as its documentation warns it
// may when a mutex is among the handles: once it holds the mutex it takes its
// result from the thread's last error. This program's own definition of the
// wait replaces the stand-in's (native builds only).
#include <gtest/gtest.h>

#include <thread>

#include "common/clockable.hpp"

namespace {

// Set by a test on its own thread: what a message dispatched during the wait
// leaves in the last error.
thread_local DWORD t_errorDuringWait = ERROR_SUCCESS;

}  // namespace

EXTERN_C HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                          const HANDLE* pHandles, LPDWORD lpdwindex) {
  if (!lpdwindex || !pHandles || cHandles == 0) return E_INVALIDARG;
  const DWORD r = WaitForMultipleObjects(cHandles, pHandles,
                                         (dwFlags & COWAIT_WAITALL) ? TRUE : FALSE, dwTimeout);
  if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
  if (r == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
  if (t_errorDuringWait != ERROR_SUCCESS) SetLastError(t_errorDuringWait);
  *lpdwindex = r - WAIT_OBJECT_0;
  return HRESULT_FROM_WIN32(GetLastError());
}

namespace {

class Lockable : public CLockable {};

constexpr DWORD kShortWaitMs = 50;

HRESULT AcquireElsewhere(CLockable& lock) {
  HRESULT hr = E_UNEXPECTED;
  std::thread t([&] {
    hr = lock.Acquire(kShortWaitMs);
    if (SUCCEEDED(hr)) lock.Release();
  });
  t.join();
  return hr;
}

// A code left by an earlier call is not the wait's result.
TEST(CLockableWait, AStaleLastErrorIsNoFailure) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(S_OK, lock.Acquire());
  EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, lock.Release());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

// A failure reported after the wait took the mutex gives that acquisition
// back, and only that one: a hold taken before stays.
TEST(CLockableWait, AFailureAfterTheWaitTookTheMutexLeavesItAsItWas) {
  for (const bool heldBefore : {false, true}) {
    SCOPED_TRACE(heldBefore ? "held once before" : "not held before");
    Lockable lock;
    ASSERT_EQ(S_OK, lock.Init());
    if (heldBefore) {
      ASSERT_EQ(S_OK, lock.Acquire());
    }
    t_errorDuringWait = ERROR_INVALID_FUNCTION;
    const HRESULT hr = lock.Acquire();
    t_errorDuringWait = ERROR_SUCCESS;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), hr);
    if (heldBefore) {
      EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
      EXPECT_EQ(S_OK, lock.Release());
    }
    EXPECT_EQ(S_OK, AcquireElsewhere(lock));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_OWNER), lock.Release());
  }
}

}  // namespace
