// Thread layer of the transport library over the standard thread library.
#include "threading.h"

#include <chrono>
#include <thread>

#include "alloc.h"

namespace tovrin {

struct Thread {
  std::thread thread;
  int exit_code = 0;
};

namespace {
struct StartRecord {
  thrd_start_t fn;
  void *arg;
};
}  // namespace

int thrd_create(thrd_t *out, thrd_start_t fn, void *arg) {
  auto *start = static_cast<StartRecord *>(tovrin_alloc(sizeof(StartRecord)));
  if (!start) return THRD_NOMEM;
  start->fn = fn;
  start->arg = arg;
  auto *t = tovrin_new<Thread>();
  try {
    t->thread = std::thread([t, start] {
      // The trampoline releases the start record before running the body.
      thrd_start_t f = start->fn;
      void *a = start->arg;
      tovrin_free(start);
      t->exit_code = f(a);
    });
  } catch (...) {
    tovrin_free(start);
    tovrin_delete(t);
    return THRD_ERROR;
  }
  *out = t;
  return THRD_SUCCESS;
}

int thrd_join(thrd_t thread, int *exit_code) {
  if (!thread || !thread->thread.joinable() || thread->thread.get_id() == std::this_thread::get_id()) return THRD_ERROR;
  try {
    thread->thread.join();
  } catch (...) {
    return THRD_ERROR;
  }
  if (exit_code) *exit_code = thread->exit_code;
  tovrin_delete(thread);
  return THRD_SUCCESS;
}

void thrd_sleep(unsigned ms) {
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int cnd_signal(Cond *c) {
  std::lock_guard guard(c->count_lock);
  if (c->waiters) c->cv.notify_one();
  return THRD_SUCCESS;
}

int cnd_broadcast(Cond *c) {
  std::lock_guard guard(c->count_lock);
  if (c->waiters) c->cv.notify_all();
  return THRD_SUCCESS;
}

int cnd_timedwait(Cond *c, Mutex *m, unsigned ms) {
  // The count lock is taken before the caller's mutex is released, so a
  // signaller that holds the caller's mutex cannot slip in between.
  std::unique_lock count(c->count_lock);
  c->waiters++;
  m->unlock();
  std::cv_status st = c->cv.wait_for(count, std::chrono::milliseconds(ms));
  c->waiters--;
  count.unlock();
  m->lock();
  return st == std::cv_status::timeout ? THRD_TIMEDOUT : THRD_SUCCESS;
}

}  // namespace tovrin
