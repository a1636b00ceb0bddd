#pragma once
// What a stream fed with the host application's own frames and samples
// answers for each submission.
#include <cstdint>

struct ID3D11Texture2D;

namespace zp::capture {

// What submitting one host frame did.
enum class HostTextureAnswer : std::uint8_t {
  NotReady = 0,        // no host texture: capture has not started, or has stopped
  FormatMismatch = 1,  // its description differs from the host texture's
  Copied = 2,
  // The copy could not be made (the texture cannot be opened on its device,
  // a keyed mutex failed); logged under "runtime::capture".
  Failed = 3,
};

// What submitting host audio did.
enum class HostAudioAnswer : std::uint8_t {
  // Also when the engine's pipeline has stalled and its oldest queued audio
  // made room (a warning under "runtime::capture" when that begins).
  Taken = 0,
  Dropped = 1,  // the engine has not started its audio production
  // The engine refused the format or the bytes; logged under
  // "runtime::capture".
  Refused = 2,
};

}  // namespace zp::capture
