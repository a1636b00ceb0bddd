#pragma once

// A one-shot queue: one value from one sender to one receiver. Dropping the
// sender without sending tells the receiver that no answer will come.
//
// A Sender<T> may name a T that is only declared: its destructor and its
// diagnostic form do not need T; only send() and channel<T>() do.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "jorvo/debug.hpp"

namespace zp::oneshot {

namespace detail {

class StateBase {
 public:
  virtual ~StateBase() = default;
  virtual void sender_gone() = 0;

  // Answers settle once: a value sent, or the sender gone.
  mutable std::mutex mutex;
  std::condition_variable settled_cv;
  bool complete = false;
  bool settled = false;
  bool receiver_gone = false;
};

template <class T>
class State final : public StateBase {
 public:
  using Callback = std::function<void(std::optional<T>)>;

  bool send(T v) {
    Callback fire;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone || settled) return false;
      value = std::move(v);
      complete = true;
      settled = true;
      fire = std::move(callback);
    }
    settled_cv.notify_all();
    if (fire) fire(take());
    return true;
  }

  void sender_gone() override {
    Callback fire;
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      fire = std::move(callback);
    }
    settled_cv.notify_all();
    if (fire) fire(std::nullopt);
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::nullopt);
  }

  std::optional<T> value;
  Callback callback;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::StateBase> state) : inner_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      inner_ = std::move(other.inner_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Hands the value over; false (and the value dropped) when the receiver is
  // gone or this sender was already used.
  bool send(T value) {
    if (!inner_) return false;
    auto state = std::static_pointer_cast<detail::State<T>>(std::exchange(inner_, nullptr));
    return state->send(std::move(value));
  }

  // True when nobody will receive a value any more.
  bool is_closed() const {
    if (!inner_) return true;
    std::lock_guard lock(inner_->mutex);
    return inner_->receiver_gone;
  }

  // Sender { inner: Some(State { complete: false, closed: false }) }, or inner: None once used.
  friend void jorvo_debug(std::string& out, const Sender& s) {
    out += "Sender { inner: ";
    if (!s.inner_) {
      out += "None";
    } else {
      std::lock_guard lock(s.inner_->mutex);
      out += "Some(State { complete: ";
      out += s.inner_->complete ? "true" : "false";
      out += ", closed: ";
      out += s.inner_->receiver_gone ? "true" : "false";
      out += " })";
    }
    out += " }";
  }

 private:
  void release() {
    if (inner_) std::exchange(inner_, nullptr)->sender_gone();
  }

  std::shared_ptr<detail::StateBase> inner_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until the answer settles: the value, or nothing when the sender went away.
  std::optional<T> wait() {
    {
      std::unique_lock lock(state_->mutex);
      state_->settled_cv.wait(lock, [&] { return state_->settled; });
    }
    return state_->take();
  }

  // The value if it has arrived; does not wait.
  std::optional<T> try_receive() { return state_->take(); }

  // Calls f once with the answer (nothing when the sender went away without
  // sending): at once when it has settled, else on the thread that settles it.
  void on_ready(std::function<void(std::optional<T>)> f) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->settled) {
        state_->callback = std::move(f);
        return;
      }
    }
    f(state_->take());
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->callback = nullptr;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zp::oneshot
