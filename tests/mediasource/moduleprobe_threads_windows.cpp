// Threads as Windows announces them: a TLS callback of the test program runs
// on every new thread before its start routine and records its id, unless
// the thread is plainly not a source's. The
// thread followed is opened, so that its end is seen as its handle being
// signalled. (A tool-help snapshot would do as well, but under Wine each one
// costs milliseconds of the server's time, and the refusal tests make
// thousands of sources.)
#include "tests/mediasource/moduleprobe.hpp"

#include <atomic>

namespace probe {

namespace {

// The latest thread starts, oldest overwritten: start n's id is in slot
// n % kRing once that slot's stamp reads n + 1.
const unsigned kRing = 4096;
std::atomic<DWORD> g_started[kRing];
std::atomic<unsigned> g_stamp[kRing];
std::atomic<unsigned> g_count{0};

// Threads that begin in ntdll (the system's thread pool, which runs the work
// queues) or in this program (test framework helpers) are not the source's:
// its worker begins in the C runtime, started by _beginthreadex.
struct Image {
  uintptr_t start = 0, end = 0;
};
Image g_ntdll, g_program;
typedef LONG(NTAPI* QueryThread)(HANDLE, int, PVOID, ULONG, PULONG);
QueryThread g_query = nullptr;
const int kThreadQuerySetWin32StartAddress = 9;

Image ImageOf(HMODULE hModule) {
  Image image;
  if (!hModule) return image;
  const auto* const pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(hModule);
  const auto* const pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      reinterpret_cast<const BYTE*>(hModule) + pDos->e_lfanew);
  image.start = reinterpret_cast<uintptr_t>(hModule);
  image.end = image.start + pNt->OptionalHeader.SizeOfImage;
  return image;
}

void FindImages() {
  HMODULE const hNtdll = GetModuleHandleW(L"ntdll.dll");
  g_ntdll = ImageOf(hNtdll);
  g_program = ImageOf(GetModuleHandleW(nullptr));
  if (hNtdll) {
    g_query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtQueryInformationThread")));
  }
}

bool NotTheSources() {
  uintptr_t start = 0;
  if (!g_query || g_query(GetCurrentThread(), kThreadQuerySetWin32StartAddress, &start,
                          sizeof(start), nullptr) != 0) {
    return false;
  }
  return (start >= g_ntdll.start && start < g_ntdll.end) ||
         (start >= g_program.start && start < g_program.end);
}

void NTAPI OnThread(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) FindImages();
  if (reason != DLL_THREAD_ATTACH || NotTheSources()) return;
  const unsigned n = g_count.fetch_add(1);
  g_started[n % kRing].store(GetCurrentThreadId());
  g_stamp[n % kRing].store(n + 1);
}

}  // namespace

extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK g_probeThreadCallback = OnThread;
}

ThreadWatch::~ThreadWatch() {
  if (m_handle) CloseHandle(m_handle);
}

void ThreadWatch::Before() {
  m_mark = g_count.load();
}

void ThreadWatch::After() {
  // The new thread announces itself when it first runs, which may be a
  // moment after its creator went on.
  const unsigned from = static_cast<unsigned>(m_mark);
  for (int i = 0; i < 2000 && g_stamp[from % kRing].load() != from + 1; ++i) Sleep(1);
  m_appeared = static_cast<int>(g_count.load() - from);
  if (m_appeared != 1 || g_stamp[from % kRing].load() != from + 1) return;
  m_id = g_started[from % kRing].load();
  m_handle = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(m_id));
}

bool ThreadWatch::Ended(DWORD ms) {
  return m_handle && WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0;
}

}  // namespace probe
