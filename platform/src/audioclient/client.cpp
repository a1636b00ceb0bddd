// The audio client and its capture service over the endpoint's playback
// (audio.h). Only shared-mode loopback streams exist; every call first checks
// that the endpoint is still there and its format unchanged, so a removed
// endpoint answers AUDCLNT_E_DEVICE_INVALIDATED for good.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "audioclient/audio.h"
#include "base/state.h"
#include "base/text.h"
#include "d3d11/graphics.h"
#include "win/audioclient.h"
#include "win/com/implements.h"
#include "win/kernel32/time.h"

namespace zp::platform::audio {

namespace {

constexpr LONGLONG kMinimumPeriod = 30000;
std::atomic<std::size_t> g_live_clients{0};

std::string folded(const std::string &id) {
  std::string out = id;
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

WAVEFORMATEXTENSIBLE extensible(const sim::AudioMixFormat &f) {
  WAVEFORMATEXTENSIBLE out{};
  out.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  out.Format.nChannels = f.channels;
  out.Format.nSamplesPerSec = f.samples_per_second;
  out.Format.nBlockAlign = static_cast<WORD>(block_align(f));
  out.Format.nAvgBytesPerSec = f.samples_per_second * block_align(f);
  out.Format.wBitsPerSample = f.bits_per_sample;
  out.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  out.Samples.wValidBitsPerSample = f.bits_per_sample;
  out.dwChannelMask = f.channels == 1 ? 0x4u : f.channels == 2 ? 0x3u : f.channels == 6 ? 0x3Fu : 0u;
  out.SubFormat = f.is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return out;
}

// Whether a format a caller gives describes the mix format (plain or
// extensible, float or integer as the mix is).
bool matches_mix(const WAVEFORMATEX &given, const sim::AudioMixFormat &mix) {
  bool is_float = false;
  if (given.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (given.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, &given, sizeof ext);
    if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
      is_float = true;
    } else if (!(ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
      return false;
    }
  } else if (given.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    is_float = true;
  } else if (given.wFormatTag != WAVE_FORMAT_PCM) {
    return false;
  }
  return is_float == mix.is_float && given.nChannels == mix.channels &&
         given.nSamplesPerSec == mix.samples_per_second && given.wBitsPerSample == mix.bits_per_sample &&
         given.nBlockAlign == block_align(mix) && given.nAvgBytesPerSec == block_align(mix) * mix.samples_per_second;
}

HRESULT copy_format(const sim::AudioMixFormat &f, WAVEFORMATEX **out) {
  auto *made = static_cast<WAVEFORMATEXTENSIBLE *>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  if (made == nullptr) return E_OUTOFMEMORY;
  *made = extensible(f);
  *out = &made->Format;
  return S_OK;
}

class CaptureClient;

class AudioClient final : public implements<AudioClient, IAudioClient> {
 public:
  AudioClient(std::string id, bool render) : m_id(std::move(id)), m_render(render) { ++g_live_clients; }
  ~AudioClient() override { --g_live_clients; }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD stream_flags, REFERENCE_TIME, REFERENCE_TIME,
                     const WAVEFORMATEX *format, const GUID *) override {
    if (format == nullptr) return E_POINTER;
    if (const HRESULT hr = check(); FAILED(hr)) return hr;
    std::lock_guard lock(audio_state().mutex);
    if (m_capture) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
    if ((stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0) return E_NOTIMPL;  // render and capture streams
    if (!m_render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    EndpointAudio &e = endpoint_audio(audio_state(), m_id);
    if (!matches_mix(*format, e.format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    m_capture = std::make_shared<Capture>();
    m_generation = e.format_generation;
    m_format = e.format;
    return S_OK;
  }
  HRESULT GetBufferSize(UINT32 *frames) override {
    if (frames == nullptr) return E_POINTER;
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    *frames = 2 * period_frames(m_format);
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME *latency) override {
    if (latency == nullptr) return E_POINTER;
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    *latency = sim::kAudioDevicePeriod;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32 *frames) override { return NextPacketSize(frames); }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX *format, WAVEFORMATEX **closest) override {
    if (format == nullptr) return E_POINTER;
    if (closest != nullptr) *closest = nullptr;
    if (const HRESULT hr = check(); FAILED(hr)) return hr;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const sim::AudioMixFormat mix = current_mix();
    if (matches_mix(*format, mix)) return S_OK;
    if (closest == nullptr) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (const HRESULT hr = copy_format(mix, closest); FAILED(hr)) return hr;
    return S_FALSE;
  }
  HRESULT GetMixFormat(WAVEFORMATEX **format) override {
    if (format == nullptr) return E_POINTER;
    *format = nullptr;
    if (const HRESULT hr = check(); FAILED(hr)) return hr;
    return copy_format(current_mix(), format);
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME *default_period, REFERENCE_TIME *minimum_period) override {
    if (default_period == nullptr && minimum_period == nullptr) return E_POINTER;
    if (const HRESULT hr = check(); FAILED(hr)) return hr;
    if (default_period != nullptr) *default_period = sim::kAudioDevicePeriod;
    if (minimum_period != nullptr) *minimum_period = kMinimumPeriod;
    return S_OK;
  }
  HRESULT Start() override {
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    const LONGLONG now = counter_now();
    std::lock_guard lock(audio_state().mutex);
    if (m_capture->started) return AUDCLNT_E_NOT_STOPPED;
    EndpointAudio &e = endpoint_audio(audio_state(), m_id);
    // Periods that ended before the start are not this client's.
    advance(e, now);
    m_capture->started = true;
    e.captures.push_back(m_capture);
    return S_OK;
  }
  HRESULT Stop() override {
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    const LONGLONG now = counter_now();
    std::lock_guard lock(audio_state().mutex);
    if (!m_capture->started) return S_FALSE;
    EndpointAudio &e = endpoint_audio(audio_state(), m_id);
    advance(e, now);
    m_capture->started = false;
    std::erase_if(e.captures, [&](const std::weak_ptr<Capture> &c) { return c.lock() == m_capture; });
    return S_OK;
  }
  HRESULT Reset() override {
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    std::lock_guard lock(audio_state().mutex);
    if (m_capture->started) return AUDCLNT_E_NOT_STOPPED;
    if (m_capture->held) return AUDCLNT_E_OUT_OF_ORDER;
    m_capture->packets.clear();
    m_capture->position = 0;
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (event == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  }
  HRESULT GetService(REFIID iid, void **service) override;

  // The capture service's calls (the client's state, the client's checks).
  HRESULT NextPacketSize(UINT32 *frames) {
    if (frames == nullptr) return E_POINTER;
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    const LONGLONG now = counter_now();
    std::lock_guard lock(audio_state().mutex);
    advance(endpoint_audio(audio_state(), m_id), now);
    *frames = m_capture->packets.empty() ? 0 : m_capture->packets.front().announced;
    return S_OK;
  }
  HRESULT GetBuffer(BYTE **data, UINT32 *frames, DWORD *flags, UINT64 *device_position, UINT64 *qpc_position) {
    if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    const LONGLONG now = counter_now();
    std::lock_guard lock(audio_state().mutex);
    if (m_capture->held) return AUDCLNT_E_OUT_OF_ORDER;
    advance(endpoint_audio(audio_state(), m_id), now);
    if (m_capture->packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    Packet &p = m_capture->packets.front();
    *data = p.frames == 0 ? nullptr : p.bytes.data();
    *frames = p.frames;
    *flags = p.flags;
    if (device_position != nullptr) *device_position = p.position;
    if (qpc_position != nullptr) *qpc_position = p.qpc;
    m_capture->held = true;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) {
    if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
    std::lock_guard lock(audio_state().mutex);
    if (!m_capture->held) return AUDCLNT_E_OUT_OF_ORDER;
    const UINT32 held = m_capture->packets.front().frames;
    if (frames != held && frames != 0) return AUDCLNT_E_INVALID_SIZE;
    m_capture->held = false;
    // Releasing its frames consumes a packet (an empty one too); 0 keeps it.
    if (frames == held) m_capture->packets.pop_front();
    return S_OK;
  }

 private:
  sim::AudioMixFormat current_mix() {
    std::lock_guard lock(audio_state().mutex);
    return endpoint_audio(audio_state(), m_id).format;
  }
  // Invalidated for good once the endpoint went away or, for an
  // initialised client, once its format changed.
  HRESULT check() {
    if (m_invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
    bool gone = !endpoint_present(m_id);
    if (!gone) {
      std::lock_guard lock(audio_state().mutex);
      gone = m_capture && endpoint_audio(audio_state(), m_id).format_generation != m_generation;
    }
    if (gone) {
      m_invalidated = true;
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
  }
  HRESULT check_initialized() {
    if (const HRESULT hr = check(); FAILED(hr)) return hr;
    std::lock_guard lock(audio_state().mutex);
    return m_capture ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
  }

  const std::string m_id;
  const bool m_render;
  std::atomic<bool> m_invalidated{false};
  // Set once by Initialize, under the state's lock.
  std::shared_ptr<Capture> m_capture;
  std::uint64_t m_generation = 0;
  sim::AudioMixFormat m_format;
};

class CaptureClient final : public implements<CaptureClient, IAudioCaptureClient> {
 public:
  explicit CaptureClient(AudioClient *client) : m_client(client) { m_client->AddRef(); }
  ~CaptureClient() override { m_client->Release(); }

  HRESULT GetBuffer(BYTE **data, UINT32 *frames, DWORD *flags, UINT64 *device_position,
                    UINT64 *qpc_position) override {
    return m_client->GetBuffer(data, frames, flags, device_position, qpc_position);
  }
  HRESULT ReleaseBuffer(UINT32 frames) override { return m_client->ReleaseBuffer(frames); }
  HRESULT GetNextPacketSize(UINT32 *frames) override { return m_client->NextPacketSize(frames); }

 private:
  AudioClient *m_client;
};

HRESULT AudioClient::GetService(REFIID iid, void **service) {
  if (service == nullptr) return E_POINTER;
  *service = nullptr;
  if (const HRESULT hr = check_initialized(); FAILED(hr)) return hr;
  if (!(iid == IAudioCaptureClient::iid)) return E_NOINTERFACE;
  auto *made = zp_make<CaptureClient>(this);
  if (made == nullptr) return E_OUTOFMEMORY;
  *service = static_cast<IAudioCaptureClient *>(made);
  return S_OK;
}

}  // namespace

AudioState &audio_state() { return machine_state<AudioState>(); }

EndpointAudio &endpoint_audio(AudioState &state, const std::string &id) { return state.endpoints[folded(id)]; }

UINT32 block_align(const sim::AudioMixFormat &format) {
  return static_cast<UINT32>(format.channels) * (format.bits_per_sample / 8u);
}

UINT32 period_frames(const sim::AudioMixFormat &format) {
  return static_cast<UINT32>(static_cast<std::uint64_t>(format.samples_per_second) * sim::kAudioDevicePeriod /
                             10'000'000);
}

LONGLONG counter_now() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

void advance(EndpointAudio &e, LONGLONG now) {
  const UINT32 block = block_align(e.format);
  const UINT32 frames = period_frames(e.format);
  const std::size_t period_bytes = static_cast<std::size_t>(frames) * block;
  while (e.playing && e.period_start + sim::kAudioDevicePeriod <= now) {
    if (e.pcm.empty()) {
      e.playing = false;
      break;
    }
    Packet p;
    const std::size_t take = std::min(e.pcm.size(), period_bytes);
    if (e.empty_packets > 0) {
      --e.empty_packets;
      p.announced = frames;
    } else {
      p.bytes.assign(e.pcm.begin(), e.pcm.begin() + static_cast<std::ptrdiff_t>(take));
      p.bytes.resize(period_bytes, 0);
      p.frames = p.announced = frames;
    }
    e.pcm.erase(e.pcm.begin(), e.pcm.begin() + static_cast<std::ptrdiff_t>(take));
    p.flags = e.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    e.discontinuity = false;
    p.qpc = static_cast<UINT64>(e.period_start + e.qpc_shift);
    const UINT64 skip = e.skip;
    e.skip = 0;
    std::erase_if(e.captures, [](const std::weak_ptr<Capture> &c) { return c.expired(); });
    for (const auto &weak : e.captures) {
      const auto capture = weak.lock();
      capture->position += skip;
      Packet copy = p;
      copy.position = capture->position;
      capture->position += copy.frames;
      capture->packets.push_back(std::move(copy));
    }
    e.period_start += sim::kAudioDevicePeriod;
  }
}

bool endpoint_present(const std::string &id) {
  return with_audio_endpoints([&](const std::vector<sim::AudioEndpoint> &endpoints) {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const sim::AudioEndpoint &e) { return iequals(e.id, id); });
  });
}

std::size_t live_clients() { return g_live_clients.load(); }

HRESULT activate_audio_client(const std::string &endpoint_id, bool render, const GUID &iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown) && !(iid == IAudioClient::iid)) return E_NOINTERFACE;
  if (!endpoint_present(endpoint_id)) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto *made = zp_make<AudioClient>(endpoint_id, render);
  if (made == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IAudioClient *>(made);
  return S_OK;
}

}  // namespace zp::platform::audio
