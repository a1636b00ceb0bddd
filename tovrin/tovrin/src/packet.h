// Packet records: one datagram's bytes with the address it came from or goes to.
#pragma once

#include <cstdint>

#include "address.h"

struct tovrin_packet_t {
  uint8_t *data;
  uint64_t length;
  uint64_t capacity;
  tovrin_address_t remote;
};

// The bytes live with the record: data is not to be replaced.
tovrin_packet_t *tovrin_packet_new(uint64_t capacity);
void tovrin_packet_free(tovrin_packet_t *packet);
