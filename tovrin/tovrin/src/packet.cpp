// Packet records: one datagram's bytes and its address.
#include "packet.h"

#include "alloc.h"

// The record and its bytes are one allocation (a reliable packet waiting for
// its acknowledgement is often a few dozen bytes).
tovrin_packet_t *tovrin_packet_new(uint64_t capacity) {
  auto *packet = static_cast<tovrin_packet_t *>(tovrin_alloc(sizeof(tovrin_packet_t) + capacity));
  packet->data = reinterpret_cast<uint8_t *>(packet + 1);
  packet->capacity = capacity;
  packet->length = 0;
  return packet;
}

void tovrin_packet_free(tovrin_packet_t *packet) {
  if (!packet) return;
  tovrin_free(packet);
}
