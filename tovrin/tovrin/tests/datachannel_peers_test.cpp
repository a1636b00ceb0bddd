// Data channels between our connection in namespace A and an independent stack
// in B (headless Chromium and werift, node_peer.h), in both offer directions:
// channels opened from either side, reliable and unreliable, messages of 0
// bytes, 64 KiB and the receiver's announced maximum both ways with their
// contents checked, and closes from either side reaching the other one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channel_recorder.h"
#include "netns_support.h"
#include "node_peer.h"
#include "test_support.h"

namespace {

using peers::Kind;
using peers::Message;
using peers::NodePeer;
using peers::Role;
using sctp_test::ChannelLog;
using sctp_test::ChannelRecorder;
using sctp_test::pattern;

struct DataChannelPeers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

size_t max_message_size(const std::string &sdp) {
  const std::string key = "a=max-message-size:";
  size_t at = sdp.find(key);
  return at == std::string::npos ? 0 : std::stoul(sdp.substr(at + key.size()));
}

std::string log_text(LogCapture &log) {
  std::string text;
  for (auto &[level, line] : log.lines()) text += "  " + std::to_string(level) + " " + line + "\n";
  return text;
}

}  // namespace

TEST_F(DataChannelPeers, ChannelsWithIndependentStacksInBothOfferDirections) {
  struct Case {
    Kind kind;
    Role ours;
    size_t their_maximum;  // what the peer announces, and the most it sends
    // werift cannot send an empty message: it queues one without a DATA
    // chunk, and its send queue stalls behind it.
    bool sends_empty;
  };
  // werift offering is left out: it takes the stream-id parity from its ICE
  // role (controlling odd), not from its DTLS role. Our answer says passive,
  // so it is the DTLS client and should use even ids; it uses odd ones, the
  // ones we use as the DTLS server, and its OPENs collide with ours.
  for (const Case &c : {Case{Kind::Werift, Role::Offer, 65536, false},
                        Case{Kind::Chromium, Role::Offer, 262144, true},
                        Case{Kind::Chromium, Role::Answer, 262144, true}}) {
    SCOPED_TRACE(std::string(peers::script_of(c.kind)) + (c.ours == Role::Offer ? ", ours offer" : ", ours answer"));
    REQUIRE_NODE_PEER(c.kind);
    if (c.kind == Kind::Chromium) {
      ASSERT_TRUE(peers::give_b_a_default_route());
    }
    peers::Inbox inbox;
    // Outlives our connection, whose close raises channel events.
    std::optional<ChannelRecorder> recorder;
    peers::OurPeer ours(c.ours, inbox);
    ASSERT_NE(ours.connection(), nullptr);
    ChannelRecorder &rec = recorder.emplace(ours.connection());
    // Ours: one channel made before connecting, one after.
    tovrin_channel_t *our_reliable = rec.create("ours-reliable");
    ASSERT_NE(our_reliable, nullptr);
    NodePeer peer(c.kind, c.ours == Role::Offer ? Role::Answer : Role::Offer, inbox);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(ours.start());
    size_t announced = 0;
    auto keep = [&](const std::string &from, const std::string &sdp) {
      if (from != "ours") announced = max_message_size(sdp);
      return sdp;
    };
    peers::Outcome out = peers::relay(inbox, ours, peer, 60000, nullptr, keep);
    ASSERT_TRUE(out.connected) << out.summary() << "\nour log:\n" << log_text(log);
    std::string why = peers::wait_connected(inbox, out, peer.name());
    ASSERT_EQ(why, "") << "our log:\n" << log_text(log);
    EXPECT_EQ(announced, c.their_maximum);
    // Unreliable: unordered with a retransmission limit (partial
    // reliability). The limit is generous: a whole 256 KiB message must
    // survive a burst that a loaded machine's socket buffers drop.
    constexpr int kRetransmits = 20;
    tovrin_channel_t *our_unreliable = rec.create("ours-unreliable", 0, 0, kRetransmits);
    ASSERT_NE(our_unreliable, nullptr);
    ASSERT_TRUE(peer.command({{"type", "open"}, {"label", "theirs-reliable"}}));
    ASSERT_TRUE(peer.command({{"type", "open"}, {"label", "theirs-unreliable"}, {"ordered", false}, {"maxRetransmits", kRetransmits}}));

    // Every channel open at both ends; the peer sees our unreliable one as
    // unordered without retransmissions.
    std::set<std::string> open_there;
    Message unreliable_there;
    why = peers::wait_for(inbox, peer.name(), [&](const Message &m) {
      if (m.value("type", "") == "channel-open") {
        open_there.insert(m.value("label", ""));
        if (m.value("label", "") == "ours-unreliable") unreliable_there = m;
      }
      return open_there.size() >= 5;  // the four and the peer's own "zephane"
    });
    ASSERT_EQ(why, "") << "open there:" << open_there.size() << "\nour log:\n" << log_text(log);
    EXPECT_EQ(unreliable_there.value("ordered", true), false);
    EXPECT_EQ(unreliable_there.value("maxRetransmits", -1), kRetransmits);
    ASSERT_TRUE(rec.wait_open(our_reliable) && rec.wait_open(our_unreliable));
    tovrin_channel_t *their_reliable = rec.remote("theirs-reliable");
    tovrin_channel_t *their_unreliable = rec.remote("theirs-unreliable");
    ASSERT_TRUE(rec.wait_open(their_reliable) && rec.wait_open(their_unreliable));

    uint8_t seed = 1;
    for (tovrin_channel_t *ch : {our_reliable, our_unreliable, their_reliable, their_unreliable}) {
      std::string label = tovrinChannelName(ch);
      SCOPED_TRACE(label);
      // Ours to the peer: up to its maximum; one byte more is refused here.
      // Sizes may repeat (werift's maximum is 64 KiB) and unordered ones may
      // overtake: compared as sorted lists.
      std::vector<std::pair<size_t, std::string>> expected, got;
      for (size_t size : {size_t{0}, size_t{65536}, c.their_maximum}) {
        std::vector<uint8_t> m = pattern(size, seed++);
        expected.emplace_back(size, peers::digest(m));
        ASSERT_EQ(tovrinSend(ch, m.empty() ? reinterpret_cast<const uint8_t *>("") : m.data(), m.size()), 0) << size;
      }
      std::vector<uint8_t> over(c.their_maximum + 1);
      EXPECT_EQ(tovrinSend(ch, over.data(), over.size()), 1);
      why = peers::wait_for(inbox, peer.name(), [&](const Message &m) {
        if (m.value("type", "") == "message" && m.value("label", "") == label)
          got.emplace_back(m.value("size", size_t{0}), m.value("digest", ""));
        return got.size() >= expected.size();
      });
      EXPECT_EQ(why, "");
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);

      // The peer to ours: as much as it sends (Chromium keeps to its own
      // maximum, below the 1 MiB we announce).
      std::vector<std::pair<size_t, std::string>> sent, received;
      for (size_t size : {size_t{0}, size_t{65536}, c.their_maximum}) {
        if (size == 0 && !c.sends_empty) continue;
        sent.emplace_back(size, peers::digest(pattern(size, seed)));
        ASSERT_TRUE(peer.command({{"type", "send"}, {"label", label}, {"size", size}, {"seed", seed++}}));
      }
      ChannelLog &arrived = rec.log(ch);
      if (!arrived.wait([&] { return arrived.messages.size() >= sent.size() || !arrived.errors.empty(); })) {
        std::string pending;
        while (auto m = inbox.pop(0)) pending += "\n  " + m->dump();
        ADD_FAILURE() << "messages from the peer missing; its messages:" << pending << "\nour log:\n" << log_text(log);
      }
      std::lock_guard g(arrived.lock);
      EXPECT_EQ(arrived.errors, std::vector<std::string>{});
      for (auto &m : arrived.messages) received.emplace_back(m.size(), peers::digest(m));
      std::sort(sent.begin(), sent.end());
      std::sort(received.begin(), received.end());
      EXPECT_EQ(received, sent);
    }

    // A close from either side reaches the other end as a close.
    ASSERT_EQ(tovrinCloseChannel(our_reliable), 0);
    why = peers::wait_for(inbox, peer.name(), [&](const Message &m) {
      return m.value("type", "") == "channel-close" && m.value("label", "") == "ours-reliable";
    });
    EXPECT_EQ(why, "");
    ASSERT_TRUE(peer.command({{"type", "close"}, {"label", "theirs-unreliable"}}));
    ChannelLog &closed = rec.log(their_unreliable);
    EXPECT_TRUE(closed.wait([&] { return closed.closes > 0; }));
    log.clear();
  }
}
