// Pion as an independent WebRTC peer in namespace B: a Go program
// (tests/netns/pion, built with the tests) that speaks the node peers' JSON
// lines, with options for how it gathers and signals its candidates.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "node_peer.h"

namespace peers {

struct PionOptions {
  bool mdns = false;      // host candidates named by mDNS (.local)
  bool loopback = false;  // its loopback candidate too, signalled first
  bool trickle = true;    // else every candidate in the description, then end-of-candidates
};

// Empty when the Pion peer has been built, else what is missing.
inline std::string pion_missing() {
  if (access(ZEPHANE_PION_PEER, X_OK) == 0) return "";
  return "the Pion peer (build target netns_pion_peer; needs golang-go and golang-github-pion-webrtc.v3-dev)";
}

class PionPeer : public ProgramPeer {
 public:
  PionPeer(Role role, const PionOptions &options, Inbox &inbox)
      : ProgramPeer("pion", argv(role, options), inbox) {}

 private:
  static std::vector<std::string> argv(Role role, const PionOptions &o) {
    std::vector<std::string> a = {ZEPHANE_PION_PEER};
    if (o.mdns) a.push_back("-mdns");
    if (o.loopback) a.push_back("-loopback");
    if (!o.trickle) a.push_back("-no-trickle");
    a.push_back(role == Role::Offer ? "offer" : "answer");
    return in_b(std::move(a));
  }
};

}  // namespace peers
