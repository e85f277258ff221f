// Windows: the threads come from a Toolhelp snapshot of this process; each is
// described by the module it started in and its description, if it has one.
#include "tests/support/process.hpp"

#include <tlhelp32.h>

#include <cstdio>

namespace testsupport {
namespace {

// Lists the other threads of this process with a text telling whose each one is, and looks up
// Media Foundation without loading it. OtherThreads filters a snapshot and has Describe build each
// text from the start address and the thread's description. System functions that may be absent
// are fetched by name through Export, and what cannot be had is left out of the text. Nothing is
// kept between calls.
std::string Narrow(const wchar_t* s) {
  char buf[512];
  // The length -1 converts the terminator too, so buf ends properly. A result that does not fit in
  // buf makes the call return 0, which gives an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf) : std::string();
}

// GetProcAddress's result as the function it is (through void (*)(), which
// the compiler accepts for any function type).
template <class F>
F As(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// Null when the module is not loaded or lacks the name, so callers test the result before calling
// it.
template <class F>
F Export(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? As<F>(GetProcAddress(m, name)) : nullptr;
}

std::string Describe(DWORD id) {
  HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  if (!h) return "(cannot be opened)";
  std::string what;

  // ThreadQuerySetWin32StartAddress
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  void* start = nullptr;
  auto query = Export<QueryThread>(L"ntdll.dll", "NtQueryInformationThread");
  if (query && query(h, 9, &start, sizeof start, nullptr) == 0 && start) {
    HMODULE m = nullptr;
    wchar_t path[MAX_PATH] = L"";
    char at[64];
    // The address lookup leaves the module's reference count alone, so m needs no FreeLibrary.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(start), &m) &&
        GetModuleFileNameW(m, path, MAX_PATH)) {
      const wchar_t* base = path;
      for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') base = p + 1;
      // A module handle is its load address, so the difference is an offset that stays the same
      // wherever the module loads: start 0x7ff600011230 in a module at 0x7ff600010000 gives
      // +0x1230.
      std::snprintf(
          at, sizeof at, "+0x%llx",
          static_cast<unsigned long long>(static_cast<char*>(start) - reinterpret_cast<char*>(m)));
      what = "started in " + Narrow(base) + at;
    } else {
      std::snprintf(at, sizeof at, "started at %p", start);
      what = at;
    }
  }

  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto describe = Export<GetDescription>(L"kernel32.dll", "GetThreadDescription");
  // Depending on the Windows version, the function may be exported by kernelbase.dll only.
  if (!describe) describe = Export<GetDescription>(L"kernelbase.dll", "GetThreadDescription");
  PWSTR description = nullptr;
  if (describe && SUCCEEDED(describe(h, &description)) && description) {
    if (*description) what += (what.empty() ? "" : ", ") + ("\"" + Narrow(description) + "\"");
    // The system allocated the string, and it is freed even when empty.
    LocalFree(description);
  }
  CloseHandle(h);
  return what;
}

}  // namespace

std::vector<ThreadInfo> OtherThreads() {
  std::vector<ThreadInfo> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {{0, "no thread snapshot"}};
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentThreadId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system whatever process id is passed, so the owner has to
    // be compared here.
    if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != self)
      threads.push_back({entry.th32ThreadID, Describe(entry.th32ThreadID)});
  }
  CloseHandle(snapshot);
  return threads;
}

bool FindMediaFoundation(MediaFoundationEntryPoints* mf) {
  HMODULE m = GetModuleHandleW(L"mfplat.dll");
  if (!m) return false;
  mf->startup = As<decltype(&MFStartup)>(GetProcAddress(m, "MFStartup"));
  mf->shutdown = As<decltype(&MFShutdown)>(GetProcAddress(m, "MFShutdown"));
  mf->createAsyncResult =
      As<decltype(&MFCreateAsyncResult)>(GetProcAddress(m, "MFCreateAsyncResult"));
  mf->invokeCallback = As<decltype(&MFInvokeCallback)>(GetProcAddress(m, "MFInvokeCallback"));
  return mf->startup && mf->shutdown && mf->createAsyncResult && mf->invokeCallback;
}

}  // namespace testsupport
