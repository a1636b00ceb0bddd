#pragma once
// Test frames for the encoder: owned NV12 planes with a pitch wider than the
// width (as textures and input buffers have), filled from a seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/h264_encoder.h"

namespace codec_test {

struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;  // Cb, Cr interleaved

  Frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed)
      : width(w), height(h), pitch(w + 13), luma(pitch * h), chroma(pitch * (h / 2)) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : luma) b = next(x);
    for (auto &b : chroma) b = next(x);
  }

  std::uint8_t &y(std::uint32_t col, std::uint32_t row) { return luma[row * pitch + col]; }
  std::uint8_t &cb(std::uint32_t col, std::uint32_t row) { return chroma[row * pitch + 2 * col]; }
  std::uint8_t &cr(std::uint32_t col, std::uint32_t row) {
    return chroma[row * pitch + 2 * col + 1];
  }

  void fill(std::uint8_t value) {
    std::fill(luma.begin(), luma.end(), value);
    std::fill(chroma.begin(), chroma.end(), value);
  }

  zp::platform::codec::Nv12Frame view() const {
    return {width, height, luma, pitch, chroma, pitch};
  }

  // The reference a decoder must show: tight planes, chroma split into Cb and Cr.
  struct Planar {
    std::vector<std::uint8_t> y, u, v;
  };
  Planar planar() const {
    Planar p;
    p.y.reserve(std::size_t{width} * height);
    p.u.reserve(p.y.capacity() / 4);
    p.v.reserve(p.y.capacity() / 4);
    for (std::uint32_t row = 0; row < height; ++row)
      p.y.insert(p.y.end(), luma.begin() + row * pitch, luma.begin() + row * pitch + width);
    for (std::uint32_t row = 0; row < height / 2; ++row)
      for (std::uint32_t col = 0; col < width / 2; ++col) {
        p.u.push_back(chroma[row * pitch + 2 * col]);
        p.v.push_back(chroma[row * pitch + 2 * col + 1]);
      }
    return p;
  }

 private:
  static std::uint8_t next(std::uint32_t &x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<std::uint8_t>(x >> 7);
  }
};

}  // namespace codec_test
