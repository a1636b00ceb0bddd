// Packet records of the library's own datagram protocol.
#include "internal.h"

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

namespace {

struct Crc32Table {
  uint32_t entries[256];
  constexpr Crc32Table() : entries() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

constexpr Crc32Table kCrc32Table;

}  // namespace

uint32_t tovrin_crc32_update(uint32_t state, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; i++) state = kCrc32Table.entries[(state ^ p[i]) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t tovrin_crc32(const void *data, size_t length) {
  return tovrin_crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}
