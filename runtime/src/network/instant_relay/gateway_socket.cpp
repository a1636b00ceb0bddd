/*
 * Opens a client WebSocket over plain TCP or TLS and hides which one behind GatewaySocket. An
 * address is split into a Target, connect_on carries out the network steps in order, and the
 * resulting SocketOf goes to the caller. From then on a reading task turns messages into frames on
 * a bounded queue, while sends are awaited directly by the caller. The reader, a running send and
 * a posted close each hold a reference to the socket object. Asio's system errors come out as text
 * or as a final frame, not as exceptions.
 */
#include "network/instant_relay/gateway_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string_view>
#include <utility>

#include "zp/log.hpp"
#include "zp/task/spawn.hpp"

namespace zp::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Executor = asio::any_io_executor;

// Straight on the socket: Beast's tcp_stream adds timeouts we never set,
// and its operations cost a third of this unit's compile time.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// Frames waiting between the reading task and the link; the socket is not
// read further while they wait.
constexpr std::size_t kFrameQueue = 4;

std::string error_text(const boost::system::error_code &ec) { return ec.message(); }

// All socket work runs on the executor of the task that connected (its
// strand): the reading task, each send and the close, which Beast requires
// to be serialised. No hop to another strand: Asio 1.81 can deliver a
// cancellation to an awaited co_spawn on another executor after that one
// has finished (use after free).
template <typename Ws>
class SocketOf final : public GatewaySocket, public std::enable_shared_from_this<SocketOf<Ws>> {
 public:
  // The stream is built from the member executor_, since the parameter has been moved from by
  // then. The extra arguments go to the stream's next layer: none for plain TCP, the TLS context
  // for wss. Members are declared in the order they depend on each other, so keep executor_ and
  // tls_ ahead of ws_.
  template <typename... A>
  SocketOf(Executor executor, std::shared_ptr<ssl::context> tls, A &&...args)
      : executor_(std::move(executor)), tls_(std::move(tls)), ws_(executor_, std::forward<A>(args)...) {}

  Ws &ws() { return ws_; }

  // The reading task owns a reference, so dropping the last outside pointer does not end a pending
  // read; close() does.
  task::Receiver<GatewayFrame> start_reading() override {
    auto [tx, rx] = task::bounded<GatewayFrame>(kFrameQueue);
    asio::co_spawn(executor_, read_loop(this->shared_from_this(), std::move(tx)), [](std::exception_ptr e) {
      if (e) task::log_task_failure("gateway socket reader", e);
    });
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }

  // The bytes are taken by value so that they live in the coroutine's frame until the write is
  // done. Beast allows one write at a time and nothing queues here: await one send before starting
  // the next.
  asio::awaitable<std::optional<std::string>> send(std::vector<std::uint8_t> bytes) override {
    auto self = this->shared_from_this();
    try {
      ws_.binary(true);
      co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
    } catch (const boost::system::system_error &e) {
      co_return error_text(e.code());
    }
    co_return std::nullopt;
  }

  // Returns before the socket is closed, as the work is posted to run in turn with reads and
  // writes. No close frame is sent. Errors are ignored, so closing a connection that is already
  // gone does no harm.
  void close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  // Each round reads one whole message into a new buffer and copies it out, as the buffer ends
  // with the round. A flat_buffer is contiguous, so one pointer and a size cover the message.
  static asio::awaitable<void> read_loop(std::shared_ptr<SocketOf> self, task::Sender<GatewayFrame> tx) {
    for (;;) {
      beast::flat_buffer buffer;
      GatewayFrame frame;
      bool last = false;
      try {
        co_await self->ws_.async_read(buffer, asio::use_awaitable);
        const auto data = buffer.data();
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        if (self->ws_.got_text()) {
          frame.value = GatewayFrame::Text{std::string(reinterpret_cast<const char *>(p), data.size())};
        } else {
          frame.value = GatewayFrame::Binary{std::vector<std::uint8_t>(p, p + data.size())};
        }
      } catch (const boost::system::system_error &e) {
        // Only noted here: co_await is not allowed inside a catch handler, so the final frame is
        // sent after it.
        last = true;
        const auto ec = e.code();
        if (ec == websocket::error::closed) {
          frame.value = GatewayFrame::Closed{};
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          frame.value = GatewayFrame::Ended{};
        } else {
          frame.value = GatewayFrame::Failed{error_text(ec)};
        }
      }
      // A queue closed by the receiver means the link has let go of us.
      if (co_await tx.send(std::move(frame)) || last) co_return;
    }
  }

  Executor executor_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
};

// The host is kept in two forms: `host` is bare, for resolving and certificate checks, and
// `host_header` is as the address wrote it, with an IPv6 literal's brackets and any port.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

Result<Target> target_of(boost::urls::url_view address) {
  Target t;
  const std::string_view scheme = address.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Error(ErrorKind::InvalidInput, "unsupported scheme \"" + std::string(scheme) + "\" (ws or wss expected)");
  }
  // host_name() is empty for IP literals, so those are filled in from their parsed form. What is
  // still empty afterwards is refused.
  t.host = std::string(address.host_name());
  if (address.host_type() == boost::urls::host_type::ipv6) t.host = address.host_ipv6_address().to_string();
  else if (address.host_type() == boost::urls::host_type::ipv4) t.host = address.host_ipv4_address().to_string();
  if (t.host.empty()) return Error(ErrorKind::InvalidInput, "the gateway address has no host");
  // For wss with host "h" and no port, this gives "443", while host_header stays "h".
  t.port = address.has_port() ? std::string(address.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(address.encoded_host_and_port());
  t.path = std::string(address.encoded_target());
  // A request target must begin with a slash: an empty one becomes "/", and "?a=1" becomes
  // "/?a=1".
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

template <typename Ws>
asio::awaitable<void> handshake(Ws &ws, const Target &target, const std::string &user_agent,
                                const std::string &protocol) {
  // The decorator holds references to the caller's strings, so they must outlive the handshake.
  // Replacing it afterwards leaves no reference to strings that end with connect_on.
  ws.set_option(websocket::stream_base::decorator([&user_agent, &protocol](websocket::request_type &request) {
    request.set(http::field::user_agent, user_agent);
    request.set(http::field::sec_websocket_protocol, protocol);
  }));
  co_await ws.async_handshake(target.host_header, target.path, asio::use_awaitable);
  // The request's headers stay out of the stream from here on.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type &) {}));
}

// The socket, or why there is none.
struct Attempt {
  // Null marks a failed attempt; only then is `error` read.
  std::shared_ptr<GatewaySocket> socket;
  std::string error;
};

// The parameters are copies held in this coroutine's frame, so they stay valid across each wait. A
// failing step throws, which drops the half-made socket and turns the error into text.
asio::awaitable<Attempt> connect_on(Executor strand, Target target,
                                                                   std::string user_agent, std::string protocol,
                                                                   GatewayTrust trust) {
  try {
    tcp::resolver resolver(strand);
    const auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    if (!target.tls) {
      auto socket = std::make_shared<SocketOf<PlainWs>>(strand, nullptr);
      co_await asio::async_connect(beast::get_lowest_layer(socket->ws()), endpoints, asio::use_awaitable);
      co_await handshake(socket->ws(), target, user_agent, protocol);
      co_return Attempt{std::move(socket), {}};
    }

    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    // Adds to the system's certificates instead of replacing them. A file that cannot be loaded
    // fails the attempt.
    if (!trust.extra_ca_file.empty()) tls->load_verify_file(trust.extra_ca_file);
    // Has to come before the stream is made, because OpenSSL copies the verify mode from the
    // context into each new connection.
    tls->set_verify_mode(ssl::verify_peer);
    auto socket = std::make_shared<SocketOf<TlsWs>>(strand, tls, *tls);
    auto &stream = socket->ws().next_layer();
    boost::system::error_code not_an_address;
    // An error here means the host is a name. Only names are sent as the TLS server name, which
    // does not admit IP literals, and it must be set before the handshake that carries it.
    asio::ip::make_address(target.host, not_an_address);
    if (not_an_address && SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()) != 1) {
      co_return Attempt{nullptr, "cannot name the server for TLS"};
    }
    // Verifying the chain alone would accept a valid certificate issued for another host; this
    // ties it to the one asked for.
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    co_await asio::async_connect(beast::get_lowest_layer(socket->ws()), endpoints, asio::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await handshake(socket->ws(), target, user_agent, protocol);
    co_return Attempt{std::move(socket), {}};
  } catch (const boost::system::system_error &e) {
    co_return Attempt{nullptr, error_text(e.code())};
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<GatewaySocket>>> GatewaySocket::connect(boost::urls::url_view address,
                                                                               std::string user_agent,
                                                                               std::string protocol,
                                                                               GatewayTrust trust) {
  // Copies what is needed out of the view before the first wait, so the address's characters must
  // live only until this coroutine has started running.
  auto target = target_of(address);
  if (!target) co_return std::move(target).error();
  // The socket keeps this executor for all its later work, so the caller must connect from the
  // strand it wants that work serialised on.
  Executor executor = co_await asio::this_coro::executor;
  Attempt attempt =
      co_await connect_on(executor, std::move(*target), std::move(user_agent), std::move(protocol), std::move(trust));
  if (!attempt.socket) co_return Error(ErrorKind::Failure, std::move(attempt.error));
  co_return std::move(attempt.socket);
}

}  // namespace zp::network
