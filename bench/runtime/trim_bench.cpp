// What one release of free memory (malloc_trim(0), which the library runs
// at most once a minute after peers or streams end) costs a host with a large
// heap: about 1 GiB allocated by 16 threads, so spread over 16 of glibc's
// arenas, half of it freed at random and touched again before every trim.
// malloc_trim walks the arenas one after another, each under its lock; a
// thread of the host that allocates meanwhile waits while its arena is
// trimmed. Each of the 16 threads therefore probes its own arena through the
// trim (mallocs one after another, of a size served under the arena's lock)
// and keeps its longest wait: the counters give that wait's median and
// maximum over all threads and trims (arena_lock_p50_us, arena_lock_max_us).
// The probes see the locks only where 17 CPUs are free: on a loaded machine
// a probe may be off its CPU the whole time its arena is held. So the
// counters also give the trimming thread's CPU time per trim
// (trim_cpu_ms_p50, trim_cpu_ms_max) and that over the 16 arenas
// (arena_cpu_ms_p50), which an arena's lock is held for at least, on
// average; the iteration time is the whole trim's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr std::size_t kBytesPerThread = 64u << 20;

// One thread of the host: owns its blocks (and so its arena), refills the
// freed half before each trim and probes its arena during it.
class HeapThread {
 public:
  explicit HeapThread(unsigned seed) : random_(seed) {}

  void fill() {
    std::uniform_int_distribution<std::size_t> size(64, 32 * 1024);
    std::size_t total = 0;
    while (total < kBytesPerThread) {
      const std::size_t n = size(random_);
      blocks_.push_back({touch(std::malloc(n), n), n});
      total += n;
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (random_() % 2 == 0) freed_.push_back(i);
    }
  }
  // Frees the chosen half, leaving holes all over the arena.
  void punch() {
    for (std::size_t i : freed_) {
      std::free(blocks_[i].p);
      blocks_[i].p = nullptr;
    }
  }
  // Takes the holes back and touches them, so the next trim has pages to
  // hand back, then punches them again.
  void refill() {
    for (std::size_t i : freed_) blocks_[i].p = touch(std::malloc(blocks_[i].n), blocks_[i].n);
    punch();
  }
  void release() {
    for (auto &b : blocks_) std::free(b.p);
    blocks_.clear();
  }
  // The longest malloc while `running` holds, of a size past glibc's
  // per-thread cache and fast bins: served under the arena's lock.
  double probe(const std::atomic<bool> &running) {
    Clock::duration longest{};
    while (running.load(std::memory_order_acquire)) {
      const auto start = Clock::now();
      void *p = std::malloc(4096);
      const auto took = Clock::now() - start;
      std::free(p);
      longest = std::max(longest, took);
      std::this_thread::yield();
    }
    return std::chrono::duration<double, std::micro>(longest).count();
  }

 private:
  struct Block {
    void *p;
    std::size_t n;
  };
  static void *touch(void *p, std::size_t n) {
    if (p == nullptr) std::abort();
    std::memset(p, 0x5A, n);
    return p;
  }
  std::mt19937 random_;
  std::vector<Block> blocks_;
  std::vector<std::size_t> freed_;
};

// The 16 threads stay alive for the whole benchmark, so their arenas stay
// theirs; the benchmark's thread tells them what to do in steps.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

class Host {
 public:
  Host() : threads_(kThreads), sync_(kThreads + 1) {
    for (int i = 0; i < kThreads; ++i) {
      heaps_.emplace_back(static_cast<unsigned>(i + 1));
    }
    for (int i = 0; i < kThreads; ++i) {
      threads_[i] = std::thread([this, i] { serve(i); });
    }
    step([](HeapThread &h) {
      h.fill();
      h.punch();
    });
  }
  ~Host() {
    step([](HeapThread &h) { h.release(); });
    stop_ = true;
    sync_.arrive_and_wait();
    for (auto &t : threads_) t.join();
  }

  void refill() {
    step([](HeapThread &h) { h.refill(); });
  }
  // One trim, with every thread probing its arena; returns the trim's time,
  // adds each thread's longest wait to `waits` and the trim's CPU time to
  // `cpu_ms`.
  double trim(std::vector<double> &waits, std::vector<double> &cpu_ms) {
    probing_ = true;
    job_ = [this](HeapThread &h, int i) { waits_[i] = h.probe(probing_); };
    sync_.arrive_and_wait();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    malloc_trim(0);
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    const auto took = Clock::now() - start;
    probing_.store(false, std::memory_order_release);
    sync_.arrive_and_wait();
    waits.insert(waits.end(), waits_, waits_ + kThreads);
    return std::chrono::duration<double>(took).count();
  }

 private:
  void step(std::function<void(HeapThread &)> f) {
    job_ = [f = std::move(f)](HeapThread &h, int) { f(h); };
    sync_.arrive_and_wait();
    sync_.arrive_and_wait();
  }
  void serve(int i) {
    for (;;) {
      sync_.arrive_and_wait();
      if (stop_) return;
      job_(heaps_[i], i);
      sync_.arrive_and_wait();
    }
  }

  std::vector<HeapThread> heaps_;
  std::vector<std::thread> threads_;
  std::barrier<> sync_;
  std::function<void(HeapThread &, int)> job_;
  std::atomic<bool> probing_{false};
  std::atomic<bool> stop_{false};
  double waits_[kThreads] = {};
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_TrimOneGiBOverSixteenArenas(benchmark::State &state) {
  Host host;
  std::vector<double> waits, cpu_ms;
  for (auto _ : state) {
    state.PauseTiming();
    host.refill();
    state.ResumeTiming();
    state.SetIterationTime(host.trim(waits, cpu_ms));
  }
  state.counters["arena_lock_p50_us"] = quantile(waits, 0.5);
  state.counters["arena_lock_max_us"] = quantile(waits, 1.0);
  state.counters["trim_cpu_ms_p50"] = quantile(cpu_ms, 0.5);
  state.counters["trim_cpu_ms_max"] = quantile(cpu_ms, 1.0);
  state.counters["arena_cpu_ms_p50"] = quantile(cpu_ms, 0.5) / kThreads;
}
BENCHMARK(BM_TrimOneGiBOverSixteenArenas)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
