#include "sim/mfx.h"

#include "base/state.h"
#include "mfx/mfx.h"

namespace sim {

using zp::platform::mfx_state;
using zp::platform::MfxState;
using zp::platform::with_lock;

void set_mfx_api_version(mfxU16 major, mfxU16 minor) {
  with_lock(mfx_state(), [&](MfxState &s) {
    s.version.Major = major;
    s.version.Minor = minor;
  });
}

mfxVersion mfx_api_version() {
  return with_lock(mfx_state(), [](MfxState &s) { return s.version; });
}

void set_mfx_encoder_rgb4(bool accepted) {
  with_lock(mfx_state(), [&](MfxState &s) { s.encoder_rgb4 = accepted; });
}

std::vector<MfxSession> mfx_sessions() {
  return with_lock(mfx_state(), [](MfxState &s) { return s.records; });
}

std::size_t open_mfx_session_count() {
  return with_lock(mfx_state(), [](MfxState &s) { return s.open.size(); });
}

std::size_t mfx_init_count() {
  return with_lock(mfx_state(), [](MfxState &s) { return s.init_count; });
}

}  // namespace sim
