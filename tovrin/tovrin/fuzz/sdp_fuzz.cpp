// libFuzzer target: a remote session description, line by line, and each
// line as a trickled candidate. The library is not initialised, so .local
// names are not looked up on the network.
#include <cstdint>
#include <string>

#include "ice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tovrin_ice_description_t desc;
  tovrin_ice_clear_description(&desc);
  std::string line;
  for (size_t i = 0; i < size; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '\r') continue;
    if (c == '\n' || c == 0) {
      if (!line.empty()) {
        tovrin_sdp_parse_line(line.c_str(), &desc);
        tovrin_ice_candidate_t candidate;
        if (tovrin_sdp_parse_candidate(line.c_str(), &candidate) == 0) {
          char out[1024];
          tovrin_sdp_write_candidate(&candidate, out);
        }
      }
      line.clear();
      continue;
    }
    if (line.size() < 1023) line += c;
  }
  tovrin_ice_sort_candidates(&desc);
  return 0;
}
