// The platform's start and shutdown, work queues, waiting and scheduled
// items, cancellation and event queues.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mf_fixture.h"

namespace {

using Platform = Machine;
using WorkQueues = MediaMachine;
using EventQueues = MediaMachine;

TEST_F(Platform, WorkQueueCallsNeedTheStartAndEndWithTheLastShutdown) {
  auto noop = Callback::make([](IMFAsyncResult *) {});
  DWORD queue = 0;
  EXPECT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, noop.get(), nullptr), MF_E_PLATFORM_NOT_INITIALIZED);
  EXPECT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_STANDARD, &queue), MF_E_PLATFORM_NOT_INITIALIZED);
  // Objects are made without a start.
  Ptr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(sample.put()), S_OK);

  EXPECT_EQ(MFStartup(0x10070), MF_E_BAD_STARTUP_VERSION);
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  EXPECT_EQ(sim::media_startup_count(), 2);
  ASSERT_EQ(MFShutdown(), S_OK);
  Signal ran;
  auto work = Callback::make([&](IMFAsyncResult *) { ran.set(); });
  ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, work.get(), nullptr), S_OK);
  EXPECT_TRUE(ran.wait());
  ASSERT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, noop.get(), nullptr), MF_E_SHUTDOWN);
  MFWORKITEM_KEY key = 0;
  EXPECT_EQ(MFScheduleWorkItem(noop.get(), nullptr, -1, &key), MF_E_SHUTDOWN);
}

// A process that shuts the platform down and starts it again (a client
// that streams twice) still gets its items run: the workers of the first
// start, idle when it ends, must leave no trace in the second.
TEST_F(Platform, ItemsRunAfterAShutdownAndANewStart) {
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    DWORD queue = 0;
    ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue), S_OK);
    Signal ran;
    auto work = Callback::make([&](IMFAsyncResult *) { ran.set(); });
    ASSERT_EQ(MFPutWorkItem(queue, work.get(), nullptr), S_OK);
    ASSERT_TRUE(ran.wait()) << "start " << start;
    // The worker is back waiting for work when the platform stops.
    sim::wait_media_queues_idle();
    EXPECT_EQ(MFUnlockWorkQueue(queue), S_OK);
    ASSERT_EQ(MFShutdown(), S_OK);
  }
}

TEST_F(WorkQueues, SerialQueueRunsItemsInOrderOneAtATime) {
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue), S_OK);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int k_threads = 4;
  constexpr int k_items = 50;
  // Each putting thread's items carry its number and a running count.
  std::vector<std::thread> putters;
  std::mutex put_mutex;  // the items of all threads go in one known order
  std::vector<int> put_order;
  for (int t = 0; t < k_threads; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < k_items; ++i) {
        const int id = t * 1000 + i;
        auto cb = Callback::make([&, id](IMFAsyncResult *) {
          if (++inside > 1) overlapped = true;
          std::this_thread::yield();
          {
            std::lock_guard lock(mutex);
            order.push_back(id);
          }
          --inside;
        });
        std::lock_guard lock(put_mutex);
        put_order.push_back(id);
        ASSERT_EQ(MFPutWorkItem(queue, cb.get(), nullptr), S_OK);
      }
    });
  }
  for (auto &t : putters) t.join();
  sim::wait_media_queues_idle();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(order, put_order);
  EXPECT_EQ(MFUnlockWorkQueue(queue), S_OK);
  EXPECT_EQ(MFUnlockWorkQueue(queue), MF_E_INVALID_WORKQUEUE);
}

// The pool grows while items block, and lets its idle workers go again: a
// host that streamed to many peers at once keeps none of their threads.
TEST_F(WorkQueues, PoolGrowsWhileItemsBlockAndShrinksOnceIdle) {
  sim::set_media_worker_idle_life(std::chrono::milliseconds(50));
  // Every item waits until all have started: only a growing pool gets there.
  constexpr int k_items = 12;
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  for (int i = 0; i < k_items; ++i) {
    auto cb = Callback::make([&](IMFAsyncResult *) {
      std::unique_lock lock(mutex);
      ++started;
      all_in.notify_all();
      all_in.wait(lock, [&] { return started == k_items; });
    });
    ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, cb.get(), nullptr), S_OK);
  }
  sim::wait_media_queues_idle();
  EXPECT_EQ(started, k_items);

  const auto safety = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim::media_workers() > 0 && std::chrono::steady_clock::now() < safety) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sim::media_workers(), 0u);
  // And grows again from none.
  Signal ran;
  auto work = Callback::make([&](IMFAsyncResult *) { ran.set(); });
  ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, work.get(), nullptr), S_OK);
  EXPECT_TRUE(ran.wait());
}

TEST_F(WorkQueues, SharedQueueHasOneIdPerNameAndIsCounted) {
  DWORD first = 0, second = 0, other = 0;
  ASSERT_EQ(MFLockSharedWorkQueue(u"Capture", 0, nullptr, &first), S_OK);
  ASSERT_EQ(MFLockSharedWorkQueue(u"Capture", 0, nullptr, &second), S_OK);
  ASSERT_EQ(MFLockSharedWorkQueue(u"Other", 0, nullptr, &other), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(MFUnlockWorkQueue(first), S_OK);
  Signal ran;
  auto cb = Callback::make([&](IMFAsyncResult *) { ran.set(); });
  ASSERT_EQ(MFPutWorkItem(first, cb.get(), nullptr), S_OK);  // still locked once
  EXPECT_TRUE(ran.wait());
  EXPECT_EQ(MFUnlockWorkQueue(first), S_OK);
  EXPECT_EQ(MFPutWorkItem(first, cb.get(), nullptr), MF_E_INVALID_WORKQUEUE);
  EXPECT_EQ(MFLockSharedWorkQueue(nullptr, 0, nullptr, &first), E_POINTER);
}

TEST_F(WorkQueues, WaitingItemFiresOncePerTickOfAPeriodicTimer) {
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_STANDARD, &queue), S_OK);
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  constexpr LONG k_period_ms = 15;
  LARGE_INTEGER due;
  due.QuadPart = -k_period_ms * 10'000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, k_period_ms, nullptr, nullptr, FALSE));

  constexpr int k_ticks = 6;
  std::atomic<int> fired{0};
  std::atomic<bool> wrong_queue{false};
  Signal done;
  // The callback puts the item again, as the engine's timer loop does.
  Ptr<IMFAsyncCallback> cb;
  Ptr<IMFAsyncResult> result;
  const auto start = std::chrono::steady_clock::now();
  cb = Callback::make(
      [&](IMFAsyncResult *r) {
        if (FAILED(r->GetStatus())) wrong_queue = true;
        if (++fired == k_ticks) {
          done.set();
          return;
        }
        MFWORKITEM_KEY key = 0;
        if (FAILED(MFPutWaitingWorkItem(timer, 0, r, &key))) wrong_queue = true;
      },
      queue);
  ASSERT_EQ(MFCreateAsyncResult(nullptr, cb.get(), nullptr, result.put()), S_OK);
  MFWORKITEM_KEY key = 0;
  ASSERT_EQ(MFPutWaitingWorkItem(timer, 0, result.get(), &key), S_OK);
  ASSERT_TRUE(done.wait());
  // Each firing consumed one tick: six firings took at least five periods.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * k_period_ms));
  EXPECT_FALSE(wrong_queue.load());
  EXPECT_EQ(MFCancelWorkItem(key), MF_E_NOT_FOUND);  // spent
  CancelWaitableTimer(timer);
  CloseHandle(timer);
}

TEST_F(WorkQueues, WaitingItemConsumesAnAutoResetEventOnce) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Signal ran;
  std::atomic<int> calls{0};
  auto cb = Callback::make([&](IMFAsyncResult *) {
    ++calls;
    ran.set();
  });
  Ptr<IMFAsyncResult> result;
  MFCreateAsyncResult(nullptr, cb.get(), nullptr, result.put());
  MFWORKITEM_KEY key = 0;
  ASSERT_EQ(MFPutWaitingWorkItem(event, 0, result.get(), &key), S_OK);
  SetEvent(event);
  ASSERT_TRUE(ran.wait());
  // The item is spent: a second signal stays for whoever waits next.
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  sim::wait_media_queues_idle();
  EXPECT_EQ(calls.load(), 1);
  CloseHandle(event);
}

// A stream puts a waiting item per frame: one after another they share a
// wait thread rather than each making and ending one.
TEST_F(WorkQueues, WaitingItemsOneAfterAnotherReuseTheirWaitThread) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE ran = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // resets as a wait ends
  std::atomic<int> calls{0};
  auto cb = Callback::make([&](IMFAsyncResult *) {
    ++calls;
    SetEvent(ran);
  });
  const std::size_t before = sim::media_wait_threads_started();
  constexpr int k_items = 50;
  for (int i = 0; i < k_items; ++i) {
    Ptr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, cb.get(), nullptr, result.put()), S_OK);
    MFWORKITEM_KEY key = 0;
    ASSERT_EQ(MFPutWaitingWorkItem(event, 0, result.get(), &key), S_OK);
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(ran, 20000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(calls.load(), k_items);
  // One, or a few when an item came before the last wait's thread was back.
  EXPECT_LE(sim::media_wait_threads_started() - before, 10u);
  CloseHandle(ran);
  CloseHandle(event);
}

TEST_F(WorkQueues, CancelledItemsNeverRun) {
  std::atomic<int> calls{0};
  auto cb = Callback::make([&](IMFAsyncResult *) { ++calls; });
  MFWORKITEM_KEY scheduled = 0;
  ASSERT_EQ(MFScheduleWorkItem(cb.get(), nullptr, -60'000, &scheduled), S_OK);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Ptr<IMFAsyncResult> result;
  MFCreateAsyncResult(nullptr, cb.get(), nullptr, result.put());
  MFWORKITEM_KEY waiting = 0;
  ASSERT_EQ(MFPutWaitingWorkItem(event, 0, result.get(), &waiting), S_OK);
  EXPECT_NE(scheduled, waiting);

  // Once a cancel returns, the item's result (and so the callback) is let
  // go: callers cancel to break the cycle of an object and its own item.
  const auto refs = [&] {
    cb->AddRef();
    return cb->Release();
  };
  result.reset();
  EXPECT_EQ(MFCancelWorkItem(scheduled), S_OK);
  EXPECT_EQ(MFCancelWorkItem(waiting), S_OK);
  EXPECT_EQ(refs(), 1u);
  EXPECT_EQ(MFCancelWorkItem(scheduled), MF_E_NOT_FOUND);
  EXPECT_EQ(MFCancelWorkItem(12345), MF_E_NOT_FOUND);
  SetEvent(event);
  // Shutting down joins every thread the items had: none ran the callback,
  // and the event was left signalled.
  MFShutdown();
  ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(WorkQueues, ScheduledItemRunsAfterItsTimeOnItsQueue) {
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_STANDARD, &queue), S_OK);
  Signal ran;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  auto cb = Callback::make(
      [&](IMFAsyncResult *) {
        took = std::chrono::steady_clock::now() - start;
        ran.set();
      },
      queue);
  const int asked_before = Callback::parameters_asked.load();
  MFWORKITEM_KEY key = 0;
  ASSERT_EQ(MFScheduleWorkItem(cb.get(), nullptr, -40, &key), S_OK);
  ASSERT_TRUE(ran.wait());
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_GT(Callback::parameters_asked.load(), asked_before);
}

// An event queue with one event of each given type.
Ptr<IMFMediaEventQueue> queue_with(std::initializer_list<MediaEventType> types) {
  Ptr<IMFMediaEventQueue> q;
  EXPECT_EQ(MFCreateEventQueue(q.put()), S_OK);
  for (auto t : types) EXPECT_EQ(q->QueueEventParamVar(t, GUID_NULL, S_OK, nullptr), S_OK);
  return q;
}

MediaEventType type_of(IMFMediaEvent *e) {
  MediaEventType t = 0;
  e->GetType(&t);
  return t;
}

TEST_F(EventQueues, EventsComeInOrderAndOneTakerAtATime) {
  auto q = queue_with({MESourceStarted, MEStreamStarted});
  Ptr<IMFMediaEvent> e;
  ASSERT_EQ(q->GetEvent(0, e.put()), S_OK);
  EXPECT_EQ(type_of(e.get()), MESourceStarted);
  e.reset();
  ASSERT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), S_OK);
  EXPECT_EQ(type_of(e.get()), MEStreamStarted);
  e.reset();
  EXPECT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_NO_EVENTS_AVAILABLE);

  // A blocked GetEvent is woken by the next event.
  std::thread taker([&] {
    Ptr<IMFMediaEvent> got;
    EXPECT_EQ(q->GetEvent(0, got.put()), S_OK);
    EXPECT_EQ(type_of(got.get()), MEEndOfStream);
  });
  q->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
  taker.join();

  // One BeginGetEvent at a time; GetEvent is refused meanwhile.
  Signal got;
  MediaEventType delivered = 0;
  Ptr<IMFAsyncCallback> cb = Callback::make([&](IMFAsyncResult *r) {
    Ptr<IMFMediaEvent> event;
    EXPECT_EQ(q->EndGetEvent(r, event.put()), S_OK);
    delivered = type_of(event.get());
    got.set();
  });
  ASSERT_EQ(q->BeginGetEvent(cb.get(), nullptr), S_OK);
  EXPECT_EQ(q->BeginGetEvent(cb.get(), nullptr), MF_E_MULTIPLE_BEGIN);
  EXPECT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_MULTIPLE_SUBSCRIBERS);
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = 42;
  ASSERT_EQ(q->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, &value), S_OK);
  ASSERT_TRUE(got.wait());
  EXPECT_EQ(delivered, MEError);
  q->Shutdown();
}

// Round trips of a client and a serial queue (an item, then an event back),
// each side starting its half after a pause that ranges from none to long
// past the moment the other side stops spinning and sleeps: a hand-off lost
// between spinning and sleeping would leave the client waiting, until the
// watchdog shuts the event queue down.
TEST_F(EventQueues, HandOffsArriveWhetherTheTakerSpinsOrSleeps) {
  DWORD queue = 0;
  ASSERT_EQ(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue), S_OK);
  auto events = queue_with({});
  const auto pause = [](int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::atomic<int> item_pause{0};
  auto item = Callback::make([&](IMFAsyncResult *) {
    pause(item_pause.load());
    EXPECT_EQ(events->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
  });
  Signal done;
  std::thread watchdog([&] {
    if (!done.wait()) events->Shutdown();
  });
  constexpr int k_rounds = 400;
  int answered = 0;
  for (int round = 0; round < k_rounds; ++round) {
    // Both pauses walk 0 to 190 us, out of step with each other.
    item_pause = (round * 30) % 200;
    pause((round * 70) % 200);
    if (MFPutWorkItem(queue, item.get(), nullptr) != S_OK) break;
    Ptr<IMFMediaEvent> event;
    if (events->GetEvent(0, event.put()) != S_OK) break;
    ++answered;
  }
  done.set();
  watchdog.join();
  // A lost item never ends: waiting for the queues to idle would hang.
  ASSERT_EQ(answered, k_rounds);
  sim::wait_media_queues_idle();
  EXPECT_EQ(MFUnlockWorkQueue(queue), S_OK);
  events->Shutdown();
}

TEST_F(EventQueues, ShutdownCompletesAPendingRequestAndWakesGetEvent) {
  auto q = queue_with({});
  Signal done;
  HRESULT ended = S_OK;
  auto cb = Callback::make([&](IMFAsyncResult *r) {
    Ptr<IMFMediaEvent> event;
    ended = q->EndGetEvent(r, event.put());
    done.set();
  });
  ASSERT_EQ(q->BeginGetEvent(cb.get(), nullptr), S_OK);
  ASSERT_EQ(q->Shutdown(), S_OK);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(ended, MF_E_SHUTDOWN);

  Ptr<IMFMediaEvent> e;
  EXPECT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_SHUTDOWN);
  EXPECT_EQ(q->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(q->BeginGetEvent(cb.get(), nullptr), MF_E_SHUTDOWN);

  auto other = queue_with({});
  HRESULT woken = S_OK;
  std::thread taker([&] {
    Ptr<IMFMediaEvent> got;
    woken = other->GetEvent(0, got.put());
  });
  // Shut down whether or not the taker is waiting yet: either way it ends.
  other->Shutdown();
  taker.join();
  EXPECT_EQ(woken, MF_E_SHUTDOWN);
}

}  // namespace
