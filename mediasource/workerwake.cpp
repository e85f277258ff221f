#include "mediasource/workerwake.hpp"

#include "common/win32error.hpp"

namespace TesselSourceLib {

WorkerWake::WorkerWake() : m_events{}, m_flags{}, m_sleeping(false), m_sleeps(0) {}

WorkerWake::~WorkerWake() {
  for (HANDLE h : m_events)
    if (h) CloseHandle(h);
}

HRESULT WorkerWake::Init() {
  for (HANDLE& h : m_events) {
    h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) return TesselCommon::HResultFromLastError();
  }
  return S_OK;
}

void WorkerWake::Signal(Kind kind) {
  // The flag first: a worker that announced its sleep after this looks at
  // the flags once more and does not sleep; one that announced it before is
  // seen here and woken.
  m_flags[kind].store(true);
  if (m_sleeping.load()) SetEvent(m_events[kind]);
}

int WorkerWake::Wait(const Kind* kinds, int count) {
  if (count <= 0 || count > kKinds) return -1;
  HANDLE handles[kKinds];
  for (int i = 0; i < count; ++i) handles[i] = m_events[kinds[i]];
  for (;;) {
    for (int i = 0; i < count; ++i)
      if (m_flags[kinds[i]].exchange(false)) return i;
    m_sleeping.store(true);
    bool bFlagged = false;
    for (int i = 0; i < count && !bFlagged; ++i) bFlagged = m_flags[kinds[i]].load();
    if (!bFlagged) {
      m_sleeps.fetch_add(1, std::memory_order_relaxed);
      // An event may be left signalled by a flag taken before the worker
      // slept: the wait then returns at once and the flags say there is
      // nothing, which costs one more turn.
      const DWORD result =
          WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, INFINITE);
      if (result >= WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
        m_sleeping.store(false);
        return -1;
      }
    }
    m_sleeping.store(false);
  }
}

}  // namespace TesselSourceLib
