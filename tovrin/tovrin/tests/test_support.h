// Helpers shared by the transport library's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "tovrin.h"

// Collects every log line the library hands to its handler.
class LogCapture {
 public:
  LogCapture() {
    {
      std::lock_guard g(mutex_);
      instance() = this;
    }
    tovrinSetLogHandler(&LogCapture::handler);
  }
  ~LogCapture() {
    tovrinSetLogHandler(nullptr);
    // A library thread may be inside the handler still: it finds no
    // instance once this lock is ours.
    std::lock_guard g(mutex_);
    instance() = nullptr;
  }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }
  bool contains(const std::string &text) {
    std::lock_guard g(mutex_);
    for (auto &l : lines_)
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits until a line contains `text`; timeout_ms is a safety net only.
  bool wait_for(const std::string &text, int timeout_ms) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto &l : lines_)
        if (l.second.find(text) != std::string::npos) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }

 private:
  // Read and written under shared_lock() only.
  static LogCapture *&instance() {
    static LogCapture *p = nullptr;
    return p;
  }
  static std::mutex &shared_lock() {
    static std::mutex m;
    return m;
  }
  static void handler(int level, const char *line) {
    std::lock_guard g(shared_lock());
    LogCapture *self = instance();
    if (!self) return;
    self->lines_.emplace_back(level, line);
    self->changed_.notify_all();
  }
  std::mutex &mutex_ = shared_lock();  // one for the instance pointer and the lines
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> lines_;
};

// The log level for one scope, the one before restored after it: the level
// is the process's, and tests that read log lines must not depend on which
// test ran before them.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level) : before_(tovrin_log_level()) { tovrinSetLogLevel(level); }
  ~ScopedLogLevel() { tovrinSetLogLevel(before_); }
  ScopedLogLevel(const ScopedLogLevel &) = delete;
  ScopedLogLevel &operator=(const ScopedLogLevel &) = delete;

 private:
  int before_;
};

// The library initialised for one test.
class Library {
 public:
  Library() {
    tovrinTerm();
    rc = tovrinInit();
  }
  ~Library() { tovrinTerm(); }
  int rc;
};
