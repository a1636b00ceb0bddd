#pragma once
// The picture arithmetic the simulated graphics adapter does in place of its
// video hardware: BGRA to NV12 (BT.709, limited range), bilinear scaling and
// alpha blending. Shared by the video processor, the encoders of the stand-in
// and the tests that compare their output byte for byte.
#include <cstddef>
#include <cstdint>

namespace sim {

// One picture in memory: rows of `pitch` bytes.
struct BgraView {
  const std::uint8_t *data;  // B, G, R, A per pixel
  std::size_t pitch;
  std::uint32_t width;
  std::uint32_t height;
};
struct BgraTarget {
  std::uint8_t *data;
  std::size_t pitch;
  std::uint32_t width;
  std::uint32_t height;
};
// NV12: `height` rows of luma, then height / 2 rows of interleaved Cb, Cr
// (each pair for 2x2 pixels). Width and height are even.
struct Nv12Target {
  std::uint8_t *y;
  std::size_t y_pitch;
  std::uint8_t *uv;
  std::size_t uv_pitch;
  std::uint32_t width;
  std::uint32_t height;
};

// Y  = ((47 R + 157 G + 16 B + 128) >> 8) + 16
// Cb = ((-26 R - 87 G + 112 B + 128) >> 8) + 128
// Cr = ((112 R - 102 G - 10 B + 128) >> 8) + 128
// Luma per pixel; chroma from R, G, B each averaged over the 2x2 block,
// rounded ((a + b + c + d + 2) >> 2). Shifts of negative sums round down.
std::uint8_t luma709(int r, int g, int b);
std::uint8_t cb709(int r, int g, int b);
std::uint8_t cr709(int r, int g, int b);

// Converts the whole of `source` into `target` (same width and height, both
// even; nothing is written otherwise). Alpha is ignored.
bool bgra_to_nv12(const BgraView &source, const Nv12Target &target);

// Bilinear scaling of `source` into the whole of `target`, all four channels.
// Pixel centres are aligned: target pixel x samples the source at
//   p = ((2x + 1) * source_width - target_width) * 256 / (2 * target_width)
// in 1/256 source pixels (integer division; negative results become 0),
// x0 = p >> 8, fx = p & 255, x1 = min(x0 + 1, width - 1); rows alike. Each
// channel is
//   (c00 (256-fx)(256-fy) + c10 fx (256-fy) + c01 (256-fx) fy + c11 fx fy
//    + 32768) >> 16.
// The same size copies the picture unchanged. False (nothing written) for an
// empty source or target.
bool scale_bilinear(const BgraView &source, const BgraTarget &target);

// Blends `source` over the target at (left, top), clipped to the target:
// a = (source alpha * planar_alpha + 127) / 255 with planar_alpha 0..255, then
// per colour channel (s a + d (255 - a) + 127) / 255; the target's alpha
// becomes a + (d_alpha (255 - a) + 127) / 255.
void blend_over(const BgraView &source, const BgraTarget &target, int left, int top,
                std::uint8_t planar_alpha);

}  // namespace sim
