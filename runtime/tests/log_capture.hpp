#pragma once
// Keeps every record the log facade delivers, for tests that check what the
// runtime logged. The facade takes one logger per process: install() is
// idempotent and take() empties the record.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zp/log.hpp"

namespace zp::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine &) const = default;
};

class LogRecord final : public log::Logger {
 public:
  static LogRecord &install() {
    static LogRecord *record = [] {
      auto *r = new LogRecord();
      log::set_logger(r);
      log::set_max_level(5);
      return r;
    }();
    return *record;
  }
  bool enabled(log::Level) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  void flush() override {}
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The warnings among the records, taken.
  std::vector<LogLine> take_warnings() {
    auto lines = take();
    std::erase_if(lines, [](const LogLine &l) { return l.level != log::Level::Warn; });
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace zp::testing
