// The eventual channel over real transport channels, under netns-run: its
// error texts and state changes on a connection that never connects, the
// transport's refusals coming back once open, the bound of what waits for
// the open, and messages sent while pending (from several threads at once)
// reaching the peer in order, ahead of later sends, once the channel opens.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventual_channel.hpp"
#include "log_capture.hpp"
#include "network/peer/data_channels.hpp"
#include "wrapper_pair.hpp"
#include "zp/debug.hpp"

namespace zp {
namespace {

using tovrin::Channel;
using tovrin::ChannelBuilder;
using tovrin::ChannelInner;

std::vector<std::uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

struct EventualChannelTest : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
};

std::string error_text(const Result<void, Error> &r) { return r ? "ok" : r.error().display(); }
std::string error_text(const Result<void, ChannelError> &r) { return r ? "ok" : debug_string(r.error()); }

// Channels of a connection that never connects: the transport refuses every
// send with "not connected", which shows when a message reaches it.
TEST_F(EventualChannelTest, StatesAndTheirErrors) {
  wrapper_test::Pair p;
  ASSERT_TRUE(p.built);
  auto make = [&](const char *name) { return *ChannelBuilder(*p.a.connection).name(name).build(); };
  Channel first = make("first");
  Channel second = make("second");

  EventualChannel ch;
  EXPECT_EQ(error_text(ch.open()), "Cannot open pending EventualChannel");
  // Pending and completed-but-not-open: queued, so success.
  EXPECT_TRUE(ch.send(bytes("queued while pending")));
  EXPECT_EQ(error_text(ch.complete(first)), "ok");
  EXPECT_TRUE(ch.send_message(bytes("queued while completed")));
  EXPECT_EQ(error_text(ch.complete(second)), "EventualChannel already completed");

  // Open tries the queue, which the transport refuses.
  EXPECT_EQ(error_text(ch.open()), "EventualChannel could not send its queued messages: 2");

  ch.close();
  EXPECT_EQ(error_text(ch.open()), "Cannot open closed EventualChannel");
  EXPECT_TRUE(ch.send(bytes("queued while closed")));
  // Completed again after close, not yet open.
  EXPECT_EQ(error_text(ch.complete(second)), "ok");
  EXPECT_TRUE(ch.send(bytes("queued again")));
  EXPECT_FALSE(ch.open());
  ch.close();
}

// Once open, a send reaches the transport or returns its refusal (here
// "not connected": the connection never connects), and the message is not
// kept. Messages from before the open that the transport still refuses stay
// first in line: a later send is refused with their refusal rather than
// queued behind them or sent ahead of them.
TEST_F(EventualChannelTest, AnOpenChannelReturnsTheTransportsRefusalAndQueuesNothing) {
  wrapper_test::Pair p;
  ASSERT_TRUE(p.built);
  struct Case {
    int waiting;  // sent before the open
    bool owned;   // send, else send_message
  };
  int made = 0;
  for (const Case c : {Case{0, true}, Case{0, false}, Case{2, true}, Case{2, false}}) {
    SCOPED_TRACE(::testing::Message() << c.waiting << " waiting, " << (c.owned ? "send" : "send_message"));
    EventualChannel ch;
    std::vector<std::vector<std::uint8_t>> early;
    for (int i = 0; i < c.waiting; i++) {
      early.push_back(bytes("early " + std::to_string(i)));
      ASSERT_TRUE(ch.send(early.back()));
    }
    auto channel = ChannelBuilder(*p.a.connection).name("refusing " + std::to_string(made++)).build();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(ch.complete(*channel));
    EXPECT_EQ(error_text(ch.open()), c.waiting == 0 ? "ok" : "EventualChannel could not send its queued messages: 2");
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(error_text(c.owned ? ch.send(bytes("later")) : ch.send_message(bytes("later"))), "ErrorCode(2)");
    }
    EXPECT_EQ(ch.waiting(), early);
    ch.close();
  }
}

// What waits for the open is bounded in bytes and in messages, pending or
// closed alike: past the bound a send is refused with QueueFull, its own
// result (no transport's refusal: the transport never saw the message; a
// host sees a failed send and this text in the log), and the run of
// refusals is logged once.
TEST(EventualChannelQueue, PastItsBoundASendIsRefusedAndLoggedOnce) {
  auto &log = testing::LogRecord::install();
  constexpr std::size_t kBytes = EventualChannel::kQueueBytes;
  constexpr std::size_t kMessages = EventualChannel::kQueueMessages;
  struct Case {
    std::size_t size;  // of each message
    std::size_t fit;   // how many the queue takes
    bool closed;
  };
  for (const Case c : {Case{1024 * 1024, kBytes / (1024 * 1024), false}, Case{kBytes, 1, true},
                       Case{kBytes + 1, 0, false}, Case{1, kMessages, false}, Case{0, kMessages, true}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes each, " << (c.closed ? "closed" : "pending"));
    EventualChannel ch;
    if (c.closed) ch.close();
    log.take();
    for (std::size_t i = 0; i < c.fit; i++) {
      ASSERT_TRUE(ch.send(std::vector<std::uint8_t>(c.size, std::uint8_t(i)))) << i;
    }
    const std::vector<std::uint8_t> more(c.size, 0xEE);
    EXPECT_EQ(error_text(ch.send_message(more)), "QueueFull");
    EXPECT_EQ(error_text(ch.send(more)), "QueueFull");
    const auto refused = ch.send(more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().transport(), nullptr);
    EXPECT_EQ(refused.error().to_error().kind(), ErrorKind::Failure);
    EXPECT_EQ(refused.error().to_error().message(), "EventualChannel queue full");
    const auto waiting = ch.waiting();
    ASSERT_EQ(waiting.size(), c.fit);
    for (std::size_t i = 0; i < c.fit; i++) EXPECT_EQ(waiting[i], std::vector<std::uint8_t>(c.size, std::uint8_t(i)));
    auto warnings = log.take_warnings();
    std::erase_if(warnings, [](const testing::LogLine &l) { return l.target != "runtime::eventual_channel"; });
    const std::string expected = "EventualChannel refused a message of " + std::to_string(c.size) + " bytes: " +
                                 std::to_string(c.fit) + " messages of " + std::to_string(c.fit * c.size) +
                                 " bytes already wait for the channel to open (at most 4096 messages, 8388608 "
                                 "bytes); no further refusal is logged until it empties";
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, expected);
  }
}

// Sends from four threads, before and while the channel opens; the peer gets
// every message, each thread's in its order, and the ones sent before the
// open ahead of every later one.
TEST_F(EventualChannelTest, QueuedSendsArriveInOrderOnceOpen) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
  };
  auto received = std::make_shared<Received>();
  auto eventual = std::make_shared<EventualChannel>();
  std::shared_ptr<Received> keep = received;
  {
    wrapper_test::Pair p;
    ASSERT_TRUE(p.built);
    p.b.on_remote_channel = [received](Channel &c) {
      c.on_message([received](ChannelInner &, std::span<const std::uint8_t> m) {
        std::lock_guard g(received->lock);
        received->messages.emplace_back(m.begin(), m.end());
        received->changed.notify_all();
      });
    };
    auto built = ChannelBuilder(*p.a.connection).name("eventual").reliable(true).build();
    ASSERT_TRUE(built);
    Channel channel = *built;
    channel.on_open([eventual](ChannelInner &) { EXPECT_TRUE(eventual->open()); });
    channel.on_close([eventual](ChannelInner &) { eventual->close(); });
    ASSERT_TRUE(eventual->complete(channel));
    channel = Channel(*built);

    // Half of each thread's messages before connecting, half while and after
    // the channel opens.
    std::latch first_half(kThreads);
    std::latch go_on(1);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          if (i == kEach / 2) {
            first_half.count_down();
            go_on.wait();
          }
          std::string m = std::to_string(t) + ":" + std::to_string(i);
          auto r = (i % 2) ? eventual->send(bytes(m)) : eventual->send_message(bytes(m));
          EXPECT_TRUE(r) << m;
        }
      });
    }
    first_half.wait();
    go_on.count_down();
    ASSERT_TRUE(p.connect());
    for (auto &s : senders) s.join();
    std::unique_lock g(received->lock);
    ASSERT_TRUE(received->changed.wait_for(g, wrapper_test::kSafety,
                                           [&] { return received->messages.size() >= kThreads * kEach; }));
    std::map<int, int> next;
    int early_seen = 0;
    bool later_seen = false;
    for (const std::string &m : received->messages) {
      const int t = std::stoi(m.substr(0, m.find(':')));
      const int i = std::stoi(m.substr(m.find(':') + 1));
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      if (i < kEach / 2) {
        EXPECT_FALSE(later_seen) << m << " came after a later send";
        early_seen++;
      } else {
        later_seen = true;
      }
    }
    EXPECT_EQ(early_seen, kThreads * (kEach / 2));
    eventual->close();
  }
}

// More queued before the open than the transport's buffers hold: the flush
// at open stops at the first refusal, and the rest goes out as the buffer
// drains, with no further send to push it. The room a sender sees counts
// what still waits in the queue.
TEST_F(EventualChannelTest, WhatTheFullBufferRefusedAtOpenGoesOnceItDrains) {
  constexpr std::size_t kSize = 32 * 1024;
  constexpr int kCount = 48;  // 1.5 MiB: usrsctp's 1 MiB and the 64 KiB limit behind it overflow
  constexpr std::uint64_t kLimit = 64 * 1024;
  struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> messages;
  };
  auto received = std::make_shared<Received>();
  auto eventual = std::make_shared<EventualChannel>();
  wrapper_test::Pair p;
  ASSERT_TRUE(p.built);
  p.b.on_remote_channel = [received](Channel &c) {
    c.on_message([received](ChannelInner &, std::span<const std::uint8_t> m) {
      std::lock_guard g(received->lock);
      received->messages.emplace_back(m.begin(), m.end());
      received->changed.notify_all();
    });
  };
  ASSERT_TRUE(p.a.connection->set_send_buffer_limit(kLimit));
  ASSERT_TRUE(network::peer::DataChannels::create_channel(*p.a.connection, "drains", true, eventual,
                                                          [](std::span<const std::uint8_t>) {}));
  for (int i = 0; i < kCount; i++) ASSERT_TRUE(eventual->send(std::vector<std::uint8_t>(kSize, std::uint8_t(i))));
  EXPECT_EQ(eventual->send_room(), std::nullopt);  // not open: the queue takes any amount
  ASSERT_TRUE(p.connect());
  std::unique_lock g(received->lock);
  ASSERT_TRUE(received->changed.wait_for(g, wrapper_test::kSafety, [&] { return received->messages.size() >= kCount; }))
      << received->messages.size() << " arrived";
  for (int i = 0; i < kCount; i++) EXPECT_EQ(received->messages[i], std::vector<std::uint8_t>(kSize, std::uint8_t(i)));
  g.unlock();
  EXPECT_TRUE(eventual->waiting().empty());
  EXPECT_EQ(eventual->send_room(), kLimit);
  eventual->close();
}

}  // namespace
}  // namespace zp
