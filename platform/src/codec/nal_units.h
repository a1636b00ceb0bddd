#pragma once
// Annex B framing shared by the stand-in's H.264 encoder and HEVC writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace zp::platform::codec {

// A 4-byte start code, the NAL unit's header bytes, then the RBSP with an
// emulation-prevention byte wherever two zeros would be followed by a byte
// of 3 or less.
template <class Bytes>
void append_nal_unit(Bytes &out, std::initializer_list<std::uint8_t> header, const std::uint8_t *rbsp,
                     std::size_t size) {
  // At most one escape per two payload bytes. Runs without a zero byte go
  // in one copy (an escape needs two zeros before it); a raw picture's
  // payload is megabytes with few zeros.
  out.reserve(out.size() + 4 + header.size() + size + size / 2);
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), header);
  const std::uint8_t *p = rbsp;
  const std::uint8_t *const end = p + size;
  unsigned zeros = 0;
  while (p < end) {
    if (zeros == 0) {
      const auto *zero = static_cast<const std::uint8_t *>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
      const std::uint8_t *run_end = zero != nullptr ? zero : end;
      out.insert(out.end(), p, run_end);
      p = run_end;
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

}  // namespace zp::platform::codec
