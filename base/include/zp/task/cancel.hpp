#pragma once
// Cancellation: a source that is cancelled once and tokens that observe it.
// Waiters register their doorbell, so a cancel wakes whatever they wait on.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "zp/task/doorbell.hpp"

namespace zp::task {

namespace detail {
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::weak_ptr<Doorbell>> bells;
};
}  // namespace detail

class CancelToken {
 public:
  CancelToken() = default;
  bool cancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

  // Rings `bell` on cancellation (at once when already cancelled).
  void watch(const std::shared_ptr<Doorbell> &bell) const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      auto &b = state_->bells;
      b.erase(std::remove_if(b.begin(), b.end(), [](auto &w) { return w.expired(); }), b.end());
      b.push_back(bell);
    }
    if (cancelled()) bell->ring();
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<detail::CancelState>()) {}
  CancelToken token() const { return CancelToken(state_); }
  bool cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  void cancel() {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::weak_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(state_->mutex);
      bells.swap(state_->bells);
    }
    for (auto &w : bells)
      if (auto b = w.lock()) b->ring();
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace zp::task
