// CLockable as the platform sees it. The program puts hooks of its own in
// front of the COM wait and SetEvent: they count the calls the lock makes, and
// on a thread that asks for it the wait misbehaves. Natively the hooks are
// definitions that take the stand-in's place (the stand-in's own are found
// behind them); under Windows they fill the import slots the program's calls
// go through, and the system's own are looked up in their modules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "common/clockable.hpp"
#include "tests/common/lockholder.hpp"

namespace {

typedef HRESULT(WINAPI* WaitFn)(DWORD, DWORD, ULONG, const HANDLE*, LPDWORD);
typedef BOOL(WINAPI* SetEventFn)(HANDLE);

std::atomic<WaitFn> g_realWait{nullptr};
std::atomic<SetEventFn> g_realSetEvent{nullptr};

template <typename Fn>
Fn Real(std::atomic<Fn>& slot, const char* module, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (!fn) {
#ifdef _WIN32
    HMODULE hModule = GetModuleHandleA(module);
    if (!hModule) hModule = LoadLibraryA(module);
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, name)));
#else
    (void)module;
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
#endif
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

// How the wait behaves on the thread that set it.
enum class WaitMode {
  kReal,
  kSpurious,          // reports the event signalled at once, without waiting
  kTimeOutAtOnce,     // reports a time-out at once, without waiting
  kFailAfterWait,     // waits, then reports a failure
  kTimeOutAfterWait,  // waits, then reports a time-out
  kLastErrorResult,   // waits, then takes its result from the last error it began with
};

thread_local WaitMode t_mode = WaitMode::kReal;
// Runs as a wait begins, on the waiting thread.
thread_local void (*t_onWait)(void*) = nullptr;
thread_local void* t_onWaitArg = nullptr;

// The time-outs the waits of a thread were given.
struct WaitLog {
  int count = 0;
  DWORD first = 0;
  DWORD last = 0;
  bool grew = false;
};
thread_local WaitLog t_waits;

std::atomic<int> g_waits{0};
std::atomic<int> g_setEvents{0};
// SetEvent runs on threads of the runtime too, so it counts for one thread by
// its id rather than in thread-local storage.
std::atomic<DWORD> g_watched{0};
std::atomic<int> g_watchedSetEvents{0};

HRESULT WINAPI HookedWait(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles, const HANDLE* pHandles,
                          LPDWORD lpdwindex) {
  // First of all: under Windows a thread-local read may go through
  // TlsGetValue, which resets it.
  const DWORD errorBefore = GetLastError();
  ++g_waits;
  WaitLog& log = t_waits;
  if (log.count == 0) log.first = dwTimeout;
  if (log.count > 0 && dwTimeout > log.last) log.grew = true;
  log.last = dwTimeout;
  ++log.count;
  if (t_onWait) t_onWait(t_onWaitArg);
  switch (t_mode) {
    case WaitMode::kSpurious:
      *lpdwindex = 0;
      return S_OK;
    case WaitMode::kTimeOutAtOnce:
      return RPC_S_CALLPENDING;
    default:
      break;
  }
  const HRESULT hr = Real(g_realWait, "ole32.dll", "CoWaitForMultipleHandles")(
      dwFlags, dwTimeout, cHandles, pHandles, lpdwindex);
  if (FAILED(hr)) return hr;
  switch (t_mode) {
    case WaitMode::kFailAfterWait:
      return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
    case WaitMode::kTimeOutAfterWait:
      return RPC_S_CALLPENDING;
    case WaitMode::kLastErrorResult:
      return HRESULT_FROM_WIN32(errorBefore);
    default:
      return hr;
  }
}

BOOL WINAPI HookedSetEvent(HANDLE hEvent) {
  ++g_setEvents;
  if (GetCurrentThreadId() == g_watched.load()) ++g_watchedSetEvents;
  return Real(g_realSetEvent, "kernel32.dll", "SetEvent")(hEvent);
}

}  // namespace

#ifdef _WIN32
// The slots the import library would fill; defined here, the library's are
// never linked in.
#if defined(__i386__)
#define TESSEL_IMPORT_SLOT(name, stack) "__imp__" name "@" stack
#else
#define TESSEL_IMPORT_SLOT(name, stack) "__imp_" name
#endif
extern "C" {
WaitFn tessel_waitSlot __asm__(TESSEL_IMPORT_SLOT("CoWaitForMultipleHandles", "20")) = HookedWait;
SetEventFn tessel_setEventSlot __asm__(TESSEL_IMPORT_SLOT("SetEvent", "4")) = HookedSetEvent;
}
#else
EXTERN_C HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                          const HANDLE* pHandles, LPDWORD lpdwindex) {
  return HookedWait(dwFlags, dwTimeout, cHandles, pHandles, lpdwindex);
}
EXTERN_C BOOL SetEvent(HANDLE hEvent) {
  return HookedSetEvent(hEvent);
}
#endif

namespace {

class Lockable : public CLockable {};

constexpr DWORD kShortWaitMs = 50;

// What the calling thread asked of the platform.
struct Calls {
  int waits;
  int setEvents;
  bool operator==(const Calls& o) const { return waits == o.waits && setEvents == o.setEvents; }
};

void PrintTo(const Calls& c, std::ostream* os) {
  *os << c.waits << " waits, " << c.setEvents << " SetEvent calls";
}

class WatchThisThread {
 public:
  WatchThisThread() {
    g_watched = GetCurrentThreadId();
    g_watchedSetEvents = 0;
    m_waitsBefore = t_waits.count;
  }
  ~WatchThisThread() { g_watched = 0; }
  Calls calls() const { return {t_waits.count - m_waitsBefore, g_watchedSetEvents.load()}; }

 private:
  int m_waitsBefore;
};

// A free lock is taken and given back by this thread with no call to the
// platform.
void ExpectFreeAndTakenWithoutTheKernel(CLockable& lock) {
  WatchThisThread watch;
  EXPECT_EQ(S_OK, lock.Acquire(kShortWaitMs));
  EXPECT_EQ(S_OK, lock.Release());
  EXPECT_EQ((Calls{0, 0}), watch.calls());
}

using locktest::Holder;

// A t_onWait that tells, at the first wait only, that the thread is waiting.
void AnnounceWaiting(void* pPromise) {
  auto* p = static_cast<std::promise<void>*>(pPromise);
  if (p) p->set_value();
  t_onWaitArg = nullptr;
}

// The lock held by another thread until this one waits for it (its first
// wait), then let go there. Construct it on the thread that will wait.
class HeldUntilThisThreadWaits {
 public:
  explicit HeldUntilThisThreadWaits(CLockable& lock)
      : m_holder(lock), m_releaser([this] {
          m_waiting.get_future().wait();
          m_holder.Stop();
        }) {
    t_onWait = AnnounceWaiting;
    t_onWaitArg = &m_waiting;
  }
  ~HeldUntilThisThreadWaits() {
    t_onWait = nullptr;
    // A thread that never waited lets the holder go here.
    if (t_onWaitArg == &m_waiting) {
      t_onWaitArg = nullptr;
      m_waiting.set_value();
    }
    m_releaser.join();
  }

  HeldUntilThisThreadWaits(const HeldUntilThisThreadWaits&) = delete;
  HeldUntilThisThreadWaits& operator=(const HeldUntilThisThreadWaits&) = delete;

  HRESULT acquire_result() const { return m_holder.acquire_result(); }

 private:
  Holder m_holder;
  std::promise<void> m_waiting;
  std::thread m_releaser;
};

TEST(CLockableWait, AFreeLockTakesNoKernelObjectAndAContendedOneDoes) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  {
    WatchThisThread watch;
    for (int i = 0; i < 1000; ++i) {
      CLockable::ScopedLock scoped;
      ASSERT_EQ(S_OK, scoped.Acquire(&lock));
      ASSERT_EQ(S_OK, lock.Acquire());
      ASSERT_TRUE(lock.HeldByThisThread());
      ASSERT_EQ(S_OK, lock.Release());
    }
    EXPECT_EQ((Calls{0, 0}), watch.calls());
  }

  // The hooks do see the lock once it has to wait: the waiter waits, and the
  // holder sets the event as it hands the lock over.
  const int waitsBefore = g_waits, setEventsBefore = g_setEvents;
  {
    HeldUntilThisThreadWaits held(lock);
    ASSERT_EQ(S_OK, held.acquire_result());
    EXPECT_EQ(S_OK, lock.Acquire());
    EXPECT_EQ(S_OK, lock.Release());
  }
  EXPECT_LE(1, g_waits - waitsBefore);
  EXPECT_LE(1, g_setEvents - setEventsBefore);
  ExpectFreeAndTakenWithoutTheKernel(lock);
}

// Waiters that give up at once or within a millisecond, racing hand-offs to
// others that wait as long as it takes: every acquisition is exclusive, the
// patient ones all get the lock, and it ends free with no waiter left counted.
TEST(CLockableWait, WaitersThatGiveUpLeaveTheLockAsItWas) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  constexpr int kThreads = 8, kRounds = 2000;
  int counter = 0;
  std::atomic<int> acquired{0}, timedOut{0}, otherFailures{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      for (int n = 0; n < kRounds; ++n) {
        const bool patient = i % 2 == 0;
        const HRESULT hr = lock.Acquire(patient ? CLockable::kWaitMs : DWORD(n % 2));
        if (hr == VFW_E_TIMEOUT && !patient) {
          ++timedOut;
          continue;
        }
        if (hr != S_OK) {
          ++otherFailures;
          continue;
        }
        ++counter;
        ++acquired;
        lock.Release();
      }
    });
  }
  go.set_value();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, otherFailures);
  EXPECT_EQ(kThreads * kRounds, acquired + timedOut);
  EXPECT_EQ(acquired, counter);
  EXPECT_FALSE(lock.HeldByThisThread());
  ExpectFreeAndTakenWithoutTheKernel(lock);
}

// Wake-ups that come to nothing (the event left set by a hand-off another
// waiter took) do not restart the time-out: each wait gets what is left of
// it, and the last none.
TEST(CLockableWait, TheTimeOutBoundsTheWholeWait) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  Holder holder(lock);
  ASSERT_EQ(S_OK, holder.acquire_result());
  t_mode = WaitMode::kSpurious;
  t_waits = WaitLog();
  const HRESULT hr = lock.Acquire(kShortWaitMs);
  t_mode = WaitMode::kReal;
  EXPECT_EQ(VFW_E_TIMEOUT, hr);
  EXPECT_FALSE(lock.HeldByThisThread());
  EXPECT_LT(1, t_waits.count);
  EXPECT_GE(kShortWaitMs, t_waits.first);
  EXPECT_FALSE(t_waits.grew);
  EXPECT_EQ(0u, t_waits.last);
  holder.Stop();
  ExpectFreeAndTakenWithoutTheKernel(lock);
}

// A waiter whose wait ends badly just as the lock is handed to the waiters:
// the wake-up it spent is not lost for a second waiter, which gets the lock,
// and no one is left counted as waiting. The second waiter is held back from
// its wait until the first is done, so the first is the one woken.
TEST(CLockableWait, AWaiterThatGivesUpAtTheHandOffDoesNotStrandIt) {
  struct Row {
    const char* name;
    WaitMode mode;
    HRESULT first;  // what the first waiter's Acquire returns
    // The first waiter has given up before the holder lets go (its wait does
    // not wait): the hand-off waits for that, or the waiter might still be
    // leaving when it comes, and take it.
    bool doneBeforeHandOff;
  } const rows[] = {
      {"a failure after the wake-up", WaitMode::kFailAfterWait,
       HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), false},
      // The lock was handed over by then: the waiter has it.
      {"a time-out after the wake-up", WaitMode::kTimeOutAfterWait, S_OK, false},
      {"a time-out before it", WaitMode::kTimeOutAtOnce, VFW_E_TIMEOUT, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lockable lock;
    ASSERT_EQ(S_OK, lock.Init());
    Holder holder(lock);
    ASSERT_EQ(S_OK, holder.acquire_result());

    std::promise<void> firstWaiting, secondWaiting, firstDone;
    std::shared_future<void> firstDoneFuture = firstDone.get_future().share();
    HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED;
    bool firstHeld = false;
    std::thread firstWaiter([&] {
      t_mode = row.mode;
      t_onWait = AnnounceWaiting;
      t_onWaitArg = &firstWaiting;
      first = lock.Acquire();
      firstHeld = lock.HeldByThisThread();
      if (SUCCEEDED(first)) lock.Release();
      firstDone.set_value();
    });
    firstWaiting.get_future().wait();

    struct Hold {
      std::promise<void>* announce;
      std::shared_future<void>* until;
    } hold{&secondWaiting, &firstDoneFuture};
    std::thread secondWaiter([&] {
      t_onWait = [](void* pArg) {
        auto* h = static_cast<Hold*>(pArg);
        if (!h) return;
        h->announce->set_value();
        h->until->wait();
        t_onWaitArg = nullptr;
      };
      t_onWaitArg = &hold;
      second = lock.Acquire();
      if (SUCCEEDED(second)) lock.Release();
    });
    secondWaiting.get_future().wait();
    if (row.doneBeforeHandOff) firstDoneFuture.wait();
    holder.Stop();
    firstWaiter.join();
    secondWaiter.join();

    EXPECT_EQ(row.first, first);
    EXPECT_EQ(first == S_OK, firstHeld);
    EXPECT_EQ(S_OK, second);
    ExpectFreeAndTakenWithoutTheKernel(lock);
  }
}

// A wait that reads its result from the thread's last error: a code left by
// an earlier call does not fail an acquisition, free or contended.
TEST(CLockableWait, AStaleLastErrorIsNoFailure) {
  Lockable lock;
  ASSERT_EQ(S_OK, lock.Init());
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(S_OK, lock.Acquire());
  EXPECT_EQ(S_OK, lock.Release());

  HRESULT hr = E_UNEXPECTED;
  {
    HeldUntilThisThreadWaits held(lock);
    ASSERT_EQ(S_OK, held.acquire_result());
    t_mode = WaitMode::kLastErrorResult;
    SetLastError(ERROR_ACCESS_DENIED);
    hr = lock.Acquire();
    t_mode = WaitMode::kReal;
  }
  EXPECT_EQ(S_OK, hr);
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(S_OK, lock.Release());
  }
  ExpectFreeAndTakenWithoutTheKernel(lock);
}

}  // namespace
