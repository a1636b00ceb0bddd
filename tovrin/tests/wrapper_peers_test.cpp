// Two wrapper connections end to end under netns-run: they connect with
// descriptions and candidates passed in memory, carry messages both ways on
// a channel that one side builds and the other receives, run chained open
// callables in order, and free every record once the last references go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "wrapper_pair.hpp"
#include "zp/debug.hpp"

namespace {

using namespace zp::tovrin;
using wrapper_test::Pair;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Counts live copies: every callable below captures one, so the count shows
// whether the callables were dropped with their records.
struct Tracker {
  static inline std::atomic<int> live{0};
  Tracker() { ++live; }
  Tracker(const Tracker &) { ++live; }
  ~Tracker() { --live; }
};

// What one channel's callables saw.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::string> messages;

  void add(std::vector<std::string> Seen::*list, std::string what) {
    std::lock_guard g(lock);
    (this->*list).push_back(std::move(what));
    changed.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock g(lock);
    return changed.wait_for(g, wrapper_test::kSafety, pred);
  }
};

struct WrapperPeers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  }
};

TEST_F(WrapperPeers, ConnectAndExchangeMessagesBothWays) {
  auto seen_a = std::make_shared<Seen>();
  auto seen_b = std::make_shared<Seen>();
  {
    Pair p;
    ASSERT_TRUE(p.built);
    // b's channel callables are set inside the data-channel callable, before
    // the channel's open is reported.
    p.b.on_remote_channel = [seen_b, t = Tracker()](Channel &channel) {
      seen_b->add(&Seen::events, "data channel " + channel.name().value());
      channel.on_open([seen_b, t](ChannelInner &) { seen_b->add(&Seen::events, "open"); });
      channel.on_message([seen_b, t](ChannelInner &, std::span<const std::uint8_t> m) {
        seen_b->add(&Seen::messages, std::string(m.begin(), m.end()));
      });
    };
    auto built = ChannelBuilder(*p.a.connection)
                     .name("zephane")
                     .reliable(true)
                     .on_message([seen_a, t = Tracker()](ChannelInner &, std::span<const std::uint8_t> m) {
                       seen_a->add(&Seen::messages, std::string(m.begin(), m.end()));
                     })
                     .build();
    ASSERT_TRUE(built) << zp::debug_string(built.error());
    Channel ours = *built;
    EXPECT_EQ(ours.name().value(), "zephane");
    EXPECT_TRUE(ours.is_reliable());
    // The earlier open callable runs first, each once.
    ours.on_open([seen_a, t = Tracker()](ChannelInner &) { seen_a->add(&Seen::events, "first"); });
    ours.chain_callback([seen_a, t = Tracker()](ChannelInner &) { seen_a->add(&Seen::events, "second"); });
    // Not open yet: the library's "not connected".
    EXPECT_EQ(zp::debug_string(ours.send(bytes("early")).error()), "ErrorCode(2)");

    ASSERT_TRUE(p.connect());
    EXPECT_EQ(p.a.connection->state(), ConnectionState::Connected);
    ASSERT_TRUE(seen_a->wait([&] { return seen_a->events.size() >= 2; }));
    ASSERT_TRUE(seen_b->wait([&] { return seen_b->events.size() >= 2; }));
    {
      std::lock_guard g(seen_a->lock);
      EXPECT_EQ(seen_a->events, (std::vector<std::string>{"first", "second"}));
    }
    {
      std::lock_guard g(seen_b->lock);
      EXPECT_EQ(seen_b->events, (std::vector<std::string>{"data channel zephane", "open"}));
    }
    Channel theirs = [&] {
      std::lock_guard g(p.b.lock);
      return p.b.remote_channels.at(0);
    }();
    EXPECT_TRUE(theirs.is_reliable());

    for (const char *m : {"one", "two", ""}) ASSERT_TRUE(ours.send(bytes(m))) << m;
    ASSERT_TRUE(theirs.send(bytes("back")));
    ASSERT_TRUE(seen_b->wait([&] { return seen_b->messages.size() >= 3; }));
    ASSERT_TRUE(seen_a->wait([&] { return seen_a->messages.size() >= 1; }));
    {
      std::lock_guard g(seen_b->lock);
      EXPECT_EQ(seen_b->messages, (std::vector<std::string>{"one", "two", ""}));
    }
    {
      std::lock_guard g(seen_a->lock);
      EXPECT_EQ(seen_a->messages, (std::vector<std::string>{"back"}));
    }

    // The connections go while both channels are still held: the channels
    // keep no connection alive and answer "not connected" from then on.
    p.drop();
    EXPECT_EQ(zp::debug_string(ours.send(bytes("late")).error()), "ErrorCode(2)");
    EXPECT_EQ(zp::debug_string(theirs.name().error()), "UnknownError");
  }
  // Every record and callable is gone with the last references.
  EXPECT_EQ(Tracker::live.load(), 0);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
