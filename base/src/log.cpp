#include "zp/log.hpp"

namespace zp::log {

namespace detail {
void deliver(Level level, std::string_view target, std::string_view message) {
  Logger *l = logger.load(std::memory_order_acquire);
  if (l != nullptr) l->log(level, target, message);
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
