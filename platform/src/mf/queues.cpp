// Asynchronous results, the platform's start and shutdown, and the work
// queues: one growing pool of threads runs every queue; a serial queue hands
// the pool one item at a time. Scheduled items wait on one timer thread,
// waiting items each on a wait thread of their own over the kernel's waits,
// from a pool of such threads that outlive the waits.
#include "mf/queues.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/state.h"
#include "kernel32/kernel.h"
#include "win/kernel32/handles.h"

namespace zp::platform::mf {

namespace {

// Our results answer this private interface with the callback they carry.
struct IResultCallback : IUnknown {
  static constexpr IID iid = {0x6A1C3E57, 0x2F0B, 0x4C1D, {0x9B, 0x44, 0x1E, 0x7A, 0x55, 0x02, 0xC9, 0x3D}};
  virtual IMFAsyncCallback *callback() = 0;

 protected:
  ~IResultCallback() = default;
};

class AsyncResult final : public ComObject<AsyncResult, IMFAsyncResult, IResultCallback> {
 public:
  AsyncResult(IUnknown *object, IMFAsyncCallback *callback, IUnknown *state)
      : m_object(object), m_callback(callback), m_state(state) {}

  void *find_interface(REFIID iid) {
    if (is_one_of<IMFAsyncResult>(iid)) return static_cast<IMFAsyncResult *>(this);
    if (iid == uuid_of<IResultCallback>()) return static_cast<IResultCallback *>(this);
    return nullptr;
  }

  HRESULT GetState(IUnknown **state) override {
    if (state == nullptr) return E_POINTER;
    *state = nullptr;
    if (!m_state) return E_POINTER;
    m_state.copy_to(state);
    return S_OK;
  }
  HRESULT GetStatus() override { return m_status.load(); }
  HRESULT SetStatus(HRESULT status) override {
    m_status = status;
    return S_OK;
  }
  HRESULT GetObject(IUnknown **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!m_object) return E_POINTER;
    m_object.copy_to(object);
    return S_OK;
  }
  IUnknown *GetStateNoAddRef() override { return m_state.get(); }
  IMFAsyncCallback *callback() override { return m_callback.get(); }

 private:
  Ref<IUnknown> m_object;
  Ref<IMFAsyncCallback> m_callback;
  Ref<IUnknown> m_state;
  std::atomic<HRESULT> m_status{S_OK};
};

using Clock = std::chrono::steady_clock;

struct Queue {
  bool serial = false;
  int locks = 1;
  std::u16string shared_name;             // empty unless MFLockSharedWorkQueue made it
  std::deque<Ref<IMFAsyncResult>> pending;  // serial queues: waiting their turn
  bool running = false;                   // serial queues: an item is with the pool
};

// A unit of work for the pool: a result to invoke, with the serial queue it
// came from (whose later items the same worker then runs in turn).
struct Task {
  std::shared_ptr<Queue> serial;
  Ref<IMFAsyncResult> result;
};

// A worker with nothing to do. Whoever has work hands it the task under the
// platform lock and then moves the state to Given; a worker still spinning
// sees that at once, and only a parked one needs a wake-up.
struct Idle {
  enum : int { Spinning, Parked, Given, Stopped, Retired };
  std::atomic<int> state{Spinning};
  Task task;

  // Sleeps while Parked; a futex on the state itself, not atomic::wait,
  // whose own spin yields the processor (see spin_until).
  // False when still Parked after `life`.
  bool park_for(std::chrono::nanoseconds life) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    const auto end = std::chrono::steady_clock::now() + life;
    while (state.load(std::memory_order_acquire) == Parked) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
      syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAIT_PRIVATE, int{Parked}, &timeout, nullptr, 0);
    }
    return true;
  }
  void unpark() { syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
};

// Wakes a parked worker once the platform lock is let go (declared before
// the lock, it acts after its release): the worker needs no lock to start
// its task, but the waker's thread should not sit in a system call with it.
struct Wake {
  std::shared_ptr<Idle> worker;
  Wake() = default;
  Wake(const Wake &) = delete;
  Wake &operator=(const Wake &) = delete;
  ~Wake() { now(); }
  void now() {
    if (auto w = std::move(worker)) w->unpark();
  }
};

struct Waiting {
  MFWORKITEM_KEY key = 0;
  unsigned generation = 0;
  HANDLE handle;
  Ref<IMFAsyncResult> result;
  std::atomic<bool> cancelled{false};
  bool finished = false;  // the thread is done with the handle (platform lock)
};

struct Scheduled {
  Clock::time_point due;
  Ref<IMFAsyncResult> result;
};

enum class Run { NotStarted, Running, ShutDown };

struct Platform {
  std::mutex mutex;
  std::condition_variable idle;   // wait_until_idle and the shutdown's wait for waiters
  std::condition_variable timer;  // the timer thread
  int starts = 0;
  Run run = Run::NotStarted;
  unsigned generation = 0;        // a thread of an older generation ends
  std::deque<Task> tasks;         // waiting for a worker: only while none is idle
  std::vector<std::thread> workers;
  // Most recently idle last: it is handed the next task, while its caches
  // (and its spin) are still warm; the others sleep on.
  std::vector<std::shared_ptr<Idle>> idle_workers;
  std::size_t starting = 0;       // workers made that have not yet looked for work
  // How long a worker stays idle before it ends, as Windows' pool lets idle
  // threads go: a pool that only grew would keep the threads (their stacks
  // and heap caches) of the busiest moment for good.
  static constexpr std::chrono::nanoseconds kWorkerIdleLife = std::chrono::seconds(10);
  std::chrono::nanoseconds worker_idle_life = kWorkerIdleLife;
  std::size_t busy = 0;           // items queued or running
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  DWORD next_queue = 0x100;
  std::map<MFWORKITEM_KEY, Scheduled> scheduled;
  std::thread timer_thread;
  std::map<MFWORKITEM_KEY, std::shared_ptr<Waiting>> waiting;
  std::size_t waiters_alive = 0;  // waits not yet finished, started or not
  // Waits no wait thread has taken yet, and the wait threads idle for one.
  // A stream puts a waiting item per frame or audio period: a thread made
  // and ended for each would be thousands a minute.
  std::deque<std::shared_ptr<Waiting>> waits_to_take;
  std::size_t idle_wait_threads = 0;
  std::size_t wait_threads_started = 0;  // ever, for the control face
  std::condition_variable wait_work;
  MFWORKITEM_KEY next_key = 1;    // never reused: a spent key stays unknown
};

// Made on first use and never destroyed: detached threads may still use it.
Platform &platform() {
  static auto *p = new Platform;
  return *p;
}

// The platform's own queues; every one runs items side by side here.
bool is_platform_queue(DWORD id) {
  return id == MFASYNC_CALLBACK_QUEUE_STANDARD || id == MFASYNC_CALLBACK_QUEUE_RT ||
         id == MFASYNC_CALLBACK_QUEUE_IO || id == MFASYNC_CALLBACK_QUEUE_TIMER ||
         id == MFASYNC_CALLBACK_QUEUE_MULTITHREADED || id == MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION;
}

HRESULT run_state(const Platform &p) {
  switch (p.run) {
    case Run::Running:
      return S_OK;
    case Run::NotStarted:
      return MF_E_PLATFORM_NOT_INITIALIZED;
    case Run::ShutDown:
      break;
  }
  return MF_E_SHUTDOWN;
}

void worker_loop(unsigned generation);

// Lock held. The task goes to the most recently idle worker; with none idle
// it waits for the next worker that is free, and a thread is started unless
// enough are already starting: an item that blocks never holds up the
// others, as Windows' pool grows.
void hand_out(Platform &p, Task task, Wake &wake) {
  if (!p.idle_workers.empty()) {
    std::shared_ptr<Idle> worker = std::move(p.idle_workers.back());
    p.idle_workers.pop_back();
    worker->task = std::move(task);
    if (worker->state.exchange(Idle::Given) == Idle::Parked) wake.worker = std::move(worker);
    return;
  }
  p.tasks.push_back(std::move(task));
  if (p.tasks.size() > p.starting) {
    ++p.starting;
    p.workers.emplace_back(worker_loop, p.generation);
  }
}

// Lock held; a worker to wake comes back in `wake`.
HRESULT dispatch(Platform &p, DWORD queue_id, Ref<IMFAsyncResult> result, Wake &wake) {
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  if (is_platform_queue(queue_id)) {
    ++p.busy;
    hand_out(p, {nullptr, std::move(result)}, wake);
    return S_OK;
  }
  auto it = p.queues.find(queue_id);
  if (it == p.queues.end()) return MF_E_INVALID_WORKQUEUE;
  const std::shared_ptr<Queue> &queue = it->second;
  ++p.busy;
  if (!queue->serial) {
    hand_out(p, {nullptr, std::move(result)}, wake);
  } else if (queue->running) {
    queue->pending.push_back(std::move(result));
  } else {
    queue->running = true;
    hand_out(p, {queue, std::move(result)}, wake);
  }
  return S_OK;
}

void invoke_now(IMFAsyncResult *result) {
  if (IMFAsyncCallback *callback = callback_of(result)) callback->Invoke(result);
}

// Lock held: a worker idle for its whole life leaves the idle list and the
// pool, unless a task or the stop reached it first.
bool retire(Platform &p, const std::shared_ptr<Idle> &me) {
  int parked = Idle::Parked;
  if (!me->state.compare_exchange_strong(parked, Idle::Retired)) return false;
  std::erase(p.idle_workers, me);
  const auto self = std::this_thread::get_id();
  for (auto it = p.workers.begin(); it != p.workers.end(); ++it) {
    if (it->get_id() == self) {
      it->detach();
      p.workers.erase(it);
      break;
    }
  }
  return true;
}

// An idle worker until it is given a task (true), or the platform stops or
// it has been idle for its life (false): spins first, since the next item
// often follows at once (a client answering the event that the last item
// queued).
bool await_task(Platform &p, const std::shared_ptr<Idle> &me, std::chrono::nanoseconds life) {
  spin_until([&me] { return me->state.load(std::memory_order_acquire) != Idle::Spinning; });
  int expected = Idle::Spinning;
  if (me->state.compare_exchange_strong(expected, Idle::Parked) && !me->park_for(life)) {
    std::lock_guard lock(p.mutex);
    if (retire(p, me)) return false;
  }
  // Given, or Stopped (before the life ran out or meanwhile).
  return me->state.load(std::memory_order_acquire) == Idle::Given;
}

void worker_loop(unsigned generation) {
  auto &p = platform();
  const auto me = std::make_shared<Idle>();
  std::unique_lock lock(p.mutex);
  // Started for a generation that has ended: the next one counts its own.
  if (p.generation != generation) return;
  --p.starting;
  for (;;) {
    Task task;
    if (!p.tasks.empty()) {
      task = std::move(p.tasks.front());
      p.tasks.pop_front();
      lock.unlock();
    } else {
      me->state.store(Idle::Spinning, std::memory_order_relaxed);
      p.idle_workers.push_back(me);
      const auto life = p.worker_idle_life;
      lock.unlock();
      // Stopped (the platform took this worker off its idle list) or retired.
      if (!await_task(p, me, life)) return;
      task = std::move(me->task);
    }
    // A serial queue's items run here one after the other, as long as it
    // has more: handing each to another thread would only add a wake-up.
    for (;;) {
      invoke_now(task.result.get());
      task.result.reset();
      lock.lock();
      if (p.generation != generation) {
        lock.unlock();  // the task's queue goes without the lock (below)
        return;
      }
      if (--p.busy == 0) p.idle.notify_all();
      if (!task.serial) break;
      if (task.serial->pending.empty()) {
        task.serial->running = false;
        break;
      }
      task.result = std::move(task.serial->pending.front());
      task.serial->pending.pop_front();
      lock.unlock();
    }
    // A queue unlocked meanwhile may end with this reference, and releasing
    // the results still pending in it runs callers' code (their final
    // releases take their own locks, which they may hold while calling us):
    // never under the platform lock.
    if (task.serial) {
      lock.unlock();
      task.serial.reset();
      lock.lock();
      if (p.generation != generation) return;
    }
  }
}

// The queue a callback asks for: its GetParameters, the standard queue when
// it answers none. Called without the lock: the callback is the caller's.
DWORD queue_of(IMFAsyncCallback *callback) {
  DWORD flags = 0;
  DWORD queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
  if (callback == nullptr || FAILED(callback->GetParameters(&flags, &queue)) ||
      queue == MFASYNC_CALLBACK_QUEUE_UNDEFINED) {
    queue = MFASYNC_CALLBACK_QUEUE_STANDARD;
  }
  return queue;
}

void timer_loop(unsigned generation) {
  auto &p = platform();
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.generation != generation) return;
    if (p.scheduled.empty()) {
      p.timer.wait(lock);
      continue;
    }
    auto first = p.scheduled.begin();
    for (auto it = p.scheduled.begin(); it != p.scheduled.end(); ++it) {
      if (it->second.due < first->second.due) first = it;
    }
    // A copy: the item may be cancelled, and its entry gone, while we wait.
    const auto due = first->second.due;
    if (Clock::now() < due) {
      p.timer.wait_until(lock, due);
      continue;
    }
    Ref<IMFAsyncResult> result = std::move(first->second.result);
    p.scheduled.erase(first);
    lock.unlock();
    const DWORD queue = queue_of(callback_of(result.get()));
    lock.lock();
    if (p.generation != generation) return;
    Wake wake;
    dispatch(p, queue, result, wake);
    lock.unlock();
    wake.now();
    result.reset();
    lock.lock();
  }
}

// A waiting item on its wait thread: waits in slices (the watchdog judges
// each wait), then hands the item to its queue unless it was cancelled.
void wait_one(const std::shared_ptr<Waiting> &w) {
  const MFWORKITEM_KEY key = w->key;
  const unsigned generation = w->generation;
  HRESULT status = S_OK;
  for (;;) {
    const DWORD r = wait_for("MFPutWaitingWorkItem", std::span<const HANDLE>(&w->handle, 1), false, 1000,
                             [&w] { return w->cancelled.load(); });
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED) status = HRESULT_FROM_WIN32(GetLastError());
    break;
  }
  auto &p = platform();
  Ref<IMFAsyncResult> result;
  {
    std::lock_guard lock(p.mutex);
    if (p.generation == generation && !w->cancelled.load() && p.waiting.erase(key) == 1) {
      result = std::move(w->result);
    }
  }
  if (result) {
    result->SetStatus(status);
    const DWORD queue = queue_of(callback_of(result.get()));
    Wake wake;
    std::lock_guard lock(p.mutex);
    if (p.generation == generation) dispatch(p, queue, result, wake);
  }
  result.reset();
  // A cancelled item's result is let go here as well, before the thread
  // counts as gone: whoever waits for that (a cancel, a shutdown) may rely on
  // the callback's objects being released.
  Ref<IMFAsyncResult> left;
  {
    std::lock_guard lock(p.mutex);
    left = std::move(w->result);
  }
  left.reset();
  std::lock_guard lock(p.mutex);
  w->finished = true;
  --p.waiters_alive;
  p.idle.notify_all();
}

// A wait thread takes one wait after another. Idle, it stays a while for the
// next (a stream's next frame comes within milliseconds), and ends once
// none has come for that long or the platform has stopped.
void wait_thread() {
  constexpr auto k_idle_life = std::chrono::seconds(10);
  auto &p = platform();
  std::unique_lock lock(p.mutex);
  for (;;) {
    while (p.waits_to_take.empty()) {
      if (p.run != Run::Running) return;
      ++p.idle_wait_threads;
      const bool woken = p.wait_work.wait_for(lock, k_idle_life) == std::cv_status::no_timeout;
      --p.idle_wait_threads;
      if (!woken && p.waits_to_take.empty()) return;
    }
    std::shared_ptr<Waiting> w = std::move(p.waits_to_take.front());
    p.waits_to_take.pop_front();
    lock.unlock();
    wait_one(w);
    w.reset();
    lock.lock();
  }
}

// Stops every thread and drops every item; the platform is left in `after`.
void stop_platform(Run after) {
  auto &p = platform();
  // What the items hold goes after the lock: the last release of a result
  // (or of a serial queue that a task alone still held, items and all) runs
  // the caller's code, which may take its own locks and then call us.
  std::vector<Ref<IMFAsyncResult>> dropped;
  std::deque<Task> tasks;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<Idle>> idle;
  std::thread timer;
  {
    std::lock_guard lock(p.mutex);
    p.run = after;
    ++p.generation;
    tasks.swap(p.tasks);
    queues.swap(p.queues);
    for (auto &[id, q] : queues) {
      q->running = false;
    }
    for (auto &[key, s] : p.scheduled) dropped.push_back(std::move(s.result));
    p.scheduled.clear();
    for (auto &[key, w] : p.waiting) w->cancelled = true;
    p.waiting.clear();
    p.wait_work.notify_all();
    workers = std::move(p.workers);
    p.workers.clear();
    idle.swap(p.idle_workers);
    for (auto &w : idle) w->state.store(Idle::Stopped);
    p.starting = 0;
    timer = std::move(p.timer_thread);
    p.timer.notify_all();
  }
  for (auto &w : idle) w->unpark();
  idle.clear();
  notify_waiters();
  dropped.clear();
  tasks.clear();
  queues.clear();
  const auto self = std::this_thread::get_id();
  for (auto &t : workers) {
    // A work item that shuts the platform down cannot wait for itself.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  if (timer.joinable()) {
    if (timer.get_id() == self) {
      timer.detach();
    } else {
      timer.join();
    }
  }
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.waiters_alive == 0; });
  p.busy = 0;
  p.idle.notify_all();
}

// Lock held.
DWORD add_queue(Platform &p, bool serial) {
  const DWORD id = p.next_queue++;
  auto q = std::make_shared<Queue>();
  q->serial = serial;
  p.queues[id] = std::move(q);
  return id;
}

}  // namespace

IMFAsyncCallback *callback_of(IMFAsyncResult *result) {
  if (result == nullptr) return nullptr;
  IResultCallback *inner = nullptr;
  if (FAILED(result->QueryInterface(uuid_of<IResultCallback>(), reinterpret_cast<void **>(&inner)))) return nullptr;
  IMFAsyncCallback *callback = inner->callback();
  inner->Release();  // the result's caller still holds it
  return callback;
}

bool spin_until(bool (*ready)(const void *), const void *context) {
  // Long enough for a thread on another processor to answer what it was
  // just handed (a work item, an event), short against any real wait.
  constexpr auto k_spin = std::chrono::microseconds(50);
  static const bool several_processors = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  if (ready(context)) return true;
  if (!several_processors) return false;
  const auto until = Clock::now() + k_spin;
  for (unsigned turn = 1;; ++turn) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (ready(context)) return true;
    // No sched_yield() here: the scheduler counts a yield against the
    // thread, which then no longer gets the processor back at once when it
    // is woken on a busy machine, and waits a whole tick instead.
    if (turn % 64 == 0 && Clock::now() >= until) return false;
  }
}

HRESULT invoke_result(IMFAsyncResult *result) {
  if (result == nullptr) return E_POINTER;
  IMFAsyncCallback *callback = callback_of(result);
  if (callback == nullptr) return E_INVALIDARG;
  const DWORD queue = queue_of(callback);
  auto &p = platform();
  Wake wake;
  std::lock_guard lock(p.mutex);
  return dispatch(p, queue, Ref<IMFAsyncResult>(result), wake);
}

HRESULT platform_state() {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  return run_state(p);
}

PlatformReset &platform_reset() { return machine_state<PlatformReset>(); }

void PlatformReset::restore_defaults() {
  stop_platform(Run::NotStarted);
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  p.starts = 0;
  p.worker_idle_life = Platform::kWorkerIdleLife;
}

void set_worker_idle_life(std::chrono::nanoseconds life) {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  p.worker_idle_life = life;
}

std::size_t workers() {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  return p.workers.size();
}

void wait_until_idle() {
  auto &p = platform();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.busy == 0; });
}

std::size_t wait_threads_started() {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  return p.wait_threads_started;
}

int startup_count() {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  return p.starts;
}

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFStartup(ULONG version, DWORD) {
  if (auto hr = armed_failure("MFStartup")) return *hr;
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (p.starts++ == 0) p.run = Run::Running;
  return S_OK;
}

HRESULT MFShutdown() {
  auto &p = platform();
  {
    std::lock_guard lock(p.mutex);
    if (p.starts == 0) return S_OK;
    if (--p.starts > 0) return S_OK;
  }
  stop_platform(Run::ShutDown);
  return S_OK;
}

HRESULT MFCreateAsyncResult(IUnknown *object, IMFAsyncCallback *callback, IUnknown *state, IMFAsyncResult **result) {
  if (auto hr = armed_failure("MFCreateAsyncResult")) return *hr;
  return make_into<AsyncResult>(result, object, callback, state);
}

HRESULT MFInvokeCallback(IMFAsyncResult *result) { return invoke_result(result); }

HRESULT MFPutWorkItem(DWORD queue, IMFAsyncCallback *callback, IUnknown *state) {
  if (auto hr = armed_failure("MFPutWorkItem")) return *hr;
  if (callback == nullptr) return E_POINTER;
  if (const HRESULT hr = platform_state(); FAILED(hr)) return hr;
  Ref<IMFAsyncResult> result;
  if (const HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, result.put()); FAILED(hr)) return hr;
  return MFPutWorkItemEx(queue, result.get());
}

HRESULT MFPutWorkItemEx(DWORD queue, IMFAsyncResult *result) {
  if (auto hr = armed_failure("MFPutWorkItemEx")) return *hr;
  if (result == nullptr) return E_POINTER;
  if (callback_of(result) == nullptr) return E_INVALIDARG;
  auto &p = platform();
  Wake wake;
  std::lock_guard lock(p.mutex);
  return dispatch(p, queue, Ref<IMFAsyncResult>(result), wake);
}

HRESULT MFAllocateWorkQueue(DWORD *queue) {
  if (auto hr = armed_failure("MFAllocateWorkQueue")) return *hr;
  if (queue == nullptr) return E_POINTER;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  *queue = add_queue(p, false);
  return S_OK;
}

HRESULT MFAllocateSerialWorkQueue(DWORD parent, DWORD *queue) {
  if (auto hr = armed_failure("MFAllocateSerialWorkQueue")) return *hr;
  if (queue == nullptr) return E_POINTER;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  if (!is_platform_queue(parent) && p.queues.count(parent) == 0) return MF_E_INVALID_WORKQUEUE;
  *queue = add_queue(p, true);
  return S_OK;
}

HRESULT MFLockWorkQueue(DWORD queue) {
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  if (is_platform_queue(queue)) return S_OK;
  auto it = p.queues.find(queue);
  if (it == p.queues.end()) return MF_E_INVALID_WORKQUEUE;
  ++it->second->locks;
  return S_OK;
}

HRESULT MFUnlockWorkQueue(DWORD queue) {
  auto &p = platform();
  std::shared_ptr<Queue> removed;  // let go after the lock, as in stop_platform
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  if (is_platform_queue(queue)) return S_OK;
  auto it = p.queues.find(queue);
  if (it == p.queues.end()) return MF_E_INVALID_WORKQUEUE;
  // The last unlock removes the queue; items already on it still run.
  if (--it->second->locks == 0) {
    removed = std::move(it->second);
    p.queues.erase(it);
  }
  return S_OK;
}

HRESULT MFLockSharedWorkQueue(LPCWSTR name, LONG, DWORD *task_id, DWORD *queue) {
  if (auto hr = armed_failure("MFLockSharedWorkQueue")) return *hr;
  if (name == nullptr || queue == nullptr) return E_POINTER;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  const std::u16string wanted(name);
  if (wanted.empty()) return E_INVALIDARG;
  for (auto &[id, q] : p.queues) {
    if (q->shared_name == wanted) {
      ++q->locks;
      *queue = id;
      if (task_id != nullptr) *task_id = 0;
      return S_OK;
    }
  }
  const DWORD id = add_queue(p, false);
  p.queues[id]->shared_name = wanted;
  *queue = id;
  if (task_id != nullptr) *task_id = 0;
  return S_OK;
}

HRESULT MFPutWaitingWorkItem(HANDLE handle, LONG, IMFAsyncResult *result, MFWORKITEM_KEY *key) {
  if (auto hr = armed_failure("MFPutWaitingWorkItem")) return *hr;
  if (result == nullptr) return E_POINTER;
  if (handle == nullptr) return E_INVALIDARG;
  if (callback_of(result) == nullptr) return E_INVALIDARG;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  const MFWORKITEM_KEY k = p.next_key++;
  auto w = std::make_shared<Waiting>();
  w->key = k;
  w->generation = p.generation;
  w->handle = handle;
  w->result = Ref<IMFAsyncResult>(result);
  p.waiting[k] = w;
  ++p.waiters_alive;
  p.waits_to_take.push_back(std::move(w));
  // Every wait has a thread of its own while it waits, as before: one wait
  // never holds up another.
  if (p.waits_to_take.size() > p.idle_wait_threads) {
    ++p.wait_threads_started;
    std::thread(wait_thread).detach();
  } else {
    p.wait_work.notify_one();
  }
  if (key != nullptr) *key = k;
  return S_OK;
}

HRESULT MFScheduleWorkItemEx(IMFAsyncResult *result, INT64 timeout, MFWORKITEM_KEY *key) {
  if (auto hr = armed_failure("MFScheduleWorkItemEx")) return *hr;
  if (result == nullptr) return E_POINTER;
  if (callback_of(result) == nullptr) return E_INVALIDARG;
  auto &p = platform();
  std::lock_guard lock(p.mutex);
  if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
  const MFWORKITEM_KEY k = p.next_key++;
  const auto delay = std::chrono::milliseconds(timeout < 0 ? -timeout : timeout);
  p.scheduled[k] = Scheduled{Clock::now() + delay, Ref<IMFAsyncResult>(result)};
  if (!p.timer_thread.joinable()) p.timer_thread = std::thread(timer_loop, p.generation);
  p.timer.notify_all();
  if (key != nullptr) *key = k;
  return S_OK;
}

HRESULT MFScheduleWorkItem(IMFAsyncCallback *callback, IUnknown *state, INT64 timeout, MFWORKITEM_KEY *key) {
  if (auto hr = armed_failure("MFScheduleWorkItem")) return *hr;
  if (callback == nullptr) return E_POINTER;
  if (const HRESULT hr = platform_state(); FAILED(hr)) return hr;
  Ref<IMFAsyncResult> result;
  if (const HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, result.put()); FAILED(hr)) return hr;
  return MFScheduleWorkItemEx(result.get(), timeout, key);
}

HRESULT MFCancelWorkItem(MFWORKITEM_KEY key) {
  auto &p = platform();
  Ref<IMFAsyncResult> dropped;
  std::shared_ptr<Waiting> cancelled;
  {
    std::lock_guard lock(p.mutex);
    if (const HRESULT hr = run_state(p); FAILED(hr)) return hr;
    if (auto it = p.scheduled.find(key); it != p.scheduled.end()) {
      dropped = std::move(it->second.result);
      p.scheduled.erase(it);
      p.timer.notify_all();
    } else if (auto w = p.waiting.find(key); w != p.waiting.end()) {
      cancelled = w->second;
      cancelled->cancelled = true;
      p.waiting.erase(w);
    } else {
      return MF_E_NOT_FOUND;
    }
  }
  if (cancelled) {
    // Back only when the wait has let go: the handle is the caller's again.
    zp::platform::notify_waiters();
    std::unique_lock lock(p.mutex);
    p.idle.wait(lock, [&] { return cancelled->finished; });
  }
  return S_OK;
}
