// Threads started with _beginthreadex and their handles.
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/fault.h"
#include "kernel32/kernel.h"
#include "win/kernel32/thread.h"

namespace {

using namespace zp::platform;

// Stepped by 4 both for started threads and for threads that first ask for their id in
// GetCurrentThreadId, so the two draw from one sequence.
std::atomic<DWORD> g_next_thread_id{0x104};
thread_local DWORD t_thread_id = 0;

// Destroyed last among the thread's thread-local objects (it is made first),
// so the handle is signalled after the others are gone, as Windows signals it
// after the thread's detach notifications.
struct ThreadEnd {
  // Empty on a thread that _beginthreadex did not start, whose end then signals nothing.
  std::shared_ptr<KernelObject> object;
  DWORD exit_code = 0;
  ~ThreadEnd() {
    if (!object) return;
    auto &k = kernel();
    std::lock_guard lock(k.mutex);
    // TerminateThread has already stored its own code, and that one stands.
    if (!object->terminated) object->exit_code = exit_code;
    object->signalled = true;
    k.changed.notify_all();
  }
};
thread_local ThreadEnd t_end;

}  // namespace

DWORD GetCurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(4);
  return t_thread_id;
}

std::uintptr_t _beginthreadex(void *, unsigned, _beginthreadex_proc_type start, void *argument, unsigned init_flags,
                              unsigned *thread_id) {
  if (injected_failure("_beginthreadex")) {
    errno = EAGAIN;
    return 0;
  }
  if (start == nullptr || init_flags != 0) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto object = std::make_shared<KernelObject>();
  object->kind = sim::HandleKind::Thread;
  object->manual_reset = true;
  // Chosen before the thread starts, so the handle, *thread_id and GetCurrentThreadId inside the
  // thread agree.
  object->thread_id = g_next_thread_id.fetch_add(4);
  const DWORD id = object->thread_id;
  try {
    // The thread's own references keep the object alive until it ends, even if the handle is gone
    // by then.
    std::thread([object, start, argument, id] {
      // Has to come before start runs: this first use constructs t_end ahead of the thread-locals
      // that start's code creates.
      t_end.object = object;
      t_thread_id = id;
      t_end.exit_code = start(argument);
    }).detach();
  } catch (const std::system_error &) {
    errno = EAGAIN;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (thread_id != nullptr) *thread_id = id;
  return reinterpret_cast<std::uintptr_t>(register_object(std::move(object)));
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  if (injected_failure("GetExitCodeThread")) return FALSE;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  auto object = object_of(k, thread, sim::HandleKind::Thread);
  if (!object) return FALSE;
  *exit_code = object->exit_code;
  return TRUE;
}

// Marks the thread ended and wakes the waiters without stopping the host thread here. When that
// thread does finish, ThreadEnd sees terminated and leaves this exit code alone.
BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  if (injected_failure("TerminateThread")) return FALSE;
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  auto object = object_of(k, thread, sim::HandleKind::Thread);
  if (!object) return FALSE;
  k.terminated.push_back({object->thread_id, exit_code});
  // A thread that has already ended keeps its exit code, yet the call is still recorded and
  // succeeds.
  if (!object->signalled && !object->terminated) {
    object->terminated = true;
    object->exit_code = exit_code;
    object->signalled = true;
    k.changed.notify_all();
  }
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  auto object = object_of(k, thread, sim::HandleKind::Thread);
  return object ? object->thread_id : 0;
}
