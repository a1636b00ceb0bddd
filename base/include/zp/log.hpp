#pragma once
// The logging facade: every record has a level, a target (the module path of
// the code that logs) and a formatted message. Records reach the one
// registered logger; until one is registered the facade is closed and a log
// statement costs one comparison.
//
// A record is formatted only once the logger has said it wants the level, and
// then into a buffer on the stack: a record that is not delivered costs no
// allocation, and an ordinary line is formatted without one.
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
// Formats and delivers one record the logger has asked for.
void deliver(Logger &logger, Level level, std::string_view target, fmt::string_view format,
             fmt::format_args args);
}  // namespace detail

// Registers the process's logger; only the first registration counts.
bool set_logger(Logger *logger);
// 0 closes the facade; 5 opens it to every level.
void set_max_level(std::uint32_t level);

inline bool would_log(Level level) {
  return static_cast<std::uint32_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Whether a record at `level` would be delivered now: for work done only to
// log its result.
inline bool enabled(Level level) {
  if (!would_log(level)) return false;
  Logger *logger = detail::logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level);
}

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args &&...args) {
  if (!would_log(level)) return;
  Logger *logger = detail::logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  try {
    if (!logger->enabled(level)) return;
    detail::deliver(*logger, level, target, format, fmt::make_format_args(args...));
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
