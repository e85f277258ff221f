// Small pieces shared by the conformance tests: the module's COM pointer
// holder, a callback that records its invocations, and a fixture that starts
// Media Foundation for each test.
#ifndef TESTS_PLATFORM_HELPERS_HPP
#define TESTS_PLATFORM_HELPERS_HPP

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/com.hpp"
#include "platform/platform.hpp"

namespace platformtest {

// An IMFAsyncCallback that runs `onInvoke` and then signals an auto-reset
// event; it records the thread it ran on.
class Callback final : public IMFAsyncCallback {
 public:
  // `queue` 0: the callback names no work queue (GetParameters fails).
  explicit Callback(std::function<void(IMFAsyncResult*)> onInvoke = {}, DWORD queue = 0)
      : m_onInvoke(std::move(onInvoke)),
        m_queue(queue),
        m_done(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  // The work queue drops its reference just after Invoke returns: wait for
  // that before the object (often on the test's stack) goes away. Not to be
  // derived from: a derived destructor would run before this wait.
  virtual ~Callback() {
    for (int i = 0; i < 500 && m_refs > 1; ++i) Sleep(10);
    CloseHandle(m_done);
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMFAsyncCallback)) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack; the count only shows that references balance.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD* flags, DWORD* queue) override {
    if (!m_queue) return E_NOTIMPL;
    *flags = 0;
    *queue = m_queue;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* r) override {
    m_thread = GetCurrentThreadId();
    m_status = r->GetStatus();
    if (m_onInvoke) m_onInvoke(r);
    ++m_calls;
    SetEvent(m_done);
    return S_OK;
  }

  // True when Invoke finished within `ms`.
  bool Wait(DWORD ms = 5000) { return WaitForSingleObject(m_done, ms) == WAIT_OBJECT_0; }
  // True when no work item holds the callback any more.
  bool Idle(DWORD ms = 5000) {
    for (DWORD waited = 0; m_refs > 1 && waited < ms; waited += 5) Sleep(5);
    return m_refs <= 1;
  }
  int calls() const { return m_calls; }
  DWORD thread() const { return m_thread; }
  HRESULT status() const { return m_status; }
  ULONG refs() const { return m_refs; }

 private:
  std::function<void(IMFAsyncResult*)> m_onInvoke;
  DWORD m_queue;
  HANDLE m_done;
  std::atomic<ULONG> m_refs{1};
  std::atomic<int> m_calls{0};
  std::atomic<DWORD> m_thread{0};
  std::atomic<HRESULT> m_status{S_OK};
};

// A plain IUnknown whose lifetime a test can watch.
class Token : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  ULONG refs() const { return m_refs; }

 private:
  std::atomic<ULONG> m_refs{1};
};

class MfTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK); }
  void TearDown() override { EXPECT_EQ(MFShutdown(), S_OK); }
};

inline std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace platformtest

#endif  // TESTS_PLATFORM_HELPERS_HPP
