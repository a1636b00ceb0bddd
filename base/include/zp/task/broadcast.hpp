#pragma once
// Broadcast queue: keeps the last N values; every subscriber reads them all
// through its own cursor. Sending never waits. A subscriber that fell more
// than N values behind learns how many it missed and goes on from the oldest
// kept value. When every sender is gone, subscribers drain and see closed.
//
// Every subscriber gets its own copy of each value, made under the queue's
// lock: values must be cheap to copy (frames travel as shared_ptr<const T>).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "zp/task/doorbell.hpp"
#include "zp/task/wait.hpp"

namespace zp::task {

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

template <typename T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value
  std::size_t senders = 1;
  std::size_t subscribers = 0;
  std::vector<std::weak_ptr<Doorbell>> bells;
  std::condition_variable changed;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
  void wake_all() {
    std::erase_if(bells, [](auto &w) { return w.expired(); });
    for (auto &w : bells)
      if (auto b = w.lock()) b->ring();
    changed.notify_all();
  }
};
}  // namespace detail

template <typename T>
class Subscriber {
 public:
  Subscriber(Subscriber &&) noexcept = default;
  Subscriber &operator=(Subscriber &&) noexcept = default;
  ~Subscriber() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->subscribers;
  }

  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits through wait.hpp: a cancelled receive has not moved the cursor.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    return detail::wait_for<BroadcastRecv<T>>(
        state_->mutex, [this] { return take_locked(); },
        [this](const boost::asio::any_io_executor &executor) {
          if (!bell_) {
            // Registered once, so every send rings it from now on.
            bell_ = std::make_shared<Doorbell>(executor);
            state_->bells.push_back(bell_);
          }
          return bell_;
        });
  }

  // For threads outside the runtime.
  BroadcastRecv<T> blocking_recv() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return cursor_ < state_->next || state_->senders == 0; });
    return *take_locked();
  }

  // As blocking_recv, or nullopt when nothing came within the time.
  std::optional<BroadcastRecv<T>> blocking_recv_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return cursor_ < state_->next || state_->senders == 0; })) {
      return std::nullopt;
    }
    return take_locked();
  }

 private:
  template <typename S>
  friend struct detail::SelectSource;
  template <typename U>
  friend class BroadcastSender;
  Subscriber(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t cursor)
      : state_(std::move(s)), cursor_(cursor) {}

  std::optional<BroadcastRecv<T>> take_locked() {
    const std::uint64_t oldest = state_->oldest();
    if (cursor_ < oldest) {
      const std::uint64_t missed = oldest - cursor_;
      cursor_ = oldest;
      return BroadcastRecv<T>(Lagged{missed});
    }
    if (cursor_ < state_->next) {
      const T &v = *state_->ring[cursor_ % state_->ring.size()];
      ++cursor_;
      return BroadcastRecv<T>(v);
    }
    if (state_->senders == 0) return BroadcastRecv<T>(Closed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_;
  std::shared_ptr<Doorbell> bell_;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  BroadcastSender(const BroadcastSender &o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender &&o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender &operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_all();
    }
    state_.reset();
  }

  // Never waits; yields the number of subscribers that will see the value.
  std::size_t send(T value) {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    state_->ring[state_->next % state_->ring.size()] = std::move(value);
    ++state_->next;
    state_->wake_all();
    return state_->subscribers;
  }

  // A subscriber sees the values sent after it subscribed.
  Subscriber<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->subscribers;
    return Subscriber<T>(state_, state_->next);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace zp::task
