// CRC-32 with the reflected polynomial 0xEDB88320, eight bytes a step
// ("slicing by 8"): table k gives the CRC of a byte followed by k zero bytes,
// so eight lookups fold eight bytes at once. STUN messages are short, where
// this beats both the byte-wise table and zlib's crc32.
#include "crc32.h"

namespace {

struct Crc32Tables {
  uint32_t entries[8][256];
  constexpr Crc32Tables() : entries() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[0][i] = c;
    }
    for (int t = 1; t < 8; t++)
      for (int i = 0; i < 256; i++) entries[t][i] = (entries[t - 1][i] >> 8) ^ entries[0][entries[t - 1][i] & 0xFF];
  }
};

constexpr Crc32Tables kTables;

uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t tovrin_crc32_update(uint32_t state, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  const auto &t = kTables.entries;
  for (; length >= 8; p += 8, length -= 8) {
    uint32_t a = load_le32(p) ^ state;
    uint32_t b = load_le32(p + 4);
    state = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
  for (; length; p++, length--) state = t[0][(state ^ *p) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t tovrin_crc32(const void *data, size_t length) {
  return tovrin_crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}
