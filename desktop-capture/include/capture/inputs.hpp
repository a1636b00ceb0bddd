#pragma once
// What the runtime chooses a capture from: the machine's audio inputs, its
// video inputs (one per display output), the encoders usable for a video
// input and the codec data variants an encoder makes for a mode. Plain
// snapshots, held through shared handles; the implementation over the
// engine keeps a reference to the engine object each one was read from.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/types.h"

namespace zp::capture {

// The bridge's own refusals; engine failures arrive as wil::ResultException.
class SessionException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Width, height and frame rate as numerator / denominator.
struct VideoInputMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

namespace emulation::implementation {
struct AudioInput;
}
// An audio input is a plain record: nothing to ask the engine after it is read.
using AudioInput = emulation::implementation::AudioInput;

class AudioInputs {
 public:
  virtual ~AudioInputs() = default;
  // Re-enumerates and merges; throws on an engine failure, leaving the
  // collection as it was.
  virtual bool update() = 0;
  virtual std::vector<std::shared_ptr<AudioInput>> inputs() const = 0;
};

class VideoInputEncoder {
 public:
  class Variant {
   public:
    virtual ~Variant() = default;
    // H.264 only: profile_idc in the low byte, level_idc in the high byte.
    virtual std::optional<std::uint16_t> h264_profile_level() const = 0;
    virtual std::optional<std::uint8_t> extra_profile() const = 0;
    virtual std::string name() const = 0;
    virtual std::vector<std::uint8_t> codec_data() const = 0;
  };

  virtual ~VideoInputEncoder() = default;
  // Probes the encoder at the mode; the list is not kept.
  virtual std::vector<std::shared_ptr<Variant>> variants(const VideoInputMode &mode) = 0;
  virtual std::string friendly_name() const = 0;
  // Tells the encoders of one input apart, where friendly names may be
  // empty: the encoder's class identifier, followed by its adapter's when
  // it runs on another adapter than the input's.
  virtual std::string identifier() const = 0;
  virtual bool no_adapter() const = 0;
};

class VideoInput {
 public:
  virtual ~VideoInput() = default;
  // Rebuilds the encoder list from the engine.
  virtual void update() = 0;
  // Read anew on every call.
  virtual HMONITOR monitor() = 0;
  virtual std::string name() const = 0;
  virtual bool primary() const = 0;
  virtual std::vector<std::shared_ptr<VideoInputEncoder>> encoders() const = 0;
};

class VideoInputs {
 public:
  virtual ~VideoInputs() = default;
  virtual bool update() = 0;
  // Change notification is not offered: the callback is dropped and the
  // answer is false.
  virtual bool start_monitor(std::function<void()> notify) = 0;
  virtual void stop_monitor() = 0;
  virtual std::vector<std::shared_ptr<VideoInput>> inputs() const = 0;

  // The first input marked primary, in collection order.
  std::shared_ptr<VideoInput> primary() const {
    for (auto &input : inputs())
      if (input->primary()) return input;
    return nullptr;
  }
};

}  // namespace zp::capture
