// Process-wide set-up of the transport library. For now only the once-only
// initialised flag and the log settings; the subsystems it starts come later.
#include "tovrin.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_lock;
int g_initialised = 0;
std::atomic<int> g_log_level{2};
std::atomic<tovrin_log_handler_t> g_log_handler{nullptr};
}  // namespace

extern "C" {

int tovrinInit(void) {
  std::lock_guard lock(g_lock);
  if (g_initialised) return 1;
  g_initialised = 1;
  return 0;
}

void tovrinTerm(void) {
  std::lock_guard lock(g_lock);
  g_initialised = 0;
}

void tovrinSetLogLevel(int level) {
  std::lock_guard lock(g_lock);
  g_log_level = level;
}

void tovrinSetLogHandler(tovrin_log_handler_t handler) {
  std::lock_guard lock(g_lock);
  g_log_handler = handler;
}

}  // extern "C"
