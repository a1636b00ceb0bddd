// The local test cloud's gateway on its own: prints every datagram and takes
// fault controls on standard input, one per line:
//   close <peer> | text <peer> <text> | garbage <peer> | fatal <peer> |
//   drop <peer> | refuse on|off | echo on|off
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "gateway.hpp"

int main(int argc, char **argv) {
  zp::local_cloud::GatewayOptions options;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--no-echo") {
      options.echo_handshake = false;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--tls] [--no-echo] [--port N] [--ca-out FILE]\n";
      return 2;
    }
  }
  options.log_sink = [](const std::string &line) { std::printf("%s\n", line.c_str()), std::fflush(stdout); };
  zp::local_cloud::Gateway gateway(options);
  if (!ca_out.empty()) std::ofstream(ca_out) << gateway.ca_pem();
  std::printf("gateway listening at %s\n", gateway.url().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::uint64_t peer = 0;
    in >> command;
    bool ok = true;
    if (command == "refuse" || command == "echo") {
      std::string value;
      in >> value;
      if (command == "refuse") gateway.set_refuse_handshakes(value == "on");
      else gateway.set_echo_handshake(value == "on");
    } else if (in >> peer) {
      if (command == "close") ok = gateway.send_close(peer);
      else if (command == "fatal") ok = gateway.send_fatal_alert(peer);
      else if (command == "drop") ok = gateway.drop_tcp(peer);
      else if (command == "garbage") ok = gateway.send_binary(peer, {0xde, 0xad, 0xbe, 0xef});
      else if (command == "text") {
        std::string text;
        std::getline(in >> std::ws, text);
        ok = gateway.send_text(peer, text);
      } else {
        std::printf("unknown command: %s\n", command.c_str());
      }
    } else {
      std::printf("unknown command: %s\n", line.c_str());
    }
    if (!ok) std::printf("peer %llu is not connected\n", static_cast<unsigned long long>(peer));
    std::fflush(stdout);
  }
  return 0;
}
