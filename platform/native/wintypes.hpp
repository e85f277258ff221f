// Basic Windows types, result codes, GUIDs, COM's IUnknown and IClassFactory,
// PROPVARIANT and the COM, shell and interlocked helpers the module uses.
// Written from the documented API; widths follow the Windows ABI (LONG and
// ULONG are 32 bits), except WCHAR, which is the compiler's wchar_t so that
// L"" literals work unchanged (4 bytes here, 2 on Windows).
#ifndef PLATFORM_NATIVE_WINTYPES_HPP
#define PLATFORM_NATIVE_WINTYPES_HPP
// Like the system headers of the Windows build, these declare interfaces
// without virtual destructors: treat them as system headers too.
#pragma GCC system_header

#include <strings.h>
#include <wctype.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#define WINAPI
#define APIENTRY
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define CALLBACK
// Gives a declaration C linkage, so its symbol name is not mangled and the function cannot be
// overloaded.
#define EXTERN_C extern "C"
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(t) EXTERN_C t STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(t) t STDMETHODCALLTYPE
// Declares one virtual method returning HRESULT. Followed by a parameter list and PURE, it becomes
// a pure virtual, because PURE expands to "= 0".
#define STDMETHOD(m) virtual HRESULT STDMETHODCALLTYPE m
#define STDMETHOD_(t, m) virtual t STDMETHODCALLTYPE m
#define PURE = 0
#define DECLSPEC_NOVTABLE
// A plain text replacement: after this header, the word interface used as an identifier anywhere
// turns into struct. Members of such a type are therefore public by default.
#define interface struct
#define UNREFERENCED_PARAMETER(p) (void)(p)

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
// A 32-bit integer, not the C++ bool. A nonzero value other than 1 counts as true in an if but
// does not equal TRUE.
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t QWORD;
typedef uint64_t DWORDLONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void VOID;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
// Must stay signed: SUCCEEDED and FAILED look only at the sign, which is the top bit of the code.
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef LONG SCODE;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// Declared but not defined, so HINSTANCE is a distinct pointer type that cannot be mixed up with
// other handles by accident, unlike HANDLE, which is a bare void*.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

#define TRUE 1
#define FALSE 0
#define CONST const
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// Two views of the same eight bytes. The low half comes first, which matches QuadPart on a
// little-endian machine: LowPart 1 and HighPart 2 read back as 0x0000000200000001. The halves are
// reached through u.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

// The unsigned counterpart, in which HighPart is a DWORD as well, so the top bit is magnitude and
// not sign.
typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER;

#define ZeroMemory(p, n) std::memset((p), 0, (n))
// The length comes before the fill value here, the reverse of memset, hence the swapped arguments
// in the expansion.
#define FillMemory(p, n, v) std::memset((p), (v), (n))
#define CopyMemory(d, s, n) std::memcpy((d), (s), (n))
// Right only for a real array. Given a pointer, it divides the pointer's size by the element's
// size and yields a number unrelated to the buffer's length.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))

// The C runtime's comparisons without regard to case.
inline int _stricmp(const char* a, const char* b) {
  return strcasecmp(a, b);
}
inline int _strnicmp(const char* a, const char* b, size_t n) {
  return strncasecmp(a, b, n);
}
inline int _wcsicmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    // Both sides are folded to lower case before comparing, so the order returned is that of the
    // lower-case letters under the current C locale.
    wint_t x = towlower(static_cast<wint_t>(*a)), y = towlower(static_cast<wint_t>(*b));
    // The zero test matters only when both characters are equal, and then both strings have ended
    // together. If one ends first, its 0 sorts below the other's character: "ab" against "ABC"
    // compares 0 with 'c' and gives -1.
    if (x != y || x == 0) return x < y ? -1 : x > y ? 1 : 0;
  }
}

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first argument is the low half: MAKELONG(0x5678, 0x1234) is 0x12345678. Widening b to DWORD
// before the shift keeps a set top bit from being shifted into the sign of an int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))

// --- results -----------------------------------------------------------------

#define _HRESULT_TYPEDEF_(v) ((HRESULT)(v))
// Tests for any non-negative code, so S_FALSE passes too. Code that needs to tell S_OK from
// S_FALSE has to compare the value itself.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// Shifting a negative HRESULT may fill with copies of the sign bit; the mask leaves just the one
// bit, 1 for failure and 0 for success.
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
#define FACILITY_WIN32 7
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
// The three fields are combined without masking, so a code above 0xFFFF would spill into the
// facility. MAKE_HRESULT(1, 7, 5) gives 0x80070005, the value of E_ACCESSDENIED.
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Takes a 32-bit LONG, as on Windows: values that are already HRESULTs pass.
inline HRESULT HRESULT_FROM_WIN32(LONG x) {
  // Zero stays S_OK and negative values return unchanged. A positive code keeps its low 16 bits
  // and gains the failure bit and facility 7: ERROR_INSUFFICIENT_BUFFER, 122 or 0x7A, becomes
  // 0x8007007A.
  return x <= 0 ? static_cast<HRESULT>(x)
                : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFFu) |
                                       (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK _HRESULT_TYPEDEF_(0)
#define S_FALSE _HRESULT_TYPEDEF_(1)
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005)
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFF)
#define E_PENDING _HRESULT_TYPEDEF_(0x8000000A)
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006)
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000E)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057)
#define CLASS_E_NOAGGREGATION _HRESULT_TYPEDEF_(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE _HRESULT_TYPEDEF_(0x80040111)
#define REGDB_E_CLASSNOTREG _HRESULT_TYPEDEF_(0x80040154)
#define CO_E_NOTINITIALIZED _HRESULT_TYPEDEF_(0x800401F0)
#define RPC_E_CHANGED_MODE _HRESULT_TYPEDEF_(0x80010106)
#define RPC_S_CALLPENDING _HRESULT_TYPEDEF_(0x80010115)
#define DISP_E_BADVARTYPE _HRESULT_TYPEDEF_(0x80020008)
#define TYPE_E_TYPEMISMATCH _HRESULT_TYPEDEF_(0x80028CA0)
#define STG_E_INVALIDPARAMETER _HRESULT_TYPEDEF_(0x80030057)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227)
#define VFW_E_TIMEOUT ((HRESULT)0x8004022E)
#define VFW_E_INVALID_FILE_FORMAT ((HRESULT)0x8004022F)

// These are plain positive Win32 codes, not HRESULTs. FAILED(ERROR_ACCESS_DENIED) is false, so
// they must go through HRESULT_FROM_WIN32 before being returned as a result.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_HANDLE_EOF 38L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
// Already an HRESULT, although it stands among the Win32 codes: it equals
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
#define E_NOT_SUFFICIENT_BUFFER _HRESULT_TYPEDEF_(0x8007007A)
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_KEY_DELETED 1018L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

// --- GUIDs -------------------------------------------------------------------

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
// IID and CLSID are aliases, not new types, so the compiler accepts one in place of the other and
// overloads cannot tell them apart.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) {
  return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
  return !IsEqualGUID(a, b);
}

// GUID constants are inline variables: one definition in every program.
#define TESSEL_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

TESSEL_GUID(GUID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL
TESSEL_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xc0, 0, 0, 0, 0, 0, 0, 0x46);
TESSEL_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xc0, 0, 0, 0, 0, 0, 0, 0x46);

// __uuidof(type or expression) and IID_PPV_ARGS, as the Windows headers offer
// them: every interface declared here names its id with TESSEL_UUIDOF.
template <class T>
struct TesselUuidOf;
// The reference is stripped before const and volatile, because in const T& the const lies beneath
// the reference and would otherwise survive. A type without a TESSEL_UUIDOF line has no complete
// TesselUuidOf, so asking for its id fails to compile.
template <class T>
inline const GUID& tessel_uuidof() {
  return TesselUuidOf<std::remove_cv_t<std::remove_reference_t<T>>>::value();
}
// Specializes a global template, so it has to be used at global scope. The expansion leaves out
// the final semicolon, which the line using it supplies.
#define TESSEL_UUIDOF(type, iid)               \
  template <>                                  \
  struct TesselUuidOf<struct type> {           \
    static const GUID& value() { return iid; } \
  }
// __typeof__ accepts a type or an expression and does not evaluate the expression, so an
// expression that dereferences a null pointer is harmless here.
#define __uuidof(x) tessel_uuidof<__typeof__(x)>()
// Expands to two arguments, the id and the output pointer, both taken from the same variable. The
// requested interface therefore cannot disagree with the pointer's type.
#define IID_PPV_ARGS(ppType) __uuidof(**(ppType)), IID_PPV_ARGS_Helper(ppType)

// --- COM ---------------------------------------------------------------------

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;
TESSEL_UUIDOF(IUnknown, IID_IUnknown);
// C++ has no implicit conversion from T** to void**, so this makes the cast after checking at
// compile time that T derives from IUnknown.
template <class T>
void** IID_PPV_ARGS_Helper(T** pp) {
  static_cast<IUnknown*>(*pp);  // only interfaces
  return reinterpret_cast<void**>(pp);
}

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
TESSEL_UUIDOF(IClassFactory, IID_IClassFactory);

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COWAIT_WAITALL 0x1
#define COWAIT_ALERTABLE 0x2

EXTERN_C HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
EXTERN_C void CoUninitialize();
EXTERN_C LPVOID CoTaskMemAlloc(SIZE_T cb);
EXTERN_C LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
EXTERN_C void CoTaskMemFree(LPVOID pv);
EXTERN_C int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
EXTERN_C HRESULT SHStrDupW(LPCWSTR psz, LPWSTR* ppwsz);
EXTERN_C HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                          const HANDLE* pHandles, LPDWORD lpdwindex);

// --- PROPVARIANT -------------------------------------------------------------

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_CLSID = 72,
  // A flag to be combined with an element type, not a type by itself: VT_VECTOR | VT_UI1 is
  // 0x1011, the tag that goes with caub.
  VT_VECTOR = 0x1000,
};

typedef struct tagBLOB {
  ULONG cbSize;
  BYTE* pBlobData;
} BLOB;

typedef struct tagCAUB {
  ULONG cElems;
  UCHAR* pElems;
} CAUB;

// The tag vt says which union member is meaningful. Four 16-bit fields make an 8-byte header, so
// the union starts at an offset aligned for pointers and 64-bit values.
typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    // Only 16 bits wide, unlike the 32-bit BOOL.
    VARIANT_BOOL boolVal;
    SCODE scode;
    CLSID* puuid;
    BLOB blob;
    LPSTR pszVal;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    CAUB caub;
  };
} PROPVARIANT;
typedef PROPVARIANT* LPPROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pvar) {
  // All zero means vt is VT_EMPTY. Nothing is freed, so use this on fresh storage; a variant that
  // owns a string or an interface needs PropVariantClear, or its contents leak.
  std::memset(pvar, 0, sizeof(*pvar));
}
EXTERN_C HRESULT PropVariantClear(PROPVARIANT* pvar);
EXTERN_C HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

// --- interlocked -------------------------------------------------------------

// The Windows calls take a LONG*; the atomic view of that storage is what
// makes the operations race-free under the thread sanitizer.
inline LONG InterlockedIncrement(LONG volatile* p) {
  return __atomic_add_fetch(const_cast<LONG*>(p), 1, __ATOMIC_SEQ_CST);
}
// Also returns the new value, which lets exactly one thread see a reference count reach 0.
inline LONG InterlockedDecrement(LONG volatile* p) {
  return __atomic_sub_fetch(const_cast<LONG*>(p), 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  return __atomic_exchange_n(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, unlike InterlockedIncrement: with 5 stored, adding 3
// stores 8 and returns 5.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  return __atomic_fetch_add(const_cast<LONG*>(p), v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // When the values differ, the builtin stores nothing in *p and copies the current value into
  // comparand. When they match, comparand already equals the old value, so returning it is right
  // in both cases. With 7 stored and comparand 5, the result is 7 and 7 stays. The false asks for
  // the strong form, which does not fail spuriously.
  __atomic_compare_exchange_n(const_cast<LONG*>(p), &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(const_cast<PVOID*>(p), v, __ATOMIC_SEQ_CST);
}
// Same scheme as InterlockedCompareExchange: the exchange took place exactly when the returned
// pointer equals the comparand passed in.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(const_cast<PVOID*>(p), &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

#endif  // PLATFORM_NATIVE_WINTYPES_HPP
