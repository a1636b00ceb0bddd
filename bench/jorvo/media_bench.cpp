// Encoding and decoding a video frame datagram of 16,000 bytes, the size at
// which video goes out in pieces.
#include <benchmark/benchmark.h>

#include <vector>

#include "models/zephane/media.hpp"

namespace {

using namespace models::zephane;

constexpr std::size_t kDatagramSize = 16'000;
// Header 24, union 5, fixed frame fields 37 besides the data.
constexpr std::size_t kDataSize = kDatagramSize - 24 - 5 - 37;

MediaDatagram frame(const std::vector<std::uint8_t>& data) {
  return {{DATAGRAM_MAGIC, 0, 1, 2}, {VideoFrame{data, 123456, FrameKind::Delta, 1, {0, 0, 1920, 1080}, {}}}};
}

void BM_MediaEncode(benchmark::State& state) {
  const std::vector<std::uint8_t> data(kDataSize, 0x5A);
  const MediaDatagram d = frame(data);
  jorvo::Buffer out;
  out.reserve(kDatagramSize);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(d.serialize_into(out).ok());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_MediaEncode);

// The yardstick of the encode: memcpy of the datagram's 16,000 bytes into a
// buffer like the encoder's, in the same process (scripts/bench divides the
// two; a memcpy measured in another process moves with where its buffers
// landed by more than the gap being measured).
void BM_MediaMemcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> from(kDatagramSize, 0x5A);
  jorvo::Buffer out;
  out.reserve(kDatagramSize);
  for (auto _ : state) {
    out.clear();
    out.insert(out.end(), from.begin(), from.end());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_MediaMemcpy);

void BM_MediaDecodeChecked(benchmark::State& state) {
  const std::vector<std::uint8_t> data(kDataSize, 0x5A);
  jorvo::Buffer bytes;
  (void)frame(data).serialize_into(bytes);
  if (bytes.size() != kDatagramSize) state.SkipWithError("unexpected datagram size");
  for (auto _ : state) {
    auto r = MediaDatagram::deserialize_checked(bytes, 1, 2);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MediaDecodeChecked);

}  // namespace
