/*
 * Wraps calls on the input snapshots so that an exception ends in a log line and a fallback value,
 * and words failures for this and other callers. The guarded calls share one template, which takes
 * the call's description and the value to answer on failure. The plain accessors and the factories
 * at the end go round it.
 */
#include "capture/input_calls.hpp"

#include <fmt/format.h>

#include "emulation/inputs.hpp"
#include "emulation/instance.hpp"
#include "win/wil/result.h"
#include "zp/log.hpp"

namespace zp::capture {
namespace {

constexpr char kTarget[] = "runtime::capture";

// Runs `call`; a failure is logged with what was asked and ends in `failed`.
template <typename Result, typename Call>
Result Guarded(const char *what, Result failed, Call call) noexcept {
  // The fallback is returned after the handlers, so both kinds of failure end in the same value.
  try {
    return call();
  } catch (const std::exception &failure) {
    ZP_LOG_ERROR(kTarget, "{} failed: {}", what, failure_text(failure));
  } catch (...) {
    ZP_LOG_ERROR(kTarget, "{} failed: unknown error", what);
  }
  return failed;
}

}  // namespace

std::string failure_text(const std::exception &failure) {
  if (const auto *engine = dynamic_cast<const wil::ResultException *>(&failure)) {
    return fmt::format("capture-wrapper\\emulation({}): 0x{:08X}", engine->GetFailureInfo().line,
                       static_cast<std::uint32_t>(engine->GetErrorCode()));
  }
  return failure.what();
}

bool update_inputs(AudioInputs &inputs) noexcept {
  // False is either update's own answer or a caught failure; only the log tells them apart.
  return Guarded("Updating the audio inputs", false, [&] { return inputs.update(); });
}

bool update_inputs(VideoInputs &inputs) noexcept {
  return Guarded("Updating the video inputs", false, [&] { return inputs.update(); });
}

bool update_encoders(VideoInput &input) noexcept {
  // Answers true whenever update returns, so false here means that it threw.
  return Guarded("Updating the encoders of a video input", false, [&] {
    input.update();
    return true;
  });
}

std::vector<std::shared_ptr<VideoInputEncoder::Variant>> variants_of(VideoInputEncoder &encoder,
                                                                    const VideoInputMode &mode) noexcept {
  // An empty list may mean a failed probe as well as an encoder without variants for the mode.
  return Guarded("Probing the encoder's variants", std::vector<std::shared_ptr<VideoInputEncoder::Variant>>{},
                 [&] { return encoder.variants(mode); });
}

HMONITOR monitor_of(VideoInput &input) noexcept {
  return Guarded("Reading a video input's monitor", HMONITOR{nullptr}, [&] { return input.monitor(); });
}

std::string name_of(const AudioInput &input) { return input.name; }

bool is_primary(const AudioInput &input) { return input.primary; }

// Not guarded: what create throws reaches the caller.
std::shared_ptr<AudioInputs> make_audio_inputs() { return emulation::implementation::AudioInputs::create(); }

std::shared_ptr<VideoInputs> make_video_inputs() { return emulation::implementation::VideoInputs::create(); }

void release_engine_root() noexcept { emulation::release_desktop_capture_instance(); }

}  // namespace zp::capture
