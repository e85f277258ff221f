// Loading modules by path and creating registered in-process classes, against
// three small test modules beside this binary (moduletest.cpp). The classes
// are registered under HKEY_CLASSES_ROOT\CLSID for the length of a test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::Hex;

// The class the test module serves, and one it does not.
const CLSID kServedClass = {
    0x5a1d0c3e, 0x0001, 0x4e2b, {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// Differs from the served class only in its second field. Registered against the same module, it
// shows a server that loads but refuses the class.
const CLSID kOtherClass = {
    0x5a1d0c3e, 0x0002, 0x4e2b, {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// These signatures must match the module's exported functions, since GetProcAddress returns an
// untyped address and the compiler cannot compare them.
typedef int (*AttachesFunction)();
typedef void (*OnDetachFunction)(void (*)());

// Turns each char into one wchar_t without decoding, so the names passed in have to be ASCII.
std::wstring Wide(const char* s) {
  return std::wstring(s, s + std::strlen(s));
}

// The folder of this binary, with its trailing separator.
std::wstring BinaryFolder() {
  wchar_t buf[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  // GetModuleFileNameW returns the buffer size when the path is cut off. A result of 4096
  // therefore counts as failure and gives an empty path, not a truncated one.
  std::wstring path(buf, n < 4096 ? n : 0);
  // Adding 1 keeps the separator. If none is found, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.find_last_of(L"/\\") + 1);
}

std::wstring Beside(const char* name) {
  return BinaryFolder() + Wide(name);
}

std::wstring ClassKey(const CLSID& clsid) {
  // A GUID in braces takes 38 characters and a terminator, so 40 is enough.
  wchar_t buf[40] = {};
  StringFromGUID2(clsid, buf, 40);
  return std::wstring(L"CLSID\\") + buf;
}

// Registers a class for the life of the object.
class Registration {
 public:
  // Writes the server path as the default value of InprocServer32, with the given type so that a
  // path holding variables can be tested. A failed key creation is recorded and leaves nothing to
  // write, as a constructor cannot use ASSERT.
  Registration(const CLSID& clsid, const std::wstring& server, DWORD type = REG_SZ)
      : m_key(ClassKey(clsid)) {
    // Removes what an interrupted earlier run may have left, so that the test sees only its own
    // values.
    SHDeleteKeyW(HKEY_CLASSES_ROOT, m_key.c_str());
    HKEY hKey = nullptr;
    const std::wstring serverKey = m_key + L"\\InprocServer32";
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    if (!hKey) return;
    SetString(hKey, nullptr, type, server);
    SetString(hKey, L"ThreadingModel", REG_SZ, L"Both");
    RegCloseKey(hKey);
  }
  // Deletes the whole subtree, which is needed because the class key contains InprocServer32.
  ~Registration() { SHDeleteKeyW(HKEY_CLASSES_ROOT, m_key.c_str()); }
  // A copy would delete the key while the other object still relies on it.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  static void SetString(HKEY hKey, const wchar_t* name, DWORD type, const std::wstring& s) {
    // The size is in bytes and includes the terminator: "Both" counts as 5 characters times the
    // size of wchar_t. A null name sets the key's default value.
    EXPECT_EQ(RegSetValueExW(hKey, name, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                             static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::wstring m_key;
};

// Keeps the current thread in the multithreaded apartment for one scope. Only a successful
// CoInitializeEx is balanced by CoUninitialize; S_FALSE, for a thread already initialised, is a
// success too and needs the same balance.
class ComApartment {
 public:
  ComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  HRESULT status() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// Global because the module's observer is a plain function pointer and has no argument for
// context.
int g_detaches = 0;
void CountDetach() {
  ++g_detaches;
}

TEST(Loader, LoadFailuresSayWhy) {
  const std::wstring folder = BinaryFolder();
  struct Case {
    const char* what;
    std::wstring path;
    DWORD error;
  } cases[] = {
      {"missing file", Beside("tessel_no_such_module.dll"), ERROR_MOD_NOT_FOUND},
      {"missing folder", folder + L"no_such_folder\\tessel_no_such_module.dll",
       ERROR_MOD_NOT_FOUND},
      {"empty name", L"", ERROR_MOD_NOT_FOUND},
      {"a folder", folder.substr(0, folder.size() - 1), ERROR_MOD_NOT_FOUND},
      {"a file that is no module", Beside(TESSEL_NOT_A_MODULE_FILE), ERROR_BAD_EXE_FORMAT},
      {"DllMain refuses the attach", Beside(TESSEL_MODULETEST_REFUSE_FILE), ERROR_DLL_INIT_FAILED},
  };
  for (const Case& c : cases) {
    // Clears the thread's error so that an old code cannot pass for the result of this load.
    SetLastError(0);
    HMODULE const h = LoadLibraryW(c.path.c_str());
    // Read at once, before the checks below run code that could change it.
    const DWORD error = GetLastError();
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(Loader, LoadsAreCountedAndDllMainRunsOnTheFirstAndTheLast) {
  const std::wstring path = Beside(TESSEL_MODULETEST_FILE);
  HMODULE const h = LoadLibraryW(path.c_str());
  ASSERT_NE(h, nullptr);
  // The second load returns the same handle and only raises the count. GetModuleHandleW on the
  // next line adds no reference, so exactly two frees are due.
  EXPECT_EQ(LoadLibraryW(path.c_str()), h);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), h);
  auto const pAttaches = reinterpret_cast<AttachesFunction>(
      reinterpret_cast<void*>(GetProcAddress(h, "ModuleTestAttaches")));
  auto const pOnDetach = reinterpret_cast<OnDetachFunction>(
      reinterpret_cast<void*>(GetProcAddress(h, "ModuleTestOnDetach")));
  ASSERT_NE(pAttaches, nullptr);
  ASSERT_NE(pOnDetach, nullptr);
  EXPECT_EQ(pAttaches(), 1) << "one attach for two loads";

  g_detaches = 0;
  // The module forgets its observer when it detaches, so the free of the later load no longer
  // reaches the counter.
  pOnDetach(CountDetach);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(g_detaches, 0) << "still loaded once";
  EXPECT_EQ(pAttaches(), 1);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(g_detaches, 1) << "the last free detaches";

  HMODULE const again = LoadLibraryW(path.c_str());
  ASSERT_NE(again, nullptr);
  auto const pAgain = reinterpret_cast<AttachesFunction>(
      reinterpret_cast<void*>(GetProcAddress(again, "ModuleTestAttaches")));
  ASSERT_NE(pAgain, nullptr);
  // The module resets its count on detach, so this is 1 whether or not its memory stayed mapped in
  // between.
  EXPECT_EQ(pAgain(), 1) << "a new load attaches again";
  EXPECT_TRUE(FreeLibrary(again));

  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Loader, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE const h = LoadLibraryW(Beside(TESSEL_MODULETEST_FILE).c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "ModuleTestAttaches"), nullptr);
  // A name whose value fits in 16 bits is taken as an ordinal, and a null module means the
  // executable. Importing a function does not make it an export of the module.
  struct Case {
    const char* what;
    HMODULE module;
    LPCSTR name;
  } cases[] = {
      {"no such export", h, "ModuleTestNoSuchExport"},
      {"a function the module imports", h, "DisableThreadLibraryCalls"},
      {"an ordinal the module lacks", h, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(0xFFFF))},
      {"the executable's, which exports nothing", nullptr, "ModuleTestAttaches"},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << c.what;
  }
  EXPECT_TRUE(FreeLibrary(h));
}

// The new thread never enters an apartment itself, so the result depends only on whether another
// thread has entered the multithreaded one. Joining before the return keeps the captured hr alive
// and makes its value visible here.
HRESULT ClassObjectOnANewThread() {
  HRESULT hr = E_FAIL;
  std::thread([&hr] {
    void* pv = nullptr;
    hr = CoGetClassObject(kServedClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &pv);
    if (pv) static_cast<IUnknown*>(pv)->Release();
  }).join();
  return hr;
}

TEST(ClassCreation, ClassObjectComesFromTheRegisteredServer) {
  const std::wstring served = Beside(TESSEL_MODULETEST_FILE);
  {
    // Without COM nothing is looked up; once a thread has entered the
    // multithreaded apartment, every thread that entered none is in it.
    Registration reg(kServedClass, served);
    EXPECT_EQ(Hex(ClassObjectOnANewThread()), Hex(CO_E_NOTINITIALIZED));
    // Declared after the first lookup, which has to run while no apartment exists.
    ComApartment com;
    ASSERT_EQ(com.status(), S_OK);
    EXPECT_EQ(Hex(ClassObjectOnANewThread()), Hex(S_OK));
  }
  ComApartment com;
  ASSERT_EQ(com.status(), S_OK);
  // Each row sets up one registration and one request. The expandable path needs
  // TESSEL_MODULETEST_NAME in the environment, holding the module's file name. The class and
  // interface IDs are held by reference, which works because they are constants that outlive the
  // table.
  struct Case {
    const char* what;
    const CLSID& clsid;
    std::wstring server;  // empty: not registered
    DWORD type;
    DWORD context;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"served", kServedClass, served, REG_SZ, CLSCTX_INPROC_SERVER, IID_IClassFactory, S_OK},
      {"any context that includes in-process", kServedClass, served, REG_SZ, CLSCTX_ALL,
       IID_IClassFactory, S_OK},
      {"an expandable path", kServedClass, BinaryFolder() + L"%TESSEL_MODULETEST_NAME%",
       REG_EXPAND_SZ, CLSCTX_INPROC_SERVER, IID_IClassFactory, S_OK},
      {"not registered", kServedClass, L"", REG_SZ, CLSCTX_INPROC_SERVER, IID_IClassFactory,
       REGDB_E_CLASSNOTREG},
      {"only a local server asked for", kServedClass, served, REG_SZ, CLSCTX_LOCAL_SERVER,
       IID_IClassFactory, REGDB_E_CLASSNOTREG},
      {"an interface the factory lacks", kServedClass, served, REG_SZ, CLSCTX_INPROC_SERVER,
       IID_IMFMediaSource, E_NOINTERFACE},
      {"a class the module does not serve", kOtherClass, served, REG_SZ, CLSCTX_INPROC_SERVER,
       IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      // Wine's codes for a server that does not load and for one without
      // DllGetClassObject.
      {"missing server", kServedClass, Beside("tessel_no_such_module.dll"), REG_SZ,
       CLSCTX_INPROC_SERVER, IID_IClassFactory, E_ACCESSDENIED},
      {"server refuses the attach", kServedClass, Beside(TESSEL_MODULETEST_REFUSE_FILE), REG_SZ,
       CLSCTX_INPROC_SERVER, IID_IClassFactory, E_ACCESSDENIED},
      {"server without DllGetClassObject", kServedClass, Beside(TESSEL_MODULETEST_NOCLASS_FILE),
       REG_SZ, CLSCTX_INPROC_SERVER, IID_IClassFactory, CO_E_DLLNOTFOUND},
  };
  for (const Case& c : cases) {
    // Lives for one round, so each case starts without a key from the previous one. An empty
    // server leaves the class unregistered.
    std::unique_ptr<Registration> reg;
    if (!c.server.empty()) reg.reset(new Registration(c.clsid, c.server, c.type));
    // Starts as a non-null address, so a failing call must itself set the result to null.
    void* pv = &pv;
    const HRESULT hr = CoGetClassObject(c.clsid, c.context, nullptr, c.iid, &pv);
    EXPECT_EQ(Hex(hr), Hex(c.expected)) << c.what;
    if (SUCCEEDED(hr)) {
      ASSERT_NE(pv, nullptr) << c.what;
      static_cast<IUnknown*>(pv)->Release();
    } else {
      EXPECT_EQ(pv, nullptr) << c.what;
    }
  }
  // No registration is in force here, yet the answer is E_INVALIDARG: the null result pointer is
  // refused before the class is looked up.
  EXPECT_EQ(Hex(CoGetClassObject(kServedClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                 nullptr)),
            Hex(E_INVALIDARG));
  // COM keeps the server it loaded.
  EXPECT_NE(GetModuleHandleW(served.c_str()), nullptr);
}

TEST(ClassCreation, CoCreateInstancePassesTheFactorysAnswerThrough) {
  ComApartment com;
  ASSERT_EQ(com.status(), S_OK);
  Registration reg(kServedClass, Beside(TESSEL_MODULETEST_FILE));
  Com<IUnknown> pObject;
  // CoCreateInstance fetches the factory and calls its CreateInstance, so the refusals below are
  // the module's own answers, except for the unregistered class.
  ASSERT_EQ(Hex(CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 pObject.ReceiveVoid())),
            Hex(S_OK));
  Com<IClassFactory> pAsFactory;
  EXPECT_EQ(pObject->QueryInterface(IID_IClassFactory, pAsFactory.ReceiveVoid()), S_OK)
      << "the test module's instance is its factory";

  // For aggregation the object only serves as some non-null outer. The other class has no key here
  // and fails at the lookup, whereas with a key the module itself would refuse it with
  // CLASS_E_CLASSNOTAVAILABLE.
  struct Case {
    const char* what;
    const CLSID& clsid;
    IUnknown* outer;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"aggregation", kServedClass, pObject.get(), IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"an interface the object lacks", kServedClass, nullptr, IID_IMFMediaSource, E_NOINTERFACE},
      {"a class not registered", kOtherClass, nullptr, IID_IUnknown, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    void* pv = &pv;
    EXPECT_EQ(Hex(CoCreateInstance(c.clsid, c.outer, CLSCTX_INPROC_SERVER, c.iid, &pv)),
              Hex(c.expected))
        << c.what;
    EXPECT_EQ(pv, nullptr) << c.what;
  }
  // A null result pointer gives E_POINTER here, unlike the E_INVALIDARG of CoGetClassObject.
  EXPECT_EQ(
      Hex(CoCreateInstance(kServedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr)),
      Hex(E_POINTER));
}

}  // namespace
