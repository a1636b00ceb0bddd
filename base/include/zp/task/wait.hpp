#pragma once
// The one waiting loop of the queues: check the state under its lock; when
// there is nothing to take yet, sleep on the waiter's doorbell, which the
// state's other side and a cancellation both ring. The item is taken only
// after a wake-up, so a cancelled wait never loses one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "zp/task/cancel.hpp"
#include "zp/task/doorbell.hpp"

namespace zp::task::detail {

// `poll` runs under `mutex` and yields the result once there is one.
// `bell_slot` is where the state keeps the waiter's doorbell so that the other
// side can ring it; it is made on first need. On cancellation the wait ends
// with `cancelled`.
template <typename R, typename Poll>
boost::asio::awaitable<R> wait_for(std::mutex &mutex, std::shared_ptr<Doorbell> &bell_slot,
                                   CancelToken cancel, R cancelled, Poll poll) {
  for (;;) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex);
      if (std::optional<R> r = poll()) co_return std::move(*r);
      if (!bell_slot) bell_slot = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
      bell = bell_slot;
    }
    if (cancel.cancelled()) co_return cancelled;
    cancel.watch(bell);
    co_await bell->wait();
  }
}

}  // namespace zp::task::detail
