#pragma once
// The logging facade: every record has a level, a target (the module path of
// the code that logs) and a formatted message. Records reach the one
// registered logger; until one is registered the facade is closed and a log
// statement costs one comparison.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zp::log {

enum class Level : std::uint32_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

namespace detail {
// 0 means closed; otherwise the most verbose level that reaches the logger.
inline std::atomic<std::uint32_t> max_level{0};
inline std::atomic<Logger *> logger{nullptr};
void deliver(Level level, std::string_view target, std::string_view message);
}  // namespace detail

// Registers the process's logger; only the first registration counts.
bool set_logger(Logger *logger);
// 0 closes the facade; 5 opens it to every level.
void set_max_level(std::uint32_t level);

inline bool would_log(Level level) {
  return static_cast<std::uint32_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args &&...args) {
  if (!would_log(level)) return;
  try {
    detail::deliver(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A log line is never worth an exception escaping into the caller.
  }
}

}  // namespace zp::log

#define ZP_LOG_ERROR(target, ...) ::zp::log::write(::zp::log::Level::Error, target, __VA_ARGS__)
#define ZP_LOG_WARN(target, ...) ::zp::log::write(::zp::log::Level::Warn, target, __VA_ARGS__)
#define ZP_LOG_INFO(target, ...) ::zp::log::write(::zp::log::Level::Info, target, __VA_ARGS__)
#define ZP_LOG_DEBUG(target, ...) ::zp::log::write(::zp::log::Level::Debug, target, __VA_ARGS__)
#define ZP_LOG_TRACE(target, ...) ::zp::log::write(::zp::log::Level::Trace, target, __VA_ARGS__)
