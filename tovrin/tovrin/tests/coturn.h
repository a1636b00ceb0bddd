// coturn (turnserver --stun-only) in namespace B, and a binding request
// against it from namespace A.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "address.h"
#include "netns_support.h"
#include "stun.h"
#include "tovrin.h"

class CoturnServer {
 public:
  static bool installed() { return access("/usr/bin/turnserver", X_OK) == 0; }
  // Listens on port 3478 of both of B's addresses.
  CoturnServer() : pidfile_("/tmp/zephane-turn-" + std::to_string(getpid()) + ".pid") {
    server_ = std::make_unique<netns::Process>(std::vector<std::string>{
        "ip", "netns", "exec", netns::env("NETNS_B"), "turnserver", "-n", "--stun-only", "--listening-ip",
        netns::b_ipv4(), "--listening-ip", netns::b_ipv6(), "--listening-port", "3478", "--no-cli", "--no-tls",
        "--no-dtls", "--no-rfc5780", "--simple-log", "--log-file", "stdout", "--pidfile", pidfile_});
  }
  ~CoturnServer() {
    server_.reset();
    unlink(pidfile_.c_str());
  }
  bool started() const { return server_->started(); }

 private:
  std::string pidfile_;
  std::unique_ptr<netns::Process> server_;
};

// Sends binding requests from fd (retransmitting, as STUN clients do, until
// the server is up) and returns the decoded answer.
inline bool stun_binding(int fd, const tovrin_address_t &server_address, tovrin_stun_message_t *answer) {
  tovrin_stun_message_t req;
  std::memset(&req, 0, sizeof(req));
  req.msg_class = STUN_CLASS_REQUEST;
  req.msg_method = STUN_METHOD_BINDING;
  tovrinRand(req.transaction_id, 12);
  uint8_t out[STUN_MAX_MESSAGE];
  int n = stun_write(out, &req);
  if (n <= 0) return false;
  sockaddr_storage ss;
  unsigned len = 0;
  tovrin_address_to_sockaddr(server_address.family, &server_address, &ss, &len);
  for (int attempt = 0; attempt < 100; attempt++) {
    sendto(fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&ss), len);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t in[2048];
    ssize_t got = recv(fd, in, sizeof(in), 0);
    if (got <= 0) continue;
    if (stun_read(in, static_cast<size_t>(got), answer) <= 0) return false;
    return std::memcmp(answer->transaction_id, req.transaction_id, 12) == 0;
  }
  return false;
}

// True once the server answers a binding request on its IPv4 address.
inline bool coturn_answers() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  tovrin_address_t server;
  tovrin_address_parse(&server, 0, (netns::b_ipv4() + ":3478").c_str());
  tovrin_stun_message_t answer;
  bool ok = stun_binding(fd, server, &answer) && answer.msg_class == STUN_CLASS_SUCCESS;
  close(fd);
  return ok;
}
