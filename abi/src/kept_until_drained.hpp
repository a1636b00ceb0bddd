#pragma once
// An entry that leaves its map while its event task may still have events
// to deliver keeps itself alive until the task has reached the end of its
// queue.
#include <memory>
#include <mutex>

namespace zp::abi {

template <typename Entry>
class KeptUntilDrained {
 public:
  // Keeps `self` until drained(); nothing is kept once the task has already
  // ended (its queue ran dry before the entry left), or the entry would keep
  // itself for ever.
  void keep(std::shared_ptr<Entry> self) {
    std::lock_guard lock(mutex_);
    if (!ended_) kept_ = std::move(self);
  }
  // Called by the event task at the end of its queue.
  void drained() {
    std::shared_ptr<Entry> kept;  // let go after the lock
    std::lock_guard lock(mutex_);
    ended_ = true;
    kept.swap(kept_);
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::shared_ptr<Entry> kept_;
};

}  // namespace zp::abi
