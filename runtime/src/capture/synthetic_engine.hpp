#pragma once
// A capture engine for test builds only (compiled when the build option
// ZEPHANE_SYNTHETIC_CAPTURE is on, which Release refuses): while its session
// is active it publishes made-up encoded samples, so a whole host process can
// stream before the real engine is wired. It is chosen by setting
// ZP_SYNTHETIC_CAPTURE=1 in the host's environment.
#include <memory>

#include "capture/engine.hpp"

namespace zp::capture {

// Video frames of kSyntheticFrameSize bytes (byte i is i % 251, so a peer can
// check that the pieces were rejoined in order) and 160-byte audio samples,
// one of each every 30 ms. The first frame after a start or a restart is a
// key frame. Each tick also logs, once per process, every input the platform
// stand-in's injection record gained, so a test can read what reached it.
inline constexpr std::size_t kSyntheticFrameSize = 20'000;

// The synthetic engine when the environment asks for it, else nullptr.
std::unique_ptr<Engine> synthetic_engine_from_environment();

}  // namespace zp::capture
