// The local cloud: the service's REST API on loopback for tests and the demo.
//
//   local-cloud [--plain] [--port N] [--ca-file PATH] [--key KEY=UNIVERSE:ORG]...
//
// https by default, with a CA made at start-up and written to --ca-file
// (default local-cloud-ca.pem) for the host's ZP_EXTRA_CA_FILE. Prints
// "rest <origin>" (and "ca <path>") once listening; runs until SIGINT or
// SIGTERM, then prints the request log.
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "rest.hpp"
#include "tls.hpp"

namespace {

int usage() {
  std::cerr << "usage: local-cloud [--plain] [--port N] [--ca-file PATH] [--key KEY=UNIVERSE:ORG]...\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace zp::local_cloud;
  bool plain = false;
  unsigned long port = 0;
  std::string ca_file = "local-cloud-ca.pem";
  RestService service;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool has_value = i + 1 < argc;
      if (arg == "--plain") {
        plain = true;
      } else if (arg == "--port" && has_value) {
        port = std::stoul(argv[++i]);
        if (port > 65535) return usage();
      } else if (arg == "--ca-file" && has_value) {
        ca_file = argv[++i];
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

    boost::asio::io_context io;
    std::unique_ptr<boost::asio::ssl::context> tls;
    if (!plain) {
      const TestPki pki = make_test_pki({"localhost", "127.0.0.1"});
      write_file(ca_file, pki.ca_cert_pem);
      tls = std::make_unique<boost::asio::ssl::context>(server_context(pki));
    }
    RestServer rest(io, service, tls.get(), static_cast<std::uint16_t>(port));
    std::cout << "rest " << rest.origin() << "\n";
    if (!plain) std::cout << "ca " << ca_file << "\n";
    std::cout << std::flush;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
    io.run();
    for (const auto &line : service.log()) std::cout << line << "\n";
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "local-cloud: " << e.what() << "\n";
    return 1;
  }
}
