#pragma once
// The runtime's way into the snapshots: every call here answers instead of
// throwing. A failure is logged under "runtime::capture" with its text and
// becomes false, an empty list or a null monitor.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "capture/inputs.hpp"

namespace zp::capture {

// The text a failure is reported with: a bridge refusal's message, an
// engine failure's source line and result.
std::string failure_text(const std::exception &failure);

bool update_inputs(AudioInputs &inputs) noexcept;
bool update_inputs(VideoInputs &inputs) noexcept;
bool update_encoders(VideoInput &input) noexcept;
std::vector<std::shared_ptr<VideoInputEncoder::Variant>> variants_of(VideoInputEncoder &encoder,
                                                                    const VideoInputMode &mode) noexcept;
HMONITOR monitor_of(VideoInput &input) noexcept;

// An audio input's name, and whether it is the default render endpoint.
std::string name_of(const AudioInput &input);
bool is_primary(const AudioInput &input);

// Snapshots of this machine's engine, empty until their first update.
std::shared_ptr<AudioInputs> make_audio_inputs();
std::shared_ptr<VideoInputs> make_video_inputs();
// Lets go of the engine root the bridge keeps, so the next use makes a new
// one over the machine as it is then (tests that change the machine).
void release_engine_root() noexcept;

}  // namespace zp::capture
