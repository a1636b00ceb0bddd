// CRC-32 with the reflected polynomial 0xEDB88320, one table lookup a byte.
#include "crc32.h"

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
