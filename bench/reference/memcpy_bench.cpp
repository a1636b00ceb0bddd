// What this machine copies per second: the yardstick scripts/bench divides the
// other benchmarks' bytes/s by. 16,000 bytes is a media datagram; 1,200 a
// network packet; 262,144 more than the first two cache levels hold;
// 8,294,400 a 1920 x 1080 B8G8R8A8 frame, as a host submits it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> from(n, 0x5A);
  std::vector<std::uint8_t> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(1'200)->Arg(16'000)->Arg(262'144)->Arg(8'294'400);

}  // namespace
