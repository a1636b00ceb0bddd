#pragma once
// A capture engine for test builds only (compiled when the build option
// ZEPHANE_SYNTHETIC_CAPTURE is on, which Release refuses): while its session
// is active it publishes made-up encoded samples, so a whole host process can
// stream before the real engine is wired. It is chosen by setting
// ZP_SYNTHETIC_CAPTURE=1 in the host's environment. Beside it, for the real
// engine, a painter of the simulated desktop (ZP_TEST_DESKTOP_PAINT=1).
#include <cstdint>
#include <memory>

#include "capture/engine.hpp"
#include "sim/desktop_pattern.h"

namespace zp::capture {

// Video frames of kSyntheticFrameSize bytes (byte i is i % 251, so a peer can
// check that the pieces were rejoined in order) and 160-byte audio samples,
// one of each every 30 ms. The first frame after a start or a restart is a
// key frame. Each tick also logs, once per process, every input the platform
// stand-in's injection record gained, so a test can read what reached it.
inline constexpr std::size_t kSyntheticFrameSize = 20'000;

// The synthetic engine when the environment asks for it, else nullptr.
std::unique_ptr<Engine> synthetic_engine_from_environment();

// The desktop painter, so a test in another process knows what the real
// engine captured: with ZP_TEST_DESKTOP_PAINT=1 in the environment, `engine`
// comes back wrapped so that while it lives the primary display shows flat
// colours painted_colour(1), painted_colour(2), ... one every 40 ms; with
// ZP_TEST_DESKTOP_PAINT=pattern it shows sim::draw_desktop_pattern for
// k = 1, 2, ... one every 33 ms. The first image comes before this returns,
// so the display's initial black is never captured. The sequence is shared
// by every engine of the process. Otherwise `engine` comes back as it is.
// The painter also plays a 1 kHz tone on the default render endpoint and
// shows a colour pointer shape; with ZP_TEST_DESKTOP_SCRIPT=SECONDS as well,
// each start of the engine begins a cycle of that length, repeated: the tone
// at 1 kHz for its first half and 2 kHz for the second, and the pointer
// going round an ellipse about (640, 360) as a colour shape (its last
// columns half transparent), then a monochrome, then a masked colour shape,
// hidden for a tenth of the cycle, then colour again.
// ZP_TEST_DESKTOP_PAINT_RATE=N paints N images a second; with
// ZP_TEST_DESKTOP_PAINT_LOG=PATH each image's number and the moment it was
// presented (the monotonic clock, in 100-ns units) are appended to PATH.
std::unique_ptr<Engine> painted_desktop_from_environment(std::unique_ptr<Engine> engine);

// Colour k of the painter's sequence, opaque BGRA.
using sim::painted_colour;

}  // namespace zp::capture
