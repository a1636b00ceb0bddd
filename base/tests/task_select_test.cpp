// The asynchronous mutex, the replaceable clock and the select over several
// receivers, on the real worker threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/task/clock.hpp"
#include "zp/task/executor.hpp"
#include "zp/task/mutex.hpp"
#include "zp/task/oneshot.hpp"
#include "zp/task/select.hpp"

namespace zp::task {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

auto strand() { return boost::asio::make_strand(Runtime::get()->io()); }

template <typename T>
std::future<T> start(awaitable<T> a) {
  return boost::asio::co_spawn(strand(), std::move(a), boost::asio::use_future);
}

template <typename T>
T run(awaitable<T> a) {
  return start(std::move(a)).get();
}

template <typename T>
bool ends(std::future<T> &f) {
  return f.wait_for(30s) == std::future_status::ready;
}

template <typename T>
bool still_running(std::future<T> &f) {
  return f.wait_for(0s) == std::future_status::timeout;
}

// ---------------------------------------------------------------- mutex

// Tasks on many workers hold the lock across a suspension; none ever finds
// another inside.
TEST(Mutex, HeldAcrossSuspensionExcludesOtherTasks) {
  struct Counter {
    int inside = 0;
    int overlaps = 0;
    int total = 0;
  };
  Mutex<Counter> m;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(start([](Mutex<Counter> &m) -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        if (g->inside++ != 0) ++g->overlaps;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
        ++g->total;
        --g->inside;
      }
    }(m)));
  }
  for (auto &t : tasks) ASSERT_TRUE(ends(t));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->overlaps, 0);
  EXPECT_EQ(g->total, 8 * 200);
}

// The lock is released from the timer's branch just before that branch wins:
// the woken lock finds itself cancelled and must not take the mutex.
TEST(Mutex, LockThatLosesLeavesTheMutexFree) {
  for (int i = 0; i < 100; ++i) {
    Mutex<int> m(0);
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto winner = run([](Mutex<int> &m, Mutex<int>::Guard held) -> awaitable<std::size_t> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
      auto fire_and_release = [](boost::asio::steady_timer &timer, Mutex<int>::Guard held) -> awaitable<void> {
        co_await timer.async_wait(use_awaitable);
        held.unlock();
      };
      auto r = co_await (m.lock() || fire_and_release(timer, std::move(held)));
      co_return r.index();
    }(m, std::move(held)));
    EXPECT_EQ(winner, 1u);
    ASSERT_TRUE(m.try_lock()) << "iteration " << i;
  }
}

// ---------------------------------------------------------------- clock

TEST(ManualClock, SleepEndsOnlyWhenTheClockReachesItsEnd) {
  auto clock = std::make_shared<ManualClock>();
  const auto wall = clock->now();
  auto slept = start([](std::shared_ptr<ManualClock> c) -> awaitable<void> { co_await c->sleep(3s); }(clock));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2999ms);
  EXPECT_TRUE(still_running(slept));
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(ends(slept));
  EXPECT_EQ(clock->now() - wall, 3s);
  EXPECT_EQ(clock->requested(), std::vector<Clock::Duration>{3s});
}

TEST(ManualClock, CancelledSleepLeavesNoSleeper) {
  auto clock = std::make_shared<ManualClock>();
  auto [stop_tx, stop_rx] = oneshot<int>();
  auto done = start([](std::shared_ptr<ManualClock> c, OneshotReceiver<int> stop) -> awaitable<std::size_t> {
    auto r = co_await (c->sleep(1s) || stop.recv());
    co_return r.index();
  }(clock, std::move(stop_rx)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  stop_tx.send(1);
  ASSERT_TRUE(ends(done));
  EXPECT_EQ(done.get(), 1u);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemClock, SleepsOnTheRealClock) {
  const auto before = std::chrono::steady_clock::now();
  run([]() -> awaitable<void> { co_await Clock::system()->sleep(2ms); }());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

// ---------------------------------------------------------------- select

// Both sources hold an item every round: each round takes exactly one, the
// other keeps its own, and over many rounds each source is taken first.
TEST(SelectMany, TakesFromThePickedSourceOnlyAndPicksEitherFirst) {
  auto [a_tx, a_rx] = bounded<int>(2);
  auto [b_tx, b_rx] = bounded<int>(2);
  int picked[2] = {0, 0};
  for (int round = 0; round < 64; ++round) {
    ASSERT_EQ(a_tx.try_send(1), SendStatus::Ok);
    ASSERT_EQ(b_tx.try_send(2), SendStatus::Ok);
    auto r = run([](Receiver<int> &a, Receiver<int> &b) -> awaitable<Selected<Receiver<int>, Receiver<int>>> {
      co_return co_await select(a, b);
    }(a_rx, b_rx));
    ASSERT_EQ(r.index() == 0 ? std::get<0>(r) : std::get<1>(r), r.index() == 0 ? 1 : 2);
    ++picked[r.index()];
    // The source not picked still holds its item.
    EXPECT_EQ((r.index() == 0 ? b_rx : a_rx).try_recv(), r.index() == 0 ? 2 : 1);
  }
  // A fixed order would fail this; chance fails it with probability 2^-63.
  EXPECT_GT(picked[0], 0);
  EXPECT_GT(picked[1], 0);
}

// A waiting select wakes for any source, including a broadcast and a
// one-shot, and reports a closed queue as its end.
TEST(SelectMany, WakesForWhicheverSourceChangesAndReportsEnds) {
  auto [q_tx, q_rx] = bounded<int>(2);
  BroadcastSender<int> b_tx(4);
  auto b_rx = b_tx.subscribe();
  auto [o_tx, o_rx] = oneshot<int>();
  using R = Selected<Receiver<int>, Subscriber<int>, OneshotReceiver<int>>;
  auto once = [&] {
    return start([](Receiver<int> &q, Subscriber<int> &b, OneshotReceiver<int> &o) -> awaitable<R> {
      co_return co_await select(q, b, o);
    }(q_rx, b_rx, o_rx));
  };

  auto got = once();
  std::thread([&] { b_tx.send(5); }).join();
  ASSERT_TRUE(ends(got));
  auto r = got.get();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<int>(std::get<1>(r)), 5);

  got = once();
  std::thread([&] { o_tx.send(6); }).join();
  ASSERT_TRUE(ends(got));
  r = got.get();
  ASSERT_EQ(r.index(), 2u);
  EXPECT_EQ(std::get<2>(r), 6);

  // The one-shot is used up and now reports its end; the queue closes too.
  q_tx.reset();
  auto ended = run([](Receiver<int> &q) -> awaitable<Selected<Receiver<int>>> { co_return co_await select(q); }(q_rx));
  EXPECT_EQ(std::get<0>(ended), std::nullopt);
}

// The item arrives from the timer's branch just before the timer wins: the
// select is woken by it and finds itself cancelled; the item stays.
TEST(SelectMany, SelectThatLosesToTimerLeavesTheItem) {
  for (int i = 0; i < 100; ++i) {
    auto [a_tx, a_rx] = bounded<int>(2);
    auto [b_tx, b_rx] = bounded<int>(2);
    auto winner = run([](Receiver<int> &a, Receiver<int> &b, Sender<int> &b_tx, int item) -> awaitable<std::size_t> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
      auto fire_and_send = [](boost::asio::steady_timer &timer, Sender<int> &tx, int item) -> awaitable<void> {
        co_await timer.async_wait(use_awaitable);
        EXPECT_EQ(tx.try_send(std::move(item)), SendStatus::Ok);
      };
      // The operator flattens the select's variant: the timer's branch is last.
      auto r = co_await (select(a, b) || fire_and_send(timer, b_tx, item));
      co_return r.index();
    }(a_rx, b_rx, b_tx, i));
    EXPECT_EQ(winner, 2u);
    ASSERT_EQ(b_rx.try_recv(), i);
  }
}

}  // namespace
}  // namespace zp::task
