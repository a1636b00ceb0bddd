/*
 * Keeps the table of kernel handles and runs the waits on the objects behind them. register_object
 * issues a handle and CloseHandle removes it; the two public wait functions check their input and
 * pass it to wait_for, which does the waiting. One mutex guards the table and the objects' state,
 * and one condition variable, `changed`, wakes the waiters to look at their own objects again.
 * Code that makes a wait's condition true must therefore notify it. Objects are shared pointers,
 * so a wait keeps its objects alive if their handles are closed meanwhile.
 */
#include "kernel32/kernel.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fault.h"
#include "base/state.h"
#include "win/kernel32/thread.h"

namespace zp::platform {

namespace {

const char *kind_name(sim::HandleKind kind) {
  switch (kind) {
    case sim::HandleKind::Event:
      return "event";
    case sim::HandleKind::WaitableTimer:
      return "waitable timer";
    case sim::HandleKind::Thread:
      return "thread";
    case sim::HandleKind::Device:
      return "device";
    case sim::HandleKind::SharedResource:
      return "shared resource";
    case sim::HandleKind::Process:
      return "process";
    case sim::HandleKind::SharedHeap:
      return "shared heap";
    case sim::HandleKind::SharedFence:
      return "shared fence";
  }
  return "object";
}

// A timer whose due time has come is signalled, and a periodic one moves on
// to its next tick; ticks missed while nobody looked are not queued, as on
// Windows. Returns the next due time. Lock held.
std::optional<KernelClock::time_point> refresh_timer(KernelObject &timer, KernelClock::time_point now) {
  if (!timer.due || now < *timer.due) return timer.due;
  // A timer due at 100 ms with a period of 10, first looked at at 135, gives one signal and is
  // next due at 140. The new due time is always later than `now`, so a waiter does not wake at
  // once for the same tick. A period of zero is handled apart, as adding it would loop forever.
  timer.signalled = true;
  if (timer.period.count() == 0) {
    timer.due.reset();
  } else {
    while (*timer.due <= now) *timer.due += timer.period;
  }
  return timer.due;
}

// Called with the lock held when a wait succeeds. An auto-reset object lets one wait through; a
// manual-reset one stays signalled for the others.
void consume(KernelObject &object) {
  if (!object.manual_reset) object.signalled = false;
}

// Ends the process with a line naming the thread and what it waited for. `handles` and `objects`
// must match index by index.
[[noreturn]] void watchdog_abort(std::string_view what, std::span<const HANDLE> handles,
                                 const std::vector<std::shared_ptr<KernelObject>> &objects,
                                 std::chrono::milliseconds limit) {
  char thread_name[32] = "?";
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  std::string waited;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "%s%s %p", i ? ", " : "", kind_name(objects[i]->kind), handles[i]);
    waited += entry;
  }
  std::fprintf(stderr,
               "platform watchdog: %.*s on thread \"%s\" (id %u) blocked over %lld ms waiting for [%s]\n",
               static_cast<int>(what.size()), what.data(), thread_name, GetCurrentThreadId(),
               static_cast<long long>(limit.count()), waited.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// next_handle is left alone, so handles from before the reset stay unknown instead of naming new
// objects.
void Kernel::restore_defaults() {
  handles.clear();
  watchdog.reset();
  terminated.clear();
}

Kernel &kernel() { return machine_state<Kernel>(); }

// Takes the lock itself, unlike object_of, whose caller must hold it. Values go up by 4 and are
// not reused after a close, so a stale handle cannot reach a later object.
HANDLE register_object(std::shared_ptr<KernelObject> object) {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  const std::uintptr_t handle = k.next_handle;
  k.next_handle += 4;
  k.handles.emplace(handle, std::move(object));
  return reinterpret_cast<HANDLE>(handle);
}

// A handle of another kind fails just like an unknown one, with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> object_of(Kernel &k, HANDLE handle, sim::HandleKind kind) {
  auto it = k.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == k.handles.end() || it->second->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

// For changes to what a wait's `extra` condition reads: make the change first, then call this.
// Taking the lock keeps the notification from falling between a waiter's check and its sleep,
// where it would be lost.
void notify_waiters() {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  k.changed.notify_all();
}

// With wait_all, `extra` must hold as well as the objects; otherwise it is one more way to
// succeed, reported as the index after the last handle. It runs with the kernel's lock held, so it
// must not call anything that takes that lock.
DWORD wait_for(std::string_view what, std::span<const HANDLE> handles, bool wait_all, DWORD milliseconds,
               const std::function<bool()> &extra) {
  if (handles.size() > MAXIMUM_WAIT_OBJECTS || (handles.empty() && !extra)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto start = KernelClock::now();
  auto &k = kernel();
  std::unique_lock lock(k.mutex);
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(handles.size());
  // Handles are resolved once, up front; from here on the wait works with the objects themselves.
  for (HANDLE handle : handles) {
    auto it = k.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == k.handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Windows refuses the same object twice in a wait for all.
    if (wait_all && std::find(objects.begin(), objects.end(), it->second) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(it->second);
  }
  const auto count = static_cast<DWORD>(objects.size());
  // time_point::max() stands for "never" (GCC 12 misreads optionals here).
  constexpr auto k_never = KernelClock::time_point::max();
  // Counted from `start`, taken before the lock, so time spent getting the lock is part of the
  // timeout.
  const auto deadline = milliseconds == INFINITE ? k_never : start + std::chrono::milliseconds(milliseconds);
  const auto watchdog_at = k.watchdog ? start + *k.watchdog : k_never;
  const auto watchdog = k.watchdog.value_or(std::chrono::milliseconds(0));

  for (;;) {
    const auto now = KernelClock::now();
    auto next_tick = k_never;
    for (auto &object : objects) {
      if (object->kind != sim::HandleKind::WaitableTimer) continue;
      if (auto due = refresh_timer(*object, now); due && *due < next_tick) next_tick = *due;
    }
    // Nothing is consumed until the whole condition holds, so an unfinished wait takes no signal
    // away from other threads.
    if (wait_all) {
      const bool all = std::all_of(objects.begin(), objects.end(), [](auto &o) { return o->signalled; });
      if (all && (!extra || extra())) {
        for (auto &object : objects) consume(*object);
        return WAIT_OBJECT_0;
      }
    } else {
      // The lowest signalled index wins and only that object is consumed; the rest keep their
      // signals for later waits.
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->signalled) {
          consume(*objects[i]);
          return WAIT_OBJECT_0 + i;
        }
      }
      if (extra && extra()) return WAIT_OBJECT_0 + count;
    }
    // Tested after the objects, so a timeout of 0 still polls them once. It also precedes the
    // watchdog, so a wait that reaches both limits returns WAIT_TIMEOUT instead of aborting.
    if (now >= deadline) return WAIT_TIMEOUT;
    if (now >= watchdog_at) watchdog_abort(what, handles, objects, watchdog);

    // With a timeout in 50 ms and a timer due in 20, the thread wakes at 20 to signal the timer
    // itself; no other thread does that. Early wake-ups do no harm, as the loop checks everything
    // again.
    const auto wake = std::min({deadline, next_tick, watchdog_at});
    if (wake == k_never) {
      k.changed.wait(lock);
    } else {
      k.changed.wait_until(lock, wake);
    }
  }
}

}  // namespace zp::platform

BOOL CloseHandle(HANDLE object) {
  using namespace zp::platform;
  if (injected_failure("CloseHandle")) return FALSE;
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  // Drops the table's reference only; a wait already under way goes on with its own.
  if (k.handles.erase(reinterpret_cast<std::uintptr_t>(object)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (zp::platform::injected_failure("WaitForSingleObject")) return WAIT_FAILED;
  const HANDLE handles[] = {object};
  return zp::platform::wait_for("WaitForSingleObject", handles, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all, DWORD milliseconds) {
  if (zp::platform::injected_failure("WaitForMultipleObjects")) return WAIT_FAILED;
  // A null array or zero count is refused before a span is made of them; the upper limit is
  // checked in wait_for.
  if (handles == nullptr || count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return zp::platform::wait_for("WaitForMultipleObjects", std::span(handles, count), wait_all != FALSE,
                                milliseconds);
}
