// The signalling link and the connection-request exchange against the local
// test cloud's gateway on loopback. Time is a ManualClock: pauses between
// attempts are checked by moving it, never by waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway.hpp"
#include "network/instant_relay/instant_relay.hpp"
#include "network/instant_relay/requests.hpp"
#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/runtime/settings.hpp"
#include "zp/runtime_testing/log_capture.hpp"
#include "zp/runtime_testing/tasks.hpp"
#include "zp/task/executor.hpp"

namespace zp::network {
namespace {

namespace gw = models::gateway;
using boost::asio::awaitable;
using local_cloud::DatagramRecord;
using local_cloud::Gateway;
using local_cloud::GatewayOptions;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr char kApiKey[] = "pk_test_9f3e1c55aa0b";
constexpr char kUserAgent[] = "relay-test/1.0";
constexpr PeerId kHostId{1001};
constexpr PeerId kOtherId{2002};
using runtime_testing::logs;
using runtime_testing::ready;
using runtime_testing::start;

// ---------------------------------------------------------------- helpers

jorvo::Date date_of(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return jorvo::Date{jorvo::Date::kUnixEpochTicks + static_cast<std::uint64_t>(ms) * 10'000};
}

jorvo::Guid guid(std::uint8_t n) {
  jorvo::Guid g;
  g.bytes[0] = n;
  return g;
}

gw::GatewayDatagram request_from(std::uint64_t from, std::string_view external_id, jorvo::Guid id,
                                 jorvo::Date expires, gw::Transport transport = gw::Transport::Sctp) {
  return {{0}, {gw::GatewayForwardable{kHostId.value, {gw::ConnectionRequest{from, external_id, transport, id, expires}}}}};
}

RelayCommand signalling(PeerId to, std::string text) {
  return RelayCommand{RelayCommand::SendPeerInformation{ConnectionRequestId{guid(9)}, to,
                                                        SignalingPayload{SignalingPayload::Candidate{std::move(text)}}}};
}

// The datagrams a peer sent, decoded again (they borrow from the records).
struct FromPeer {
  std::vector<DatagramRecord> records;
  std::vector<gw::GatewayDatagram> datagrams;
};
FromPeer sent_by(const Gateway &gateway, PeerId peer) {
  FromPeer out;
  for (auto &r : gateway.datagrams())
    if (r.direction == DatagramRecord::Direction::FromPeer && r.peer_id == peer.value) out.records.push_back(r);
  for (auto &r : out.records) {
    auto d = gw::GatewayDatagram::deserialize(r.bytes);
    EXPECT_TRUE(d.ok());
    if (d.ok()) out.datagrams.push_back(d->value);
  }
  return out;
}

bool wait_sent_by(const Gateway &gateway, PeerId peer, std::size_t n) {
  return gateway.wait_until([&](const Gateway &g) { return sent_by(g, peer).records.size() >= n; });
}

// Whether a dropped relay goes. The write that carried the last frame may
// still be finishing on the runtime's thread when the gateway has the frame;
// once it has, nothing holds the relay. The deadline is a safety net only.
bool expires(const std::weak_ptr<InstantRelay> &weak) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return weak.expired();
}

// A host side of the link: a relay and a task that pulls its event stream,
// as the gateway connection's run loop does.
struct Host {
  std::shared_ptr<InstantRelay> relay;
  task::Receiver<InstantRelayEvent> events;
  task::OneshotSender<int> stop;
  std::future<void> ended;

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

  explicit Host(InstantRelayConfig config) {
    auto created = InstantRelay::create(std::move(config));
    EXPECT_TRUE(created.ok());
    relay = std::move(created.value());
    auto [tx, rx] = task::bounded<InstantRelayEvent>(100);
    events = std::move(rx);
    auto [stop_tx, stop_rx] = task::oneshot<int>();
    stop = std::move(stop_tx);
    ended = start(pull(relay->events(), std::move(tx), std::move(stop_rx)));
  }
  ~Host() {
    stop.send(0);
    // A stop that does not end the pull is a fault of its own, not a slow test.
    EXPECT_TRUE(ready(ended)) << "the event stream did not end at the stop";
  }

  std::optional<InstantRelayEvent> next_event() {
    auto f = start(events.recv());
    if (!ready(f)) return std::nullopt;
    return f.get();
  }
  void send(RelayCommand command) {
    auto f = start([](std::shared_ptr<InstantRelay> r, RelayCommand c) -> awaitable<bool> {
      co_return (co_await r->send(std::move(c))).ok();
    }(relay, std::move(command)));
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(f.get());
  }
};

// connect() in a task; its result is not default-constructible, which a
// future needs, hence the optional.
std::future<std::optional<Result<ConnectOutcome>>> connect_to(std::shared_ptr<InstantRelay> relay, PeerId peer) {
  return start([](std::shared_ptr<InstantRelay> relay, PeerId peer) -> awaitable<std::optional<Result<ConnectOutcome>>> {
    co_return co_await relay->connect(peer);
  }(std::move(relay), peer));
}

InstantRelayConfig config_for(const std::string &url, std::shared_ptr<task::Clock> clock, PeerId id = kHostId,
                              std::string external_id = "host-ext") {
  InstantRelayConfig c;
  c.api_key = kApiKey;
  c.external_id = std::move(external_id);
  c.peer_id = id;
  c.gateway_uri = boost::urls::url(boost::urls::parse_uri(url).value());
  c.user_agent = kUserAgent;
  c.clock = std::move(clock);
  return c;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { logs().clear(); }

  // No log line may hold the API key or the subprotocol value (its base64
  // carries the key). Checked after every test, whatever it did.
  void TearDown() override {
    host_.reset();
    other_.reset();
    std::vector<std::string> secrets{kApiKey, "Bearer"};
    if (gateway_)
      for (const auto &h : gateway_->hellos()) secrets.push_back(h.protocol_header.substr(h.protocol_header.find(',') + 2));
    for (const auto &line : logs().lines())
      for (const auto &secret : secrets)
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
  }

  void start_gateway(GatewayOptions options = {}) { gateway_ = std::make_unique<Gateway>(std::move(options)); }
  Host &start_host(InstantRelayConfig config) {
    host_ = std::make_unique<Host>(std::move(config));
    return *host_;
  }
  // The host's link up at the gateway.
  Host &connected_host() {
    if (!gateway_) start_gateway();
    Host &h = start_host(config_for(gateway_->url(), clock_));
    EXPECT_TRUE(gateway_->wait_until([](const Gateway &g) { return g.connected(kHostId.value); }));
    return h;
  }

  std::shared_ptr<task::ManualClock> clock_ = std::make_shared<task::ManualClock>();
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Host> other_;
};

// ---------------------------------------------------------------- link

// The gateway reads back the hello the host put in the upgrade request, over
// ws and wss, whether or not it echoes the "handshake" subprotocol; the link
// then carries datagrams.
TEST_F(RelayTest, HandshakeHeaderDecodesBackToPeerHello) {
  struct Case {
    bool tls;
    bool echo;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message() << "tls " << c.tls << " echo " << c.echo);
    host_.reset();
    GatewayOptions options;
    options.tls = c.tls;
    options.echo_handshake = c.echo;
    start_gateway(options);
    auto config = config_for(gateway_->url(), clock_);
    char ca_path[] = "/tmp/relay-test-ca-XXXXXX";
    if (c.tls) {
      const int fd = mkstemp(ca_path);
      ASSERT_GE(fd, 0);
      close(fd);
      std::ofstream(ca_path) << gateway_->ca_pem();
      config.trust.extra_ca_file = ca_path;
    }
    Host &host = start_host(config);
    ASSERT_TRUE(gateway_->wait_until([](const Gateway &g) { return g.connected(kHostId.value); }));
    const auto hellos = gateway_->hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].api_key, kApiKey);
    EXPECT_EQ(hellos[0].peer_id, kHostId.value);
    EXPECT_EQ(hellos[0].external_id, "host-ext");
    EXPECT_EQ(hellos[0].user_agent, kUserAgent);
    EXPECT_EQ(hellos[0].protocol_header, host.relay->handshake_protocol().value());
    host.send(signalling(kOtherId, "candidate"));
    ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 1));
    if (c.tls) unlink(ca_path);
  }
}

// Verification is never off: an untrusted CA, or a certificate for another
// name, fails every attempt with one warning, and nothing is upgraded.
TEST_F(RelayTest, WssRefusesUntrustedOrMisnamedCertificate) {
  GatewayOptions options;
  options.tls = true;
  start_gateway(options);
  char ca_path[] = "/tmp/relay-test-ca-XXXXXX";
  const int fd = mkstemp(ca_path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(ca_path) << gateway_->ca_pem();
  struct Case {
    std::string url;
    std::string ca;
    std::string why;
  };
  const std::string by_address = "wss://127.0.0.1:" + std::to_string(gateway_->port()) + "/";
  for (const Case &c : {Case{gateway_->url(), "", "certificate verify failed"},
                        Case{by_address, ca_path, "certificate verify failed"}}) {
    SCOPED_TRACE(c.url + " " + c.ca);
    logs().clear();
    auto config = config_for(c.url, clock_);
    config.trust.extra_ca_file = c.ca;
    start_host(config);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(logs().count("Zephane Network connection attempt failed: "), 1u);
    EXPECT_EQ(logs().count(c.why), 1u);
    host_.reset();
  }
  EXPECT_EQ(gateway_->upgrades(), 0u);
  unlink(ca_path);
}

// A close frame breaks the link; 3 s later it connects again. Commands given
// meanwhile go out in order once it is up, and sync keys go on from where
// they were.
TEST_F(RelayTest, SyncKeysAndQueuedCommandsCarryAcrossReconnect) {
  Host &host = connected_host();
  host.send(signalling(kOtherId, "a"));
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 1));

  ASSERT_TRUE(gateway_->send_close(kHostId.value));
  ASSERT_TRUE(logs().wait_for("Websocket closed? Reconnecting"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->requested().back(), std::chrono::seconds(3));
  for (const char *text : {"b", "c", "d"}) host.send(signalling(kOtherId, text));
  clock_->advance(3s);
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 4));

  const auto sent = sent_by(*gateway_, kHostId);
  EXPECT_EQ(gateway_->upgrades(), 2u);
  const std::vector<std::string> texts{"a", "b", "c", "d"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent.datagrams[i].header.sync_key, i);
    const auto &f = std::get<gw::GatewayForwardable>(sent.datagrams[i].body.value);
    EXPECT_EQ(std::get<gw::PeerSignalingInformation>(f.body.value).data, texts[i]);
  }
}

// A Fatal alert reconnects after exactly 3 s of the link's clock; a dropped
// TCP connection does too.
TEST_F(RelayTest, FatalAlertAndDroppedConnectionReconnectAfterThreeSeconds) {
  connected_host();
  ASSERT_TRUE(gateway_->send_fatal_alert(kHostId.value));
  ASSERT_TRUE(logs().wait_for("Got GatewayAlert: Fatal, InternalError"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(logs().count("events(): Broke out of select loop, restarting connection."), 1u);
  clock_->advance(2999ms);
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_EQ(gateway_->upgrades(), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(gateway_->wait_until([](const Gateway &g) { return g.upgrades() == 2 && g.connected(kHostId.value); }));

  ASSERT_TRUE(gateway_->drop_tcp(kHostId.value));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->requested().back(), std::chrono::seconds(3));
  clock_->advance(3s);
  ASSERT_TRUE(gateway_->wait_until([](const Gateway &g) { return g.upgrades() == 3; }));
  EXPECT_EQ(logs().count("Zephane Network connection attempt failed"), 0u);
}

// Nothing listens: every attempt warns once and is followed by a 1 s pause.
// A relay dropped meanwhile ends the stream at the next attempt.
TEST_F(RelayTest, UnreachableGatewayWarnsOncePerAttempt) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Host &host = start_host(config_for("ws://127.0.0.1:" + std::to_string(port) + "/", clock_));
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(logs().count("Zephane Network connection attempt failed: "), attempt);
    EXPECT_EQ(clock_->requested().back(), std::chrono::seconds(1));
    clock_->advance(1s);
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  std::weak_ptr<InstantRelay> weak = host.relay;
  host.relay.reset();
  EXPECT_TRUE(expires(weak));
  clock_->advance(1s);
  ASSERT_TRUE(ready(host.ended));
  EXPECT_EQ(logs().count("Zephane Network connection attempt failed: "), 4u);
}

// A text frame and an undecodable binary frame are logged and skipped; the
// link stays up and goes on delivering.
TEST_F(RelayTest, TextFrameAndGarbageAreSkipped) {
  Host &host = connected_host();
  ASSERT_TRUE(gateway_->send_text(kHostId.value, "hello there"));
  ASSERT_TRUE(gateway_->send_binary(kHostId.value, {222, 173, 190, 239}));
  ASSERT_TRUE(gateway_->send(kHostId.value, request_from(7, "seven", guid(1), date_of(clock_->now() + 1h))));
  auto event = host.next_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<IncomingConnectionRequest>(event->value));
  EXPECT_EQ(logs().count("Ignoring unexpected text message from WS: hello there"), 1u);
  EXPECT_EQ(logs().count("Failed to decode GatewayDatagram: "), 1u);
  EXPECT_EQ(logs().count("[222, 173, 190, 239]"), 1u);
  EXPECT_EQ(gateway_->upgrades(), 1u);
}

// The stream keeps the relay only weakly: dropping the relay frees it once
// the last write is done, and the stream ends when the next connection round begins.
TEST_F(RelayTest, StreamHoldsRelayWeaklyAndEndsOnceItIsDropped) {
  Host &host = connected_host();
  // Once a frame of ours arrived, the link is past its connection attempt
  // and the round that made the frame, the only places it holds the relay.
  host.send(signalling(kOtherId, "x"));
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 1));
  std::weak_ptr<InstantRelay> weak = host.relay;
  host.relay.reset();
  EXPECT_TRUE(expires(weak));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(3s);
  ASSERT_TRUE(ready(host.ended));
  EXPECT_EQ(gateway_->upgrades(), 1u);
}

// A message arrives in two fragments with a command of ours between them.
// The round that takes the command must not cancel the read under way: the
// message arrives whole and the link stays up.
TEST_F(RelayTest, RoundNeverCancelsAPendingRead) {
  Host &host = connected_host();
  jorvo::Buffer bytes;
  ASSERT_TRUE(request_from(7, "seven", guid(3), date_of(clock_->now() + 1h)).serialize_into(bytes).ok());
  const auto half = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
  ASSERT_TRUE(gateway_->send_fragment(kHostId.value, {bytes.begin(), half}, false));
  host.send(signalling(kOtherId, "between"));
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 1));
  ASSERT_TRUE(gateway_->send_fragment(kHostId.value, {half, bytes.end()}, true));
  auto event = host.next_event();
  ASSERT_TRUE(event);
  const auto &request = std::get<IncomingConnectionRequest>(event->value);
  EXPECT_EQ(request.connection_request_id.guid, guid(3));
  // The gateway's answer to our command (the target is unknown to it) came
  // after the fragmented message.
  ASSERT_TRUE(logs().wait_for("Got GatewayAlert: Warning, PeerGoneAway"));
  EXPECT_EQ(gateway_->upgrades(), 1u);
  EXPECT_EQ(logs().count("Websocket"), 0u);
  EXPECT_EQ(logs().count("Failed to decode"), 0u);
}

TEST(InstantRelayCreate, RefusesControlCharactersInHeaders) {
  struct Case {
    std::string api_key;
    std::string user_agent;
    bool ok;
  };
  for (const Case &c : {Case{kApiKey, "agent\r\nX-Injected: 1", false}, Case{"pk_\nkey", kUserAgent, false},
                        Case{kApiKey, std::string("nul\0", 4), false}, Case{kApiKey, "del\x7f", false},
                        Case{kApiKey, "tab\tagent", false}, Case{kApiKey, "spaces and (parens)", true}}) {
    auto config = config_for("ws://127.0.0.1:1/", task::Clock::system());
    config.api_key = c.api_key;
    config.user_agent = c.user_agent;
    auto created = InstantRelay::create(std::move(config));
    EXPECT_EQ(created.ok(), c.ok) << debug_string(c.user_agent);
    if (!created.ok()) {
      EXPECT_EQ(created.error().message().find(c.api_key), std::string::npos);
    }
  }
}

// The settings fill only what the application left open; a default gateway
// address that does not parse is an error, not a crash.
TEST(InstantRelayConfigDefaults, FilledFromSettings) {
  setenv(zp::settings::kGatewayUrlVar, "wss://gw.test:8443/", 1);
  setenv(zp::settings::kExtraCaFileVar, "/tmp/extra-ca.pem", 1);
  InstantRelayConfig open;
  ASSERT_TRUE(apply_settings_defaults(open).ok());
  EXPECT_EQ(open.gateway_uri.buffer(), "wss://gw.test:8443/");
  EXPECT_EQ(open.trust.extra_ca_file, "/tmp/extra-ca.pem");

  auto given = config_for("ws://127.0.0.1:1/", task::Clock::system());
  given.trust.extra_ca_file = "/tmp/own-ca.pem";
  ASSERT_TRUE(apply_settings_defaults(given).ok());
  EXPECT_EQ(given.gateway_uri.buffer(), "ws://127.0.0.1:1/");
  EXPECT_EQ(given.trust.extra_ca_file, "/tmp/own-ca.pem");

  unsetenv(zp::settings::kExtraCaFileVar);
  setenv(zp::settings::kGatewayUrlVar, "not a url", 1);
  InstantRelayConfig bad;
  EXPECT_FALSE(apply_settings_defaults(bad).ok());
  EXPECT_TRUE(bad.trust.extra_ca_file.empty());
  unsetenv(zp::settings::kGatewayUrlVar);
}

// ---------------------------------------------------------------- requests

// Expiry is judged in whole milliseconds against the link's clock: equal is
// still valid, one millisecond earlier is dropped; a transport other than
// SCTP is dropped too. Only the valid requests become events, in order.
TEST_F(RelayTest, RequestsExpireByTheMillisecondAndNeedSctp) {
  clock_->set_now(std::chrono::system_clock::time_point(1'700'000'000'123ms));
  Host &host = connected_host();
  const auto now = clock_->now();
  EXPECT_EQ(expiry_millis(date_of(now)), 1'700'000'000'123u);
  EXPECT_EQ(expiry_millis(jorvo::Date{date_of(now).value | 0xC000000000000000ull}), 1'700'000'000'123u);
  ASSERT_TRUE(gateway_->send(kHostId.value, request_from(7, "a", guid(1), date_of(now - 1ms))));
  ASSERT_TRUE(gateway_->send(kHostId.value, request_from(7, "b", guid(2), date_of(now))));
  ASSERT_TRUE(gateway_->send(kHostId.value, request_from(7, "c", guid(3), date_of(now + 1h), gw::Transport::Gudp)));
  ASSERT_TRUE(gateway_->send(kHostId.value, request_from(8, "d", guid(4), date_of(now + 1h))));
  for (auto [id, from, ext] : {std::tuple{2, 7u, "b"}, std::tuple{4, 8u, "d"}}) {
    auto event = host.next_event();
    ASSERT_TRUE(event);
    const auto &request = std::get<IncomingConnectionRequest>(event->value);
    EXPECT_EQ(request.connection_request_id.guid, guid(static_cast<std::uint8_t>(id)));
    EXPECT_EQ(request.their_peer_id, PeerId{from});
    EXPECT_EQ(request.their_external_id.value, ext);
  }
  EXPECT_EQ(logs().count("Ignoring expired GatewayConnectionRequest: ConnectionRequest { source_peer_id: 7, "
                         "source_external_id: \"a\""),
            1u);
  EXPECT_EQ(logs().count("Ignoring unsupported non-SCTP conn request: ConnectionRequest { source_peer_id: 7, "
                         "source_external_id: \"c\", desired_transport: Gudp"),
            1u);
}

// Signalling texts: types 1 to 3 become the three payloads; 0 is refused
// after decoding, 4 already by the decoder; the link stays up.
TEST_F(RelayTest, SignallingTypesAreCheckedAndConverted) {
  Host &host = connected_host();
  auto info = [](gw::SignalingType type, std::string_view data) {
    return gw::GatewayDatagram{{0}, {gw::GatewayForwardable{kHostId.value, {gw::PeerSignalingInformation{guid(5), type, data}}}}};
  };
  ASSERT_TRUE(gateway_->send(kHostId.value, info(gw::SignalingType::Invalid, "zero")));
  ASSERT_TRUE(logs().wait_for("Received PeerInformation with invalid type"));
  jorvo::Buffer four;
  ASSERT_TRUE(info(gw::SignalingType::Offer, "four").serialize_into(four).ok());
  four[four.size() - 4 - 4 - 4] = 4;  // the _type before the text's length and bytes
  ASSERT_TRUE(gateway_->send_binary(kHostId.value, {four.begin(), four.end()}));
  ASSERT_TRUE(logs().wait_for("Failed to decode GatewayDatagram: "));
  ASSERT_TRUE(gateway_->send(kHostId.value, info(gw::SignalingType::Offer, "v=0")));
  ASSERT_TRUE(gateway_->send(kHostId.value, info(gw::SignalingType::Answer, "v=1")));
  ASSERT_TRUE(gateway_->send(kHostId.value, info(gw::SignalingType::Candidate, "cand")));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto event = host.next_event();
    ASSERT_TRUE(event);
    const auto &pi = std::get<InstantRelayEvent::PeerInformation>(event->value);
    EXPECT_EQ(pi.connection_request_id.guid, guid(5));
    got.push_back(debug_string(pi.peer_information));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Offer { sdp_string: \"v=0\" }", "Answer { sdp_string: \"v=1\" }",
                                           "Candidate { ice_string: \"cand\" }"}));
  EXPECT_EQ(logs().count("Received PeerInformation with invalid type"), 1u);
  EXPECT_EQ(gateway_->upgrades(), 1u);
}

// The host's answers carry its own ids; a dropped responder sends nothing.
TEST_F(RelayTest, AnswersCarryTheHostsIdsAndADroppedResponderSendsNothing) {
  Host &host = connected_host();
  const auto expires = date_of(clock_->now() + 1h);
  for (std::uint8_t n : {1, 2, 3}) ASSERT_TRUE(gateway_->send(kHostId.value, request_from(7, "seven", guid(n), expires)));
  std::vector<IncomingConnectionRequest> requests;
  for (int i = 0; i < 3; ++i) {
    auto event = host.next_event();
    ASSERT_TRUE(event);
    requests.push_back(std::move(std::get<IncomingConnectionRequest>(event->value)));
  }
  requests[0].respond.send(RequestResponse{RequestResponse::Reject{"busy"}});
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 1));
  { auto dropped = std::move(requests[1].respond); }
  requests[2].respond.send(RequestResponse{RequestResponse::Accept{}});
  ASSERT_TRUE(wait_sent_by(*gateway_, kHostId, 2));

  const auto sent = sent_by(*gateway_, kHostId);
  ASSERT_EQ(sent.datagrams.size(), 2u);
  const auto &reject = std::get<gw::GatewayForwardable>(sent.datagrams[0].body.value);
  EXPECT_EQ(reject.target_peer_id, 7u);
  const auto &r = std::get<gw::RejectedConnectionRequest>(reject.body.value);
  EXPECT_EQ(r.source_peer_id, kHostId.value);
  EXPECT_EQ(r.source_external_id, "host-ext");
  EXPECT_EQ(r.id, guid(1));
  EXPECT_EQ(r.reason, "busy");
  const auto &accept = std::get<gw::GatewayForwardable>(sent.datagrams[1].body.value);
  const auto &a = std::get<gw::AcceptedConnectionRequest>(accept.body.value);
  EXPECT_EQ(a.source_peer_id, kHostId.value);
  EXPECT_EQ(a.source_external_id, "host-ext");
  EXPECT_EQ(a.id, guid(3));
  EXPECT_EQ(sent.datagrams[1].header.sync_key, sent.datagrams[0].header.sync_key + 1);
}

// A request to a peer the gateway does not know: its PeerGoneAway alert
// makes connect() answer nothing; the same alert again finds no waiter.
TEST_F(RelayTest, PeerGoneAwayMakesConnectReturnNothing) {
  Host &host = connected_host();
  auto outcome = connect_to(host.relay, PeerId{999});
  ASSERT_TRUE(ready(outcome));
  auto result = *outcome.get();
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->response.has_value());
  EXPECT_EQ(logs().count("Got GatewayAlert: Warning, PeerGoneAway"), 1u);

  const auto key = sent_by(*gateway_, kHostId).datagrams.at(0).header.sync_key;
  ASSERT_TRUE(gateway_->send(kHostId.value, gw::GatewayDatagram{{key}, {gw::GatewayAlert{gw::AlertLevel::Warning, gw::AlertDescription::PeerGoneAway}}}));
  ASSERT_TRUE(logs().wait_for("Got fail connection from unknown peer: PeerId(999)"));
  EXPECT_EQ(gateway_->upgrades(), 1u);
}

// Two hosts through the gateway. The first of two Connects to one peer fails
// when the second replaces it; the peer's answer reaches the second and
// removes both of that peer's sync keys, so alerts for them find nothing.
TEST_F(RelayTest, SecondConnectReplacesTheFirstAndTheAnswerClearsBothKeys) {
  Host &host = connected_host();
  other_ = std::make_unique<Host>(config_for(gateway_->url(), clock_, kOtherId, "other-ext"));
  ASSERT_TRUE(gateway_->wait_until([](const Gateway &g) { return g.connected(kOtherId.value); }));

  auto first = connect_to(host.relay, kOtherId);
  auto request1 = other_->next_event();
  ASSERT_TRUE(request1);
  auto second = connect_to(host.relay, kOtherId);
  ASSERT_TRUE(ready(first));
  EXPECT_FALSE(first.get()->ok());
  auto request2 = other_->next_event();
  ASSERT_TRUE(request2);
  auto &incoming = std::get<IncomingConnectionRequest>(request2->value);
  EXPECT_EQ(incoming.their_peer_id, kHostId);
  EXPECT_EQ(incoming.their_external_id.value, "host-ext");
  incoming.respond.send(RequestResponse{RequestResponse::Accept{}});

  ASSERT_TRUE(ready(second));
  auto answer = *second.get();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(answer->response);
  const auto &accepted = std::get<TheirConnectionResponse::Accepted>(answer->response->value);
  EXPECT_EQ(accepted.connection_request_id, incoming.connection_request_id);
  EXPECT_EQ(accepted.external_id.value, "other-ext");

  for (std::uint32_t key : {0u, 1u}) {
    ASSERT_TRUE(gateway_->send(kHostId.value, gw::GatewayDatagram{{key}, {gw::GatewayAlert{gw::AlertLevel::Warning, gw::AlertDescription::PeerGoneAway}}}));
  }
  ASSERT_TRUE(logs().wait_for("Attempted to fail connection, but sync key is not present", 2));
  // A later answer from that peer finds no waiter either.
  other_->send(RelayCommand{RelayCommand::RespondToRequest{incoming.connection_request_id, kHostId,
                                                           RequestResponse{RequestResponse::Reject{"late"}}}});
  ASSERT_TRUE(logs().wait_for("Got response Rejected { reason: \"late\" } from unknown peer: PeerId(2002)"));
}

}  // namespace
}  // namespace zp::network
