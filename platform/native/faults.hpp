// Test-facing fault injection in the stand-in: makes the n-th call of a
// creation function fail as the real one fails when memory or handles run
// out, and counts what the module allocates through it. Off unless a test
// asks for it; not part of the platform API that the module uses.
#ifndef PLATFORM_NATIVE_FAULTS_HPP
#define PLATFORM_NATIVE_FAULTS_HPP

#include <cstddef>
#include <cstdint>

namespace tessel_platform {

enum class Fault {
  kMemoryBuffer,  // MFCreateMemoryBuffer: E_OUTOFMEMORY
  kSample,        // MFCreateSample: E_OUTOFMEMORY
  kEventQueue,    // MFCreateEventQueue: E_OUTOFMEMORY
  kEvent,         // CreateEventW: null, ERROR_NOT_ENOUGH_MEMORY
  kMutex,         // CreateMutexW: null, ERROR_NOT_ENOUGH_MEMORY
  kThread,        // _beginthreadex: 0, errno EAGAIN
  kCount
};

// The n-th call of `what` from now fails (1: the next one); 0 turns it off.
// Either way the count of calls starts again.
void FailNth(Fault what, int n);
// Calls of `what` since its last FailNth (or since the process began).
int FaultCalls(Fault what);
// Turns every fault off and restarts every count.
void ResetFaults();
// For the stand-in's creation functions: counts the call and tells whether
// it is the one to fail.
bool FaultDue(Fault what);

// Threads started by _beginthreadex that have not returned yet.
int LiveThreads();
// For the stand-in: a thread of _beginthreadex begins (1) or ends (-1).
void CountThread(int delta);

// Bytes held in memory buffers and heap blocks (HeapAlloc) now, the most
// held at once and the largest single request since the last ResetMemory.
struct MemoryCounts {
  int64_t buffersNow = 0;
  int64_t buffersPeak = 0;
  int64_t largestBuffer = 0;
  int64_t heapNow = 0;
  int64_t heapPeak = 0;
  int64_t largestHeap = 0;
};
MemoryCounts Memory();
// Peaks and largest requests start again from what is held now.
void ResetMemoryPeaks();
// For the stand-in: bytes taken (positive) or given back (negative); for a
// heap block the bytes it holds, and what was asked for.
void CountBuffer(int64_t bytes);
void CountHeap(int64_t bytes, int64_t requested);

}  // namespace tessel_platform

#endif  // PLATFORM_NATIVE_FAULTS_HPP
