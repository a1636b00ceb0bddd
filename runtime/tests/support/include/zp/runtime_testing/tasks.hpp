// Running the runtime's coroutines from a test's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "zp/task/bounded_queue.hpp"
#include "zp/task/executor.hpp"

namespace zp::runtime_testing {

// Waits in tests end on events; this limit is only a safety net, generous
// for a loaded two-core machine.
inline constexpr std::chrono::seconds kSafety{60};

template <typename T>
std::future<T> start(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(boost::asio::make_strand(task::Runtime::get()->io()), std::move(a),
                               boost::asio::use_future);
}

template <typename T>
bool ready(std::future<T> &f) {
  return f.wait_for(kSafety) == std::future_status::ready;
}

// The next item of a queue, or nothing when it closed or the safety net ran
// out. A receive given up on is cancelled and awaited, so it never outlives
// the test's queue.
template <typename T>
std::optional<T> next(task::Receiver<T> &rx) {
  auto strand = boost::asio::make_strand(task::Runtime::get()->io());
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto f = boost::asio::co_spawn(strand, rx.recv(),
                                 boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::use_future));
  if (!ready(f)) {
    // Cancellation signals are not thread-safe: emitted on the receive's strand.
    boost::asio::post(strand, [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
    f.wait();
  }
  try {
    return f.get();
  } catch (const boost::system::system_error &) {
    return std::nullopt;  // cancelled
  }
}

}  // namespace zp::runtime_testing
