// CRC-32 (IEEE 802.3, the one zlib and STUN's FINGERPRINT use).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t tovrin_crc32(const void *data, size_t length);
// Piecewise CRC-32: start with 0xFFFFFFFF, end by XOR with 0xFFFFFFFF.
uint32_t tovrin_crc32_update(uint32_t state, const void *data, size_t length);
