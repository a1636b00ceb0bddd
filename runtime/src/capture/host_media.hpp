#pragma once
// The host state of a stream fed with the host application's frames and
// samples: the engine's device and the host texture made on it between the
// engine's start and stop, the copy target of the last submitting device,
// the two texture events, the engine's audio callbacks and the size wanted.
// The stream and its session hosts share it; the engine's capture and
// multiplexer threads and the host's submitting threads all come through
// here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "capture/bridge_session_host.hpp"
#include "host/session_host.hpp"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "zp/runtime/host_media.hpp"

namespace zp::capture {

// Both auto-reset. The first is set by the submitting device's copy queue
// once a copy from a device other than the engine's has finished there; the
// second at the end of every copy.
struct TextureEvents {
  HANDLE foreign_copy_done = nullptr;
  HANDLE copied = nullptr;
};

class OutboundAudioBuffer;

class HostState {
 public:
  HostState();
  HostState(const HostState &) = delete;
  HostState &operator=(const HostState &) = delete;
  ~HostState();

  // The size of the host texture the next start makes.
  void set_size(std::int32_t width, std::int32_t height);
  std::pair<std::int32_t, std::int32_t> size() const;

  // The engine's side (the session host's operations). start makes the host
  // texture on `device` and describes it through `format`; a failed creation
  // is its answer. start and stop also drop the copy target: a device seen
  // before the restart must open the new host texture, not keep copying into
  // the old one.
  HRESULT start(ID3D11Device *device, const bridge::RuntimeFormatCallback &format);
  void stop();
  // Hands a new reference to the host texture, when there is one.
  void next(const bridge::RuntimeBufferCallback &buffer);
  void audio_start(bridge::RuntimeAudioFormatCallback format, bridge::RuntimeAudioBufferCallback buffer);
  void audio_stop();

  const TextureEvents &events() const { return events_; }

 private:
  friend struct HostTexture;
  friend struct OutboundBuffer;

  HostTextureAnswer copy_locked(ID3D11Texture2D *texture, ID3D11Device *device);
  ID3D11Texture2D *copy_target_locked(ID3D11Device *device, HRESULT &failure, const char *&step);

  mutable std::mutex mutex_;
  CComPtr<ID3D11Device> device_;
  CComPtr<ID3D11Texture2D> texture_;
  CComPtr<ID3D11Texture2D> copy_target_;  // the host texture as copy_device_ sees it
  CComPtr<IUnknown> copy_device_;         // identity of the device copy_target_ belongs to
  TextureEvents events_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;

  struct AudioCallbacks {
    bridge::RuntimeAudioFormatCallback format;
    bridge::RuntimeAudioBufferCallback buffer;
  };
  // Audio has a lock of its own: a video copy may wait on a keyed mutex for
  // as long as the host or the engine holds it, and audio need not wait
  // with it. It only guards which callbacks are set: the engine calls
  // audio_start and audio_stop holding its audio source's lock, which the
  // callbacks take, so a submission calls them after letting go of it.
  std::mutex audio_mutex_;
  std::shared_ptr<const AudioCallbacks> audio_;
  // Keeps each submission's format and samples together when several host
  // threads submit; the engine never takes it.
  std::mutex submit_mutex_;
  // The last submission made the engine drop older audio (under
  // submit_mutex_).
  bool dropping_audio_ = false;
};

struct HostTexture {
  // Copies `texture` into the host texture when the two have the same
  // description; releases `texture` in every case.
  static HostTextureAnswer submit(HostState &state, ID3D11Texture2D *texture);
};

enum class SampleKind : std::uint8_t { Int16, FourByte };

// A copy of the host application's interleaved samples.
class OutboundAudioBuffer {
 public:
  static OutboundAudioBuffer four_byte(const void *samples, std::size_t count, std::uint32_t sample_rate,
                                       std::uint16_t channels);
  static OutboundAudioBuffer int16(const void *samples, std::size_t count, std::uint32_t sample_rate,
                                   std::uint16_t channels);

  SampleKind kind() const { return kind_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  OutboundAudioBuffer(SampleKind kind, const void *samples, std::size_t bytes, std::uint32_t sample_rate,
                      std::uint16_t channels);
  SampleKind kind_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::vector<std::uint8_t> bytes_;
};

struct OutboundBuffer {
  // Announces the buffer's format, then hands its bytes to the engine's audio
  // production; dropped while there is none.
  static HostAudioAnswer submit(HostState &state, const OutboundAudioBuffer &buffer);
};

// The runtime's host object behind a bridge session host.
struct RuntimeSessionHost {
  std::shared_ptr<HostState> state;
};

struct SessionHost {
  // A session host over `state`, for a session configuration.
  static std::shared_ptr<host::SessionHost> create(std::shared_ptr<HostState> state);
};

}  // namespace zp::capture
