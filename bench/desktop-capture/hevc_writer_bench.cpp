// The stand-in's HEVC writer beside its H.264 encoder on the same 1920 x 1080
// NV12 frames, in frame bytes per second: IDRs (every coding unit raw), P
// frames with half the units changed (every other one: the arithmetic coder
// restarts after each), and P frames with none changed (skips only, the
// comparison against the reference is all the work). Both copy the samples
// into the slice and once more for emulation prevention; the HEVC writer
// adds an arithmetic coder's few bins per unit, so the two should be close
// (HEVC / H.264 time per frame near 1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/h264_encoder.h"
#include "codec/hevc_writer.h"

namespace {

using zp::platform::codec::H264Config;
using zp::platform::codec::H264Encoder;
using zp::platform::codec::HevcConfig;
using zp::platform::codec::HevcWriter;
using zp::platform::codec::kInfiniteGop;
using zp::platform::codec::Nv12Frame;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 3 / 2;

// An NV12 frame of noise (no zero bytes to escape, as in a raw capture), and
// a second that differs in every other 16 x 16 block of each row.
struct Frames {
  Frames() : a_luma(kWidth * kHeight), a_chroma(kWidth * kHeight / 2) {
    std::uint32_t x = 12345;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return static_cast<std::uint8_t>((x >> 7) | 1);
    };
    for (auto &b : a_luma) b = next();
    for (auto &b : a_chroma) b = next();
    b_luma = a_luma;
    b_chroma = a_chroma;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t bx = 0; bx < kWidth / 16; bx += 2) b_luma[y * kWidth + bx * 16] ^= 0x80;
  }
  Nv12Frame a() const { return {kWidth, kHeight, a_luma, kWidth, a_chroma, kWidth}; }
  Nv12Frame b() const { return {kWidth, kHeight, b_luma, kWidth, b_chroma, kWidth}; }

  std::vector<std::uint8_t> a_luma, a_chroma, b_luma, b_chroma;
};

const Frames &frames() {
  static const Frames f;
  return f;
}

enum class Kind { idr, half_changed, unchanged };

// Either codec behind one call: (frame, force_idr, out) -> ok.
struct Hevc {
  HevcWriter writer;
  Hevc() {
    HevcConfig c;
    c.width = kWidth;
    c.height = kHeight;
    c.frame_rate_num = 60;
    c.gop_length = kInfiniteGop;
    writer.configure(c);
  }
  bool encode(const Nv12Frame &f, bool idr, std::vector<std::uint8_t> &out) {
    return writer.encode(f, idr, out) == zp::platform::codec::HevcStatus::ok;
  }
};

struct H264 {
  H264Encoder encoder;
  H264() {
    H264Config c;
    c.width = kWidth;
    c.height = kHeight;
    c.frame_rate_num = 60;
    c.gop_length = kInfiniteGop;
    encoder.configure(c);
  }
  bool encode(const Nv12Frame &f, bool idr, std::vector<std::uint8_t> &out) {
    return encoder.encode(f, idr, out) == zp::platform::codec::H264Status::ok;
  }
};

template <typename Codec>
void Encode(benchmark::State &state, Kind kind) {
  const Frames &f = frames();
  Codec codec;
  std::vector<std::uint8_t> out;
  if (!codec.encode(f.a(), true, out)) {
    state.SkipWithError("the first frame was refused");
    return;
  }
  bool use_b = true;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    // Half changed: A and B alternate, each a P against the other.
    const Nv12Frame frame = kind == Kind::half_changed && use_b ? f.b() : f.a();
    use_b = !use_b;
    if (!codec.encode(frame, kind == Kind::idr, out)) {
      state.SkipWithError("a frame was refused");
      return;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
  state.counters["access_unit_bytes"] = static_cast<double>(bytes);
}

void HevcWriter_(benchmark::State &state, Kind kind) { Encode<Hevc>(state, kind); }
void H264Encoder_(benchmark::State &state, Kind kind) { Encode<H264>(state, kind); }

BENCHMARK_CAPTURE(HevcWriter_, idr, Kind::idr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(H264Encoder_, idr, Kind::idr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(HevcWriter_, p_half_changed, Kind::half_changed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(H264Encoder_, p_half_changed, Kind::half_changed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(HevcWriter_, p_unchanged, Kind::unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(H264Encoder_, p_unchanged, Kind::unchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
