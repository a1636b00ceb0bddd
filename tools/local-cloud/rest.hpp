#pragma once
// The REST half of the local cloud: the two calls a host makes before it
// joins the gateway, with fault controls, over http or https on loopback;
// and, given a web root, that folder's files under /watch/ (the browser
// peer's page, which must come from the same origin as the REST calls it
// makes). Its log names each request (its path, never its query) and
// whether it carried a known key, never the key or any header value.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zp::local_cloud {

namespace http = boost::beast::http;

struct Reply {
  unsigned status = 200;
  std::string content_type;  // no header when empty
  std::string body;
};

class RestService {
 public:
  static constexpr char kValidatePath[] = "/v1/keys/validate";
  static constexpr char kNextPeerIdPath[] = "/v1/brenk/next";
  static constexpr char kWatchPrefix[] = "/watch/";

  // A key the validation call accepts, with what it answers for it. An
  // unknown key gets 401 with a valid body saying is_valid false.
  void add_key(const std::string &key, unsigned universe, const std::string &org_id);
  // The next id the allocation call hands out; each call counts up by one.
  void set_next_peer_id(std::int64_t next);
  // Serves the files of `folder` under /watch/ (/watch/ itself is its
  // index.html). Only regular files inside it: no "." or ".." segment, no
  // absolute or empty segment, no symbolic link that leads out. Throws
  // std::runtime_error when `folder` is no directory.
  void set_web_root(const std::string &folder);

  // Fault controls, per path, until cleared: answer with exactly `reply`,
  // or close the connection without any answer.
  void set_reply(const std::string &path, Reply reply);
  void set_drop(const std::string &path);
  void clear_faults();

  // "GET /v1/keys/validate key=known" (or unknown, none), one per request.
  std::vector<std::string> log() const;
  std::size_t count(const std::string &path) const;  // requests for `path` so far

  struct Outcome {
    bool drop = false;
    http::response<http::string_body> response;
  };
  Outcome handle(const http::request<http::string_body> &request);

 private:
  http::response<http::string_body> serve_file(const http::request<http::string_body> &request,
                                               std::string_view path) const;

  struct Known {
    unsigned universe;
    std::string org_id;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Known> keys_;
  std::int64_t next_peer_id_ = 1000;
  std::map<std::string, Reply> replies_;
  std::map<std::string, bool> drops_;
  std::vector<std::string> log_;
  std::string web_root_;  // canonical; empty: nothing under /watch/
};

// Serves a RestService on 127.0.0.1, or the given address of a test namespace
// (https when given a TLS context), on the io_context the caller runs. The
// service and context must outlive it.
class RestServer {
 public:
  RestServer(boost::asio::io_context &io, RestService &service, boost::asio::ssl::context *tls,
             std::uint16_t port = 0, const std::string &address = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  // "https://<address>:<port>" (or http).
  std::string origin() const;
  // Stops accepting; connections in progress finish. Call on the io_context.
  void close();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::ip::tcp::acceptor acceptor_;
  RestService &service_;
  boost::asio::ssl::context *tls_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace zp::local_cloud
