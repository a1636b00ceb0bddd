// DNS wire format: names with compression, questions and records as written
// by the responder and read back, and the record data readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns.h"

TEST(DnsNames, CompressionLoopsAndBounds) {
  char out[256];
  // "a.b." then a pointer back to it.
  std::vector<uint8_t> m = {1, 'a', 1, 'b', 0, 1, 'c', 0xC0, 0x00};
  // Offset 5 is just behind "a.b.", which fills bytes 0 to 4. Reading takes the label "c" and then
  // follows the pointer back to offset 0.
  size_t off = 5;
  ASSERT_TRUE(dns_read_name(m.data(), m.size(), &off, out, sizeof(out)));
  EXPECT_STREQ(out, "c.a.b.");
  // The offset ends behind the two pointer bytes, at 9, not where the pointed-to name ends; a
  // caller goes on reading the message from there.
  EXPECT_EQ(off, m.size());

  std::vector<uint8_t> loop = {0xC0, 0x00};  // points at itself
  off = 0;
  // Following such a pointer without a limit would never finish.
  EXPECT_FALSE(dns_read_name(loop.data(), loop.size(), &off, out, sizeof(out)));

  std::vector<uint8_t> past = {3, 'a', 'b'};  // label reaching past the end
  off = 0;
  EXPECT_FALSE(dns_read_name(past.data(), past.size(), &off, out, sizeof(out)));
  // Points to offset 64 in a message of two bytes.
  std::vector<uint8_t> dangling = {0xC0, 0x40};
  off = 0;
  EXPECT_FALSE(dns_read_name(dangling.data(), dangling.size(), &off, out, sizeof(out)));

  std::vector<uint8_t> many;
  // Each label takes two bytes, a length and an 'x', so removing two bytes further down leaves 64
  // labels, the most that is accepted.
  for (int i = 0; i < 65; i++) many.insert(many.end(), {1, 'x'});
  many.push_back(0);
  off = 0;
  EXPECT_FALSE(dns_read_name(many.data(), many.size(), &off, out, sizeof(out)));  // 65 labels
  many.erase(many.begin(), many.begin() + 2);
  off = 0;
  // Eight bytes hold seven characters and the terminator. A name that is cut short still counts as
  // read.
  EXPECT_TRUE(dns_read_name(many.data(), many.size(), &off, out, 8));  // 64 labels, cut to the buffer
  EXPECT_STREQ(out, "x.x.x.x");
}


namespace {

// The two vectors run in step: sections[i] names the section that records[i] came from.
struct Heard {
  std::vector<std::string> sections;
  std::vector<dns_record_t> records;
};

Heard read_records(const uint8_t *msg, size_t size, bool *ok) {
  Heard heard;
  *ok = dns_parse_records(
      msg, size,
      [](void *ctx, const char *section, const dns_record_t &r) {
        // The callback captures nothing, so the result is reached through the context pointer.
        auto *h = static_cast<Heard *>(ctx);
        h->sections.emplace_back(section);
        h->records.push_back(r);
      },
      &heard);
  return heard;
}

}  // namespace

TEST(DnsMessages, ResponseWithEveryRecordKindReadsBack) {
  const uint8_t v4[4] = {198, 51, 100, 7};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Class 1 with the top bit set; the checks below expect the whole value back, with that bit not
  // masked off.
  dns_out_question_t question{"host.local.", DNS_TYPE_ANY, 0x8001};
  // Address records carry raw bytes, PTR and SRV records a target name, and the port counts for
  // SRV alone.
  dns_out_record_t answer{"host.local.", DNS_TYPE_A, v4, nullptr, 0};
  const dns_out_record_t extra[] = {
      {"_svc._udp.local.", DNS_TYPE_PTR, nullptr, "inst._svc._udp.local.", 0},
      {"inst._svc._udp.local.", DNS_TYPE_SRV, nullptr, "host.local.", 5353},
      {"host.local.", DNS_TYPE_AAAA, v6, nullptr, 0},
  };
  uint8_t buf[512];
  int n = dns_build_response(buf, sizeof(buf), 0x1234, &question, answer, extra, 3, 0x8001, 120);
  ASSERT_GT(n, 0);

  dns_header_t h;
  ASSERT_TRUE(dns_read_header(buf, static_cast<size_t>(n), &h));
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_EQ(h.flags, DNS_FLAGS_AUTHORITATIVE_RESPONSE);
  EXPECT_EQ(h.questions, 1);
  EXPECT_EQ(h.answers, 1);
  EXPECT_EQ(h.additionals, 3);
  // Reading starts behind the header, and dns_read_question moves pos to the end of the question,
  // which is where the answer's name begins.
  size_t pos = DNS_HEADER;
  char name[256];
  uint16_t type = 0, qclass = 0;
  ASSERT_TRUE(dns_read_question(buf, static_cast<size_t>(n), &pos, name, sizeof(name), &type, &qclass));
  EXPECT_STREQ(name, "host.local.");
  EXPECT_EQ(type, DNS_TYPE_ANY);
  EXPECT_EQ(qclass, 0x8001);
  // The answer's name repeats the question's: a two-byte pointer to offset 12.
  EXPECT_EQ(buf[pos], 0xC0);
  EXPECT_EQ(buf[pos + 1], 12);

  bool ok = false;
  Heard heard = read_records(buf, static_cast<size_t>(n), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(heard.records.size(), 4u);
  // Records arrive in the order written: the answer first, then PTR, SRV and AAAA, which the
  // indexes below rely on.
  EXPECT_EQ(heard.sections, (std::vector<std::string>{"answer", "additional", "additional", "additional"}));
  for (const dns_record_t &r : heard.records) {
    EXPECT_EQ(r.rclass, 0x8001);
    EXPECT_EQ(r.ttl, 120u);
  }
  EXPECT_STREQ(heard.records[0].name, "host.local.");
  ASSERT_EQ(heard.records[0].length, 4);
  EXPECT_EQ(std::memcmp(heard.records[0].data, v4, 4), 0);
  char target[256];
  ASSERT_TRUE(dns_read_ptr(heard.records[1], target, sizeof(target)));
  EXPECT_STREQ(target, "inst._svc._udp.local.");
  dns_srv_t srv;
  ASSERT_TRUE(dns_read_srv(heard.records[2], &srv));
  EXPECT_STREQ(heard.records[2].name, "inst._svc._udp.local.");
  EXPECT_EQ(srv.port, 5353);
  EXPECT_STREQ(srv.target, "host.local.");
  ASSERT_EQ(heard.records[3].length, 16);
  EXPECT_EQ(std::memcmp(heard.records[3].data, v6, 16), 0);

  // A label over 63 characters cannot be written; too small a buffer fails too.
  std::string long_label = std::string(64, 'x') + ".local.";
  EXPECT_EQ(dns_build_query(buf, sizeof(buf), long_label.c_str(), DNS_TYPE_A, 1), -1);
  // The header takes 12 of the 20 bytes, and "host.local." needs 12 more when written out, so not
  // even the answer's name fits.
  EXPECT_EQ(dns_build_response(buf, 20, 0, nullptr, answer, nullptr, 0, 1, 60), -1);
}

TEST(DnsMessages, RecordDataReadersStayInsideTheRecord) {
  // One TXT record whose last string claims more bytes than the record has,
  // and an SRV record too short for its fixed fields.
  std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  // Appends a record named "t." with class 1, a TTL of 60 and the data's length, with numbers high
  // byte first. The length's high byte is fixed at 0, so data must stay under 256 bytes.
  auto record = [&](uint16_t type, std::initializer_list<uint8_t> data) {
    for (uint8_t byte : {uint8_t{1}, uint8_t{'t'}, uint8_t{0}, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                         uint8_t{0}, uint8_t{1}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{60}, uint8_t{0},
                         static_cast<uint8_t>(data.size())})
      m.push_back(byte);
    for (uint8_t byte : data) m.push_back(byte);
  };
  // The last string claims 9 bytes but only 'd' is left in the record. The SRV record follows in
  // the message, so a reader that checked only the message's end would run on into it.
  record(DNS_TYPE_TXT, {3, 'a', '=', 'b', 1, 'c', 9, 'd'});
  // Priority, weight and port need six bytes; here there are five.
  record(DNS_TYPE_SRV, {0, 1, 0, 2, 0});
  bool ok = false;
  Heard heard = read_records(m.data(), m.size(), &ok);
  // The record lengths themselves are right, so parsing succeeds; only the readers of the data can
  // notice the faults.
  ASSERT_TRUE(ok);
  ASSERT_EQ(heard.records.size(), 2u);
  std::vector<std::string> strings;
  // dns_next_txt keeps its place in pos, which has to start at 0 for a record.
  size_t pos = 0;
  const char *text;
  size_t length;
  while (dns_next_txt(heard.records[0], &pos, &text, &length)) strings.emplace_back(text, length);
  EXPECT_EQ(strings, (std::vector<std::string>{"a=b", "c"}));
  dns_srv_t srv;
  EXPECT_FALSE(dns_read_srv(heard.records[1], &srv));

  // A response may carry any number of questions; they are skipped.
  std::vector<uint8_t> two = {0, 0, 0x84, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'q', 0, 0, 1, 0, 1, 1, 'r', 0, 0, 1, 0, 1};
  read_records(two.data(), two.size(), &ok);
  EXPECT_TRUE(ok);
  two.pop_back();  // the second question's class cut short
  read_records(two.data(), two.size(), &ok);
  EXPECT_FALSE(ok);
}
