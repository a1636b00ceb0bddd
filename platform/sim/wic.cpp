#include "sim/wic.h"

#include "base/state.h"
#include "wic/imaging.h"

namespace sim {

std::size_t png_encode_count() {
  return zp::platform::with_lock(zp::platform::wic_state(), [](zp::platform::WicState &s) { return s.png_encodes; });
}

}  // namespace sim
