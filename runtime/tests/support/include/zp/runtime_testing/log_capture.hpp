// A logger for tests: keeps every line and lets a test wait for one to appear.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zp/log.hpp"

namespace zp::runtime_testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Logger {
 public:
  bool enabled(log::Level) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override;
  void flush() override {}

  std::vector<LogLine> lines() const;
  void clear();
  std::size_t count(std::string_view fragment) const;
  std::vector<std::string> matching(std::string_view fragment) const;
  bool any_contains(std::string_view fragment) const { return count(fragment) > 0; }
  // Until `n` lines hold the fragment; the limit is only a safety net.
  bool wait_for(std::string_view fragment, std::size_t n = 1) const;

 private:
  std::size_t count_locked(std::string_view fragment) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// The process's capture, installed as the logger at every level on first use.
LogCapture &logs();

}  // namespace zp::runtime_testing
