// The host audio source: its start, stop, pause and shutdown protocol with
// the producer it drives, the host's bytes cut into samples of at most 4800
// frames on a frame counter, formats through the platform's resampler, and
// the formats it refuses. A producer thread pushing while requests come:
// labelled tsan.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DesktopCapture/AudioMediaSource.h"
#include "MediaSourceTestSupport.h"
#include "engine_fixture.h"
#include "win/com/implements.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

// Named: the unity build puts it beside the other sources' tests.
namespace audio_source_tests {

using media_source_test::Event;
using media_source_test::MakePresentationDescriptor;
using media_source_test::MakeToken;
using media_source_test::NextEvent;
using media_source_test::NoEvent;
using media_source_test::QueuedEvent;
using media_source_test::ReadSample;
using media_source_test::Sample;

// 16-bit stereo frames, each one different, from frame `first` on.
std::vector<BYTE> Frames(std::size_t count, std::size_t first = 0) {
  std::vector<BYTE> out(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto left = static_cast<std::int16_t>((first + i) % 30000);
    const auto right = static_cast<std::int16_t>(-left);
    std::memcpy(&out[i * 4], &left, 2);
    std::memcpy(&out[i * 4 + 2], &right, 2);
  }
  return out;
}

// Frames of one constant stereo value (interpolation keeps it).
std::vector<BYTE> Constant(std::size_t count, std::int16_t left, std::int16_t right) {
  std::vector<BYTE> out(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out[i * 4], &left, 2);
    std::memcpy(&out[i * 4 + 2], &right, 2);
  }
  return out;
}

WAVEFORMATEXTENSIBLE Pcm(DWORD rate, WORD channels = 2, WORD bits = 16) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_PCM;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  return f;
}

// The outside producer: counts its starts and stops and keeps the sink it
// was started with until it is stopped, as the capture bridge's does.
struct Producer : implements<Producer, IMultiplexerProduce> {
  HRESULT Start(IMultiplexerProduceAudioSink *given) override {
    std::lock_guard lock(mutex);
    ++starts;
    sink = given;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard lock(mutex);
    ++stops;
    sink.Release();
    return S_OK;
  }
  CComPtr<IMultiplexerProduceAudioSink> Sink() {
    std::lock_guard lock(mutex);
    return sink;
  }
  std::mutex mutex;
  int starts = 0;
  int stops = 0;
  CComPtr<IMultiplexerProduceAudioSink> sink;
};

class AudioMediaSource : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    CComObject<CAudioMediaSource> *source = nullptr;
    ASSERT_EQ(CAudioMediaSource::CreateInstance(&source), S_OK);
    source_ = source;
    producer_.Attach(zp_make<Producer>());
    source_->SetOwner(producer_);
    ASSERT_EQ(source_->CreatePresentationDescriptor(&descriptor_), S_OK);
    stream_ = static_cast<IMFMediaStream *>(&source_->GetStream());
  }
  void TearDown() override {
    (void)source_->Shutdown();
    stream_.Release();
    descriptor_.Release();
    source_.Release();
    producer_.Release();
    sim::wait_media_queues_idle();
    MFShutdown();
    Engine::TearDown();
  }

  // Starts and takes the start's events; the stream event must be `announced`.
  void Start(const PROPVARIANT &position, MediaEventType announced = MENewStream) {
    ASSERT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
    const Event stream_event = NextEvent(source_);
    EXPECT_EQ(stream_event.type, announced);
    const Event started = NextEvent(source_);
    EXPECT_EQ(started.type, MESourceStarted);
    EXPECT_EQ(started.status, S_OK);
    EXPECT_EQ(started.vt, VT_I8);
    const Event stream_started = NextEvent(stream_);
    EXPECT_EQ(stream_started.type, MEStreamStarted);
    EXPECT_EQ(stream_started.i8, started.i8);
    start_time_ = started.i8;
  }
  void Start(MediaEventType announced = MENewStream) {
    PROPVARIANT position;
    PropVariantInit(&position);
    Start(position, announced);
  }

  HRESULT Push(const std::vector<BYTE> &bytes) {
    return producer_->Sink()->PushData(0, bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  HRESULT Format(const WAVEFORMATEXTENSIBLE &format) { return producer_->Sink()->SetFormat(&format); }

  std::vector<CComPtr<IUnknown>> Request(std::size_t count) {
    std::vector<CComPtr<IUnknown>> tokens;
    for (std::size_t i = 0; i < count; ++i) {
      tokens.push_back(MakeToken());
      EXPECT_EQ(stream_->RequestSample(tokens.back()), S_OK);
    }
    return tokens;
  }
  // The next `count` samples, each with the clean-point mark. Delivery
  // happens inside the push or request that completes a pairing, so they
  // are queued already: a missing one fails instead of waiting.
  std::vector<Sample> Take(std::size_t count) {
    std::vector<Sample> out = TakeQueued(count);
    EXPECT_EQ(out.size(), count) << "samples queued";
    out.resize(count);
    for (const Sample &s : out) EXPECT_EQ(s.clean_point, 1u);
    return out;
  }

  // The samples already queued on the stream, at most `limit`.
  std::vector<Sample> TakeQueued(std::size_t limit = SIZE_MAX) {
    std::vector<Sample> out;
    while (out.size() < limit) {
      const std::optional<Event> event = QueuedEvent(stream_);
      if (!event) return out;
      out.push_back(ReadSample(*event));
    }
    return out;
  }

  CComPtr<CComObject<CAudioMediaSource>> source_;
  CComPtr<Producer> producer_;
  CComPtr<IMFPresentationDescriptor> descriptor_;
  CComPtr<IMFMediaStream> stream_;
  LONGLONG start_time_ = -1;
};

// Pushes of the stream's own format, requested before or after: whole
// frames only, at most 4800 a sample, times from the frame counter, the
// discontinuity mark on the sample at 0 only, tokens kept in order.
TEST_F(AudioMediaSource, PushedFramesAnswerRequestsOnTheFrameCounter) {
  struct Case {
    const char *what;
    std::vector<std::size_t> pushes;   // bytes
    std::vector<std::size_t> frames;   // frames of the samples delivered
  };
  const Case cases[] = {
      {"1920 bytes: one 10-ms sample", {1920}, {480}},
      {"one second: ten of 4800", {192000}, {4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800}},
      {"4801 frames: 4800 then 1", {4801 * 4}, {4800, 1}},
      {"a short push gives a short sample", {400, 1920}, {100, 480}},
      {"1922 then 2: the half frame waits", {1922, 2}, {480, 1}},
      {"three bytes, then one, then one frame", {3, 1, 4}, {1, 1}},
  };
  for (const bool requests_first : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (requests_first ? ", requests first" : ", pushes first"));
      Start(start_time_ < 0 ? MENewStream : MEUpdatedStream);
      std::size_t total = 0;
      for (const std::size_t bytes : c.pushes) total += bytes;
      // The pushes cut one run of frames anywhere, half frames included.
      const std::vector<BYTE> all = Frames(total / 4 + 1);
      std::vector<CComPtr<IUnknown>> tokens;
      if (requests_first) tokens = Request(c.frames.size());
      std::size_t offset = 0;
      for (const std::size_t bytes : c.pushes) {
        const std::vector<BYTE> chunk(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                      all.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
        offset += bytes;
        ASSERT_EQ(Push(chunk), S_OK);
      }
      if (!requests_first) tokens = Request(c.frames.size());
      const std::vector<Sample> samples = Take(c.frames.size());
      EXPECT_TRUE(NoEvent(stream_)) << "no more than whole frames";
      std::vector<BYTE> delivered;
      std::size_t position = 0;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].Frames(), c.frames[i]);
        EXPECT_EQ(samples[i].time, static_cast<LONGLONG>(position * 10'000'000 / 48000));
        EXPECT_EQ(samples[i].duration, static_cast<LONGLONG>(c.frames[i] * 10'000'000 / 48000));
        EXPECT_EQ(samples[i].discontinuity, position == 0 ? std::optional<UINT32>(1) : std::nullopt);
        EXPECT_EQ(samples[i].token.p, tokens[i].p);
        position += c.frames[i];
        delivered.insert(delivered.end(), samples[i].bytes.begin(), samples[i].bytes.end());
      }
      EXPECT_EQ(delivered, std::vector<BYTE>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(total / 4 * 4)));
      ASSERT_EQ(source_->Stop(), S_OK);
      EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
      EXPECT_EQ(NextEvent(source_).type, MESourceStopped);
    }
  }
}

TEST_F(AudioMediaSource, AStartPositionIsRoundedUpToAWholeFrame) {
  PROPVARIANT position;
  PropVariantInit(&position);
  position.vt = VT_I8;
  position.hVal = 1'000'001;
  Start(position);
  EXPECT_EQ(start_time_, 1'000'001);
  Request(2);
  ASSERT_EQ(Push(Frames(480)), S_OK);
  ASSERT_EQ(Push(Frames(480)), S_OK);
  const std::vector<Sample> samples = Take(2);
  // Frame 4801 is the first at or after the position.
  EXPECT_EQ(samples[0].time, 1'000'208);
  EXPECT_EQ(samples[0].discontinuity, std::nullopt) << "the mark belongs to time 0 only";
  EXPECT_EQ(samples[1].time, 1'100'208);

  // A later start at VT_EMPTY keeps the last position.
  PropVariantInit(&position);
  Start(position, MEUpdatedStream);
  EXPECT_EQ(start_time_, 1'000'001);
}

// 44.1 kHz through the resampler: 100 ms become 4800 frames at 48 kHz once
// the next format change drains what the converter still holds; a change of
// the tag alone is no change.
TEST_F(AudioMediaSource, AnotherRateGoesThroughTheResamplerAndIsDrainedOnAFormatChange) {
  Start();
  ASSERT_EQ(Format(Pcm(44100)), S_OK);
  Request(4);
  ASSERT_EQ(Push(Constant(4410, 1000, -1000)), S_OK);
  std::vector<Sample> samples = Take(1);
  std::size_t frames = samples[0].Frames();
  EXPECT_GT(frames, 4700u);
  EXPECT_LT(frames, 4800u) << "the converter keeps the last frame until a drain";

  WAVEFORMATEXTENSIBLE extensible = Pcm(44100);
  extensible.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  extensible.Format.cbSize = 22;
  extensible.Samples.wValidBitsPerSample = 16;
  extensible.dwChannelMask = 3;
  extensible.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  ASSERT_EQ(Format(extensible), S_OK);
  EXPECT_TRUE(NoEvent(stream_)) << "the same channels, rate and bits: no drain";

  ASSERT_EQ(Format(Pcm(48000)), S_OK);
  samples.push_back(Take(1)[0]);
  frames += samples[1].Frames();
  // The resampler's count may be a frame off the exact ratio.
  EXPECT_NEAR(static_cast<double>(frames), 4800.0, 1.0);
  EXPECT_EQ(samples[1].time, static_cast<LONGLONG>(samples[0].Frames() * 10'000'000 / 48000));
  for (const Sample &s : samples) {
    EXPECT_EQ(s.bytes, Constant(s.Frames(), 1000, -1000)) << "a constant stays constant";
  }

  // The stream's own format again: bytes as they are, right after.
  const std::vector<BYTE> raw = Frames(480);
  ASSERT_EQ(Push(raw), S_OK);
  const Sample plain = Take(1)[0];
  EXPECT_EQ(plain.bytes, raw);
  EXPECT_EQ(plain.time, static_cast<LONGLONG>(frames * 10'000'000 / 48000));
}

// A format that would divide by zero, overrun the format's room or that the
// resampler cannot take is refused; the format in use, its converter and the
// audio queued stay.
TEST_F(AudioMediaSource, RefusedFormatsKeepTheFormatAndTheQueuedAudio) {
  Start();
  ASSERT_EQ(Format(Pcm(44100)), S_OK);
  ASSERT_EQ(Push(Constant(4410, 500, 500)), S_OK);
  struct Case {
    const char *what;
    WAVEFORMATEXTENSIBLE format;
    HRESULT refusal;
  };
  auto with = [](auto change) {
    WAVEFORMATEXTENSIBLE f = Pcm(32000);
    change(f.Format);
    return f;
  };
  const Case cases[] = {
      {"no channels", with([](WAVEFORMATEX &f) { f.nChannels = 0; }), E_INVALIDARG},
      {"rate 0", with([](WAVEFORMATEX &f) { f.nSamplesPerSec = 0; }), E_INVALIDARG},
      {"block alignment 0", with([](WAVEFORMATEX &f) { f.nBlockAlign = 0; }), E_INVALIDARG},
      {"0 bytes a second", with([](WAVEFORMATEX &f) { f.nAvgBytesPerSec = 0; }), E_INVALIDARG},
      {"23 extra bytes", with([](WAVEFORMATEX &f) { f.cbSize = 23; }), E_INVALIDARG},
      {"24 bits", Pcm(32000, 2, 24), MF_E_INVALIDMEDIATYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Format(c.format), c.refusal);
  }
  EXPECT_EQ(producer_->Sink()->SetFormat(nullptr), E_POINTER);
  EXPECT_EQ(producer_->Sink()->PushData(0, nullptr, 4), E_POINTER);

  // Still 44.1 kHz: more of it, then the drain, gives 200 ms at 48 kHz.
  ASSERT_EQ(Push(Constant(4410, 500, 500)), S_OK);
  ASSERT_EQ(Format(Pcm(48000)), S_OK);
  // Everything is queued by now: the requests are answered at once.
  Request(6);
  std::size_t frames = 0;
  for (const Sample &s : TakeQueued()) {
    frames += s.Frames();
    EXPECT_EQ(s.bytes, Constant(s.Frames(), 500, 500));
  }
  EXPECT_NEAR(static_cast<double>(frames), 9600.0, 1.0);
}

// A pipeline that asks for nothing keeps at most three seconds: each push
// past that drops the oldest whole frames, counts them and answers S_FALSE;
// the requests that come at last get the newest audio on an unbroken frame
// counter.
TEST_F(AudioMediaSource, AStalledPipelineKeepsTheNewestThreeSeconds) {
  CAudioMediaSource::CStream &stream = source_->GetStream();
  constexpr std::size_t kKept = CAudioMediaSource::kMaxQueuedBytes / 4;  // frames
  static_assert(kKept == 3 * 48000);
  Start();
  // Ten seconds in 100-ms pushes, then one frame in two halves.
  std::vector<HRESULT> answers;
  for (std::size_t i = 0; i < 100; ++i) answers.push_back(Push(Frames(4800, i * 4800)));
  const std::vector<BYTE> last = Frames(1, 480000);
  answers.push_back(Push({last.begin(), last.begin() + 2}));
  answers.push_back(Push({last.begin() + 2, last.end()}));
  // Three seconds fit; the first half frame drops a whole one, after which
  // the second half fits again.
  std::vector<HRESULT> expected(102, S_FALSE);
  std::fill(expected.begin(), expected.begin() + 30, S_OK);
  expected.back() = S_OK;
  EXPECT_EQ(answers, expected);
  EXPECT_LE(stream.QueuedBytes(), CAudioMediaSource::kMaxQueuedBytes);
  EXPECT_EQ(stream.DroppedFrames(), 480001 - kKept);

  Request(31);
  const std::vector<Sample> samples = TakeQueued();
  ASSERT_EQ(samples.size(), 31u);
  std::vector<BYTE> delivered;
  std::size_t position = 0;
  for (const Sample &s : samples) {
    EXPECT_EQ(s.time, static_cast<LONGLONG>(position * 10'000'000 / 48000));
    position += s.Frames();
    delivered.insert(delivered.end(), s.bytes.begin(), s.bytes.end());
  }
  EXPECT_EQ(samples[0].discontinuity, std::optional<UINT32>(1));
  EXPECT_EQ(delivered, Frames(kKept, 480001 - kKept));
  EXPECT_EQ(stream.QueuedBytes(), 0u);

  // Through the resampler too: five seconds at 44.1 kHz keep three at 48.
  ASSERT_EQ(Format(Pcm(44100)), S_OK);
  HRESULT answer = S_OK;
  for (int i = 0; i < 50; ++i) answer = Push(Constant(4410, 700, -700));
  EXPECT_EQ(answer, S_FALSE);
  EXPECT_LE(stream.QueuedBytes(), CAudioMediaSource::kMaxQueuedBytes);
  EXPECT_GT(stream.QueuedBytes(), CAudioMediaSource::kMaxQueuedBytes - 4800 * 4);
}

// The source's protocol: requests outside a run are refused on the source's
// event queue, a second start announces the stream again and starts the
// producer again, pause after a start is not implemented, a stop ends the
// stream's samples, and shutdown ends everything once.
TEST_F(AudioMediaSource, StartStopPauseAndShutdownWithTheProducer) {
  DWORD characteristics = 0;
  EXPECT_EQ(source_->GetCharacteristics(&characteristics), S_OK);
  EXPECT_EQ(characteristics, 0x86u);
  EXPECT_EQ(source_->GetCharacteristics(nullptr), E_POINTER);

  // Before the first start.
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  Event refused = NextEvent(source_);
  EXPECT_EQ(refused.type, MEError);
  EXPECT_EQ(refused.status, MF_E_MEDIA_SOURCE_WRONGSTATE);
  ASSERT_EQ(source_->Pause(), S_OK);
  Event paused = NextEvent(source_);
  EXPECT_EQ(paused.type, MESourcePaused);
  EXPECT_EQ(paused.status, S_OK);
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(source_).type, MESourceStopped);
  EXPECT_TRUE(NoEvent(stream_));
  EXPECT_EQ(producer_->starts, 0);

  Start();
  EXPECT_EQ(producer_->starts, 1);
  CComPtr<IMultiplexerProduceAudioSink> sink;
  ASSERT_EQ(stream_->QueryInterface(IMultiplexerProduceAudioSink::iid, reinterpret_cast<void **>(&sink)), S_OK);
  EXPECT_EQ(producer_->Sink().p, sink.p) << "the producer was handed the stream's sink";
  sink.Release();
  CComPtr<IMFStreamDescriptor> stream_descriptor;
  EXPECT_EQ(stream_->GetStreamDescriptor(&stream_descriptor), S_OK);
  EXPECT_TRUE(stream_descriptor);

  // A second start without a stop: queued audio and requests are dropped,
  // the earlier serial queue is given up.
  const DWORD first_queue = source_->GetSerialWorkQueue();
  ASSERT_EQ(Push(Frames(480)), S_OK);
  Start(MEUpdatedStream);
  EXPECT_EQ(producer_->starts, 2);
  EXPECT_EQ(MFLockWorkQueue(first_queue), MF_E_INVALID_WORKQUEUE);
  Request(1);
  EXPECT_TRUE(NoEvent(stream_)) << "the audio before the start is gone";

  ASSERT_EQ(source_->Pause(), S_OK);
  paused = NextEvent(source_);
  EXPECT_EQ(paused.type, MESourcePaused);
  EXPECT_EQ(paused.status, E_NOTIMPL);

  const DWORD queue = source_->GetSerialWorkQueue();
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  const Event stopped = NextEvent(source_);
  EXPECT_EQ(stopped.type, MESourceStopped);
  EXPECT_EQ(stopped.status, S_OK);
  EXPECT_EQ(producer_->stops, 1);
  EXPECT_EQ(source_->GetSerialWorkQueue(), queue) << "a stop keeps its queue";
  // Nothing after the stream stopped: bytes a late producer pushes and
  // requests give no sample.
  ASSERT_EQ(source_->GetStream().PushData(0, Frames(480).data(), 1920), S_OK);
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  refused = NextEvent(source_);
  EXPECT_EQ(refused.status, MF_E_MEDIA_SOURCE_WRONGSTATE);
  EXPECT_TRUE(NoEvent(stream_));

  Start(MEUpdatedStream);
  ASSERT_EQ(source_->Shutdown(), S_OK);
  EXPECT_EQ(producer_->stops, 2) << "shutdown stops the producer";
  EXPECT_EQ(source_->GetSerialWorkQueue(), 0u);
  EXPECT_EQ(MFLockWorkQueue(queue), MF_E_INVALID_WORKQUEUE);
  EXPECT_EQ(source_->Shutdown(), MF_E_SHUTDOWN);
  PROPVARIANT position;
  PropVariantInit(&position);
  CComPtr<IMFMediaEvent> event;
  CComPtr<IMFPresentationDescriptor> descriptor;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Pause(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->CreatePresentationDescriptor(&descriptor), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK) << "reported on a queue no longer there";
  EXPECT_EQ(source_->GetStream().PushData(0, Frames(1).data(), 4), MF_E_SHUTDOWN);
  EXPECT_EQ(producer_->starts, 3);
}

TEST_F(AudioMediaSource, StartRefusalsAndFailuresReportedInTheStartEvent) {
  PROPVARIANT position;
  PropVariantInit(&position);
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), E_INVALIDARG);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, nullptr), E_INVALIDARG);
  const GUID other_format = MF_MT_SUBTYPE;
  EXPECT_EQ(source_->Start(descriptor_, &other_format, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
  position.vt = VT_UI4;
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
  position.vt = VT_I8;
  position.hVal = -1;
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), E_INVALIDARG);
  PropVariantInit(&position);
  EXPECT_EQ(source_->GetSerialWorkQueue(), 0u);

  auto descriptor_of = [](std::vector<std::pair<DWORD, GUID>> streams, bool select) {
    std::vector<std::pair<DWORD, CComPtr<IMFMediaType>>> typed;
    for (const auto &[id, major] : streams) {
      CComPtr<IMFMediaType> type;
      EXPECT_EQ(MFCreateMediaType(&type), S_OK);
      type->SetGUID(MF_MT_MAJOR_TYPE, major);
      typed.emplace_back(id, type);
    }
    return MakePresentationDescriptor(typed, select ? typed.size() : 0);
  };
  struct Case {
    const char *what;
    CComPtr<IMFPresentationDescriptor> descriptor;
    HRESULT status;
  };
  const Case cases[] = {
      {"no stream", descriptor_of({}, true), static_cast<HRESULT>(0xA765031C)},
      {"two streams", descriptor_of({{0, MFMediaType_Audio}, {1, MFMediaType_Audio}}, true),
       static_cast<HRESULT>(0xA765031E)},
      {"none selected", descriptor_of({{0, MFMediaType_Audio}}, false), static_cast<HRESULT>(0xA765031E)},
      {"stream identifier 1", descriptor_of({{1, MFMediaType_Audio}}, true), static_cast<HRESULT>(0xA7650323)},
      {"not audio", descriptor_of({{0, MFMediaType_Video}}, true), static_cast<HRESULT>(0xA76500F0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(source_->Start(c.descriptor, nullptr, &position), S_OK);
    const Event event = NextEvent(source_);
    EXPECT_EQ(event.type, MESourceStarted);
    EXPECT_EQ(event.status, c.status);
    EXPECT_EQ(event.vt, VT_EMPTY);
    EXPECT_TRUE(NoEvent(stream_));
  }
  EXPECT_EQ(producer_->starts, 0);

  // Without a producer no audio can come: the start fails after the stream
  // is announced, and the stream takes no requests.
  source_->SetOwner(nullptr);
  ASSERT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
  EXPECT_EQ(NextEvent(source_).type, MENewStream);
  const Event started = NextEvent(source_);
  EXPECT_EQ(started.type, MESourceStarted);
  EXPECT_EQ(started.status, MF_E_NOT_INITIALIZED);
  EXPECT_TRUE(NoEvent(stream_));
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  EXPECT_EQ(NextEvent(source_).status, MF_E_MEDIA_SOURCE_WRONGSTATE);
}

// The producer pushes 10-ms chunks from its own thread while requests come
// from this one: every frame arrives once, in order, on a gapless time line.
TEST_F(AudioMediaSource, APushingThreadAndRequestsMeetWithoutGaps) {
  Start();
  constexpr std::size_t kChunks = 200;
  CComPtr<IMultiplexerProduceAudioSink> sink = producer_->Sink();
  std::thread pusher([&] {
    for (std::size_t i = 0; i < kChunks; ++i) {
      const std::vector<BYTE> chunk = Frames(480, i * 480);
      EXPECT_EQ(sink->PushData(0, chunk.data(), 1920), S_OK);
    }
  });
  std::size_t frames = 0;
  std::vector<BYTE> delivered;
  while (frames < kChunks * 480) {
    ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
    const Sample s = ReadSample(NextEvent(stream_));
    EXPECT_EQ(s.time, static_cast<LONGLONG>(frames * 10'000'000 / 48000));
    frames += s.Frames();
    delivered.insert(delivered.end(), s.bytes.begin(), s.bytes.end());
  }
  pusher.join();
  EXPECT_EQ(frames, kChunks * 480);
  EXPECT_EQ(delivered, Frames(kChunks * 480));
  sink.Release();
}

}  // namespace audio_source_tests
