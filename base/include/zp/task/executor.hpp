#pragma once
// The process's asynchronous task runtime: one io_context run by one worker
// thread per logical processor, plus a pool of up to 512 threads for
// blocking work. Created on first use and never destroyed, so it outlives a
// shutdown of the SDK and serves a later start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

namespace zp::task {

inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr char kWorkerThreadName[] = "zephane-runtime";
inline constexpr char kBlockingThreadName[] = "zephane-block";

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}
  // Runs what is queued, then waits for every pool thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;

  // Runs the job on a pool thread; starts a thread when none is idle and the
  // limit allows, otherwise the job waits for the next free thread.
  void submit(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

class Runtime {
 public:
  // Starts a thread that runs `body`; throws when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // The process's runtime, created on the first call; null only when it could
  // not be created (a worker thread could not be started).
  static Runtime *get() noexcept;
  // What get() does once, with the number of workers and the way threads are
  // started as parameters, so that tests can make start-up fail. On failure
  // the workers already started have ended before it returns null.
  static Runtime *start(std::size_t workers, const ThreadStarter &starter) noexcept;
  // True on the runtime's worker threads.
  static bool on_worker_thread() noexcept;

  boost::asio::io_context &io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool &blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_; }

 private:
  explicit Runtime(std::size_t workers);
  void run_worker();

  boost::asio::io_context io_;
  BlockingPool blocking_{kMaxBlockingThreads};
  const std::size_t workers_;
  // Counted down by each worker once it is named and marked. A member, not a
  // local of start(): a worker may still be inside count_down() when the
  // waiter wakes, and the runtime outlives every worker.
  std::latch started_;
};

}  // namespace zp::task
