#include "gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <deque>
#include <future>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "models/gateway/peer_hello.hpp"
#include "zp/debug.hpp"

namespace zp::local_cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace models::gateway;

namespace {

// Straight on the socket: no timeouts are set, and Beast's tcp_stream
// would only add to the compile time.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "handshake, <base64url of the PeerHello>"
std::optional<HelloRecord> read_hello(std::string_view header) {
  const auto comma = header.find(',');
  if (comma == std::string_view::npos || trim(header.substr(0, comma)) != "handshake") return std::nullopt;
  auto bytes = base64url_decode(trim(header.substr(comma + 1)));
  if (!bytes) return std::nullopt;
  auto hello = PeerHello::deserialize(*bytes);
  if (!hello.ok() || hello->consumed != bytes->size()) return std::nullopt;
  HelloRecord record;
  record.api_key = std::string(hello->value.api_key);
  record.peer_id = hello->value.peer_id;
  record.external_id = std::string(hello->value.external_id);
  record.protocol_header = std::string(header);
  return record;
}

jorvo::Guid fresh_guid() {
  static std::mt19937_64 engine{std::random_device{}()};
  jorvo::Guid g;
  for (auto &b : g.bytes) b = static_cast<std::uint8_t>(engine());
  return g;
}

jorvo::Date to_date(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return jorvo::Date{jorvo::Date::kUnixEpochTicks + static_cast<std::uint64_t>(ms) * 10'000};
}

std::vector<std::uint8_t> encode(const GatewayDatagram &d) {
  jorvo::Buffer out;
  auto w = d.serialize_into(out);
  if (!w.ok()) throw std::runtime_error("cannot encode datagram: " + jorvo::to_string(w.error()));
  return {out.begin(), out.end()};
}

}  // namespace

struct Gateway::Out {
  enum class Kind { Binary, Text, Fragment, Close, Drop } kind;
  std::vector<std::uint8_t> bytes;
  std::string text;
  bool last = true;
};

struct Gateway::Session {
  virtual ~Session() = default;
  // On the gateway's thread only.
  virtual void enqueue(Out out) = 0;
  std::uint64_t peer_id = 0;
  std::string external_id;
  std::uint32_t next_sync_key = 0;
};

template <typename Ws>
struct Gateway::SessionOf final : Session, std::enable_shared_from_this<SessionOf<Ws>> {
  template <typename... A>
  explicit SessionOf(A &&...args) : ws(std::forward<A>(args)...) {}

  void enqueue(Out out) override {
    // Messages wait while a fragmented one is open: their frames must not
    // land between its fragments.
    if (out.kind == Out::Kind::Fragment) {
      fragment_open = !out.last;
      outbox.push_back(std::move(out));
      if (!fragment_open) {
        for (auto &h : held) outbox.push_back(std::move(h));
        held.clear();
      }
    } else if (fragment_open && (out.kind == Out::Kind::Binary || out.kind == Out::Kind::Text)) {
      held.push_back(std::move(out));
    } else {
      outbox.push_back(std::move(out));
    }
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<SessionOf> self) {
    while (!self->outbox.empty()) {
      Out out = std::move(self->outbox.front());
      self->outbox.pop_front();
      try {
        switch (out.kind) {
          case Out::Kind::Binary:
            self->ws.binary(true);
            co_await self->ws.async_write(asio::buffer(out.bytes), asio::use_awaitable);
            break;
          case Out::Kind::Text:
            self->ws.text(true);
            co_await self->ws.async_write(asio::buffer(out.text), asio::use_awaitable);
            break;
          case Out::Kind::Fragment:
            self->ws.binary(true);
            co_await self->ws.async_write_some(out.last, asio::buffer(out.bytes), asio::use_awaitable);
            break;
          case Out::Kind::Close:
            co_await self->ws.async_close(websocket::close_code::normal, asio::use_awaitable);
            break;
          case Out::Kind::Drop: {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws).close(ignored);
            break;
          }
        }
      } catch (const std::exception &) {
        // The peer went away; what is left is dropped with the session.
      }
    }
    self->writing = false;
  }

  Ws ws;
  std::deque<Out> outbox;
  std::deque<Out> held;
  bool fragment_open = false;
  bool writing = false;
};

struct Gateway::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // On the gateway's thread; read elsewhere under the gateway's lock.
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> registry;
  std::uint32_t gateway_sync_key = 0;
  bool echo_handshake = true;
};

Gateway::Gateway(GatewayOptions options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  impl_->echo_handshake = options_.echo_handshake;
  if (options_.tls) {
    const TestPki pki = options_.pki ? *options_.pki : make_test_pki(options_.tls_names);
    ca_pem_ = pki.ca_cert_pem;
    impl_->tls.use_certificate_chain(asio::buffer(pki.leaf_cert_pem));
    impl_->tls.use_private_key(asio::buffer(pki.leaf_key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  run_acceptor();
  thread_ = std::thread([this] { impl_->io.run(); });
}

Gateway::~Gateway() {
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::lock_guard lock(mutex_);
    for (auto &[id, s] : impl_->registry) s->enqueue(Out{Out::Kind::Drop});
    impl_->registry.clear();
  });
  // Sessions end once their sockets are closed; then the loop runs dry.
  impl_->io.stop();
  thread_.join();
}

std::string Gateway::url() const {
  if (options_.tls) return fmt::format("wss://{}:{}/", options_.tls_names.front(), port_);
  return fmt::format("ws://{}:{}/", options_.address, port_);
}

void Gateway::set_refuse_handshakes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_handshakes_ = refuse;
}

void Gateway::set_echo_handshake(bool echo) {
  asio::post(impl_->io, [this, echo] { impl_->echo_handshake = echo; });
}

std::vector<HelloRecord> Gateway::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}
std::vector<DatagramRecord> Gateway::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}
std::vector<std::string> Gateway::log_lines() const {
  std::lock_guard lock(mutex_);
  return log_lines_;
}
std::size_t Gateway::upgrades() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}
std::size_t Gateway::refused_handshakes() const {
  std::lock_guard lock(mutex_);
  return refused_;
}
bool Gateway::connected(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  return impl_->registry.contains(peer_id);
}

bool Gateway::wait_until(const std::function<bool(const Gateway &)> &done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    const std::size_t seen = version_;
    lock.unlock();
    if (done(*this)) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      lock.unlock();
      return done(*this);
    }
  }
}

bool Gateway::wait_for_datagrams_from_peers(std::size_t n) const {
  return wait_until([n](const Gateway &g) {
    std::size_t count = 0;
    for (const auto &d : g.datagrams())
      if (d.direction == DatagramRecord::Direction::FromPeer) ++count;
    return count >= n;
  });
}

void Gateway::changed() {
  ++version_;
  changed_.notify_all();
}

void Gateway::log(std::string line) {
  if (options_.log_sink) options_.log_sink(line);
  std::lock_guard lock(mutex_);
  log_lines_.push_back(std::move(line));
  changed();
}

bool Gateway::post_out(std::uint64_t peer_id, Out out) {
  std::promise<bool> sent;
  auto result = sent.get_future();
  asio::post(impl_->io, [&, out = std::move(out)]() mutable {
    auto it = impl_->registry.find(peer_id);
    if (it == impl_->registry.end()) {
      sent.set_value(false);
      return;
    }
    it->second->enqueue(std::move(out));
    sent.set_value(true);
  });
  return result.get();
}

bool Gateway::send(std::uint64_t peer_id, const GatewayDatagram &datagram) {
  std::promise<bool> sent;
  auto result = sent.get_future();
  auto bytes = encode(datagram);
  asio::post(impl_->io, [&, bytes = std::move(bytes)]() mutable {
    auto it = impl_->registry.find(peer_id);
    if (it == impl_->registry.end()) {
      sent.set_value(false);
      return;
    }
    auto d = GatewayDatagram::deserialize(bytes);
    deliver(it->second, d->value);
    sent.set_value(true);
  });
  return result.get();
}

bool Gateway::send_binary(std::uint64_t peer_id, std::vector<std::uint8_t> bytes) {
  log(fmt::format("fault: {} raw bytes to peer {}", bytes.size(), peer_id));
  return post_out(peer_id, Out{Out::Kind::Binary, std::move(bytes)});
}
bool Gateway::send_text(std::uint64_t peer_id, std::string text) {
  log(fmt::format("fault: text frame to peer {}", peer_id));
  return post_out(peer_id, Out{Out::Kind::Text, {}, std::move(text)});
}
bool Gateway::send_fragment(std::uint64_t peer_id, std::vector<std::uint8_t> bytes, bool last) {
  log(fmt::format("fault: {} fragment of {} bytes to peer {}", last ? "last" : "first", bytes.size(), peer_id));
  return post_out(peer_id, Out{Out::Kind::Fragment, std::move(bytes), {}, last});
}
bool Gateway::send_close(std::uint64_t peer_id) {
  log(fmt::format("fault: close frame to peer {}", peer_id));
  return post_out(peer_id, Out{Out::Kind::Close});
}
bool Gateway::send_fatal_alert(std::uint64_t peer_id, AlertDescription description) {
  log(fmt::format("fault: fatal alert to peer {}", peer_id));
  return send(peer_id, GatewayDatagram{{0}, {GatewayAlert{AlertLevel::Fatal, description}}});
}
bool Gateway::drop_tcp(std::uint64_t peer_id) {
  log(fmt::format("fault: dropping the TCP connection of peer {}", peer_id));
  return post_out(peer_id, Out{Out::Kind::Drop});
}

void Gateway::deliver(const std::shared_ptr<Session> &to, const GatewayDatagram &datagram) {
  auto bytes = encode(datagram);
  std::string debug = zp::debug_string(datagram);
  log(fmt::format("gateway -> peer {}: {}", to->peer_id, debug));
  {
    std::lock_guard lock(mutex_);
    datagrams_.push_back({DatagramRecord::Direction::ToPeer, to->peer_id, bytes, std::move(debug)});
    changed();
  }
  to->enqueue(Out{Out::Kind::Binary, std::move(bytes)});
}

void Gateway::on_datagram(const std::shared_ptr<Session> &from, std::vector<std::uint8_t> bytes) {
  auto decoded = GatewayDatagram::deserialize(bytes);
  std::string debug = decoded.ok() ? zp::debug_string(decoded->value)
                                   : "undecodable (" + jorvo::to_string(decoded.error()) + ")";
  log(fmt::format("peer {} -> gateway: {}", from->peer_id, debug));
  {
    std::lock_guard lock(mutex_);
    datagrams_.push_back({DatagramRecord::Direction::FromPeer, from->peer_id, bytes, debug});
    changed();
  }
  if (!decoded.ok()) return;
  const GatewayDatagram &d = decoded->value;
  auto target_of = [&](std::uint64_t id) -> std::shared_ptr<Session> {
    auto it = impl_->registry.find(id);
    return it == impl_->registry.end() ? nullptr : it->second;
  };
  auto gone_away = [&] {
    deliver(from, GatewayDatagram{{d.header.sync_key}, {GatewayAlert{AlertLevel::Warning, AlertDescription::PeerGoneAway}}});
  };

  if (const auto *request = std::get_if<GatewayRequest>(&d.body.value)) {
    const auto *init = std::get_if<InitConnectionRequest>(&request->body.value);
    if (init == nullptr) return;
    auto target = target_of(init->target_peer_id);
    if (!target) return gone_away();
    const ConnectionRequest forwarded{from->peer_id, from->external_id, init->desired_transport, fresh_guid(),
                                      to_date(options_.now() + options_.request_lifetime)};
    deliver(target, GatewayDatagram{{target->next_sync_key++}, {GatewayForwardable{target->peer_id, {forwarded}}}});
    return;
  }
  if (const auto *forwardable = std::get_if<GatewayForwardable>(&d.body.value)) {
    // A sender may only speak for itself.
    const std::optional<std::uint64_t> claimed = std::visit(
        [](const auto &body) -> std::optional<std::uint64_t> {
          if constexpr (requires { body.source_peer_id; }) return body.source_peer_id;
          return std::nullopt;
        },
        forwardable->body.value);
    if (claimed && *claimed != from->peer_id) {
      log(fmt::format("refused forwardable: peer {} claims to be peer {}", from->peer_id, *claimed));
      return;
    }
    auto target = target_of(forwardable->target_peer_id);
    if (!target) return gone_away();
    deliver(target, d);
  }
}

void Gateway::run_acceptor() {
  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket socket(impl_->io);
          try {
            co_await impl_->acceptor.async_accept(socket, asio::use_awaitable);
          } catch (const std::exception &) {
            co_return;  // closed
          }
          if (options_.tls) {
            serve(std::make_shared<SessionOf<TlsWs>>(std::move(socket), impl_->tls));
          } else {
            serve(std::make_shared<SessionOf<PlainWs>>(std::move(socket)));
          }
        }
      },
      asio::detached);
}

template <typename Ws>
void Gateway::serve(std::shared_ptr<SessionOf<Ws>> session) {
  asio::co_spawn(
      impl_->io,
      [this, session]() -> asio::awaitable<void> {
        auto &ws = session->ws;
        bool registered = false;
        try {
          if constexpr (std::is_same_v<Ws, TlsWs>) {
            co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
          }
          beast::flat_buffer buffer;
          http::request<http::string_body> request;
          co_await http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
          bool refuse = false;
          {
            std::lock_guard lock(mutex_);
            refuse = refuse_handshakes_;
          }
          std::optional<HelloRecord> hello;
          if (!refuse && websocket::is_upgrade(request)) {
            hello = read_hello(request[http::field::sec_websocket_protocol]);
          }
          if (!hello) {
            log(refuse ? "refused a handshake (fault control)" : "refused a handshake without a valid PeerHello");
            {
              std::lock_guard lock(mutex_);
              ++refused_;
              changed();
            }
            http::response<http::string_body> response{http::status::forbidden, request.version()};
            response.set(http::field::connection, "close");
            response.body() = "refused";
            response.prepare_payload();
            co_await http::async_write(ws.next_layer(), response, asio::use_awaitable);
            beast::error_code ignored;
            beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
          }
          hello->user_agent = std::string(request[http::field::user_agent]);
          const bool echo = impl_->echo_handshake;
          ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type &response) {
            if (echo) response.set(http::field::sec_websocket_protocol, "handshake");
          }));
          co_await ws.async_accept(request, asio::use_awaitable);

          session->peer_id = hello->peer_id;
          session->external_id = hello->external_id;
          log(fmt::format("hello from peer {} (external id \"{}\", user agent \"{}\")", hello->peer_id,
                          hello->external_id, hello->user_agent));
          {
            std::lock_guard lock(mutex_);
            impl_->registry[hello->peer_id] = session;
            registered = true;
            hellos_.push_back(std::move(*hello));
            ++upgrades_;
            changed();
          }
          for (;;) {
            beast::flat_buffer message;
            co_await ws.async_read(message, asio::use_awaitable);
            if (ws.got_text()) {
              log(fmt::format("peer {} sent a text frame: {}", session->peer_id, beast::buffers_to_string(message.data())));
              continue;
            }
            const auto data = message.data();
            const auto *p = static_cast<const std::uint8_t *>(data.data());
            on_datagram(session, std::vector<std::uint8_t>(p, p + data.size()));
          }
        } catch (const std::exception &e) {
          log(fmt::format("connection of peer {} ended: {}", session->peer_id, e.what()));
        }
        if (registered) {
          std::lock_guard lock(mutex_);
          auto it = impl_->registry.find(session->peer_id);
          if (it != impl_->registry.end() && it->second == session) impl_->registry.erase(it);
          changed();
        }
      },
      asio::detached);
}

}  // namespace zp::local_cloud
