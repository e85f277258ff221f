// Events, mutexes, threads and waits; system information, the heap, module
// names and the last-error value.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

// Checks the Win32 kernel calls the program relies on: events, mutexes, thread handles, COM waits,
// last errors, the heap and module names. Waits with a zero time-out act as polls, so a test can
// read the state of an object without blocking. Where a second thread takes part, it writes its
// results into variables of the test, which the test reads only after a join or a wait on an
// event. Handles are closed either by the small owner declared here or by hand, where a test needs
// a plain array or closes early.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  // Two owners of one handle would close it twice, and the second close could hit an unrelated
  // object that had been given the same value.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Both kinds of event go through the same steps. For the auto-reset one the first successful wait
// clears the signal, so the second wait times out; the manual one still reports WAIT_OBJECT_0.
TEST(Events, AutoResetReleasesOneWaitManualStaysSignalled) {
  struct Case {
    BOOL manual;
    DWORD secondWait;
  } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const auto& c : cases) {
    Handle e(CreateEventW(nullptr, c.manual, FALSE, nullptr));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), c.secondWait) << "manual=" << c.manual;
    // The auto-reset event is already clear here, and ResetEvent must succeed all the same; for
    // the manual one this is what ends the signal.
    ASSERT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
  }
  Handle initially(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(initially.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initially.h, 0), WAIT_TIMEOUT);
}

TEST(Events, SetFromAnotherThreadWakesAWaiter) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<bool> set{false};
  std::thread t([&] {
    Sleep(30);
    // Stored before the event is set, so a waiter woken by the signal must see true; a wait that
    // returned too early would find false.
    set = true;
    SetEvent(e.h);
  });
  EXPECT_EQ(WaitForSingleObject(e.h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(set.load());
  t.join();
}

// The events are set in the order 3, 1 to show that the array index decides and not the time of
// signalling: the first wait returns 1 and resets only that event, the next returns 3, and the
// third finds nothing.
TEST(Waits, WaitAnyReportsTheLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE e[4];
  for (auto& h : e) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(e[3]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(4, e, FALSE, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForMultipleObjects(4, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(4, e, TRUE, 0), WAIT_TIMEOUT) << "wait-all needs every one";
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumes nothing";
  for (auto& h : e) CloseHandle(h);
}

TEST(Waits, TimeoutIsHonoured) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(e.h, 100), WAIT_TIMEOUT);
  // Unsigned subtraction stays right even if the tick count wraps between the two readings. The
  // lower bound is under 100 because the tick count advances in coarse steps; the upper one leaves
  // room for a busy machine.
  DWORD elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 80u);
  EXPECT_LT(elapsed, 3000u);
}

TEST(Waits, InvalidHandleFails) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  // Cleared so that the error checked below must come from the second close. No handle may be
  // opened between the two closes, since the system could reuse the value and the second close
  // would then succeed.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h)) << "closed twice";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The main thread acquires the mutex twice, so it takes two releases to free it. Other threads try
// it while the count is two, one and zero, and only the last attempt gets it.
TEST(Mutexes, RecursiveForTheOwnerAndRefusedToOthers) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0) << "recursive for its owner";

  DWORD otherWait = 0;
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  std::thread t([&] {
    otherWait = WaitForSingleObject(m.h, 50);
    otherRelease = ReleaseMutex(m.h);
    // The last error belongs to the calling thread, so it has to be read here, straight after the
    // failed release, and handed over in a variable.
    otherError = GetLastError();
  });
  t.join();
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

  EXPECT_TRUE(ReleaseMutex(m.h));
  std::thread stillOwned([&] { otherWait = WaitForSingleObject(m.h, 0); });
  stillOwned.join();
  EXPECT_EQ(otherWait, WAIT_TIMEOUT) << "one acquisition is still held";
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_FALSE(ReleaseMutex(m.h)) << "no longer owned";

  std::thread nowFree([&] {
    otherWait = WaitForSingleObject(m.h, 0);
    // The thread that acquired the mutex must release it; ending while it still owns it would
    // leave the mutex abandoned.
    otherRelease = ReleaseMutex(m.h);
  });
  nowFree.join();
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
  EXPECT_TRUE(otherRelease);
}

TEST(Mutexes, InitialOwnerAndWaitMultipleAcquires) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD r = 0;
  std::thread t([&] {
    // The event is never signalled, so a result of index 1 can only come from acquiring the mutex.
    HANDLE hs[2] = {e.h, m.h};
    r = WaitForMultipleObjects(2, hs, FALSE, 5000);
    // The waiter now owns the mutex and must release it itself.
    if (r == WAIT_OBJECT_0 + 1) ReleaseMutex(m.h);
  });
  Sleep(30);
  EXPECT_TRUE(ReleaseMutex(m.h));
  t.join();
  EXPECT_EQ(r, WAIT_OBJECT_0 + 1);
  // Plain WAIT_OBJECT_0 also shows that the other thread released the mutex before it ended:
  // otherwise this wait would report WAIT_ABANDONED.
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(Mutexes, ExcludeOtherThreads) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  int shared = 0;  // guarded by m: the thread sanitizer sees through the mutex
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        ASSERT_EQ(WaitForSingleObject(m.h, INFINITE), WAIT_OBJECT_0);
        // Read and write are separate steps, so two threads inside at once could both store the
        // same value. Four threads of 500 rounds give exactly 2000 only if no update is lost.
        int v = shared;
        shared = v + 1;
        ReleaseMutex(m.h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 2000);
}

// The argument is the address of the caller's HANDLE variable, not the handle, so that variable
// must stay alive until the thread has read it. The return value becomes the thread's exit code.
unsigned __stdcall ThreadMain(void* arg) {
  auto* e = static_cast<HANDLE*>(arg);
  WaitForSingleObject(*e, INFINITE);
  return 77;
}

TEST(Threads, BeginThreadExHandleSignalsAtExitWithTheExitCode) {
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  unsigned id = 0;
  auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadMain, &go, 0, &id));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  // The thread is blocked on its event until it is set below, so its handle cannot be signalled
  // yet and the exit code still reads STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 77u);
  CloseHandle(h);
  CloseHandle(go);
}

TEST(Threads, HandleMayBeClosedWhileTheThreadRuns) {
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadMain, &go, 0, nullptr));
  ASSERT_NE(h, nullptr);
  // Closing gives up this reference to the thread and does not stop it; the thread still waits for
  // its event.
  EXPECT_TRUE(CloseHandle(h));
  SetEvent(go);
  Sleep(50);
  CloseHandle(go);
}

TEST(CoWait, ReportsIndexAndCallPendingOnTimeout) {
  // S_FALSE, for a thread that had already initialised COM, counts as success too and must be
  // balanced by CoUninitialize just the same.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  HANDLE e[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                 CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  DWORD index = 99;
  // A time-out is reported as RPC_S_CALLPENDING and not as WAIT_TIMEOUT, and the index arrives
  // through the pointer instead of being added to the result.
  EXPECT_EQ(CoWaitForMultipleHandles(0, 50, 2, e, &index), RPC_S_CALLPENDING);
  SetEvent(e[1]);
  EXPECT_EQ(CoWaitForMultipleHandles(0, 50, 2, e, &index), S_OK);
  EXPECT_EQ(index, 1u);
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  EXPECT_EQ(CoWaitForMultipleHandles(0, 5000, 1, &m.h, &index), S_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(ReleaseMutex(m.h)) << "the wait acquired the mutex";
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, e, nullptr), E_INVALIDARG);
  CloseHandle(e[0]);
  CloseHandle(e[1]);
  CoUninitialize();
}

TEST(System, PageSizeAndAllocationGranularity) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

TEST(System, ProcessHeap) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  auto* p = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  void* empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
  EXPECT_TRUE(HeapFree(heap, 0, empty));
}

// Carries the handshake between the test and its thread: `go` starts the thread's part, and `done`
// is set after `seen` has been written, so the test may read `seen` once that wait succeeds.
struct LastErrorProbe {
  HANDLE go;
  HANDLE done;
  DWORD seen;
};

unsigned __stdcall SetOwnLastError(void* arg) {
  auto* probe = static_cast<LastErrorProbe*>(arg);
  WaitForSingleObject(probe->go, INFINITE);
  SetLastError(5);
  probe->seen = GetLastError();
  SetEvent(probe->done);
  return 0;
}

TEST(System, LastErrorIsPerThread) {
  LastErrorProbe probe{CreateEventW(nullptr, FALSE, FALSE, nullptr),
                       CreateEventW(nullptr, FALSE, FALSE, nullptr), 0};
  auto t =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SetOwnLastError, &probe, 0, nullptr));
  ASSERT_NE(t, nullptr);
  // Only calls that succeed and leave the last error alone between here and
  // the check: creating or joining threads may reset it.
  SetLastError(1234);
  SetEvent(probe.go);
  WaitForSingleObject(probe.done, 5000);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(probe.seen, 5u);
  // The thread signals `done` before it returns, so its end is awaited as well before the handles
  // are closed and the probe leaves the stack.
  WaitForSingleObject(t, 5000);
  CloseHandle(t);
  CloseHandle(probe.go);
  CloseHandle(probe.done);
}

TEST(Modules, FileNameOfTheProgramAndTruncation) {
  WCHAR path[1024];
  // The returned length leaves out the terminator, which is why path[n] must be zero. A result
  // equal to the buffer size would mean a truncated name.
  DWORD n = GetModuleFileNameW(nullptr, path, 1024);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 1024u);
  EXPECT_EQ(path[n], L'\0');
  std::wstring p(path, n);
  EXPECT_NE(p.find(L"platform_conformance"), std::wstring::npos);

  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  WCHAR same[1024];
  EXPECT_EQ(GetModuleFileNameW(self, same, 1024), n);
  EXPECT_EQ(std::wstring(same), p);

  // A truncated name returns the buffer size. Windows (since Vista) also
  // terminates it and sets ERROR_INSUFFICIENT_BUFFER, and so does the stand-in;
  // Wine 8 copies nSize characters unterminated and leaves the last error, so
  // only the common part is checked.
  WCHAR shortBuf[9] = {};
  // The buffer has one zeroed element more than the size passed. Only seven characters are
  // compared, because the eighth may be a terminator or a letter of the name.
  EXPECT_EQ(GetModuleFileNameW(nullptr, shortBuf, 8), 8u);
  EXPECT_EQ(std::wstring(shortBuf, 7), p.substr(0, 7));
}

TEST(Modules, HandleFromAnAddressIsTheImageHoldingIt) {
  HMODULE fromAddress = nullptr;
  // With the from-address flag the name parameter carries an address inside the image, here that
  // of a function in this program. The unchanged-refcount flag means no FreeLibrary is owed.
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThreadMain), &fromAddress));
  EXPECT_EQ(fromAddress, GetModuleHandleW(nullptr)) << "the test program's own code";
  WCHAR a[1024], b[1024];
  ASSERT_GT(GetModuleFileNameW(fromAddress, a, 1024), 0u);
  ASSERT_GT(GetModuleFileNameW(nullptr, b, 1024), 0u);
  EXPECT_EQ(std::wstring(a), std::wstring(b));
}

}  // namespace
