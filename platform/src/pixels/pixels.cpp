#include "sim/pixels.h"

#include <algorithm>

namespace sim {

namespace {

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::uint8_t luma709(int r, int g, int b) { return clamp8(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }
std::uint8_t cb709(int r, int g, int b) { return clamp8(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128); }
std::uint8_t cr709(int r, int g, int b) { return clamp8(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128); }

bool bgra_to_nv12(const BgraView &source, const Nv12Target &target) {
  if (source.width != target.width || source.height != target.height || source.width % 2 != 0 ||
      source.height % 2 != 0) {
    return false;
  }
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t *row = source.data + y * source.pitch;
    std::uint8_t *out = target.y + y * target.y_pitch;
    for (std::uint32_t x = 0; x < source.width; ++x) {
      const std::uint8_t *p = row + 4 * x;
      out[x] = luma709(p[2], p[1], p[0]);
    }
  }
  for (std::uint32_t y = 0; y < source.height / 2; ++y) {
    const std::uint8_t *top = source.data + 2 * y * source.pitch;
    const std::uint8_t *bottom = top + source.pitch;
    std::uint8_t *out = target.uv + y * target.uv_pitch;
    for (std::uint32_t x = 0; x < source.width / 2; ++x) {
      int sum[3] = {2, 2, 2};
      for (const std::uint8_t *p : {top + 8 * x, top + 8 * x + 4, bottom + 8 * x, bottom + 8 * x + 4}) {
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
      }
      const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      out[2 * x] = cb709(r, g, b);
      out[2 * x + 1] = cr709(r, g, b);
    }
  }
  return true;
}

namespace {

struct Tap {
  std::uint32_t i0;
  std::uint32_t i1;
  std::uint32_t f;  // weight of i1 in 1/256
};

Tap tap(std::uint32_t i, std::uint32_t source, std::uint32_t target) {
  const std::int64_t p =
      ((2 * static_cast<std::int64_t>(i) + 1) * source - target) * 256 / (2 * static_cast<std::int64_t>(target));
  const std::uint32_t q = p < 0 ? 0 : static_cast<std::uint32_t>(p);
  std::uint32_t i0 = q >> 8;
  std::uint32_t f = q & 255;
  if (i0 >= source - 1) {
    i0 = source - 1;
    f = 0;
  }
  return {i0, std::min(i0 + 1, source - 1), f};
}

}  // namespace

bool scale_bilinear(const BgraView &source, const BgraTarget &target) {
  if (source.width == 0 || source.height == 0 || target.width == 0 || target.height == 0) return false;
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const Tap ty = tap(y, source.height, target.height);
    const std::uint8_t *r0 = source.data + ty.i0 * source.pitch;
    const std::uint8_t *r1 = source.data + ty.i1 * source.pitch;
    std::uint8_t *out = target.data + y * target.pitch;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const Tap tx = tap(x, source.width, target.width);
      const std::uint32_t w00 = (256 - tx.f) * (256 - ty.f), w10 = tx.f * (256 - ty.f);
      const std::uint32_t w01 = (256 - tx.f) * ty.f, w11 = tx.f * ty.f;
      for (int c = 0; c < 4; ++c) {
        const std::uint32_t v = r0[4 * tx.i0 + c] * w00 + r0[4 * tx.i1 + c] * w10 + r1[4 * tx.i0 + c] * w01 +
                                r1[4 * tx.i1 + c] * w11 + 32768;
        out[4 * x + c] = static_cast<std::uint8_t>(v >> 16);
      }
    }
  }
  return true;
}

void blend_over(const BgraView &source, const BgraTarget &target, int left, int top, std::uint8_t planar_alpha) {
  const std::int64_t x_begin = std::max<std::int64_t>(0, left);
  const std::int64_t y_begin = std::max<std::int64_t>(0, top);
  const std::int64_t x_end = std::min<std::int64_t>(target.width, static_cast<std::int64_t>(left) + source.width);
  const std::int64_t y_end = std::min<std::int64_t>(target.height, static_cast<std::int64_t>(top) + source.height);
  for (std::int64_t y = y_begin; y < y_end; ++y) {
    const std::uint8_t *in = source.data + static_cast<std::size_t>(y - top) * source.pitch;
    std::uint8_t *out = target.data + static_cast<std::size_t>(y) * target.pitch;
    for (std::int64_t x = x_begin; x < x_end; ++x) {
      const std::uint8_t *s = in + 4 * (x - left);
      std::uint8_t *d = out + 4 * x;
      const unsigned a = (s[3] * static_cast<unsigned>(planar_alpha) + 127) / 255;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
      d[3] = static_cast<std::uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace sim
