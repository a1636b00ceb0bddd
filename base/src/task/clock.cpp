/*
 * Provides time in two forms: the system's clock, and one that moves only when told to. On the
 * manual clock a sleep fixes its end, registers a doorbell and suspends; advancing moves time and
 * rings the bells of the sleeps that are due. One mutex guards the times, the sleeper list and the
 * record of requests, and a condition variable announces changes to the list.
 */
#include "zp/task/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "zp/task/wait.hpp"

namespace zp::task {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep(Duration d) override {
    // A steady timer, so a change of the system's wall time does not shift the end of the sleep.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

boost::asio::awaitable<void> ManualClock::sleep(Duration d) {
  std::list<Sleeper>::iterator self;
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any waiting, so a sleep that is later cancelled still shows up in
    // requested().
    requested_.push_back(d);
  }
  // Takes this sleep off the list however it ends, cancellation included.
  struct Leave {
    ManualClock &clock;
    std::list<Sleeper>::iterator &self;
    bool &registered;
    ~Leave() {
      std::lock_guard lock(clock.mutex_);
      // The iterator points at an entry only once the sleep has registered; before that there is
      // nothing to erase.
      if (registered) clock.sleepers_.erase(self);
      clock.changed_.notify_all();
    }
  } leave{*this, self, registered};
  Duration end{};
  {
    std::lock_guard lock(mutex_);
    // The end is counted in elapsed time, not wall time, so set_now() neither ends nor prolongs a
    // sleep. With 2s elapsed, a 3s sleep ends at 5s.
    end = elapsed_ + d;
  }
  co_await detail::wait_for<bool>(
      mutex_, [&]() -> std::optional<bool> { return elapsed_ >= end ? std::optional<bool>(true) : std::nullopt; },
      [&](const boost::asio::any_io_executor &executor) {
        // However often this runs, a sleep has one list entry and hands back the same bell.
        if (!registered) {
          self = sleepers_.insert(sleepers_.end(), Sleeper{end, std::make_shared<Doorbell>(executor)});
          registered = true;
          changed_.notify_all();
        }
        return self->bell;
      });
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  // Due entries are rung but not removed: the sleeping coroutine still holds an iterator to its
  // entry and erases it itself.
  for (auto &s : sleepers_)
    if (s.end <= elapsed_) s.bell->ring();
}

void ManualClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // A sleep that is due stays listed until its coroutine finishes, so it is skipped here.
  for (auto &s : sleepers_)
    if (s.end > elapsed_) ++n;
  return n;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it counts for itself; calling sleepers() would lock
  // the mutex again. The result is false if the limit passes first.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t pending = 0;
    for (auto &s : sleepers_)
      if (s.end > elapsed_) ++pending;
    return pending >= n;
  });
}

std::vector<Clock::Duration> ManualClock::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace zp::task
