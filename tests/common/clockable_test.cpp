// CLockable: a recursive lock with a bounded wait, and its scoped holder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/clockable.hpp"
#include "tests/common/lockholder.hpp"

namespace {

// Short enough to keep the suite fast; only the time-out code is asserted.
constexpr DWORD kShortWaitMs = 50;

class Lockable : public CLockable {};

// Acquire on a thread of its own; on success the lock is released there.
HRESULT AcquireElsewhere(CLockable& lock, DWORD waitMs = kShortWaitMs) {
  HRESULT hr = E_UNEXPECTED;
  std::thread t([&] {
    hr = lock.Acquire(waitMs);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(S_OK, lock.Release());
    }
  });
  t.join();
  return hr;
}

using locktest::Holder;

TEST(CLockable, BeforeInitEveryOperationIsInTheWrongState) {
  Lockable lock;
  EXPECT_EQ(VFW_E_WRONG_STATE, lock.Acquire());
  EXPECT_EQ(VFW_E_WRONG_STATE, lock.Release());

  CLockable::ScopedLock scoped;
  EXPECT_EQ(VFW_E_WRONG_STATE, scoped.Acquire(&lock));
  EXPECT_EQ(S_FALSE, scoped.Release());
}

TEST(CLockable, AnotherThreadHoldingTheLockTimesOut) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  Holder holder(lock);
  ASSERT_EQ(S_OK, holder.acquire_result());
  EXPECT_EQ(VFW_E_TIMEOUT, lock.Acquire(kShortWaitMs));
  EXPECT_EQ(S_OK, holder.Stop());
  EXPECT_EQ(S_OK, lock.Acquire(kShortWaitMs));
  EXPECT_EQ(S_OK, lock.Release());
}

// The production wait, through the holder every method uses.
TEST(CLockable, ScopedLockTimesOutWithTheDefaultWait) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  Holder holder(lock);
  ASSERT_EQ(S_OK, holder.acquire_result());
  CLockable::ScopedLock scoped;
  EXPECT_EQ(VFW_E_TIMEOUT, scoped.Acquire(&lock));
  EXPECT_EQ(S_FALSE, scoped.Release());
  EXPECT_FALSE(lock.HeldByThisThread());
  // Nothing of the wait that failed is left behind.
  EXPECT_EQ(S_OK, holder.Stop());
  EXPECT_EQ(S_OK, scoped.Acquire(&lock));
  EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, scoped.Release());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

TEST(CLockable, OwnerReacquiresRecursivelyAndMustReleaseAsOften) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  EXPECT_FALSE(lock.HeldByThisThread());
  ASSERT_EQ(S_OK, lock.Acquire());
  ASSERT_EQ(S_OK, lock.Acquire());
  EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, lock.Release());
  EXPECT_TRUE(lock.HeldByThisThread());
  bool heldThere = true;
  std::thread([&] { heldThere = lock.HeldByThisThread(); }).join();
  EXPECT_FALSE(heldThere);
  EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, lock.Release());
  EXPECT_FALSE(lock.HeldByThisThread());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
  // One release more than acquisitions: the thread no longer owns it.
  EXPECT_TRUE(FAILED(lock.Release()));
  EXPECT_FALSE(lock.HeldByThisThread());
}

TEST(CLockable, ReleaseByANonOwnerFailsAndLeavesTheOwnerHolding) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_OWNER), lock.Release());

  Holder holder(lock);
  ASSERT_EQ(S_OK, holder.acquire_result());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_OWNER), lock.Release());
  EXPECT_EQ(VFW_E_TIMEOUT, lock.Acquire(kShortWaitMs));
  EXPECT_EQ(S_OK, holder.Stop());
}

TEST(CLockable, InitTwiceLeavesAHeldLockHeld) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  ASSERT_EQ(S_OK, lock.Acquire());
  EXPECT_EQ(S_OK, lock.Init());
  EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, lock.Release());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

// Nothing takes the lock back from a thread that ended holding it (no caller
// does: every hold is a scoped one in a method): the others keep getting the
// time-out, rather than an object left half-changed.
TEST(CLockable, ALockLeftByAnEndedThreadStaysHeld) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  HRESULT hr = E_UNEXPECTED;
  std::thread([&] { hr = lock.Acquire(); }).join();
  ASSERT_EQ(S_OK, hr);
  EXPECT_EQ(VFW_E_TIMEOUT, lock.Acquire(kShortWaitMs));
  EXPECT_FALSE(lock.HeldByThisThread());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_OWNER), lock.Release());
}

// Threads that take the lock (once through the holder, once more recursively)
// update plain data without losing an update; TSan sees any overlap.
TEST(CLockable, SerializesThreadsThatContendForIt) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  constexpr int kThreads = 4, kRounds = 500;
  int counter = 0;
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) {
        CLockable::ScopedLock scoped;
        if (FAILED(scoped.Acquire(&lock)) || FAILED(lock.Acquire())) {
          ++failures;
          continue;
        }
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        lock.Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(kThreads * kRounds, counter);
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

// Many threads hammering the lock with the production wait: none times out
// (no wake-up is lost), and not one update of the plain counter is.
TEST(CLockable, ManyThreadsLoseNoWakeUpAndNoUpdate) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  constexpr int kThreads = 8, kRounds = 100000;
  long long counter = 0;
  std::atomic<int> failures(0);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      started.wait();
      for (int n = 0; n < kRounds; ++n) {
        CLockable::ScopedLock scoped;
        if (FAILED(scoped.Acquire(&lock))) {
          ++failures;
          continue;
        }
        ++counter;
      }
    });
  }
  go.set_value();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(static_cast<long long>(kThreads) * kRounds, counter);
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

TEST(ScopedLock, HoldsForItsScopeAndReleasesOnce) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  {
    CLockable::ScopedLock scoped;
    ASSERT_EQ(S_OK, scoped.Acquire(&lock));
    EXPECT_EQ(VFW_E_TIMEOUT, AcquireElsewhere(lock));
  }
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));

  CLockable::ScopedLock scoped;
  ASSERT_EQ(S_OK, scoped.Acquire(&lock));
  EXPECT_EQ(S_OK, scoped.Release());
  EXPECT_EQ(S_FALSE, scoped.Release());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
}

TEST(ScopedLock, RefusesANullLockAndASecondAcquisition) {
  Lockable lock, other;
  ASSERT_EQ(S_OK, lock.Init());
  ASSERT_EQ(S_OK, other.Init());
  CLockable::ScopedLock scoped;
  EXPECT_EQ(E_INVALIDARG, scoped.Acquire(nullptr));
  ASSERT_EQ(S_OK, scoped.Acquire(&lock));
  EXPECT_EQ(VFW_E_WRONG_STATE, scoped.Acquire(&other));
  EXPECT_EQ(VFW_E_WRONG_STATE, scoped.Acquire(&lock));
  // Neither refusal took a hold: one release frees both.
  EXPECT_EQ(S_OK, scoped.Release());
  EXPECT_EQ(S_OK, AcquireElsewhere(lock));
  EXPECT_EQ(S_OK, AcquireElsewhere(other));
}

// The holder ignores a failing release; it must not retry it later.
TEST(ScopedLock, ReleaseFailureIsReturnedAndTheLockForgotten) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  CLockable::ScopedLock scoped;
  ASSERT_EQ(S_OK, scoped.Acquire(&lock));
  // Give the ownership away behind the holder's back.
  ASSERT_EQ(S_OK, lock.Release());
  EXPECT_TRUE(FAILED(scoped.Release()));
  EXPECT_EQ(S_FALSE, scoped.Release());
}

}  // namespace
