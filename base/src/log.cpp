#include "zp/log.hpp"

namespace zp::log {

namespace detail {
void deliver(Logger &logger, Level level, std::string_view target, fmt::string_view format,
             fmt::format_args args) {
  // Lines longer than this still work; they only cost a heap buffer.
  fmt::basic_memory_buffer<char, 512> message;
  fmt::vformat_to(fmt::appender(message), format, args);
  logger.log(level, target, std::string_view(message.data(), message.size()));
}
}  // namespace detail

bool set_logger(Logger *l) {
  Logger *expected = nullptr;
  return detail::logger.compare_exchange_strong(expected, l, std::memory_order_acq_rel);
}

void set_max_level(std::uint32_t level) {
  detail::max_level.store(level, std::memory_order_relaxed);
}

}  // namespace zp::log
