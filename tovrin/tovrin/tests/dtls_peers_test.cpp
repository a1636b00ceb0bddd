// DTLS with independent stacks in namespace B (headless Chromium and werift,
// driven as in the ICE tests through node_peer.h): after ICE both ends finish
// the handshake, each having checked the other's fingerprint.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "connection.h"
#include "dtls.h"
#include "netns_support.h"
#include "node_peer.h"
#include "test_support.h"

namespace {

using peers::Kind;
using peers::NodePeer;
using peers::Role;

struct DtlsPeers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

std::string fingerprint_of(const std::string &sdp) {
  const std::string key = "a=fingerprint:sha-256 ";
  size_t at = sdp.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// Reads the inbox on after ICE until our connection (DTLS included) is
// connected and the peer's DTLS transport is; the reason when one fails or
// nothing comes.
std::string wait_connected(peers::Inbox &inbox, const peers::Outcome &relayed, const std::string &peer) {
  bool ours = false, theirs = false;
  std::string seen;
  auto note = [&](const std::string &s) {
    if (s == "ours: connected") ours = true;
    if (s == peer + ": dtls connected") theirs = true;
    seen += " [" + s + "]";
    return s == "ours: failed" || s == peer + ": failed" || s == peer + ": dtls failed";
  };
  // The relay may have taken some of them already.
  for (const std::string &s : relayed.connection_states)
    if (note(s)) return s + " after" + seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a safety net
  while (!(ours && theirs)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<peers::Message> m = left.count() > 0 ? inbox.pop(static_cast<int>(left.count())) : std::nullopt;
    if (!m) return "time-out after" + seen;
    std::string from = m->value("from", ""), type = m->value("type", ""), state = m->value("state", "");
    if (type == "connection-state" && note(from + ": " + state)) return from + " failed after" + seen;
    if (type == "dtls-state" && note(from + ": dtls " + state)) return from + " DTLS failed after" + seen;
    if (type == "exit" || (type == "error" && m->value("step", "") != "candidate")) return from + ": " + m->dump();
  }
  return "";
}

std::string log_text(LogCapture &log) {
  std::string text;
  for (auto &[level, line] : log.lines()) text += "  " + std::to_string(level) + " " + line + "\n";
  return text;
}

}  // namespace

TEST_F(DtlsPeers, HandshakeWithIndependentStacksInBothOfferDirections) {
  struct Case {
    Kind kind;
    Role ours;
  };
  for (const Case &c : {Case{Kind::Werift, Role::Offer}, Case{Kind::Werift, Role::Answer},
                        Case{Kind::Chromium, Role::Offer}, Case{Kind::Chromium, Role::Answer}}) {
    SCOPED_TRACE(std::string(peers::script_of(c.kind)) + (c.ours == Role::Offer ? ", ours offer" : ", ours answer"));
    REQUIRE_NODE_PEER(c.kind);
    if (c.kind == Kind::Chromium) {
      ASSERT_TRUE(peers::give_b_a_default_route());
    }
    peers::Inbox inbox;
    peers::OurPeer ours(c.ours, inbox);
    ASSERT_NE(ours.connection(), nullptr);
    NodePeer peer(c.kind, c.ours == Role::Offer ? Role::Answer : Role::Offer, inbox);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(ours.start());
    std::string theirs;
    auto keep = [&](const std::string &from, const std::string &sdp) {
      if (from != "ours") theirs = fingerprint_of(sdp);
      return sdp;
    };
    peers::Outcome out = peers::relay(inbox, ours, peer, 60000, nullptr, keep);
    ASSERT_TRUE(out.connected) << out.summary() << "\nour log:\n" << log_text(log);
    std::string why = wait_connected(inbox, out, peer.name());
    EXPECT_EQ(why, "") << "our log:\n" << log_text(log);
    log.clear();
    if (!why.empty()) continue;
    // We were presented exactly the certificate the peer announced.
    auto *d = static_cast<tovrin_dtls_t *>(ours.connection()->dtls);
    EXPECT_EQ(std::string(d->peer_fingerprint), theirs);
    // Our answer said passive, so the peer is the client; offering actpass,
    // we follow the peer's answer.
    if (c.ours == Role::Answer) {
      EXPECT_EQ(dtls_role(ours.connection()), TOVRIN_DTLS_SERVER);
    }
  }
}
