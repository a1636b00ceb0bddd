/*
 * Exercises the STUN reader, writer and integrity check, and the CRC-32 beneath the fingerprint,
 * with no sockets or connections. Fixed messages are decoded from hex and parsed; others are
 * filled in as structs, written to a buffer and read back, so writer and reader check one another.
 * Hand-altered bytes then probe what is refused. Integrity is checked after parsing, because the
 * check takes both the raw bytes and the message struct that the read filled in.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "address.h"
#include "crc32.h"
#include "stun.h"
#include "test_support.h"

namespace {

// Whitespace may stand between byte pairs but not inside one: "00 01" gives two bytes. The digits
// must come in whole pairs, because the pointer moves on by two each time and would otherwise step
// past the terminator. Text that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> hex(const char *text) {
  std::vector<uint8_t> out;
  for (const char *p = text; *p;) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      p++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 section 2.1: a binding request.
const char kRequest[] =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573"
    "7420636c69656e7400240004"
    "6e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// Section 2.2: IPv4 success response.
const char kResponse4[] =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
    "746f7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f9"
    "2af9ba53f06be7d780280004c07d4c96";
// Section 2.3: IPv6 success response.
const char kResponse6[] =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
    "746f7220002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014"
    "a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";

// A binding request that headless Chromium sent to a peer connection of its
// own (tshark on lo): USERNAME kK8X:gAcV, network-id 2, network-cost 0.
const char kChromiumRequest[] =
    "0001004c2112a4423578555a385978794c4d426d000600096b4b38583a674163"
    "56000000c0570004000200008029000873fb5d4471c30fff002400046e7f28ff"
    "000800140d90c9a0e6201b6a18554160b0f4a4e0203618d980280004f356f56e";
const char kChromiumPassword[] = "h6aL8nj8UswDx/Vd8nVuiMiT";

std::string text_of(const tovrin_address_t &a) {
  char buf[64];
  return tovrin_address_to_string(&a, buf, sizeof(buf), 0);
}

// Keeps the raw bytes beside the parsed message, since stun_check_integrity needs both. rc is what
// stun_read returned: the message size on success, 0 for input that is not STUN, -1 for STUN that
// is broken.
struct Read {
  std::vector<uint8_t> bytes;
  tovrin_stun_message_t msg{};
  int rc = 0;
};

Read read_hex(const char *h) {
  Read r;
  r.bytes = hex(h);
  r.rc = stun_read(r.bytes.data(), r.bytes.size(), &r.msg);
  return r;
}

// Clears the whole struct first, so that a field left at zero stands for an attribute that is not
// written; the keep-alive test relies on this to get a bare message. The transaction id is the
// bytes 1 to 12.
tovrin_stun_message_t binding(uint32_t cls) {
  tovrin_stun_message_t m;
  std::memset(&m, 0, sizeof(m));
  m.msg_class = cls;
  m.msg_method = STUN_METHOD_BINDING;
  for (int i = 0; i < 12; i++) m.transaction_id[i] = static_cast<uint8_t>(i + 1);
  return m;
}

}  // namespace

TEST(Stun, Rfc5769Vectors) {
  Read req = read_hex(kRequest);
  ASSERT_EQ(req.rc, static_cast<int>(req.bytes.size()));
  EXPECT_EQ(req.msg.msg_class, STUN_CLASS_REQUEST);
  EXPECT_EQ(req.msg.msg_method, STUN_METHOD_BINDING);
  EXPECT_STREQ(req.msg.username, "evtj:h6vY");
  EXPECT_EQ(req.msg.priority, 0x6e0001ffu);
  EXPECT_EQ(req.msg.ice_controlled, 0x932ff9b151263b36u);
  EXPECT_TRUE(req.msg.has_integrity);
  EXPECT_TRUE(req.msg.has_fingerprint);
  EXPECT_TRUE(stun_check_integrity(req.bytes.data(), req.bytes.size(), &req.msg, kPassword));
  // The wrong password runs after the right one and before the bytes are compared, so the
  // comparison below covers a failed check as well as a successful one.
  EXPECT_FALSE(stun_check_integrity(req.bytes.data(), req.bytes.size(), &req.msg, "wrong"));
  EXPECT_EQ(req.bytes, hex(kRequest));  // the check restores the length field

  Read r4 = read_hex(kResponse4);
  ASSERT_GT(r4.rc, 0);
  EXPECT_EQ(r4.msg.msg_class, STUN_CLASS_SUCCESS);
  EXPECT_EQ(text_of(r4.msg.mapped), "192.0.2.1:32853");
  EXPECT_TRUE(stun_check_integrity(r4.bytes.data(), r4.bytes.size(), &r4.msg, kPassword));

  Read r6 = read_hex(kResponse6);
  ASSERT_GT(r6.rc, 0);
  EXPECT_EQ(text_of(r6.msg.mapped), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_TRUE(stun_check_integrity(r6.bytes.data(), r6.bytes.size(), &r6.msg, kPassword));
}

TEST(Stun, WrittenMessagesReadBackAndVerify) {
  tovrin_stun_message_t m = binding(STUN_CLASS_REQUEST);
  m.priority = 1853882367;
  // Eight different bytes, so a swapped byte order or exchanged 32-bit halves would show in the
  // value read back.
  m.ice_controlling = 0x0102030405060708u;
  m.use_candidate = 1;
  m.network_info = (10u << 16) | 3u;  // cost 10, id 3
  std::snprintf(m.username, sizeof(m.username), "%s", "remote:local");
  // A password in the struct is what makes stun_write add MESSAGE-INTEGRITY. The response further
  // down leaves it empty and comes back with has_integrity unset.
  std::snprintf(m.password, sizeof(m.password), "%s", kPassword);
  uint8_t buf[STUN_MAX_MESSAGE];
  int n = stun_write(buf, &m);
  ASSERT_GT(n, 0);
  // Left uninitialised on purpose of the test's reach: stun_read has to set the fields itself. The
  // same struct is used again for the response, where has_integrity must drop back to false after
  // the first read had set it.
  tovrin_stun_message_t back;
  ASSERT_EQ(stun_read(buf, static_cast<size_t>(n), &back), n);
  EXPECT_EQ(back.priority, m.priority);
  EXPECT_EQ(back.ice_controlling, m.ice_controlling);
  EXPECT_EQ(back.use_candidate, 1);
  EXPECT_EQ(back.network_info, m.network_info);
  EXPECT_STREQ(back.username, "remote:local");
  EXPECT_TRUE(stun_check_integrity(buf, static_cast<size_t>(n), &back, kPassword));

  tovrin_stun_message_t resp = binding(STUN_CLASS_SUCCESS);
  tovrin_address_parse(&resp.mapped, 0, "[2001:db8::9]:4000");
  n = stun_write(buf, &resp);
  ASSERT_GT(n, 0);
  ASSERT_EQ(stun_read(buf, static_cast<size_t>(n), &back), n);
  EXPECT_EQ(text_of(back.mapped), "[2001:db8::9]:4000");
  EXPECT_FALSE(back.has_integrity);
}

TEST(Stun, NetworkInfoUsesTheBrowsersByteOrder) {
  Read chrome = read_hex(kChromiumRequest);
  ASSERT_GT(chrome.rc, 0);
  EXPECT_EQ(chrome.msg.network_info & 0xFFFF, 2u);  // network-id (Chromium's candidate said network-id 2)
  EXPECT_EQ(chrome.msg.network_info >> 16, 0u);     // network-cost
  EXPECT_STREQ(chrome.msg.username, "kK8X:gAcV");
  EXPECT_TRUE(stun_check_integrity(chrome.bytes.data(), chrome.bytes.size(), &chrome.msg, kChromiumPassword));

  tovrin_stun_message_t m = binding(STUN_CLASS_REQUEST);
  m.network_info = (50u << 16) | 7u;
  uint8_t buf[STUN_MAX_MESSAGE];
  int n = stun_write(buf, &m);
  ASSERT_GT(n, 0);
  // Attribute type 0xC057, length 4, then the id 7 and the cost 50 (0x32) as two 16-bit big-endian
  // numbers. The id goes first on the wire although it is the low half of network_info; writing
  // the 32-bit value straight out would give 00 32 00 07. No other attribute is set, so this one
  // directly follows the header.
  const uint8_t want[] = {0xC0, 0x57, 0x00, 0x04, 0x00, 0x07, 0x00, 0x32};
  EXPECT_EQ(std::memcmp(buf + STUN_HEADER, want, sizeof(want)), 0);
}

TEST(Stun, ErrorCodes) {
  for (uint32_t code : {400u, 487u}) {
    tovrin_stun_message_t m = binding(STUN_CLASS_ERROR);
    m.error_code = code;
    uint8_t buf[STUN_MAX_MESSAGE];
    int n = stun_write(buf, &m);
    ASSERT_GT(n, 0);
    // The code is split into its hundreds and the rest: 487 becomes 4 and 87, 400 becomes 4 and 0.
    // The hundreds digit is fixed at 4 here, so a code from another class needs this array
    // changed. Length 4 means that no reason phrase follows.
    const uint8_t want[] = {0x00, 0x09, 0x00, 0x04, 0, 0, 4, static_cast<uint8_t>(code % 100)};
    EXPECT_EQ(std::memcmp(buf + STUN_HEADER, want, sizeof(want)), 0) << code;
    tovrin_stun_message_t back;
    ASSERT_EQ(stun_read(buf, static_cast<size_t>(n), &back), n);
    EXPECT_EQ(back.error_code, code);
    EXPECT_EQ(back.msg_class, STUN_CLASS_ERROR);
  }
}

TEST(Stun, KeepAliveIndicationIsHeaderAndFingerprint) {
  tovrin_stun_message_t m = binding(STUN_CLASS_INDICATION);
  uint8_t buf[STUN_MAX_MESSAGE];
  // 20 bytes of header plus 8 of FINGERPRINT, itself a 4-byte attribute header and a 4-byte CRC.
  EXPECT_EQ(stun_write(buf, &m), 28);
}

TEST(Stun, UsernameLimit) {
  for (size_t len : {513u, 514u}) {
    std::vector<uint8_t> msg = hex("000100002112a442000000000000000000000000");
    // Rounds up to a multiple of 4, so 513 and 514 both give 516. The two messages are therefore
    // equally long and differ just in the attribute's length field, which pins the outcome on the
    // username limit.
    size_t padded = (len + 3) & ~size_t{3};
    msg.push_back(0x00);
    msg.push_back(0x06);
    msg.push_back(static_cast<uint8_t>(len >> 8));
    msg.push_back(static_cast<uint8_t>(len));
    msg.insert(msg.end(), padded, 'u');
    // The header's length leaves out the 20 header bytes: 4 + 516 = 520, stored as 0x02 0x08. It
    // is filled in last, once the attribute is complete, because a length that disagrees with the
    // size is refused as not STUN.
    msg[2] = static_cast<uint8_t>((msg.size() - 20) >> 8);
    msg[3] = static_cast<uint8_t>(msg.size() - 20);
    tovrin_stun_message_t out;
    EXPECT_EQ(stun_read(msg.data(), msg.size(), &out) > 0, len == 513) << len;
  }
}

TEST(Stun, NotStunAndBadStun) {
  LogCapture log;
  tovrinSetLogLevel(TOVRIN_LOG_TRACE);
  tovrin_stun_message_t out;
  std::vector<uint8_t> req = hex(kRequest);
  // The expected value tells two refusals apart: 0 means the bytes are not taken for STUN at all,
  // -1 means they passed as STUN by their header but their contents are broken.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  auto dtls = req;
  // A STUN message starts with two zero bits, and 0x80 sets the first of them.
  dtls[0] = 0x80;  // an RTP packet
  cases.push_back({"first byte", dtls, 0});
  // One byte short of the 20-byte header.
  cases.push_back({"short", std::vector<uint8_t>(req.begin(), req.begin() + 19), 0});
  auto cookie = req;
  cookie[4] ^= 1;
  cases.push_back({"cookie", cookie, 0});
  auto odd = req;
  odd[3] = 0x57;
  cases.push_back({"length not multiple of 4", odd, 0});
  cases.push_back({"size mismatch", std::vector<uint8_t>(req.begin(), req.end() - 4), 0});
  auto crc = req;
  crc.back() ^= 1;
  cases.push_back({"bad fingerprint", crc, -1});
  auto after = req;  // an attribute after FINGERPRINT
  after.insert(after.end(), {0x00, 0x25, 0x00, 0x00});
  // The header length has to grow with the added attribute; otherwise the size mismatch would give
  // 0 before the attributes were looked at.
  after[3] = static_cast<uint8_t>(after.size() - 20);
  cases.push_back({"after fingerprint", after, -1});
  auto overlong = req;
  overlong[20 + 3] = 0xFF;  // SOFTWARE length beyond the message
  cases.push_back({"attribute length", overlong, -1});
  for (Case &c : cases) EXPECT_EQ(stun_read(c.bytes.data(), c.bytes.size(), &out), c.expected) << c.what;
  EXPECT_TRUE(log.contains("STUN fingerprint check failed"));
  tovrinSetLogLevel(TOVRIN_LOG_DEBUG);
}

TEST(Stun, AttributesBetweenIntegrityAndFingerprintBreakTheCheck) {
  tovrin_stun_message_t m = binding(STUN_CLASS_REQUEST);
  std::snprintf(m.username, sizeof(m.username), "%s", "a:b");
  std::snprintf(m.password, sizeof(m.password), "%s", kPassword);
  uint8_t buf[STUN_MAX_MESSAGE];
  int n = stun_write(buf, &m);
  ASSERT_GT(n, 0);
  // Insert PRIORITY between MESSAGE-INTEGRITY and FINGERPRINT, with a fresh FINGERPRINT.
  std::vector<uint8_t> msg(buf, buf + n - 8);
  msg.insert(msg.end(), {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 9});
  // The CRC starts as zero and is filled in below. The header length must be set before that,
  // because the CRC covers the header too.
  msg.insert(msg.end(), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0});
  size_t len = msg.size() - 20;
  msg[2] = static_cast<uint8_t>(len >> 8);
  msg[3] = static_cast<uint8_t>(len);
  // Covers everything in front of the 8-byte FINGERPRINT attribute, then takes the XOR constant
  // and network byte order. With a valid fingerprint the read succeeds, so the integrity check is
  // what has to notice the inserted attribute.
  uint32_t fp = htonl(tovrin_crc32(msg.data(), msg.size() - 8) ^ STUN_FINGERPRINT_XOR);
  std::memcpy(msg.data() + msg.size() - 4, &fp, 4);
  tovrin_stun_message_t back;
  ASSERT_EQ(stun_read(msg.data(), msg.size(), &back), static_cast<int>(msg.size()));
  EXPECT_EQ(back.priority, 0u);  // skipped
  EXPECT_FALSE(stun_check_integrity(msg.data(), msg.size(), &back, kPassword));
}

TEST(Stun, IntegrityIsLookedUpOnlyWhereItMustStand) {
  // A message whose MESSAGE-INTEGRITY is not last: counting back lands on
  // another attribute, which must not be taken for it.
  std::vector<uint8_t> msg = hex(kResponse4);
  tovrin_stun_message_t m;
  ASSERT_GT(stun_read(msg.data(), msg.size(), &m), 0);
  // MESSAGE-INTEGRITY takes 24 bytes and FINGERPRINT 8. In this 80-byte message it starts at 80 -
  // 8 - 24 = 48; without the flag, counting back gives 56, which is inside the attribute's own
  // value.
  m.has_fingerprint = 0;  // pretend: the position then falls on the wrong bytes
  EXPECT_FALSE(stun_check_integrity(msg.data(), msg.size(), &m, kPassword));
}

TEST(Stun, MappedIPv4InIPv6IsReadAsIPv4) {
  tovrin_stun_message_t m = binding(STUN_CLASS_SUCCESS);
  tovrin_address_parse(&m.mapped, 0, "[::ffff:198.51.100.9]:1234");
  EXPECT_EQ(m.mapped.family, 2u);  // already turned into IPv4 by the parser
  // Build the IPv6 form by hand.
  m.mapped.family = TOVRIN_AF_IPV6;
  // Ten zero bytes and two of 0xff mark an IPv4 address carried in IPv6; the last four bytes are
  // that address. The port set by the parser stays in place.
  uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 9};
  std::memcpy(m.mapped.address, v6, 16);
  uint8_t buf[STUN_MAX_MESSAGE];
  int n = stun_write(buf, &m);
  ASSERT_GT(n, 0);
  tovrin_stun_message_t back;
  ASSERT_GT(stun_read(buf, static_cast<size_t>(n), &back), 0);
  EXPECT_EQ(text_of(back.mapped), "198.51.100.9:1234");
}

TEST(Crc32, CheckValueAndAnySplitAgree) {
  EXPECT_EQ(tovrin_crc32("123456789", 9), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(tovrin_crc32("", 0), 0u);
  // Eight bytes a step with a byte-wise tail: every length and every split
  // point must give the byte-at-a-time result.
  std::vector<uint8_t> data(40);
  // 37 is odd, so the 40 bytes all differ, and a byte skipped or taken twice cannot hide behind an
  // equal neighbour.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t n = 0; n <= data.size(); n++) {
    uint32_t bytewise = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) bytewise = tovrin_crc32_update(bytewise, &data[i], 1);
    // Splits 0 and n make one of the two calls empty, which must leave the running value
    // unchanged. With n = 13 and split 5, the first call sees a tail alone and the second exactly
    // one eight-byte step. Both sides start from 0xFFFFFFFF and are compared as running values,
    // with no final step.
    for (size_t split = 0; split <= n; split++) {
      uint32_t s = tovrin_crc32_update(0xFFFFFFFFu, data.data(), split);
      EXPECT_EQ(tovrin_crc32_update(s, data.data() + split, n - split), bytewise) << n << " split at " << split;
    }
  }
}
