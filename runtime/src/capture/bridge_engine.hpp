#pragma once
// The capture engine of the machine, driven through the capture bridge: its
// audio and video inputs, the encoders of a display and one bridge session
// whose reports reach the capture object's event site.
#include <memory>

#include "capture/engine.hpp"
#include "zp/result.hpp"

namespace zp::capture {

// Reads the engine's audio inputs and displays once and makes a bridge
// session; fails when the engine cannot be reached or lists no primary
// display.
Result<std::unique_ptr<Engine>> bridge_engine();

}  // namespace zp::capture
