// DTLS of WebRTC connections: two of ours across the namespaces of netns-run
// in every offer direction, the fingerprint check that authenticates the
// peer, the setup-role table, the certificate and context, the packet
// boundary SCTP uses, and stops that end the handshake's waits at once
// (these also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "connection.h"
#include "dtls.h"
#include "ice.h"
#include "ice_test_support.h"
#include "netns_support.h"
#include "test_support.h"

using ice_test::IcePeer;

namespace {

struct DtlsFixture : ::testing::Test {
  void SetUp() override {
    if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
    tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
  }
  void TearDown() override {
    tovrinSetLogLevel(level_before);
    // The library's own account of a failure.
    if (HasFailure())
      for (auto &line : log.lines()) std::fprintf(stderr, "%d %s\n", line.first, line.second.c_str());
  }
  const int level_before = tovrin_log_level();
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

// Polls a condition that no event announces; the time-out is a safety net.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 20000) {
  double deadline = tovrin_now_ms() + timeout_ms;
  while (!pred()) {
    if (tovrin_now_ms() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

tovrin_dtls_t *dtls_of(IcePeer &p) { return static_cast<tovrin_dtls_t *>(p.connection()->dtls); }

// Collects the packets DTLS hands over; refuses them (not ready) until told.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> packets;
  int refused = 0;
  bool ready = true;

  static int receive(tovrin_connection_t *, const uint8_t *data, size_t length, void *user) {
    auto *s = static_cast<Sink *>(user);
    std::lock_guard g(s->mutex);
    if (!s->ready) {
      s->refused++;
      s->cv.notify_all();
      return 1;
    }
    s->packets.emplace_back(reinterpret_cast<const char *>(data), length);
    s->cv.notify_all();
    return 0;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, std::chrono::seconds(20), pred);
  }
};

using Edit = std::function<std::string(const std::string &)>;
std::string same(const std::string &s) { return s; }

std::string replace_line(const std::string &sdp, const std::string &prefix, const std::string &with) {
  size_t at = sdp.find(prefix);
  if (at == std::string::npos) return sdp;
  size_t end = sdp.find("\r\n", at);
  return sdp.substr(0, at) + with + sdp.substr(end == std::string::npos ? sdp.size() : end + 2);
}

// The fingerprint of a description with its first hex digit changed.
std::string wrong_fingerprint(const std::string &sdp) {
  const std::string key = "a=fingerprint:sha-256 ";
  std::string out = sdp;
  size_t at = out.find(key);
  if (at != std::string::npos) out[at + key.size()] = out[at + key.size()] == 'A' ? 'B' : 'A';
  return out;
}

enum class Flow { OfferFromA, OfferFromB, BothWriteFirst };

// One of ours in A and one in B, their descriptions exchanged as `flow`
// says (each through the edit for its receiver), candidates trickled through
// the test, both gathering.
struct Link {
  std::unique_ptr<IcePeer> a, b;

  bool start(Flow flow, const Edit &to_a = same, const Edit &to_b = same) {
    a = std::make_unique<IcePeer>();
    if (!netns::run_in_b([&] { b = std::make_unique<IcePeer>(); }) || !a->ok() || !b->ok()) return false;
    bool ok = true;
    if (flow == Flow::OfferFromA) {
      ok = b->set_remote_description(to_b(a->local_description())) == 0;
      ok = ok && a->set_remote_description(to_a(b->local_description())) == 0;
    } else if (flow == Flow::OfferFromB) {
      ok = a->set_remote_description(to_a(b->local_description())) == 0;
      ok = ok && b->set_remote_description(to_b(a->local_description())) == 0;
    } else {
      std::string da = a->local_description(), db = b->local_description();
      ok = b->set_remote_description(to_b(da)) == 0 && a->set_remote_description(to_a(db)) == 0;
    }
    if (!ok) return false;
    a->on_candidate([this](const std::string &line) { b->add_remote_candidate(line); });
    b->on_candidate([this](const std::string &line) { a->add_remote_candidate(line); });
    if (a->gather() != 0) return false;
    if (!netns::run_in_b([&] { ok = b->gather() == 0; }) || !ok) return false;
    a->add_remote_candidate("");
    b->add_remote_candidate("");
    return true;
  }
};

bool has_state(IcePeer &p, uint32_t state) {
  for (uint32_t s : p.connection_states())
    if (s == state) return true;
  return false;
}

std::string setup_line(const std::string &sdp) {
  size_t at = sdp.find("a=setup:");
  return at == std::string::npos ? "" : sdp.substr(at, sdp.find("\r\n", at) - at);
}

}  // namespace

TEST_F(DtlsFixture, TwoOfOursConnectWithEachOthersFingerprintInEveryOfferDirection) {
  struct Case {
    const char *name;
    Flow flow;
  } cases[] = {{"offer from A", Flow::OfferFromA},
               {"offer from B", Flow::OfferFromB},
               // Both descriptions say actpass: the ICE roles break the tie.
               {"both wrote before applying the other's", Flow::BothWriteFirst}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Link l;
    ASSERT_TRUE(l.start(k.flow));
    ASSERT_TRUE(l.a->wait_connection_state(TOVRIN_CONNECTION_CONNECTED));
    ASSERT_TRUE(l.b->wait_connection_state(TOVRIN_CONNECTION_CONNECTED));
    tovrin_dtls_t *da = dtls_of(*l.a), *db = dtls_of(*l.b);
    // Each side was presented the certificate the other announced.
    EXPECT_STREQ(da->peer_fingerprint, db->local_fingerprint);
    EXPECT_STREQ(db->peer_fingerprint, da->local_fingerprint);
    EXPECT_STRNE(da->local_fingerprint, db->local_fingerprint);
    int32_t ra = dtls_role(l.a->connection()), rb = dtls_role(l.b->connection());
    EXPECT_TRUE((ra == TOVRIN_DTLS_CLIENT && rb == TOVRIN_DTLS_SERVER) ||
                (ra == TOVRIN_DTLS_SERVER && rb == TOVRIN_DTLS_CLIENT))
        << ra << " " << rb;
    // The answerer said passive: the offerer is the client.
    if (k.flow == Flow::OfferFromA) {
      EXPECT_EQ(ra, TOVRIN_DTLS_CLIENT);
    } else if (k.flow == Flow::OfferFromB) {
      EXPECT_EQ(rb, TOVRIN_DTLS_CLIENT);
    }
    EXPECT_FALSE(log.contains("DTLS remote fingerprint failed verification"));
  }
}

// SCTP's side of the boundary: packets both ways, whole and in order, kept
// while the receiver is not ready and handed over after a wake-up; refusals.
TEST_F(DtlsFixture, PacketsCrossBothWaysAndWaitForAReceiverThatIsNotReady) {
  Link l;
  ASSERT_TRUE(l.start(Flow::OfferFromA));
  Sink at_a, at_b;
  at_b.ready = false;
  dtls_set_receiver(l.a->connection(), &Sink::receive, &at_a);
  dtls_set_receiver(l.b->connection(), &Sink::receive, &at_b);
  ASSERT_TRUE(l.a->wait_connection_state(TOVRIN_CONNECTION_CONNECTED));
  ASSERT_TRUE(l.b->wait_connection_state(TOVRIN_CONNECTION_CONNECTED));

  // SCTP's packets are at most 1,200 bytes (its path MTU); the socket does not fragment.
  std::vector<std::string> packets = {std::string(1, '\x01'), std::string(600, 'b'), std::string(1200, 'c')};
  for (const std::string &p : packets) ASSERT_EQ(dtls_send(l.a->connection(), p.data(), p.size()), 0);
  ASSERT_TRUE(at_b.wait([&] { return at_b.refused > 0; }));
  {
    std::lock_guard g(at_b.mutex);
    EXPECT_TRUE(at_b.packets.empty());
    at_b.ready = true;
  }
  dtls_wake(l.b->connection());
  ASSERT_TRUE(at_b.wait([&] { return at_b.packets.size() == packets.size(); }));
  EXPECT_EQ(at_b.packets, packets);

  // The other way, from several senders at once (SCTP sends from any thread).
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        std::string p(100 + i, static_cast<char>('a' + t));
        EXPECT_EQ(dtls_send(l.b->connection(), p.data(), p.size()), 0);
      }
    });
  for (auto &s : senders) s.join();
  ASSERT_TRUE(at_a.wait([&] { return at_a.packets.size() == 60; }));
  // Each sender's packets keep their order.
  for (int t = 0; t < 3; t++) {
    size_t expected = 100;
    for (const std::string &p : at_a.packets)
      if (p[0] == 'a' + t) {
        EXPECT_EQ(p.size(), expected++);
      }
  }

  std::string too_big(16385, 'x');
  EXPECT_EQ(dtls_send(l.a->connection(), too_big.data(), too_big.size()), -1);
  EXPECT_EQ(dtls_send(nullptr, "x", 1), -1);
  // A receiver cleared is called no more; the packets wait.
  dtls_set_receiver(l.b->connection(), nullptr, nullptr);
  ASSERT_EQ(dtls_send(l.a->connection(), "late", 4), 0);
  l.a->close();
  l.b->close();
  EXPECT_EQ(at_b.packets.size(), packets.size());
}

// The fingerprint is what authenticates the peer: a certificate other than
// the announced one fails the connection, whichever side checks it.
TEST_F(DtlsFixture, AWrongOrMissingFingerprintFailsTheConnection) {
  struct Case {
    const char *name;
    Edit to_a, to_b;
    bool a_checks_client;  // A, the offerer, is the client and checks the server's certificate
  } cases[] = {
      {"client sees a wrong fingerprint", wrong_fingerprint, same, true},
      {"server sees a wrong fingerprint", same, wrong_fingerprint, false},
      {"client sees none", [](const std::string &s) { return replace_line(s, "a=fingerprint:", ""); }, same, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    Link l;
    ASSERT_TRUE(l.start(Flow::OfferFromA, k.to_a, k.to_b));
    IcePeer &checker = k.a_checks_client ? *l.a : *l.b;
    IcePeer &other = k.a_checks_client ? *l.b : *l.a;
    ASSERT_TRUE(checker.wait_connection_state(TOVRIN_CONNECTION_FAILED));
    EXPECT_TRUE(log.contains("DTLS remote fingerprint failed verification"));
    EXPECT_EQ(dtls_state(checker.connection()), TOVRIN_CONNECTION_FAILED);
    // The refusal reaches the other side as an alert: it fails too, at once.
    ASSERT_TRUE(other.wait_connection_state(TOVRIN_CONNECTION_FAILED));
    EXPECT_FALSE(log.contains("DTLS handshake did not finish in time"));
    EXPECT_FALSE(has_state(*l.a, TOVRIN_CONNECTION_CONNECTED));
    EXPECT_FALSE(has_state(*l.b, TOVRIN_CONNECTION_CONNECTED));
  }
}

TEST(DtlsRoles, SetupTable) {
  constexpr int32_t C = TOVRIN_DTLS_CLIENT, S = TOVRIN_DTLS_SERVER;
  constexpr uint32_t ACTIVE = TOVRIN_SETUP_ACTIVE, PASSIVE = TOVRIN_SETUP_PASSIVE, ACTPASS = TOVRIN_SETUP_ACTPASS,
                     HOLD = TOVRIN_SETUP_HOLDCONN;
  struct Case {
    uint32_t local, remote;
    int32_t ice_role, expected;
  } cases[] = {
      // What we said decides when we said one role.
      {ACTIVE, PASSIVE, TOVRIN_ROLE_CONTROLLING, C},
      {ACTIVE, ACTPASS, TOVRIN_ROLE_CONTROLLED, C},
      {PASSIVE, ACTIVE, TOVRIN_ROLE_CONTROLLING, S},
      {PASSIVE, ACTPASS, TOVRIN_ROLE_CONTROLLED, S},
      // We offered both: the remote's answer decides; none (read as active) makes us server.
      {ACTPASS, PASSIVE, TOVRIN_ROLE_CONTROLLED, C},
      {ACTPASS, ACTIVE, TOVRIN_ROLE_CONTROLLING, S},
      {ACTPASS, HOLD, TOVRIN_ROLE_CONTROLLING, S},
      // Both offered both: the ICE roles, which end up different, decide.
      {ACTPASS, ACTPASS, TOVRIN_ROLE_CONTROLLING, C},
      {ACTPASS, ACTPASS, TOVRIN_ROLE_CONTROLLED, S},
  };
  for (const Case &k : cases)
    EXPECT_EQ(dtls_choose_role(k.local, k.remote, k.ice_role), k.expected)
        << "local " << k.local << " remote " << k.remote << " ice " << k.ice_role;
}

// What our descriptions say: an offer actpass, an answer passive, and a side
// that offered first and then answers active; never actpass in an answer.
TEST_F(DtlsFixture, AnswersNameTheirRole) {
  IcePeer offerer(TOVRIN_FAMILY_IPV4), answerer(TOVRIN_FAMILY_IPV4), both(TOVRIN_FAMILY_IPV4);
  std::string offer = offerer.local_description();
  EXPECT_EQ(setup_line(offer), "a=setup:actpass");
  ASSERT_EQ(answerer.set_remote_description(offer), 0);
  std::string answer = answerer.local_description();
  EXPECT_EQ(setup_line(answer), "a=setup:passive");
  ASSERT_EQ(offerer.set_remote_description(answer), 0);
  EXPECT_EQ(answerer.connection()->agent.local.setup, TOVRIN_SETUP_PASSIVE);
  // Wrote first (controlling), then answers another offer.
  (void)both.local_description();
  ASSERT_EQ(both.set_remote_description(offer), 0);
  EXPECT_EQ(setup_line(both.local_description()), "a=setup:active");
}

// The certificate of each connection is its own ECDSA P-256 key signed with
// SHA-256; the context speaks DTLS 1.2 or later and offers no anonymous or
// null suite.
TEST_F(DtlsFixture, EachConnectionHasItsOwnCertificateAndAStrictContext) {
  IcePeer one(TOVRIN_FAMILY_IPV4), two(TOVRIN_FAMILY_IPV4);
  tovrin_dtls_t *d1 = dtls_of(one), *d2 = dtls_of(two);
  ASSERT_TRUE(d1 && d2);
  EXPECT_STRNE(d1->local_fingerprint, d2->local_fingerprint);
  std::string fp = d1->local_fingerprint;
  ASSERT_EQ(fp.size(), 95u);
  for (size_t i = 0; i < fp.size(); i++)
    EXPECT_TRUE(i % 3 == 2 ? fp[i] == ':' : std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(fp[i]))
        << fp;
  EXPECT_NE(one.local_description().find("a=fingerprint:sha-256 " + fp + "\r\n"), std::string::npos);
  // Nothing goes out before a handshake.
  EXPECT_EQ(dtls_send(one.connection(), "x", 1), -1);

  X509 *cert = SSL_CTX_get0_certificate(d1->context);
  ASSERT_TRUE(cert);
  char again[TOVRIN_DTLS_FINGERPRINT + 1];
  dtls_fingerprint(cert, again);
  EXPECT_EQ(fp, again);
  EVP_PKEY *key = X509_get0_pubkey(cert);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {0};
  size_t group_length = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof(group), &group_length), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);

  EXPECT_EQ(SSL_get_min_proto_version(d1->session), DTLS1_2_VERSION);
  STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(d1->session);
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
    EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << SSL_CIPHER_get_name(c);
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << SSL_CIPHER_get_name(c);
  }
}

// Closing while both sides wait for a ClientHello (both told they are the
// server) ends the connection thread's wait for the handshake at once.
TEST_F(DtlsFixture, CloseDuringTheHandshakeEndsTheWaitAtOnce) {
  Link l;
  // The answer says active: the offerer, which offered actpass, is a server
  // too, and nobody sends the first flight.
  ASSERT_TRUE(l.start(Flow::OfferFromA, [](const std::string &s) {
    return replace_line(s, "a=setup:", "a=setup:active\r\n");
  }));
  ASSERT_TRUE(l.a->wait_ice_complete());
  ASSERT_TRUE(eventually([&] { return dtls_state(l.a->connection()) == TOVRIN_CONNECTION_CONNECTING; }));
  EXPECT_EQ(dtls_role(l.a->connection()), TOVRIN_DTLS_SERVER);
  l.a->close();
  EXPECT_TRUE(log.contains("Stop requested while waiting for the DTLS handshake"));
  EXPECT_FALSE(log.contains("DTLS handshake did not finish in time"));
  EXPECT_TRUE(log.contains("Closed DTLS thread, return code 1"));
  // A close is not a failure.
  EXPECT_EQ(l.a->connection_states().back(), TOVRIN_CONNECTION_DISCONNECTED);
}

// A client whose first flight nobody answers sleeps on OpenSSL's
// retransmission timer (1 s, doubling up to 30 s); a stop wakes it before
// the timer runs out.
TEST_F(DtlsFixture, StopWakesTheRetransmissionSleep) {
  IcePeer p(TOVRIN_FAMILY_IPV4);
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, netns::a_ipv4().c_str(), &sin.sin_addr), 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&sin), &len), 0);
  tovrin_address_t to;
  std::string text = netns::a_ipv4() + ":" + std::to_string(ntohs(sin.sin_port));
  ASSERT_TRUE(tovrin_address_parse(&to, TOVRIN_AF_IPV4, text.c_str()));

  tovrin_dtls_t *d = dtls_of(p);
  ASSERT_EQ(dtls_start(p.connection(), TOVRIN_DTLS_CLIENT, "AA:BB", &to), 0);
  // The ClientHello arrives...
  pollfd pfd{silent, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);
  uint8_t buf[2048];
  ASSERT_GT(recv(silent, buf, sizeof(buf), 0), 0);
  EXPECT_EQ(buf[0], 22);  // handshake record
  // ...and the thread sleeps on the timer.
  double until = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(d->lock);
    until = d->waiting && d->waiting_until > 0 ? d->waiting_until : 0;
    return until > 0;
  }));
  EXPECT_EQ(dtls_stop(p.connection()), 1);
  EXPECT_LT(tovrin_now_ms(), until) << "the stop waited out the retransmission timer";
  EXPECT_EQ(dtls_state(p.connection()), TOVRIN_CONNECTION_FAILED);
  close(silent);
}
