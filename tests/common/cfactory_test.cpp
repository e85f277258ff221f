// CFactory and the creation function the module's class uses.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/cfactory.hpp"

namespace {

// {5C3D1E2A-7B44-4F1E-9A60-2D8E1B7C4F01}: an interface nobody implements.
const IID IID_Unknowable = {
    0x5c3d1e2a, 0x7b44, 0x4f1e, {0x9a, 0x60, 0x2d, 0x8e, 0x1b, 0x7c, 0x4f, 0x01}};

struct CreateCall {
  int calls = 0;
  IClassFactory* pFactory = nullptr;
  IUnknown* pUnkOuter = nullptr;
  const IID* pIid = nullptr;
  void** ppv = nullptr;
};
// Shared by the tests in this file, so a test that checks the recorded values resets it first.
CreateCall g_createCall;

HRESULT RecordingCreate(IClassFactory* pFactory, IUnknown* pUnkOuter, const IID& riid, void** ppv) {
  ++g_createCall.calls;
  g_createCall.pFactory = pFactory;
  g_createCall.pUnkOuter = pUnkOuter;
  // Keeps the address, not a copy, so the test can prove that the caller's own IID object was
  // passed through.
  g_createCall.pIid = &riid;
  g_createCall.ppv = ppv;
  // A distinctive failure code: seeing it come out of CreateInstance shows that the result is
  // passed on unchanged.
  return E_ABORT;
}

TEST(CFactory, AnswersForIUnknownAndIClassFactoryOnly) {
  LONG lockCount = 0;
  CFactory factory(&lockCount, RecordingCreate);
  void* pv = nullptr;
  EXPECT_EQ(E_POINTER, factory.QueryInterface(IID_IUnknown, nullptr));

  ASSERT_EQ(S_OK, factory.QueryInterface(IID_IUnknown, &pv));
  EXPECT_EQ(static_cast<IClassFactory*>(&factory), pv);
  ASSERT_EQ(S_OK, factory.QueryInterface(IID_IClassFactory, &pv));
  EXPECT_EQ(static_cast<IClassFactory*>(&factory), pv);
  // Two references handed out on top of the initial one.
  EXPECT_EQ(4u, factory.AddRef());
  // The releases undo the AddRef and both queries, stopping at the initial reference because the
  // factory is a local object.
  EXPECT_EQ(3u, factory.Release());
  EXPECT_EQ(2u, factory.Release());
  EXPECT_EQ(1u, factory.Release());

  // Starts from a non-null pointer so that the check below can tell a cleared output from an
  // untouched one.
  pv = &factory;
  EXPECT_EQ(E_NOINTERFACE, factory.QueryInterface(IID_Unknowable, &pv));
  EXPECT_EQ(nullptr, pv);
  // Queries and references leave the server's lock count alone.
  EXPECT_EQ(0, lockCount);
}

TEST(CFactory, CreateInstanceHandsEverythingToTheCreateFunction) {
  LONG lockCount = 0;
  CFactory factory(&lockCount, RecordingCreate);
  g_createCall = CreateCall();
  // The factory merely serves as a convenient non-null outer object; RecordingCreate records the
  // pointer without using it.
  IUnknown* const pOuter = &factory;
  void* pv = nullptr;
  EXPECT_EQ(E_ABORT, factory.CreateInstance(pOuter, IID_Unknowable, &pv));
  EXPECT_EQ(1, g_createCall.calls);
  EXPECT_EQ(static_cast<IClassFactory*>(&factory), g_createCall.pFactory);
  EXPECT_EQ(pOuter, g_createCall.pUnkOuter);
  EXPECT_EQ(&IID_Unknowable, g_createCall.pIid);
  EXPECT_EQ(&pv, g_createCall.ppv);
}

TEST(CFactory, LockServerCountsUpAndDownAcrossThreads) {
  LONG lockCount = 0;
  CFactory factory(&lockCount, RecordingCreate);
  EXPECT_EQ(S_OK, factory.LockServer(TRUE));
  EXPECT_EQ(1, lockCount);
  EXPECT_EQ(S_OK, factory.LockServer(FALSE));
  EXPECT_EQ(0, lockCount);

  // 4 threads times 20000 calls must give 80000. An increment that was not atomic could lose
  // updates and end lower.
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) factory.LockServer(TRUE);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kPerThread, lockCount);
  // The joined threads must go before new ones are added, since the second loop would otherwise
  // join them again, which throws.
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) factory.LockServer(FALSE);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, lockCount);
}

// A minimal COM object built from the factory, as the handler is.
class Widget : public IUnknown {
 public:
  static int s_live;
  static IClassFactory* s_lastFactory;

  // The count starts at 1, the birth reference, which belongs to whoever constructs the object.
  explicit Widget(IClassFactory* pFactory) : m_cRef(1) {
    ++s_live;
    s_lastFactory = pFactory;
  }
  virtual ~Widget() { --s_live; }

  HRESULT STDMETHODCALLTYPE QueryInterface(const IID& riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      // The pointer handed out carries its own reference, which the caller has to release.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A plain counter is enough because the tests use each Widget from one thread only.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_cRef); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because m_cRef no longer exists after delete this.
    const LONG n = --m_cRef;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 private:
  LONG m_cRef;
};
int Widget::s_live = 0;
IClassFactory* Widget::s_lastFactory = nullptr;

TEST(CreateComInstance, CreatesQueriesAndDropsTheBirthReference) {
  LONG lockCount = 0;
  CFactory factory(&lockCount, CreateComInstance<Widget>);
  Widget::s_live = 0;

  void* pv = nullptr;
  // The count goes from 1 at birth to 2 for the query and back to 1 when the birth reference is
  // dropped.
  ASSERT_EQ(S_OK, factory.CreateInstance(nullptr, IID_IUnknown, &pv));
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(1, Widget::s_live);
  EXPECT_EQ(static_cast<IClassFactory*>(&factory), Widget::s_lastFactory);
  // The caller holds the only reference.
  EXPECT_EQ(0u, static_cast<IUnknown*>(pv)->Release());
  EXPECT_EQ(0, Widget::s_live);
}

TEST(CreateComInstance, RefusalsCreateNothingAndLeaveNoObjectBehind) {
  LONG lockCount = 0;
  CFactory factory(&lockCount, CreateComInstance<Widget>);
  Widget::s_live = 0;
  // Non-null at the start, so a refusal has to clear it visibly.
  void* pv = &factory;

  EXPECT_EQ(E_POINTER, factory.CreateInstance(nullptr, IID_IUnknown, nullptr));
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory.CreateInstance(&factory, IID_IUnknown, &pv));
  EXPECT_EQ(nullptr, pv);
  EXPECT_EQ(0, Widget::s_live);

  pv = &factory;
  EXPECT_EQ(E_NOINTERFACE, factory.CreateInstance(nullptr, IID_Unknowable, &pv));
  EXPECT_EQ(nullptr, pv);
  // A zero live count also holds if a Widget was built for the failed query, provided it was
  // destroyed again.
  EXPECT_EQ(0, Widget::s_live);
}

}  // namespace
