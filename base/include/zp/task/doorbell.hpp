#pragma once
// A wake-up signal without a value: ringing it twice before anyone waits
// leaves one ring. Losing a ring to cancellation loses nothing, because the
// woken side always re-checks the state it guards.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zp::task {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void ring() { channel_.try_send(boost::system::error_code{}); }

  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zp::task
