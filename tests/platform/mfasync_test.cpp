// Asynchronous results, the work queue and media event queues.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::Callback;
using platformtest::Hex;
using platformtest::MfTest;
using platformtest::Token;

// Exercises Media Foundation's asynchronous results, its work queues and its media event queue. A
// test hands a Callback to the platform, which invokes it on a work thread; the callback stores
// what it saw in the test's variables and then signals, and the test reads them after waiting. The
// fixtures start and stop the platform around each test, and the event fixture also owns one
// queue. The lifetime tests use no fixture, because they make the startup and shutdown calls
// themselves.
class WorkQueue : public MfTest {};

TEST_F(WorkQueue, InvokeCallbackRunsOnAnotherThreadWithTheResult) {
  Token object, state;
  IUnknown* seenState = nullptr;
  Com<IUnknown> seenObject;
  // Declared after the variables its lambda writes, so it is destroyed before them, and its
  // destructor waits until the work queue has let go.
  Callback cb([&](IMFAsyncResult* r) {
    seenState = r->GetStateNoAddRef();
    r->GetObject(seenObject.Receive());
  });
  // Declared after the callback so that it is released first: the result holds a reference to the
  // callback, whose destructor waits for such references to go.
  Com<IMFAsyncResult> r;
  ASSERT_EQ(MFCreateAsyncResult(&object, &cb, &state, r.Receive()), S_OK);
  EXPECT_EQ(r->GetStatus(), S_OK);
  // Set before the result is queued, so the callback must find E_ABORT in it: the status travels
  // with the result and does not stop the invocation.
  ASSERT_EQ(r->SetStatus(E_ABORT), S_OK);
  ASSERT_EQ(MFInvokeCallback(r.get()), S_OK);
  ASSERT_TRUE(cb.Wait());
  EXPECT_NE(cb.thread(), GetCurrentThreadId());
  EXPECT_EQ(cb.status(), E_ABORT);
  EXPECT_EQ(seenState, &state);
  EXPECT_EQ(seenObject.get(), static_cast<IUnknown*>(&object));
  Com<IUnknown> st;
  EXPECT_EQ(r->GetState(st.Receive()), S_OK);
  EXPECT_EQ(st.get(), static_cast<IUnknown*>(&state));
}

TEST_F(WorkQueue, ResultWithoutObjectOrState) {
  Callback cb;
  Com<IMFAsyncResult> r;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, &cb, nullptr, r.Receive()), S_OK);
  Com<IUnknown> none;
  // A missing object or state is reported as E_POINTER and leaves the output null, while
  // GetStateNoAddRef, having no error code to give, returns null.
  EXPECT_EQ(r->GetObject(none.Receive()), E_POINTER);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(r->GetState(none.Receive()), E_POINTER);
  EXPECT_EQ(r->GetStateNoAddRef(), nullptr);
}

TEST_F(WorkQueue, PutWorkItemRunsEveryItem) {
  std::atomic<int> runs{0};
  Callback cb([&](IMFAsyncResult*) { ++runs; });
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &cb, nullptr), S_OK);
  // Polls the counter for up to two seconds instead of using Wait: the callback's event is
  // auto-reset, so several invocations in quick succession can merge into one signal.
  for (int i = 0; i < 200 && runs < 20; ++i) Sleep(10);
  EXPECT_EQ(runs.load(), 20);
}

// Queues four items on each queue and measures how many are inside the callback at once. The
// serial queue must peak at one and keep the order of queuing; for the others a peak above one is
// enough, as neither order nor the number of threads is fixed.
TEST_F(WorkQueue, StandardQueueRunsOneAtATimeInOrderOthersInParallel) {
  struct Case {
    DWORD queue;
    bool serial;
  } cases[] = {{MFASYNC_CALLBACK_QUEUE_STANDARD, true},
               {MFASYNC_CALLBACK_QUEUE_IO, false},
               {MFASYNC_CALLBACK_QUEUE_MULTITHREADED, false}};
  for (const auto& c : cases) {
    std::atomic<int> inside{0}, most{0}, started{0};
    std::mutex orderLock;
    std::vector<int> order;
    // The address of each token serves as the item's number: it is passed as the state, and its
    // distance from the start of the array gives 0 to 3.
    Token tokens[4];
    Callback cb(
        [&](IMFAsyncResult* r) {
          int now = ++inside;
          // Raises the maximum without a lock. When the exchange fails, m is reloaded with the
          // current maximum, and the loop ends once that is no smaller than this thread's count.
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Counted before the wait, so the fourth item sees four and goes straight on. On a
          // serial queue the first three each wait out 100 rounds of 5 ms, about half a second.
          ++started;
          // Parallel queues let all four meet here; a serial one never does.
          for (int i = 0; i < 100 && started < 4; ++i) Sleep(5);
          {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back(static_cast<int>(static_cast<Token*>(r->GetStateNoAddRef()) - tokens));
          }
          --inside;
        },
        c.queue);
    for (int i = 0; i < 4; ++i) {
      Com<IMFAsyncResult> r;
      ASSERT_EQ(MFCreateAsyncResult(nullptr, &cb, &tokens[i], r.Receive()), S_OK);
      ASSERT_EQ(MFInvokeCallback(r.get()), S_OK);
    }
    // A serial queue takes four times the callback's wait above.
    for (const DWORD start = GetTickCount(); cb.calls() < 4 && GetTickCount() - start < 10000;)
      Sleep(5);
    // The callback counts a call only after its lambda has returned, so at four the order and the
    // maximum are final and can be read without the lock.
    ASSERT_EQ(cb.calls(), 4) << "queue " << c.queue;
    if (c.serial) {
      EXPECT_EQ(most.load(), 1) << "queue " << c.queue;
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    } else {
      EXPECT_GT(most.load(), 1) << "queue " << c.queue;
    }
  }
}

// Before MFStartup there is no work queue. (After the last MFShutdown the
// stand-in refuses work again; Wine 8 only if no async result was alive at
// that MFShutdown, and a work queue lets go of an item's result a moment
// after its callback returned, so that is not checked here.)
TEST(WorkQueueLifetime, WorkNeedsAStartedPlatform) {
  Callback cb;
  EXPECT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &cb, nullptr), MF_E_SHUTDOWN);
  Com<IMFAsyncResult> r;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, &cb, nullptr, r.Receive()), S_OK)
      << "results need no startup";
  EXPECT_EQ(MFInvokeCallback(r.get()), MF_E_SHUTDOWN);
  // Drops the result's reference to the callback; while it lasted, the count would stay above one
  // and the Idle check below would fail.
  r.Reset();
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &cb, nullptr), S_OK);
  EXPECT_TRUE(cb.Wait());
  EXPECT_TRUE(cb.Idle());
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(cb.calls(), 1);
}

// Startups nest: the platform stays up until the last matching MFShutdown.
TEST(WorkQueueLifetime, StartupsNest) {
  Callback cb;
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  EXPECT_EQ(MFShutdown(), S_OK);
  ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &cb, nullptr), S_OK)
      << "one startup remains";
  EXPECT_TRUE(cb.Wait());
  // Under Wine the last MFShutdown does not stop the platform while the
  // item's result is still alive.
  EXPECT_TRUE(cb.Idle());
  EXPECT_EQ(MFShutdown(), S_OK);
}

// Gives each test a fresh event queue. The queue is shut down and released before the platform
// stops, and since a second Shutdown also succeeds, tests are free to shut it down themselves.
class EventQueue : public MfTest {
 protected:
  void SetUp() override {
    MfTest::SetUp();
    ASSERT_EQ(MFCreateEventQueue(m_q.Receive()), S_OK);
  }
  void TearDown() override {
    if (m_q) m_q->Shutdown();
    m_q.Reset();
    MfTest::TearDown();
  }
  MediaEventType Type(IMFMediaEvent* e) {
    MediaEventType met = 0;
    e->GetType(&met);
    return met;
  }
  Com<IMFMediaEventQueue> m_q;
};

// Puts three events in by three different calls, one of them with an object as its value and one
// made beforehand, and expects them back in the order they were queued.
TEST_F(EventQueue, NoWaitOnAnEmptyQueueAndOrderOfEvents) {
  Com<IMFMediaEvent> e;
  EXPECT_EQ(m_q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive()), MF_E_NO_EVENTS_AVAILABLE);
  PROPVARIANT v;
  PropVariantInit(&v);
  ASSERT_EQ(m_q->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &v), S_OK);
  Token token;
  ASSERT_EQ(m_q->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, &token), S_OK);
  Com<IMFMediaEvent> made;
  ASSERT_EQ(MFCreateMediaEvent(MEEndOfPresentation, GUID_NULL, S_OK, nullptr, made.Receive()),
            S_OK);
  ASSERT_EQ(m_q->QueueEvent(made.get()), S_OK);

  const MediaEventType expected[] = {MESourceStarted, MENewStream, MEEndOfPresentation};
  for (MediaEventType met : expected) {
    ASSERT_EQ(m_q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive()), S_OK);
    EXPECT_EQ(Type(e.get()), met);
    if (met == MENewStream) {
      PROPVARIANT out;
      PropVariantInit(&out);
      e->GetValue(&out);
      EXPECT_EQ(out.vt, VT_UNKNOWN);
      EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(&token));
      // Releases the reference to the token that the fetched value holds.
      PropVariantClear(&out);
    }
  }
  // The variable still holds the last event fetched by the loop, which is the one made beforehand.
  EXPECT_EQ(made.get(), e.get()) << "QueueEvent queues the event object itself";
}

TEST_F(EventQueue, BlockingGetEventWaitsForTheNextEvent) {
  std::atomic<bool> queued{false};
  std::thread producer([&] {
    Sleep(50);
    // Set before the event is queued, so a GetEvent that returned without waiting for it would
    // find false.
    queued = true;
    m_q->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
  });
  Com<IMFMediaEvent> e;
  ASSERT_EQ(m_q->GetEvent(0, e.Receive()), S_OK);
  EXPECT_TRUE(queued.load());
  EXPECT_EQ(Type(e.get()), static_cast<MediaEventType>(MEStreamStarted));
  producer.join();
}

TEST_F(EventQueue, ShutdownWakesABlockedGetEventAndRefusesEverything) {
  HRESULT blocked = S_OK;
  std::thread waiter([&] {
    Com<IMFMediaEvent> e;
    blocked = m_q->GetEvent(0, e.Receive());
  });
  // Gives the waiter time to block. Should it be late, its GetEvent meets a queue already shut
  // down and must give the same error.
  Sleep(50);
  ASSERT_EQ(m_q->Shutdown(), S_OK);
  waiter.join();
  EXPECT_EQ(blocked, MF_E_SHUTDOWN);
  Callback cb;
  Com<IMFMediaEvent> e;
  struct Case {
    const char* call;
    HRESULT hr;
  } cases[] = {
      {"GetEvent", m_q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive())},
      {"BeginGetEvent", m_q->BeginGetEvent(&cb, nullptr)},
      {"QueueEventParamVar", m_q->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr)},
      {"QueueEventParamUnk", m_q->QueueEventParamUnk(MEError, GUID_NULL, E_FAIL, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hr, MF_E_SHUTDOWN) << c.call << " gave " << Hex(c.hr);
}

TEST_F(EventQueue, BeginGetEventAllowsOneRequestAndDeliversOnAWorkThread) {
  Com<IMFMediaEvent> got;
  HRESULT endResult = E_FAIL;
  // The invocation only tells that an event is ready; EndGetEvent fetches it, and must be given
  // the result passed to the callback.
  Callback cb([&](IMFAsyncResult* r) { endResult = m_q->EndGetEvent(r, got.Receive()); });
  ASSERT_EQ(m_q->BeginGetEvent(&cb, nullptr), S_OK);
  Callback second;
  // A pending request claims the next event, so both a second request and a direct GetEvent are
  // refused, even though the queue is empty.
  EXPECT_EQ(m_q->BeginGetEvent(&second, nullptr), MF_E_MULTIPLE_SUBSCRIBERS);
  Com<IMFMediaEvent> direct;
  EXPECT_EQ(m_q->GetEvent(MF_EVENT_FLAG_NO_WAIT, direct.Receive()), MF_E_MULTIPLE_SUBSCRIBERS);
  EXPECT_FALSE(cb.Wait(30)) << "nothing queued yet";
  ASSERT_EQ(m_q->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr), S_OK);
  ASSERT_TRUE(cb.Wait());
  EXPECT_EQ(endResult, S_OK);
  ASSERT_TRUE(got);
  EXPECT_EQ(Type(got.get()), static_cast<MediaEventType>(MEEndOfStream));
  EXPECT_NE(cb.thread(), GetCurrentThreadId());
  // The request has been served: a new one is accepted and an event already
  // waiting is delivered at once.
  ASSERT_EQ(m_q->QueueEventParamVar(MEStreamPaused, GUID_NULL, S_OK, nullptr), S_OK);
  ASSERT_EQ(m_q->BeginGetEvent(&cb, nullptr), S_OK);
  // The first Wait reset the callback's event, so this one succeeds only through a second
  // invocation.
  ASSERT_TRUE(cb.Wait());
  EXPECT_EQ(Type(got.get()), static_cast<MediaEventType>(MEStreamPaused));
  EXPECT_EQ(cb.calls(), 2);
}

TEST_F(EventQueue, ShutdownDropsAPendingBeginGetEvent) {
  Callback cb;
  ASSERT_EQ(m_q->BeginGetEvent(&cb, nullptr), S_OK);
  EXPECT_GT(cb.refs(), 1u) << "the request holds the callback";
  ASSERT_EQ(m_q->Shutdown(), S_OK);
  EXPECT_FALSE(cb.Wait(100)) << "no callback after Shutdown";
  // The release may come a little later than Shutdown returns, so the count is polled for up to a
  // second.
  for (int i = 0; i < 100 && cb.refs() > 1; ++i) Sleep(10);
  EXPECT_EQ(cb.refs(), 1u) << "the callback is released";
  EXPECT_EQ(m_q->Shutdown(), S_OK) << "a second Shutdown is harmless";
}

// A source breaks the cycle of events that carry its own streams by shutting
// its queue down: that must let go of the events still queued, even while
// another reference keeps the queue itself alive.
TEST_F(EventQueue, ShutdownReleasesTheEventsStillQueued) {
  Token token;
  ASSERT_EQ(m_q->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, &token), S_OK);
  ASSERT_EQ(m_q->QueueEventParamUnk(MEUpdatedStream, GUID_NULL, S_OK, &token), S_OK);
  // One reference is the token's own and two come from the queued events, so the count is three,
  // and it must fall back to one.
  EXPECT_EQ(token.refs(), 3u) << "each queued event holds the object it carries";
  Com<IMFMediaEventQueue> other = m_q;
  ASSERT_EQ(m_q->Shutdown(), S_OK);
  EXPECT_EQ(token.refs(), 1u);
}

// Four producers queue 100 events each while this thread takes 400 with blocking calls. A lost
// event would leave GetEvent waiting, and a surplus one would show up in the empty check at the
// end.
TEST_F(EventQueue, ManyProducersOneConsumerLoseNothing) {
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        m_q->QueueEventParamVar(MEMediaSample, GUID_NULL, S_OK, nullptr);
    });
  }
  int received = 0;
  for (; received < 400; ++received) {
    Com<IMFMediaEvent> e;
    ASSERT_EQ(m_q->GetEvent(0, e.Receive()), S_OK);
  }
  for (auto& t : producers) t.join();
  Com<IMFMediaEvent> e;
  EXPECT_EQ(m_q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.Receive()), MF_E_NO_EVENTS_AVAILABLE);
  EXPECT_EQ(received, 400);
}

}  // namespace
