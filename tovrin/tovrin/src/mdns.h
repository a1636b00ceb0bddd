// Process-wide mDNS service: random .local names for host candidates,
// answered by two responder threads, and resolution of a peer's .local names
// from a bounded cache of what the query threads heard or by a network query.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address.h"

constexpr uint16_t MDNS_PORT = 5353;
constexpr size_t MDNS_KEY_SIZE = 1024;

int mdns_start();
int mdns_stop_service();
int mdns_stop_query();
void mdns_free();
// Makes a random .local name for the address, stores and announces it; the
// name (42 characters, no trailing dot) goes to out (at least 44 bytes). 0 or -1.
int mdns_register_name(const tovrin_address_t *address, char *out);
// Withdraws one of our own names (with or without the trailing dot) from the
// map and announces its end. 0, or -1 when it is not one of ours.
int mdns_unregister_name(const char *name);
// 1 resolved, 0 not resolved or bad arguments, -1 name longer than 1022 characters.
int mdns_resolve(const char *name, tovrin_address_t *out);
// The cache alone, without asking the network.
bool mdns_cached(const char *name, tovrin_address_t *out);
// Learnt names held, expired ones not yet dropped included.
size_t mdns_learnt_count();

// ---- Received messages, exposed for tests and fuzzing.

// Takes one received response into the cache (what the query threads do);
// true when it held an A or AAAA record whose name begins with `resolving`.
bool mdns_receive_message(const uint8_t *msg, size_t size, const char *resolving);
// Answers one received query from our name map into buf; returns the answer's
// length, 0 when there is nothing to answer, -1 on malformed input. unicast
// tells whether the querier asked for a unicast answer.
int mdns_answer_query(const uint8_t *msg, size_t size, uint8_t *buf, size_t capacity, bool *unicast);
