// Process-wide mDNS service: random .local names for host candidates,
// answered by two responder threads, and resolution of a peer's .local names
// from a bounded cache of what the query threads heard or by a network query.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address.h"

constexpr uint16_t MDNS_PORT = 5353;
constexpr size_t MDNS_KEY_SIZE = 1024;

enum : uint16_t {
  MDNS_TYPE_A = 1,
  MDNS_TYPE_PTR = 12,
  MDNS_TYPE_TXT = 16,
  MDNS_TYPE_AAAA = 28,
  MDNS_TYPE_SRV = 33,
  MDNS_TYPE_ANY = 255,
};

int mdns_start();
int mdns_stop_service();
int mdns_stop_query();
void mdns_free();
// Makes a random .local name for the address, stores and announces it; the
// name (42 characters, no trailing dot) goes to out (at least 44 bytes). 0 or -1.
int mdns_register_name(const tovrin_address_t *address, char *out);
// 1 resolved, 0 not resolved or bad arguments, -1 name longer than 1022 characters.
int mdns_resolve(const char *name, tovrin_address_t *out);
// The cache alone, without asking the network.
bool mdns_cached(const char *name, tovrin_address_t *out);

// ---- DNS message reading, exposed for tests and fuzzing.

// Reads the name at *offset into out (labels joined by '.', trailing dot, cut
// to the buffer) and moves *offset past it. False for a malformed name: one
// reaching past the message, more than 16 compression jumps or 64 labels.
bool mdns_read_name(const uint8_t *msg, size_t size, size_t *offset, char *out, size_t out_size);
bool mdns_skip_name(const uint8_t *msg, size_t size, size_t *offset);

struct mdns_record_t {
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

// Calls fn(section, record) for every answer, authority and additional record
// of a response; stops at the first malformed record. False when malformed.
bool mdns_parse_records(const uint8_t *msg, size_t size,
                        void (*fn)(void *ctx, const char *section, const mdns_record_t &record), void *ctx);
// Takes one received response into the cache (what the query threads do);
// true when it held an A or AAAA record whose name begins with `resolving`.
bool mdns_receive_message(const uint8_t *msg, size_t size, const char *resolving);
// Builds a query for name and type into buf (id 0); returns its length or -1.
int mdns_build_query(uint8_t *buf, size_t capacity, const char *name, uint16_t type, uint16_t qclass);
// Answers one received query from our name map into buf; returns the answer's
// length, 0 when there is nothing to answer, -1 on malformed input. unicast
// tells whether the querier asked for a unicast answer.
int mdns_answer_query(const uint8_t *msg, size_t size, uint8_t *buf, size_t capacity, bool *unicast);
