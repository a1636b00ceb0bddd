// mDNS: the name cache, answers, and the responder and resolver on the link
// between namespaces A and B.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "address.h"
#include "clock.h"
#include "connection.h"
#include "dns.h"
#include "ice.h"
#include "mdns.h"
#include "netns_support.h"
#include "test_support.h"

namespace {

// A hand-built DNS message.
struct Msg {
  std::vector<uint8_t> b;
  Msg &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Msg &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Msg &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Msg &label(const std::string &l) {
    u8(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  Msg &name(const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return u8(0);
  }
  Msg &response(uint16_t answers) { return u16(0).u16(0x8400).u16(0).u16(answers).u16(0).u16(0); }
  Msg &record(const std::string &n, uint16_t type, uint32_t ttl, const std::vector<uint8_t> &data) {
    name(n).u16(type).u16(1).u32(ttl).u16(static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

const char kName[] = "0123abcd-0123-4567-89ab-0123456789ab.local";

struct MdnsFixture : ::testing::Test {
  // The answers are logged at debug level.
  ScopedLogLevel level{TOVRIN_LOG_DEBUG};
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
};

double g_now = 0;
double fake_clock() { return g_now; }

tovrin_address_t v4(const char *text) {
  tovrin_address_t a;
  tovrin_address_parse(&a, 2, text);
  return a;
}

std::string text_of(const tovrin_address_t &a) {
  char buf[64];
  return tovrin_address_to_string(&a, buf, sizeof(buf), 0);
}

}  // namespace

TEST_F(MdnsFixture, RecordsAreCheckedAgainstTheMessage) {
  Msg ok;
  ok.response(2).record("peer.local", DNS_TYPE_A, 60, {198, 51, 100, 9}).record("six.local", DNS_TYPE_AAAA, 60,
                                                                                 std::vector<uint8_t>(16, 0x20));
  EXPECT_FALSE(mdns_receive_message(ok.b.data(), ok.b.size(), "other"));
  EXPECT_TRUE(mdns_receive_message(ok.b.data(), ok.b.size(), "peer.local"));
  tovrin_address_t out;
  ASSERT_EQ(mdns_resolve("peer.local", &out), 1);  // cached: no network needed
  EXPECT_EQ(text_of(out), "198.51.100.9:0");

  Msg bad_a;  // an A record must be 4 bytes
  bad_a.response(1).record("five.local", DNS_TYPE_A, 60, {1, 2, 3, 4, 5});
  mdns_receive_message(bad_a.b.data(), bad_a.b.size(), nullptr);
  Msg overlong;  // data length beyond the message
  overlong.response(1).record("long.local", DNS_TYPE_A, 60, {1, 2, 3, 4});
  overlong.b[overlong.b.size() - 5] = 40;
  EXPECT_FALSE(dns_parse_records(overlong.b.data(), overlong.b.size(),
                                  [](void *, const char *, const dns_record_t &) {}, nullptr));
  mdns_receive_message(overlong.b.data(), overlong.b.size(), nullptr);
  Msg two_questions;  // not an answer to one of our queries
  two_questions.u16(0).u16(0x8400).u16(2).u16(1).u16(0).u16(0);
  two_questions.name("q1.local").u16(DNS_TYPE_A).u16(1).name("q2.local").u16(DNS_TYPE_A).u16(1);
  two_questions.record("two.local", DNS_TYPE_A, 60, {198, 51, 100, 2});
  EXPECT_FALSE(mdns_receive_message(two_questions.b.data(), two_questions.b.size(), "two.local"));
  EXPECT_FALSE(mdns_cached("five.local", &out));
  EXPECT_FALSE(mdns_cached("long.local", &out));
  EXPECT_FALSE(mdns_cached("two.local", &out));
}

TEST_F(MdnsFixture, RecordsOfEveryKindAreLogged) {
  Msg m;
  m.response(4).record("peer.local", DNS_TYPE_A, 60, {198, 51, 100, 9});
  // PTR and SRV targets point back at "peer.local" (offset 12).
  m.record("_svc._udp.local", DNS_TYPE_PTR, 60, {0xC0, 12});
  m.record("inst._svc._udp.local", DNS_TYPE_SRV, 60, {0, 1, 0, 2, 0x14, 0xE9, 0xC0, 12});
  m.record("inst._svc._udp.local", DNS_TYPE_TXT, 60, {3, 'a', '=', 'b', 1, 'c'});
  mdns_receive_message(m.b.data(), m.b.size(), nullptr);
  EXPECT_TRUE(log.contains("answer :  peer.local. A 198.51.100.9"));
  EXPECT_TRUE(log.contains("answer :  _svc._udp.local. PTR peer.local. rclass 0x1 ttl 60 length 2"));
  EXPECT_TRUE(log.contains("answer :  inst._svc._udp.local. SRV peer.local. priority 1 weight 2 port 5353"));
  EXPECT_TRUE(log.contains("answer :  inst._svc._udp.local. TXT a = b"));
  EXPECT_TRUE(log.contains("answer :  inst._svc._udp.local. TXT c"));
}

TEST_F(MdnsFixture, HeardRecordsNeverReplaceOurNames) {
  tovrin_address_t mine = v4("198.51.100.1");
  char name[44];
  ASSERT_EQ(mdns_register_name(&mine, name), 0);
  EXPECT_EQ(std::strlen(name), 42u);
  EXPECT_STREQ(name + 36, ".local");
  Msg spoof;
  spoof.response(1).record(name, DNS_TYPE_A, 60, {203, 0, 113, 66});
  mdns_receive_message(spoof.b.data(), spoof.b.size(), nullptr);
  tovrin_address_t out;
  ASSERT_EQ(mdns_resolve(name, &out), 1);
  EXPECT_EQ(text_of(out), "198.51.100.1:0");
}

TEST_F(MdnsFixture, LearntNamesExpireAndAreBounded) {
  g_now = 1000;
  tovrin_set_clock(fake_clock);
  Msg m;
  m.response(1).record("short.local", DNS_TYPE_A, 2, {198, 51, 100, 2});
  mdns_receive_message(m.b.data(), m.b.size(), nullptr);
  tovrin_address_t out;
  EXPECT_TRUE(mdns_cached("short.local", &out));
  g_now += 2001;
  EXPECT_FALSE(mdns_cached("short.local", &out));

  Msg hello, goodbye;  // TTL 0 removes a learnt name at once
  hello.response(1).record("bye.local", DNS_TYPE_A, 60, {198, 51, 100, 3});
  goodbye.response(1).record("bye.local", DNS_TYPE_A, 0, {198, 51, 100, 3});
  mdns_receive_message(hello.b.data(), hello.b.size(), nullptr);
  EXPECT_TRUE(mdns_cached("bye.local", &out));
  mdns_receive_message(goodbye.b.data(), goodbye.b.size(), nullptr);
  EXPECT_FALSE(mdns_cached("bye.local", &out));

  for (int i = 0; i < 300; i++) {
    Msg many;
    many.response(1).record("n" + std::to_string(i) + ".local", DNS_TYPE_A, 100 + static_cast<uint32_t>(i),
                            {198, 51, 100, 4});
    mdns_receive_message(many.b.data(), many.b.size(), nullptr);
  }
  // At most 256 learnt names (our host's own announcement, heard by the
  // query threads, may hold one or two of them): the ones that expire soonest made room.
  int kept = 0;
  for (int i = 0; i < 300; i++) kept += mdns_cached(("n" + std::to_string(i) + ".local").c_str(), &out) ? 1 : 0;
  EXPECT_LE(kept, 256);
  EXPECT_GE(kept, 250);
  EXPECT_FALSE(mdns_cached("n0.local", &out));
  EXPECT_TRUE(mdns_cached("n299.local", &out));

  // Names past their TTL go when the next one is stored, looked up or not.
  g_now += 1000.0 * 400;
  Msg late;
  late.response(1).record("late.local", DNS_TYPE_A, 60, {198, 51, 100, 5});
  mdns_receive_message(late.b.data(), late.b.size(), nullptr);
  EXPECT_LE(mdns_learnt_count(), 3u);  // and maybe our host's own, heard again
  EXPECT_TRUE(mdns_cached("late.local", &out));
  tovrin_set_clock(nullptr);
}

TEST_F(MdnsFixture, AnswersOnlyOurGeneratedNamesOfTheRightType) {
  tovrin_address_t mine = v4("198.51.100.1");
  char name[44];
  ASSERT_EQ(mdns_register_name(&mine, name), 0);
  std::string full = std::string(name) + ".";
  uint8_t out[1024];
  struct Case {
    std::string name;
    uint16_t type, qclass;
    bool answered, unicast;
  } cases[] = {
      {full, DNS_TYPE_A, 1, true, false},     {full, DNS_TYPE_ANY, 1, true, false},
      {full, DNS_TYPE_AAAA, 1, false, false}, {full, DNS_TYPE_A, 0x8001, true, true},
      {kName + std::string("."), DNS_TYPE_A, 1, false, false},  // not ours
      {"host.local.", DNS_TYPE_A, 1, false, false},             // not of the generated form
  };
  for (const Case &k : cases) {
    Msg q;
    q.u16(0x1234).u16(0).u16(1).u16(0).u16(0).u16(0).name(k.name.substr(0, k.name.size() - 1)).u16(k.type).u16(k.qclass);
    bool unicast = false;
    int n = mdns_answer_query(q.b.data(), q.b.size(), out, sizeof(out), &unicast);
    ASSERT_GE(n, 0) << k.name;
    EXPECT_EQ(n > 0, k.answered) << k.name << " type " << k.type;
    if (n <= 0) continue;
    EXPECT_EQ(unicast, k.unicast);
    if (k.unicast) {
      EXPECT_EQ(out[0] << 8 | out[1], 0x1234);  // the query's id
    }
    // The answer reads back as the A record of our address.
    ASSERT_TRUE(mdns_receive_message(out, static_cast<size_t>(n), name));
  }
}

namespace {

// Whether our responder would answer an A/AAAA (ANY) query for name.
bool answered(const std::string &name) {
  Msg q;
  q.u16(0).u16(0).u16(1).u16(0).u16(0).u16(0).name(name).u16(DNS_TYPE_ANY).u16(1);
  uint8_t out[1024];
  bool unicast = false;
  return mdns_answer_query(q.b.data(), q.b.size(), out, sizeof(out), &unicast) > 0;
}

}  // namespace

TEST_F(MdnsFixture, UnregisteringWithdrawsOnlyOurOwnNames) {
  tovrin_address_t mine = v4("198.51.100.1");
  char name[44];
  ASSERT_EQ(mdns_register_name(&mine, name), 0);
  ASSERT_TRUE(answered(name));
  EXPECT_EQ(mdns_unregister_name(name), 0);
  // Our own announcement, looped back and heard only now, does not bring the
  // withdrawn name back as a learnt one.
  Msg echo;
  echo.response(1).record(name, DNS_TYPE_A, 60, {198, 51, 100, 1});
  mdns_receive_message(echo.b.data(), echo.b.size(), nullptr);
  tovrin_address_t out;
  EXPECT_FALSE(mdns_cached(name, &out));
  EXPECT_FALSE(answered(name));
  EXPECT_EQ(mdns_unregister_name(name), -1);  // gone already
  EXPECT_EQ(mdns_unregister_name("host.local"), -1);
  EXPECT_EQ(mdns_unregister_name(nullptr), -1);
}

TEST_F(MdnsFixture, LongNamesAreRefused) {
  tovrin_address_t out;
  std::string name(1023, 'a');
  EXPECT_EQ(mdns_resolve(name.c_str(), &out), -1);
  EXPECT_TRUE(log.contains("mdns name too long to be resolved!"));
  EXPECT_EQ(mdns_resolve(nullptr, &out), 0);
}

namespace {

// A socket in namespace B on port 5353 in the mDNS group, as another host's
// resolver would have.
int b_mdns_socket(bool port_5353) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_5353 ? 5353 : 0);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(if_nametoindex(netns::env("NETNS_IF_B")));
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq));
  return fd;
}

// Asks from namespace B; returns the address of the first answer for name.
std::string ask_from_b(const std::string &name, uint16_t qclass) {
  std::string answer;
  netns::run_in_b([&] {
    int fd = b_mdns_socket(qclass == 1);
    uint8_t q[512];
    int n = dns_build_query(q, sizeof(q), name.c_str(), DNS_TYPE_A, qclass);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto next_send = std::chrono::steady_clock::now();
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_send) {  // queries are repeated, as resolvers do
        sendto(fd, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&group), sizeof(group));
        next_send += std::chrono::milliseconds(500);
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t in[2048];
      ssize_t got = recv(fd, in, sizeof(in), 0);
      if (got <= 0) continue;
      struct Found {
        const std::string *name;
        std::string *answer;
      } found{&name, &answer};
      dns_parse_records(
          in, static_cast<size_t>(got),
          [](void *ctx, const char *, const dns_record_t &r) {
            auto *f = static_cast<Found *>(ctx);
            if (r.type == DNS_TYPE_A && r.length == 4 && f->name->compare(0, f->name->size(), r.name, f->name->size()) == 0) {
              char text[32];
              inet_ntop(AF_INET, r.data, text, sizeof(text));
              *f->answer = text;
            }
          },
          &found);
    }
    close(fd);
  });
  return answer;
}

}  // namespace

TEST_F(MdnsFixture, ResponderAnswersTheOtherNamespace) {
  if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  tovrin_address_t mine = v4(netns::a_ipv4().c_str());
  char name[44];
  ASSERT_EQ(mdns_register_name(&mine, name), 0);
  EXPECT_EQ(ask_from_b(name, 1), netns::a_ipv4());       // multicast answer
  EXPECT_EQ(ask_from_b(name, 0x8001), netns::a_ipv4());  // unicast answer
}

TEST_F(MdnsFixture, GatheringMakesLocalNamesThatAreAnswered) {
  if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_DEFAULT, TOVRIN_TRANSPORT_WEBRTC);
  ASSERT_EQ(tovrinGatherCandidates(c), 0);
  EXPECT_EQ(tovrinGatherCandidates(c), -1);
  EXPECT_TRUE(log.contains("Started candidates gathering twice"));
  tovrin_event_t e = tovrinPollConnection(c);
  ASSERT_EQ(e.type, TOVRIN_EVENT_ICE_STATE);
  std::vector<std::string> lines;
  for (e = tovrinPollConnection(c); e.type == TOVRIN_EVENT_ICE_CANDIDATE; e = tovrinPollConnection(c))
    lines.emplace_back(reinterpret_cast<char *>(e.payload));
  // No further candidate follows; on a slow machine the connection's first
  // state change may already be queued behind them.
  EXPECT_TRUE(e.type == TOVRIN_EVENT_NONE || e.type == TOVRIN_EVENT_CONNECTION_STATE) << e.type;
  // The veth's IPv4 and IPv6 addresses; loopback and link-local ones never.
  ASSERT_EQ(lines.size(), 2u);
  std::string port = std::to_string(c->agent.socket.local.port);
  EXPECT_NE(lines[0].find(" 1 udp 2130706431 "), std::string::npos) << lines[0];  // IPv6 first
  EXPECT_NE(lines[1].find(" 1 udp 2122317823 "), std::string::npos) << lines[1];
  for (const std::string &l : lines) {
    EXPECT_NE(l.find(".local " + port + " typ host network-cost 0 network-id "), std::string::npos) << l;
    EXPECT_EQ(l.find(netns::a_ipv4()), std::string::npos) << "the address itself is never shown";
  }
  // Our own responder answers for the IPv4 candidate's name.
  std::string name = lines[1].substr(lines[1].find(' ', lines[1].find("2122317823")) + 1, 42);
  EXPECT_EQ(ask_from_b(name, 1), netns::a_ipv4());
  std::vector<std::string> names;
  for (const std::string &l : lines) names.push_back(l.substr(l.find(".local") - 36, 42));
  for (const std::string &n : names) ASSERT_TRUE(answered(n)) << n;
  tovrinCloseConnection(c);
  // Closing withdraws the connection's names from the map and the responder.
  tovrin_address_t out;
  for (const std::string &n : names) {
    EXPECT_FALSE(mdns_cached(n.c_str(), &out)) << n;
    EXPECT_FALSE(answered(n)) << n;
  }
}

TEST_F(MdnsFixture, GatheringOffersOnlyTheFamiliesTheSocketServes) {
  if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  // The namespace has an IPv4 and an IPv6 address on its veth.
  struct Case {
    const char *what;
    int family;
    bool v6_only;  // the agent socket swapped for an IPV6_V6ONLY one
    std::vector<uint32_t> families;  // of the offered host candidates, in order
  };
  const Case cases[] = {
      {"IPv4 socket", TOVRIN_FAMILY_IPV4, false, {TOVRIN_AF_IPV4}},
      {"IPv6-only socket", TOVRIN_FAMILY_IPV6, true, {TOVRIN_AF_IPV6}},
      {"dual-stack socket", TOVRIN_FAMILY_IPV6, false, {TOVRIN_AF_IPV6, TOVRIN_AF_IPV4}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    tovrin_connection_t *c = tovrinCreateConnection(0, 0, k.family, TOVRIN_TRANSPORT_WEBRTC);
    ASSERT_NE(c, nullptr);
    if (k.v6_only) {
      int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
      socklen_t len = sizeof(any);
      getsockname(fd, reinterpret_cast<sockaddr *>(&any), &len);
      ASSERT_EQ(dup2(fd, c->agent.socket.fd), c->agent.socket.fd);
      close(fd);
      c->agent.socket.local.port = ntohs(any.sin6_port);
    }
    ASSERT_EQ(tovrinGatherCandidates(c), 0);
    std::vector<uint32_t> offered;
    {
      std::lock_guard g(c->state_lock);
      for (uint64_t i = 0; i < c->agent.local.candidates_count; i++) {
        const tovrin_ice_candidate_t &cand = c->agent.local.candidates[i];
        offered.push_back(cand.resolved.family);
        EXPECT_EQ(cand.resolved.port, c->agent.socket.local.port);
      }
    }
    EXPECT_EQ(offered, k.families);
    tovrinCloseConnection(c);
  }
}

namespace {

int run(const std::string &command) { return std::system(command.c_str()); }

std::vector<std::string> gathered_hosts(tovrin_connection_t *c, int *found) {
  tovrin_host_address_t entries[TOVRIN_MAX_HOST_ADDRESSES];
  *found = tovrin_gather_host_candidates(c, entries);
  std::vector<std::string> hosts;
  for (int i = 0; i < *found && i < TOVRIN_MAX_HOST_ADDRESSES; i++) {
    char text[64];
    tovrin_address_t a = entries[i].address;
    a.port = 0;
    std::string t = tovrin_address_to_string(&a, text, sizeof(text), 0);
    hosts.push_back(t.substr(0, t.rfind(':')));
    EXPECT_EQ(entries[i].address.port, c->agent.socket.local.port);
    EXPECT_EQ(entries[i].network_cost, 0);  // a veth is an Ethernet link
    EXPECT_EQ(entries[i].network_id, 2);    // lo is the first adapter, the veth the second
  }
  return hosts;
}

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST_F(MdnsFixture, HostAddressRules) {
  if (!netns::active()) GTEST_SKIP() << "runs under tests/netns/netns-run";
  const std::string dev = netns::env("NETNS_IF_A");
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_DEFAULT, TOVRIN_TRANSPORT_WEBRTC);
  // 2001:db8::1 has the universal/local bit clear, so it counts as a random
  // address and a MAC-derived one (bit set) is left out.
  ASSERT_EQ(run("ip -6 addr add 2001:db8::211:22ff:fe33:4455/64 dev " + dev + " nodad"), 0);
  int found = 0;
  std::vector<std::string> hosts = gathered_hosts(c, &found);
  EXPECT_TRUE(has(hosts, netns::a_ipv4()));
  EXPECT_TRUE(has(hosts, "[" + netns::a_ipv6() + "]"));
  EXPECT_FALSE(has(hosts, "[2001:db8::211:22ff:fe33:4455]"));
  for (const std::string &h : hosts) EXPECT_EQ(h.find("[fe80"), std::string::npos) << h;  // link-local never

  // With only MAC-derived global addresses, they are offered.
  ASSERT_EQ(run("ip -6 addr del " + netns::a_ipv6() + "/64 dev " + dev), 0);
  hosts = gathered_hosts(c, &found);
  EXPECT_TRUE(has(hosts, "[2001:db8::211:22ff:fe33:4455]"));

  // More than 15 usable addresses: all are counted, 15 are kept.
  for (int i = 10; i < 30; i++)
    ASSERT_EQ(run("ip addr add 198.51.100." + std::to_string(i) + "/24 dev " + dev), 0);
  hosts = gathered_hosts(c, &found);
  EXPECT_EQ(found, 22);
  EXPECT_EQ(hosts.size(), 15u);
  tovrinCloseConnection(c);
  // Leave the namespace as the harness made it, for tests that share it.
  for (int i = 10; i < 30; i++) run("ip addr del 198.51.100." + std::to_string(i) + "/24 dev " + dev);
  run("ip -6 addr del 2001:db8::211:22ff:fe33:4455/64 dev " + dev);
  run("ip -6 addr add " + netns::a_ipv6() + "/64 dev " + dev + " nodad");
}
