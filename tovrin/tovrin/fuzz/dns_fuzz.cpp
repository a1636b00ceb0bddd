// libFuzzer target: mDNS messages as the responder and the query threads
// receive them.
#include <cstdint>

#include "mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  mdns_parse_records(data, size, [](void *, const char *, const mdns_record_t &) {}, nullptr);
  mdns_receive_message(data, size, "peer.local");
  uint8_t answer[1024];
  bool unicast = false;
  mdns_answer_query(data, size, answer, sizeof(answer), &unicast);
  char name[256];
  size_t offset = size > 12 ? 12 : 0;
  mdns_read_name(data, size, &offset, name, sizeof(name));
  return 0;
}
