#pragma once
// Hands the memory that ended peers and streams freed back to the system.
// Their threads free it into glibc's per-thread arenas, which keep free pages
// in the middle of a heap for good: a host that serves peers for days would
// hold a share of every one. A release (malloc_trim) walks every arena of
// the host's process, each under its lock, so it runs seldom: its delay after
// an ask that found none running, and never sooner than its interval after
// the one before, once for all the asks up to then, on the blocking pool.
// bench/runtime/trim_bench measures one on a large heap; zephane.h says how
// a host turns them off.
#include <atomic>
#include <functional>
#include <memory>

#include "zp/task/clock.hpp"

namespace zp {

// Gives the free pages of every arena back (malloc_trim); allocated memory
// and the host's allocator settings are left as they are.
void release_free_memory() noexcept;

// False when the host turned releases off (ZEPHANE_MALLOC_TRIM=0 in its
// environment).
bool host_allows_memory_release() noexcept;

class MemoryRelease : public std::enable_shared_from_this<MemoryRelease> {
 public:
  static std::shared_ptr<MemoryRelease> create(std::shared_ptr<task::Clock> clock, task::Clock::Duration delay,
                                               task::Clock::Duration interval,
                                               std::function<void()> release = release_free_memory);
  void request() noexcept;

 private:
  MemoryRelease(std::shared_ptr<task::Clock> clock, task::Clock::Duration delay, task::Clock::Duration interval,
                std::function<void()> release)
      : clock_(std::move(clock)), delay_(delay), interval_(interval), release_(std::move(release)) {}

  std::shared_ptr<task::Clock> clock_;
  task::Clock::Duration delay_;
  task::Clock::Duration interval_;
  std::function<void()> release_;
  std::atomic<bool> asked_{false};    // an ask not yet covered by a release
  std::atomic<bool> running_{false};  // a task is waiting, releasing or resting
};

}  // namespace zp
