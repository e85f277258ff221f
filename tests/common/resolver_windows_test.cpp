// Media Foundation's source resolver (Wine's, not ours) finds a byte-stream
// handler registered the way the module registers its own, creates it through
// CFactory and calls it through its vtable, from its own threads. The handler
// interface is declared by us: in the x86 build a method of it without
// STDMETHODCALLTYPE would take its arguments from the wrong places and break
// the caller's stack. Windows builds only: the stand-in has no resolver.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cfactory.hpp"
#include "common/com.hpp"
#include "common/comreg.hpp"
#include "regtest.hpp"

namespace {

// Registers a probe handler for a made-up extension, has the resolver open an empty temporary
// stream under a matching name, and compares what the handler saw with what the test passed in.
// The handler and the test share g_seen: BeginCreateObject notes its arguments and queues the
// callback, EndCreateObject hands out g_seen.pObject, and the test reads the notes after the
// resolver returns. So g_seen must be reset and given its object before the resolver is called.
const wchar_t kExtension[] = L".tesselprobe";

// No lock guards the plain fields: the synchronous resolver call returns only after both halves
// have written them. live is changed with interlocked calls because the last Release may come
// later, on another thread.
struct Seen {
  int begins = 0;
  int ends = 0;
  IMFByteStream* pStream = nullptr;
  std::wstring url;
  DWORD flags = 0;
  DWORD beginThread = 0;
  DWORD endThread = 0;
  IUnknown* pObject = nullptr;  // what EndCreateObject hands out
  LONG live = 0;                // handlers not yet destroyed
};
Seen g_seen;

// Completes every creation at once with g_seen.pObject as a media source.
class ProbeHandler final : public IMFByteStreamHandler {
 public:
  explicit ProbeHandler(IClassFactory*) { InterlockedIncrement(&g_seen.live); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFByteStreamHandler) {
      *ppv = static_cast<IMFByteStreamHandler*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local, so the return after delete touches no member.
    const LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // Notes the call, then packs callback and state into an async result. MFInvokeCallback puts that
  // on a work queue instead of calling back directly, which is why the end runs on another thread.
  HRESULT STDMETHODCALLTYPE BeginCreateObject(IMFByteStream* pByteStream, LPCWSTR pwszURL,
                                              DWORD dwFlags, IPropertyStore*,
                                              IUnknown** ppIUnknownCancelCookie,
                                              IMFAsyncCallback* pCallback,
                                              IUnknown* punkState) override {
    ++g_seen.begins;
    g_seen.pStream = pByteStream;
    g_seen.url = pwszURL ? pwszURL : L"(null)";
    g_seen.flags = dwFlags;
    g_seen.beginThread = GetCurrentThreadId();
    if (ppIUnknownCancelCookie) *ppIUnknownCancelCookie = nullptr;
    Com<IMFAsyncResult> pResult;
    // The result carries no object (first argument null), since EndCreateObject takes it from
    // g_seen.
    HRESULT hr = MFCreateAsyncResult(nullptr, pCallback, punkState, pResult.Receive());
    if (FAILED(hr)) return hr;
    return MFInvokeCallback(pResult.get());
  }
  HRESULT STDMETHODCALLTYPE EndCreateObject(IMFAsyncResult*, MF_OBJECT_TYPE* pObjectType,
                                            IUnknown** ppObject) override {
    ++g_seen.ends;
    g_seen.endThread = GetCurrentThreadId();
    *pObjectType = MF_OBJECT_MEDIASOURCE;
    *ppObject = g_seen.pObject;
    // The caller receives a reference of its own; the test's pMarker keeps the first one.
    g_seen.pObject->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CancelObjectCreation(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMaxNumberOfBytesRequiredForResolution(QWORD* pqwBytes) override {
    *pqwBytes = 0;
    return S_OK;
  }

 private:
  // Private, so that only Release can destroy a handler.
  ~ProbeHandler() { InterlockedDecrement(&g_seen.live); }
  LONG m_cRef = 1;
};

TEST(SourceResolver, CreatesTheRegisteredHandlerThroughCFactoryAndCallsIt) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_TRUE(SUCCEEDED(init));
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  const GUID clsid = regtest::TestGuid(0x0401);
  const std::wstring handlerKey = std::wstring(ComReg::kByteStreamHandlersKey) + L"\\" + kExtension;
  {
    // Made before the registration, so that a failed ASSERT, which returns from the test, still
    // undoes the registry changes.
    regtest::KeyCleanup cleanup(HKEY_LOCAL_MACHINE, handlerKey, true);
    ASSERT_EQ(ComReg::RegisterByteStreamHandler(clsid, kExtension, L"Tessel probe handler"), S_OK);

    LONG lockCount = 0;
    CFactory factory(&lockCount, CreateComInstance<ProbeHandler>);
    DWORD cookie = 0;
    // With the class object registered in this process, COM finds the class without a server DLL.
    // The factory lives on the stack and must be revoked before this block ends.
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);

    // An attribute store plays the media source, as only its identity is checked.
    Com<IMFAttributes> pMarker;
    ASSERT_EQ(MFCreateAttributes(pMarker.Receive(), 1), S_OK);
    g_seen = Seen();
    g_seen.pObject = pMarker.get();
    Com<IMFByteStream> pStream;
    ASSERT_EQ(MFCreateTempFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_DELETE_IF_EXIST,
                               MF_FILEFLAGS_NONE, pStream.Receive()),
              S_OK);
    Com<IMFSourceResolver> pResolver;
    ASSERT_EQ(MFCreateSourceResolver(pResolver.Receive()), S_OK);

    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    Com<IUnknown> pObject;
    EXPECT_EQ(pResolver->CreateObjectFromByteStream(pStream.get(), L"clip.tesselprobe",
                                                    MF_RESOLUTION_MEDIASOURCE, nullptr, &type,
                                                    pObject.Receive()),
              S_OK);
    EXPECT_EQ(g_seen.begins, 1);
    EXPECT_EQ(g_seen.ends, 1);
    EXPECT_EQ(g_seen.pStream, pStream.get());
    EXPECT_TRUE(g_seen.url == L"clip.tesselprobe");
    EXPECT_TRUE(g_seen.flags & MF_RESOLUTION_MEDIASOURCE);
    EXPECT_NE(g_seen.endThread, g_seen.beginThread) << "the end comes on a work-queue thread";
    EXPECT_EQ(type, MF_OBJECT_MEDIASOURCE);
    Com<IUnknown> pMarkerIdentity;
    // COM objects are compared by the IUnknown that QueryInterface returns; another interface
    // pointer of the same object may differ.
    ASSERT_EQ(pMarker->QueryInterface(IID_IUnknown, pMarkerIdentity.ReceiveVoid()), S_OK);
    EXPECT_EQ(pObject.get(), pMarkerIdentity.get());

    pObject.Reset();
    pResolver.Reset();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The work-queue thread that ran the end drops its references after it.
    for (int i = 0; i < 500 && InterlockedCompareExchange(&g_seen.live, 0, 0) != 0; ++i) Sleep(10);
    // Exchanging 0 for 0 is an atomic read that changes nothing. The loop above waits at most 500
    // times 10 ms, about five seconds.
    EXPECT_EQ(InterlockedCompareExchange(&g_seen.live, 0, 0), 0) << "the resolver let the handler go";
    EXPECT_EQ(lockCount, 0);
    // Unregistering is under test too, so it runs before the cleanup removes the key.
    EXPECT_EQ(ComReg::UnRegisterByteStreamHandler(clsid, kExtension), S_OK);
  }
  EXPECT_EQ(MFShutdown(), S_OK);
  CoUninitialize();
}

}  // namespace
