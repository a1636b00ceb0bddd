#pragma once
// The WebSocket to the gateway: ws, or wss whose certificate and host name
// are checked against the system's trust store plus an optional extra CA.
// Always straight to the address's host: never through a proxy.
//
// Frames are read by a task of their own (on the connecting task's strand,
// as every socket operation), which hands them over through a
// queue. A caller that waits for a frame or for something else therefore
// never cancels a read half-way through a message.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zp/result.hpp"
#include "zp/task/bounded_queue.hpp"

namespace zp::network {

// Trust for wss besides the system store; verification is never off.
struct GatewayTrust {
  // A PEM file of CA certificates; empty for none.
  std::string extra_ca_file;
};

// What the reading task took from the socket, or how reading ended (the
// last item it hands over).
struct GatewayFrame {
  struct Binary {
    std::vector<std::uint8_t> bytes;
  };
  struct Text {
    std::string text;
  };
  struct Closed {};  // the gateway sent a close frame
  struct Ended {};   // the stream ended without one
  struct Failed {
    std::string error;
  };
  std::variant<Binary, Text, Closed, Ended, Failed> value;
};

class GatewaySocket {
 public:
  virtual ~GatewaySocket() = default;

  // TCP to the address's host and port, TLS for wss, then the opening
  // handshake with the two extra request headers. The error says why not.
  static boost::asio::awaitable<Result<std::shared_ptr<GatewaySocket>>> connect(boost::urls::url_view address,
                                                                                std::string user_agent,
                                                                                std::string protocol,
                                                                                GatewayTrust trust);

  // Starts the reading task (once). Its queue closes after the frame that
  // ended the reading, or once close() stopped it.
  virtual task::Receiver<GatewayFrame> start_reading() = 0;
  // Sends one binary message; the error's text when that failed.
  virtual boost::asio::awaitable<std::optional<std::string>> send(std::vector<std::uint8_t> bytes) = 0;
  // Drops the connection at once; a pending read or send fails.
  virtual void close() = 0;
};

}  // namespace zp::network
