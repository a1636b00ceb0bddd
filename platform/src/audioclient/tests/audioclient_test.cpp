// The audio client an endpoint activates: mix formats, the shared loopback
// set-up, packets that follow the manual counter while sound is queued, the
// marks a test puts on them, and invalidation.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "win/audioclient.h"
#include "win/kernel32/time.h"
#include "win/mmdeviceapi.h"

namespace {

// Owns one COM reference and releases it on destruction. It can be moved but not copied, as a copy
// would release the same reference twice.
template <typename T>
struct Ref {
  T *p = nullptr;
  Ref() = default;
  Ref(const Ref &) = delete;
  // Emptying the source keeps its destructor from releasing the pointer that has just moved here.
  Ref(Ref &&other) noexcept : p(other.p) { other.p = nullptr; }
  // The old pointer goes to the source, whose destructor releases it. In `client_ = client(id_)`
  // that is the temporary, gone at the end of the statement.
  Ref &operator=(Ref &&other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  // Hands out the slot without releasing what it holds, so call it, like put_void(), on an empty
  // Ref only.
  T **put() { return &p; }
  void **put_void() { return reinterpret_cast<void **>(&p); }
  T *operator->() const { return p; }
};

constexpr UINT32 kFrames = 480;  // one device period at 48 kHz
constexpr UINT32 kBlock = 8;     // float stereo

// The enumerator is released on return while the device lives on in the returned Ref. A failed
// lookup is reported and gives back whatever GetDevice left in the slot.
Ref<IMMDevice> endpoint(const std::string &id) {
  Ref<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid, e.put_void()),
            S_OK);
  Ref<IMMDevice> device;
  // Each byte becomes one UTF-16 unit, which is right for ASCII ids only.
  const std::u16string wide(id.begin(), id.end());
  EXPECT_EQ(e->GetDevice(reinterpret_cast<LPCWSTR>(wide.c_str()), device.put()), S_OK);
  return device;
}

// Gives an empty Ref when there is no device. The checks are EXPECT because ASSERT returns without
// a value and so cannot stand in a function that returns one.
Ref<IAudioClient> client(const std::string &id) {
  Ref<IMMDevice> device = endpoint(id);
  Ref<IAudioClient> out;
  if (device.p != nullptr) {
    EXPECT_EQ(device->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, out.put_void()), S_OK);
  }
  return out;
}

// The caller owns the returned block and must free it with CoTaskMemFree.
WAVEFORMATEX *mix_of(IAudioClient *c) {
  WAVEFORMATEX *format = nullptr;
  EXPECT_EQ(c->GetMixFormat(&format), S_OK);
  return format;
}

// Returns the result unchecked, so that each test can state what it expects. The format is freed
// as soon as Initialize is back, so the stream must not depend on the caller's block afterwards.
HRESULT init_loopback(IAudioClient *c) {
  WAVEFORMATEX *format = mix_of(c);
  const HRESULT hr = c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, format, nullptr);
  CoTaskMemFree(format);
  return hr;
}

// Tests compare this value directly with packet times, and 100000 ticks of it make one device
// period.
LONGLONG counter() {
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// Frames of PCM whose bytes count up from `first`, so packets can be told apart.
std::vector<std::uint8_t> pcm(std::size_t frames, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(frames * kBlock);
  // The cast wraps the count at 256: with `first` 1, byte 254 holds 255 and byte 255 holds 0.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

struct Read {
  HRESULT hr;
  std::vector<std::uint8_t> bytes;
  UINT32 frames;
  DWORD flags;
  UINT64 position;
  UINT64 qpc;
};

// Reads one packet and releases it whole. The bytes are copied out first because the pointer from
// GetBuffer is good only until ReleaseBuffer.
Read take(IAudioCaptureClient *capture) {
  Read r{};
  BYTE *data = nullptr;
  r.hr = capture->GetBuffer(&data, &r.frames, &r.flags, &r.position, &r.qpc);
  // AUDCLNT_S_BUFFER_EMPTY is a success code too, but hands out no packet, so only S_OK may lead
  // to a release.
  if (r.hr == S_OK) {
    if (data != nullptr) r.bytes.assign(data, data + r.frames * kBlock);
    // For an empty packet this releases 0 frames, and the next read still moves on to the packet
    // after it.
    EXPECT_EQ(capture->ReleaseBuffer(r.frames), S_OK);
  }
  return r;
}

UINT32 next_size(IAudioCaptureClient *capture) {
  // Starts at a value no test expects, so a call that succeeds without writing the size is
  // noticed.
  UINT32 frames = 0xFFFFFFFF;
  EXPECT_EQ(capture->GetNextPacketSize(&frames), S_OK);
  return frames;
}

class AudioClientTest : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    sim::set_manual_clock(true);
    id_ = sim::default_render_endpoint_id();
    ASSERT_FALSE(id_.empty());
  }
  // A started loopback client of the default endpoint and its capture service.
  void Open() {
    // The order matters: GetService and Start both answer AUDCLNT_E_NOT_INITIALIZED until
    // Initialize has succeeded.
    client_ = client(id_);
    ASSERT_EQ(init_loopback(client_.p), S_OK);
    ASSERT_EQ(client_->GetService(IAudioCaptureClient::iid, capture_.put_void()), S_OK);
    ASSERT_EQ(client_->Start(), S_OK);
  }
  std::string id_;
  Ref<IAudioClient> client_;
  // Declared after client_, so it is destroyed first and the service is released before its
  // client.
  Ref<IAudioCaptureClient> capture_;
};

TEST_F(AudioClientTest, ActivatesAClientWithTheEndpointsMixFormatAndPeriod) {
  Ref<IMMDevice> device = endpoint(id_);
  Ref<IUnknown> other;
  EXPECT_EQ(device->Activate(IMMEndpoint::iid, CLSCTX_ALL, nullptr, other.put_void()), E_NOINTERFACE);
  EXPECT_EQ(other.p, nullptr);

  Ref<IAudioClient> c = client(id_);
  WAVEFORMATEX *format = mix_of(c.p);
  WAVEFORMATEXTENSIBLE ext;
  // The pointer is typed as the short header, but the block is a 40-byte WAVEFORMATEXTENSIBLE: 18
  // bytes and the 22 that cbSize counts.
  std::memcpy(&ext, format, sizeof ext);
  CoTaskMemFree(format);
  EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(ext.Format.nChannels, 2);
  EXPECT_EQ(ext.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(ext.Format.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(ext.Format.nBlockAlign, 8);
  EXPECT_EQ(ext.Format.wBitsPerSample, 32);
  EXPECT_EQ(ext.Format.cbSize, 22);
  EXPECT_EQ(ext.dwChannelMask, 3u);
  EXPECT_TRUE(ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);

  REFERENCE_TIME period = 0;
  REFERENCE_TIME minimum = 0;
  EXPECT_EQ(c->GetDevicePeriod(&period, &minimum), S_OK);
  // In units of 100 ns: 10 ms, which is 480 frames at 48 kHz, and a minimum of 3 ms.
  EXPECT_EQ(period, 100000);
  EXPECT_EQ(minimum, 30000);

  // Another endpoint's format: 44.1 kHz 16-bit six channels, integer.
  sim::set_audio_mix_format(id_, {44100, 6, 16, false});
  // The same client is asked again: not being initialised, it reports the endpoint's new format.
  format = mix_of(c.p);
  std::memcpy(&ext, format, sizeof ext);
  CoTaskMemFree(format);
  EXPECT_EQ(ext.Format.nSamplesPerSec, 44100u);
  // Six channels of 2 bytes each make 12 bytes a frame, hence 529200 bytes a second below.
  EXPECT_EQ(ext.Format.nBlockAlign, 12);
  EXPECT_EQ(ext.Format.nAvgBytesPerSec, 44100u * 12);
  EXPECT_EQ(ext.dwChannelMask, 0x3Fu);
  EXPECT_TRUE(ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
}

TEST_F(AudioClientTest, InitializeTakesOnlyASharedLoopbackInTheMixFormat) {
  sim::add_audio_endpoint({"mic", "Microphone", sim::AudioFlow::capture, DEVICE_STATE_ACTIVE, false, false, false,
                           sim::AudioEndpointFault::none});
  WAVEFORMATEXTENSIBLE mix{};
  {
    // The scope releases this client before the cases run; alive, it would be counted by the check
    // for zero live clients at the end.
    Ref<IAudioClient> c = client(id_);
    WAVEFORMATEX *f = mix_of(c.p);
    std::memcpy(&mix, f, sizeof mix);
    CoTaskMemFree(f);
  }
  WAVEFORMATEX plain_float = mix.Format;  // the same format, not extensible
  plain_float.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  plain_float.cbSize = 0;
  WAVEFORMATEXTENSIBLE other_rate = mix;
  other_rate.Format.nSamplesPerSec = 44100;
  // Kept in step with the rate, 352800 bytes a second, so that the format is consistent in itself
  // and only its rate is wrong.
  other_rate.Format.nAvgBytesPerSec = 44100 * 8;
  WAVEFORMATEXTENSIBLE integer = mix;
  integer.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;

  struct Case {
    const char *what;
    std::string endpoint;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    const WAVEFORMATEX *format;
    HRESULT expected;
  };
  // Each refused row differs from the accepted first one in a single respect, so its error can
  // have only that cause.
  const Case cases[] = {
      {"mix format", id_, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, &mix.Format, S_OK},
      {"plain float", id_, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, &plain_float, S_OK},
      {"exclusive", id_, AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_LOOPBACK, &mix.Format,
       AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
      {"render stream", id_, AUDCLNT_SHAREMODE_SHARED, 0, &mix.Format, E_NOTIMPL},
      {"capture endpoint", "mic", AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, &mix.Format,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"other rate", id_, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, &other_rate.Format,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"integer", id_, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, &integer.Format,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"no format", id_, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, nullptr, E_POINTER},
  };
  for (const Case &c : cases) {
    Ref<IAudioClient> a = client(c.endpoint);
    EXPECT_EQ(a->Initialize(c.mode, c.flags, 0, 0, c.format, nullptr), c.expected) << c.what;
    Ref<IAudioCaptureClient> capture;
    // Asked for after a failed Initialize as well, to show that the failure left the client
    // uninitialised.
    const HRESULT service = a->GetService(IAudioCaptureClient::iid, capture.put_void());
    if (c.expected == S_OK) {
      EXPECT_EQ(service, S_OK) << c.what;
      // A second Initialize is refused even with the very arguments that were accepted.
      EXPECT_EQ(a->Initialize(c.mode, c.flags, 0, 0, c.format, nullptr), AUDCLNT_E_ALREADY_INITIALIZED) << c.what;
    } else {
      EXPECT_EQ(service, AUDCLNT_E_NOT_INITIALIZED) << c.what;
      EXPECT_EQ(a->Start(), AUDCLNT_E_NOT_INITIALIZED) << c.what;
    }
  }
  EXPECT_EQ(sim::live_audio_client_count(), 0u);
}

TEST_F(AudioClientTest, EachPeriodOfCounterTimeWithSoundQueuedGivesOnePacket) {
  Open();
  const LONGLONG start = counter();
  // Two and a half periods: 1200 frames, or 9600 bytes.
  const auto sound = pcm(2 * kFrames + kFrames / 2);
  sim::play_audio(id_, sound);
  EXPECT_EQ(next_size(capture_.p), 0u);
  // One tick short of a period, so the queued sound must not show yet.
  sim::advance_counter(99999);
  EXPECT_EQ(next_size(capture_.p), 0u);
  sim::advance_counter(1);
  EXPECT_EQ(next_size(capture_.p), kFrames);

  // Three periods pass: two more packets, the last padded with zeros.
  sim::advance_counter(3 * 100000);
  for (UINT32 n = 0; n < 3; ++n) {
    const Read r = take(capture_.p);
    ASSERT_EQ(r.hr, S_OK) << n;
    EXPECT_EQ(r.frames, kFrames);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.position, n * kFrames);
    // A packet carries the time at which its period began, not when it became readable: the first
    // has `start` itself.
    EXPECT_EQ(r.qpc, static_cast<UINT64>(start + n * 100000));
    std::vector<std::uint8_t> expected(kFrames * kBlock, 0);
    const std::size_t from = n * kFrames * kBlock;
    // For the third packet `from` is 7680, which leaves 1920 of the 9600 bytes; the other half of
    // `expected` stays zero.
    const std::size_t count = std::min(expected.size(), sound.size() - from);
    std::copy(sound.begin() + static_cast<std::ptrdiff_t>(from),
              sound.begin() + static_cast<std::ptrdiff_t>(from + count), expected.begin());
    EXPECT_EQ(r.bytes, expected) << n;
  }
  // Nothing plays: no packet, not even a silent one.
  sim::advance_counter(10 * 100000);
  EXPECT_EQ(next_size(capture_.p), 0u);
  EXPECT_EQ(take(capture_.p).hr, AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(sim::queued_audio_bytes(id_), 0u);

  // Playing again starts its periods at the call.
  const LONGLONG again = counter();
  sim::play_audio(id_, pcm(kFrames));
  sim::advance_counter(100000);
  const Read r = take(capture_.p);
  // Silence does not move the position: the three packets before ended at frame 1440 and this one
  // starts there. Only its time shows the gap.
  EXPECT_EQ(r.position, 3 * kFrames);
  EXPECT_EQ(r.qpc, static_cast<UINT64>(again));

  // A stopped client hears nothing more.
  EXPECT_EQ(client_->Stop(), S_OK);
  EXPECT_EQ(client_->Stop(), S_FALSE);
  sim::play_audio(id_, pcm(kFrames));
  sim::advance_counter(100000);
  EXPECT_EQ(next_size(capture_.p), 0u);
  // Nine bytes are not a whole number of 8-byte frames.
  EXPECT_THROW(sim::play_audio(id_, std::vector<std::uint8_t>(kBlock + 1)), std::invalid_argument);
  EXPECT_THROW(sim::play_audio("nowhere", pcm(1)), std::invalid_argument);
}

TEST_F(AudioClientTest, MarksSkipsShiftsAndEmptyPacketsReachTheNextPackets) {
  Open();
  const LONGLONG start = counter();
  sim::play_audio(id_, pcm(5 * kFrames));
  sim::mark_audio_discontinuity(id_);
  // Each step below changes the packets of periods still to come, so the order of calls and
  // advances decides which packet gets which mark.
  sim::advance_counter(100000);
  sim::skip_audio_positions(id_, 1000);
  sim::shift_audio_qpc(id_, 7);
  sim::advance_counter(100000);
  sim::make_empty_audio_packets(id_, 1);
  sim::advance_counter(100000);
  sim::advance_counter(100000);

  struct Expected {
    UINT32 frames;
    DWORD flags;
    UINT64 position;
    LONGLONG qpc;
  };
  // The discontinuity flag marks one packet, while the skip of 1000 and the shift of 7 stay for
  // all later ones. The empty packet takes up a period but no position: it and the packet after it
  // both stand at 1960, with times 100000 apart.
  const Expected expected[] = {
      {kFrames, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0, start},
      {kFrames, 0, kFrames + 1000, start + 100000 + 7},
      {0, 0, 2 * kFrames + 1000, start + 200000 + 7},  // empty: announced, then nothing
      {kFrames, 0, 2 * kFrames + 1000, start + 300000 + 7},
  };
  for (const Expected &e : expected) {
    // The empty packet is announced with 480 frames as well; only reading it shows that it has
    // none.
    EXPECT_EQ(next_size(capture_.p), kFrames);
    const Read r = take(capture_.p);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.frames, e.frames);
    EXPECT_EQ(r.flags, e.flags);
    EXPECT_EQ(r.position, e.position);
    EXPECT_EQ(r.qpc, static_cast<UINT64>(e.qpc));
  }
  // Only four periods have passed, so the sound still queued has made no further packet.
  EXPECT_EQ(next_size(capture_.p), 0u);
}

TEST_F(AudioClientTest, BuffersAreTakenAndReleasedInOrder) {
  Open();
  sim::play_audio(id_, pcm(kFrames));
  sim::advance_counter(100000);
  EXPECT_EQ(capture_->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  BYTE *data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  ASSERT_EQ(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
  // A release takes the whole packet or nothing. The refused 479 leaves the packet held, so the
  // next release still works.
  EXPECT_EQ(capture_->ReleaseBuffer(frames - 1), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(capture_->ReleaseBuffer(0), S_OK);  // kept
  EXPECT_EQ(next_size(capture_.p), kFrames);
  EXPECT_EQ(take(capture_.p).frames, kFrames);
  EXPECT_EQ(next_size(capture_.p), 0u);
  EXPECT_EQ(capture_->GetBuffer(nullptr, &frames, &flags, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(client_->Reset(), AUDCLNT_E_NOT_STOPPED);
}

TEST_F(AudioClientTest, ARemovedEndpointOrAChangedFormatInvalidatesForGood) {
  Open();
  // Fetched before the removal, so that Activate can be tried on a device object whose endpoint
  // has gone.
  Ref<IMMDevice> device = endpoint(id_);
  // A copy, needed to add the same endpoint again after its removal.
  const sim::AudioEndpoint kept = sim::audio_endpoints().front();
  ASSERT_TRUE(sim::remove_audio_endpoint(id_));
  UINT32 frames = 0;
  EXPECT_EQ(capture_->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
  Ref<IAudioClient> late;
  EXPECT_EQ(device->Activate(IAudioClient::iid, CLSCTX_ALL, nullptr, late.put_void()), AUDCLNT_E_DEVICE_INVALIDATED);
  sim::add_audio_endpoint(kept);
  // The same id being back does not revive a client that was invalidated.
  EXPECT_EQ(capture_->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client_->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);

  // The endpoint back: a new client works until the format changes.
  Ref<IAudioClient> fresh = client(id_);
  ASSERT_EQ(init_loopback(fresh.p), S_OK);
  Ref<IAudioClient> idle = client(id_);  // not initialised: not invalidated
  // Only the rate changes, and that is enough to invalidate the initialised client.
  sim::set_audio_mix_format(id_, {44100, 2, 32, true});
  EXPECT_EQ(fresh->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  // init_loopback asks for the mix format afresh and so passes the 44.1 kHz one.
  EXPECT_EQ(init_loopback(idle.p), S_OK);
}

}  // namespace
