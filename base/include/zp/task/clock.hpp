#pragma once
// Time as the tasks see it: the wall clock, and sleeping. Code that waits or
// reads the time takes a Clock, so that tests can replace it with a
// ManualClock and drive time themselves instead of waiting for it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "zp/task/doorbell.hpp"

namespace zp::task {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // The wall clock (it may read before 1970 or jump).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Ends once `d` has passed; a cancelled sleep throws operation_aborted.
  virtual boost::asio::awaitable<void> sleep(Duration d) = 0;

  // The machine's clocks: system time, and sleeps on the monotonic clock.
  static std::shared_ptr<Clock> system();
};

// Time stands still until the test moves it. Sleeps end when advance() has
// moved the clock past their end; the test learns that a task has gone to
// sleep through wait_for_sleepers, so it never has to guess with real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::system_clock::time_point now() const override;
  boost::asio::awaitable<void> sleep(Duration d) override;

  // Moves the wall clock and the sleeps' time forward.
  void advance(Duration d);
  // Sets the wall clock only; sleeps are not affected.
  void set_now(std::chrono::system_clock::time_point t);
  // Sleeps that have begun and not ended (nor been cancelled).
  std::size_t sleepers() const;
  // For the test thread: waits until at least `n` sleeps are pending. The
  // limit is only a safety net; false when it ran out.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The durations every sleep so far asked for, in order.
  std::vector<Duration> requested() const;

 private:
  struct Sleeper {
    Duration end;
    std::shared_ptr<Doorbell> bell;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point wall_;
  Duration elapsed_{};
  std::list<Sleeper> sleepers_;
  std::vector<Duration> requested_;
};

}  // namespace zp::task
