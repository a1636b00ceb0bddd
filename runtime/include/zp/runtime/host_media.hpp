#pragma once
// What a stream fed with the host application's own frames and samples hands
// them to: the capture engine's device and its host audio input.
#include <cstddef>
#include <cstdint>
#include <span>

struct ID3D11Texture2D;

namespace zp::capture {

// The capture engine's device, as host frames need it.
class HostFrameDevice {
 public:
  virtual ~HostFrameDevice() = default;
  // Copies `source` into `shared` and keeps what the engine needs to wait
  // for the copy before it reads `shared`.
  virtual void copy(ID3D11Texture2D *shared, ID3D11Texture2D *source) = 0;
};

// A wave format: tag 1 is integer PCM.
struct HostAudioFormat {
  std::uint16_t format_tag = 1;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// The capture engine's audio input for host samples.
class HostAudioInput {
 public:
  virtual ~HostAudioInput() = default;
  virtual void submit(const HostAudioFormat &format, std::span<const std::byte> samples) = 0;
};

// What submitting one host frame did.
enum class HostTextureAnswer : std::uint8_t {
  NotReady = 0,        // no shared frame texture yet: capture has not started
  FormatMismatch = 1,  // width, height or format differ from the shared texture's
  Copied = 2,
};

}  // namespace zp::capture
