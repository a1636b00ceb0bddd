#pragma once
// The kernel objects of the simulated machine: one handle table for every
// kind (device files of the setupapi family included), and one lock and one condition variable for all waits. A
// change that may end a wait notifies every waiter, which checks again; that
// is enough for a stand-in and keeps mixed waits (threads, timers, events and
// a message queue at once) simple and free of lost wake-ups.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/machine.h"
#include "win/kernel32/handles.h"

namespace zp::platform {

using KernelClock = std::chrono::steady_clock;

struct KernelObject {
  sim::HandleKind kind;
  bool manual_reset = false;
  bool signalled = false;
  // Waitable timers: the next tick, and the period (zero: one tick).
  std::optional<KernelClock::time_point> due;
  std::chrono::milliseconds period{0};
  // Threads.
  DWORD exit_code = 259;  // STILL_ACTIVE
  DWORD thread_id = 0;
  bool terminated = false;
  // What the family that made the object keeps with it (device files: the
  // device and interface opened).
  std::shared_ptr<void> payload;
};

struct Kernel {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
  std::uintptr_t next_handle = 0x10004;  // never reset: a stale handle never names a new object
  std::optional<std::chrono::milliseconds> watchdog;
  std::vector<sim::TerminatedThread> terminated;
  void restore_defaults();  // closes every handle; objects held elsewhere live on
};

Kernel &kernel();

// Adds an object to the table and returns its new handle. Lock not held.
HANDLE register_object(std::shared_ptr<KernelObject> object);

// The object a handle names when it is of `kind`; otherwise nullptr with
// ERROR_INVALID_HANDLE set. Lock held.
std::shared_ptr<KernelObject> object_of(Kernel &k, HANDLE handle, sim::HandleKind kind);

// Wakes every waiter to check again; for changes made outside the kernel's
// lock (a message posted to a queue). Takes the lock briefly.
void notify_waiters();

// The wait behind every Wait* function. `extra`, when given, is one more
// condition checked under the kernel's lock (a message queue has input); it
// reads atomics only, since notify_waiters() runs under other families' locks. Returns WAIT_OBJECT_0 + i, WAIT_OBJECT_0 + count
// for `extra`, WAIT_TIMEOUT, or WAIT_FAILED with the last error set. `what`
// names the wait for the watchdog.
DWORD wait_for(std::string_view what, std::span<const HANDLE> handles, bool wait_all, DWORD milliseconds,
               const std::function<bool()> &extra = {});

}  // namespace zp::platform
