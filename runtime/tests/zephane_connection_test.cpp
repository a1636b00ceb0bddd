// Gateway connections: the run loop's handling of link events, the accept
// path's order, the forwarder's removal of failed peers, and two connections
// that reach each other through the local cloud's gateway on loopback (one
// connects, the other accepts). Runs inside netns-run's namespace A: the
// transport starts mDNS on every interface. The STUN server is 127.0.0.1
// (nobody answers there).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.hpp"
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
using namespace std::chrono_literals;
using peer::ChannelCreator;
using peer::Peer;
using peer::PeerConnected;
using runtime_testing::kSafety;
using runtime_testing::logs;
using runtime_testing::next;
using runtime_testing::ready;
using runtime_testing::start;

constexpr PeerId kHost{1001};
constexpr PeerId kRemote{2002};

void init_library_once() {
  static std::shared_ptr<tovrin::Context> context = [] {
    auto r = tovrin::Context::init();
    return r ? *r : nullptr;
  }();
}

ConnectionRequestId request_id(std::uint8_t n) {
  ConnectionRequestId id;
  id.guid.bytes[0] = n;
  return id;
}

std::shared_ptr<InstantRelay> make_relay(const std::string &gateway_url, PeerId id) {
  InstantRelayConfig c;
  c.api_key = "pk_test_conn";
  c.external_id = "ext-" + std::to_string(id.value);
  c.peer_id = id;
  c.gateway_uri = boost::urls::url(boost::urls::parse_uri(gateway_url).value());
  c.user_agent = "connection-test/1.0";
  auto created = InstantRelay::create(std::move(c));
  EXPECT_TRUE(created.ok());
  return created.ok() ? *created : nullptr;
}

// The signalling kinds one peer sent through the gateway, in order.
std::vector<gw::SignalingType> signalling_from(const Gateway &gateway, PeerId from) {
  std::vector<gw::SignalingType> out;
  for (const auto &r : gateway.datagrams()) {
    if (r.direction != DatagramRecord::Direction::FromPeer || r.peer_id != from.value) continue;
    auto d = gw::GatewayDatagram::deserialize(r.bytes);
    if (!d.ok()) continue;
    const auto *f = std::get_if<gw::GatewayForwardable>(&d->value.body.value);
    if (!f) continue;
    if (const auto *info = std::get_if<gw::PeerSignalingInformation>(&f->body.value)) out.push_back(info->_type);
  }
  return out;
}

struct Connections : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    setenv(settings::kStunHostVar, "127.0.0.1", 1);
    init_library_once();
    logs().clear();
  }
};

// A connection whose tasks the test drives by hand: no gateway is ever
// reached (its link's event stream is never pulled).
struct Unstarted {
  std::shared_ptr<ZephaneConnection> conn =
      std::make_shared<ZephaneConnection>(make_relay("ws://127.0.0.1:9/", kHost), RuntimeHandles{});
  task::Receiver<ConnectionEvent> internal = *conn->take_internal_events();

  void handle(InstantRelayEvent event) {
    auto f = start(handle_relay_event(conn, std::move(event)));
    ASSERT_TRUE(ready(f));
    f.get();
  }
  // Raises a request as the link would; the receiver is the link's side of
  // the answer.
  task::OneshotReceiver<RequestResponse> raise(PeerId their, const ConnectionRequestId &id) {
    auto [tx, rx] = task::oneshot<RequestResponse>();
    handle(InstantRelayEvent{IncomingConnectionRequest{their, ExternalId{"them"}, id, std::move(tx)}});
    return std::move(rx);
  }
  // A peer that made its own offer (so its description has ICE credentials).
  Peer offering_peer(PeerId their, const ConnectionRequestId &id) {
    auto [tx, rx] = task::oneshot<PeerConnected>();
    auto made = Peer::create({their, kHost, ExternalId{"them"}, id, ChannelCreator::Ours}, *conn, std::move(tx),
                             std::nullopt);
    EXPECT_TRUE(made.ok());
    return *made;
  }
};

// ---------------------------------------------------------------- run loop

// The host's answer decides what the link hears, and an acceptance reaches
// the link only once the accepted peer is stored; an unanswered request
// reaches it as nothing at all.
TEST_F(Connections, AnswersReachTheLinkAndAnAcceptedPeerIsStoredFirst) {
  Unstarted u;
  struct Case {
    const char *what;
    std::optional<RequestResponse> answer;  // none: the host drops the request
    bool stored;
  };
  const Case cases[] = {
      {"accept", RequestResponse{RequestResponse::Accept{PeerConfig{}}}, true},
      {"accept with ports", RequestResponse{RequestResponse::Accept{PeerConfig{PortRange{40000, 40100}}}}, true},
      {"reject", RequestResponse{RequestResponse::Reject{"busy"}}, false},
      {"dropped", std::nullopt, false},
  };
  std::uint64_t remote = 3000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const PeerId their{++remote};
    auto link_side = u.raise(their, request_id(static_cast<std::uint8_t>(remote)));
    auto raised = next(u.internal);
    ASSERT_TRUE(raised);
    auto *request = std::get_if<ConnectionEvent::Request>(&raised->value);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->request.their_peer_id, their);
    EXPECT_EQ(request->request.their_external_id.value, "them");
    if (c.answer) {
      request->request.respond.send(*c.answer);
    } else {
      request->request.respond = {};
    }
    auto f = start(link_side.recv());
    ASSERT_TRUE(ready(f));
    auto forwarded = f.get();
    EXPECT_EQ(forwarded.has_value(), c.answer.has_value());
    if (forwarded) {
      EXPECT_EQ(debug_string(*forwarded), debug_string(*c.answer));
    }
    // Checked the moment the link has the answer: the peer is already there.
    auto stored = u.conn->peers().get(their);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (stored) {
      EXPECT_EQ(stored->options().channel_creator, ChannelCreator::Theirs);
      EXPECT_EQ(stored->options().our_peer_id, kHost);
      EXPECT_EQ(stored->connection_request_id(), request_id(static_cast<std::uint8_t>(remote)));
    }
  }
}

// With the internal queue full a request is dropped unanswered; signalling
// for a request no stored peer was made for is logged and dropped; texts the
// transport refuses are logged and the peer stays.
TEST_F(Connections, FullQueueUnknownRequestsAndRefusedTextsAreLoggedAndDropped) {
  Unstarted u;
  const ConnectionRequestId known = request_id(1);
  ASSERT_FALSE(u.conn->peers().insert(kRemote, u.offering_peer(kRemote, known)).has_value());

  for (const auto &[payload, warning] : std::vector<std::pair<SignalingPayload, std::string>>{
           {{SignalingPayload::Offer{std::string("v=0\0x", 5)}}, "Tovrin failed to set remote description: "},
           {{SignalingPayload::Answer{std::string("v=0\0x", 5)}}, "Tovrin failed to set remote Answer description: "},
           {{SignalingPayload::Candidate{std::string("a\0b", 3)}}, "Tovrin failed to add remote ICE candidate: "},
       }) {
    SCOPED_TRACE(warning);
    logs().clear();
    u.handle(InstantRelayEvent{InstantRelayEvent::PeerInformation{known, payload}});
    EXPECT_TRUE(logs().any_contains(warning));
    EXPECT_TRUE(u.conn->peers().get(kRemote).has_value());
  }

  logs().clear();
  u.handle(InstantRelayEvent{
      InstantRelayEvent::PeerInformation{request_id(2), {SignalingPayload::Offer{"v=0"}}}});
  EXPECT_EQ(logs().matching("Got PeerInformation "),
            std::vector<std::string>{"Got PeerInformation Offer { sdp_string: \"v=0\" } for unknown CRID " +
                                     debug_string(request_id(2))});

  // Fill the internal queue (nothing reads it here), then one more request.
  auto tx = u.conn->events_tx();
  for (std::size_t i = 0; i < kConnectionEventQueue; ++i) {
    ASSERT_EQ(tx.try_send(ConnectionEvent{ConnectionEvent::Join{kRemote}}), task::SendStatus::Ok);
  }
  logs().clear();
  auto link_side = u.raise(PeerId{77}, request_id(3));
  EXPECT_EQ(logs().matching("Sending RuntimeEvent::ConnectionRequest failed; bailing"),
            std::vector<std::string>{"Sending RuntimeEvent::ConnectionRequest failed; bailing: Full(..)"});
  bool dropped = false;
  EXPECT_FALSE(link_side.try_recv(&dropped));
  EXPECT_TRUE(dropped) << "the link's answer sender went with the request";
}

// ---------------------------------------------------------------- forwarder

// A leave removes and goes on to the host only when the stored peer was made
// for the failed one's request; a newer peer of the same remote stays, and
// the warning for the miss names it with its ICE password hidden.
TEST_F(Connections, ALeaveRemovesOnlyThePeerOfItsOwnRequest) {
  Unstarted u;
  auto [out_tx, out_rx] = task::bounded<ConnectionEvent>(kConnectionEventQueue);
  auto forwarder = start(forward_connection_events(std::move(u.internal), u.conn, std::move(out_tx)));
  const ConnectionRequestId older = request_id(1), newer = request_id(2);
  ASSERT_FALSE(u.conn->peers().insert(kRemote, u.offering_peer(kRemote, newer)).has_value());
  auto description = u.conn->peers().get(kRemote)->connection().local_description();
  ASSERT_TRUE(description.ok());
  const auto at = description->find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos);
  const std::string password = description->substr(at + 10, description->find_first_of("\r\n", at) - at - 10);
  ASSERT_FALSE(password.empty());

  auto tx = u.conn->events_tx();
  auto send = [&](ConnectionEvent e) { ASSERT_EQ(tx.try_send(std::move(e)), task::SendStatus::Ok); };
  send({ConnectionEvent::Leave{kRemote, older}});
  send({ConnectionEvent::Leave{PeerId{9}, older}});
  send({ConnectionEvent::Join{kRemote}});  // a marker: everything before it was handled
  auto first = next(out_rx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ConnectionEvent::Join>(first->value)) << "no leave went to the host";
  EXPECT_TRUE(u.conn->peers().get(kRemote).has_value());
  auto misses = logs().matching("Tried to remove failed peer ");
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_TRUE(misses[0].starts_with("Tried to remove failed peer PeerId(2002) but this hostname was not in map"));
  EXPECT_NE(misses[0].find(debug_string(newer)), std::string::npos) << misses[0];
  EXPECT_NE(misses[0].find("a=ice-pwd:<redacted>"), std::string::npos) << misses[0];
  EXPECT_EQ(misses[0].find(password), std::string::npos) << "the password stays out of the log";
  EXPECT_EQ(misses[1], "Tried to remove failed peer PeerId(9) but this hostname was not in map");

  send({ConnectionEvent::Leave{kRemote, newer}});
  auto left = next(out_rx);
  ASSERT_TRUE(left);
  auto *l = std::get_if<ConnectionEvent::Leave>(&left->value);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->peer_id, kRemote);
  EXPECT_EQ(u.conn->peers().size(), 0u);
  EXPECT_TRUE(logs().any_contains("Peer PeerId(2002) connection has failed"));

  // The forwarder ends once the connection is gone (at the next event, or
  // when the last sender goes).
  tx.reset();
  u.conn.reset();
  ASSERT_TRUE(ready(forwarder));
}

TEST(IcePasswordRedaction, OnlyThePasswordValueGoes) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : {
           Case{"v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cret\r\nm=x\r\n",
                "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:<redacted>\r\nm=x\r\n"},
           Case{"a=ice-pwd:one\na=ice-pwd:two", "a=ice-pwd:<redacted>\na=ice-pwd:<redacted>"},
           Case{"x=a=ice-pwd:kept\n", "x=a=ice-pwd:kept\n"},
           Case{"a=ice-pwd:", "a=ice-pwd:<redacted>"},
           Case{"", ""},
       }) {
    EXPECT_EQ(redact_ice_pwd(c.in), c.out) << c.in;
  }
}

// ---------------------------------------------------------------- end to end

// Two started connections on the local gateway: the host connects to the
// remote, which accepts. The remote announces its peer once connected; the
// connecting side completes its connect and announces nothing. Each side's
// description leaves before its candidates.
TEST_F(Connections, ConnectAndAcceptMeetThroughTheGateway) {
  Gateway gateway;
  auto host = ZephaneConnection::start(make_relay(gateway.url(), kHost), RuntimeHandles{});
  auto remote = ZephaneConnection::start(make_relay(gateway.url(), kRemote), RuntimeHandles{});
  auto host_events = *host->take_outgoing_events();
  auto remote_events = *remote->take_outgoing_events();
  ASSERT_TRUE(gateway.wait_until([](const Gateway &g) { return g.connected(kHost.value) && g.connected(kRemote.value); }));

  // Someone not on the gateway, then a rejection.
  auto gone = start(ZephaneConnection::connect_to_peer(host, PeerId{4242}, std::nullopt));
  ASSERT_TRUE(ready(gone));
  auto gone_result = gone.get();
  ASSERT_FALSE(gone_result.ok());
  EXPECT_EQ(gone_result.error().message(), "Peer not connected to Zephane Network");

  auto rejected = start(ZephaneConnection::connect_to_peer(host, kRemote, std::nullopt));
  auto request = next(remote_events);
  ASSERT_TRUE(request);
  std::get<ConnectionEvent::Request>(request->value).request.respond.send(RequestResponse{RequestResponse::Reject{"not now"}});
  ASSERT_TRUE(ready(rejected));
  auto rejected_result = rejected.get();
  ASSERT_FALSE(rejected_result.ok());
  EXPECT_EQ(rejected_result.error().message(), "not now");
  EXPECT_EQ(remote->peers().size(), 0u);

  // Now accepted.
  auto connected = start(ZephaneConnection::connect_to_peer(host, kRemote, std::nullopt));
  request = next(remote_events);
  ASSERT_TRUE(request);
  auto &incoming = std::get<ConnectionEvent::Request>(request->value).request;
  EXPECT_EQ(incoming.their_peer_id, kHost);
  EXPECT_EQ(incoming.their_external_id.value, "ext-1001");
  incoming.respond.send(RequestResponse{RequestResponse::Accept{PeerConfig{}}});
  ASSERT_TRUE(ready(connected));
  EXPECT_TRUE(connected.get().ok());
  auto joined = next(remote_events);
  ASSERT_TRUE(joined);
  auto *join = std::get_if<ConnectionEvent::Join>(&joined->value);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->peer_id, kHost);

  auto on_host = host->peers().get(kRemote);
  ASSERT_TRUE(on_host);
  EXPECT_EQ(on_host->options().channel_creator, ChannelCreator::Ours);
  EXPECT_EQ(on_host->options().their_external_id.value, "ext-2002");
  EXPECT_EQ(on_host->connection_request_id(), remote->peers().get(kHost)->connection_request_id());
  EXPECT_FALSE(host_events.try_recv()) << "an outbound connect raises no NewPeer";

  for (auto [side, description] : {std::pair{kHost, gw::SignalingType::Offer}, std::pair{kRemote, gw::SignalingType::Answer}}) {
    auto kinds = signalling_from(gateway, side);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), description) << "the description goes to the link before gathering starts";
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), description), 1);
  }
}

// A connect whose remote never answers ends once the connection is let go.
TEST_F(Connections, DroppingTheConnectionEndsAPendingConnect) {
  Gateway gateway;
  auto host = ZephaneConnection::start(make_relay(gateway.url(), kHost), RuntimeHandles{});
  auto remote = ZephaneConnection::start(make_relay(gateway.url(), kRemote), RuntimeHandles{});
  auto remote_events = *remote->take_outgoing_events();
  // A connect sent before the remote's link is up is refused by the gateway.
  ASSERT_TRUE(gateway.wait_until([](const Gateway &g) { return g.connected(kHost.value) && g.connected(kRemote.value); }));
  auto pending = start(ZephaneConnection::connect_to_peer(host, kRemote, std::nullopt));
  auto request = next(remote_events);  // raised, and left unanswered
  ASSERT_TRUE(request);
  host.reset();
  ASSERT_TRUE(ready(pending));
  EXPECT_FALSE(pending.get().ok());
}

}  // namespace
}  // namespace zp::network
