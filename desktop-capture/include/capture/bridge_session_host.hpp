#pragma once
// The session host the runtime gives a host-fed session: each operation goes
// to one of the runtime's functions together with the runtime's host object.
// The runtime speaks in plain numbers (a texture's format, flags and size,
// an audio format's kind, bits, rate and channels); the engine's structures
// are made here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "host/session_host.hpp"

namespace zp::capture {
// The runtime's host object; only the runtime knows what it holds.
struct RuntimeSessionHost;
}  // namespace zp::capture

namespace zp::capture::bridge {

// The host texture as the runtime describes it.
struct RuntimeBufferFormat {
  std::uint32_t format = 0;
  std::uint32_t misc_flags = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// kind 1 integer PCM, 2 IEEE float.
struct RuntimeAudioFormat {
  std::uint32_t kind = 1;
  std::uint32_t bits_per_sample = 16;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The texture handed to the callback is a new reference, the callee's.
using RuntimeFormatCallback = std::function<void(const RuntimeBufferFormat &)>;
using RuntimeBufferCallback = std::function<void(ID3D11Texture2D *texture)>;
// Each answers the engine's HRESULT: a format the engine's audio source
// refuses comes back to the submitting host thread instead of a throw, as
// E_INVALIDARG does for one the engine's format cannot describe.
using RuntimeAudioFormatCallback = std::function<HRESULT(const RuntimeAudioFormat &)>;
using RuntimeAudioBufferCallback = std::function<HRESULT(std::span<const std::uint8_t>)>;

struct RuntimeHostFunctions {
  // A failed answer fails the engine's start of the produce run.
  HRESULT (*start)(RuntimeSessionHost *host, ID3D11Device *device, const RuntimeFormatCallback &format) = nullptr;
  void (*stop)(RuntimeSessionHost *host) = nullptr;
  void (*next)(RuntimeSessionHost *host, const RuntimeBufferCallback &buffer) = nullptr;
  void (*audio_start)(RuntimeSessionHost *host, RuntimeAudioFormatCallback format,
                      RuntimeAudioBufferCallback buffer) = nullptr;
  void (*audio_stop)(RuntimeSessionHost *host) = nullptr;
  // Called once, when the bridge's host goes: the box is the runtime's.
  void (*release)(RuntimeSessionHost *host) = nullptr;
};

// The engine's audio format for the runtime's description: kind 2 is
// WAVE_FORMAT_EXTENSIBLE with IEEE float, any other kind plain PCM. None
// when the format cannot hold it: a frame (channels x bytes per sample) of
// more than 65,535 bytes, or more than 4,294,967,295 bytes a second.
std::optional<host::windows::AudioBufferFormat> audio_buffer_format(const RuntimeAudioFormat &format);

class SessionHost final : public host::SessionHost {
 public:
  // Owns `host` from here on, including when the creation fails.
  static std::shared_ptr<SessionHost> create(RuntimeSessionHost *host, const RuntimeHostFunctions &functions);
  ~SessionHost() override;
  SessionHost(const SessionHost &) = delete;
  SessionHost &operator=(const SessionHost &) = delete;

  // Throws the runtime's failure (the HRESULT) when the texture cannot be
  // made.
  void start(std::shared_ptr<host::windows::Device> device, FormatCallback format) override;
  void stop() override;
  // The two values are not passed on.
  void next(std::uint32_t reserved1, std::uint32_t reserved2, BufferCallback buffer) override;
  void audio_start(AudioFormatCallback format, AudioBufferCallback buffer) override;
  void audio_stop() override;

 private:
  SessionHost(RuntimeSessionHost *host, const RuntimeHostFunctions &functions) : host_(host), functions_(functions) {}
  RuntimeSessionHost *host_;
  RuntimeHostFunctions functions_;
};

}  // namespace zp::capture::bridge
