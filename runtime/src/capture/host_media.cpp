#include "capture/host_media.hpp"

#include <cstring>
#include <utility>

namespace zp::capture {

void HostState::attach(ID3D11Texture2D *shared, std::shared_ptr<HostFrameDevice> device,
                       std::shared_ptr<HostAudioInput> audio) {
  if (shared != nullptr) shared->AddRef();
  reset();
  shared_ = shared;
  device_ = std::move(device);
  audio_ = std::move(audio);
}

void HostState::reset() {
  if (auto *old = std::exchange(shared_, nullptr)) old->Release();
  device_.reset();
  audio_.reset();
}

HostTextureAnswer HostTexture::submit(HostState &state, ID3D11Texture2D *texture) {
  struct ReleaseAtEnd {
    ID3D11Texture2D *t;
    ~ReleaseAtEnd() { t->Release(); }
  } release{texture};
  ID3D11Texture2D *shared = state.shared_texture();
  if (shared == nullptr || state.device() == nullptr) return HostTextureAnswer::NotReady;
  D3D11_TEXTURE2D_DESC have{};
  D3D11_TEXTURE2D_DESC given{};
  shared->GetDesc(&have);
  texture->GetDesc(&given);
  if (have.Width != given.Width || have.Height != given.Height || have.Format != given.Format)
    return HostTextureAnswer::FormatMismatch;
  state.device()->copy(shared, texture);
  return HostTextureAnswer::Copied;
}

OutboundAudioBuffer::OutboundAudioBuffer(SampleKind kind, const void *samples, std::size_t bytes,
                                         std::uint32_t sample_rate, std::uint16_t channels)
    : kind_(kind), sample_rate_(sample_rate), channels_(channels), bytes_(bytes) {
  if (bytes != 0) std::memcpy(bytes_.data(), samples, bytes);
}

// The caller has checked that count x the sample size fits.
OutboundAudioBuffer OutboundAudioBuffer::four_byte(const void *samples, std::size_t count,
                                                   std::uint32_t sample_rate, std::uint16_t channels) {
  return {SampleKind::FourByte, samples, count * 4, sample_rate, channels};
}

OutboundAudioBuffer OutboundAudioBuffer::int16(const void *samples, std::size_t count, std::uint32_t sample_rate,
                                               std::uint16_t channels) {
  return {SampleKind::Int16, samples, count * 2, sample_rate, channels};
}

void OutboundBuffer::submit(HostState &state, const OutboundAudioBuffer &buffer) {
  HostAudioInput *input = state.audio();
  if (input == nullptr) return;
  HostAudioFormat format;
  format.format_tag = 1;
  format.channels = buffer.channels();
  format.sample_rate = buffer.sample_rate();
  format.bits_per_sample = buffer.kind() == SampleKind::FourByte ? 32 : 16;
  input->submit(format, buffer.bytes());
}

}  // namespace zp::capture
