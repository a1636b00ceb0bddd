#pragma once
// One-shot: one value from one sender to one receiver. The receiver learns
// whether the value came or the sender was dropped without sending; a send
// to a dropped receiver fails and hands the value back.
//
// A sender may name a T that is only declared where the sender is dropped or
// printed: only send() and oneshot<T>() need the whole type.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zp/task/doorbell.hpp"
#include "zp/task/wait.hpp"

namespace zp::task {

namespace detail {
struct OneshotBase {
  virtual ~OneshotBase() = default;
  std::mutex mutex;
  bool sender_done = false;
  bool complete = false;  // a value was sent
  bool receiver_gone = false;
  std::shared_ptr<Doorbell> bell;
  std::condition_variable changed;
  void wake() {
    if (bell) bell->ring();
    changed.notify_all();
  }
};

template <typename T>
struct OneshotState final : OneshotBase {
  std::optional<T> value;
};
}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender &&) noexcept = default;
  OneshotSender &operator=(OneshotSender &&o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  explicit operator bool() const { return state_ != nullptr; }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Consumes the sender. Yields the value back when the receiver is gone.
  std::optional<T> send(T value) {
    auto base = std::move(state_);
    if (!base) return std::optional<T>(std::move(value));
    auto *s = static_cast<detail::OneshotState<T> *>(base.get());
    std::lock_guard lock(s->mutex);
    s->sender_done = true;
    if (s->receiver_gone) {
      s->wake();
      return std::optional<T>(std::move(value));
    }
    s->value.emplace(std::move(value));
    s->complete = true;
    s->wake();
    return std::nullopt;
  }

  // Sender { inner: Some(State { complete: false, closed: false }) }, or
  // inner: None once used.
  friend void zp_debug(std::string &out, const OneshotSender &sender) {
    out += "Sender { inner: ";
    if (!sender.state_) {
      out += "None";
    } else {
      std::lock_guard lock(sender.state_->mutex);
      out += "Some(State { complete: ";
      out += sender.state_->complete ? "true" : "false";
      out += ", closed: ";
      out += sender.state_->receiver_gone ? "true" : "false";
      out += " })";
    }
    out += " }";
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotBase> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_done = true;
    state_->wake();
    // state_ is released by the caller's destructor/assignment
  }
  std::shared_ptr<detail::OneshotBase> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver &&) noexcept = default;
  OneshotReceiver &operator=(OneshotReceiver &&o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender was dropped without sending. Waits
  // through wait.hpp: a cancelled receive leaves the value where it is.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    co_return co_await detail::wait_for<std::optional<T>>(
        state_->mutex,
        [this]() -> std::optional<std::optional<T>> {
          if (state_->value || state_->sender_done) return take_locked();
          return std::nullopt;
        },
        [this](const boost::asio::any_io_executor &executor) {
          if (!state_->bell) state_->bell = std::make_shared<Doorbell>(executor);
          return state_->bell;
        });
  }

  // For threads outside the runtime.
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->sender_done; });
    return take_locked();
  }

  // Nothing yet, the value, or (as `dropped`) a sender gone without sending.
  std::optional<T> try_recv(bool *dropped = nullptr) {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (dropped) *dropped = state_->sender_done && !state_->value;
    return take_locked();
  }

 private:
  template <typename S>
  friend struct detail::SelectSource;
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::optional<T> take_locked() {
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }
  void drop() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace zp::task
