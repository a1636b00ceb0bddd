#pragma once
// Asynchronous results and the work queues behind them.
#include <chrono>
#include <mutex>

#include "mf/object.h"

namespace zp::platform::mf {

// The callback an asynchronous result of ours carries; null for others.
IMFAsyncCallback *callback_of(IMFAsyncResult *result);

// Puts the result's callback on the queue its GetParameters names (the
// standard queue when it names none).
HRESULT invoke_result(IMFAsyncResult *result);

// For sim::reset(): the platform back to never started, every queue and
// thread gone. Its mutex guards nothing else: the work queues keep their own.
struct PlatformReset {
  std::mutex mutex;
  void restore_defaults();
};
PlatformReset &platform_reset();

// Spins for a short while until `ready()` holds: true when it did, false
// when the time ran out and the caller should sleep. Where a thread waits
// for the next step of a hand-off between threads (an item after an event,
// an event after an item) that step usually comes within microseconds, and
// sleeping and being woken costs more than that. No spinning with a single
// processor to run on: the awaited thread could not run meanwhile.
bool spin_until(bool (*ready)(const void *), const void *context);
template <typename Ready>
bool spin_until(const Ready &ready) {
  return spin_until([](const void *r) { return (*static_cast<const Ready *>(r))(); }, &ready);
}

// Blocks until no work item is queued or running (scheduled and waiting items
// not yet due do not count).
void wait_until_idle();
// MFStartup calls not yet matched by MFShutdown.
int startup_count();
// Threads made to wait for waiting items since the process started.
std::size_t wait_threads_started();
// How long an idle worker of the pool stays (until the machine's restore).
void set_worker_idle_life(std::chrono::nanoseconds life);
// The pool's workers now.
std::size_t workers();

}  // namespace zp::platform::mf
