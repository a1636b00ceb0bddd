// Events and waitable timers.
#include <thread>

#include "base/fault.h"
#include "kernel32/kernel.h"
#include "win/kernel32/synch.h"

namespace {

using namespace zp::platform;
using sim::HandleKind;

HANDLE create(std::string_view function, HandleKind kind, BOOL manual_reset, BOOL initial, LPCWSTR name) {
  if (injected_failure(function)) return nullptr;
  // Named objects would be shared across processes; this machine has one.
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<KernelObject>();
  object->kind = kind;
  object->manual_reset = manual_reset != FALSE;
  object->signalled = initial != FALSE;
  return register_object(std::move(object));
}

// Runs fn(object) under the kernel's lock when `handle` is of `kind`.
template <typename Fn>
BOOL with_object(std::string_view function, HANDLE handle, HandleKind kind, Fn fn) {
  if (injected_failure(function)) return FALSE;
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  auto object = object_of(k, handle, kind);
  if (!object) return FALSE;
  return fn(*object, k);
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return create("CreateEventW", HandleKind::Event, manual_reset, initial_state, name);
}

BOOL SetEvent(HANDLE event) {
  return with_object("SetEvent", event, HandleKind::Event, [](KernelObject &o, Kernel &k) {
    o.signalled = true;
    k.changed.notify_all();
    return TRUE;
  });
}

BOOL ResetEvent(HANDLE event) {
  return with_object("ResetEvent", event, HandleKind::Event, [](KernelObject &o, Kernel &) {
    o.signalled = false;
    return TRUE;
  });
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, LPCWSTR name) {
  return create("CreateWaitableTimerW", HandleKind::WaitableTimer, manual_reset, FALSE, name);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER *due_time, LONG period, PTIMERAPCROUTINE completion,
                      LPVOID, BOOL) {
  if (due_time == nullptr || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (completion != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // An absolute due time is measured against the real system clock: timers
  // stay real when readings come from the manual clock.
  std::chrono::nanoseconds delay{0};
  if (due_time->QuadPart < 0) {
    delay = std::chrono::nanoseconds(-due_time->QuadPart * 100);
  } else {
    constexpr std::int64_t k_unix_epoch = 116444736000000000;  // 1970-01-01 as FILETIME
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto due = std::chrono::nanoseconds((due_time->QuadPart - k_unix_epoch) * 100);
    delay = due > now ? due - now : std::chrono::nanoseconds(0);
  }
  return with_object("SetWaitableTimer", timer, HandleKind::WaitableTimer, [&](KernelObject &o, Kernel &k) {
    // Setting a timer makes it unsignalled until its first tick.
    o.signalled = false;
    o.due = KernelClock::now() + std::chrono::duration_cast<KernelClock::duration>(delay);
    o.period = std::chrono::milliseconds(period);
    k.changed.notify_all();  // waiters recompute when to look next
    return TRUE;
  });
}

BOOL CancelWaitableTimer(HANDLE timer) {
  // Cancelling leaves the signalled state as it is, as on Windows.
  return with_object("CancelWaitableTimer", timer, HandleKind::WaitableTimer, [](KernelObject &o, Kernel &) {
    o.due.reset();
    return TRUE;
  });
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
