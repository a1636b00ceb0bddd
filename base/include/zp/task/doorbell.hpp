#pragma once
// A wake-up signal without a value: ringing it twice before anyone waits
// leaves one ring. Losing a ring to cancellation loses nothing, because the
// woken side always re-checks the state it guards.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

  // Ends on a ring, or with operation_aborted as a value (not thrown) when
  // the awaiting coroutine is cancelled; the caller re-checks either way.
  auto wait() { return channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zp::task
