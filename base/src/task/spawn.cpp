/*
 * Logs a task's exception by rethrowing it, with its text if it is a std::exception; the pointer
 * must not be null.
 */
#include "zp/task/spawn.hpp"

#include "zp/log.hpp"

namespace zp::task {

void log_task_failure(std::string_view name, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    ZP_LOG_ERROR("runtime::task", "task {} failed: {}", name, e.what());
  } catch (...) {
    ZP_LOG_ERROR("runtime::task", "task {} failed", name);
  }
}

}  // namespace zp::task
