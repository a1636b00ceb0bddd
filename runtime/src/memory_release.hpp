#pragma once
// Hands the memory that ended peers and streams freed back to the system.
// Their threads free it into glibc's per-thread arenas, which keep free pages
// in the middle of a heap for good: a host that serves peers for days would
// hold a share of every one. A release runs once its delay has passed after
// an ask found none pending, for all the asks up to then, on the blocking
// pool (it walks every arena, a few milliseconds).
#include <atomic>
#include <functional>
#include <memory>

#include "zp/task/clock.hpp"

namespace zp {

// Gives the free pages of every arena back (malloc_trim); allocated memory
// and the host's allocator settings are left as they are.
void release_free_memory() noexcept;

class MemoryRelease : public std::enable_shared_from_this<MemoryRelease> {
 public:
  static std::shared_ptr<MemoryRelease> create(std::shared_ptr<task::Clock> clock, task::Clock::Duration delay,
                                               std::function<void()> release = release_free_memory);
  void request() noexcept;

 private:
  MemoryRelease(std::shared_ptr<task::Clock> clock, task::Clock::Duration delay, std::function<void()> release)
      : clock_(std::move(clock)), delay_(delay), release_(std::move(release)) {}

  std::shared_ptr<task::Clock> clock_;
  task::Clock::Duration delay_;
  std::function<void()> release_;
  std::atomic<bool> pending_{false};
};

}  // namespace zp
