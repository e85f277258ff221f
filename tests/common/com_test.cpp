// Com<T>: every path gives back exactly the references it took.
#include <gtest/gtest.h>

#include <utility>

#include "common/com.hpp"

namespace {

// A counted object that also answers for IClassFactory, so that As() has a
// second interface to find and a third (IMFAsyncCallback) to refuse.
class Counted : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(const IID& riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_cRef); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_cRef); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, const IID&, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  virtual ~Counted() = default;

  LONG m_cRef = 1;  // the test's own reference
};

HRESULT HandOut(Counted* p, IUnknown** pp) {
  p->AddRef();
  *pp = p;
  return S_OK;
}

TEST(Com, TakesAndGivesBackReferences) {
  Counted object;
  {
    Com<IUnknown> held(&object);
    EXPECT_EQ(2, object.m_cRef);
    Com<IUnknown> copy(held);
    EXPECT_EQ(3, object.m_cRef);
    Com<IUnknown> moved(std::move(copy));
    EXPECT_EQ(3, object.m_cRef);
    EXPECT_FALSE(copy);
    copy = moved;  // copy-assign into an empty holder
    EXPECT_EQ(4, object.m_cRef);
    Com<IUnknown>& alias = copy;
    copy = alias;  // self-assignment keeps the one reference
    EXPECT_EQ(4, object.m_cRef);
    moved = std::move(copy);  // replaces one reference with another
    EXPECT_EQ(3, object.m_cRef);
  }
  EXPECT_EQ(1, object.m_cRef);
}

TEST(Com, ReceiveReleasesWhatWasHeldAndAdoptsTheOutReference) {
  Counted first, second;
  Com<IUnknown> held(&first);
  ASSERT_EQ(S_OK, HandOut(&second, held.Receive()));
  EXPECT_EQ(1, first.m_cRef);
  EXPECT_EQ(2, second.m_cRef);
  held.Reset();
  EXPECT_EQ(1, second.m_cRef);
  held.Reset();  // empty: nothing happens
  EXPECT_EQ(1, second.m_cRef);
}

TEST(Com, AttachDetachAndCopyTo) {
  Counted object;
  Com<IUnknown> held;
  object.AddRef();
  held.Attach(&object);  // the reference just taken is now the holder's
  EXPECT_EQ(2, object.m_cRef);
  IUnknown* pOut = nullptr;
  EXPECT_EQ(E_POINTER, held.CopyTo(nullptr));
  ASSERT_EQ(S_OK, held.CopyTo(&pOut));
  EXPECT_EQ(&object, pOut);
  EXPECT_EQ(3, object.m_cRef);
  pOut->Release();
  IUnknown* const pRaw = held.Detach();
  EXPECT_FALSE(held);
  EXPECT_EQ(2, object.m_cRef);
  pRaw->Release();
  EXPECT_EQ(1, object.m_cRef);
}

TEST(Com, AsQueriesAndLeavesTheTargetEmptyOnRefusal) {
  Counted object;
  Com<IUnknown> held(&object);
  Com<IClassFactory> factory;
  ASSERT_EQ(S_OK, held.As(factory));
  EXPECT_EQ(static_cast<IClassFactory*>(&object), factory.get());
  EXPECT_EQ(3, object.m_cRef);

  Com<IMFAsyncCallback> callback;
  EXPECT_EQ(E_NOINTERFACE, held.As(callback));
  EXPECT_FALSE(callback);
  factory.Reset();
  EXPECT_EQ(2, object.m_cRef);

  Com<IUnknown> empty;
  EXPECT_EQ(E_POINTER, empty.As(factory));
  EXPECT_FALSE(factory);
}

}  // namespace
