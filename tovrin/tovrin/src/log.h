// Diagnostics of the transport library: log lines handed to the user's
// handler, the text of a socket error, and the always-on assertion.
#pragma once

enum {
  TOVRIN_LOG_TRACE = 0,
  TOVRIN_LOG_DEBUG = 1,
  TOVRIN_LOG_INFO = 2,
  TOVRIN_LOG_WARN = 3,
  TOVRIN_LOG_ERROR = 4,
  TOVRIN_LOG_CRITICAL = 5,
  TOVRIN_LOG_NONE = 6,
};

void tovrin_log(int level, const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The level below which lines are dropped (tovrinSetLogLevel).
int tovrin_log_level();

// The level is tested before the call: a dropped line then costs neither the
// variadic call nor the evaluation of its arguments (hot paths log at TRACE).
#define TLOG(level, ...)                                                                      \
  (TOVRIN_LOG_##level >= tovrin_log_level()                                                   \
       ? tovrin_log(TOVRIN_LOG_##level, __FILE__, __LINE__, __VA_ARGS__)                      \
       : (void)0)

// The text of the last socket error (errno), trailing newline removed; static buffer.
const char *tovrin_socket_error_text(int code);

// Always-on assertion: these guard programming errors whose only safe answer
// is to stop, also in release builds.
[[noreturn]] void tovrin_assert_fail(const char *expr, const char *file, int line);
#define TOVRIN_ASSERT(expr) ((expr) ? (void)0 : tovrin_assert_fail(#expr, __FILE__, __LINE__))
