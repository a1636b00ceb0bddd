#pragma once
// An asynchronous mutex around a value: a task waits for it without blocking
// a worker, and may hold it across a co_await (which a std::mutex must never
// be). The guard keeps the value's storage alive, so it may outlive the
// Mutex object itself.
//
// Locking waits through wait.hpp: a cancelled lock throws operation_aborted
// and holds nothing. No fairness: every waiter is woken on unlock and the
// first to run takes it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zp/task/doorbell.hpp"
#include "zp/task/wait.hpp"

namespace zp::task {

template <typename T>
class Mutex {
  struct State {
    State() = default;
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    bool locked = false;
    std::vector<std::shared_ptr<Doorbell>> waiters;
    T value;
  };

 public:
  class Guard {
   public:
    // Holds nothing (what a failed try_lock gives).
    Guard() = default;
    Guard(Guard &&o) noexcept : state_(std::move(o.state_)) {}
    Guard &operator=(Guard &&o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    ~Guard() { unlock(); }

    explicit operator bool() const { return state_ != nullptr; }
    T &operator*() const { return state_->value; }
    T *operator->() const { return &state_->value; }

    void unlock() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->locked = false;
        for (auto &b : state_->waiters) b->ring();
        state_->waiters.clear();
      }
      state_.reset();
    }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  Mutex() : state_(std::make_shared<State>()) {}
  explicit Mutex(T value) : state_(std::make_shared<State>(std::move(value))) {}
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  boost::asio::awaitable<Guard> lock() const {
    std::shared_ptr<State> s = state_;
    std::shared_ptr<Doorbell> bell;
    co_await detail::wait_for<bool>(
        s->mutex,
        [&]() -> std::optional<bool> {
          if (s->locked) return std::nullopt;
          s->locked = true;
          return true;
        },
        [&](const boost::asio::any_io_executor &executor) {
          if (!bell) bell = std::make_shared<Doorbell>(executor);
          s->waiters.push_back(bell);
          return bell;
        });
    co_return Guard(std::move(s));
  }

  // An empty guard when the mutex is held.
  Guard try_lock() const {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zp::task
