// Encoding and decoding a typical gateway datagram: an offer's session
// description forwarded to a peer.
#include <benchmark/benchmark.h>

#include <string>

#include "models/gateway/datagram.hpp"

namespace {

using namespace models::gateway;

const std::string& offer_text() {
  // Built by the lambda on the first call only and returned by reference, so later calls reuse the
  // finished text.
  static const std::string text = [] {
    std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Zq3f\r\na=ice-pwd:0b1c2d3e4f5a6b7c8d9e0f1a\r\n"
        "a=fingerprint:sha-256 ";
    // 32 rounds of three characters plus the closing "CD" make a fingerprint value of 98
    // characters.
    for (int i = 0; i < 32; ++i) sdp += "AB:";
    sdp += "CD\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    return sdp;
  }();
  return text;
}

GatewayDatagram offer() {
  jorvo::Guid id;
  id.bytes[0] = 1;
  return {{42}, {GatewayForwardable{7, {PeerSignalingInformation{id, SignalingType::Offer, offer_text()}}}}};
}

void BM_GatewayEncode(benchmark::State& state) {
  const GatewayDatagram d = offer();
  jorvo::Buffer out;
  // Reserved before the loop and cleared in each round, so every encode starts from an empty
  // buffer and the initial reservation is not timed.
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(d.serialize_into(out).ok());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.serialized_size()));
}
BENCHMARK(BM_GatewayEncode);

void BM_GatewayDecode(benchmark::State& state) {
  // Encoded once, outside the timed loop; every iteration then decodes these same bytes, and the
  // size of this buffer is what the throughput counts. Destroying the decoded result falls inside
  // the iteration too.
  jorvo::Buffer bytes;
  (void)offer().serialize_into(bytes);
  for (auto _ : state) {
    auto r = GatewayDatagram::deserialize(bytes);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GatewayDecode);

}  // namespace
