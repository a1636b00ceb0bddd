/*
 * Passes the session-host operations the engine calls on to a table of runtime functions, giving
 * each one the raw host pointer. Answers come back through callbacks that are rewrapped on the
 * way: plain numbers become Direct3D and wave-format descriptions, a raw texture becomes an owning
 * pointer, and an audio span becomes a copy. The object holds the host pointer from create until
 * its destructor gives it to the release function.
 */
#include "capture/bridge_session_host.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "win/wil/result.h"

namespace zp::capture::bridge {

namespace {

// Passed to ThrowFailure as the location of a failed start, in place of this file's own position.
constexpr char kHostFile[] = "src\\host\\windows";
constexpr unsigned kTextureCreationLine = 135;

}  // namespace

// Answers no value when a result would not fit its WAVEFORMATEX field. Two channels of 32 bits at
// 48000 Hz give a block of 2 * 4 = 8 bytes and 384000 bytes per second. Kind 2 is described as
// float, any other kind as PCM.
std::optional<host::windows::AudioBufferFormat> audio_buffer_format(const RuntimeAudioFormat &format) {
  // In 64 bits: neither product can wrap before it is checked.
  const std::uint64_t block_alignment = std::uint64_t{format.channels} * (format.bits_per_sample / 8);
  const std::uint64_t bytes_per_second = block_alignment * format.sample_rate;
  // The bit count needs its own test: 65536 bits on one channel make a block of 8192, which fits,
  // but the cast to WORD would turn the 65536 into 0.
  if (format.bits_per_sample > 0xFFFF || block_alignment > 0xFFFF || bytes_per_second > 0xFFFFFFFF) {
    return std::nullopt;
  }
  host::windows::AudioBufferFormat made;
  WAVEFORMATEX &wave = made.format.Format;
  wave.nChannels = format.channels;
  wave.nSamplesPerSec = format.sample_rate;
  wave.wBitsPerSample = static_cast<WORD>(format.bits_per_sample);
  wave.nBlockAlign = static_cast<WORD>(block_alignment);
  wave.nAvgBytesPerSec = static_cast<DWORD>(bytes_per_second);
  if (format.kind == 2) {
    wave.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // The bytes that follow the WAVEFORMATEX part: 2 for the valid bits, 4 for the channel mask
    // and 16 for the subformat GUID.
    wave.cbSize = 22;
    made.format.Samples.wValidBitsPerSample = static_cast<WORD>(format.bits_per_sample);
    made.format.dwChannelMask = 3;  // front left and front right
    made.format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  } else {
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.cbSize = 0;
  }
  return made;
}

std::shared_ptr<SessionHost> SessionHost::create(RuntimeSessionHost *host, const RuntimeHostFunctions &functions) {
  struct Owned {
    RuntimeSessionHost *host;
    void (*release)(RuntimeSessionHost *);
    ~Owned() {
      if (host != nullptr && release != nullptr) release(host);
    }
  } owned{host, functions.release};
  std::shared_ptr<SessionHost> made(new SessionHost(host, functions));
  // From here the SessionHost's destructor releases the host; clearing the guard keeps it from
  // being released twice.
  owned.host = nullptr;
  return made;
}

SessionHost::~SessionHost() {
  // Only release may be missing from the table. The other entries are called without a test and
  // must be filled in.
  if (functions_.release != nullptr) functions_.release(host_);
}

void SessionHost::start(std::shared_ptr<host::windows::Device> device, FormatCallback format) {
  ID3D11Device *engine = device ? device->device.p : nullptr;
  // The lambda captures this call's locals by reference, so the runtime may call it only before
  // its start function returns.
  const HRESULT hr = functions_.start(host_, engine, [&](const RuntimeBufferFormat &given) {
    host::windows::BufferFormat described;
    D3D11_TEXTURE2D_DESC &desc = described.desc;
    desc.Width = given.width;
    desc.Height = given.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = static_cast<DXGI_FORMAT>(given.format);
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = given.misc_flags;
    if (format) format(described);
  });
  if (FAILED(hr)) wil::details::ThrowFailure(hr, kHostFile, kTextureCreationLine);
}

void SessionHost::stop() { functions_.stop(host_); }

void SessionHost::next(std::uint32_t, std::uint32_t, BufferCallback buffer) {
  functions_.next(host_, [&](ID3D11Texture2D *texture) {
    host::windows::Buffer handed;
    // Attach adds no reference: the runtime gives up the one it holds, and the texture is released
    // with the Buffer even when `buffer` is empty.
    handed.texture.Attach(texture);
    if (buffer) buffer(std::move(handed));
  });
}

void SessionHost::audio_start(AudioFormatCallback format, AudioBufferCallback buffer) {
  RuntimeAudioFormatCallback on_format;
  if (format) {
    // Owns the moved callback, unlike the lambda in start, because it is called after audio_start
    // has returned.
    on_format = [format = std::move(format)](const RuntimeAudioFormat &given) {
      const auto described = audio_buffer_format(given);
      // A format that does not fit is refused to the submitter here and never reaches the engine's
      // callback.
      return described ? format(*described) : E_INVALIDARG;
    };
  }
  RuntimeAudioBufferCallback on_buffer;
  if (buffer) {
    on_buffer = [buffer = std::move(buffer)](std::span<const std::uint8_t> bytes) {
      host::windows::AudioBuffer copied;
      copied.bytes.assign(bytes.begin(), bytes.end());
      return buffer(copied);
    };
  }
  functions_.audio_start(host_, std::move(on_format), std::move(on_buffer));
}

void SessionHost::audio_stop() { functions_.audio_stop(host_); }

}  // namespace zp::capture::bridge
