// Drives an MkvReader the way the media source does: every call under one
// lock (the source's), the completion handed over on the work-queue thread
// that invokes the callback, and the driving thread woken afterwards.
#ifndef TESTS_MEDIASOURCE_READERDRIVER_HPP
#define TESTS_MEDIASOURCE_READERDRIVER_HPP

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mediasource/mkvreader.hpp"
#include "tests/platform/helpers.hpp"

namespace readertest {

// Returned by Wait when no completion arrived in time.
const HRESULT kTimedOut = static_cast<HRESULT>(0x8000FFFEu);

class Driver {
 public:
  explicit Driver(TesselSourceLib::MkvReader* pReader)
      : m_pReader(pReader),
        m_cb(std::make_unique<platformtest::Callback>([this](IMFAsyncResult* pResult) {
          std::lock_guard<std::mutex> g(m_lock);
          m_result = m_pReader->AsyncReadCompletion(pResult);
          m_done = true;
          m_changed.notify_all();
        })) {}
  ~Driver() { m_cb->Idle(); }

  IMFAsyncCallback* callback() const { return m_cb.get(); }
  std::mutex& lock() { return m_lock; }

  // The completion's result, once it has arrived; the lock must be held.
  HRESULT Wait(std::unique_lock<std::mutex>& held) {
    if (!m_changed.wait_for(held, std::chrono::seconds(10), [this] { return m_done; })) {
      return kTimedOut;
    }
    m_done = false;
    return m_result;
  }

  // A whole request, from AsyncReadInit to its end: 0 or the failure.
  HRESULT Fetch(long long pos, int32_t len) {
    std::unique_lock<std::mutex> held(m_lock);
    return Fetch(held, pos, len);
  }
  // The same with the lock already held; it is let go while the read runs.
  HRESULT Fetch(std::unique_lock<std::mutex>& held, long long pos, int32_t len) {
    HRESULT hr = m_pReader->AsyncReadInit(pos, len, m_cb.get());
    while (hr == 1) {
      hr = Wait(held);
      if (hr == 1) hr = m_pReader->AsyncReadContinue(m_cb.get());
    }
    return hr;
  }

 private:
  TesselSourceLib::MkvReader* m_pReader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
  HRESULT m_result = S_OK;
  std::unique_ptr<platformtest::Callback> m_cb;
};

}  // namespace readertest

#endif  // TESTS_MEDIASOURCE_READERDRIVER_HPP
