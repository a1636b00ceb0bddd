#include "cloud.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <stdexcept>
#include <variant>

namespace zp::test_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using models::gateway::GatewayBody;
using models::gateway::GatewayDatagram;

Endpoint parse_endpoint(const std::string &url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw std::invalid_argument("not an address: " + url);
  const std::string scheme = url.substr(0, scheme_end);
  Endpoint e;
  if (scheme == "https" || scheme == "wss") e.tls = true;
  else if (scheme != "http" && scheme != "ws") throw std::invalid_argument("unsupported scheme: " + url);
  std::string rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash != std::string::npos) {
    e.target = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  // "[v6]:port" or "host:port"
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad host: " + url);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("no host: " + url);
  e.host = host;
  e.port = port.empty() ? (e.tls ? "443" : "80") : port;
  return e;
}

std::shared_ptr<ssl::context> client_tls(const std::string &ca_file) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!ca_file.empty()) tls->load_verify_file(ca_file);
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

namespace {

asio::awaitable<tcp::socket> connect_tcp(const Endpoint &e) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // Numeric addresses and names from the hosts file only: no lookups leave the machine.
  const auto results = co_await resolver.async_resolve(e.host, e.port, tcp::resolver::numeric_service,
                                                       asio::use_awaitable);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, results, asio::use_awaitable);
  co_return socket;
}

template <typename Stream>
void verify_name(Stream &stream, const std::string &host) {
  stream.set_verify_callback(ssl::host_name_verification(host));
  // Server name indication only for names, never for addresses.
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
}

template <typename Stream>
asio::awaitable<HttpAnswer> exchange(Stream &stream, const Endpoint &origin, const std::string &path,
                                     const std::string &bearer) {
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, origin.host);
  request.set(http::field::accept, "application/json");
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + bearer);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return HttpAnswer{response.result_int(), response.body()};
}

// Straight on the socket: no timeouts are set, and Beast's tcp_stream
// would only add to the compile time.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

asio::awaitable<HttpAnswer> http_get(const Endpoint &origin, const std::string &path, const std::string &bearer,
                                     ssl::context &tls) {
  tcp::socket socket = co_await connect_tcp(origin);
  if (!origin.tls) {
    co_return co_await exchange(socket, origin, path, bearer);
  }
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  verify_name(stream, origin.host);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, origin, path, bearer);
}

struct GatewayLink::Impl {
  asio::io_context &io;
  std::shared_ptr<ssl::context> tls;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> outbox;
  bool writing = false;
  std::uint32_t next_sync_key = 0;
  OnDatagram on_datagram;
  std::function<void(const std::string &)> on_closed;
  OnWritten on_written;
  bool closed = false;

  void close(const std::string &why) {
    if (closed) return;
    closed = true;
    if (on_closed) on_closed(why);
  }
};

GatewayLink::GatewayLink(asio::io_context &io, std::shared_ptr<ssl::context> tls)
    : impl_(std::make_unique<Impl>(Impl{io, std::move(tls), {}, {}, false, 0, {}, {}, {}, false})) {}

GatewayLink::~GatewayLink() = default;

asio::awaitable<void> GatewayLink::join(const Endpoint &gateway, const std::string &protocol_header,
                                        const std::string &user_agent) {
  tcp::socket socket = co_await connect_tcp(gateway);
  auto decorate = [protocol_header, user_agent](websocket::request_type &request) {
    request.set(http::field::sec_websocket_protocol, protocol_header);
    request.set(http::field::user_agent, user_agent);
  };
  const std::string host = gateway.host + ":" + gateway.port;
  if (gateway.tls) {
    auto ws = std::make_unique<TlsWs>(std::move(socket), *impl_->tls);
    verify_name(ws->next_layer(), gateway.host);
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    ws->set_option(websocket::stream_base::decorator(decorate));
    co_await ws->async_handshake(host, gateway.target, asio::use_awaitable);
    ws->binary(true);
    impl_->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(std::move(socket));
    ws->set_option(websocket::stream_base::decorator(decorate));
    co_await ws->async_handshake(host, gateway.target, asio::use_awaitable);
    ws->binary(true);
    impl_->ws = std::move(ws);
  }
}

namespace {

template <typename Ws>
asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<GatewayLink> keep, Ws &ws,
                                std::function<void(std::vector<std::uint8_t>)> deliver,
                                std::function<void(const std::string &)> closed) {
  try {
    for (;;) {
      beast::flat_buffer message;
      co_await ws.async_read(message, asio::use_awaitable);
      if (!ws.got_binary()) continue;
      const auto data = message.data();
      const auto *p = static_cast<const std::uint8_t *>(data.data());
      deliver(std::vector<std::uint8_t>(p, p + data.size()));
    }
  } catch (const std::exception &e) {
    closed(e.what());
  }
}

}  // namespace

void GatewayLink::start(OnDatagram on_datagram, std::function<void(const std::string &)> on_closed,
                        OnWritten on_written) {
  impl_->on_datagram = std::move(on_datagram);
  impl_->on_closed = std::move(on_closed);
  impl_->on_written = std::move(on_written);
  auto self = shared_from_this();
  Impl *impl = impl_.get();
  auto deliver = [impl](std::vector<std::uint8_t> bytes) {
    // Views in the decoded datagram point into `bytes`, alive for the call.
    auto decoded = GatewayDatagram::deserialize(bytes);
    if (!decoded.ok()) return;
    if (impl->on_datagram) impl->on_datagram(decoded->value);
  };
  auto closed = [impl](const std::string &why) { impl->close(why); };
  std::visit(
      [&](auto &ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          asio::co_spawn(impl_->io, read_loop(self, *ws, deliver, closed), asio::detached);
        }
      },
      impl_->ws);
}

namespace {

template <typename Ws>
asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<GatewayLink> keep, Ws &ws,
                                 std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> &outbox,
                                 bool &writing, GatewayLink::OnWritten on_written,
                                 std::function<void(const std::string &)> closed) {
  try {
    while (!outbox.empty()) {
      auto [key, bytes] = std::move(outbox.front());
      outbox.pop_front();
      co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
      if (on_written) on_written(key);
    }
  } catch (const std::exception &e) {
    closed(e.what());
  }
  writing = false;
}

}  // namespace

std::uint32_t GatewayLink::send(GatewayBody body) {
  const std::uint32_t key = impl_->next_sync_key++;
  GatewayDatagram datagram{{key}, std::move(body)};
  jorvo::Buffer out;
  if (!datagram.serialize_into(out).ok()) throw std::runtime_error("cannot encode a gateway datagram");
  impl_->outbox.emplace_back(key, std::vector<std::uint8_t>(out.begin(), out.end()));
  if (impl_->writing) return key;
  impl_->writing = true;
  auto self = shared_from_this();
  Impl *impl = impl_.get();
  auto closed = [impl](const std::string &why) { impl->close(why); };
  std::visit(
      [&](auto &ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          asio::co_spawn(impl_->io, write_loop(self, *ws, impl_->outbox, impl_->writing, impl_->on_written, closed),
                         asio::detached);
        }
      },
      impl_->ws);
  return key;
}

}  // namespace zp::test_peer
