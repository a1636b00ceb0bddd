#pragma once
// The imaging family's share of the machine: how many PNG images its
// encoders wrote (sim::png_encode_count).
#include <cstddef>
#include <mutex>

namespace zp::platform {

struct WicState {
  std::mutex mutex;
  std::size_t png_encodes = 0;
  void restore_defaults() { png_encodes = 0; }
};

WicState &wic_state();

}  // namespace zp::platform
