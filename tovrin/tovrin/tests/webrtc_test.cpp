// Two of our WebRTC connections end to end across the namespaces of
// netns-run: ICE, DTLS and SCTP brought up by the connection threads, data
// channels opened from either side, messages both ways, closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "channel_recorder.h"
#include "ice_test_support.h"
#include "netns_support.h"
#include "test_support.h"

using ice_test::IcePeer;
using sctp_test::ChannelLog;
using sctp_test::ChannelRecorder;
using sctp_test::kSafety;
using sctp_test::pattern;

namespace {

struct WebRtcFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
  // A failure shows what the library said last: with several connections at
  // once the lines interleave, but the cause is among them.
  void TearDown() override {
    if (!HasFailure()) return;
    auto lines = logs.lines();
    size_t from = lines.size() > 150 ? lines.size() - 150 : 0;
    for (size_t i = from; i < lines.size(); i++) std::fprintf(stderr, "log %d: %s\n", lines[i].first, lines[i].second.c_str());
  }
  ScopedLogLevel level{TOVRIN_LOG_INFO};
  Library lib;
  LogCapture logs;
};

// What a peer has been through, for a failure message.
std::string states(IcePeer &p) {
  std::string out = "ice states:";
  for (uint32_t s : p.ice_states()) out += " " + std::to_string(s);
  out += ", connection states:";
  for (uint32_t s : p.connection_states()) out += " " + std::to_string(s);
  return out;
}

// a in namespace A, b in namespace B, connected through the test's signalling.
struct Connected {
  std::unique_ptr<IcePeer> a, b;
  std::unique_ptr<ChannelRecorder> ra, rb;

  Connected() {
    a = std::make_unique<IcePeer>();
    EXPECT_TRUE(netns::run_in_b([&] { b = std::make_unique<IcePeer>(); }));
    if (!a->ok() || !b || !b->ok()) return;
    ra = std::make_unique<ChannelRecorder>(a->connection());
    rb = std::make_unique<ChannelRecorder>(b->connection());
  }
  void connect(bool offerer_in_a) {
    IcePeer &offerer = offerer_in_a ? *a : *b;
    IcePeer &answerer = offerer_in_a ? *b : *a;
    ASSERT_EQ(answerer.set_remote_description(offerer.local_description()), 0);
    ASSERT_EQ(offerer.set_remote_description(answerer.local_description()), 0);
    a->on_candidate([this](const std::string &line) { b->add_remote_candidate(line); });
    b->on_candidate([this](const std::string &line) { a->add_remote_candidate(line); });
    ASSERT_EQ(a->gather(), 0);
    ASSERT_TRUE(netns::run_in_b([&] { EXPECT_EQ(b->gather(), 0); }));
    a->add_remote_candidate("");
    b->add_remote_candidate("");
    ASSERT_TRUE(a->wait_connection_state(TOVRIN_CONNECTION_CONNECTED)) << "a: " << states(*a) << "; b: " << states(*b);
    ASSERT_TRUE(b->wait_connection_state(TOVRIN_CONNECTION_CONNECTED)) << "a: " << states(*a) << "; b: " << states(*b);
  }
  // The connections first: closing them raises channel events, which the
  // recorders take.
  ~Connected() {
    a.reset();
    b.reset();
    ra.reset();
    rb.reset();
  }
};

TEST_F(WebRtcFixture, TwoOfOursCarryChannelsBothWays) {
  for (bool offerer_in_a : {true, false}) {
    SCOPED_TRACE(offerer_in_a ? "offer from A" : "offer from B");
    Connected p;
    ASSERT_TRUE(p.ra && p.rb);
    // One channel made before connecting, one after, on each side.
    tovrin_channel_t *early = p.ra->create("early");
    ASSERT_NO_FATAL_FAILURE(p.connect(offerer_in_a));
    tovrin_channel_t *late = p.rb->create("late", 0, 0, 10);
    ASSERT_TRUE(p.ra->wait_open(early));
    ASSERT_TRUE(p.rb->wait_open(late));
    tovrin_channel_t *b_early = p.rb->remote("early");
    tovrin_channel_t *a_late = p.ra->remote("late");
    ASSERT_TRUE(p.rb->wait_open(b_early) && p.ra->wait_open(a_late));
    // Stream ids: the DTLS client's even, the server's odd, the same on both ends.
    EXPECT_EQ(early->id % 2, late->id % 2 ? 0 : 1);
    EXPECT_EQ(b_early->id, early->id);
    EXPECT_EQ(a_late->id, late->id);

    // 0 bytes, 64 KiB and the remote's maximum (ours announces 1 MiB).
    const size_t sizes[] = {0, 65536, 1048576};
    struct Way {
      tovrin_channel_t *from;
      ChannelRecorder *to;
      tovrin_channel_t *at;
    };
    for (Way w : {Way{early, p.rb.get(), b_early}, Way{b_early, p.ra.get(), early}, Way{late, p.ra.get(), a_late},
                  Way{a_late, p.rb.get(), late}}) {
      uint8_t seed = 1;
      for (size_t size : sizes) {
        std::vector<uint8_t> m = pattern(size, seed++);
        ASSERT_EQ(tovrinSend(w.from, m.empty() ? reinterpret_cast<const uint8_t *>("") : m.data(), m.size()), 0);
      }
      ChannelLog &log = w.to->log(w.at);
      ASSERT_TRUE(log.wait([&] { return log.messages.size() >= 3; }));
      std::lock_guard g(log.lock);
      std::map<size_t, std::vector<uint8_t>> got;
      for (auto &m : log.messages) got[m.size()] = m;
      seed = 1;
      for (size_t size : sizes) EXPECT_TRUE(got[size] == pattern(size, seed++)) << size;
      log.messages.clear();
    }

    // A close reaches the peer as a close.
    EXPECT_EQ(tovrinCloseChannel(late), 0);
    ChannelLog &closed = p.ra->log(a_late);
    ASSERT_TRUE(closed.wait([&] { return closed.closes > 0; }));
    // Closing a with a channel still open does not wait out any time-out,
    // and b's end of it closes.
    auto closing = std::async(std::launch::async, [&] { p.a->close(); });
    ASSERT_EQ(closing.wait_for(kSafety), std::future_status::ready);
    ChannelLog &peer = p.rb->log(b_early);
    ASSERT_TRUE(peer.wait([&] { return peer.closes > 0; }));
  }
}

// Connections and channels made and closed again and again while messages
// are in flight: a connection closes with a channel still sending, a channel
// closes beside the traffic of another. Nothing may hang, leak or race
// (AddressSanitizer and the ThreadSanitizer pass look on). A few cycles run
// at once, as connections of one host do.
TEST_F(WebRtcFixture, CreateAndCloseCyclesUnderTraffic) {
  constexpr int kCycles = 200;
  constexpr int kAtOnce = 4;
  constexpr size_t kSize = 16000;
  constexpr size_t kBurst = 16;
  std::atomic<int> next{0};
  auto cycle = [&](int n) {
    SCOPED_TRACE("cycle " + std::to_string(n));
    Connected p;
    ASSERT_TRUE(p.ra && p.rb);
    tovrin_channel_t *traffic = p.ra->create("traffic");
    ASSERT_NO_FATAL_FAILURE(p.connect(n % 2 == 0));
    ASSERT_TRUE(p.ra->wait_open(traffic));
    for (size_t i = 0; i < kBurst; i++) {
      std::vector<uint8_t> m = pattern(kSize, static_cast<uint8_t>(i));
      ASSERT_EQ(tovrinSend(traffic, m.data(), m.size()), 0);
    }
    // A second channel, from the other side, comes and goes beside it.
    tovrin_channel_t *brief = p.rb->create("brief", 0, 0, 0);
    ASSERT_TRUE(p.rb->wait_open(brief));
    tovrin_channel_t *a_brief = p.ra->remote("brief");
    ASSERT_TRUE(p.ra->wait_open(a_brief));
    ASSERT_EQ(tovrinSend(brief, "x", 1), 0);
    ChannelLog &brief_log = p.ra->log(a_brief);
    ASSERT_TRUE(brief_log.wait([&] { return !brief_log.messages.empty(); }));
    ASSERT_EQ(tovrinCloseChannel(brief), 0);
    ASSERT_TRUE(brief_log.wait([&] { return brief_log.closes > 0; }));
    // Half the burst in, a closes with more in flight; what b got is a
    // prefix of what a sent, and b's end closes.
    tovrin_channel_t *b_traffic = p.rb->remote("traffic");
    ASSERT_NE(b_traffic, nullptr);
    ChannelLog &got = p.rb->log(b_traffic);
    ASSERT_TRUE(got.wait([&] { return got.messages.size() >= kBurst / 2; }));
    for (size_t i = 0; i < kBurst; i++) tovrinSend(traffic, pattern(kSize, 0).data(), kSize);
    // With data still queued a's stream reset may not go out before its
    // association ends; then the lost association must close b's end.
    p.a->close();
    ASSERT_TRUE(got.wait([&] { return got.closes > 0; }));
    std::lock_guard g(got.lock);
    for (size_t i = 0; i < got.messages.size() && i < kBurst; i++)
      EXPECT_TRUE(got.messages[i] == pattern(kSize, static_cast<uint8_t>(i))) << i;
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; w++)
    workers.emplace_back([&] {
      for (int n; (n = next++) < kCycles && !HasFatalFailure();) cycle(n);
    });
  for (auto &t : workers) t.join();
}

}  // namespace
