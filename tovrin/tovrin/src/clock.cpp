// The library's clock: monotonic milliseconds, replaceable by tests.
#include "clock.h"

#include <atomic>
#include <chrono>

namespace {
// Null selects the steady clock.
std::atomic<tovrin_clock_fn> g_clock{nullptr};

double monotonic_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

double tovrin_now_ms() {
  // Loaded once, so a concurrent reset to null cannot fall between test and call.
  tovrin_clock_fn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : monotonic_ms();
}

// Pairs with the acquire load: data prepared before the swap is visible inside fn.
void tovrin_set_clock(tovrin_clock_fn fn) { g_clock.store(fn, std::memory_order_release); }
