// libFuzzer target: STUN messages as the ICE agent receives them.
#include <cstdint>
#include <vector>

#include "stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tovrin_stun_message_t msg;
  if (stun_read(data, size, &msg) > 0 && msg.has_integrity) {
    std::vector<uint8_t> copy(data, data + size);
    stun_check_integrity(copy.data(), copy.size(), &msg, "VOkJxbRl1RmTxUk/WvJxBt");
  }
  return 0;
}
