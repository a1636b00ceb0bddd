#pragma once
// Stream ids whose events wait: a stream made for a host's acceptance starts
// calling its handlers only once the acceptance's outcome has reached the
// host, which learns the id there and sets the handlers in that call.
#include <array>
#include <cstdint>
#include <mutex>

#include "zp/types/peer_id.hpp"

namespace zp::abi {

class StreamHolds {
 public:
  // Counted: a set-up may take an id again before an older set-up's hold on
  // it has gone.
  void hold(StreamId id) {
    std::lock_guard lock(mutex_);
    ++count_[id];
  }
  void release(StreamId id) {
    std::lock_guard lock(mutex_);
    if (count_[id] > 0) --count_[id];
  }
  bool held(StreamId id) const {
    std::lock_guard lock(mutex_);
    return count_[id] > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::uint32_t, 256> count_{};
};

}  // namespace zp::abi
