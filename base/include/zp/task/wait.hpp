#pragma once
// The one waiting loop of the queues. Under the state's lock it first asks
// whether the waiting coroutine has been cancelled (Asio's cancellation
// state), then whether there is something to take; only when there is
// nothing does it sleep on the waiter's doorbell, which the other side rings
// on every change and which the coroutine's cancellation slot also wakes.
//
// A cancelled wait throws operation_aborted, as every Asio operation awaited
// with use_awaitable does, and has taken nothing: the losing receive of
// `rx.recv() || timer` leaves its item for the next receive. An exception
// rather than an "empty" value, so that a cancelled receive is never mistaken
// for a closed queue.
//
// Cancellation signals are not thread-safe: this relies on the task and the
// branches of its `||` running on one strand (see spawn.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "zp/task/doorbell.hpp"

namespace zp::task::detail {

// How select.hpp looks into a receiving side: specialised there for each
// receiver, which names it a friend.
template <typename Source>
struct SelectSource;

// `poll` runs under `mutex` and yields the result once there is one. `park`
// runs under `mutex` when there is none yet and yields the doorbell that the
// other side will ring on its next change, made from the waiter's executor on
// first need and kept where that side finds it.
template <typename R, typename Poll, typename Park>
boost::asio::awaitable<R> wait_for(std::mutex &mutex, Poll poll, Park park) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const boost::asio::cancellation_state cancellation =
      co_await boost::asio::this_coro::cancellation_state;
  // A coroutine thread that never suspended reports its end through a post
  // (co_spawn does so). In a fresh branch of `||` that post would open a gap
  // between taking an item and the group learning that this branch won, and
  // a timer completing in the gap would win and drop the item. Suspending
  // once before the first look closes the gap: the take and the report then
  // run in one go on the task's strand. Costs one post, only in a coroutine
  // thread that has not suspended yet.
  if (!(co_await boost::asio::detail::awaitable_thread_has_context_switched{})) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  for (;;) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex);
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
      }
      if (std::optional<R> r = poll()) co_return std::move(*r);
      bell = park(executor);
    }
    co_await bell->wait();
  }
}

}  // namespace zp::task::detail
