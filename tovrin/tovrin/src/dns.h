// DNS message wire format (RFC 1035) as mDNS uses it: names with
// compression, questions, resource records, and the few message shapes the
// responder and resolver send. Readers never look past the message they are
// given; a malformed message gives false.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_PTR = 12,
  DNS_TYPE_TXT = 16,
  DNS_TYPE_AAAA = 28,
  DNS_TYPE_SRV = 33,
  DNS_TYPE_ANY = 255,
};

constexpr size_t DNS_HEADER = 12;
// Header flags: the response bit, and a response with authoritative answers.
constexpr uint16_t DNS_FLAG_RESPONSE = 0x8000;
constexpr uint16_t DNS_FLAGS_AUTHORITATIVE_RESPONSE = 0x8400;

// ---------------------------------------------------------------- reading

struct dns_header_t {
  uint16_t id;
  uint16_t flags;
  uint16_t questions;
  uint16_t answers;
  uint16_t authorities;
  uint16_t additionals;
};

// False when the message is shorter than a header.
bool dns_read_header(const uint8_t *msg, size_t size, dns_header_t *out);

// Reads the name at *offset into out (labels joined by '.', trailing dot, cut
// to the buffer) and moves *offset past it. False for a malformed name: one
// reaching past the message, more than 16 compression jumps or 64 labels.
bool dns_read_name(const uint8_t *msg, size_t size, size_t *offset, char *out, size_t out_size);
bool dns_skip_name(const uint8_t *msg, size_t size, size_t *offset);

// Reads the question at *offset (name, type, class) and moves past it.
bool dns_read_question(const uint8_t *msg, size_t size, size_t *offset, char *name, size_t name_size, uint16_t *type,
                       uint16_t *qclass);

struct dns_record_t {
  char name[256];
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  const uint8_t *data;  // inside the message
  uint16_t length;
  size_t data_offset;
  const uint8_t *message;  // the whole message, for names inside the data
  size_t message_size;
};

// Skips the questions and calls fn(section, record) for every answer,
// authority and additional record; stops at the first malformed record.
// False when malformed.
bool dns_parse_records(const uint8_t *msg, size_t size,
                       void (*fn)(void *ctx, const char *section, const dns_record_t &record), void *ctx);

// The target of a PTR record; false and empty text when malformed.
bool dns_read_ptr(const dns_record_t &record, char *out, size_t out_size);

struct dns_srv_t {
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  char target[256];  // empty when the target name is malformed
};

// The fields of an SRV record; false when they do not fit its data.
bool dns_read_srv(const dns_record_t &record, dns_srv_t *out);

// The next character-string of a TXT record from *pos (start at 0): false at
// the end of the data or at a string that does not fit in it.
bool dns_next_txt(const dns_record_t &record, size_t *pos, const char **text, size_t *length);

// ---------------------------------------------------------------- writing

// A record to write: A and AAAA take the address, PTR the target, SRV the
// target and port (priority and weight 0).
struct dns_out_record_t {
  const char *name;
  uint16_t type;
  const uint8_t *address;
  const char *target;
  uint16_t port;
};

// A question to echo in a response.
struct dns_out_question_t {
  const char *name;
  uint16_t type;
  uint16_t qclass;
};

// A query for one name and type (id 0, no flags) into buf; its length or -1.
int dns_build_query(uint8_t *buf, size_t capacity, const char *name, uint16_t type, uint16_t qclass);

// An authoritative response into buf: the optional question, one answer and
// the additional records, each record with the class and time to live
// given. Names repeat as compression pointers. Its length or -1.
int dns_build_response(uint8_t *buf, size_t capacity, uint16_t id, const dns_out_question_t *question,
                       const dns_out_record_t &answer, const dns_out_record_t *additional, int additional_count,
                       uint16_t rclass, uint32_t ttl);
