#pragma once
// Starting tasks on the runtime. Whatever escapes a task is logged; it never
// ends the host process.
//
// Each task runs on a strand of its own. The branches of its `||` and `&&`
// inherit the task's executor, so they never run at the same time on two
// workers: Asio's cancellation signals and the group that a `||` keeps are
// not thread-safe, and a branch that loses must see its cancellation before
// it looks for an item (wait.hpp). Wake-ups from other threads (a send from
// elsewhere, a timer) are posted to the strand, never run where they happen.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zp/task/executor.hpp"
#include "zp/task/oneshot.hpp"

namespace zp::task {

void log_task_failure(std::string_view name, std::exception_ptr error) noexcept;

// Detached: the task runs to its end on the worker threads, on a new strand.
// False when the runtime could not be created.
inline bool spawn(boost::asio::awaitable<void> task, std::string_view name) noexcept {
  Runtime *rt = Runtime::get();
  if (rt == nullptr) return false;
  try {
    boost::asio::co_spawn(boost::asio::make_strand(rt->io()), std::move(task), [name](std::exception_ptr e) {
      if (e) log_task_failure(name, e);
    });
    return true;
  } catch (...) {
    return false;
  }
}

// Runs `job` on the blocking pool and resumes the awaiting task with its
// result. An exception from the job is rethrown in the awaiting task.
template <typename F>
auto spawn_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Outcome = std::variant<std::exception_ptr, std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  auto [tx, rx] = oneshot<Outcome>();
  Runtime::get()->blocking().submit(
      [job = std::move(job), tx = std::make_shared<OneshotSender<Outcome>>(std::move(tx))]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            tx->send(Outcome(std::in_place_index<1>));
          } else {
            tx->send(Outcome(std::in_place_index<1>, job()));
          }
        } catch (...) {
          tx->send(Outcome(std::in_place_index<0>, std::current_exception()));
        }
      });
  auto outcome = co_await rx.recv();
  if (!outcome) throw std::runtime_error("blocking job was dropped");
  if (outcome->index() == 0) std::rethrow_exception(std::get<0>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(*outcome));
}

}  // namespace zp::task
