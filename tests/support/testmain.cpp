// The main of every test program. After the last test it checks that the
// program ends with nothing of its own still running: Media Foundation shut
// down, and no thread alive but those the runtime keeps for itself. A thread
// still ending while the process exits is not harmless: under Wine the exit
// can then hang in the C library until the wineserver kills the process,
// after all its tests passed. So the check waits a while for threads to end,
// and fails, naming them, when they do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a work queue's thread to end after MFShutdown on a loaded
// machine; a thread still there after it is left running.
constexpr auto kGrace = std::chrono::seconds(5);

// Polls `done` until it holds or the grace time is over.
bool Within(const std::function<bool()>& done) {
  const auto end = Clock::now() + kGrace;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class ProbeCallback final : public IMFAsyncCallback {
 public:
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
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult*) override {
    m_invoked = true;
    return S_OK;
  }
  bool invoked() const { return m_invoked; }

 private:
  ~ProbeCallback() = default;
  std::atomic<ULONG> m_refs{1};
  std::atomic<bool> m_invoked{false};
};

// Whether the platform still runs work. The probe's result goes through the
// standard queue and is let go here, once the queue has let go of it, so that
// the probe itself leaves nothing behind.
bool TakesWork(const testsupport::MediaFoundationEntryPoints& mf) {
  auto* cb = new ProbeCallback;
  IMFAsyncResult* r = nullptr;
  if (FAILED(mf.createAsyncResult(nullptr, cb, nullptr, &r))) {
    cb->Release();
    return false;
  }
  const bool queued = SUCCEEDED(mf.invokeCallback(r));
  if (queued) {
    Within([&] {
      if (!cb->invoked()) return false;
      r->AddRef();
      return r->Release() == 1;
    });
  }
  r->Release();
  cb->Release();
  return queued;
}

std::string List(const std::vector<testsupport::ThreadInfo>& threads) {
  std::ostringstream out;
  for (const auto& t : threads) out << "\n  thread " << t.id << " " << t.what;
  return out.str();
}

class CleanExit : public ::testing::Environment {
 public:
  void SetUp() override {
    // Threads the runtimes keep for themselves are left out of the check:
    // ThreadSanitizer's background thread, started with the first thread, and
    // on Windows googletest's watcher of the main thread, started when the
    // main thread first uses googletest's per-thread state (a trace does).
    // The watcher only ends with the process. Under Wine the first thread to
    // end in a process loads the unwinder library; were that the watcher, it
    // would do so while the process exits, and the exit can then hang: the
    // thread started here ends first.
    std::thread([] {}).join();
    { SCOPED_TRACE("the main thread's per-thread state"); }
    for (const auto& t : testsupport::OtherThreads()) m_runtime.insert(t.id);
  }

  void TearDown() override {
    CheckMediaFoundation();
    CheckThreads();
  }

 private:
  void CheckMediaFoundation() {
    testsupport::MediaFoundationEntryPoints mf;
    if (!testsupport::FindMediaFoundation(&mf) || !TakesWork(mf)) return;
    // Under Wine an MFShutdown that finds one of the platform's async results
    // still alive (a work queue lets go of its result just after the
    // callback returns) leaves the platform running, and nothing stops it
    // later. Once such results are gone, one more startup and shutdown stops
    // it. A platform started more often than shut down, or one whose object
    // is still held, stays up whatever is tried here.
    const bool down = Within([&] {
      mf.startup(MF_VERSION, MFSTARTUP_FULL);
      mf.shutdown();
      return !TakesWork(mf);
    });
    if (down) {
      std::printf(
          "note: Media Foundation still ran after the last MFShutdown (it found an async "
          "result alive); shut down again at the end of the program\n");
      return;
    }
    ADD_FAILURE() << "Media Foundation is still started at the end of the program: MFStartup "
                     "was called more often than MFShutdown, or one of its results or "
                     "objects is still held";
  }

  void CheckThreads() {
    std::vector<testsupport::ThreadInfo> left;
    const bool none = Within([&] {
      left = testsupport::OtherThreads();
      left.erase(std::remove_if(
                     left.begin(), left.end(),
                     [&](const testsupport::ThreadInfo& t) { return m_runtime.count(t.id) != 0; }),
                 left.end());
      return left.empty();
    });
    if (!none) {
      ADD_FAILURE() << left.size()
                    << " thread(s) still running at the end of the program, "
                       "after all tests (joined, stopped or shut down they would be gone):"
                    << List(left);
    }
  }

  std::set<unsigned long> m_runtime;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new CleanExit);
  return RUN_ALL_TESTS();
}
