// Logging (level filter, "file:line: " prefix, the user's handler), socket
// error texts and the assertion's stop.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "tovrin.h"

namespace {

// Builds each log line in a stack buffer and passes it to the handler held in the global state, if
// one is set. Loggers read level and handler as atomics without the lock, while the setters store
// them under it. The names below are indexed by level number, so their order has to follow the
// TOVRIN_LOG_ values.
const char *const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "NONE"};

}  // namespace

int tovrin_log_level() { return tovrin_global().log_level.load(std::memory_order_relaxed); }

void tovrin_log(int level, const char *file, int line, const char *fmt, ...) {
  tovrin_global_t &g = tovrin_global();
  if (level < g.log_level.load(std::memory_order_relaxed)) return;
  const char *base = file ? file : "";
  if (const char *slash = std::strrchr(base, '/'))
    base = slash + 1;
  else if (const char *bslash = std::strrchr(base, '\\'))
    base = bslash + 1;
  char buffer[4096];
  // A negative line number means the prefix carries the file name alone.
  int n = line < 0 ? std::snprintf(buffer, sizeof(buffer), "%s: ", base)
                   : std::snprintf(buffer, sizeof(buffer), "%s:%d: ", base, line);
  if (n < 0) return;
  // snprintf returns the length it wanted, so a prefix of 4096 or more leaves no room and the
  // message is skipped.
  if (static_cast<size_t>(n) < sizeof(buffer)) {
    va_list args;
    va_start(args, fmt);
    int m = std::vsnprintf(buffer + n, sizeof(buffer) - static_cast<size_t>(n), fmt, args);
    va_end(args);
    if (m < 0) return;
  }
  buffer[sizeof(buffer) - 1] = 0;
  // Loaded once, so a handler cleared meanwhile cannot become a null call. The text lives on this
  // stack frame only during the call.
  if (tovrin_log_handler_t handler = g.log_handler.load(std::memory_order_acquire)) handler(level, buffer);
}

const char *tovrin_socket_error_text(int code) {
  // One buffer per thread: the next call on the same thread overwrites the text.
  static thread_local char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char *text = strerror_r(code, buffer, sizeof(buffer));
  if (text != buffer) std::snprintf(buffer, sizeof(buffer), "%s", text);
  size_t n = std::strlen(buffer);
  while (n && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = 0;
  return buffer;
}

void tovrin_assert_fail(const char *expr, const char *file, int line) {
  std::fprintf(stderr, "tovrin: assertion failed: %s (%s:%d)\n", expr, file, line);
  std::abort();
}

extern "C" {

void tovrinSetLogLevel(int level) {
  tovrin_global_t &g = tovrin_global();
  tovrin::Mutex *lock = g.lock;
  if (lock) lock->lock();
  g.log_level = level;
  if (lock) lock->unlock();
}

void tovrinSetLogHandler(tovrin_log_handler_t handler) {
  tovrin_global_t &g = tovrin_global();
  tovrin::Mutex *lock = g.lock;
  if (lock) lock->lock();
  g.log_handler = handler;
  if (lock) lock->unlock();
}

const char *tovrinGetLogLevelName(int level) {
  if (level < 0) level = 0;
  // Out-of-range levels are clamped: -3 gives TRACE, 9 gives NONE.
  if (level > 6) level = 6;
  return kLevelNames[level];
}

}  // extern "C"
