// A thread of its own that takes a lock and holds it until told to let go.
#ifndef TESTS_COMMON_LOCKHOLDER_HPP
#define TESTS_COMMON_LOCKHOLDER_HPP

#include <future>
#include <thread>

#include "common/clockable.hpp"

namespace locktest {

// Acquires on construction (waiting for the outcome); Stop() or the
// destructor releases the lock on that thread.
class Holder {
 public:
  explicit Holder(CLockable& lock) : m_lock(lock) {
    m_thread = std::thread([this] {
      m_acquired.set_value(m_lock.Acquire());
      m_stop.get_future().wait();
      m_released = m_lock.Release();
    });
    m_acquireResult = m_acquired.get_future().get();
  }
  ~Holder() { Stop(); }

  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  HRESULT acquire_result() const { return m_acquireResult; }
  // The release's result, once.
  HRESULT Stop() {
    if (m_thread.joinable()) {
      m_stop.set_value();
      m_thread.join();
    }
    return m_released;
  }

 private:
  CLockable& m_lock;
  std::thread m_thread;
  std::promise<HRESULT> m_acquired;
  std::promise<void> m_stop;
  HRESULT m_acquireResult = E_UNEXPECTED;
  HRESULT m_released = E_UNEXPECTED;
};

}  // namespace locktest

#endif  // TESTS_COMMON_LOCKHOLDER_HPP
