// libFuzzer target: Reed-Solomon decoding of what arrives off the network,
// with arbitrary erasure lists.
//
// Byte 0: bit 7 chooses the mode, bits 0-5 the erasure count (up to 63).
// Raw mode: the erasure positions (two bytes each, little-endian, signed, so
// they may lie anywhere), then the received word (any length). Whatever the
// decoder accepts must be a code word within 60 bytes of what was received.
// Damage mode: error count, then erasure and error positions and error
// values, then a message that is encoded and damaged so; within
// 2 errors + erasures <= 60 it must decode back to the message; with no
// errors the erasure-only decoder must decode it back too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fec_rs.h"

namespace {

fec_rs_t *code() {
  static fec_rs_t *const c = fec_rs_create(0x11D, 1, 1, 60);
  return c;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void raw(const uint8_t *data, size_t size, int e) {
  std::vector<int> erasures;
  for (int i = 0; i < e && size >= 2; i++, data += 2, size -= 2)
    erasures.push_back(static_cast<int16_t>(data[0] | data[1] << 8));
  if (size > 300) size = 300;
  const std::vector<uint8_t> word(data, data + size);
  std::vector<uint8_t> out(size > 60 ? size - 60 : 1);
  const int rc = fec_rs_decode_with_erasures(code(), word.data(), static_cast<int>(word.size()), erasures.data(),
                                             static_cast<int>(erasures.size()), out.data());
  if (rc == -1) return;
  check(size >= 60 && size <= 255 && rc == static_cast<int>(size) - 60);
  std::vector<uint8_t> again(size);
  check(fec_rs_encode(code(), out.data(), rc, again.data()) == 255);
  int differ = 0;
  for (size_t i = 0; i < size; i++) differ += again[i] != word[i];
  check(differ <= 60);
}

void damaged(const uint8_t *data, size_t size, int e) {
  if (size < 1) return;
  int t = data[0] % 40;
  data++, size--;
  e %= 61;
  // Distinct positions, each with a byte for its value.
  std::vector<int> positions;
  std::vector<uint8_t> values;
  bool used[255] = {};
  while (static_cast<int>(positions.size()) < e + t && size >= 2) {
    const int p = data[0] % 255;
    if (!used[p]) {
      used[p] = true;
      positions.push_back(p);
      values.push_back(data[1]);
    }
    data += 2, size -= 2;
  }
  const size_t length = size > 195 ? 195 : size;
  const std::vector<uint8_t> message(data, data + length);
  std::vector<uint8_t> word(length + 60);
  check(fec_rs_encode(code(), message.data(), static_cast<int>(length), word.data()) == 255);
  std::vector<int> erasures;
  int errors = 0;
  for (size_t i = 0; i < positions.size(); i++) {
    const int p = positions[i];
    if (p >= static_cast<int>(word.size())) continue;
    if (static_cast<int>(i) < e) {
      erasures.push_back(p);
      word[static_cast<size_t>(p)] = values[i];
    } else if (values[i]) {
      word[static_cast<size_t>(p)] ^= values[i];
      errors++;
    }
  }
  std::vector<uint8_t> out(length + 1);
  const int rc = fec_rs_decode_with_erasures(code(), word.data(), static_cast<int>(word.size()), erasures.data(),
                                             static_cast<int>(erasures.size()), out.data());
  if (2 * errors + static_cast<int>(erasures.size()) <= 60) {
    check(rc == static_cast<int>(length));
    check(length == 0 || std::memcmp(out.data(), message.data(), length) == 0);
  } else {
    check(rc == -1 || rc == static_cast<int>(length));
  }
  if (errors == 0) {
    std::vector<uint8_t> only(length + 1);
    check(fec_rs_decode_erasures_only(code(), word.data(), static_cast<int>(word.size()), erasures.data(),
                                      static_cast<int>(erasures.size()), only.data()) == static_cast<int>(length));
    check(length == 0 || std::memcmp(only.data(), message.data(), length) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int e = data[0] & 63;
  if (data[0] & 0x80)
    damaged(data + 1, size - 1, e);
  else
    raw(data + 1, size - 1, e);
  return 0;
}
