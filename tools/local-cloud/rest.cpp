#include "rest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zp::local_cloud {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

http::response<http::string_body> make_response(const http::request<http::string_body> &request, const Reply &reply) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(reply.status);
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.body() = reply.body;
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// The canonical form of an existing path (symbolic links resolved), or
// empty when it does not exist.
std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// %XX escapes decoded; nullopt for a broken escape or a NUL byte.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string content_type(std::string_view path) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".css", "text/css; charset=utf-8"},     {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  for (const auto &[ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

template <typename Stream>
asio::awaitable<void> serve(Stream &stream, RestService &service) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto request = parser.release();
    auto outcome = service.handle(request);
    if (outcome.drop) co_return;  // the socket closes with the coroutine
    co_await http::async_write(stream, outcome.response, asio::use_awaitable);
    if (!request.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_plain(tcp::socket socket, RestService &service) {
  co_await serve(socket, service);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context &tls, RestService &service) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await serve(stream, service);
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

void RestService::add_key(const std::string &key, unsigned universe, const std::string &org_id) {
  std::lock_guard lock(mutex_);
  keys_[key] = Known{universe, org_id};
}

void RestService::set_next_peer_id(std::int64_t next) {
  std::lock_guard lock(mutex_);
  next_peer_id_ = next;
}

void RestService::set_web_root(const std::string &folder) {
  struct stat st {};
  const std::string root = canonical(folder);
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("web root " + folder + " is no directory");
  }
  std::lock_guard lock(mutex_);
  web_root_ = root;
}

http::response<http::string_body> RestService::serve_file(const http::request<http::string_body> &request,
                                                          std::string_view path) const {
  const auto refuse = [&](unsigned status, const char *why) {
    return make_response(request, {status, "text/plain; charset=utf-8", std::string(why) + "\n"});
  };
  if (web_root_.empty()) return refuse(404, "not found");
  if (request.method() != http::verb::get) return refuse(405, "method not allowed");
  const auto decoded = percent_decoded(path.substr(std::strlen(kWatchPrefix)));
  if (!decoded) return refuse(400, "bad path");
  std::string relative = decoded->empty() ? "index.html" : *decoded;
  // Each segment a plain name: nothing that climbs, restarts at the root or
  // means another separator.
  std::size_t start = 0;
  for (;;) {
    const auto end = relative.find('/', start);
    const std::string_view segment =
        std::string_view(relative).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos) {
      return refuse(403, "refused path");
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string file = canonical(web_root_ + "/" + relative);
  if (file.empty()) return refuse(404, "not found");
  // A symbolic link inside the folder may lead anywhere: what it resolves to
  // must still be inside.
  if (!file.starts_with(web_root_ + "/")) return refuse(403, "refused path");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(404, "not found");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in && !in.eof()) return refuse(500, "cannot read");
  auto response = make_response(request, {200, content_type(file), body.str()});
  // The page and its modules change while it is being worked on.
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

void RestService::set_reply(const std::string &path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void RestService::set_drop(const std::string &path) {
  std::lock_guard lock(mutex_);
  drops_[path] = true;
}

void RestService::clear_faults() {
  std::lock_guard lock(mutex_);
  replies_.clear();
  drops_.clear();
}

std::vector<std::string> RestService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t RestService::count(const std::string &path) const {
  std::lock_guard lock(mutex_);
  const std::string prefix = "GET " + path;
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string &line) {
    return line == prefix || line.starts_with(prefix + " ");
  }));
}

RestService::Outcome RestService::handle(const http::request<http::string_body> &request) {
  const std::string path(request.target());
  // The page's query names the API key: it stays out of the log.
  const std::string_view without_query = std::string_view(path).substr(0, path.find('?'));
  std::lock_guard lock(mutex_);

  std::string line = std::string(request.method_string()) + " " + std::string(without_query);
  const Known *known = nullptr;
  if (path == kValidatePath) {
    const auto auth = request[http::field::authorization];
    const std::string_view bearer = "Bearer ";
    if (auth.empty()) {
      line += " key=none";
    } else {
      auto it = auth.starts_with(bearer) ? keys_.find(std::string(auth.substr(bearer.size()))) : keys_.end();
      known = it == keys_.end() ? nullptr : &it->second;
      line += known ? " key=known" : " key=unknown";
    }
  }
  log_.push_back(line);

  if (drops_.count(path) != 0) return Outcome{true, {}};
  if (without_query == "/watch") {
    // Relative module paths need the trailing slash.
    auto response = make_response(request, {301, "text/plain; charset=utf-8", "moved\n"});
    response.set(http::field::location, std::string(kWatchPrefix) + path.substr(without_query.size()));
    return Outcome{false, std::move(response)};
  }
  if (without_query.starts_with(kWatchPrefix)) return Outcome{false, serve_file(request, without_query)};
  if (auto it = replies_.find(path); it != replies_.end()) return Outcome{false, make_response(request, it->second)};
  if (request.method() != http::verb::get) {
    return Outcome{false, make_response(request, {405, "application/json", R"({"error":"method not allowed"})"})};
  }
  if (path == kValidatePath) {
    if (known == nullptr) {
      return Outcome{false,
                     make_response(request, {401, "application/json", R"({"is_valid":false,"universe":0,"org_id":"0"})"})};
    }
    const std::string body = R"({"is_valid":true,"universe":)" + std::to_string(known->universe) +
                             R"(,"org_id":)" + json_text(known->org_id) + "}";
    return Outcome{false, make_response(request, {200, "application/json", body})};
  }
  if (path == kNextPeerIdPath) {
    const std::int64_t id = next_peer_id_++;
    return Outcome{false, make_response(request, {200, "text/plain; charset=utf-8", std::to_string(id)})};
  }
  return Outcome{false, make_response(request, {404, "application/json", R"({"error":"not found"})"})};
}

RestServer::RestServer(asio::io_context &io, RestService &service, asio::ssl::context *tls, std::uint16_t port,
                       const std::string &address)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address(address), port)),
      service_(service),
      tls_(tls),
      address_(address) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
}

std::string RestServer::origin() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return std::string(tls_ ? "https" : "http") + "://" + (v6 ? "[" + address_ + "]" : address_) + ":" +
         std::to_string(port_);
}

void RestServer::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> RestServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) continue;
    // A connection that fails (a client that refuses our certificate, one
    // that hangs up) ends alone; the exception is dropped with it.
    if (tls_ != nullptr) {
      asio::co_spawn(acceptor_.get_executor(), serve_tls(std::move(socket), *tls_, service_), asio::detached);
    } else {
      asio::co_spawn(acceptor_.get_executor(), serve_plain(std::move(socket), service_), asio::detached);
    }
  }
}

}  // namespace zp::local_cloud
