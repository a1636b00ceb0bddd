// The task runtime's building blocks, exercised on the real worker threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "zp/log.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/task/cancel.hpp"
#include "zp/task/executor.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/spawn.hpp"

namespace zp::task {
namespace {

using boost::asio::awaitable;

// Runs a coroutine on the runtime and waits for its result on the test thread.
template <typename T>
T run(awaitable<T> a) {
  return boost::asio::co_spawn(Runtime::get()->io(), std::move(a), boost::asio::use_future).get();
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
  auto sent = boost::asio::co_spawn(Runtime::get()->io(), tx.send(2), boost::asio::use_future);
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_EQ(sent.get(), std::nullopt);
  EXPECT_EQ(rx.blocking_recv(), 2);
}

TEST(BoundedQueue, DroppedReceiverClosesQueueAndHandsValueBack) {
  auto [tx, rx] = bounded<std::string>(1);
  EXPECT_EQ(tx.try_send("a"), SendStatus::Ok);
  // Waits for room, then learns the receiver left.
  auto pending = boost::asio::co_spawn(Runtime::get()->io(), tx.send("b"), boost::asio::use_future);
  rx.reset();
  EXPECT_EQ(pending.get(), std::optional<std::string>("b"));
  EXPECT_EQ(tx.try_send("c"), SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, CancelledReceiveLosesNothing) {
  auto [tx, rx] = bounded<int>(2);
  CancelSource cancel;
  auto waiting = boost::asio::co_spawn(
      Runtime::get()->io(),
      [](Receiver<int> &rx, CancelToken t) -> awaitable<std::optional<int>> {
        co_return co_await rx.recv(t);
      }(rx, cancel.token()),
      boost::asio::use_future);
  cancel.cancel();
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(tx.try_send(7), SendStatus::Ok);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(BoundedQueue, ClosedByReceiverRefusesSendsButKeepsBuffer) {
  auto [tx, rx] = bounded<int>(3);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  rx.close();
  EXPECT_EQ(tx.try_send(2), SendStatus::Closed);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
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
  auto got = boost::asio::co_spawn(Runtime::get()->io(), sub.recv(), boost::asio::use_future);
  tx.send(9);
  EXPECT_EQ(std::get<int>(got.get()), 9);
}

TEST(Oneshot, ReportsValueDroppedSenderAndDroppedReceiver) {
  {
    auto [tx, rx] = oneshot<int>();
    auto got = boost::asio::co_spawn(Runtime::get()->io(), rx.recv(), boost::asio::use_future);
    EXPECT_EQ(tx.send(5), std::nullopt);
    EXPECT_EQ(got.get(), 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto got = boost::asio::co_spawn(Runtime::get()->io(), rx.recv(), boost::asio::use_future);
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
