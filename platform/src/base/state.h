#pragma once
// Each family keeps its part of the simulated machine in one process-wide
// object with a mutex and a restore_defaults() called with it held.
#include <mutex>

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

}  // namespace zp::platform
