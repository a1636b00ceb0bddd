// Forward error correction throughput, in message bytes per second: the
// Reed-Solomon encoder on full 195-byte blocks, its decoder on blocks with two
// missing 15-byte pieces (30 erasures) and on one block with one or four
// missing pieces (full and erasure-only decoding), and the soft-decision Viterbi decoder
// on 1,000-byte frames (per kernel; the bits_per_second counter is decoded
// bits).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fec_conv.h"
#include "fec_rs.h"

namespace {

constexpr int kBlocks = 15;  // the most a message carries
constexpr int kData = 195;
constexpr int kParity = 60;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void BM_FecRsEncode(benchmark::State &state) {
  fec_rs_t *code = fec_rs_create(0x11D, 1, 1, kParity);
  const std::vector<uint8_t> message = random_bytes(kBlocks * kData, 1);
  std::vector<uint8_t> out(kBlocks * 255);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; b++) fec_rs_encode(code, message.data() + b * kData, kData, out.data() + b * 255);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kData);
  fec_rs_destroy(code);
}
BENCHMARK(BM_FecRsEncode);

// A whole message as the send path codes it (blocks side by side), by its length in bytes.
void BM_FecRsEncodeBlocks(benchmark::State &state) {
  fec_rs_t *code = fec_rs_create(0x11D, 1, 1, kParity);
  const size_t length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> message = random_bytes(length, 1);
  std::vector<uint8_t> out((length + kData - 1) / kData * 255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fec_rs_encode_blocks(code, message.data(), length, out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
  fec_rs_destroy(code);
}
BENCHMARK(BM_FecRsEncodeBlocks)->Arg(2028)->Arg(kData * 16);

void BM_FecRsDecode30Erasures(benchmark::State &state) {
  fec_rs_t *code = fec_rs_create(0x11D, 1, 1, kParity);
  const std::vector<uint8_t> message = random_bytes(kBlocks * kData, 2);
  std::vector<uint8_t> blocks(kBlocks * 255);
  std::vector<std::vector<int>> erasures(kBlocks);
  std::mt19937 rng(3);
  for (int b = 0; b < kBlocks; b++) {
    uint8_t *block = blocks.data() + b * 255;
    fec_rs_encode(code, message.data() + b * kData, kData, block);
    // Two of the 17 pieces missing, zero-filled as the receiver assembles them.
    const int first = static_cast<int>(rng() % 17);
    const int second = (first + 1 + static_cast<int>(rng() % 16)) % 17;
    for (int piece : {first, second})
      for (int i = 0; i < 15; i++) {
        erasures[b].push_back(piece * 15 + i);
        block[piece * 15 + i] = 0;
      }
  }
  std::vector<uint8_t> out(kBlocks * kData);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; b++) {
      const int rc = fec_rs_decode_with_erasures(code, blocks.data() + b * 255, 255, erasures[b].data(), 30,
                                                 out.data() + b * kData);
      if (rc != kData) state.SkipWithError("block did not decode");
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != message) state.SkipWithError("decoded wrongly");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kData);
  fec_rs_destroy(code);
}
BENCHMARK(BM_FecRsDecode30Erasures);

// One full block with 15 or 60 erasures (one or four missing pieces), by the
// full decoder (only 0) and the erasure-only one (only 1). mixed 0: data
// pieces only; mixed 1: one data piece and the last parity pieces, as a
// block is first decoded when 13 of its pieces came.
void BM_FecRsDecodeOneBlock(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const bool only = state.range(1) != 0;
  const bool mixed = state.range(2) != 0;
  fec_rs_t *code = fec_rs_create(0x11D, 1, 1, kParity);
  const std::vector<uint8_t> message = random_bytes(kData, 6);
  std::vector<uint8_t> block(255);
  fec_rs_encode(code, message.data(), kData, block.data());
  std::vector<int> erasures;
  for (int piece : mixed ? std::vector<int>{5, 16, 15, 14} : std::vector<int>{1, 5, 8, 11})
    for (int i = 0; i < 15 && static_cast<int>(erasures.size()) < count; i++) {
      erasures.push_back(piece * 15 + i);
      block[static_cast<size_t>(piece * 15 + i)] = 0;
    }
  std::vector<uint8_t> out(kData);
  for (auto _ : state) {
    const int rc = only ? fec_rs_decode_erasures_only(code, block.data(), 255, erasures.data(), count, out.data())
                        : fec_rs_decode_with_erasures(code, block.data(), 255, erasures.data(), count, out.data());
    if (rc != kData) state.SkipWithError("block did not decode");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != message) state.SkipWithError("decoded wrongly");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
  fec_rs_destroy(code);
}
BENCHMARK(BM_FecRsDecodeOneBlock)
    ->ArgNames({"erasures", "only", "mixed"})
    ->ArgsProduct({{15, 60}, {0, 1}, {0}})
    ->Args({30, 0, 1})
    ->Args({30, 1, 1})
    ->Args({60, 0, 1})
    ->Args({60, 1, 1});

// Arg: the kernel (0 the one the decoder picks, 1 scalar, 2 SSE2, 3 AVX2).
void BM_FecConvDecodeSoft(benchmark::State &state) {
  const auto kernel = static_cast<fec_conv_kernel>(state.range(0));
  if (!fec_conv_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  constexpr size_t kFrame = 1000;
  const uint16_t polys[] = {0x71, 0x57};
  fec_conv_t *code = fec_conv_create(2, 7, polys);
  const std::vector<uint8_t> message = random_bytes(kFrame, 4);
  std::vector<uint8_t> packed((fec_conv_encode_len(code, kFrame) + 7) / 8);
  const size_t bits = fec_conv_encode(code, message.data(), kFrame, packed.data());
  std::vector<uint8_t> soft(bits);
  std::mt19937 rng(5);
  for (size_t i = 0; i < bits; i++) {
    soft[i] = (packed[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
    if (rng() % 16 == 0) soft[i] = 128;  // some unknown values
  }
  std::vector<uint8_t> out(bits / 16 + 1);
  for (auto _ : state) {
    const int rc = fec_conv_decode_soft_with(code, soft.data(), bits, out.data(), kernel);
    if (rc != static_cast<int>(kFrame)) state.SkipWithError("frame did not decode");
    benchmark::DoNotOptimize(out.data());
  }
  if (!std::equal(message.begin(), message.end(), out.begin())) state.SkipWithError("decoded wrongly");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrame));
  state.counters["bits_per_second"] =
      benchmark::Counter(static_cast<double>(8 * kFrame), benchmark::Counter::kIsIterationInvariantRate);
  fec_conv_destroy(code);
}
BENCHMARK(BM_FecConvDecodeSoft)->Arg(FEC_CONV_KERNEL_AUTO)->Arg(FEC_CONV_KERNEL_SCALAR)->Arg(FEC_CONV_KERNEL_SSE2)->Arg(FEC_CONV_KERNEL_AVX2);

}  // namespace
