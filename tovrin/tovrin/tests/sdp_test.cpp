// Session descriptions and candidate lines.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "address.h"
#include "connection.h"
#include "dtls.h"
#include "ice.h"
#include "test_support.h"

#ifndef TOVRIN_FIXTURES
#error "TOVRIN_FIXTURES must name the fixtures folder"
#endif

namespace {

// Reads the whole file in binary mode, so its line endings reach the parser as stored. A file that
// cannot be opened gives an empty string and no error, so callers have to check for that
// themselves.
std::string fixture(const char *name) {
  std::ifstream in(std::string(TOVRIN_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Base for the tests that need connections. The fixed ICE credentials set in make let a written
// description be compared with literal text.
struct SdpFixture : ::testing::Test {
  // Declared first, destroyed last: the library's threads are gone by then.
  LogCapture log;
  Library lib;
  // The fixture keeps ownership of the connection: a test must not close it, because TearDown
  // closes everything in made.
  tovrin_connection_t *make(int family, int transport) {
    tovrin_connection_t *c = tovrinCreateConnection(0, 0, family, transport);
    std::snprintf(c->agent.local.ice_ufrag, sizeof(c->agent.local.ice_ufrag), "UFRAG123");
    std::snprintf(c->agent.local.ice_pwd, sizeof(c->agent.local.ice_pwd), "%s", "P4ssw0rdP4ssw0rdP4ssw0rdP4ssw0rd");
    made.push_back(c);
    return c;
  }
  // Runs before the members are destroyed, so the connections are closed while the library still
  // exists.
  void TearDown() override {
    for (auto *c : made) tovrinCloseConnection(c);
  }
  std::vector<tovrin_connection_t *> made;
};

// The origin line carries the current time; replace it with T.
std::string without_origin_time(std::string sdp) {
  // "o=tovrin " is 9 characters, so at + 9 is where the time starts, and the next space ends it:
  // "o=tovrin 1234 0 IN" becomes "o=tovrin T 0 IN". Text without such a line comes back unchanged.
  size_t at = sdp.find("o=tovrin ");
  if (at == std::string::npos) return sdp;
  size_t end = sdp.find(' ', at + 9);
  return sdp.replace(at + 9, end - (at + 9), "T");
}

// Builds a candidate from a literal address as if it came from a local interface. The fixed
// network id and cost are what the golden lines show as "network-cost 10 network-id 2". Failure is
// reported with EXPECT because gtest's ASSERT macros need a function returning void.
tovrin_ice_candidate_t numeric(int32_t type, const char *address, uint16_t port) {
  tovrin_host_address_t entry{};
  std::memset(&entry, 0, sizeof(entry));
  tovrin_address_parse(&entry.address, 0, address);
  // Set after the parse, as the address text carries no port. The value is in host order: 5000
  // here is written as 5000 in the candidate line.
  entry.address.port = port;
  entry.network_id = 2;
  entry.network_cost = 10;
  tovrin_ice_candidate_t c;
  EXPECT_EQ(tovrin_ice_create_numeric_candidate(type, &entry, &c), 0);
  return c;
}

}  // namespace

// Compares the complete text, so a change in the order, spacing or wording of a line fails here.
// The candidates get foundations 1 and 2 from the order in which they are added.
TEST_F(SdpFixture, GoldenLocalDescription) {
  tovrin_connection_t *c = make(TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  tovrin_ice_candidate_t cand = numeric(TOVRIN_CANDIDATE_HOST, "198.51.100.1", 5000);
  tovrin_ice_add_candidate(&cand, &c->agent.local);
  tovrin_ice_candidate_t srflx = numeric(TOVRIN_CANDIDATE_SRFLX, "203.0.113.7", 6000);
  tovrin_ice_add_candidate(&srflx, &c->agent.local);
  char buf[2048];
  int n = tovrinGetLocalDescription(c, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  const std::string golden =
      "v=0\r\n"
      "o=tovrin T 0 IN IP4 0.0.0.0\r\n"
      "s=a\r\n"
      "t=0 0\r\n"
      "a=sendrecv\r\n"
      "a=fingerprint:sha-256 " +
      std::string(dtls_local_fingerprint(c)) +
      "\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=ice-options:trickle\r\n"
      "a=msid-semantic:WMS *\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=sendrecv\r\n"
      "a=ice-pwd:P4ssw0rdP4ssw0rdP4ssw0rdP4ssw0rd\r\n"
      "a=ice-ufrag:UFRAG123\r\n"
      "a=mid:0\r\n"
      "a=setup:actpass\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:1048576\r\n"
      "a=candidate:1 1 udp 2122317823 198.51.100.1 5000 typ host network-cost 10 network-id 2\r\n"
      "a=candidate:2 1 udp 1686110207 203.0.113.7 6000 typ srflx raddr 0.0.0.0 rport 0 network-cost 10 network-id 2\r\n";
  // The fingerprint is the connection's own certificate's (its tests are DTLS's).
  EXPECT_EQ(std::strlen(dtls_local_fingerprint(c)), 95u);
  EXPECT_EQ(without_origin_time(buf), golden);
  // The first description made this side controlling: the next one says active.
  EXPECT_EQ(c->agent.role, TOVRIN_ROLE_CONTROLLING);
  // Only this second call can show "active": the golden text above, from the first call, still has
  // "actpass".
  tovrinGetLocalDescription(c, buf, sizeof(buf));
  EXPECT_NE(std::string(buf).find("\r\na=setup:active\r\n"), std::string::npos);
  // Bad arguments give 1 here, whereas tovrin_sdp_write reports a description it cannot write with
  // -1.
  EXPECT_EQ(tovrinGetLocalDescription(nullptr, buf, sizeof(buf)), 1);
  EXPECT_EQ(tovrinGetLocalDescription(c, nullptr, 10), 1);
}

// The address lines follow the family: the default and the IPv6 families are
// dual-stack and say IP6 although their socket takes IPv4 peers too.
TEST_F(SdpFixture, MediaAndAddressLinesByFamilyAndTransport) {
  // The connection text serves twice: as the c= line itself and, without its "c=", as the end of
  // the origin line.
  struct Case {
    int family, transport;
    const char *media, *connection;
  } cases[] = {
      {TOVRIN_FAMILY_DEFAULT, TOVRIN_TRANSPORT_WEBRTC, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
       "c=IN IP6 ::"},
      {TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP, "m=application 9 UDP tovrin-datachannel", "c=IN IP4 0.0.0.0"},
      {TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
       "c=IN IP4 0.0.0.0"},
      {TOVRIN_FAMILY_IPV6, TOVRIN_TRANSPORT_TCP, "m=application 9 TCP tovrin-datachannel", "c=IN IP6 ::"},
      {TOVRIN_FAMILY_IPV6, TOVRIN_TRANSPORT_WEBRTC, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
       "c=IN IP6 ::"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "family " << k.family << ", " << k.media);
    tovrin_connection_t *c = make(k.family, k.transport);
    ASSERT_NE(c, nullptr);
    char buf[2048];
    ASSERT_GT(tovrinGetLocalDescription(c, buf, sizeof(buf)), 0);
    std::string sdp = buf;
    // The line breaks on both sides make this match a whole line, so a longer media line with the
    // same beginning does not pass.
    EXPECT_NE(sdp.find(std::string("\r\n") + k.media + "\r\n"), std::string::npos) << k.media;
    EXPECT_NE(sdp.find(std::string("\r\n") + k.connection + "\r\n"), std::string::npos);
    std::string origin = std::string(k.connection).substr(2);  // "IN IP6 ::"
    // The " 0 " before the address is the end of the origin line's version field. The c= line has
    // no such field, so it cannot satisfy this check in the origin line's place.
    EXPECT_NE(sdp.find(" 0 " + origin + "\r\n"), std::string::npos);
  }
}

// As with snprintf, the result is the length the full text needs, not the length stored, so a
// caller can detect a cut by comparing it with the buffer size.
TEST_F(SdpFixture, TruncatedWriteReturnsTheFullLength) {
  tovrin_connection_t *c = make(TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  char full[2048];
  int n = tovrin_sdp_write(c, full, sizeof(full));
  char small[40];
  // With the buffer filled with x, a terminator found in it must have been written by the call. Of
  // the 40 bytes, 39 hold text and the last holds the terminator.
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(tovrin_sdp_write(c, small, sizeof(small)), n);
  EXPECT_EQ(std::string(small), std::string(full, 39));
  // An empty password is an error, kept apart from a buffer that is too small, which still returns
  // a length.
  c->agent.local.ice_pwd[0] = 0;
  EXPECT_EQ(tovrin_sdp_write(c, full, sizeof(full)), -1);
}

TEST(Candidate, Priorities) {
  // The expected value is type preference * 2^24 + address preference * 2^8 + (256 - component).
  // An IPv4 host has 126 and 32767: 2113929216 + 8388352 + 255 = 2122317823. The IPv6 host has
  // 65535 in the middle term, server reflexive has 100 as its type preference, peer reflexive 110
  // and relay 0. Component 300, taken as 256, makes the last term 0.
  struct Case {
    int32_t type;
    const char *address;
    uint32_t component;
    uint32_t expected;
  } cases[] = {
      {TOVRIN_CANDIDATE_HOST, "198.51.100.1", 1, 2122317823u},
      {TOVRIN_CANDIDATE_HOST, "2001:db8::1", 1, 2130706431u},
      {TOVRIN_CANDIDATE_SRFLX, "198.51.100.1", 1, 1686110207u},
      {TOVRIN_CANDIDATE_PRFLX, "198.51.100.1", 1, 1853882367u},
      {TOVRIN_CANDIDATE_RELAY, "198.51.100.1", 1, 0x7FFFu << 8 | 255u},
      {TOVRIN_CANDIDATE_HOST, "198.51.100.1", 0, 2122317823u},    // below 1 counts as 1
      {TOVRIN_CANDIDATE_HOST, "198.51.100.1", 300, 2122317568u},  // 256 or more counts as 256
  };
  for (const Case &k : cases) {
    tovrin_ice_candidate_t c;
    std::memset(&c, 0, sizeof(c));
    c.type = k.type;
    c.component = k.component;
    // The priority depends on the family of this address, so it must be filled in before the
    // computation.
    tovrin_address_parse(&c.resolved, 0, k.address);
    tovrin_ice_compute_priority(&c);
    EXPECT_EQ(c.priority, k.expected) << k.address << " type " << k.type;
  }
}

TEST(Candidate, LineTable) {
  Library lib;
  struct Case {
    const char *line;
    int rc;
    const char *host;
    // Zero where the line names none. The row with generation and ufrag also expects id 0,
    // although "network-id 1" follows them: the pair is not picked up from behind those
    // attributes.
    uint16_t cost, id;
  } cases[] = {
      {"a=candidate:1 1 udp 2122317823 198.51.100.7 5000 typ host network-cost 10 network-id 3", 0,
       "198.51.100.7:5000", 10, 3},
      {"candidate:9 1 UDP 1686110207 203.0.113.9 6000 typ srflx raddr 0.0.0.0 rport 0", 0, "203.0.113.9:6000", 0, 0},
      {"candidate:9 1 udp 7 2001:db8::7 7000 typ relay", 0, "[2001:db8::7]:7000", 0, 0},
      {"candidate:832984685 1 udp 2122194687 198.51.100.1 55647 typ host generation 0 ufrag kK8X network-id 1", 0,
       "198.51.100.1:55647", 0, 0},
      {"a=candidate:1 1 udp 1 198.51.100.7 5000 typ prflx", -1, nullptr, 0, 0},
      {"a=candidate:1 1 tcp 1 198.51.100.7 5000 typ host tcptype active", -1, nullptr, 0, 0},
      {"a=candidate:1 1 udp 1 198.51.100.7", -1, nullptr, 0, 0},
      {"a=candidate:1 1 udp 1 not-an-address 5000 typ host", -1, nullptr, 0, 0},
      {"a=candidate:1 1 udpudpudpudpudpudpudp 1 198.51.100.7 5000 typ host", -1, nullptr, 0, 0},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", -1, nullptr, 0, 0},
      {"", -1, nullptr, 0, 0},
  };
  for (const Case &k : cases) {
    tovrin_ice_candidate_t c;
    EXPECT_EQ(tovrin_sdp_parse_candidate(k.line, &c), k.rc) << k.line;
    // Refused lines have a null host in the table, so there is nothing further to compare.
    if (k.rc != 0) continue;
    char text[64];
    EXPECT_STREQ(tovrin_address_to_string(&c.resolved, text, sizeof(text), 0), k.host) << k.line;
    EXPECT_EQ(c.network_cost, k.cost) << k.line;
    EXPECT_EQ(c.network_id, k.id) << k.line;
  }
}

TEST(Candidate, WrittenLinesParseBack) {
  Library lib;
  tovrin_ice_candidate_t c = numeric(TOVRIN_CANDIDATE_SRFLX, "2001:db8::5", 4444);
  // Set by hand because this candidate is never added to a description, which is what would number
  // it.
  std::snprintf(c.foundation, sizeof(c.foundation), "7");
  char line[1024];
  // The writer takes no size, so the buffer has to be large enough for any line it can produce.
  int n = tovrin_sdp_write_candidate(&c, line);
  EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
  tovrin_ice_candidate_t back;
  ASSERT_EQ(tovrin_sdp_parse_candidate(line, &back), 0);
  EXPECT_EQ(back.priority, c.priority);
  // Compares every byte of the address structure, so parsing must reproduce the unused parts as
  // well as the address and port.
  EXPECT_EQ(std::memcmp(&back.resolved, &c.resolved, sizeof(c.resolved)), 0);
  c.type = 7;
  EXPECT_EQ(tovrin_sdp_write_candidate(&c, line), -1);
}

TEST(Candidate, DescriptionKeepsSixteenAndRenumbers) {
  tovrin_ice_description_t d;
  tovrin_ice_clear_description(&d);
  for (int i = 0; i < 17; i++) {
    tovrin_ice_candidate_t c;
    std::memset(&c, 0, sizeof(c));
    std::snprintf(c.foundation, sizeof(c.foundation), "remote%d", i);
    // Priorities run 0, 1, 2, 0, 1, 2 and so on, so the highest, 2, belongs to i = 2, 5, 8, 11 and
    // 14, which are renumbered 3, 6, 9, 12 and 15.
    c.priority = static_cast<uint32_t>(i % 3);
    // The seventeenth candidate is refused and leaves the sixteen already held as they were. Those
    // taken lose their "remote" foundation for their position, counted from 1.
    EXPECT_EQ(tovrin_ice_add_candidate(&c, &d), i < 16 ? 0 : -1);
  }
  EXPECT_EQ(d.candidates_count, 16u);
  EXPECT_STREQ(d.candidates[0].foundation, "1");
  EXPECT_STREQ(d.candidates[15].foundation, "16");
  tovrin_ice_sort_candidates(&d);
  // Highest first, and stable: equal priorities keep their order.
  EXPECT_STREQ(d.candidates[0].foundation, "3");
  // Sorting moves the candidates but does not number them again, so the foundations still tell the
  // order of adding.
  EXPECT_STREQ(d.candidates[1].foundation, "6");
  for (uint64_t i = 1; i < d.candidates_count; i++) EXPECT_GE(d.candidates[i - 1].priority, d.candidates[i].priority);
}

TEST_F(SdpFixture, RemoteDescriptionLines) {
  tovrin_connection_t *c = make(TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_WEBRTC);
  const std::string lf =
      "v=0\na=ice-ufrag:abcd\na=ice-pwd:secretsecretsecretsecret\na=fingerprint:sha-256 AA:BB\n"
      "a=ice-options:trickle \na=setup:passive \na=sctp-port:5001\n"
      "a=candidate:1 1 udp 5 198.51.100.2 1234 typ host\na=end-of-candidates";  // last line unterminated
  EXPECT_EQ(tovrinSetRemoteDescription(c, lf.c_str()), 0);
  // A reference into the connection, so the checks after each later call see what that call left
  // there.
  const tovrin_ice_description_t &r = c->agent.remote;
  EXPECT_STREQ(r.ice_ufrag, "abcd");
  EXPECT_STREQ(r.ice_pwd, "secretsecretsecretsecret");
  EXPECT_STREQ(r.fingerprint, "AA:BB");
  EXPECT_EQ(r.setup, TOVRIN_SETUP_ACTIVE);  // "passive " is not "passive"; no setup means active
  EXPECT_EQ(r.sctp_port, 5001);
  EXPECT_EQ(r.candidates_count, 1u);
  EXPECT_EQ(r.finished, 0);  // the unterminated last line was not read
  // A side that receives a description before writing its own becomes controlled, the reverse of
  // the golden test.
  EXPECT_EQ(c->agent.role, TOVRIN_ROLE_CONTROLLED);
  // The password must not appear in the log, even when the description is accepted.
  EXPECT_FALSE(log.contains("secretsecretsecretsecret"));

  // The same attributes with CRLF endings: "passive" is recognised here, so the carriage return is
  // not taken as part of the value.
  const std::string crlf = "a=ice-ufrag:x\r\na=ice-pwd:y\r\na=setup:passive\r\na=fingerprint:sha-1 AA\r\na=end-of-candidates\r\n";
  EXPECT_EQ(tovrinSetRemoteDescription(c, crlf.c_str()), 0);
  EXPECT_EQ(r.setup, TOVRIN_SETUP_PASSIVE);
  // A fingerprint with another hash does not fail the call. The field ends up empty and does not
  // keep "AA:BB" from the description before.
  EXPECT_STREQ(r.fingerprint, "");
  EXPECT_TRUE(log.contains("remote fingerprint is not sha-256!"));
  EXPECT_EQ(r.finished, 1);
  EXPECT_EQ(r.candidates_count, 0u);  // cleared by each description

  // Without a password the description is refused.
  EXPECT_EQ(tovrinSetRemoteDescription(c, "a=ice-ufrag:x\n"), -1);
  EXPECT_TRUE(log.contains("Failed to parse remote SDP description"));
  EXPECT_EQ(tovrinSetRemoteDescription(c, nullptr), -1);

  // Only 256 characters of the name are kept, but the rest of the long line must not swallow the
  // next one: the password there is needed for the call to return 0.
  std::string longline = "a=ice-ufrag:" + std::string(2000, 'u') + "\na=ice-pwd:p\n";
  EXPECT_EQ(tovrinSetRemoteDescription(c, longline.c_str()), 0);
  EXPECT_EQ(std::strlen(r.ice_ufrag), 256u);
}

TEST_F(SdpFixture, DescriptionsOfOtherStacks) {
  struct Case {
    const char *file;
    const char *ufrag;
    uint32_t setup;
    uint64_t candidates;
  } cases[] = {
      {"chromium-offer.sdp", "kK8X", TOVRIN_SETUP_ACTPASS, 0},
      {"chromium-answer.sdp", "gAcV", TOVRIN_SETUP_ACTIVE, 0},
      {"werift-offer.sdp", "dbde", TOVRIN_SETUP_ACTPASS, 2},
      {"werift-answer.sdp", nullptr, TOVRIN_SETUP_ACTIVE, 2},
  };
  for (const Case &k : cases) {
    // A new connection for each file, so no role or remote description carries over from the case
    // before.
    tovrin_connection_t *c = make(TOVRIN_FAMILY_DEFAULT, TOVRIN_TRANSPORT_WEBRTC);
    std::string sdp = fixture(k.file);
    ASSERT_FALSE(sdp.empty()) << k.file;
    ASSERT_EQ(tovrinSetRemoteDescription(c, sdp.c_str()), 0) << k.file;
    const tovrin_ice_description_t &r = c->agent.remote;
    // A null ufrag in the table means the name is not compared for that file.
    if (k.ufrag) {
      EXPECT_STREQ(r.ice_ufrag, k.ufrag) << k.file;
    }
    EXPECT_NE(r.ice_pwd[0], 0) << k.file;
    EXPECT_EQ(std::strlen(r.fingerprint), 95u) << k.file;  // 32 bytes as hex pairs joined by colons
    EXPECT_EQ(r.setup, k.setup) << k.file;
    EXPECT_EQ(r.sctp_port, 5000) << k.file;
    EXPECT_EQ(r.candidates_count, k.candidates) << k.file;
    // A family of 0 would mean the candidate was kept without a usable address.
    for (uint64_t i = 0; i < r.candidates_count; i++) EXPECT_NE(r.candidates[i].resolved.family, 0u) << k.file;
  }
  std::istringstream lines(fixture("chromium-candidates.txt"));
  std::string line;
  int parsed = 0;
  while (std::getline(lines, line)) {
    tovrin_ice_candidate_t cand;
    EXPECT_EQ(tovrin_sdp_parse_candidate(line.c_str(), &cand), 0) << line;
    parsed++;
  }
  // The loop passes without a single check if the file is missing or empty; the count catches
  // that.
  EXPECT_EQ(parsed, 4);
}
