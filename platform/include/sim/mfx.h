#pragma once
// Control face of the simulated Intel media runtime behind the Media SDK
// dispatcher's C API (disp_MFX... names, win/mfx.h): the API version it
// reports, whether its encoder takes RGB4 input, what every session was asked
// (each parameter structure and its extension buffers copied at the call),
// and counts. reset() restores the defaults and forgets the log; sessions
// stay open (their callers hold them).
//
// Any entry (by its dispatcher name without the prefix, "MFXInitEx",
// "MFXVideoENCODE_EncodeFrameAsync", ...) answers an armed status with
// sim::fail_call(name, static_cast<DWORD>(status), times, after) and does
// nothing else, with these exceptions: MFXVideoENCODE_EncodeFrameAsync armed
// with MFX_ERR_MORE_DATA takes the frame and keeps it (a later call or a
// drain gives it back, in order), and MFXVideoCORE_SyncOperation armed with a
// positive status (MFX_WRN_IN_EXECUTION) keeps the sync point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win/mfx.h"

namespace sim {

// The version MFXQueryVersion reports and MFXInitEx compares with the one
// asked for. Default 1.19.
void set_mfx_api_version(mfxU16 major, mfxU16 minor);
mfxVersion mfx_api_version();

// Whether the encoder takes RGB4 surfaces itself (default true). When not,
// MFXVideoENCODE_Query answers FourCC 0 and MFX_ERR_UNSUPPORTED for them, as
// runtimes without that path do, and the engine converts through VPP.
void set_mfx_encoder_rgb4(bool accepted);

// One call a session saw, with the status it answered.
struct MfxCall {
  std::string entry;  // "MFXVideoENCODE_Init", ...
  mfxStatus status;
  std::vector<std::uint8_t> params;               // the main structure as passed; empty when none
  std::vector<std::vector<std::uint8_t>> extensions;  // its attached buffers, in order, BufferSz bytes each
  template <typename T>
  T as() const {
    T value{};
    std::memcpy(&value, params.data(), params.size() < sizeof(T) ? params.size() : sizeof(T));
    return value;
  }
  // The attached buffer with this BufferId, copied into T; nullopt when none.
  template <typename T>
  std::optional<T> extension(mfxU32 id) const {
    for (const auto &e : extensions) {
      mfxExtBuffer header{};
      if (e.size() < sizeof header) continue;
      std::memcpy(&header, e.data(), sizeof header);
      if (header.BufferId != id) continue;
      T value{};
      std::memcpy(&value, e.data(), e.size() < sizeof(T) ? e.size() : sizeof(T));
      return value;
    }
    return std::nullopt;
  }
};

struct MfxSession {
  mfxSession handle;
  std::optional<std::size_t> adapter;  // index in sim::adapters(), once known
  bool open;
  std::vector<MfxCall> calls;  // in order, the opening call first
};
// Every session opened since reset(), in opening order.
std::vector<MfxSession> mfx_sessions();
std::size_t open_mfx_session_count();
// MFXInitEx calls since reset(), refused ones included.
std::size_t mfx_init_count();

}  // namespace sim
