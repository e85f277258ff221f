// Kernel objects, waits, threads, the heap, modules and COM helpers.
//
// All kernel objects share one lock and one condition variable: a wait on
// several objects must test and acquire them atomically, and signals are rare
// enough that waking every waiter costs nothing that matters here.
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/native/faults.hpp"
#include "platform/native/internal.hpp"
#include "platform/native/native.hpp"

namespace {

enum class Kind { Event, Mutex, Thread };

// One struct serves the three kinds, and a HANDLE is a pointer to it. Only the fields under its
// own kind's heading have a meaning.
struct KObject {
  explicit KObject(Kind k) : kind(k) {}
  Kind kind;
  // Starts with the reference of the handle; each wait in progress and a running thread add their
  // own.
  int refs = 1;  // under g_lock
  // Event
  bool manual = false;
  bool state = false;
  // Mutex
  DWORD owner = 0;
  // How many acquisitions the owner still has to release.
  unsigned recursion = 0;
  // Thread
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
};

// Never destroyed: threads may still wait on them when the process exits
// (destroying a condition variable with waiters blocks the exit).
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
// Moves (under g_lock) whenever an object may have become signalled, so that
// a waiter can spin on it without the lock.
std::atomic<uint64_t> g_signals{0};

// Called with g_lock held, after the object has changed. The counter reaches waiters that are
// spinning, the notification those that are blocked. Since one condition variable serves every
// object, waking a single waiter could pick one that waits for something else.
void Signal() {
  g_signals.fetch_add(1, std::memory_order_release);
  g_changed.notify_all();
}
// The open handles; access needs g_lock.
std::unordered_set<KObject*>& Handles() {
  static auto* p = new std::unordered_set<KObject*>;  // never destroyed: threads may outlive main
  return *p;
}

thread_local DWORD t_lastError = 0;
// 0 until the thread has an id, which GetCurrentThreadId assigns on first use.
thread_local DWORD t_threadId = 0;
// Ids run 256, 260, 264 and so on, which leaves 0 to mean a mutex without an owner.
std::atomic<DWORD> g_nextThreadId{0x100};

// Needs g_lock. The pointer is looked up by value before anything is read through it, so a closed
// or made-up handle gives null.
KObject* Lookup(HANDLE h) {
  auto* p = static_cast<KObject*>(h);
  return Handles().count(p) ? p : nullptr;
}

// Needs g_lock, as the count is a plain int.
void Unref(KObject* p) {
  if (--p->refs == 0) delete p;
}

HANDLE Register(KObject* p) {
  std::lock_guard<std::mutex> g(g_lock);
  Handles().insert(p);
  return p;
}

bool Signalled(const KObject* p, DWORD tid) {
  switch (p->kind) {
    case Kind::Event:
      return p->state;
    case Kind::Mutex:
      // A mutex also counts as signalled for the thread that owns it, which is what lets that
      // thread take it again.
      return p->owner == 0 || p->owner == tid;
    case Kind::Thread:
      return p->done;
  }
  return false;
}

// To be called under the same hold of g_lock in which Signalled was true. An auto-reset event is
// used up by this one waiter, while a manual event and a finished thread stay signalled.
void Acquire(KObject* p, DWORD tid) {
  if (p->kind == Kind::Event && !p->manual) p->state = false;
  if (p->kind == Kind::Mutex) {
    p->owner = tid;
    ++p->recursion;
  }
}

}  // namespace

namespace tessel_platform {

// Each wchar_t is taken as a whole code point, and surrogate pairs are not joined. U+20AC, for
// example, falls in the three-byte range and becomes E2 82 AC.
std::string Narrow(const wchar_t* s) {
  std::string out;
  if (!s) return out;
  for (; *s; ++s) {
    uint32_t c = static_cast<uint32_t>(*s);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring Widen(const char* s) {
  std::wstring out;
  if (!s) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Strips the length marker from the lead byte: for E2, extra is 2, the mask is 0x0F and 2
    // remains. The bytes 82 and AC then make it 0x82 and 0x20AC.
    if (extra) c &= 0x3F >> extra;
    // Stops at a byte that is not a continuation, the terminating zero included, so a sequence cut
    // short does not read past the end of the string.
    for (; extra > 0 && (*p & 0xC0) == 0x80; --extra) c = (c << 6) | (*p++ & 0x3F);
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace tessel_platform

// --- last error, time --------------------------------------------------------

DWORD GetLastError() {
  return t_lastError;
}
void SetLastError(DWORD dwErrCode) {
  t_lastError = dwErrCode;
}

void Sleep(DWORD ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD GetTickCount() {
  using namespace std::chrono;
  // The cast wraps after 2^32 ms, about 49.7 days, so compare times by unsigned subtraction.
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- events and mutexes ------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName) {
    // Named objects are shared between processes; nothing here needs them.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An injected fault gives the same null as a failed allocation, so both take the error path
  // below.
  auto* p = tessel_platform::FaultDue(tessel_platform::Fault::kEvent) ? nullptr
                                                                      : new (std::nothrow)
                                                                            KObject(Kind::Event);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // No lock is needed yet: other threads cannot know the object before Register.
  p->manual = bManualReset != FALSE;
  p->state = bInitialState != FALSE;
  SetLastError(ERROR_SUCCESS);
  return Register(p);
}

static BOOL SetEventState(HANDLE h, bool state) {
  std::lock_guard<std::mutex> g(g_lock);
  KObject* p = Lookup(h);
  if (!p || p->kind != Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  p->state = state;
  // Clearing an event cannot end a wait, so only setting it wakes the waiters.
  if (state) Signal();
  return TRUE;
}

BOOL SetEvent(HANDLE hEvent) {
  return SetEventState(hEvent, true);
}
BOOL ResetEvent(HANDLE hEvent) {
  return SetEventState(hEvent, false);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* p = tessel_platform::FaultDue(tessel_platform::Fault::kMutex) ? nullptr
                                                                      : new (std::nothrow)
                                                                            KObject(Kind::Mutex);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Counts as a first acquisition, so the creator has to release it once.
  if (bInitialOwner) {
    p->owner = GetCurrentThreadId();
    p->recursion = 1;
  }
  SetLastError(ERROR_SUCCESS);
  return Register(p);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  DWORD tid = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(g_lock);
  KObject* p = Lookup(hMutex);
  if (!p || p->kind != Kind::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // This also refuses to release a free mutex, whose owner is 0.
  if (p->owner != tid) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the release that matches the first acquisition frees the mutex; inner ones just lower the
  // count.
  if (--p->recursion == 0) {
    p->owner = 0;
    Signal();
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  std::lock_guard<std::mutex> g(g_lock);
  KObject* p = Lookup(hObject);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The handle is invalid from here on, but the object lives until waits in progress and a running
  // thread have dropped their references.
  Handles().erase(p);
  Unref(p);
  return TRUE;
}

// --- waits -------------------------------------------------------------------

// Abandoned mutexes (owner thread ended while holding one) are not tracked: the
// module never lets a thread end with its lock held.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD ms) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const DWORD tid = GetCurrentThreadId();
  KObject* objs[MAXIMUM_WAIT_OBJECTS];
  // Held from the lookup to the end except while spinning or blocked, so testing and acquiring
  // form one step.
  std::unique_lock<std::mutex> g(g_lock);
  for (DWORD i = 0; i < nCount; ++i) {
    objs[i] = Lookup(lpHandles[i]);
    if (!objs[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // The objects stay alive while we wait, even if their handles are closed.
  for (DWORD i = 0; i < nCount; ++i) ++objs[i]->refs;
  // For INFINITE this value is not used; both places that read the deadline check for INFINITE
  // first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  DWORD result = WAIT_TIMEOUT;
  bool bSpun = false;
  for (;;) {
    if (bWaitAll) {
      bool all = true;
      // Nothing is acquired until all the objects are signalled at once, so a blocked wait does
      // not hold some of them.
      for (DWORD i = 0; i < nCount && all; ++i) all = Signalled(objs[i], tid);
      if (all) {
        for (DWORD i = 0; i < nCount; ++i) Acquire(objs[i], tid);
        result = WAIT_OBJECT_0;
        break;
      }
    } else {
      // If several are signalled, the lowest index wins and only that object is acquired.
      DWORD i = 0;
      while (i < nCount && !Signalled(objs[i], tid)) ++i;
      if (i < nCount) {
        Acquire(objs[i], tid);
        result = WAIT_OBJECT_0 + i;
        break;
      }
    }
    // Reached with 0 either for a pure poll or for the last look after a timeout.
    if (ms == 0) break;
    if (!bSpun) {
      // Once per wait, before blocking: the signal often comes within
      // microseconds from a thread that is running.
      bSpun = true;
      // Read while g_lock is still held, after the test above failed. A signal given from then on
      // changes the counter and ends the spin.
      const uint64_t seen = g_signals.load(std::memory_order_acquire);
      g.unlock();
      // The spin lasts no longer than the time left. If the deadline has already passed the limit
      // is negative, and SpinUntil gives up at its first look at the clock.
      const auto limit = ms == INFINITE ? tessel_platform::kSpin
                                        : std::min<std::chrono::microseconds>(
                                              tessel_platform::kSpin,
                                              std::chrono::duration_cast<std::chrono::microseconds>(
                                                  deadline - std::chrono::steady_clock::now()));
      tessel_platform::SpinUntil(
          [seen] { return g_signals.load(std::memory_order_acquire) != seen; }, limit);
      g.lock();
      // Tests the objects again under the lock whether or not the spin saw a signal, so one that
      // came meanwhile is not slept through.
      continue;
    }
    if (ms == INFINITE) {
      // The wait gives up g_lock while blocked. Waking proves nothing about these objects, as any
      // signal wakes every waiter, so the loop tests them again.
      g_changed.wait(g);
    } else if (g_changed.wait_until(g, deadline) == std::cv_status::timeout) {
      ms = 0;  // one last look, then time out
    }
  }
  // Still under g_lock. This may delete an object whose handle was closed during the wait.
  for (DWORD i = 0; i < nCount; ++i) Unref(objs[i]);
  return result;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD ms) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, ms);
}

HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                 const HANDLE* pHandles, LPDWORD lpdwindex) {
  if (!lpdwindex || !pHandles || cHandles == 0) return E_INVALIDARG;
  // There are no apartments to pump messages for: this is a plain wait.
  DWORD r = WaitForMultipleObjects(cHandles, pHandles, (dwFlags & COWAIT_WAITALL) ? TRUE : FALSE,
                                   dwTimeout);
  // The index is written only on success, so the caller must check the result before reading it.
  if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
  if (r == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
  *lpdwindex = r;
  return S_OK;
}

// --- threads -----------------------------------------------------------------

DWORD GetCurrentThreadId() {
  // Serves threads that _beginthreadex did not start, such as the main one; the others have their
  // id set before their function runs.
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(4);
  return t_threadId;
}

uintptr_t _beginthreadex(void*, unsigned, _beginthreadex_proc_type start, void* arg,
                         unsigned initflag, unsigned* thrdaddr) {
  if (!start || (initflag & CREATE_SUSPENDED)) {
    // Suspended creation is not offered: nothing here resumes threads.
    errno = EINVAL;
    return 0;
  }
  if (tessel_platform::FaultDue(tessel_platform::Fault::kThread)) {
    errno = EAGAIN;
    return 0;
  }
  auto* p = new (std::nothrow) KObject(Kind::Thread);
  if (!p) {
    errno = ENOMEM;
    return 0;
  }
  p->refs = 2;  // the handle and the running thread
  // Chosen before the thread starts, so that the caller and the thread itself see the same id.
  const DWORD id = g_nextThreadId.fetch_add(4);
  Register(p);
  // std::thread reports failure by an exception, while callers of this function expect 0 and
  // errno.
  try {
    tessel_platform::CountThread(1);
    std::thread([p, start, arg, id] {
      t_threadId = id;
      unsigned rc = start(arg);
      // Comes before the thread is marked done, so whoever has waited on the handle no longer
      // finds it in LiveThreads.
      tessel_platform::CountThread(-1);
      // done and exitCode change under one lock, so a waiter that sees the thread finished also
      // reads its final code.
      std::lock_guard<std::mutex> g(g_lock);
      p->done = true;
      p->exitCode = rc;
      Signal();
      // If the handle was closed already, this drops the last reference and deletes the object.
      Unref(p);
    }).detach();
  } catch (...) {
    tessel_platform::CountThread(-1);
    std::lock_guard<std::mutex> g(g_lock);
    Handles().erase(p);
    // No thread ran to drop its reference, so the object is deleted directly despite its count of
    // 2.
    delete p;
    errno = EAGAIN;
    return 0;
  }
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(static_cast<HANDLE>(p));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::lock_guard<std::mutex> g(g_lock);
  KObject* p = Lookup(hThread);
  if (!p || p->kind != Kind::Thread || !lpExitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpExitCode = p->exitCode;
  return TRUE;
}

// --- system information and heap ---------------------------------------------

void GetSystemInfo(LPSYSTEM_INFO si) {
  std::memset(si, 0, sizeof(*si));
  si->s.wProcessorArchitecture = 9;  // x64
  // The sizes Windows reports on x64, whatever the host uses.
  si->dwPageSize = 4096;
  si->dwAllocationGranularity = 65536;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  const long long n = sysconf(_SC_NPROCESSORS_ONLN);
  si->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  // One bit for each processor: 8 of them give 0xFF. From 64 on all bits are set, because a shift
  // by the full width is undefined.
  si->dwActiveProcessorMask =
      n >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << si->dwNumberOfProcessors) - 1;
  si->dwProcessorType = 8664;
}

// Only its address matters: it is the handle that HeapAlloc and HeapFree compare with.
static int g_processHeap;

HANDLE GetProcessHeap() {
  return &g_processHeap;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != &g_processHeap) return nullptr;
  // A zero-byte block is still a distinct block on Windows.
  if (dwBytes == 0) dwBytes = 1;
  void* const p = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes) : std::malloc(dwBytes);
  if (p) {
    // Counts the usable size, which may exceed the request, because HeapFree can ask for the same
    // figure again without storing it.
    tessel_platform::CountHeap(static_cast<int64_t>(malloc_usable_size(p)),
                               static_cast<int64_t>(dwBytes));
  }
  return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != &g_processHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The size has to be read before the block is freed.
  if (lpMem) tessel_platform::CountHeap(-static_cast<int64_t>(malloc_usable_size(lpMem)), 0);
  std::free(lpMem);
  return TRUE;
}

// --- modules -----------------------------------------------------------------

namespace {

// Callback for dl_iterate_phdr, which visits the main program first. Returning 1 ends the
// iteration, so data receives the address of that program's first loadable segment.
int FirstImage(struct dl_phdr_info* info, size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      *static_cast<uintptr_t*>(data) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      return 1;
    }
  }
  return 0;
}

// Turns that address into the base that dladdr reports, so the result can be compared with module
// handles obtained through dladdr.
HMODULE MainImage() {
  uintptr_t addr = 0;
  dl_iterate_phdr(FirstImage, &addr);
  Dl_info info;
  if (addr && dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_fbase)
    return static_cast<HMODULE>(info.dli_fbase);
  return nullptr;
}

}  // namespace

namespace tessel_platform {

bool ModulePath(HMODULE h, std::string& path) {
  // A null handle means the running program, whose absolute path the kernel gives through
  // /proc/self/exe.
  if (!h || h == MainImage()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    // readlink does not terminate the buffer, so the length comes from n.
    path.assign(buf, static_cast<size_t>(n));
    return true;
  }
  Dl_info info;
  // The handle must be the image base itself; another address inside a module is refused.
  if (!dladdr(h, &info) || info.dli_fbase != h || !info.dli_fname) return false;
  char* real = realpath(info.dli_fname, nullptr);
  if (!real) return false;
  path = real;
  std::free(real);
  return true;
}

}  // namespace tessel_platform

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return MainImage();
  // RTLD_NOLOAD finds only a library that is already loaded, but still takes a reference to it,
  // which the dlclose below gives back.
  void* h = dlopen(tessel_platform::Narrow(lpModuleName).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  struct link_map* map = nullptr;
  HMODULE result = nullptr;
  // The handle from dlopen is not an image base. l_ld points to the dynamic section inside the
  // image, and from that address dladdr finds the base.
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_ld) {
    Dl_info info;
    if (dladdr(map->l_ld, &info)) result = static_cast<HMODULE>(info.dli_fbase);
  }
  dlclose(h);
  if (!result) SetLastError(ERROR_MOD_NOT_FOUND);
  return result;
}

// There are no per-thread notifications to turn off.
BOOL DisableThreadLibraryCalls(HMODULE) {
  return TRUE;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  // With this flag lpModuleName is not a string but an address inside the wanted module.
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    if (!dladdr(lpModuleName, &info) || !info.dli_fbase) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *phModule = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
  }
  *phModule = GetModuleHandleW(lpModuleName);
  return *phModule != nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!tessel_platform::ModulePath(hModule, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::wstring w = tessel_platform::Widen(path.c_str());
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too: a path of 5 characters with nSize 5 is cut to 4 and returns 5.
  if (w.size() >= nSize) {
    // Truncated and terminated; the return value is the buffer size.
    std::wmemcpy(lpFilename, w.c_str(), nSize - 1);
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::wmemcpy(lpFilename, w.c_str(), w.size() + 1);
  SetLastError(ERROR_SUCCESS);
  // The length without the terminator, unlike the truncated case.
  return static_cast<DWORD>(w.size());
}

// --- COM helpers -------------------------------------------------------------

namespace {
// Depth of this thread's successful CoInitializeEx calls; t_comModel is the model they share.
thread_local int t_comInit = 0;
thread_local DWORD t_comModel = 0;
// Threads in the multithreaded apartment. While there are any, a thread that
// never initialised COM belongs to that apartment implicitly.
std::atomic<int> g_mtaThreads{0};
}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  // Refused without raising the depth, so this call must not be matched by a CoUninitialize.
  if (t_comInit > 0 && model != t_comModel) return RPC_E_CHANGED_MODE;
  t_comModel = model;
  // S_FALSE still raises the depth and needs its own CoUninitialize.
  if (t_comInit++ > 0) return S_FALSE;
  // Only a thread's outermost call counts it into the apartment, and the matching last
  // CoUninitialize counts it out.
  if (model == COINIT_MULTITHREADED) ++g_mtaThreads;
  return S_OK;
}

bool tessel_platform::ComInitialized() {
  return t_comInit > 0 || g_mtaThreads > 0;
}

void CoUninitialize() {
  // A call without a matching CoInitializeEx changes nothing.
  if (t_comInit > 0 && --t_comInit == 0 && t_comModel == COINIT_MULTITHREADED) --g_mtaThreads;
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  return std::malloc(cb ? cb : 1);
}
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  // Asking for at least one byte keeps a size of 0 from acting as a free.
  return std::realloc(pv, cb ? cb : 1);
}
void CoTaskMemFree(LPVOID pv) {
  std::free(pv);
}

int StringFromGUID2(REFGUID g, LPWSTR lpsz, int cchMax) {
  // The text takes 38 characters, braces and hyphens included, and the terminator makes 39. The
  // return value counts the terminator as well.
  if (!lpsz || cchMax < 39) return 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<wchar_t>(buf[i]);
  return 39;
}

HRESULT SHStrDupW(LPCWSTR psz, LPWSTR* ppwsz) {
  if (!ppwsz) return E_INVALIDARG;
  *ppwsz = nullptr;
  // As Windows reports it: nothing could be duplicated.
  if (!psz) return E_OUTOFMEMORY;
  size_t n = std::wcslen(psz) + 1;
  // Allocated this way so that the caller, or PropVariantClear, can free it with CoTaskMemFree.
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::wmemcpy(p, psz, n);
  *ppwsz = p;
  return S_OK;
}

// Releases what the value owns according to its type, then resets it. An unsupported type is
// reported with the value left as it was.
HRESULT PropVariantClear(PROPVARIANT* pvar) {
  if (!pvar) return S_OK;
  switch (pvar->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
      break;
    case VT_LPWSTR:
      CoTaskMemFree(pvar->pwszVal);
      break;
    case VT_LPSTR:
      CoTaskMemFree(pvar->pszVal);
      break;
    case VT_CLSID:
      CoTaskMemFree(pvar->puuid);
      break;
    case VT_UNKNOWN:
      if (pvar->punkVal) pvar->punkVal->Release();
      break;
    case VT_VECTOR | VT_UI1:
      CoTaskMemFree(pvar->caub.pElems);
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  // Drops the freed pointer, so that clearing the value again does not free it twice.
  PropVariantInit(pvar);
  return S_OK;
}

// Builds a deep copy in v and writes dst only once that has succeeded, or empties it for an
// unsupported type. The old content of dst is overwritten without being released, so clear it
// beforehand if it owns anything.
HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // At this point v shares the pointers of src; the cases below replace those that must not be
  // shared. A null string or GUID stays null.
  PROPVARIANT v = *src;
  switch (src->vt) {
    case VT_LPWSTR:
      if (src->pwszVal) {
        HRESULT hr = SHStrDupW(src->pwszVal, &v.pwszVal);
        if (FAILED(hr)) return hr;
      }
      break;
    case VT_LPSTR:
      if (src->pszVal) {
        size_t n = std::strlen(src->pszVal) + 1;
        v.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(n));
        if (!v.pszVal) return E_OUTOFMEMORY;
        std::memcpy(v.pszVal, src->pszVal, n);
      }
      break;
    case VT_CLSID:
      if (src->puuid) {
        v.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!v.puuid) return E_OUTOFMEMORY;
        *v.puuid = *src->puuid;
      }
      break;
    case VT_UNKNOWN:
      // The interface is shared, so the copy takes a reference of its own for PropVariantClear to
      // release.
      if (v.punkVal) v.punkVal->AddRef();
      break;
    case VT_VECTOR | VT_UI1:
      if (src->caub.cElems) {
        v.caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(src->caub.cElems));
        if (!v.caub.pElems) return E_OUTOFMEMORY;
        std::memcpy(v.caub.pElems, src->caub.pElems, src->caub.cElems);
      } else {
        // Keeping the pointer of src would let both values free the same block.
        v.caub.pElems = nullptr;
      }
      break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
      break;
    default:
      PropVariantInit(dst);
      return DISP_E_BADVARTYPE;
  }
  *dst = v;
  return S_OK;
}
