/*
 * Checks the conversions between address text, tovrin_address_t and the socket API's sockaddr
 * forms. Expected values come from v4 and v6, which zero the whole struct before filling it, so
 * results can be compared with memcmp, padding included. Outputs are often prefilled with a junk
 * byte, so a byte the conversion leaves unwritten shows up as a mismatch. Rejected input is
 * expected to give family 0.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "address.h"
#include "test_support.h"

namespace {

// The port stays in host byte order, and inet_pton fills just the first four address bytes,
// leaving the other twelve zero.
tovrin_address_t v4(const char *text, uint16_t port) {
  tovrin_address_t a;
  std::memset(&a, 0, sizeof(a));
  a.family = TOVRIN_AF_IPV4;
  inet_pton(AF_INET, text, a.address);
  a.port = port;
  return a;
}

tovrin_address_t v6(const char *text, uint16_t port) {
  tovrin_address_t a;
  std::memset(&a, 0, sizeof(a));
  a.family = TOVRIN_AF_IPV6;
  inet_pton(AF_INET6, text, a.address);
  a.port = port;
  return a;
}

struct ParseCase {
  const char *text;
  int preference;
  tovrin_address_t expected;
};

}  // namespace

TEST(Address, ParseTable) {
  const tovrin_address_t none{};
  const ParseCase cases[] = {
      {"192.0.2.1:3478", 0, v4("192.0.2.1", 3478)},
      {"[2001:db8::1]:5000", 0, v6("2001:db8::1", 5000)},
      {"2001:db8::1", 0, v6("2001:db8::1", 0)},
      {"::ffff:192.0.2.1", 0, v4("192.0.2.1", 0)},
      {"198.51.100.7", 2, v4("198.51.100.7", 0)},
      {"localhost:80", 2, v4("127.0.0.1", 80)},
      {"[2001:db8::1]", 0, none},  // a bracketed address must carry a port
      {"192.0.2.1:3478", 3, none},  // IPv6 asked, IPv4 given
      {"", 0, none},
      {"not an address at all:1", 0, none},
  };
  for (const ParseCase &c : cases) {
    tovrin_address_t out;
    std::memset(&out, 0xAB, sizeof(out));  // padding must be cleared too
    tovrin_address_parse(&out, c.preference, c.text);
    // Rebuilt field by field over zeroed memory, because copying a struct need not preserve its
    // padding, which memcmp also reads.
    tovrin_address_t want;
    std::memset(&want, 0, sizeof(want));
    want.family = c.expected.family;
    std::memcpy(want.address, c.expected.address, 16);
    want.port = c.expected.port;
    EXPECT_EQ(std::memcmp(&out, &want, sizeof(out)), 0) << c.text;
  }
  tovrin_address_t out;
  EXPECT_EQ(tovrin_address_parse(&out, 0, nullptr)->family, 0u);
}

TEST(Address, LongTextIsCutTo127Characters) {
  // 127 characters that parse, then 73 that would spoil the port.
  std::string text = "192.0.2.1:" + std::string(113, '0') + "3478" + std::string(73, '9');
  // The prefix takes 10 characters, the zeros 113 and the port digits 4, making 127; the 73 nines
  // bring it to 200. Leading zeros leave the port at 3478.
  ASSERT_EQ(text.size(), 200u);
  tovrin_address_t out;
  tovrin_address_parse(&out, 0, text.c_str());
  EXPECT_EQ(out.family, 2u);
  EXPECT_EQ(out.port, 3478);
}

TEST(Address, PrintTable) {
  char buf[128];
  tovrin_address_t a = v4("192.0.2.1", 3478);
  EXPECT_STREQ(tovrin_address_to_string(&a, buf, sizeof(buf), 0), "192.0.2.1:3478");
  a = v6("2001:db8::1", 5000);
  EXPECT_STREQ(tovrin_address_to_string(&a, buf, sizeof(buf), 0), "[2001:db8::1]:5000");
  // Eight bytes hold seven characters and the NUL, so the text is cut after "192.0.2".
  char small[8];
  a = v4("192.0.2.1", 3478);
  EXPECT_STREQ(tovrin_address_to_string(&a, small, sizeof(small), 0), "192.0.2");
  tovrin_address_t none{};
  EXPECT_STREQ(tovrin_address_to_string(&none, buf, sizeof(buf), 0), "");
  EXPECT_STREQ(tovrin_address_to_string(nullptr, buf, sizeof(buf), 0), "");
  EXPECT_EQ(tovrin_address_to_string(&a, nullptr, 4, 0), nullptr);
  a = v4("127.0.0.1", 53);
  EXPECT_STREQ(tovrin_address_to_string(&a, buf, sizeof(buf), 1), "localhost:53");
}

TEST(Address, SockaddrConversions) {
  sockaddr_storage ss;
  unsigned len = 0;
  tovrin_address_t a = v4("192.0.2.1", 3478);
  ASSERT_EQ(tovrin_address_to_sockaddr(TOVRIN_AF_IPV4, &a, &ss, &len), 0);
  EXPECT_EQ(len, sizeof(sockaddr_in));
  EXPECT_EQ(ss.ss_family, AF_INET);

  // An IPv4 peer on a dual-stack socket goes to ::ffff:a.b.c.d.
  ASSERT_EQ(tovrin_address_to_sockaddr(TOVRIN_AF_IPV6, &a, &ss, &len), 0);
  EXPECT_EQ(len, sizeof(sockaddr_in6));
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  char text[64];
  inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
  EXPECT_STREQ(text, "::ffff:192.0.2.1");
  EXPECT_EQ(ntohs(sin6->sin6_port), 3478);

  // And a datagram from ::ffff:a.b.c.d is reported as IPv4, byte for byte.
  tovrin_address_t back;
  std::memset(&back, 0xCD, sizeof(back));
  // Reads the mapped address that the previous conversion left in ss, so the order of these steps
  // matters.
  ASSERT_EQ(tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &a, sizeof(a)), 0);

  tovrin_address_t b6 = v6("2001:db8::5", 1);
  ASSERT_EQ(tovrin_address_to_sockaddr(TOVRIN_AF_IPV6, &b6, &ss, &len), 0);
  ASSERT_EQ(tovrin_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &b6, sizeof(b6)), 0);

  tovrin_address_t none{};
  EXPECT_EQ(tovrin_address_to_sockaddr(TOVRIN_AF_IPV4, &none, &ss, &len), 1);
  sockaddr unix_sa{};
  unix_sa.sa_family = AF_UNIX;
  // back still holds the IPv6 result from above, so family 0 proves that the failing call resets
  // it.
  EXPECT_EQ(tovrin_address_from_sockaddr(&unix_sa, &back), 1);
  EXPECT_EQ(back.family, 0u);
}
