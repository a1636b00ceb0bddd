// libFuzzer target: datagrams of the own protocol as a connected connection
// receives them. The input is a run of packets, each preceded by its length
// (2 bytes), so that fragments, held-back messages and handshakes build up
// state across packets. Answers go to 127.0.0.1:9 only. A connection of its
// own for each input (the library keeps map values unaligned, where the leak
// checker cannot see them, so nothing may outlive a run).
#include <cstdint>
#include <cstring>
#include <vector>

#include "address.h"
#include "alloc.h"
#include "channel.h"
#include "connection.h"
#include "crypto.h"
#include "global.h"
#include "own.h"
#include "packet.h"

namespace {

tovrin_connection_t *make_connection() {
  tovrin_global_t &g = tovrin_global();
  // The process-wide map of packet handlers, as tovrinInit makes it.
  if (!g.packet_handlers_made) {
    hashmapNew(&g.packet_handlers, tovrin_container_alloc, tovrin_container_free, 1, sizeof(void *), nullptr);
    g.packet_handlers_made = true;
    tovrin_register_packet_handlers(&g.packet_handlers);
  }
  tovrinSetLogLevel(6);
  tovrin_connection_t *c = tovrinCreateConnection(0, 0, TOVRIN_FAMILY_IPV4, TOVRIN_TRANSPORT_UDP);
  // Keyed with its own public key: the fuzzer's messages need no real peer.
  auto *crypto = static_cast<tovrin_crypto_t *>(c->crypto);
  uint8_t key[TOVRIN_CRYPTO_MAX_KEY];
  size_t n = tovrin_crypto_public_key(crypto, key, sizeof(key));
  tovrin_crypto_set_remote_key(crypto, key, n);
  const tovrin_channel_option_t options[3][3] = {
      {{"reliable", 1}, {"ordered", 1}, {"fec", 0}},
      {{"reliable", 0}, {"ordered", 0}, {"fec", 1}},
      {{"reliable", 1}, {"ordered", 0}, {"fec", 2}},
  };
  for (int i = 0; i < 3; i++) {
    tovrin_channel_t *ch = tovrinCreateChannel(c, "fuzz", options[i], 3);
    ch->state = TOVRIN_CHANNEL_OPEN;
  }
  c->state = TOVRIN_CONNECTION_CONNECTED;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tovrin_connection_t *c = make_connection();
  tovrin_address_t from;
  tovrin_address_parse(&from, TOVRIN_AF_IPV4, "127.0.0.1:9");
  std::vector<uint8_t> buffer(TOVRIN_RECEIVE_BUFFER);
  while (size >= 2) {
    size_t n = static_cast<size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (n > size) n = size;
    if (n == 0) continue;
    std::memcpy(buffer.data(), data, n);
    tovrin_packet_t packet{buffer.data(), n, buffer.size(), from};
    tovrin_dispatch_packet(c, &packet);
    data += n;
    size -= n;
  }
  tovrin_update_connection(c);
  tovrinCloseConnection(c);
  return 0;
}
