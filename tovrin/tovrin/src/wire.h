// Big-endian field access for the own protocol's packets.
#pragma once

#include <cstdint>

// Reads and writes 16, 32 and 64-bit integers with the highest byte first, whatever the machine's
// own order or the address's alignment, and packs packet ids.
inline uint16_t tovrin_rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t tovrin_rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t tovrin_rd64(const uint8_t *p) {
  return static_cast<uint64_t>(tovrin_rd32(p)) << 32 | tovrin_rd32(p + 4);
}
inline void tovrin_wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void tovrin_wr32(uint8_t *p, uint32_t v) {
  tovrin_wr16(p, static_cast<uint16_t>(v >> 16));
  tovrin_wr16(p + 2, static_cast<uint16_t>(v));
}
inline void tovrin_wr64(uint8_t *p, uint64_t v) {
  tovrin_wr32(p, static_cast<uint32_t>(v >> 32));
  tovrin_wr32(p + 4, static_cast<uint32_t>(v));
}
constexpr uint64_t TOVRIN_COUNTER_MASK = (uint64_t{1} << 48) - 1;
// Bits 56 to 63 hold count, 48 to 55 index, and the rest the counter, masked so that it cannot
// spill into index. Count 2, index 1 and counter 5 give 0x0201000000000005.
inline uint64_t tovrin_packet_id(uint8_t count, uint8_t index, uint64_t counter) {
  return static_cast<uint64_t>(count) << 56 | static_cast<uint64_t>(index) << 48 | (counter & TOVRIN_COUNTER_MASK);
}
