/*
 * Starts the transport library under two atomic flags and routes its log lines into the SDK's
 * logging. The Context from init() shuts the library down when its last owner lets go; on_log
 * needs no Context.
 */
#include "zp/tovrin/context.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

#include "zp/log.hpp"
#include "zp/text.hpp"
#include "tovrin.h"

extern "C" void on_log(int level, const char *line);

namespace zp::tovrin {

namespace {
// Set on success and not cleared by ~Context(), which is what rules out a restart.
std::atomic<bool> g_initialised{false};
// A caller that finds this set gets Initializing at once instead of waiting.
std::atomic<bool> g_init_in_progress{false};
constexpr char kTarget[] = "tovrin::context";
constexpr int kLibraryDebug = 1;
}  // namespace

Result<std::shared_ptr<Context>, Error> Context::init() {
  if (g_initialised.load()) return Error::already_initialized();
  bool expected = false;
  if (!g_init_in_progress.compare_exchange_strong(expected, true)) return Error::initializing();

  const int rc = tovrinInit();
  tovrinSetLogLevel(kLibraryDebug);
  tovrinSetLogHandler(::on_log);
  if (rc != 0) {
    // g_initialised is still false here, so a later init() can try again.
    g_init_in_progress.store(false);
    return Error::error_code(rc);
  }
  g_initialised.store(true);
  g_init_in_progress.store(false);
  return std::shared_ptr<Context>(new Context());
}

Context::~Context() { tovrinTerm(); }

}  // namespace zp::tovrin

// The library's log lines, forwarded into the SDK's logging.
extern "C" __attribute__((visibility("default"))) void on_log(int level, const char *line) {
  using zp::log::Level;
  if (line == nullptr) return;
  const std::string_view text(line, std::strlen(line));
  if (zp::text::utf8_error(text)) {
    ZP_LOG_WARN(zp::tovrin::kTarget, "received invalid log string from tovrin");
    return;
  }
  // The line goes in as an argument, so braces in it aren't read as formatting.
  switch (level) {
    case 2: ZP_LOG_INFO(zp::tovrin::kTarget, "{}", text); break;
    case 3: ZP_LOG_WARN(zp::tovrin::kTarget, "{}", text); break;
    case 4: ZP_LOG_ERROR(zp::tovrin::kTarget, "{}", text); break;
    case 5: ZP_LOG_ERROR(zp::tovrin::kTarget, "*CRITICAL* {}", text); break;
    default: break;  // trace, debug and none are dropped
  }
}
