#include "log_capture.hpp"

#include <algorithm>

#include "zephane.h"

namespace zp::testing {
namespace {
// The library's worker threads live as long as the process and may still log
// while its exit handlers run: the store is never destroyed.
struct Store {
  std::mutex mutex;
  std::vector<LogLine> lines;
};
Store &store() {
  static Store *const s = new Store;
  return *s;
}

void sink(std::uint32_t level, const char *target, const char *message) {
  std::lock_guard lock(store().mutex);
  store().lines.push_back({level, target, message});
}
}  // namespace

LogCapture::LogCapture() {
  zephane_set_log_sink(sink);
  zephane_set_log_level(5, nullptr);
  clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(store().mutex);
  return store().lines;
}

bool LogCapture::contains(const LogLine &line) const {
  std::lock_guard lock(store().mutex);
  return std::find(store().lines.begin(), store().lines.end(), line) != store().lines.end();
}

void LogCapture::clear() {
  std::lock_guard lock(store().mutex);
  store().lines.clear();
}

}  // namespace zp::testing
