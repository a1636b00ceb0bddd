#pragma once
// The second thread of large pixel conversions: one kept for each thread
// that converts. A thread started for each frame was often queued behind its
// parent on the parent's processor (seen from a work queue's thread), and
// the two halves then ran one after the other; a sleeping thread that is
// woken goes to an idle processor.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

class RowHelper {
 public:
  RowHelper();
  ~RowHelper();
  RowHelper(const RowHelper &) = delete;
  RowHelper &operator=(const RowHelper &) = delete;

  // Runs `theirs` on the helper while `mine` runs here; returns when both
  // are done.
  void beside(const std::function<void()> &mine, const std::function<void()> &theirs);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void()> *job_ = nullptr;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

// This thread's helper, started at its first use; nullptr when no thread
// could be started (the caller then does all the work itself).
RowHelper *row_helper();

}  // namespace sim
