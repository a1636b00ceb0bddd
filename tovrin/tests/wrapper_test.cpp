// The transport wrapper over a stand-in library (fake_tovrin.hpp): what the
// builders hand over, how the exported callbacks check and dispatch, slot
// changes against running dispatches, and the teardown order.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_tovrin.hpp"
#include "log_capture.hpp"
#include "records.hpp"
#include "zp/debug.hpp"
#include "zp/tovrin/connection.hpp"
#include "zp/tovrin/context.hpp"

extern "C" {
void on_log(int level, const char *line);
void on_mtu_change(tovrin_connection_t *, uint16_t);
void on_ping_response(tovrin_connection_t *, const char *, uint64_t);
void on_data_channel(tovrin_connection_t *, tovrin_channel_t *);
void on_connection_change(tovrin_connection_t *, uint32_t);
void on_ice_state_change(tovrin_connection_t *, uint32_t);
void on_ice_candidate(tovrin_connection_t *, const char *);
void on_channel_open(tovrin_channel_t *);
void on_channel_error(tovrin_channel_t *, const char *);
void on_channel_message(tovrin_channel_t *, const void *, uint64_t);
void on_channel_close(tovrin_channel_t *);
void on_buffered_amount_low(tovrin_channel_t *);
}

namespace zp::tovrin {
namespace {

using testing::LogLine;
using testing::LogRecord;
using log::Level;

constexpr char kConnTarget[] = "tovrin::connection::entry_points";
constexpr char kChanTarget[] = "tovrin::channel::entry_points";

// Counts live copies; callables capture one to show when they are dropped.
struct Tracker {
  static inline std::atomic<int> live{0};
  Tracker() { ++live; }
  Tracker(const Tracker &) { ++live; }
  ~Tracker() { --live; }
};

std::string dbg(const Error &e) { return debug_string(e); }

Connection built(ConnectionBuilder b) {
  auto r = std::move(b).min_port(1).max_port(2).transport(3).build();
  EXPECT_TRUE(r);
  return *r;
}

tovrin_connection_t *handle(const Connection &c) { return detail::ConnectionAccess::handle(c); }

struct Wrapper : ::testing::Test {
  void SetUp() override { log.take(); }
  LogRecord &log = LogRecord::install();
};

TEST_F(Wrapper, ConnectionBuilderChecksAndHandsOver) {
  struct Case {
    const char *what;
    std::optional<std::uint16_t> min, max;
    std::optional<std::uint32_t> transport;
    std::string expected;  // error's debug form, or "ok"
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, "InvalidConfig(\"min_port\")"},
      {"only max_port", {}, 9, 3, "InvalidConfig(\"min_port\")"},
      {"no max_port", 1, {}, 3, "InvalidConfig(\"max_port\")"},
      {"no transport", 1, 9, {}, "InvalidConfig(\"transport\")"},
      {"all set", 1, 9, 3, "ok"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionBuilder b = ConnectionBuilder().on_ice_candidate(
        [t = Tracker()](ConnectionInner &, std::optional<std::string_view>) {});
    if (c.min) b = std::move(b).min_port(*c.min);
    if (c.max) b = std::move(b).max_port(*c.max);
    if (c.transport) b = std::move(b).transport(*c.transport);
    auto r = std::move(b).build();
    EXPECT_EQ(r ? "ok" : dbg(r.error()), c.expected);
    if (!r) {
      // A failed build leaves nothing: its callables are gone.
      EXPECT_EQ(Tracker::live.load(), 0);
      continue;
    }
    tovrin_connection_t *h = handle(*r);
    EXPECT_EQ(h->min_port, 1);
    EXPECT_EQ(h->max_port, 9);
    EXPECT_EQ(h->transport, 3);
    EXPECT_EQ(h->family, 1);  // the protocol, never reported missing
    // The STUN text goes over also when it was never set.
    EXPECT_EQ(h->stun_servers, std::vector<std::string>{""});
    EXPECT_EQ(h->user, &r->inner());
  }
  EXPECT_EQ(Tracker::live.load(), 0);

  Connection c = built(ConnectionBuilder().stun_server("stun.zephane.test:3478"));
  EXPECT_EQ(handle(c)->stun_servers, std::vector<std::string>{"stun.zephane.test:3478"});
  fake::library().refuse_connections = true;
  auto refused = ConnectionBuilder().min_port(0).max_port(0).transport(3).build();
  fake::library().refuse_connections = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(dbg(refused.error()), "UnknownError");
}

TEST_F(Wrapper, ChannelBuilderNeedsANameAndPassesThreeOptions) {
  Connection c = built(ConnectionBuilder());
  auto unnamed = ChannelBuilder(c).reliable(true).on_open([t = Tracker()](ChannelInner &) {}).build();
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(dbg(unnamed.error()), "InvalidConfig(\"name\")");
  EXPECT_EQ(Tracker::live.load(), 0);
  EXPECT_TRUE(handle(c)->channels.empty());

  for (bool reliable : {true, false}) {
    auto ch = ChannelBuilder(c).name("ZP_Logic").reliable(reliable).build();
    ASSERT_TRUE(ch);
    tovrin_channel_t *h = handle(c)->channels.back();
    EXPECT_EQ(h->name, "ZP_Logic");
    EXPECT_EQ(h->option_count, 3);
    using Options = std::vector<std::pair<std::string, uint8_t>>;
    EXPECT_EQ(h->options, (Options{{"reliable", reliable ? 1 : 0}, {"ordered", 0}, {"fec", 0}}));
    EXPECT_EQ(ch->is_reliable(), reliable);
    EXPECT_EQ(h->user, &ch->inner());
    EXPECT_NE(h->callbacks.on_open, nullptr);
  }
  fake::library().refuse_channels = true;
  auto refused = ChannelBuilder(c).name("x").build();
  fake::library().refuse_channels = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(dbg(refused.error()), "UnknownError");
}

TEST_F(Wrapper, StatesInRangeReachTheCallableOthersAreLoggedAndDropped) {
  std::vector<std::string> got;
  Connection c = built(ConnectionBuilder()
                           .on_connection_change([&](ConnectionInner &, ConnectionState s) {
                             got.push_back("conn " + zp::debug_string(s));
                           })
                           .on_ice_state_change([&](ConnectionInner &, IceState s) {
                             got.push_back("ice " + zp::debug_string(s));
                           }));
  for (uint32_t s : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) fake::raise_connection_state(handle(c), s);
  for (uint32_t s : {0u, 1u, 2u, 3u}) fake::raise_ice_state(handle(c), s);
  EXPECT_EQ(got, (std::vector<std::string>{"conn New", "conn Connecting", "conn Connected", "conn Disconnected",
                                           "conn Failed", "ice New", "ice Gathering", "ice Completed"}));
  EXPECT_EQ(log.take(),
            (std::vector<LogLine>{
                {Level::Error, kConnTarget, "Received invalid connection state (5) in on_connection_change cb"},
                {Level::Error, kConnTarget, "Received invalid connection state (7) in on_connection_change cb"},
                {Level::Error, kConnTarget, "Received invalid ice state (3) in on_ice_state_change cb"}}));
  // The library's state passes through unchanged; debug names anything out
  // of range New (connection) or Completed (ICE).
  handle(c)->state = 9;
  EXPECT_EQ(static_cast<uint32_t>(c.state()), 9u);
  EXPECT_EQ(zp::debug_string(c.state()), "New");
  EXPECT_EQ(zp::debug_string(static_cast<IceState>(7)), "Completed");
}

TEST_F(Wrapper, TextsThatAreNotUtf8ArriveAbsentWithAWarning) {
  std::vector<std::string> got;
  auto show = [](std::optional<std::string_view> t) { return t ? std::string(*t) : std::string("<absent>"); };
  Connection c = built(ConnectionBuilder().on_ice_candidate(
      [&](ConnectionInner &, std::optional<std::string_view> line) { got.push_back("candidate " + show(line)); }));
  Channel ch = *ChannelBuilder(c).name("x").build();
  ch.on_error([&](ChannelInner &, std::optional<std::string_view> t) { got.push_back("error " + show(t)); });
  tovrin_channel_t *h = handle(c)->channels.back();

  fake::raise_candidate(handle(c), "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
  fake::raise_candidate(handle(c), "candidate:\xff");
  fake::raise_error(h, "boom");
  fake::raise_error(h, "\xc3\x28");
  EXPECT_EQ(got, (std::vector<std::string>{"candidate candidate:1 1 udp 1 10.0.0.1 5000 typ host",
                                           "candidate <absent>", "error boom", "error <absent>"}));
  // The ping-response slot has no setter; its text is still checked.
  on_ping_response(handle(c), "\xfe", 5);
  EXPECT_EQ(log.take(), (std::vector<LogLine>{{Level::Warn, kConnTarget, "Received invalid sdp string"},
                                              {Level::Warn, kChanTarget, "Received invalid err string"},
                                              {Level::Warn, kConnTarget, "Received invalid host string"}}));
}

TEST_F(Wrapper, LibraryCallsAndTheirFailures) {
  Connection c = built(ConnectionBuilder());
  tovrin_connection_t *h = handle(c);
  // Texts holding a NUL never reach the library.
  using namespace std::string_view_literals;
  EXPECT_EQ(dbg(c.set_remote_description("v=0\0a=x"sv).error()), "UnknownError");
  EXPECT_EQ(dbg(c.add_remote_candidate("candidate\0"sv).error()), "UnknownError");
  EXPECT_TRUE(h->remote_descriptions.empty() && h->remote_candidates.empty());
  EXPECT_TRUE(c.set_remote_description("v=0"));
  EXPECT_TRUE(c.add_remote_candidate(" "));
  EXPECT_EQ(h->remote_descriptions, std::vector<std::string>{"v=0"});
  EXPECT_EQ(h->remote_candidates, std::vector<std::string>{" "});
  h->call_rc = -1;
  EXPECT_EQ(dbg(c.set_remote_description("v=0").error()), "ErrorCode(-1)");
  EXPECT_EQ(dbg(c.add_remote_candidate("").error()), "ErrorCode(-1)");
  EXPECT_EQ(dbg(c.gather_candidates().error()), "ErrorCode(-1)");

  struct Case {
    std::string description;
    int rc;
    std::string expected;
  };
  const std::string fits(1023, 'a');
  const Case cases[] = {
      {fits, 0, fits},
      {std::string(1024, 'a'), 0, "UnknownError"},
      {std::string(5000, 'a'), 0, "UnknownError"},
      {"v=0", -1, "UnknownError"},
      {"v=\xff", 0, "UnknownError"},
      {"", 0, ""},
  };
  for (const Case &k : cases) {
    h->local_description = k.description;
    h->description_rc = k.rc;
    auto r = c.local_description();
    EXPECT_EQ(r ? *r : dbg(r.error()), k.expected) << k.description.size();
  }

  Channel ch = *ChannelBuilder(c).name("x").build();
  tovrin_channel_t *chh = h->channels.back();
  EXPECT_TRUE(ch.send(std::span<const std::uint8_t>()));  // empty, still handed over
  const std::uint8_t m[] = {1, 2, 3};
  EXPECT_TRUE(ch.send(m));
  EXPECT_EQ(chh->sent, (std::vector<std::vector<uint8_t>>{{}, {1, 2, 3}}));
  chh->send_rc = 2;
  EXPECT_EQ(dbg(ch.send(m).error()), "ErrorCode(2)");
  chh->name = "\xff";
  EXPECT_EQ(dbg(ch.name().error()), "UnknownError");

  // The room left in the send buffer: none to tell without a limit, never
  // below 0 when the limit was lowered under what is buffered.
  EXPECT_EQ(ch.send_room(), std::nullopt);
  EXPECT_TRUE(c.set_send_buffer_limit(100));
  for (auto [buffered, room] : {std::pair<uint64_t, uint64_t>{0, 100}, {30, 70}, {100, 0}, {250, 0}}) {
    chh->buffered = buffered;
    EXPECT_EQ(ch.send_room(), room) << buffered;
  }
  h->transport = 0;
  EXPECT_EQ(dbg(c.set_send_buffer_limit(100).error()), "ErrorCode(1)");
}

// Events for handles without a record: a warning under the module's target
// for each of the eleven, and nothing else.
TEST_F(Wrapper, EventsWithoutARecordAreLoggedAsContextIsNull) {
  tovrin_connection_t *bare = tovrinCreateConnection(0, 0, 1, 3);
  tovrin_channel_t *chan = fake::remote_channel(bare, "x");
  on_mtu_change(bare, 1200);
  on_ping_response(bare, "host", 1);
  on_data_channel(bare, chan);
  on_connection_change(bare, 1);
  on_ice_state_change(bare, 1);
  on_ice_candidate(bare, "c");
  on_channel_open(chan);
  on_channel_error(chan, "e");
  const char data[] = "m";
  on_channel_message(chan, data, 1);
  on_channel_close(chan);
  on_buffered_amount_low(chan);
  auto line = [](const char *target, const char *kind, const char *name) {
    return LogLine{Level::Warn, target,
                   std::string("Tovrin (") + kind + "::" + name +
                       ") context is null, unable to pass callback through to user defined handling"};
  };
  EXPECT_EQ(log.take(), (std::vector<LogLine>{
                            line(kConnTarget, "Connection", "on_mtu_change"),
                            line(kConnTarget, "Connection", "on_ping_response"),
                            line(kConnTarget, "Connection", "on_data_channel"),
                            line(kConnTarget, "Connection", "on_connection_change"),
                            line(kConnTarget, "Connection", "on_ice_state_change"),
                            line(kConnTarget, "Connection", "on_ice_candidate"),
                            line(kChanTarget, "Channel", "on_channel_open"),
                            line(kChanTarget, "Channel", "on_channel_error"),
                            line(kChanTarget, "Channel", "on_channel_message"),
                            line(kChanTarget, "Channel", "on_channel_close"),
                            line(kChanTarget, "Channel", "on_buffered_amount_low"),
                        }));
  tovrinCloseConnection(bare);
}

TEST_F(Wrapper, RemoteChannelWithoutADataChannelCallableIsReleasedAtOnce) {
  Connection c = built(ConnectionBuilder());
  tovrin_channel_t *remote = fake::remote_channel(handle(c), "theirs");
  fake::raise_data_channel(handle(c), remote);
  // Released: no record behind it, the library channel untouched, its later
  // events logged and dropped.
  EXPECT_EQ(remote->user, nullptr);
  EXPECT_NE(remote->callbacks.on_open, nullptr);
  fake::raise_open(remote);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kChanTarget);

  // With a callable, it owns the channel; the channel's slots start empty.
  std::vector<Channel> kept;
  Connection d = built(ConnectionBuilder().on_data_channel([&](ConnectionInner &, Channel ch) {
    EXPECT_EQ(ch.name().value(), "theirs");
    kept.push_back(std::move(ch));
  }));
  tovrin_channel_t *second = fake::remote_channel(handle(d), "theirs");
  fake::raise_data_channel(handle(d), second);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(second->user, &kept[0].inner());
  fake::raise_open(second);  // reaches no callable, logs nothing
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Wrapper, ChainedOpenCallablesRunInOrder) {
  Connection c = built(ConnectionBuilder());
  std::vector<std::string> order;
  Channel ch = *ChannelBuilder(c).name("x").build();
  // Without an open callable, chaining simply sets it.
  ch.chain_callback([&](ChannelInner &) { order.push_back("first"); });
  ch.chain_callback([&, t = Tracker()](ChannelInner &) { order.push_back("second"); });
  ch.chain_callback([&](ChannelInner &) { order.push_back("third"); });
  tovrin_channel_t *h = handle(c)->channels.back();
  fake::raise_open(h);
  fake::raise_open(h);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first", "second", "third"}));
  // Replacing the open slot drops the whole chain.
  ch.on_open(nullptr);
  EXPECT_EQ(Tracker::live.load(), 0);
}

// A callable chained after the open was dispatched still hears of it, once
// and alone; one chained after the close does not.
TEST_F(Wrapper, ChainingOnAnOpenChannelReportsTheOpenAtOnce) {
  Connection c = built(ConnectionBuilder());
  std::vector<std::string> order;
  Channel ch = *ChannelBuilder(c).name("x").on_open([&](ChannelInner &) { order.push_back("own"); }).build();
  tovrin_channel_t *h = handle(c)->channels.back();
  fake::raise_open(h);
  ch.chain_callback([&](ChannelInner &) { order.push_back("late"); });
  EXPECT_EQ(order, (std::vector<std::string>{"own", "late"}));
  fake::raise_open(h);
  EXPECT_EQ(order, (std::vector<std::string>{"own", "late", "own", "late"}));

  fake::raise_close(h);
  ch.chain_callback([&](ChannelInner &) { order.push_back("after close"); });
  EXPECT_EQ(order.size(), 4u);
  fake::raise_open(h);
  EXPECT_EQ(order, (std::vector<std::string>{"own", "late", "own", "late", "own", "late", "after close"}));

  // An open channel with an empty open slot: the first chained callable is
  // reported too.
  Channel bare = *ChannelBuilder(c).name("y").build();
  fake::raise_open(handle(c)->channels.back());
  int heard = 0;
  bare.chain_callback([&](ChannelInner &) { ++heard; });
  EXPECT_EQ(heard, 1);
}

// A callable that replaces its own slot keeps running on its own state; one
// replaced from another thread is dropped only after its call returned.
TEST_F(Wrapper, SlotChangesNeverDropARunningCallable) {
  Connection c = built(ConnectionBuilder());
  Channel ch = *ChannelBuilder(c).name("x").build();
  tovrin_channel_t *h = handle(c)->channels.back();
  int calls = 0;
  ch.on_message([&, ch, text = std::string(64, 'x')](ChannelInner &, std::span<const std::uint8_t>) {
    ch.on_message([&](ChannelInner &, std::span<const std::uint8_t>) { calls += 100; });
    calls += static_cast<int>(text.size());  // its captures are still alive
  });
  const char m[] = "m";
  fake::raise_message(h, m, 1);
  fake::raise_message(h, m, 1);
  EXPECT_EQ(calls, 164);

  struct Running {
    std::atomic<bool> running{false};
    std::atomic<bool> dropped_while_running{false};
    std::atomic<bool> returned_while_running{false};
  };
  auto state = std::make_shared<Running>();
  struct Watch {
    std::shared_ptr<Running> s;
    ~Watch() {
      if (s && s->running) s->dropped_while_running = true;
    }
    Watch(std::shared_ptr<Running> r) : s(std::move(r)) {}
    Watch(const Watch &o) = default;
  };
  for (int round = 0; round < 20; round++) {
    std::latch entered(1), release(1);
    ch.on_open([&, w = Watch(state)](ChannelInner &) {
      w.s->running = true;
      entered.count_down();
      release.wait();
      w.s->running = false;
    });
    std::thread library([&] { fake::raise_open(h); });
    entered.wait();
    std::thread runtime([&] {
      ch.on_open(nullptr);
      // Serialised with the dispatch: the callable has returned by now.
      if (state->running) state->returned_while_running = true;
    });
    release.count_down();
    runtime.join();
    library.join();
  }
  EXPECT_FALSE(state->dropped_while_running);
  EXPECT_FALSE(state->returned_while_running);
}

// Writes the library's close count when dropped: the last write is the
// callable's own, dropped with its record.
struct CloseCountAtDrop {
  std::shared_ptr<std::atomic<int>> out = std::make_shared<std::atomic<int>>(-1);
  ~CloseCountAtDrop() {
    if (out) *out = fake::library().closes;
  }
  CloseCountAtDrop() = default;
  CloseCountAtDrop(const CloseCountAtDrop &) = default;
};

TEST_F(Wrapper, LastConnectionDroppedInItsOwnCallbackClosesOnAnotherThread) {
  std::optional<Connection> slot;
  std::thread::id dispatching;
  CloseCountAtDrop at_drop;
  slot.emplace(built(ConnectionBuilder().on_connection_change(
      [&slot, &dispatching, at_drop, t = Tracker()](ConnectionInner &, ConnectionState) {
        dispatching = std::this_thread::get_id();
        slot.reset();  // the last reference
      })));
  auto seen_drop = at_drop.out;
  tovrin_connection_t *h = handle(*slot);
  Channel outlives = *ChannelBuilder(*slot).name("x").build();
  const int closes_before = fake::library().closes;
  std::thread library([&] { fake::raise_connection_state(h, 2); });
  library.join();
  detail::wait_for_handed_off_closes();
  EXPECT_EQ(fake::library().closes, closes_before + 1);
  EXPECT_NE(fake::library().closed_on, dispatching);
  // Unhooked before the close; callables dropped only after it.
  EXPECT_EQ(fake::library().user_at_close, nullptr);
  EXPECT_EQ(seen_drop->load(), closes_before + 1);
  EXPECT_EQ(Tracker::live.load(), 0);
  // The channel outlived its connection (whose close freed the library
  // channel): it answers without touching it.
  const std::uint8_t m[] = {1};
  EXPECT_EQ(dbg(outlives.send(m).error()), "ErrorCode(2)");
  EXPECT_EQ(dbg(outlives.name().error()), "UnknownError");
  EXPECT_FALSE(outlives.is_reliable());
}

TEST_F(Wrapper, DroppingAConnectionUnhooksItBeforeClosing) {
  CloseCountAtDrop at_drop;
  const int closes_before = fake::library().closes;
  {
    Connection c = built(ConnectionBuilder().on_ice_candidate(
        [at_drop](ConnectionInner &, std::optional<std::string_view>) {}));
    Channel ch = *ChannelBuilder(c).name("dropped first").build();
  }
  EXPECT_EQ(fake::library().closes, closes_before + 1);
  EXPECT_EQ(fake::library().user_at_close, nullptr);
  EXPECT_EQ(at_drop.out->load(), closes_before + 1);
}

TEST_F(Wrapper, LastChannelDroppedInItsOwnCallback) {
  Connection c = built(ConnectionBuilder());
  std::optional<Channel> slot = *ChannelBuilder(c).name("x").build();
  tovrin_channel_t *h = handle(c)->channels.back();
  std::string seen;
  slot->on_message([&slot, &seen, text = std::string(40, 'y')](ChannelInner &r, std::span<const std::uint8_t>) {
    slot.reset();
    seen = r.name().value() + text.substr(0, 1);  // record and captures still alive
  });
  const char m[] = "m";
  fake::raise_message(h, m, 1);
  EXPECT_EQ(seen, "xy");
  EXPECT_EQ(h->user, nullptr);
  fake::raise_message(h, m, 1);  // logged, nothing called
  EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(Wrapper, LogLinesByLevel) {
  struct Case {
    int level;
    const char *line;
    std::vector<LogLine> expected;
  };
  const char t[] = "tovrin::context";
  const Case cases[] = {
      {0, "a.cpp:1: trace", {}},
      {1, "a.cpp:1: debug", {}},
      {2, "a.cpp:2: info", {{Level::Info, t, "a.cpp:2: info"}}},
      {3, "a.cpp:3: warn", {{Level::Warn, t, "a.cpp:3: warn"}}},
      {4, "a.cpp:4: error", {{Level::Error, t, "a.cpp:4: error"}}},
      {5, "a.cpp:5: critical", {{Level::Error, t, "*CRITICAL* a.cpp:5: critical"}}},
      {6, "a.cpp:6: none", {}},
      {4, "a.cpp:7: \xff", {{Level::Warn, t, "received invalid log string from tovrin"}}},
  };
  for (const Case &c : cases) {
    on_log(c.level, c.line);
    EXPECT_EQ(log.take(), c.expected) << c.level;
  }
}

// The process-wide flags: one test, as they are never reset.
TEST_F(Wrapper, ContextInitialisesOncePerProcess) {
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the flags hold for the whole process";
  fake::library().init_rc = 2;
  auto failed = Context::init();
  ASSERT_FALSE(failed);
  EXPECT_EQ(dbg(failed.error()), "ErrorCode(2)");
  // Level and handler are set also when the library's start failed.
  EXPECT_EQ(fake::library().log_level, 1);
  EXPECT_EQ(fake::library().log_handler, &on_log);
  fake::library().init_rc = 0;
  auto ok = Context::init();
  ASSERT_TRUE(ok);
  EXPECT_EQ(dbg(Context::init().error()), "AlreadyInitialized");
  ok = Error::unknown();
  EXPECT_EQ(fake::library().term_calls, 1);
  EXPECT_EQ(dbg(Context::init().error()), "AlreadyInitialized");
  EXPECT_EQ(fake::library().init_calls, 2);
}

}  // namespace
}  // namespace zp::tovrin
