// CLockable where only Windows shows the difference: apartments, and a thread
// that ends while it owns the mutex (the stand-in models neither).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/clockable.hpp"

namespace {

class Lockable : public CLockable {};

// The mutex passes to the next waiter instead of blocking the object for good;
// the wait's "abandoned" outcome is an acquisition like any other.
TEST(CLockable, AMutexLeftByAnEndedThreadCanBeAcquired) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  HRESULT hr = E_UNEXPECTED;
  std::thread([&] { hr = lock.Acquire(); }).join();
  ASSERT_EQ(S_OK, hr);
  EXPECT_EQ(S_OK, lock.Acquire(50));
  EXPECT_EQ(S_OK, lock.Release());
}

// A single-threaded apartment waits with a message loop; the outcomes are the
// same as in the multithreaded one.
TEST(CLockable, WaitsTheSameWayInEitherApartment) {
  const DWORD models[] = {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED};
  for (DWORD model : models) {
    SCOPED_TRACE(model == COINIT_APARTMENTTHREADED ? "STA" : "MTA");
    Lockable lock;
    ASSERT_EQ(S_OK, lock.Init());
    std::promise<void> held, done;
    std::thread holder([&] {
      EXPECT_EQ(S_OK, lock.Acquire());
      held.set_value();
      done.get_future().wait();
      EXPECT_EQ(S_OK, lock.Release());
    });
    held.get_future().wait();
    HRESULT timedOut = E_UNEXPECTED, acquired = E_UNEXPECTED;
    std::thread waiter([&] {
      const HRESULT init = CoInitializeEx(nullptr, model);
      EXPECT_EQ(S_OK, init);
      timedOut = lock.Acquire(50);
      done.set_value();
      acquired = lock.Acquire();
      if (SUCCEEDED(acquired)) lock.Release();
      if (SUCCEEDED(init)) CoUninitialize();
    });
    waiter.join();
    holder.join();
    EXPECT_EQ(VFW_E_TIMEOUT, timedOut);
    EXPECT_EQ(S_OK, acquired);
  }
}

}  // namespace
