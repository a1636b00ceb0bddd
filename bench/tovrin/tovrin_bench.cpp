// Hot paths of the transport library: the peer-map lookup done for every
// received datagram, and reading the STUN messages the ICE agent handles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "address.h"
#include "stun.h"
#include "tovrin.h"

namespace {

// Each lookup hits, because the loop cycles through the same keys that were added; the index
// arithmetic is part of the measured time.
void BM_PeerMapFind(benchmark::State &state) {
  tovrin_hashmap_t map;
  hashmapNew(&map, std::malloc, std::free, sizeof(tovrin_address_t), sizeof(void *), tovrin_address_hash);
  const int peers = static_cast<int>(state.range(0));
  std::vector<tovrin_address_t> keys(static_cast<size_t>(peers));
  for (int i = 0; i < peers; i++) {
    tovrin_address_t &a = keys[static_cast<size_t>(i)];
    // Clearing the whole struct gives a fixed value to the key bytes that no assignment below
    // writes.
    std::memset(&a, 0, sizeof(a));
    a.family = TOVRIN_AF_IPV4;
    a.address[0] = 198;
    a.address[1] = 51;
    a.address[2] = 100;
    a.address[3] = static_cast<uint8_t>(i);
    a.port = static_cast<uint16_t>(40000 + i);
    void *value = &a;
    hashmapAdd(&map, &a, &value);
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hashmapFind(&map, &keys[i++ % keys.size()]));
  hashmapDelete(&map);
}
BENCHMARK(BM_PeerMapFind)->Arg(1)->Arg(16)->Arg(256);

void BM_StunReadBindingRequest(benchmark::State &state) {
  tovrin_stun_message_t m;
  std::memset(&m, 0, sizeof(m));
  m.msg_class = STUN_CLASS_REQUEST;
  m.msg_method = STUN_METHOD_BINDING;
  m.priority = 1853882367;
  m.ice_controlling = 42;
  m.use_candidate = 1;
  std::snprintf(m.username, sizeof(m.username), "%s", "remoteufrag:localufrag");
  std::snprintf(m.password, sizeof(m.password), "%s", "0123456789abcdef0123456789abcdef");
  uint8_t buf[STUN_MAX_MESSAGE];
  // The message is encoded once, outside the timed loop, so only reading is measured.
  int n = stun_write(buf, &m);
  tovrin_stun_message_t out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stun_read(buf, static_cast<size_t>(n), &out));
    // This has to follow stun_read, which fills out; one iteration therefore times parsing and the
    // integrity check together.
    benchmark::DoNotOptimize(stun_check_integrity(buf, static_cast<size_t>(n), &out, m.password));
  }
}
BENCHMARK(BM_StunReadBindingRequest);

}  // namespace
