// Running the runtime's coroutines from a test's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>

#include "zp/task/bounded_queue.hpp"
#include "zp/task/executor.hpp"

namespace zp::runtime_testing {

// Waits in tests end on events; this limit is only a safety net.
inline constexpr std::chrono::seconds kSafety{30};

template <typename T>
std::future<T> start(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(boost::asio::make_strand(task::Runtime::get()->io()), std::move(a),
                               boost::asio::use_future);
}

template <typename T>
bool ready(std::future<T> &f) {
  return f.wait_for(kSafety) == std::future_status::ready;
}

// The next item of a queue, or nothing when it closed or the safety net ran out.
template <typename T>
std::optional<T> next(task::Receiver<T> &rx) {
  auto f = start(rx.recv());
  if (!ready(f)) return std::nullopt;
  return f.get();
}

}  // namespace zp::runtime_testing
