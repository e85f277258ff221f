// The module's entry points as a COM client meets them: the class object, the
// unload answer, the version, and self-registration followed by class
// creation by CLSID (through the stand-in's registry and loader natively,
// through Wine's COM in the Windows build).
#include <gtest/gtest.h>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "tests/mediasource/registration.hpp"

namespace {

using testsupport::CallDllCanUnloadNow;
using testsupport::kHandlerClsid;

// Resolves the module's exports by name, calls them directly, and checks both the HRESULT and what
// becomes of the out-parameters. Class object tests go from export to factory to instance,
// releasing what they obtain, because the module's answer about unloading depends on which objects
// and locks remain. That answer is read at once where a count changes within the call, and waited
// for after a handler or source is let go. The registration fixture needs COM and Media Foundation
// started first, then registers, creates by CLSID and unregisters, with teardown unregistering
// again whatever the test did.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* ServerFunction)();
typedef HRESULT(STDAPICALLTYPE* GetVersionFunction)(DLLVERSIONINFO*);

// The cast is unchecked: F must match the export's real signature and calling convention, since
// the compiler can't compare them. Callers assert the result is not null before calling through
// it.
template <class F>
F Export(const char* name) {
  return reinterpret_cast<F>(testsupport::ModuleExport(name));
}

// {DB9B38E5-E0F5-403C-8668-35D3578BBF8C}: ours but for the last byte.
const CLSID kNeighbourClsid = {
    0xdb9b38e5, 0xe0f5, 0x403c, {0x86, 0x68, 0x35, 0xd3, 0x57, 0x8b, 0xbf, 0x8c}};

TEST(ModuleClassObject, OnlyTheHandlerClassIsServed) {
  auto const pGet = Export<GetClassObjectFunction>("DllGetClassObject");
  ASSERT_NE(nullptr, pGet);
  // A near miss in the last byte catches a comparison that stops early, and the last entry is a
  // valid GUID that names an interface, not a class.
  for (const CLSID* pClsid : {&kNeighbourClsid, &CLSID_NULL, &IID_IClassFactory}) {
    // Pointing pv at itself gives it a value that is neither null nor a real object, so an
    // untouched out-pointer can be told from one that was cleared.
    void* pv = &pv;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, pGet(*pClsid, IID_IClassFactory, &pv));
    EXPECT_EQ(&pv, pv) << "the out-pointer is left alone";
  }
  struct Case {
    const char* what;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IClassFactory", IID_IClassFactory, S_OK},
      {"the handler's interface", IID_IMFByteStreamHandler, E_NOINTERFACE},
  };
  // Unlike an unknown class, a known class asked for a wrong interface must null the out-pointer:
  // the same self-pointing start value has to be gone afterwards.
  for (const Case& c : cases) {
    void* pv = &pv;
    EXPECT_EQ(c.expected, pGet(kHandlerClsid, c.iid, &pv)) << c.what;
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, pv) << c.what;
      static_cast<IUnknown*>(pv)->Release();
    } else {
      EXPECT_EQ(nullptr, pv) << c.what;
    }
  }
  EXPECT_EQ(E_POINTER, pGet(kHandlerClsid, IID_IClassFactory, nullptr));
}

TEST(ModuleClassObject, FactoryMakesHandlersAndRefusesTheRest) {
  Com<IClassFactory> pFactory;
  ASSERT_EQ(S_OK, testsupport::GetHandlerFactory(pFactory));
  // The factory itself stands in as the outer object, as any non-null IUnknown will do. That case
  // asks for IID_IUnknown, the one interface aggregation permits, so the refusal can only be about
  // the outer object.
  Com<IUnknown> pOuter;
  ASSERT_EQ(S_OK, pFactory->QueryInterface(IID_IUnknown, pOuter.ReceiveVoid()));
  struct Case {
    const char* what;
    IUnknown* outer;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"aggregated", pOuter.get(), IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"an interface the handler lacks", nullptr, IID_IMFMediaSource, E_NOINTERFACE},
      {"as IUnknown", nullptr, IID_IUnknown, S_OK},
      {"as the handler", nullptr, IID_IMFByteStreamHandler, S_OK},
  };
  for (const Case& c : cases) {
    void* pv = &pv;
    EXPECT_EQ(c.expected, pFactory->CreateInstance(c.outer, c.iid, &pv)) << c.what;
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, pv) << c.what;
      Com<IMFByteStreamHandler> pHandler;
      // Whichever interface was asked for, the object must also answer for the handler interface.
      // This takes a second reference, which pHandler drops at the end of the block, after the
      // explicit Release of the first.
      EXPECT_EQ(S_OK, static_cast<IUnknown*>(pv)->QueryInterface(IID_IMFByteStreamHandler,
                                                                 pHandler.ReceiveVoid()))
          << c.what;
      static_cast<IUnknown*>(pv)->Release();
    } else {
      EXPECT_EQ(nullptr, pv) << c.what;
    }
  }
  EXPECT_EQ(E_POINTER, pFactory->CreateInstance(nullptr, IID_IUnknown, nullptr));
  pOuter.Reset();
  pFactory.Reset();
  // A refused or released instance leaves no server lock behind.
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow());
}

TEST(ModuleUnload, AnswersNoWhileAHandlerASourceOrAServerLockLives) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  // Starts from a clean count, so that an object left over from earlier shows here and not as a
  // puzzling failure further down.
  ASSERT_EQ(S_OK, CallDllCanUnloadNow());

  Com<IClassFactory> pFactory;
  ASSERT_EQ(S_OK, testsupport::GetHandlerFactory(pFactory));
  EXPECT_EQ(S_OK, CallDllCanUnloadNow()) << "a factory reference is no server lock";
  ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow());
  // Lock, lock, unlock takes the count 1, 2, 1, so the module must still refuse. A plain flag
  // would have been cleared by the single unlock.
  ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
  ASSERT_EQ(S_OK, pFactory->LockServer(FALSE));
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow()) << "locks are counted";
  ASSERT_EQ(S_OK, pFactory->LockServer(FALSE));
  EXPECT_EQ(S_OK, CallDllCanUnloadNow());

  Com<IMFByteStreamHandler> pHandler;
  ASSERT_EQ(S_OK, testsupport::CreateHandler(pHandler));
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow());
  pHandler.Reset();
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow());

  // The source outlives the handler that made it.
  const auto files = testsupport::CorpusFiles();
  ASSERT_FALSE(files.empty());
  Com<IMFByteStream> pStream;
  ASSERT_EQ(S_OK, testsupport::OpenFile(files.front().path, pStream));
  testsupport::Creation c = testsupport::CreateSource(pStream.get());
  ASSERT_EQ(S_OK, c.end);
  ASSERT_TRUE(c.source);
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow()) << "a source lives";
  EXPECT_EQ(S_OK, c.source->Shutdown());
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow()) << "shut down, but still referenced";
  // c stays in scope to the end of the test, so its reference has to be dropped by hand before the
  // wait.
  c.source.Reset();
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow());
}

TEST(ModuleVersion, DllGetVersionReportsTheProjectVersion) {
  auto const pGetVersion = Export<GetVersionFunction>("DllGetVersion");
  ASSERT_NE(nullptr, pGetVersion);
  const DWORD kFill = 0xA5A5A5A5;
  const ULONGLONG expected =
      (ULONGLONG{TESSEL_TEST_VERSION_MAJOR} << 48) | (ULONGLONG{TESSEL_TEST_VERSION_MINOR} << 32) |
      (ULONGLONG{TESSEL_TEST_VERSION_PATCH} << 16) | ULONGLONG{TESSEL_TEST_VERSION_TWEAK};
  // The caller's cbSize selects the layout: 20 bytes for the small structure, 32 for the one that
  // adds dwFlags and ullVersion.
  for (DWORD size : {DWORD{sizeof(DLLVERSIONINFO)}, DWORD{sizeof(DLLVERSIONINFO2)}}) {
    SCOPED_TRACE(testing::Message() << "cbSize " << size);
    DLLVERSIONINFO2 info;
    // Every byte is set to 0xA5, so an unwritten DWORD reads as kFill. dwFlags sits at offset 20,
    // directly after the small structure, where an overrun would show first.
    memset(&info, 0xA5, sizeof info);
    info.info1.cbSize = size;
    ASSERT_EQ(S_OK, pGetVersion(&info.info1));
    EXPECT_EQ(DWORD{TESSEL_TEST_VERSION_MAJOR}, info.info1.dwMajorVersion);
    EXPECT_EQ(DWORD{TESSEL_TEST_VERSION_MINOR}, info.info1.dwMinorVersion);
    EXPECT_EQ(DWORD{TESSEL_TEST_VERSION_PATCH}, info.info1.dwBuildNumber);
    if (size == sizeof(DLLVERSIONINFO2)) {
      EXPECT_EQ(0u, info.dwFlags);
      EXPECT_EQ(expected, info.ullVersion);
    } else {
      EXPECT_EQ(kFill, info.dwFlags) << "beyond the small structure nothing is written";
    }
  }
  DLLVERSIONINFO small = {};
  // One byte short of the smaller structure, so the size has to be checked against an exact lower
  // bound.
  small.cbSize = sizeof small - 1;
  EXPECT_EQ(E_INVALIDARG, pGetVersion(&small));
  EXPECT_EQ(E_POINTER, pGetVersion(nullptr));
}

// Registration writes the real registry (Wine's prefix in the Windows build):
// every test leaves it as it found it.
class ModuleRegistration : public testing::Test {
 protected:
  // A failed assertion leaves SetUp early but TearDown still runs, so the members' initial values
  // must tell it which steps were reached.
  void SetUp() override {
    ASSERT_EQ(S_OK, m_mf.status());
    m_hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(S_OK, m_hrCom);
    m_register = Export<ServerFunction>("DllRegisterServer");
    m_unregister = Export<ServerFunction>("DllUnregisterServer");
    ASSERT_NE(nullptr, m_register);
    ASSERT_NE(nullptr, m_unregister);
    registration::ExpectUnregistered(registration::Read());
  }
  void TearDown() override {
    // Runs even after a test that failed while registered. After one that has already unregistered
    // it is a harmless repeat.
    if (m_unregister) m_unregister();
    // CoUninitialize must balance each successful CoInitializeEx. That includes S_FALSE, which
    // fails the assertion in SetUp but still counts as an initialisation.
    if (SUCCEEDED(m_hrCom)) CoUninitialize();
  }

  // The module's path as the loader knows it: what registration must write.
  static std::wstring LoadedPath() {
    wchar_t buf[4096];
    const DWORD n = GetModuleFileNameW(testsupport::Module(), buf, 4096);
    return std::wstring(buf, n < 4096 ? n : 0);
  }

  // Goes through COM's own class lookup instead of the module's export, so it succeeds only while
  // the registration is in place and usable.
  static HRESULT CreateByClsid(Com<IMFByteStreamHandler>& pHandler) {
    return CoCreateInstance(kHandlerClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFByteStreamHandler,
                            pHandler.ReceiveVoid());
  }

  // Declared first, so it is destroyed last, after TearDown has unregistered and Media
  // Foundation's holder is gone.
  registration::HandlerKeysCleanup m_cleanup;
  testsupport::MediaFoundation m_mf;
  HRESULT m_hrCom = E_FAIL;
  ServerFunction m_register = nullptr;
  ServerFunction m_unregister = nullptr;
};

TEST_F(ModuleRegistration, RegisteringWritesOneSetAndMakesTheClassCreatable) {
  Com<IMFByteStreamHandler> pHandler;
  // Establishes that the class can't be created beforehand. Without this, the later success would
  // not prove that registering caused it.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateByClsid(pHandler));

  ASSERT_EQ(S_OK, m_register());
  const registration::Snapshot once = registration::Read();
  ASSERT_FALSE(LoadedPath().empty());
  registration::ExpectRegistered(once, LoadedPath());
  ASSERT_EQ(S_OK, m_register());
  EXPECT_TRUE(registration::Read() == once) << "registering twice leaves one set";

  ASSERT_EQ(S_OK, CreateByClsid(pHandler));
  ASSERT_TRUE(pHandler);
  QWORD bytes = 0;
  EXPECT_EQ(S_OK, pHandler->GetMaxNumberOfBytesRequiredForResolution(&bytes));
  EXPECT_EQ(1024u, bytes) << "the class registered is our handler";
  // The answer comes from the module the tests call directly, so the instance COM made is counted
  // there and not in a second loaded copy.
  EXPECT_EQ(S_FALSE, CallDllCanUnloadNow());
  pHandler.Reset();
  EXPECT_EQ(S_OK, testsupport::WaitForDllCanUnloadNow());

  ASSERT_EQ(S_OK, m_unregister());
  registration::ExpectUnregistered(registration::Read());
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateByClsid(pHandler));
}

TEST_F(ModuleRegistration, UnregisteringRemovesOnlyOurEntries) {
  // Lives until the end of the test body, so it is destroyed before TearDown unregisters once
  // more.
  registration::ForeignHandler other;
  ASSERT_TRUE(other.Present());
  ASSERT_EQ(S_OK, m_register());
  EXPECT_EQ(2u, registration::Read().handlerValues[0]) << "ours and the other beside it";
  EXPECT_TRUE(other.Present());

  ASSERT_EQ(S_OK, m_unregister());
  const registration::Snapshot after = registration::Read();
  registration::ExpectUnregistered(after);
  EXPECT_TRUE(other.Present());
  // The count goes from 2 back to 1: only our value went, and the key holding the other one was
  // not deleted with it.
  EXPECT_EQ(1u, after.handlerValues[0]);
  EXPECT_EQ(S_OK, m_unregister()) << "nothing left to remove is no failure";
  EXPECT_TRUE(other.Present());
}

}  // namespace
