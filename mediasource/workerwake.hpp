// How the source's worker is woken. Each kind of work has a flag and an
// auto-reset event: whoever hands work to the worker sets the flag, and
// signals the event only while the worker may be asleep. The worker takes a
// flagged kind without a kernel call, so that a unit which hands on to the
// next (a continuation, the next request, a read that completed while it
// ran) costs no signal and no wait; under Wine each of those is a server
// round trip.
#ifndef MEDIASOURCE_WORKERWAKE_HPP
#define MEDIASOURCE_WORKERWAKE_HPP

#include <atomic>

#include "platform/platform.hpp"

namespace TesselSourceLib {

class WorkerWake {
 public:
  enum Kind { kQuit, kCommand, kRequest, kRead, kKinds };

  WorkerWake();
  ~WorkerWake();
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;

  // Creates the events: S_OK, or the failure.
  HRESULT Init();

  // From any thread, the worker's own included.
  void Signal(Kind kind);

  // The worker only: the position in kinds of the first flagged kind (in
  // the order given), whose flag it takes; it sleeps until one is flagged.
  // -1 when the wait fails.
  int Wait(const Kind* kinds, int count);

  // Kernel waits the worker entered (for tests and the benchmark).
  long Sleeps() const { return m_sleeps.load(std::memory_order_relaxed); }

 private:
  HANDLE m_events[kKinds];
  std::atomic<bool> m_flags[kKinds];
  // Set before the worker looks at the flags a last time and sleeps.
  std::atomic<bool> m_sleeping;
  std::atomic<long> m_sleeps;
};

}  // namespace TesselSourceLib

#endif  // MEDIASOURCE_WORKERWAKE_HPP
