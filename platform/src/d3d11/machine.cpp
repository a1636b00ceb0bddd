// The graphics machine's state: adapters, desktops, outputs from the monitors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/state.h"
#include "d3d11/graphics.h"
#include "kernel32/kernel.h"
#include "user32/display.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/thread.h"

namespace zp::platform {

void GraphicsState::restore_defaults() {
  adapters = {sim::default_adapter()};
  // Raised, not reset, so factories made before the restore stop being current even when the
  // adapter list looks the same.
  ++adapter_generation;
  // Duplications still alive find no entry for their monitor and report access lost.
  desktops.clear();
  legacy_handles.clear();
  query_pending_polls = 0;
  violations.clear();
  abandoned_accesses.clear();
  stream_settings.clear();
  std::lock_guard audio_lock(audio_mutex);
  audio_endpoints = {{"{0.0.0.00000000}.{5f1b2c3d-0000-4000-8000-000000000001}", "Speakers (Simulated Audio)",
                      sim::AudioFlow::render, 1, true, true, true, sim::AudioEndpointFault::none}};
  // Storages and devices that objects still hold live on; so does their count.
}

GraphicsState &graphics_state() { return machine_state<GraphicsState>(); }

// Returns a copy, so callers can go through the list without holding the graphics lock.
std::vector<sim::Adapter> current_adapters() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return g.adapters; });
}

std::optional<std::chrono::milliseconds> watchdog_limit() {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  return k.watchdog;
}

bool graphics_wait(std::unique_lock<std::mutex> &lock, DWORD milliseconds, const std::function<bool()> &ready,
                   const char *what, std::optional<std::chrono::milliseconds> watchdog) {
  auto &g = graphics_state();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = milliseconds == INFINITE ? std::chrono::steady_clock::time_point::max()
                                                 : start + std::chrono::milliseconds(milliseconds);
  // Counted from the start of the wait, so wake-ups do not extend it. With a 5000 ms time-out and
  // a 2000 ms limit the process aborts at about 2000 ms.
  const auto abort_at = watchdog ? start + *watchdog : std::chrono::steady_clock::time_point::max();
  while (!ready()) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the watchdog, so a wait whose time-out equals the limit returns false and does
    // not abort. A time-out of 0 tests `ready` once and returns.
    if (now >= deadline) return false;
    if (now >= abort_at) {
      std::fprintf(stderr, "platform watchdog: %s on thread %u blocked over %lld ms\n", what, GetCurrentThreadId(),
                   static_cast<long long>(watchdog->count()));
      std::fflush(stderr);
      std::abort();
    }
    // Gives up the lock while asleep and holds it again before `ready` runs. Whoever changes
    // something `ready` reads has to notify `changed`, or the waiter sleeps on to its deadline.
    g.changed.wait_until(lock, std::min(deadline, abort_at));
  }
  return true;
}

void record_violation(GraphicsState &g, std::string what) { g.violations.push_back(std::move(what)); }

Desktop &desktop_of(GraphicsState &g, std::uintptr_t monitor, RECT rect) {
  Desktop &d = g.desktops[monitor];
  // An inverted rectangle counts as size 0 and leaves an empty image.
  const auto width = static_cast<std::uint32_t>(std::max<LONG>(0, rect.right - rect.left));
  const auto height = static_cast<std::uint32_t>(std::max<LONG>(0, rect.bottom - rect.top));
  if (d.width != width || d.height != height) {
    d.width = width;
    d.height = height;
    d.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    // Every fourth byte is alpha, so the black is opaque: a 2 by 1 image has 8 bytes, with 0xFF at
    // 3 and 7. The present counter is untouched, so resizing alone is no news to a duplication.
    for (std::size_t i = 3; i < d.pixels.size(); i += 4) d.pixels[i] = 0xFF;
  }
  return d;
}

std::vector<OutputInfo> current_outputs() {
  auto &state = monitor_state();
  std::lock_guard lock(state.mutex);
  std::vector<OutputInfo> out;
  for (const auto &entry : state.monitors) {
    // A monitor without a current mode is reported at 60 Hz.
    out.push_back({entry.id, entry.monitor.rect, entry.monitor.device_name, entry.monitor.adapter,
                   entry.mode_generation, entry.monitor.current ? entry.monitor.current->frequency : 60});
  }
  return out;
}

std::optional<OutputInfo> output_by_monitor(std::uintptr_t monitor) {
  for (auto &o : current_outputs()) {
    if (o.monitor == monitor) return o;
  }
  return std::nullopt;
}

void lose_all_duplications() {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // Each duplication compares this count with the one it was made with; the notify wakes those
  // waiting for a frame, so they return at once.
  for (auto &entry : g.desktops) ++entry.second.losses;
  g.changed.notify_all();
}

}  // namespace zp::platform

// The default lives with the family: restore_defaults needs it.
sim::Adapter sim::default_adapter() { return Adapter{}; }
