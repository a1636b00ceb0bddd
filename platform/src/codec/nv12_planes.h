#pragma once
// NV12 frames as both encoders hold them: planes padded to whole 16x16
// blocks, compared block by block against the previous frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/h264_encoder.h"

namespace zp::platform::codec::planes {

inline constexpr std::uint32_t kBlockSize = 16;

// Whole blocks that cover `samples`; 64-bit so that no size wraps.
inline std::uint64_t blocks(std::uint64_t samples) { return (samples + kBlockSize - 1) / kBlockSize; }

// A plane of `rows` rows `pitch` apart, each `width` bytes, lies inside `size` bytes.
inline bool plane_fits(std::size_t size, std::size_t pitch, std::uint32_t rows, std::uint32_t width) {
  std::size_t need = 0;
  if (pitch < width) return false;
  if (__builtin_mul_overflow(pitch, std::size_t{rows - 1}, &need)) return false;
  if (__builtin_add_overflow(need, std::size_t{width}, &need)) return false;
  return need <= size;
}

// Both planes of a frame of even, non-zero size hold what the pitches and size need.
inline bool frame_fits(const Nv12Frame &f) {
  return plane_fits(f.luma.size(), f.luma_pitch, f.height, f.width) &&
         plane_fits(f.chroma.size(), f.chroma_pitch, f.height / 2, f.width);
}

// The frame padded to whole blocks: the last column and row repeat, so
// padding is a function of the frame and compares like the frame does.
// Chroma stays interleaved: rows of padded_w / 2 Cb/Cr pairs.
inline void pad_frame(const Nv12Frame &f, std::uint32_t padded_w, std::uint32_t padded_h,
                      MappedBytes &luma, MappedBytes &chroma) {
  luma.resize(std::size_t{padded_w} * padded_h);
  for (std::uint32_t y = 0; y < padded_h; ++y) {
    const std::uint8_t *src = f.luma.data() + std::min(y, f.height - 1) * f.luma_pitch;
    std::uint8_t *dst = luma.data() + std::size_t{y} * padded_w;
    std::memcpy(dst, src, f.width);
    std::fill(dst + f.width, dst + padded_w, src[f.width - 1]);
  }
  const std::uint32_t chroma_h = f.height / 2;
  chroma.resize(std::size_t{padded_w} * (padded_h / 2));
  for (std::uint32_t y = 0; y < padded_h / 2; ++y) {
    const std::uint8_t *src = f.chroma.data() + std::min(y, chroma_h - 1) * f.chroma_pitch;
    std::uint8_t *dst = chroma.data() + std::size_t{y} * padded_w;
    std::memcpy(dst, src, f.width);
    for (std::uint32_t x = f.width; x < padded_w; x += 2) {
      dst[x] = src[f.width - 2];
      dst[x + 1] = src[f.width - 1];
    }
  }
}

// Block (bx, by) is the same in both padded frames (pointers to each
// frame's padded luma and chroma planes).
inline bool block_equal(const std::uint8_t *a_luma, const std::uint8_t *a_chroma, const std::uint8_t *b_luma,
                        const std::uint8_t *b_chroma, std::uint32_t padded_w, std::uint32_t bx, std::uint32_t by) {
  for (std::uint32_t r = 0; r < kBlockSize; ++r) {
    const std::size_t at = (std::size_t{by} * kBlockSize + r) * padded_w + bx * kBlockSize;
    if (std::memcmp(a_luma + at, b_luma + at, kBlockSize) != 0) return false;
  }
  for (std::uint32_t r = 0; r < kBlockSize / 2; ++r) {
    const std::size_t at = (std::size_t{by} * (kBlockSize / 2) + r) * padded_w + bx * kBlockSize;
    if (std::memcmp(a_chroma + at, b_chroma + at, kBlockSize) != 0) return false;
  }
  return true;
}

}  // namespace zp::platform::codec::planes
