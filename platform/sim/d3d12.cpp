/*
 * Lets a test hold and release simulated D3D12 queues by adapter and type, wait for them to drain,
 * and read the recorded signals. Holds and queue contents are guarded by the state's mutex, and
 * releasing a hold notifies `changed` so that waiters check their conditions again.
 */
#include "sim/d3d12.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "d3d11/graphics.h"
#include "d3d12/runtime.h"
#include "win/kernel32/thread.h"

namespace sim {

using zp::platform::d3d12::luid_key;
using zp::platform::d3d12::state;

void hold_d3d12_queues(LUID adapter, D3d12QueueType type) {
  auto &s = state();
  std::lock_guard lock(s.mutex);
  s.holds.insert({luid_key(adapter), static_cast<int>(type)});
}

void release_d3d12_queues(LUID adapter, D3d12QueueType type) {
  auto &s = state();
  std::lock_guard lock(s.mutex);
  s.holds.erase({luid_key(adapter), static_cast<int>(type)});
  s.changed.notify_all();
}

void wait_d3d12_queues_idle() {
  const auto watchdog = zp::platform::watchdog_limit();
  auto &s = state();
  std::unique_lock lock(s.mutex);
  const auto idle = [&] {
    for (const auto *q : s.queues) {
      // A held queue counts as idle even with work pending, so the wait does not block on work
      // that a hold keeps back.
      if (!zp::platform::d3d12::held(s, *q) && (!q->work.empty() || q->running)) return false;
    }
    return true;
  };
  // Without a watchdog limit the wait is unbounded; with one, running out of time aborts the
  // process.
  if (!watchdog) {
    s.changed.wait(lock, idle);
    return;
  }
  if (!s.changed.wait_for(lock, *watchdog, idle)) {
    std::fprintf(stderr, "platform watchdog: wait_d3d12_queues_idle on thread %u blocked over %lld ms\n",
                 GetCurrentThreadId(), static_cast<long long>(watchdog->count()));
    std::fflush(stderr);
    std::abort();
  }
}

std::size_t pending_d3d12_work(LUID adapter) {
  auto &s = state();
  std::lock_guard lock(s.mutex);
  std::size_t n = 0;
  for (const auto *q : s.queues) {
    // The running item is counted on top of the queued ones: two waiting and one running give 3.
    // Held queues are included.
    if (q->adapter == adapter) n += q->work.size() + (q->running ? 1 : 0);
  }
  return n;
}

std::vector<D3d12Signal> d3d12_signals() {
  auto &s = state();
  std::lock_guard lock(s.mutex);
  return s.signals;
}

std::size_t live_d3d12_object_count() { return state().live_objects.load(); }

}  // namespace sim
