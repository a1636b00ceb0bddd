#include "zp/runtime_testing/log_capture.hpp"

#include <algorithm>

namespace zp::runtime_testing {

void LogCapture::log(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, std::string(target), std::string(message)});
  changed_.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::size_t LogCapture::count(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return count_locked(fragment);
}

std::vector<std::string> LogCapture::matching(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto &l : lines_)
    if (l.message.find(fragment) != std::string::npos) out.push_back(l.message);
  return out;
}

bool LogCapture::wait_for(std::string_view fragment, std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(fragment) >= n; });
}

std::size_t LogCapture::count_locked(std::string_view fragment) const {
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine &l) {
    return l.message.find(fragment) != std::string::npos;
  }));
}

LogCapture &logs() {
  // Never destroyed: the runtime's threads may still log while the process exits.
  static LogCapture *capture = [] {
    auto *c = new LogCapture;
    log::set_logger(c);
    log::set_max_level(5);
    return c;
  }();
  return *capture;
}

}  // namespace zp::runtime_testing
