// Sealing and opening 1,000-byte messages of the own protocol, per cipher
// mode: one keyed cipher context per direction, IVs from a bulk random buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto.h"

namespace {

// One context keyed with its own public key as the remote key: it plays both ends, so what it
// seals it can also open without a second peer.
struct Keyed {
  tovrin_crypto_t *c = tovrin_crypto_new();
  explicit Keyed(int mode) {
    uint8_t key[TOVRIN_CRYPTO_MAX_KEY];
    size_t n = tovrin_crypto_public_key(c, key, sizeof(key));
    tovrin_crypto_set_remote_key(c, key, n);
    tovrin_crypto_set_mode(c, mode);
  }
  ~Keyed() { tovrin_crypto_free(c); }
};

void BM_OwnSeal1000(benchmark::State &state) {
  Keyed k(static_cast<int>(state.range(0)));
  std::vector<uint8_t> in(1000, 7), out(1000 + TOVRIN_CRYPTO_OVERHEAD);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovrin_encrypt(k.c, in.data(), in.size(), out.data(), out.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// DenseRange includes both ends, hence the count minus one: each mode from 0 up gets its own run.
BENCHMARK(BM_OwnSeal1000)->ArgName("mode")->DenseRange(0, TOVRIN_CRYPTO_MODE_COUNT - 1);

void BM_OwnOpen1000(benchmark::State &state) {
  Keyed k(static_cast<int>(state.range(0)));
  std::vector<uint8_t> in(1000, 7), sealed(1000 + TOVRIN_CRYPTO_OVERHEAD), out(sealed.size());
  // Sealed once before timing, with the same context that opens it. The returned length n, not the
  // buffer's full size, is what each decrypt is given.
  size_t n = tovrin_encrypt(k.c, in.data(), in.size(), sealed.data(), sealed.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovrin_decrypt(k.c, sealed.data(), n, out.data(), out.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OwnOpen1000)->ArgName("mode")->DenseRange(0, TOVRIN_CRYPTO_MODE_COUNT - 1);

}  // namespace
