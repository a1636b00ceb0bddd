/*
 * Passes one job at a time from a calling thread to a sleeping worker, through a mutex and two
 * condition variables.
 */
#include "row_helper.h"

#include <system_error>
#include <utility>

namespace sim {

// thread_ is declared last, so the mutex and flags exist before loop() uses them.
RowHelper::RowHelper() : thread_([this] { loop(); }) {}

RowHelper::~RowHelper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void RowHelper::beside(const std::function<void()> &mine, const std::function<void()> &theirs) {
  {
    std::lock_guard lock(mutex_);
    job_ = &theirs;
    done_ = false;
  }
  wake_.notify_one();
  mine();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return done_; });
}

void RowHelper::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
    if (stop_) return;
    // Emptying job_ as it is taken makes the next pass wait instead of running the same job twice.
    const std::function<void()> *job = std::exchange(job_, nullptr);
    lock.unlock();
    (*job)();
    lock.lock();
    done_ = true;
    finished_.notify_one();
  }
}

RowHelper *row_helper() {
  try {
    thread_local RowHelper helper;
    return &helper;
  } catch (const std::system_error &) {
    return nullptr;
  }
}

}  // namespace sim
