#include "zp/task/executor.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "zp/log.hpp"

namespace zp::task {
namespace {

thread_local bool t_is_worker = false;

// The workers outlive main(): a worker may still be freeing a TLS stream
// when the process exits, so OpenSSL must not tear itself down at exit
// under it. Asked for during static initialisation, before anything in the
// process sets OpenSSL up (the first set-up decides).
[[maybe_unused]] const bool g_openssl_stays_up = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void name_thread(const char *name) {
  // Linux keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      --threads_;
      if (threads_ == 0) {
        // Nobody would ever run it; run it here rather than lose it.
        auto j = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        j();
      }
    }
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work() {
  name_thread(kBlockingThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool got =
          wake_.wait_for(lock, kBlockingKeepAlive, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!got || jobs_.empty()) {
        --threads_;
        all_ended_.notify_all();
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception &e) {
      ZP_LOG_ERROR("runtime::task", "blocking job failed: {}", e.what());
    } catch (...) {
      ZP_LOG_ERROR("runtime::task", "blocking job failed");
    }
    lock.lock();
  }
}

Runtime::Runtime(std::size_t workers)
    : workers_(workers), started_(static_cast<std::ptrdiff_t>(workers)) {}

Runtime *Runtime::get() noexcept {
  // Leaked on purpose: workers may still be running when static destructors
  // run at process exit.
  static Runtime *instance = []() -> Runtime * {
    const unsigned n = std::thread::hardware_concurrency();
    try {
      return start(n == 0 ? 1 : n, &start_thread);
    } catch (...) {
      return nullptr;
    }
  }();
  return instance;
}

Runtime *Runtime::start(std::size_t workers, const ThreadStarter &starter) noexcept {
  std::unique_ptr<Runtime> rt;
  std::vector<std::thread> threads;
  try {
    rt.reset(new Runtime(workers));
    threads.reserve(workers);
  } catch (...) {
    return nullptr;
  }
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads.push_back(starter([r = rt.get()] { r->run_worker(); }));
    }
  } catch (...) {
    // The workers already started use the runtime: stop them and wait for
    // their end before it is freed.
    rt->io_.stop();
    for (auto &t : threads)
      if (t.joinable()) t.join();
    return nullptr;
  }
  for (auto &t : threads) t.detach();
  // Every worker is named and marked before anyone can use the runtime.
  rt->started_.wait();
  return rt.release();
}

bool Runtime::on_worker_thread() noexcept { return t_is_worker; }

void Runtime::run_worker() {
  name_thread(kWorkerThreadName);
  t_is_worker = true;
  auto guard = boost::asio::make_work_guard(io_);
  started_.count_down();
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception &e) {
      ZP_LOG_ERROR("runtime::task", "runtime handler failed: {}", e.what());
    } catch (...) {
      ZP_LOG_ERROR("runtime::task", "runtime handler failed");
    }
  }
}

}  // namespace zp::task
