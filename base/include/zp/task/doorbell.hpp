#pragma once
// A wake-up signal without a value: ringing it twice before anyone waits
// leaves one ring. The woken side always re-checks the state it guards, so a
// spurious ring costs one look.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace zp::task {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  // Never resumes the waiter on this thread: Asio's channels post the
  // wake-up to the waiter's own executor (its task's strand), so ringing
  // while a lock is held is safe.
  void ring() { channel_.try_send(boost::system::error_code{}); }

  // Ends on a ring, or when the awaiting coroutine is cancelled; the caller
  // re-checks either way (a cancelled caller then throws, or the co_await
  // here already does).
  //
  // The cancellation never reaches the channel's receive: it rings the bell
  // instead. Asio 1.81's channel, when it cancels the only receive waiting
  // on a buffered channel, is left refusing sends until the next receive
  // starts, and a ring in that gap was lost: the next wait then slept for
  // ever, and a `||` whose other branch had won never ended.
  boost::asio::awaitable<void> wait() {
    boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    // Cleared by Asio when the receive completes and the coroutine resumes.
    if (boost::asio::cancellation_slot slot = cancellation.slot(); slot.is_connected())
      slot.assign([this](boost::asio::cancellation_type) { ring(); });
    co_await channel_.async_receive(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zp::task
