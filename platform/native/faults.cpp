/*
 * Keeps process-wide tallies: for each fault a count of calls and the number of the call that is
 * to fail, and besides these the live threads and the bytes held. FailNth sets a fault up and
 * FaultDue counts a call and compares it. Both byte tallies go through Count, which also raises
 * the peaks. The counters are separate atomics without a lock, so Memory's values need not belong
 * to one instant.
 */
#include "platform/native/faults.hpp"

#include <atomic>

namespace tessel_platform {

namespace {

const int kFaults = static_cast<int>(Fault::kCount);

std::atomic<int> g_calls[kFaults];
std::atomic<int> g_failAt[kFaults];

std::atomic<int> g_liveThreads{0};
std::atomic<int64_t> g_buffersNow{0}, g_buffersPeak{0}, g_largestBuffer{0};
std::atomic<int64_t> g_heapNow{0}, g_heapPeak{0}, g_largestHeap{0};

void RaiseTo(std::atomic<int64_t>& peak, int64_t value) {
  int64_t seen = peak.load();
  // A failed exchange reloads seen, so the loop also ends when another thread has stored a higher
  // peak.
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

void Count(std::atomic<int64_t>& now, std::atomic<int64_t>& peak, std::atomic<int64_t>& largest,
           int64_t bytes, int64_t requested) {
  const int64_t held = now.fetch_add(bytes) + bytes;
  if (bytes > 0) {
    RaiseTo(peak, held);
    RaiseTo(largest, requested);
  }
}

}  // namespace

void FailNth(Fault what, int n) {
  const int i = static_cast<int>(what);
  // Turned off first, so that a call made during the restart does not match the old number.
  g_failAt[i] = 0;
  g_calls[i] = 0;
  g_failAt[i] = n > 0 ? n : 0;
}

int FaultCalls(Fault what) {
  return g_calls[static_cast<int>(what)].load();
}

void ResetFaults() {
  for (int i = 0; i < kFaults; ++i) FailNth(static_cast<Fault>(i), 0);
}

bool FaultDue(Fault what) {
  const int i = static_cast<int>(what);
  const int call = g_calls[i].fetch_add(1) + 1;
  const int at = g_failAt[i].load();
  // Equality makes one call fail: with n = 3, calls 1 and 2 succeed, 3 fails and 4 succeeds again.
  return at > 0 && call == at;
}

int LiveThreads() {
  return g_liveThreads.load();
}

void CountThread(int delta) {
  g_liveThreads += delta;
}

MemoryCounts Memory() {
  MemoryCounts m;
  m.buffersNow = g_buffersNow;
  m.buffersPeak = g_buffersPeak;
  m.largestBuffer = g_largestBuffer;
  m.heapNow = g_heapNow;
  m.heapPeak = g_heapPeak;
  m.largestHeap = g_largestHeap;
  return m;
}

void ResetMemoryPeaks() {
  g_buffersPeak = g_buffersNow.load();
  g_largestBuffer = 0;
  g_heapPeak = g_heapNow.load();
  g_largestHeap = 0;
}

void CountBuffer(int64_t bytes) {
  Count(g_buffersNow, g_buffersPeak, g_largestBuffer, bytes, bytes);
}

void CountHeap(int64_t bytes, int64_t requested) {
  Count(g_heapNow, g_heapPeak, g_largestHeap, bytes, requested);
}

}  // namespace tessel_platform
