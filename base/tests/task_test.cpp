// The task runtime's building blocks, exercised on the real worker threads.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <future>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "zp/log.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/task/doorbell.hpp"
#include "zp/task/executor.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/spawn.hpp"

namespace zp::task {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A strand of the runtime, as spawn() gives every task.
auto strand() { return boost::asio::make_strand(Runtime::get()->io()); }

// Starts a coroutine on its own strand; its result arrives in a future.
template <typename T>
std::future<T> start(awaitable<T> a) {
  return boost::asio::co_spawn(strand(), std::move(a), boost::asio::use_future);
}

// Runs a coroutine on the runtime and waits for its result on the test thread.
template <typename T>
T run(awaitable<T> a) {
  return start(std::move(a)).get();
}

// Waits for a task that must already be ending; the limit is only a safety net.
template <typename T>
bool ends(std::future<T> &f) {
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(BoundedQueue, DrainsBufferedValuesAfterLastSenderLeaves) {
  auto [tx, rx] = bounded<int>(4);
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx2.try_send(2), SendStatus::Ok);
  tx.reset();
  EXPECT_EQ(tx2.try_send(3), SendStatus::Ok);
  tx2.reset();
  auto got = run([](Receiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, FullQueueMakesSendWaitForRoom) {
  auto [tx, rx] = bounded<int>(1);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Full);
  // The second send can only finish once the receiver took the first value.
  auto sent = start(tx.send(2));
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_EQ(sent.get(), std::nullopt);
  EXPECT_EQ(rx.blocking_recv(), 2);
}

// A wait that was cancelled leaves the bell working: a ring made before the
// next wait starts is kept for it (every receive loop under `||` depends on
// this: its losing branch's wait is cancelled, and the sender may ring before
// the next round waits again).
TEST(Doorbell, ARingAfterACancelledWaitWakesTheNextWait) {
  auto bell_strand = strand();
  auto bell = std::make_shared<Doorbell>(bell_strand);
  boost::asio::cancellation_signal cancel;
  auto first = boost::asio::co_spawn(bell_strand, bell->wait(),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Work posted to the strand runs in order: after a few rounds the wait has
  // gone as far as it can and is waiting for its ring.
  for (int round = 0; round < 3; ++round)
    boost::asio::post(bell_strand, boost::asio::use_future).get();
  boost::asio::post(bell_strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_TRUE(ends(first));
  bell->ring();
  auto second = boost::asio::co_spawn(bell_strand, bell->wait(), boost::asio::use_future);
  EXPECT_TRUE(ends(second));
}

TEST(BoundedQueue, DroppedReceiverClosesQueueAndHandsValueBack) {
  auto [tx, rx] = bounded<std::string>(1);
  EXPECT_EQ(tx.try_send("a"), SendStatus::Ok);
  // Waits for room, then learns the receiver left.
  auto pending = start(tx.send("b"));
  rx.reset();
  EXPECT_EQ(pending.get(), std::optional<std::string>("b"));
  EXPECT_EQ(tx.try_send("c"), SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, ClosedByReceiverRefusesSendsButKeepsBuffer) {
  auto [tx, rx] = bounded<int>(3);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  rx.close();
  EXPECT_EQ(tx.try_send(2), SendStatus::Closed);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(run(rx.recv()), std::nullopt);

  // A receive already waiting on the empty queue ends at the close, though
  // a sender is still there.
  auto [tx2, rx2] = bounded<int>(3);
  auto waiting = start(rx2.recv());
  rx2.close();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

// A receive still waiting when its receiver is let go, destroyed or moved
// from (a test's wait that gave up, a task outliving its owner) answers
// empty and never looks at the receiver again; a receiver moved to keeps
// every value, and the queue outlives the waiter whoever leaves last.
TEST(BoundedQueue, AReceiveOutlivingItsReceiverAnswersEmpty) {
  for (const std::string how : {"reset", "destroyed", "moved from"}) {
    SCOPED_TRACE(how);
    auto [tx, first] = bounded<int>(2);
    auto rx = std::make_unique<Receiver<int>>(std::move(first));
    auto waiting = start(rx->recv());
    Receiver<int> moved_to;
    if (how == "reset") rx->reset();
    if (how == "destroyed") rx.reset();
    if (how == "moved from") moved_to = std::move(*rx);
    ASSERT_TRUE(ends(waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
    if (how == "moved from") {
      EXPECT_EQ(tx.try_send(5), SendStatus::Ok);
      EXPECT_EQ(moved_to.blocking_recv(), 5);
      auto again = start(moved_to.recv());
      tx.reset();  // the last sender: the new owner's receive ends as closed
      ASSERT_TRUE(ends(again));
      EXPECT_EQ(again.get(), std::nullopt);
    } else {
      EXPECT_EQ(tx.try_send(5), SendStatus::Closed);
    }
  }
  // The queue's last sender leaves while a receive of a destroyed receiver
  // still waits: the receive holds the queue until it ends.
  auto [tx, first] = bounded<int>(1);
  auto rx = std::make_unique<Receiver<int>>(std::move(first));
  auto waiting = start(rx->recv());
  rx.reset();
  tx.reset();
  ASSERT_TRUE(ends(waiting));
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(Broadcast, SlowSubscriberLearnsHowManyItMissed) {
  BroadcastSender<int> tx(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(std::get<int>(*fast.try_recv()), 1);
  for (int v = 2; v <= 5; ++v) tx.send(v);

  auto lag = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(*lag));
  EXPECT_EQ(std::get<Lagged>(*lag).missed, 3u);
  EXPECT_EQ(std::get<int>(*slow.try_recv()), 4);
  EXPECT_EQ(std::get<int>(*slow.try_recv()), 5);
  EXPECT_FALSE(slow.try_recv().has_value());  // nothing new, senders still there

  auto late = tx.subscribe();  // sees only what comes after it
  tx.reset();
  EXPECT_TRUE(std::holds_alternative<Closed>(run(late.recv())));
  EXPECT_TRUE(std::holds_alternative<Lagged>(*fast.try_recv()));
}

TEST(Broadcast, WakesWaitingSubscriber) {
  BroadcastSender<int> tx(4);
  auto sub = tx.subscribe();
  auto got = start(sub.recv());
  tx.send(9);
  EXPECT_EQ(std::get<int>(got.get()), 9);
}

TEST(Broadcast, TimedBlockingReceiveGivesUpOrTakesWhatCame) {
  BroadcastSender<int> tx(4);
  auto sub = tx.subscribe();
  EXPECT_FALSE(sub.blocking_recv_for(std::chrono::milliseconds(1)).has_value());
  std::thread sender([&] { tx.send(3); });
  auto got = sub.blocking_recv_for(std::chrono::seconds(60));
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<int>(*got), 3);
  tx.reset();
  EXPECT_TRUE(std::holds_alternative<Closed>(*sub.blocking_recv_for(std::chrono::seconds(60))));
}

TEST(Oneshot, ReportsValueDroppedSenderAndDroppedReceiver) {
  {
    auto [tx, rx] = oneshot<int>();
    auto got = start(rx.recv());
    EXPECT_EQ(tx.send(5), std::nullopt);
    EXPECT_EQ(got.get(), 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto got = start(rx.recv());
    { auto gone = std::move(tx); }
    EXPECT_EQ(got.get(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(6), 6);
  }
}

// ---------------------------------------------------------------- select

// The three receivers that wait through the one waiting loop, behind one face:
// send from any thread, receive in a task, take what is left afterwards.
struct BoundedKind {
  BoundedKind() { std::tie(tx, rx) = bounded<int>(4); }
  void send(int v) { EXPECT_EQ(tx.try_send(std::move(v)), SendStatus::Ok); }
  awaitable<std::optional<int>> recv() { return rx.recv(); }
  std::optional<int> try_recv() { return rx.try_recv(); }
  Sender<int> tx;
  Receiver<int> rx;
};

struct BroadcastKind {
  void send(int v) { tx.send(v); }
  awaitable<std::optional<int>> recv() { co_return value(co_await rx.recv()); }
  std::optional<int> try_recv() {
    auto r = rx.try_recv();
    return r ? value(*r) : std::nullopt;
  }
  static std::optional<int> value(const BroadcastRecv<int> &r) {
    if (const int *v = std::get_if<int>(&r)) return *v;
    ADD_FAILURE() << "subscriber saw lag or closed";
    return std::nullopt;
  }
  BroadcastSender<int> tx{4};
  Subscriber<int> rx = tx.subscribe();
};

struct OneshotKind {
  OneshotKind() { std::tie(tx, rx) = oneshot<int>(); }
  void send(int v) { EXPECT_EQ(tx.send(std::move(v)), std::nullopt); }
  awaitable<std::optional<int>> recv() { return rx.recv(); }
  std::optional<int> try_recv() { return rx.try_recv(); }
  OneshotSender<int> tx;
  OneshotReceiver<int> rx;
};

template <typename Kind>
class Select : public ::testing::Test {};
using Kinds = ::testing::Types<BoundedKind, BroadcastKind, OneshotKind>;
TYPED_TEST_SUITE(Select, Kinds);

// The item arrives from the timer's own branch just before it wins: the
// receive is woken by the item and then finds itself cancelled. It must
// leave the item where it is.
TYPED_TEST(Select, ReceiveThatLosesToTimerLeavesTheItemThatWokeIt) {
  for (int i = 0; i < 100; ++i) {
    TypeParam k;
    auto winner = run([](TypeParam &k, int item) -> awaitable<std::size_t> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
      auto fire_and_send = [](boost::asio::steady_timer &timer, TypeParam &k, int item) -> awaitable<void> {
        co_await timer.async_wait(use_awaitable);
        k.send(item);
      };
      auto r = co_await (k.recv() || fire_and_send(timer, k, item));
      co_return r.index();
    }(k, i));
    EXPECT_EQ(winner, 1u);
    ASSERT_EQ(k.try_recv(), i);
  }
}

// A thread races a 0-1 ms timer with its send, and the receive stands on
// either side of the `||`. Whoever wins, the item is received exactly once:
// by the receive, or afterwards by try_recv.
TYPED_TEST(Select, ItemRacingTheTimerIsReceivedExactlyOnce) {
  int received_in_race = 0;
  int left_for_later = 0;
  for (int i = 0; i < 1000; ++i) {
    TypeParam k;
    const bool receive_first = i % 2 == 0;
    const auto delay = std::chrono::microseconds((i / 2) % 3 * 500);
    const auto due = std::chrono::steady_clock::now() + delay;
    auto got = start([](TypeParam &k, bool receive_first, std::chrono::microseconds delay)
                         -> awaitable<std::optional<int>> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      if (receive_first) {
        auto r = co_await (k.recv() || timer.async_wait(use_awaitable));
        co_return r.index() == 0 ? std::get<0>(r) : std::nullopt;
      }
      auto r = co_await (timer.async_wait(use_awaitable) || k.recv());
      co_return r.index() == 1 ? std::get<1>(r) : std::nullopt;
    }(k, receive_first, delay));
    while (std::chrono::steady_clock::now() < due) {
      // Spins to the timer's expiry, so that the send races it.
    }
    k.send(i);
    const std::optional<int> in_race = got.get();
    const std::optional<int> later = k.try_recv();
    ASSERT_NE(in_race.has_value(), later.has_value()) << "iteration " << i;
    ASSERT_EQ(in_race ? *in_race : *later, i);
    ++(in_race ? received_in_race : left_for_later);
  }
  // Both outcomes are expected on any machine, but only the count above is a
  // property of the code; these say which paths this run exercised.
  this->RecordProperty("received_in_race", received_in_race);
  this->RecordProperty("left_for_later", left_for_later);
}

// A loop that takes items until a stop signal: the stop ends it promptly
// while the queue stays open (a closed queue would end it through value()
// throwing), and what it took came in order, once each.
TEST(Select, ReceiveLoopEndsPromptlyOnStopSignal) {
  auto [tx, rx] = bounded<int>(8);
  auto [stop_tx, stop_rx] = oneshot<int>();
  auto done = start([](Receiver<int> rx, OneshotReceiver<int> stop) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await (rx.recv() || stop.recv());
      if (r.index() == 1) co_return got;
      got.push_back(std::get<0>(r).value());
    }
  }(std::move(rx), std::move(stop_rx)));
  for (int v = 1; v <= 5; ++v) EXPECT_EQ(tx.try_send(std::move(v)), SendStatus::Ok);
  stop_tx.send(0);
  ASSERT_TRUE(ends(done));
  const std::vector<int> got = done.get();
  const std::vector<int> sent{1, 2, 3, 4, 5};
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << got.size();
}

// Cancelling a task through its own slot ends a plain receive at once, and
// the receiver goes on working. The signal is emitted on the task's strand:
// signals are not thread-safe.
TEST(Select, TaskCancellationEndsReceiveWithoutTakingAnything) {
  auto [tx, rx] = bounded<int>(2);
  auto task_strand = strand();
  boost::asio::cancellation_signal cancel;
  // The error comes back as a value: an exception handed across threads
  // through the future trips ThreadSanitizer on libstdc++'s uninstrumented
  // exception_ptr count.
  auto done = boost::asio::co_spawn(
      task_strand,
      [](Receiver<int> &rx) -> awaitable<boost::system::error_code> {
        boost::system::error_code ended;
        try {
          co_await rx.recv();
        } catch (const boost::system::system_error &e) {
          ended = e.code();
        }
        co_return ended;
      }(rx),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  boost::asio::post(task_strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_TRUE(ends(done));
  EXPECT_EQ(done.get(), boost::asio::error::operation_aborted);
  EXPECT_EQ(tx.try_send(7), SendStatus::Ok);
  EXPECT_EQ(rx.try_recv(), 7);
}

// Room appears from the timer's branch just before it wins: the send is
// woken and then finds itself cancelled. It must not queue its value.
TEST(Select, SendThatLosesToTimerQueuesNothing) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Ok);
  auto winner = run([](Sender<int> &tx, Receiver<int> &rx) -> awaitable<std::size_t> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
    auto fire_and_take = [](boost::asio::steady_timer &timer, Receiver<int> &rx) -> awaitable<void> {
      co_await timer.async_wait(use_awaitable);
      EXPECT_EQ(rx.try_recv(), 1);
    };
    auto r = co_await (tx.send(2) || fire_and_take(timer, rx));
    co_return r.index();
  }(tx, rx));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Spawn, BlockingWorkResumesTaskWithResultOrError) {
  EXPECT_EQ(run(spawn_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(run(spawn_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(Spawn, EscapingExceptionIsContainedAndRuntimeGoesOn) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(spawn([]() -> awaitable<void> {
    throw std::runtime_error("task failure");
    co_return;
  }(), "failing"));
  ASSERT_TRUE(spawn([](OneshotSender<int> tx) -> awaitable<void> {
    tx.send(1);
    co_return;
  }(std::move(tx)), "after"));
  EXPECT_EQ(rx.blocking_recv(), 1);
}

TEST(BlockingPool, GrowsToItsLimitAndQueuesTheRest) {
  BlockingPool pool(3);
  std::latch release(1);
  std::latch started(3);
  std::latch finished(5);
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      if (i < 3) started.count_down();
      release.wait();
      finished.count_down();
    });
  }
  started.wait();  // three jobs hold three threads; two wait in the queue
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
  finished.wait();
  EXPECT_LE(pool.thread_count(), 3u);
}

std::size_t threads_named(const std::string &name) {
  std::size_t n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  closedir(dir);
  return n;
}

TEST(Runtime, OneNamedWorkerPerLogicalProcessor) {
  Runtime *rt = Runtime::get();
  ASSERT_NE(rt, nullptr);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // The runtime is handed out only once every worker has named itself.
  EXPECT_EQ(rt->worker_count(), cpus);
  EXPECT_EQ(threads_named(kWorkerThreadName), cpus);
  EXPECT_TRUE(run([]() -> awaitable<bool> { co_return Runtime::on_worker_thread(); }()));
  EXPECT_FALSE(Runtime::on_worker_thread());
}

// A start-up that cannot start every worker returns nothing and leaves no
// thread behind that could touch what it freed. The workers that did start
// only begin to run once the failure is under way, which is when a worker
// counting down a start-up latch on the failing call's stack would write to a
// dead frame.
TEST(Runtime, FailingToStartAWorkerLeavesNoThreadBehind) {
  for (std::size_t started_before_failure : {0u, 1u, 3u}) {
    SCOPED_TRACE(started_before_failure);
    std::atomic<bool> failing{false};
    std::atomic<std::size_t> ended{0};
    std::size_t calls = 0;
    auto starter = [&](std::function<void()> body) {
      if (calls++ == started_before_failure) {
        failing = true;
        failing.notify_all();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread([&, body = std::move(body)] {
        failing.wait(false);
        body();
        ++ended;
      });
    };
    EXPECT_EQ(Runtime::start(4, starter), nullptr);
    EXPECT_EQ(calls, started_before_failure + 1);
    EXPECT_EQ(ended.load(), started_before_failure);
  }
}

}  // namespace
}  // namespace zp::task
