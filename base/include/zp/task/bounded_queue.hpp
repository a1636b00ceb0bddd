#pragma once
// Bounded queue with one receiver and any number of senders. When the last
// sender goes, the receiver still drains what is buffered and then sees the
// queue closed. When the receiver goes, senders see it closed at once.
//
// Receiving and sending wait through wait.hpp: a cancelled receive throws
// operation_aborted and has taken nothing; a cancelled send has queued
// nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zp/task/doorbell.hpp"
#include "zp/task/wait.hpp"

namespace zp::task {

enum class SendStatus { Ok, Full, Closed };

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed_by_receiver = false;
  // Which receiver object holds the queue: moved on with the receiver, so a
  // receive still waiting for a receiver moved from sees it is not its own.
  std::uint64_t receiver_generation = 0;
  std::shared_ptr<Doorbell> receiver_bell;
  // Senders waiting for room; each registers again after its wake-up if it
  // still finds none, so a cancelled send's bell goes with the next wake.
  std::vector<std::shared_ptr<Doorbell>> send_waiters;
  std::condition_variable changed;  // for threads outside the runtime

  bool accepting() const { return receiver_alive && !closed_by_receiver; }
  // A new receiver object holds the queue (or none does): a receive left
  // waiting for the old one wakes on the old bell, answers empty, and never
  // takes a ring meant for the new one's receives.
  void receiver_changed() {
    ++receiver_generation;
    if (receiver_bell) receiver_bell->ring();
    receiver_bell.reset();
  }
  void wake_receiver() {
    if (receiver_bell) receiver_bell->ring();
    changed.notify_all();
  }
  void wake_senders() {
    for (auto &b : send_waiters) b->ring();
    send_waiters.clear();
    changed.notify_all();
  }
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender &o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender &&o) noexcept : state_(std::move(o.state_)) {}
  Sender &operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receiver();
    }
    state_.reset();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }

  // Never waits. The value is moved from only when it was queued.
  SendStatus try_send(T &&value) {
    if (!state_) return SendStatus::Closed;
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting()) return SendStatus::Closed;
    if (state_->buffer.size() >= state_->capacity) return SendStatus::Full;
    state_->buffer.push_back(std::move(value));
    state_->wake_receiver();
    return SendStatus::Ok;
  }

  // Waits for room. Yields the value back when the queue is closed.
  boost::asio::awaitable<std::optional<T>> send(T value) {
    if (!state_) co_return std::optional<T>(std::move(value));
    std::shared_ptr<Doorbell> bell;
    const bool queued = co_await detail::wait_for<bool>(
        state_->mutex,
        [&]() -> std::optional<bool> {
          if (!state_->accepting()) return false;
          if (state_->buffer.size() >= state_->capacity) return std::nullopt;
          state_->buffer.push_back(std::move(value));
          state_->wake_receiver();
          return true;
        },
        [&](const boost::asio::any_io_executor &executor) {
          if (!bell) bell = std::make_shared<Doorbell>(executor);
          state_->send_waiters.push_back(bell);
          return bell;
        });
    if (queued) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // For threads outside the runtime: waits for room on the calling thread.
  std::optional<T> blocking_send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return !state_->accepting() || state_->buffer.size() < state_->capacity;
    });
    if (!state_->accepting()) return std::optional<T>(std::move(value));
    state_->buffer.push_back(std::move(value));
    state_->wake_receiver();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver &&o) noexcept : state_(std::move(o.state_)) { moved_in(); }
  Receiver &operator=(Receiver &&o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      moved_in();
    }
    return *this;
  }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
      state_->receiver_changed();
      state_->wake_senders();
    }
    state_.reset();
  }

  // Refuses further sends; what is buffered can still be received. A
  // receive waiting on the empty queue (on another thread, or a task whose
  // owner closes it) ends.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed_by_receiver = true;
    state_->wake_senders();
    state_->wake_receiver();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The next value, or nothing once the queue is closed and drained, or once
  // this receiver has been let go or moved from while the receive waited (a
  // waiter that outlives its receiver, as a test's timed-out wait can). The
  // receive takes the queue itself from this object when called and never
  // looks at the object again.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!state_) return nothing();
    std::uint64_t generation;
    {
      std::lock_guard lock(state_->mutex);
      generation = state_->receiver_generation;
    }
    return receive(state_, generation);
  }

  // For threads outside the runtime.
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return !state_->buffer.empty() || state_->senders == 0 || state_->closed_by_receiver;
    });
    return take_locked();
  }

 private:
  template <typename S>
  friend struct detail::SelectSource;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  static boost::asio::awaitable<std::optional<T>> nothing() { co_return std::nullopt; }
  static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<detail::QueueState<T>> state,
                                                          std::uint64_t generation) {
    co_return co_await detail::wait_for<std::optional<T>>(
        state->mutex,
        [&state, generation]() -> std::optional<std::optional<T>> {
          if (state->receiver_generation != generation) return std::optional<T>();
          if (auto v = take_locked(*state)) return v;
          if (state->senders == 0 || state->closed_by_receiver) return std::optional<T>();
          return std::nullopt;
        },
        [&state](const boost::asio::any_io_executor &executor) {
          if (!state->receiver_bell) state->receiver_bell = std::make_shared<Doorbell>(executor);
          return state->receiver_bell;
        });
  }

  std::optional<T> take_locked() { return take_locked(*state_); }
  static std::optional<T> take_locked(detail::QueueState<T> &state) {
    if (state.buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(state.buffer.front()));
    state.buffer.pop_front();
    state.wake_senders();
    return v;
  }
  void moved_in() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_changed();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zp::task
