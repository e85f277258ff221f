// CLockable where only Windows shows the difference: apartments and their
// message loops (the stand-in models neither).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/clockable.hpp"

namespace {

class Lockable : public CLockable {};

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

constexpr UINT kPing = WM_APP + 1;

// What the waiter's window saw, on the waiter's own thread.
struct Seen {
  bool waiting = false;  // set by the waiter just before it asks for the lock
  int pingsWhileWaiting = 0;
  int pingsOtherwise = 0;
  HANDLE hLetGo = nullptr;  // set once the window has seen a ping
};

LRESULT CALLBACK PingWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kPing) return DefWindowProcW(hwnd, msg, wParam, lParam);
  auto* pSeen = reinterpret_cast<Seen*>(lParam);
  ++(pSeen->waiting ? pSeen->pingsWhileWaiting : pSeen->pingsOtherwise);
  SetEvent(pSeen->hLetGo);
  return 0;
}

// A waiter in a single-threaded apartment dispatches the messages sent to its
// windows while the lock is held elsewhere: the holder lets go only once the
// waiter's window has handled a message sent to it during the wait, so a wait
// that did not pump would end in the time-out. (Wine's wait delivers sent
// messages, and leaves posted ones to the thread's own loop.)
TEST(CLockable, AWaiterInASingleThreadedApartmentDispatchesMessages) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  Seen seen;
  seen.hLetGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, seen.hLetGo);

  std::promise<void> held;
  std::thread holder([&] {
    EXPECT_EQ(S_OK, lock.Acquire());
    held.set_value();
    WaitForSingleObject(seen.hLetGo, INFINITE);
    EXPECT_EQ(S_OK, lock.Release());
  });
  held.get_future().wait();

  std::promise<HWND> window;
  HRESULT acquired = E_UNEXPECTED;
  std::thread waiter([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(S_OK, init);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PingWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TesselLockPing";
    const ATOM atom = RegisterClassW(&wc);
    EXPECT_NE(0, atom);
    HWND hwnd = CreateWindowExW(0, L"TesselLockPing", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
    EXPECT_NE(nullptr, hwnd);
    seen.waiting = true;
    window.set_value(hwnd);
    acquired = lock.Acquire();
    seen.waiting = false;
    // Whatever came of the wait, the holder must end.
    SetEvent(seen.hLetGo);
    if (SUCCEEDED(acquired)) lock.Release();
    if (hwnd) DestroyWindow(hwnd);
    if (atom) UnregisterClassW(L"TesselLockPing", wc.hInstance);
    if (SUCCEEDED(init)) CoUninitialize();
  });
  const HWND hwnd = window.get_future().get();
  if (hwnd) {
    EXPECT_TRUE(SendNotifyMessageW(hwnd, kPing, 0, reinterpret_cast<LPARAM>(&seen)));
  }
  waiter.join();
  holder.join();
  CloseHandle(seen.hLetGo);

  EXPECT_EQ(S_OK, acquired);
  EXPECT_EQ(1, seen.pingsWhileWaiting);
  EXPECT_EQ(0, seen.pingsOtherwise);
}

}  // namespace
