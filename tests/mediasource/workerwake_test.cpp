// The worker's wake-ups: work flagged while the worker runs is taken
// without a kernel wait and leaves no event signalled; work flagged while it
// sleeps wakes it; kinds come in the order asked for; and under many
// producers no wake-up is lost.
#include "mediasource/workerwake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using TesselSourceLib::WorkerWake;

const WorkerWake::Kind kAll[] = {WorkerWake::kQuit, WorkerWake::kCommand, WorkerWake::kRequest,
                                 WorkerWake::kRead};

TEST(WorkerWake, WorkFlaggedWhileRunningIsTakenWithoutSleeping) {
  WorkerWake wake;
  ASSERT_EQ(S_OK, wake.Init());
  wake.Signal(WorkerWake::kRequest);
  wake.Signal(WorkerWake::kCommand);
  wake.Signal(WorkerWake::kRead);
  // In the order asked for, whatever the order they came in.
  EXPECT_EQ(1, wake.Wait(kAll, 4));
  EXPECT_EQ(2, wake.Wait(kAll, 4));
  EXPECT_EQ(3, wake.Wait(kAll, 4));
  EXPECT_EQ(0, wake.Sleeps());
  // A kind the wait does not ask for stays flagged for a later one.
  wake.Signal(WorkerWake::kRead);
  const WorkerWake::Kind some[] = {WorkerWake::kQuit, WorkerWake::kRead};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal(WorkerWake::kCommand);
  });
  EXPECT_EQ(1, wake.Wait(kAll, 2));
  EXPECT_EQ(1, wake.Wait(some, 2));
  later.join();
  // None of those left an event signalled: the next wait sleeps once, and
  // only until the work comes.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal(WorkerWake::kRequest);
  });
  const long before = wake.Sleeps();
  EXPECT_EQ(2, wake.Wait(kAll, 4));
  producer.join();
  EXPECT_LE(wake.Sleeps() - before, 1);
}

// Producers hand over items one at a time and signal each; the worker takes
// whatever has come each time it wakes. Every item is taken, and the worker
// sleeps at most once per signal.
TEST(WorkerWake, ManyProducersLoseNoWakeUp) {
  WorkerWake wake;
  ASSERT_EQ(S_OK, wake.Init());
  const int kProducers = 8, kItems = 20000;
  std::atomic<long> items(0);
  std::atomic<bool> producersDone(false), taken(false);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const WorkerWake::Kind kind = p % 2 ? WorkerWake::kRequest : WorkerWake::kRead;
      for (int i = 0; i < kItems; ++i) {
        items.fetch_add(1);
        wake.Signal(kind);
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  // A lost wake-up leaves the worker asleep with items waiting: once the
  // producers are done and it has not taken them all, it is woken by a quit
  // and the test fails instead of hanging.
  std::thread watchdog([&] {
    for (auto& t : producers) t.join();
    producersDone = true;
    for (int i = 0; i < 1000 && !taken; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!taken) wake.Signal(WorkerWake::kQuit);
  });
  long total = 0;
  const long want = static_cast<long>(kProducers) * kItems;
  while (total < want) {
    const int index = wake.Wait(kAll, 4);
    ASSERT_NE(-1, index);
    if (index == 0) break;
    total += items.exchange(0);
  }
  taken = true;
  watchdog.join();
  EXPECT_EQ(want, total) << "items left with the worker asleep";
  EXPECT_LE(wake.Sleeps(), want);
}

// One item at a time, the next signalled as soon as the last is taken: the
// signal then often comes while the worker is on its way to sleep, which is
// where a wake-up would be lost.
TEST(WorkerWake, ASignalAsTheWorkerGoesToSleepWakesIt) {
  WorkerWake wake;
  ASSERT_EQ(S_OK, wake.Init());
  const long kRounds = 100000;
  std::atomic<long> taken(0);
  std::atomic<bool> stop(false);
  std::thread producer([&] {
    for (long i = 0; i < kRounds && !stop; ++i) {
      wake.Signal(WorkerWake::kRequest);
      while (taken.load() <= i && !stop) std::this_thread::yield();
    }
  });
  // No progress for a second: the worker sleeps on a signal it missed.
  std::thread watchdog([&] {
    long last = -1;
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long now = taken.load();
      if (now == last) break;
      last = now;
    }
    wake.Signal(WorkerWake::kQuit);
  });
  while (taken.load() < kRounds) {
    const int index = wake.Wait(kAll, 4);
    if (index <= 0) break;
    taken.fetch_add(1);
  }
  const long got = taken.load();
  stop = true;
  producer.join();
  watchdog.join();
  EXPECT_EQ(kRounds, got) << "the worker slept through a signal";
}

}  // namespace
