// Peers end to end: two peers of two gateway connections in one process, one
// in each namespace of netns-run. Offer and answer go across in memory; the
// local candidates go out through each side's signalling link to the local
// cloud's gateway on loopback, which hands them to the other side's link.
// The STUN server is 127.0.0.1 (nobody answers there).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"
#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "netns_support.h"
#include "network/instant_relay/instant_relay.hpp"
#include "network/peer/peer.hpp"
#include "network/zephane_connection/zephane_connection.hpp"
#include "zp/log.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/runtime_testing/log_capture.hpp"
#include "zp/runtime_testing/tasks.hpp"
#include "zp/task/executor.hpp"
#include "zp/tovrin/context.hpp"

namespace zp::network {
namespace {

namespace gw = models::gateway;
using boost::asio::awaitable;
using local_cloud::DatagramRecord;
using local_cloud::Gateway;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using peer::ChannelCreator;
using peer::Peer;
using peer::PeerConnected;
using Bytes = std::vector<std::uint8_t>;
using runtime_testing::kSafety;
using runtime_testing::logs;
using runtime_testing::next;
using runtime_testing::start;

constexpr PeerId kHostA{1001};
constexpr PeerId kHostB{2002};

// ---------------------------------------------------------------- helpers

void init_library_once() {
  static std::shared_ptr<tovrin::Context> context = [] {
    auto r = tovrin::Context::init();
    return r ? *r : nullptr;
  }();
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 241);
  return out;
}

ConnectionRequestId request_id(std::uint8_t n) {
  ConnectionRequestId id;
  id.guid.bytes[0] = n;
  return id;
}

// The candidate texts a host's link handed to the gateway, one per datagram.
std::vector<std::string> candidates_sent_by(const Gateway &gateway, PeerId host) {
  std::vector<std::string> out;
  for (const auto &r : gateway.datagrams()) {
    if (r.direction != DatagramRecord::Direction::FromPeer || r.peer_id != host.value) continue;
    auto d = gw::GatewayDatagram::deserialize(r.bytes);
    if (!d.ok()) continue;
    const auto *f = std::get_if<gw::GatewayForwardable>(&d->value.body.value);
    if (!f) continue;
    const auto *info = std::get_if<gw::PeerSignalingInformation>(&f->body.value);
    if (info && info->_type == gw::SignalingType::Candidate) out.emplace_back(info->data);
  }
  return out;
}

// One host: its signalling link to the local gateway, a gateway connection
// over it, and a thread that applies the candidates arriving for its peer,
// as the connection's run loop does.
struct Host {
  std::shared_ptr<InstantRelay> relay;
  std::shared_ptr<ZephaneConnection> connection;
  std::optional<Peer> peer;
  std::optional<task::OneshotReceiver<PeerConnected>> connected;
  std::optional<task::Receiver<PeerEvent>> events;
  task::OneshotSender<int> stop;
  std::future<void> pulled;
  std::thread applier;
  std::mutex mutex;
  std::vector<std::string> applied;

  static awaitable<void> pull(EventStream stream, task::Sender<InstantRelayEvent> out,
                              task::OneshotReceiver<int> stop) {
    for (;;) {
      auto r = co_await (stream.next() || stop.recv());
      if (r.index() == 1) co_return;
      auto &event = std::get<0>(r);
      if (!event) co_return;
      out.try_send(std::move(*event));
    }
  }

  Host(const Gateway &gateway, PeerId id) {
    InstantRelayConfig c;
    c.api_key = "pk_test_peer";
    c.external_id = "ext-" + std::to_string(id.value);
    c.peer_id = id;
    c.gateway_uri = boost::urls::url(boost::urls::parse_uri(gateway.url()).value());
    c.user_agent = "peer-test/1.0";
    auto created = InstantRelay::create(std::move(c));
    EXPECT_TRUE(created.ok());
    relay = std::move(created.value());
    connection = std::make_shared<ZephaneConnection>(relay, RuntimeHandles{});
  }

  // Makes the peer (inside namespace B for the host there).
  bool make_peer(PeerId their, ChannelCreator creator, bool in_b) {
    auto [tx, rx] = task::oneshot<PeerConnected>();
    connected = std::move(rx);
    std::optional<Result<Peer>> made;
    auto make = [&] {
      made.emplace(Peer::create({their, relay->peer_id(), ExternalId{"remote"}, request_id(7), creator}, *connection,
                                std::move(tx), std::nullopt));
    };
    if (in_b) {
      if (!netns::run_in_b(make)) return false;
    } else {
      make();
    }
    if (!made || !made->ok()) return false;
    peer = std::move(made->value());
    events = peer->take_slot();
    return events.has_value() && !peer->take_slot();
  }

  // Pulls the link's events; candidates for our request go to the peer.
  void start_link() {
    auto [tx, rx] = task::bounded<InstantRelayEvent>(1000);
    auto [stop_tx, stop_rx] = task::oneshot<int>();
    stop = std::move(stop_tx);
    pulled = start(pull(relay->events(), std::move(tx), std::move(stop_rx)));
    applier = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto event = rx.blocking_recv()) {
        auto *info = std::get_if<InstantRelayEvent::PeerInformation>(&event->value);
        if (!info || !(info->connection_request_id == peer->connection_request_id())) continue;
        if (auto *c = std::get_if<SignalingPayload::Candidate>(&info->peer_information.value)) {
          EXPECT_TRUE(peer->connection().add_remote_candidate(c->ice_string).ok());
          std::lock_guard lock(mutex);
          applied.push_back(c->ice_string);
        }
      }
    });
  }
  void stop_link() {
    if (!applier.joinable()) return;
    stop.send(0);
    EXPECT_EQ(pulled.wait_for(kSafety), std::future_status::ready);
    applier.join();
  }
  ~Host() { stop_link(); }

  std::vector<std::string> applied_candidates() {
    std::lock_guard lock(mutex);
    return applied;
  }
  bool wait_connected() {
    auto f = std::async(std::launch::async, [&] { return connected->blocking_recv().has_value(); });
    return f.wait_for(kSafety) == std::future_status::ready && f.get();
  }
  // The next event of the peer that is not a state change.
  std::optional<PeerEvent> next_event() {
    for (;;) {
      auto e = next(*events);
      if (!e || !std::holds_alternative<PeerEvent::StateChange>(e->value)) return e;
    }
  }
};

struct Peers : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    setenv(settings::kStunHostVar, "127.0.0.1", 1);
    init_library_once();
    logs().clear();
  }
};

// ---------------------------------------------------------------- tests

TEST_F(Peers, OursCreatesTheChannelsTheirsRoutesThemAndUserMessagesCrossBothWays) {
  Gateway gateway;
  Host a(gateway, kHostA);  // Ours, namespace A
  Host b(gateway, kHostB);  // Theirs, namespace B
  a.start_link();
  ASSERT_TRUE(a.make_peer(kHostB, ChannelCreator::Ours, false));
  ASSERT_TRUE(b.make_peer(kHostA, ChannelCreator::Theirs, true));
  b.start_link();
  ASSERT_TRUE(gateway.wait_until([](const Gateway &g) { return g.connected(kHostA.value) && g.connected(kHostB.value); }));
  const Peer &pa = *a.peer;
  const Peer &pb = *b.peer;
  for (const char *label : {"ZP_Logic", "ZP_Video", "ZP_Audio", "ZP_Input"}) {
    EXPECT_EQ(logs().count(std::string("Created channel ") + label), 1u) << label;
    EXPECT_FALSE(pa.has_channel(label));
  }

  // Before anything is connected: user channels, and messages on one of them
  // and on the built-in channels; they wait in their eventual channels.
  ASSERT_TRUE(pa.create_data_channel("chat", 1).ok());
  ASSERT_TRUE(pa.create_data_channel("two", 2).ok());
  const Bytes early = pattern(40'000, 1);
  ASSERT_TRUE(pa.send("chat", early, 1, 0).ok());
  const Bytes junk{1, 2, 3};
  for (auto builtin : {peer::Builtin::Logic, peer::Builtin::Video, peer::Builtin::Audio, peer::Builtin::Input}) {
    ASSERT_TRUE(pa.data_channels()->builtin(builtin)->send_message(junk).ok());
  }
  // Refusals on the sending side.
  EXPECT_FALSE(pb.create_data_channel("mine", 1).ok()) << "the accepting side creates no channels";
  auto twice = pa.create_data_channel("chat", 1);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Attempted to create channel 'chat' twice!");
  auto unknown = pa.send("nothere", junk, 1, 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown channel");
  EXPECT_FALSE(pa.send("chat", pattern(4'080'001, 2), 1, 0).ok());
  EXPECT_FALSE(pa.send("chat", junk, 0, 0).ok());
  EXPECT_TRUE(pa.send("chat", {}, 1, 0).ok()) << "empty: nothing to send";

  // Connect: offer and answer in memory, candidates through the links.
  auto offer = pa.connection().local_description();
  ASSERT_TRUE(offer.ok());
  bool answered = false;
  std::string answer;
  ASSERT_TRUE(netns::run_in_b([&] {
    if (!pb.connection().set_remote_description(*offer).ok()) return;
    auto r = pb.connection().local_description();
    if (!r.ok()) return;
    answer = *r;
    answered = true;
  }));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(pa.connection().set_remote_description(answer).ok());
  ASSERT_TRUE(pa.connection().gather_candidates().ok());
  bool gathered = false;
  ASSERT_TRUE(netns::run_in_b([&] { gathered = pb.connection().gather_candidates().ok(); }));
  ASSERT_TRUE(gathered);
  ASSERT_TRUE(a.wait_connected());
  ASSERT_TRUE(b.wait_connected());

  // What was sent early arrives once the channels open: the user channel is
  // announced, then its message; the built-in channels' handlers see the bytes.
  auto announced = b.next_event();
  ASSERT_TRUE(announced);
  auto *dc = std::get_if<PeerEvent::DataChannel>(&announced->value);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->name, "chat");
  EXPECT_EQ(dc->reliability, ChannelReliability::Reliable);
  auto second_channel = b.next_event();
  ASSERT_TRUE(second_channel);
  dc = std::get_if<PeerEvent::DataChannel>(&second_channel->value);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->name, "two");
  EXPECT_EQ(dc->reliability, ChannelReliability::Unreliable) << "only 1 is reliable";
  auto first = b.next_event();
  ASSERT_TRUE(first);
  auto *m = std::get_if<PeerEvent::Message>(&first->value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->channel_name, "chat");
  EXPECT_EQ(m->data, early);
  EXPECT_EQ(m->context.kind(), 1u);
  EXPECT_TRUE(logs().wait_for("Got invalid LogicDatagram [1, 2, 3]: Jorvo("));
  EXPECT_TRUE(logs().wait_for("Got invalid InputDatagram: Jorvo("));
  EXPECT_TRUE(logs().wait_for("Got invalid MediaDatagram: Jorvo(", 2));
  EXPECT_TRUE(pb.has_channel("chat"));

  // Candidates: each one a command of its own through the link, and each one
  // applied on the other side.
  for (auto [from, to] : {std::pair{kHostA, &b}, std::pair{kHostB, &a}}) {
    auto sent = candidates_sent_by(gateway, from);
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "one datagram per candidate";
    EXPECT_TRUE(gateway.wait_until([&](const Gateway &) { return to->applied_candidates().size() >= sent.size(); }));
  }

  // User messages both ways at the sizes that matter; contexts 1..3 arrive as the host's kinds.
  struct Case {
    std::size_t size;
    std::uint32_t context;
    std::uint32_t sync_key;
  };
  for (const Case &c : {Case{16'000, 1, 0}, Case{16'001, 2, 55}, Case{4'080'000, 3, 56}}) {
    SCOPED_TRACE(c.size);
    const Bytes data = pattern(c.size, static_cast<std::uint8_t>(c.context));
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      ASSERT_TRUE(from->peer->send("chat", data, c.context, c.sync_key).ok());
      auto e = to->next_event();
      ASSERT_TRUE(e);
      auto *got = std::get_if<PeerEvent::Message>(&e->value);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->data == data, true);
      EXPECT_EQ(got->context.kind(), c.context);
      EXPECT_EQ(got->context.sync_key(), c.context == 1 ? 0 : c.sync_key);
    }
  }

  // Channels the remote opens on an accepting peer: reserved labels other
  // than the four are dropped, a second ZP_Logic is dropped, anything else
  // is a user channel.
  // "probe" reads what B sends on it raw: the chunk ids of its messages.
  std::mutex probe_mutex;
  std::condition_variable probe_changed;
  std::vector<std::uint16_t> probe_chunk_ids;
  std::vector<tovrin::Channel> raw;
  for (auto [label, reliable] : {std::pair{"ZP_Chat", true}, std::pair{"ZP_Logic", true},
                                 std::pair{"ZPChat", false}, std::pair{"Z", true}, std::pair{"probe", true}}) {
    auto ch = tovrin::ChannelBuilder(pa.connection())
                  .name(label)
                  .reliable(reliable)
                  .on_message([&](tovrin::ChannelInner &, std::span<const std::uint8_t> bytes) {
                    auto d = models::zephane::ArbitraryDatagram::deserialize_checked(bytes, kHostB.value, kHostA.value);
                    std::lock_guard lock(probe_mutex);
                    if (d.ok()) probe_chunk_ids.push_back(d->part.chunk_id);
                    probe_changed.notify_all();
                  })
                  .build();
    ASSERT_TRUE(ch.ok()) << label;
    raw.push_back(*ch);
  }
  std::set<std::pair<std::string, ChannelReliability>> user_channels;
  for (int i = 0; i < 3; ++i) {
    auto e = b.next_event();
    ASSERT_TRUE(e);
    auto *d = std::get_if<PeerEvent::DataChannel>(&e->value);
    ASSERT_NE(d, nullptr);
    user_channels.emplace(d->name, d->reliability);
  }
  EXPECT_EQ(user_channels, (std::set<std::pair<std::string, ChannelReliability>>{
                               {"ZPChat", ChannelReliability::Unreliable},
                               {"Z", ChannelReliability::Reliable},
                               {"probe", ChannelReliability::Reliable}}));
  EXPECT_TRUE(logs().wait_for("Remote created data channel with unrecognized label ZP_Chat -- ignoring"));
  EXPECT_TRUE(logs().wait_for("Channel created twice: ZP_Logic"));
  EXPECT_FALSE(pb.has_channel("ZP_Chat"));
  EXPECT_TRUE(pb.has_channel("ZPChat") && pb.has_channel("Z"));

  // An empty message sends nothing but uses up a chunk id: B has sent three
  // messages so far (ids 0 to 2).
  ASSERT_TRUE(pb.send("probe", Bytes{1}, 1, 0).ok());
  ASSERT_TRUE(pb.send("probe", {}, 1, 0).ok());
  ASSERT_TRUE(pb.send("probe", Bytes{2}, 1, 0).ok());
  {
    std::unique_lock lock(probe_mutex);
    ASSERT_TRUE(probe_changed.wait_for(lock, kSafety, [&] { return probe_chunk_ids.size() >= 2; }));
    EXPECT_EQ(probe_chunk_ids, (std::vector<std::uint16_t>{3, 5}));
  }

  // The offering peer keeps none of the channels its remote opens.
  for (const char *label : {"ZP_Logic", "theirs"}) {
    auto ch = tovrin::ChannelBuilder(pb.connection()).name(label).reliable(true).build();
    ASSERT_TRUE(ch.ok()) << label;
    raw.push_back(*ch);
  }
  EXPECT_TRUE(logs().wait_for("Received unexpected data channel from remote", 2));
  EXPECT_FALSE(pa.has_channel("theirs"));
  // The first ZP_Logic still carries: B's logic handler still checks what arrives.
  ASSERT_TRUE(pa.data_channels()->builtin(peer::Builtin::Logic)->send_message(Bytes{9}).ok());
  EXPECT_TRUE(logs().wait_for("Got invalid LogicDatagram [9]: Jorvo("));

  // Dropping a peer frees it: nothing the transport holds points back at it.
  std::weak_ptr<peer::DataChannels> channels_a = pa.data_channels();
  std::weak_ptr<tovrin::ConnectionInner> connection_a = pa.connection().inner().weak_from_this();
  a.stop_link();
  b.stop_link();
  raw.clear();
  a.peer.reset();
  EXPECT_TRUE(channels_a.expired());
  EXPECT_TRUE(connection_a.expired());
  b.peer.reset();
}

// A transport that never hears from its remote fails once its no-traffic
// deadline passes: the state change reaches the peer's queue, the leave the
// gateway connection's internal queue, and the connected signal never fires.
// Candidates found after the gateway link is gone are dropped.
TEST_F(Peers, NoRemoteCandidatesFailsAndAnnouncesTheLeave) {
  Gateway gateway;
  Host offerer(gateway, kHostA);
  ASSERT_TRUE(offerer.make_peer(kHostB, ChannelCreator::Ours, false));
  Host lone(gateway, kHostB);
  ASSERT_TRUE(lone.make_peer(kHostA, ChannelCreator::Theirs, true));
  auto internal = lone.connection->take_internal_events();
  ASSERT_TRUE(internal);
  // The link and the gateway connection go away; the peer stays.
  std::weak_ptr<InstantRelay> relay = lone.relay;
  lone.connection.reset();
  lone.relay.reset();
  ASSERT_TRUE(relay.expired());

  auto offer = offerer.peer->connection().local_description();
  ASSERT_TRUE(offer.ok());
  bool gathered = false;
  ASSERT_TRUE(netns::run_in_b([&] {
    const Peer &p = *lone.peer;
    gathered = p.connection().set_remote_description(*offer).ok() && p.connection().local_description().ok() &&
               p.connection().gather_candidates().ok();
  }));
  ASSERT_TRUE(gathered);

  auto leave = next(*internal);
  ASSERT_TRUE(leave);
  auto *l = std::get_if<ConnectionEvent::Leave>(&leave->value);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->peer_id, kHostA);
  std::set<ConnectionState> states;
  while (!states.contains(ConnectionState::Failed)) {
    auto e = next(*lone.events);
    ASSERT_TRUE(e);
    states.insert(std::get<PeerEvent::StateChange>(e->value).state);
  }
  EXPECT_TRUE(states.contains(ConnectionState::Connecting));
  EXPECT_TRUE(lone.peer->state() == ConnectionState::Failed);
  EXPECT_GE(logs().count("Sending local candidate: "), 1u);
  EXPECT_TRUE(candidates_sent_by(gateway, kHostB).empty());
  bool dropped = false;
  EXPECT_FALSE(lone.connected->try_recv(&dropped));
  EXPECT_FALSE(dropped);
  lone.peer.reset();  // the transport's callbacks go with it, and the waiter learns it
  EXPECT_FALSE(lone.connected->try_recv(&dropped));
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace zp::network
