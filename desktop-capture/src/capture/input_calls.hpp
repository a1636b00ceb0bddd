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

}  // namespace zp::capture
