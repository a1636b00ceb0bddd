// Packet records: one datagram's bytes and its address.
#include "packet.h"

#include "alloc.h"

tovrin_packet_t *tovrin_packet_new(uint64_t capacity) {
  auto *packet = static_cast<tovrin_packet_t *>(tovrin_alloc(sizeof(tovrin_packet_t)));
  packet->data = static_cast<uint8_t *>(tovrin_alloc(capacity));
  packet->capacity = capacity;
  packet->length = 0;
  return packet;
}

void tovrin_packet_free(tovrin_packet_t *packet) {
  if (!packet) return;
  tovrin_free(packet->data);
  tovrin_free(packet);
}
