// Loading modules by path and creating classes registered in the registry,
// for the native builds: a module is a shared object, its handle the load
// address (as GetModuleHandleW gives), and the loader calls its DllMain on
// the first load and the last free, as Windows does.
#ifndef PLATFORM_NATIVE_MODULES_HPP
#define PLATFORM_NATIVE_MODULES_HPP

#include "platform/native/wintypes.hpp"

typedef INT_PTR(WINAPI* FARPROC)();

EXTERN_C HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
EXTERN_C BOOL FreeLibrary(HMODULE hLibModule);
// Only what the module itself defines; a null module is the executable.
EXTERN_C FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_DLL_INIT_FAILED 1114L
#define CO_E_DLLNOTFOUND _HRESULT_TYPEDEF_(0x800401F8)

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_ALL 0x17u

// The in-process server named by HKEY_CLASSES_ROOT\CLSID\{rclsid}\InprocServer32
// (REG_SZ, or REG_EXPAND_SZ with %NAME% taken from the environment), loaded and
// asked for its class object. COM must be initialised on the thread. A server
// that does not load gives E_ACCESSDENIED and one without DllGetClassObject
// CO_E_DLLNOTFOUND, as under Wine.
EXTERN_C HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                  REFIID riid, LPVOID* ppv);
EXTERN_C HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                  REFIID riid, LPVOID* ppv);

#endif  // PLATFORM_NATIVE_MODULES_HPP
