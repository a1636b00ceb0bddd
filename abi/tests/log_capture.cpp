#include "log_capture.hpp"

#include <algorithm>

#include "zephane.h"

namespace zp::testing {
namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;

void sink(std::uint32_t level, const char *target, const char *message) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back({level, target, message});
}
}  // namespace

LogCapture::LogCapture() {
  zephane_set_log_sink(sink);
  zephane_set_log_level(5, nullptr);
  clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

bool LogCapture::contains(const LogLine &line) const {
  std::lock_guard lock(g_mutex);
  return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}

void LogCapture::clear() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

}  // namespace zp::testing
