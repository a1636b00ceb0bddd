// The local cloud: the service's REST API and its signalling gateway on
// loopback, for tests and the demo.
//
//   local-cloud [--plain] [--address IP] [--port N] [--gateway-port N]
//               [--no-echo] [--ca-file PATH] [--key KEY=UNIVERSE:ORG]...
//               [--web-root PATH]
//
// https and wss by default, both with one CA made at start-up and written to
// --ca-file (default local-cloud-ca.pem) for the host's ZP_EXTRA_CA_FILE.
// --address listens on that address instead of 127.0.0.1 (a test
// namespace's own, never a public one); the certificate then names it and
// the gateway URL uses it. --web-root serves that folder (the browser peer,
// tools/web-peer) under /watch/ of the REST origin.
// Prints "rest <origin>", "gateway <url>" (and "ca <path>" and "spki
// <base64>", the SHA-256 of the server key's SubjectPublicKeyInfo for
// Chromium's --ignore-certificate-errors-spki-list; with --web-root also
// "web <origin>/watch/") once listening, then every gateway datagram. Takes gateway fault controls on standard
// input, one per line:
//   close <peer> | text <peer> <text> | garbage <peer> | fatal <peer> |
//   drop <peer> | refuse on|off | echo on|off
// Runs until SIGINT or SIGTERM, then prints the REST request log.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "gateway.hpp"
#include "rest.hpp"
#include "tls.hpp"

namespace {

using namespace zp::local_cloud;

int usage() {
  std::cerr << "usage: local-cloud [--plain] [--address IP] [--port N] [--gateway-port N] [--no-echo] [--ca-file PATH]"
               " [--key KEY=UNIVERSE:ORG]... [--web-root PATH]\n";
  return 2;
}

std::mutex out_mutex;  // the gateway logs from its own thread

void say(const std::string &line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::string control(Gateway &gateway, const std::string &line) {
  std::istringstream in(line);
  std::string command;
  std::uint64_t peer = 0;
  in >> command;
  if (command.empty()) return {};
  if (command == "refuse" || command == "echo") {
    std::string value;
    in >> value;
    if (command == "refuse") gateway.set_refuse_handshakes(value == "on");
    else gateway.set_echo_handshake(value == "on");
    return {};
  }
  if (!(in >> peer)) return "unknown command: " + line;
  bool ok = true;
  if (command == "close") ok = gateway.send_close(peer);
  else if (command == "fatal") ok = gateway.send_fatal_alert(peer);
  else if (command == "drop") ok = gateway.drop_tcp(peer);
  else if (command == "garbage") ok = gateway.send_binary(peer, {0xde, 0xad, 0xbe, 0xef});
  else if (command == "text") {
    std::string text;
    std::getline(in >> std::ws, text);
    ok = gateway.send_text(peer, text);
  } else {
    return "unknown command: " + command;
  }
  return ok ? std::string() : "peer " + std::to_string(peer) + " is not connected";
}

// Reads control lines until end of input; the servers keep running after.
struct Controls {
  Controls(boost::asio::posix::stream_descriptor input, Gateway &g) : in(std::move(input)), gateway(g) {}
  boost::asio::posix::stream_descriptor in;
  boost::asio::streambuf buffer;
  Gateway &gateway;

  void next() {
    boost::asio::async_read_until(in, buffer, '\n', [this](const boost::system::error_code &ec, std::size_t n) {
      if (ec) return;
      std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      line.pop_back();
      if (const auto reply = control(gateway, line); !reply.empty()) say(reply);
      next();
    });
  }
};

}  // namespace

int main(int argc, char **argv) {
  bool plain = false;
  unsigned long port = 0, gateway_port = 0;
  std::string ca_file = "local-cloud-ca.pem";
  std::string address = "127.0.0.1";
  std::string web_root;
  RestService service;
  GatewayOptions gateway_options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool has_value = i + 1 < argc;
      if (arg == "--plain") {
        plain = true;
      } else if (arg == "--no-echo") {
        gateway_options.echo_handshake = false;
      } else if ((arg == "--port" || arg == "--gateway-port") && has_value) {
        (arg == "--port" ? port : gateway_port) = std::stoul(argv[++i]);
        if (port > 65535 || gateway_port > 65535) return usage();
      } else if (arg == "--address" && has_value) {
        address = argv[++i];
      } else if (arg == "--ca-file" && has_value) {
        ca_file = argv[++i];
      } else if (arg == "--web-root" && has_value) {
        web_root = argv[++i];
      } else if (arg == "--key" && has_value) {
        const std::string spec = argv[++i];
        const auto eq = spec.rfind('='), colon = spec.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) return usage();
        service.add_key(spec.substr(0, eq), static_cast<unsigned>(std::stoul(spec.substr(eq + 1, colon - eq - 1))),
                        spec.substr(colon + 1));
      } else {
        return usage();
      }
    }

    if (!web_root.empty()) service.set_web_root(web_root);

    boost::asio::io_context io;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::string spki;
    if (!plain) {
      // One CA for both halves, so the host trusts a single file.
      std::vector<std::string> names{"localhost", "127.0.0.1"};
      if (address != "127.0.0.1") names.insert(names.begin(), address);
      const TestPki pki = make_test_pki(names);
      write_file(ca_file, pki.ca_cert_pem);
      tls = std::make_unique<boost::asio::ssl::context>(server_context(pki));
      spki = spki_sha256_base64(pki);
      gateway_options.tls = true;
      gateway_options.pki = pki;
      if (address != "127.0.0.1") gateway_options.tls_names = {address};
    }
    gateway_options.port = static_cast<std::uint16_t>(gateway_port);
    gateway_options.address = address;
    gateway_options.log_sink = say;
    RestServer rest(io, service, tls.get(), static_cast<std::uint16_t>(port), address);
    Gateway gateway(gateway_options);
    say("rest " + rest.origin());
    say("gateway " + gateway.url());
    if (!plain) say("ca " + ca_file);
    if (!plain) say("spki " + spki);
    if (!web_root.empty()) say("web " + rest.origin() + RestService::kWatchPrefix);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
    std::unique_ptr<Controls> controls;
    boost::system::error_code ec;
    boost::asio::posix::stream_descriptor in(io);
    // A regular file or /dev/null cannot be waited on; then there are no controls.
    const int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) in.assign(fd, ec);
    if (fd >= 0 && ec) ::close(fd);
    if (fd >= 0 && !ec) {
      controls = std::make_unique<Controls>(std::move(in), gateway);
      controls->next();
    }
    io.run();
    for (const auto &line : service.log()) say(line);
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "local-cloud: " << e.what() << "\n";
    return 1;
  }
}
