#include "sim/pixels.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "row_helper.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {

namespace {

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::uint8_t luma709(int r, int g, int b) { return clamp8(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }
std::uint8_t cb709(int r, int g, int b) { return clamp8(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128); }
std::uint8_t cr709(int r, int g, int b) { return clamp8(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128); }

namespace {

// Frames from this size on are converted on two threads.
constexpr std::uint64_t kThreadedPixels = 1 << 20;

std::uint32_t load_pixel(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One row of luma from pixel `from` on. The weights keep every sum below
// 2^16 and the result in 16..235, so no clamp is needed.
void luma_row_scalar(const std::uint8_t *bgra, std::uint8_t *out, std::uint32_t from, std::uint32_t width) {
  for (std::uint32_t x = from; x < width; ++x) {
    const std::uint32_t v = load_pixel(bgra + 4 * x);
    const std::uint32_t b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
    out[x] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
  }
}

// One row of interleaved chroma from two rows of BGRA, from pair `from` on:
// each 2 x 2 block's rounded average, then Cb and Cr, which stay in 16..240
// unclamped.
void chroma_row_scalar(const std::uint8_t *top, const std::uint8_t *bottom, std::uint8_t *out, std::uint32_t from,
                       std::uint32_t pairs) {
  for (std::uint32_t x = from; x < pairs; ++x) {
    const std::uint32_t p0 = load_pixel(top + 8 * x), p1 = load_pixel(top + 8 * x + 4);
    const std::uint32_t p2 = load_pixel(bottom + 8 * x), p3 = load_pixel(bottom + 8 * x + 4);
    const auto channel = [&](int shift) {
      return static_cast<int>((((p0 >> shift) & 0xFF) + ((p1 >> shift) & 0xFF) + ((p2 >> shift) & 0xFF) +
                               ((p3 >> shift) & 0xFF) + 2) >>
                              2);
    };
    const int b = channel(0), g = channel(8), r = channel(16);
    out[2 * x] = static_cast<std::uint8_t>(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
    out[2 * x + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
  }
}

#if defined(__SSE2__)
// The same arithmetic, sixteen pixels at a time, bit for bit: every
// intermediate fits the 16-bit lanes it is computed in (luma below 2^16
// unsigned, chroma's products summed in 32-bit lanes by madd).
const __m128i kLow8 = _mm_set1_epi32(0x00FF00FF);

// Eight 16-bit lanes of one channel (at `shift`) of the eight pixels in a, b.
__m128i channel16(__m128i a, __m128i b, int shift) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, shift), byte), _mm_and_si128(_mm_srli_epi32(b, shift), byte));
}

__m128i luma8(__m128i a, __m128i b) {
  const __m128i r = channel16(a, b, 16), g = channel16(a, b, 8), bl = channel16(a, b, 0);
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)), _mm_mullo_epi16(g, _mm_set1_epi16(157)));
  sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(bl, 4), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

std::uint32_t luma_row_sse2(const std::uint8_t *bgra, std::uint8_t *out, std::uint32_t width) {
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto *p = reinterpret_cast<const __m128i *>(bgra + 4 * x);
    const __m128i lo = luma8(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    const __m128i hi = luma8(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(lo, hi));
  }
  return x;
}

// Sums of the 2 x 2 blocks of four pixels of each row: 32-bit lanes holding
// (B + 2, R + 2) and (G + 2, A + 2) in 16-bit halves, two blocks each,
// in the two low lanes.
void block_sums(__m128i top, __m128i bottom, __m128i &br, __m128i &ga) {
  const __m128i two = _mm_set1_epi16(2);
  __m128i v = _mm_add_epi16(_mm_and_si128(top, kLow8), _mm_and_si128(bottom, kLow8));
  v = _mm_add_epi16(v, _mm_srli_epi64(v, 32));
  br = _mm_add_epi16(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)), two);
  __m128i w = _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(top, 8), kLow8),
                            _mm_and_si128(_mm_srli_epi32(bottom, 8), kLow8));
  w = _mm_add_epi16(w, _mm_srli_epi64(w, 32));
  ga = _mm_add_epi16(_mm_shuffle_epi32(w, _MM_SHUFFLE(3, 1, 2, 0)), two);
}

// Cb, Cr of four blocks (two registers of four pixels per row) as 16-bit
// lanes Cb0 Cr0 Cb1 Cr1 ...
__m128i chroma4(const __m128i *top, const __m128i *bottom) {
  __m128i br0, ga0, br1, ga1;
  block_sums(_mm_loadu_si128(top), _mm_loadu_si128(bottom), br0, ga0);
  block_sums(_mm_loadu_si128(top + 1), _mm_loadu_si128(bottom + 1), br1, ga1);
  // Four blocks; averages (>> 2) in 16-bit halves: B, R and G, A.
  const __m128i br = _mm_srli_epi16(_mm_unpacklo_epi64(br0, br1), 2);
  const __m128i ga = _mm_srli_epi16(_mm_unpacklo_epi64(ga0, ga1), 2);
  // ((w_b B + w_r R + w_g G + 128) >> 8) + 128, the weights as 16-bit pairs
  // (B, R) and (G, A) for madd.
  const auto component = [&](int br_weights, int ga_weights) {
    const __m128i bias = _mm_set1_epi32(128);
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(br_weights)),
                                      _mm_madd_epi16(ga, _mm_set1_epi32(ga_weights)));
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, bias), 8), bias);
  };
  const __m128i cb = component(static_cast<int>(0xFFE60070u), 0x0000FFA9);  // 112 B - 26 R, -87 G
  const __m128i cr = component(0x0070FFF6, 0x0000FF9A);                     // -10 B + 112 R, -102 G
  return _mm_packs_epi32(_mm_unpacklo_epi32(cb, cr), _mm_unpackhi_epi32(cb, cr));
}

std::uint32_t chroma_row_sse2(const std::uint8_t *top, const std::uint8_t *bottom, std::uint8_t *out,
                              std::uint32_t pairs) {
  std::uint32_t x = 0;
  for (; x + 8 <= pairs; x += 8) {
    const auto *t = reinterpret_cast<const __m128i *>(top + 8 * x);
    const auto *b = reinterpret_cast<const __m128i *>(bottom + 8 * x);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), _mm_packus_epi16(chroma4(t, b), chroma4(t + 2, b + 2)));
  }
  return x;
}
#endif

void luma_row(const std::uint8_t *bgra, std::uint8_t *out, std::uint32_t width) {
  std::uint32_t done = 0;
#if defined(__SSE2__)
  done = luma_row_sse2(bgra, out, width);
#endif
  luma_row_scalar(bgra, out, done, width);
}

void chroma_row(const std::uint8_t *top, const std::uint8_t *bottom, std::uint8_t *out, std::uint32_t pairs) {
  std::uint32_t done = 0;
#if defined(__SSE2__)
  done = chroma_row_sse2(top, bottom, out, pairs);
#endif
  chroma_row_scalar(top, bottom, out, done, pairs);
}

}  // namespace

bool bgra_to_nv12(const BgraView &source, const Nv12Target &target) {
  if (source.width != target.width || source.height != target.height || source.width % 2 != 0 ||
      source.height % 2 != 0) {
    return false;
  }
  // Two rows at a time, luma and chroma in one pass over the source.
  const auto convert_pairs = [&](std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t y = first; y < last; ++y) {
      const std::uint8_t *top = source.data + 2 * static_cast<std::size_t>(y) * source.pitch;
      const std::uint8_t *bottom = top + source.pitch;
      std::uint8_t *luma = target.y + 2 * static_cast<std::size_t>(y) * target.y_pitch;
      luma_row(top, luma, source.width);
      luma_row(bottom, luma + target.y_pitch, source.width);
      chroma_row(top, bottom, target.uv + static_cast<std::size_t>(y) * target.uv_pitch, source.width / 2);
    }
  };
  const std::uint32_t pairs = source.height / 2;
  // A large frame's lower half goes to a second thread: the two halves
  // touch disjoint rows.
  RowHelper *helper = nullptr;
  if (static_cast<std::uint64_t>(source.width) * source.height >= kThreadedPixels && pairs >= 2 &&
      std::thread::hardware_concurrency() > 1) {
    helper = row_helper();
  }
  if (helper != nullptr) {
    helper->beside([&] { convert_pairs(0, pairs / 2); }, [&] { convert_pairs(pairs / 2, pairs); });
  } else {
    convert_pairs(0, pairs);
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
  // One to one every tap is the pixel itself at weight 0: rows are copied.
  if (source.width == target.width && source.height == target.height) {
    for (std::uint32_t y = 0; y < target.height; ++y) {
      std::memcpy(target.data + y * target.pitch, source.data + y * source.pitch, std::size_t{target.width} * 4);
    }
    return true;
  }
  std::vector<Tap> columns(target.width);
  for (std::uint32_t x = 0; x < target.width; ++x) columns[x] = tap(x, source.width, target.width);
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const Tap ty = tap(y, source.height, target.height);
    const std::uint8_t *r0 = source.data + ty.i0 * source.pitch;
    const std::uint8_t *r1 = source.data + ty.i1 * source.pitch;
    std::uint8_t *out = target.data + y * target.pitch;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const Tap &tx = columns[x];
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
