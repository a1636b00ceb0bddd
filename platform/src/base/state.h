#pragma once
// Each family keeps its part of the simulated machine in one process-wide
// object with a mutex and a restore_defaults() called with it held.
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zp::platform {

// Made on first use and never destroyed: threads that outlive main may still
// call in while static objects are being torn down.
template <typename State>
State &machine_state() {
  static auto *state = [] {
    auto *s = new State;
    s->restore_defaults();
    return s;
  }();
  return *state;
}

// Runs fn(state) with the state's mutex held and returns its result.
template <typename State, typename Fn>
auto with_lock(State &state, Fn fn) {
  std::lock_guard lock(state.mutex);
  return fn(state);
}

// What the control face records call by call, for tests to read back: the
// latest `Kept` entries. A process that runs for days makes some with every
// stream, and would otherwise hold them all.
template <typename Entry, std::size_t Kept = 1024>
class Recent {
 public:
  // Returns whether the oldest entry was let go to make room.
  bool push_back(Entry entry) {
    entries_.push_back(std::move(entry));
    if (entries_.size() <= Kept) return false;
    entries_.pop_front();
    return true;
  }
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::vector<Entry> copy() const { return {entries_.begin(), entries_.end()}; }

 private:
  std::deque<Entry> entries_;
};

}  // namespace zp::platform
