// The audio resampler: 16- or 32-bit PCM or float in, 16-bit PCM out, at any rate,
// by linear interpolation; more than two channels are mixed down to stereo
// (front pair plus 0.7071 of the centre and surround channels, LFE dropped),
// mono is doubled. Output fills the caller's buffer; INCOMPLETE says more is
// ready.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mf/transform.h"
#include "mf/types.h"

namespace zp::platform::mf {

namespace {

constexpr float k_mix = 0.7071f;

// Speaker bits of a channel mask.
constexpr DWORD k_front_left = 0x1;
constexpr DWORD k_front_right = 0x2;
constexpr DWORD k_lfe = 0x8;
constexpr DWORD k_left_side = 0x10 | 0x40 | 0x200 | 0x1000 | 0x8000;    // back, front-of-centre, side, top
constexpr DWORD k_right_side = 0x20 | 0x80 | 0x400 | 0x4000 | 0x20000;

// The usual layout for a channel count, when the type names none.
DWORD default_mask(UINT32 channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 3:
      return 0x7;
    case 4:
      return 0x33;
    case 5:
      return 0x37;
    case 6:
      return 0x3F;
    case 7:
      return 0x13F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

struct AudioFormat {
  UINT32 rate = 0;
  UINT32 channels = 0;
  UINT32 bits = 0;
  bool is_float = false;
  DWORD mask = 0;
  DWORD block() const { return channels * bits / 8; }
};

AudioFormat format_of(IMFMediaType *type) {
  AudioFormat f;
  f.rate = get_u32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND);
  f.channels = get_u32(type, MF_MT_AUDIO_NUM_CHANNELS);
  f.bits = get_u32(type, MF_MT_AUDIO_BITS_PER_SAMPLE);
  f.is_float = get_guid(type, MF_MT_SUBTYPE) == MFAudioFormat_Float;
  f.mask = get_u32(type, MF_MT_AUDIO_CHANNEL_MASK, default_mask(f.channels));
  return f;
}

bool valid_input(const AudioFormat &f, IMFMediaType *type) {
  const GUID subtype = get_guid(type, MF_MT_SUBTYPE);
  const bool pcm = subtype == MFAudioFormat_PCM && (f.bits == 16 || f.bits == 32);
  const bool float32 = subtype == MFAudioFormat_Float && f.bits == 32;
  return (pcm || float32) && f.rate > 0 && f.channels > 0 && f.channels <= 32;
}

bool valid_output(const AudioFormat &f, IMFMediaType *type) {
  return get_guid(type, MF_MT_SUBTYPE) == MFAudioFormat_PCM && f.bits == 16 && f.rate > 0 && f.channels > 0 &&
         f.channels <= 32;
}

// The channel counts the mixer handles: the same, or down to one or two.
bool mixable(UINT32 in, UINT32 out) { return in == out || out == 1 || out == 2; }

class Resampler final : public SyncTransform {
 public:
  Resampler() : SyncTransform(CLSID_CResamplerMediaObject) {}

 protected:
  std::vector<GUID> input_subtypes() override { return {MFAudioFormat_PCM, MFAudioFormat_Float}; }
  std::vector<GUID> output_subtypes() override { return {MFAudioFormat_PCM}; }
  GUID major_type() override { return MFMediaType_Audio; }

  HRESULT check_input(IMFMediaType *type, IMFMediaType *output) override {
    const AudioFormat f = format_of(type);
    if (!valid_input(f, type)) return MF_E_INVALIDMEDIATYPE;
    if (output != nullptr && !mixable(f.channels, format_of(output).channels)) return MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }
  HRESULT check_output(IMFMediaType *type, IMFMediaType *input) override {
    const AudioFormat f = format_of(type);
    if (!valid_output(f, type)) return MF_E_INVALIDMEDIATYPE;
    if (input != nullptr && !mixable(format_of(input).channels, f.channels)) return MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }
  DWORD input_size() override { return format_of(m_input.get()).block(); }
  DWORD output_size() override { return format_of(m_output.get()).block(); }

  HRESULT accept(IMFSample *sample) override {
    const AudioFormat in = format_of(m_input.get());
    const AudioFormat out = format_of(m_output.get());
    Ref<IMFMediaBuffer> buffer;
    if (const HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put()); FAILED(hr)) return hr;
    BYTE *data = nullptr;
    DWORD length = 0;
    if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) return hr;
    const DWORD frames = length / in.block();
    m_frames.reserve(m_frames.size() + std::size_t{frames} * out.channels);
    std::vector<float> channel(in.channels);
    for (DWORD i = 0; i < frames; ++i) {
      const BYTE *frame = data + std::size_t{i} * in.block();
      for (UINT32 c = 0; c < in.channels; ++c) {
        if (in.is_float) {
          float v;
          std::memcpy(&v, frame + c * 4, 4);
          channel[c] = v;
        } else if (in.bits == 32) {
          std::int32_t v;
          std::memcpy(&v, frame + c * 4, 4);
          channel[c] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
        } else {
          std::int16_t v;
          std::memcpy(&v, frame + c * 2, 2);
          channel[c] = static_cast<float>(v) / 32768.0f;
        }
      }
      mix(in, out, channel);
    }
    buffer->Unlock();
    LONGLONG time = 0;
    if (!m_time_base && SUCCEEDED(sample->GetSampleTime(&time))) {
      // The first output frame is due at the input's time.
      m_time_base = time;
      m_emitted = 0;
    }
    m_step = static_cast<double>(in.rate) / out.rate;
    return S_OK;
  }

  bool has_output(bool draining) override {
    const auto frames = frame_count();
    const auto at = static_cast<std::size_t>(m_position);
    return draining ? at < frames : at + 1 < frames;
  }

  HRESULT produce(IMFSample *output, bool draining, bool *incomplete) override {
    const AudioFormat out = format_of(m_output.get());
    Ref<IMFMediaBuffer> buffer;
    if (const HRESULT hr = output->GetBufferByIndex(0, buffer.put()); FAILED(hr)) return hr;
    BYTE *data = nullptr;
    DWORD max = 0;
    if (const HRESULT hr = buffer->Lock(&data, &max, nullptr); FAILED(hr)) return hr;
    const DWORD room = max / out.block();
    if (room == 0) {
      buffer->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    DWORD written = 0;
    const std::size_t frames = frame_count();
    while (written < room && has_output(draining)) {
      const auto at = static_cast<std::size_t>(m_position);
      const float weight = static_cast<float>(m_position - static_cast<double>(at));
      const bool last = at + 1 >= frames;
      for (UINT32 c = 0; c < out.channels; ++c) {
        const float a = m_frames[at * out.channels + c];
        const float b = last ? a : m_frames[(at + 1) * out.channels + c];
        const float v = std::clamp(a + (b - a) * weight, -1.0f, 1.0f);
        const auto sample16 = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
        std::memcpy(data + std::size_t{written} * out.block() + c * 2, &sample16, 2);
      }
      m_position += m_step;
      ++written;
    }
    buffer->Unlock();
    buffer->SetCurrentLength(written * out.block());
    // Frames before the position are done with.
    const auto done = std::min(static_cast<std::size_t>(m_position), frames);
    m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(done * out.channels));
    m_position -= static_cast<double>(done);
    if (m_time_base) {
      output->SetSampleTime(*m_time_base + MFllMulDiv(m_emitted, 10'000'000, out.rate, 0));
      output->SetSampleDuration(MFllMulDiv(m_emitted + written, 10'000'000, out.rate, 0) -
                                MFllMulDiv(m_emitted, 10'000'000, out.rate, 0));
    }
    m_emitted += written;
    *incomplete = has_output(draining);
    return S_OK;
  }

  void discard() override {
    m_frames.clear();
    m_position = 0;
    m_time_base.reset();
    m_emitted = 0;
  }

 private:
  std::size_t frame_count() const {
    const UINT32 channels = m_output ? get_u32(m_output.get(), MF_MT_AUDIO_NUM_CHANNELS) : 0;
    return channels == 0 ? 0 : m_frames.size() / channels;
  }

  // Appends one frame in the output's channel layout.
  void mix(const AudioFormat &in, const AudioFormat &out, const std::vector<float> &channel) {
    if (in.channels == out.channels) {
      m_frames.insert(m_frames.end(), channel.begin(), channel.end());
      return;
    }
    float left = 0, right = 0;
    if (in.channels == 1) {
      left = right = channel[0];
    } else {
      // Channels take the mask's speaker bits in order, lowest first.
      DWORD mask = in.mask;
      for (UINT32 c = 0; c < in.channels; ++c) {
        DWORD speaker = 0;
        if (mask != 0) {
          speaker = mask & (~mask + 1);
          mask &= mask - 1;
        }
        const float v = channel[c];
        if (speaker == k_front_left) {
          left += v;
        } else if (speaker == k_front_right) {
          right += v;
        } else if (speaker == k_lfe) {
          continue;
        } else if ((speaker & k_left_side) != 0) {
          left += k_mix * v;
        } else if ((speaker & k_right_side) != 0) {
          right += k_mix * v;
        } else {
          left += k_mix * v;
          right += k_mix * v;
        }
      }
    }
    if (out.channels == 2) {
      m_frames.push_back(left);
      m_frames.push_back(right);
    } else {
      m_frames.push_back(in.channels == 1 ? left : (left + right) / 2);
    }
  }

  std::vector<float> m_frames;  // input-rate frames in the output's channels
  double m_position = 0;        // where the next output frame falls among them
  double m_step = 1;
  std::optional<LONGLONG> m_time_base;
  LONGLONG m_emitted = 0;
};

}  // namespace

HRESULT create_resampler(REFIID iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto *made = new (std::nothrow) Resampler;
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

}  // namespace zp::platform::mf
