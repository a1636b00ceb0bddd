// Helpers shared by the transport library's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "tovrin.h"

// Collects every log line the library hands to its handler.
class LogCapture {
 public:
  LogCapture() {
    instance() = this;
    tovrinSetLogHandler(&LogCapture::handler);
  }
  ~LogCapture() {
    tovrinSetLogHandler(nullptr);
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
  void clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }

 private:
  static std::atomic<LogCapture *> &instance() {
    static std::atomic<LogCapture *> p{nullptr};
    return p;
  }
  static void handler(int level, const char *line) {
    LogCapture *self = instance().load();
    if (!self) return;
    std::lock_guard g(self->mutex_);
    self->lines_.emplace_back(level, line);
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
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
