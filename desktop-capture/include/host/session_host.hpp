#pragma once
// A session fed by the host application: the engine pulls its frames and
// audio from a session host instead of duplicating the desktop. The engine's
// produce adapters call these operations on the engine's threads; the
// runtime implements them.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfobjects.h"

namespace zp::capture::host {

namespace windows {

// The engine's Direct3D 11 device, as handed to the host at start.
struct Device {
  CComPtr<ID3D11Device> device;
};

// The texture the host will hand out.
struct BufferFormat {
  D3D11_TEXTURE2D_DESC desc{};
};

// One frame texture.
struct Buffer {
  CComPtr<ID3D11Texture2D> texture;
};

struct AudioBufferFormat {
  WAVEFORMATEXTENSIBLE format{};
};

// An owned copy of submitted audio bytes.
struct AudioBuffer {
  std::vector<std::uint8_t> bytes;
};

}  // namespace windows

class SessionHost {
 public:
  using FormatCallback = std::function<void(const windows::BufferFormat &)>;
  using BufferCallback = std::function<void(windows::Buffer)>;
  // The audio callbacks answer the engine's HRESULT rather than throw: they
  // run on the host application's submitting thread, where a refused format
  // is the host's to hear about.
  using AudioFormatCallback = std::function<HRESULT(const windows::AudioBufferFormat &)>;
  using AudioBufferCallback = std::function<HRESULT(const windows::AudioBuffer &)>;

  virtual ~SessionHost() = default;
  // Calls `format` once with the video buffer format before returning.
  virtual void start(std::shared_ptr<windows::Device> device, FormatCallback format) = 0;
  // Releases what start made.
  virtual void stop() = 0;
  // Calls `buffer` with the current frame when there is one. The two values
  // are the engine's and carry nothing the host needs.
  virtual void next(std::uint32_t reserved1, std::uint32_t reserved2, BufferCallback buffer) = 0;
  // Keeps both callbacks for later submissions, replacing earlier ones.
  virtual void audio_start(AudioFormatCallback format, AudioBufferCallback buffer) = 0;
  virtual void audio_stop() = 0;
};

}  // namespace zp::capture::host
