// Win32 services: kernel objects and waits, threads, system information, the
// process heap, module file names, the last-error value, the registry and
// version information.
#ifndef PLATFORM_NATIVE_WIN32_HPP
#define PLATFORM_NATIVE_WIN32_HPP
#pragma GCC system_header

#include "platform/native/wintypes.hpp"

// --- kernel objects ----------------------------------------------------------

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// Keeps the results of a wait apart: with at most 64 handles, WAIT_OBJECT_0 plus an index ends at
// 63 and WAIT_ABANDONED_0 plus an index runs from 128 to 191, both below WAIT_TIMEOUT at 258.
#define MAXIMUM_WAIT_OBJECTS 64
// What GetExitCodeThread reports for a running thread, so a thread should not end with 259 itself.
#define STILL_ACTIVE 0x00000103u
#define CREATE_SUSPENDED 0x00000004u
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

EXTERN_C HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                             BOOL bInitialState, LPCWSTR lpName);
EXTERN_C BOOL SetEvent(HANDLE hEvent);
EXTERN_C BOOL ResetEvent(HANDLE hEvent);
EXTERN_C HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                             LPCWSTR lpName);
EXTERN_C BOOL ReleaseMutex(HANDLE hMutex);
EXTERN_C BOOL CloseHandle(HANDLE hObject);
EXTERN_C DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
EXTERN_C DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds);
EXTERN_C void Sleep(DWORD dwMilliseconds);
EXTERN_C DWORD GetTickCount();
EXTERN_C DWORD GetLastError();
EXTERN_C void SetLastError(DWORD dwErrCode);

// --- threads -----------------------------------------------------------------

typedef unsigned(__stdcall* _beginthreadex_proc_type)(void*);
// The handle comes back as an integer; callers cast it to HANDLE to wait on it and to close it.
EXTERN_C uintptr_t _beginthreadex(void* security, unsigned stack_size,
                                  _beginthreadex_proc_type start_address, void* arglist,
                                  unsigned initflag, unsigned* thrdaddr);
EXTERN_C DWORD GetCurrentThreadId();
EXTERN_C BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// --- system information and memory -------------------------------------------

typedef struct _SYSTEM_INFO {
  union {
    DWORD dwOemId;
    // Named s here, so code writes s.wProcessorArchitecture; its two WORDs share the four bytes of
    // dwOemId.
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

EXTERN_C void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

#define HEAP_ZERO_MEMORY 0x00000008u
EXTERN_C HANDLE GetProcessHeap();
EXTERN_C LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
EXTERN_C BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// --- modules -----------------------------------------------------------------

#define DLL_PROCESS_DETACH 0
// LoadLibraryW passes this to DllMain on the first load; a FALSE from DllMain makes the load fail.
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
// The handle obtained is then no reference of its own, so it must not be paired with FreeLibrary.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
// Makes lpModuleName an address inside the wanted module instead of a name.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// A module handle is the load address of the image, as on Windows; the file
// behind it is the shared object or executable mapped there.
EXTERN_C HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
EXTERN_C BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
EXTERN_C BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
EXTERN_C DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// --- registry ----------------------------------------------------------------

struct HKEY__;
// A pointer to a type left undefined here, so that the compiler keeps it apart from other handles.
// registry.cpp casts it to its own record.
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;

// The cast to LONG makes the value negative, so on 64-bit builds it widens to 0xFFFFFFFF80000000.
// Resolve compares against these three keys before it treats a handle as a record.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
// registry.cpp keeps the two WOW64 bits with the handle's access but does not test them, so both
// views show the same tree.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// Comes to 0x20019. It has no KEY_SET_VALUE, so setting or deleting values through such a handle
// gives ERROR_ACCESS_DENIED.
#define KEY_READ \
  ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
// Comes to 0x20006, without KEY_QUERY_VALUE: a handle opened with this alone cannot read back what
// it set.
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// Comes to 0xF003F, as SYNCHRONIZE is taken out of STANDARD_RIGHTS_ALL. Resolve grants it to the
// predefined keys.
#define KEY_ALL_ACCESS                                                           \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | \
    KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                     \
   ~SYNCHRONIZE)

EXTERN_C LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                 DWORD dwOptions, REGSAM samDesired,
                                 LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                 LPDWORD lpdwDisposition);
EXTERN_C LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                               PHKEY phkResult);
EXTERN_C LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                               PHKEY phkResult);
EXTERN_C LSTATUS RegCloseKey(HKEY hKey);
// cbData is in bytes and should count a string's terminator, which is stored only if it is
// counted.
EXTERN_C LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                const BYTE* lpData, DWORD cbData);
EXTERN_C LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                const BYTE* lpData, DWORD cbData);
EXTERN_C LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                  LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// For strings the size is one byte per character, so it differs from the size RegQueryValueExW
// gives for the same value.
EXTERN_C LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                  LPBYTE lpData, LPDWORD lpcbData);
EXTERN_C LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
EXTERN_C LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
EXTERN_C LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
EXTERN_C LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                               LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                               void* lpftLastWriteTime);
EXTERN_C LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                               LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// shlwapi: deletes a key with all its subkeys.
EXTERN_C LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey);

// --- version information -----------------------------------------------------

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  // Left at zero by GetFileVersionInfoW, like dwFileFlags and dwFileSubtype.
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;
#define VS_FFI_SIGNATURE 0xFEEF04BDu

// The stand-in's modules are the files linked with it; each reports the
// project's version as its file and product version.
EXTERN_C DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
EXTERN_C BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                  LPVOID lpData);
// *lplpBuffer points into pBlock, so it is valid only as long as the block and must not be freed
// by itself.
EXTERN_C BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

// shlwapi's DllGetVersion structures.
typedef struct _DLLVERSIONINFO {
  // Set by the caller before DllGetVersion, which tells from it which of the two structures it was
  // given.
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
} DLLVERSIONINFO;
typedef struct _DLLVERSIONINFO2 {
  // Comes first so that a pointer to this structure can also be read as a DLLVERSIONINFO, with
  // cbSize at the same place in both.
  DLLVERSIONINFO info1;
  DWORD dwFlags;
  ULONGLONG ullVersion;
} DLLVERSIONINFO2;
#define DLLVER_PLATFORM_WINDOWS 0x00000001u
#define DLLVER_PLATFORM_NT 0x00000002u
// Each part must fit in 16 bits or it runs into its neighbour: 1, 2, 3, 4 gives
// 0x0001000200030004. The casts come before the shifts because a shift by 48 does not fit in an
// int.
#define MAKEDLLVERULL(major, minor, build, qfe)                                           \
  (((ULONGLONG)(major) << 48) | ((ULONGLONG)(minor) << 32) | ((ULONGLONG)(build) << 16) | \
   ((ULONGLONG)(qfe) << 0))

#endif  // PLATFORM_NATIVE_WIN32_HPP
