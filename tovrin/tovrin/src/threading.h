// Thread layer of the transport library: threads with exit codes, mutexes of
// either kind and a condition with timed waits.
#pragma once

#include <condition_variable>
#include <mutex>

#include "clock.h"

namespace tovrin {

enum { THRD_ERROR = 0, THRD_SUCCESS = 1, THRD_TIMEDOUT = 2, THRD_NOMEM = 4 };

struct Thread;
using thrd_t = Thread *;
using thrd_start_t = int (*)(void *);

int thrd_create(thrd_t *out, thrd_start_t fn, void *arg);
// Waits for the thread, stores its exit code and releases the handle. 1 or 0.
int thrd_join(thrd_t thread, int *exit_code);
void thrd_sleep(unsigned ms);

// A mutex of the kind its owner chooses: recursive or plain.
class Mutex {
 public:
  explicit Mutex(bool recursive = false) : recursive_(recursive) {}
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() {
    if (recursive_)
      rec_.lock();
    else
      plain_.lock();
  }
  void unlock() {
    if (recursive_)
      rec_.unlock();
    else
      plain_.unlock();
  }
  bool recursive() const { return recursive_; }

 private:
  bool recursive_;
  std::mutex plain_;
  std::recursive_mutex rec_;
};

// Condition with a waiter count: a signal with no waiter is dropped, so every
// wait tests a flag of its own (see cnd_wait_for).
class Cond {
 public:
  std::condition_variable cv;
  std::mutex count_lock;
  int waiters = 0;
};

int cnd_signal(Cond *c);
int cnd_broadcast(Cond *c);
// 1 signalled, 2 timed out, 0 failure; the mutex is held again on return.
int cnd_timedwait(Cond *c, Mutex *m, unsigned ms);

// Waits (mutex held) until pred() holds or ms pass; true when pred() held.
template <class Pred>
bool cnd_wait_for(Cond *c, Mutex *m, unsigned ms, Pred pred) {
  double deadline = tovrin_now_ms() + ms;
  while (!pred()) {
    double left = deadline - tovrin_now_ms();
    if (left <= 0) return pred();
    if (cnd_timedwait(c, m, static_cast<unsigned>(left) + 1) == 0) return pred();
  }
  return true;
}

}  // namespace tovrin
