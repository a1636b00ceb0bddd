// The audio output loopback source over the simulated endpoint: its start,
// stop and shutdown protocol, and the time line of its samples (captured
// packets, silence, discontinuities, drift, removal). The manual counter
// drives the packets and the readings; the source's timer is real and only
// wakes its compose passes, so each test moves the counter only once every
// request it waits for is answered. Compose passes run on work-queue
// threads: labelled tsan.
#include <string>
#include <vector>

#include "DesktopCapture/AudioOutputLoopback.h"
#include "MediaSourceTestSupport.h"
#include "engine_fixture.h"
#include "win/com/oleauto.h"
#include "win/kernel32/time.h"

using namespace DesktopCapture;

// Named: the unity build puts it beside the video source's test.
namespace loopback_tests {

using media_source_test::Event;
using media_source_test::MakeToken;
using media_source_test::NextEvent;
using media_source_test::ReadSample;
using media_source_test::Sample;

constexpr LONGLONG kPeriod = 100'000;

std::vector<std::uint8_t> Pcm(std::size_t bytes, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(first + i * 7);
  return out;
}

class Loopback : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    sim::set_manual_clock(true);
    id_ = sim::default_render_endpoint_id();
    ASSERT_FALSE(id_.empty());
  }
  void TearDown() override {
    if (source_) (void)source_->Shutdown();
    stream_.Release();
    descriptor_.Release();
    source_.Release();
    sim::wait_media_queues_idle();
    MFShutdown();
    Engine::TearDown();
  }

  CComPtr<IMMDevice> Endpoint() {
    CComPtr<IMMDeviceEnumerator> enumerator;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid,
                               reinterpret_cast<void **>(&enumerator)),
              S_OK);
    CComPtr<IMMDevice> device;
    const std::u16string wide(id_.begin(), id_.end());
    EXPECT_EQ(enumerator->GetDevice(wide.c_str(), &device), S_OK);
    return device;
  }

  // A source through the activation object, with its descriptor.
  void MakeSource(IMMDevice *endpoint) {
    CComObject<CAudioOutputLoopback::CActivate> *activate = nullptr;
    ASSERT_EQ(CAudioOutputLoopback::CActivate::CreateInstance(&activate), S_OK);
    CComPtr<IMFActivate> hold(activate);
    activate->Context().endpoint = endpoint;
    ASSERT_EQ(hold->ActivateObject(IMFMediaSource::iid, reinterpret_cast<void **>(&source_)), S_OK);
    ASSERT_EQ(source_->CreatePresentationDescriptor(&descriptor_), S_OK);
  }

  // Starts and takes the start's events on the source and the stream.
  void Start(MediaEventType stream_event = MENewStream) {
    PROPVARIANT position;
    PropVariantInit(&position);
    ASSERT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
    const Event announced = NextEvent(source_);
    ASSERT_EQ(announced.type, stream_event);
    if (!stream_) {
      ASSERT_EQ(announced.unknown->QueryInterface(IMFMediaStream::iid, reinterpret_cast<void **>(&stream_)), S_OK);
    }
    const Event started = NextEvent(source_);
    EXPECT_EQ(started.type, MESourceStarted);
    EXPECT_EQ(started.status, S_OK);
    EXPECT_EQ(NextEvent(stream_).type, MEStreamStarted);
    const Event tick = NextEvent(stream_);
    EXPECT_EQ(tick.type, MEStreamTick);
    EXPECT_EQ(tick.vt, VT_I8);
    EXPECT_EQ(tick.i8, 0);
  }

  // A start whose device set-up fails: it still succeeds, and the stream
  // reports the failure before its start events.
  void StartFailingDevice(HRESULT failure) {
    PROPVARIANT position;
    PropVariantInit(&position);
    ASSERT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
    const Event announced = NextEvent(source_);
    ASSERT_EQ(announced.type, MENewStream);
    ASSERT_EQ(announced.unknown->QueryInterface(IMFMediaStream::iid, reinterpret_cast<void **>(&stream_)), S_OK);
    EXPECT_EQ(NextEvent(source_).status, S_OK);
    const Event reported = NextEvent(stream_);
    EXPECT_EQ(reported.type, MENonFatalError);
    EXPECT_EQ(reported.status, failure);
    EXPECT_EQ(NextEvent(stream_).type, MEStreamStarted);
    EXPECT_EQ(NextEvent(stream_).type, MEStreamTick);
  }

  void StartDefault() {
    MakeSource(Endpoint());
    Start();
  }

  // Requests `count` samples and waits for them, in order.
  std::vector<Sample> Take(std::size_t count) {
    std::vector<CComPtr<IUnknown>> tokens;
    for (std::size_t i = 0; i < count; ++i) {
      tokens.push_back(MakeToken());
      EXPECT_EQ(stream_->RequestSample(tokens.back()), S_OK);
    }
    std::vector<Sample> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(ReadSample(NextEvent(stream_)));
      EXPECT_EQ(out.back().token.p, tokens[i].p) << "sample " << i;
      EXPECT_EQ(out.back().clean_point, 1u);
    }
    return out;
  }

  std::string id_;
  CComPtr<IMFMediaSource> source_;
  CComPtr<IMFPresentationDescriptor> descriptor_;
  CComPtr<IMFMediaStream> stream_;
};

struct Expected {
  LONGLONG time;
  LONGLONG duration;
  std::optional<UINT32> discontinuity;
  bool silence;
};

void ExpectSamples(const std::vector<Sample> &samples, const std::vector<Expected> &expected, int line) {
  ASSERT_EQ(samples.size(), expected.size()) << "line " << line;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].time, expected[i].time) << "line " << line << ", sample " << i;
    EXPECT_EQ(samples[i].duration, expected[i].duration) << "line " << line << ", sample " << i;
    EXPECT_EQ(samples[i].discontinuity, expected[i].discontinuity) << "line " << line << ", sample " << i;
    EXPECT_EQ(samples[i].silence, expected[i].silence) << "line " << line << ", sample " << i;
  }
}

TEST_F(Loopback, CapturedPacketsFollowTheDevicePosition) {
  StartDefault();
  const auto sound = Pcm(3 * 480 * 8);
  sim::mark_audio_discontinuity(id_);
  sim::play_audio(id_, sound);
  sim::advance_counter(3 * kPeriod);
  const auto samples = Take(3);
  ExpectSamples(samples, {{0, kPeriod, 1u, false}, {kPeriod, kPeriod, {}, false}, {2 * kPeriod, kPeriod, {}, false}},
                __LINE__);
  // The bytes as played, one period each.
  std::vector<BYTE> joined;
  for (const auto &s : samples) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
  EXPECT_EQ(joined, sound);
}

TEST_F(Loopback, PacketsOf441FramesAt44kHzLastAPeriod) {
  sim::set_audio_mix_format(id_, {44100, 2, 16, false});
  MakeSource(Endpoint());
  Start();
  // An unmarked first packet starts the time line too.
  sim::play_audio(id_, Pcm(2 * 441 * 4));
  sim::advance_counter(2 * kPeriod);
  const auto samples = Take(2);
  ExpectSamples(samples, {{0, kPeriod, {}, false}, {kPeriod, kPeriod, {}, false}}, __LINE__);
  EXPECT_EQ(samples[0].bytes.size(), 441u * 4);
}

TEST_F(Loopback, AMarkedGapOf4MsPastTheDurationMovesThePacket) {
  StartDefault();
  sim::mark_audio_discontinuity(id_);
  sim::play_audio(id_, Pcm(3 * 480 * 8));
  sim::advance_counter(kPeriod);
  // Captured 4 ms late, and marked: kept 4 ms apart. Then 3.9999 ms: not.
  sim::mark_audio_discontinuity(id_);
  sim::shift_audio_qpc(id_, 40'000);
  sim::advance_counter(kPeriod);
  sim::mark_audio_discontinuity(id_);
  sim::shift_audio_qpc(id_, 39'999);
  sim::advance_counter(kPeriod);
  ExpectSamples(Take(3), {{0, kPeriod, 1u, false}, {140'000, kPeriod, 1u, false}, {240'000, kPeriod, 1u, false}},
                __LINE__);
}

TEST_F(Loopback, ASecondOfDriftResynchronisesAndMarksTheNextPacket) {
  StartDefault();
  sim::mark_audio_discontinuity(id_);
  sim::play_audio(id_, Pcm(4 * 480 * 8));
  sim::advance_counter(kPeriod);
  // The second packet's capture time reads a second (and its period) early.
  sim::shift_audio_qpc(id_, -10'100'000);
  sim::advance_counter(kPeriod);
  sim::shift_audio_qpc(id_, 10'100'000);
  sim::advance_counter(2 * kPeriod);
  // Dropped; the time line restarts 25 ms past the elapsed wall time (none
  // here: the readings stood still), shifted by how late the next packet was
  // read, and that packet carries the mark.
  ExpectSamples(Take(3), {{0, kPeriod, 1u, false}, {450'000, kPeriod, 1u, false}, {550'000, kPeriod, {}, false}},
                __LINE__);
}

// A pipeline a second and a half behind the device that then asks one
// sample at a time, slower than the device plays: the resynchronisation
// drops the stale packets in the pass that finds them, so the captured sound
// comes back at once, marked, and goes on in order. (Dropping one stale
// packet a pass while silence answered the request kept the stream silent
// for as long as the sound played.) Each request's first pass runs before
// the counter moves on, and silence is due by then.
TEST_F(Loopback, ACaptureFarBehindComesBackInThePassOfItsResync) {
  StartDefault();
  sim::mark_audio_discontinuity(id_);
  // Packet k's bytes start at k, so each sample tells which packet it was.
  std::vector<std::uint8_t> pcm;
  for (int k = 0; k < 250; ++k) {
    const auto packet = Pcm(480 * 8, static_cast<std::uint8_t>(k));
    pcm.insert(pcm.end(), packet.begin(), packet.end());
  }
  sim::play_audio(id_, pcm);
  sim::advance_counter(kPeriod);
  ASSERT_EQ(Take(1)[0].bytes.at(0), 0);
  sim::advance_counter(150 * kPeriod);
  std::vector<Sample> after;
  for (int i = 0; i < 20; ++i) {
    const CComPtr<IUnknown> token = MakeToken();
    ASSERT_EQ(stream_->RequestSample(token), S_OK);
    sim::wait_media_queues_idle();
    sim::advance_counter(2 * kPeriod);
    after.push_back(ReadSample(NextEvent(stream_)));
  }
  // The newest packet when the resync came (the one that ended as the
  // counter reached 151 periods), then the next ones.
  EXPECT_EQ(after[0].discontinuity, 1u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(after[i].silence);
    ASSERT_FALSE(after[i].bytes.empty());
    EXPECT_EQ(after[i].bytes[0], static_cast<BYTE>(150 + i));
    if (i > 0) {
      EXPECT_EQ(after[i].time, after[i - 1].time + kPeriod);
    }
  }
}

TEST_F(Loopback, SilenceComesOnlyAfterTwoDryPeriods) {
  StartDefault();
  // Dry for just under two periods: the request stays open until the stop
  // discards it (no silent sample before MEStreamStopped).
  ASSERT_EQ(stream_->RequestSample(MakeToken()), S_OK);
  sim::advance_counter(2 * kPeriod - 1);
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  EXPECT_EQ(NextEvent(source_).type, MESourceStopped);
  Start(MEUpdatedStream);
  // Two dry periods since the start: marked silence at 0.
  sim::advance_counter(1);
  const auto silence = Take(1);
  ExpectSamples(silence, {{0, kPeriod, 1u, true}}, __LINE__);
  EXPECT_EQ(silence[0].bytes, std::vector<BYTE>(480 * 8, 0));
  // The packet after it fits after the silence sent and is marked (captured
  // one period after the last silence's reading); two dry periods later,
  // silence continues after the packet.
  sim::play_audio(id_, Pcm(480 * 8));
  sim::advance_counter(kPeriod);
  ExpectSamples(Take(1), {{2 * kPeriod, kPeriod, 1u, false}}, __LINE__);
  sim::advance_counter(2 * kPeriod);
  ExpectSamples(Take(1), {{3 * kPeriod, kPeriod, 0u, true}}, __LINE__);
}

TEST_F(Loopback, DryFromTheStartOrEmptyPacketsGiveMarkedSilenceAtZero) {
  StartDefault();
  sim::make_empty_audio_packets(id_, 1);
  sim::play_audio(id_, Pcm(480 * 8));
  sim::advance_counter(2 * kPeriod);
  const auto samples = Take(1);
  ExpectSamples(samples, {{0, kPeriod, 1u, true}}, __LINE__);
  EXPECT_EQ(samples[0].bytes.size(), 3840u);
}

TEST_F(Loopback, RemovalReportsOnceThenSilence) {
  StartDefault();
  sim::mark_audio_discontinuity(id_);
  sim::play_audio(id_, Pcm(480 * 8));
  sim::advance_counter(kPeriod);
  ExpectSamples(Take(1), {{0, kPeriod, 1u, false}}, __LINE__);
  ASSERT_TRUE(sim::remove_audio_endpoint(id_));
  sim::advance_counter(2 * kPeriod);
  CComPtr<IUnknown> first = MakeToken();
  ASSERT_EQ(stream_->RequestSample(first), S_OK);
  const Event failure = NextEvent(stream_);
  EXPECT_EQ(failure.type, MENonFatalError);
  EXPECT_EQ(failure.status, AUDCLNT_E_DEVICE_INVALIDATED);
  ExpectSamples({ReadSample(NextEvent(stream_))}, {{kPeriod, kPeriod, 0u, true}}, __LINE__);
  sim::advance_counter(kPeriod);
  // No second report: the next event is the next silence.
  ExpectSamples(Take(1), {{2 * kPeriod, kPeriod, 0u, true}}, __LINE__);
}

TEST_F(Loopback, AnEndpointGoneBeforeActivationOffersTheDefaultFormat) {
  CComPtr<IMMDevice> endpoint = Endpoint();
  ASSERT_TRUE(sim::remove_audio_endpoint(id_));
  MakeSource(endpoint);
  BOOL selected = FALSE;
  CComPtr<IMFStreamDescriptor> stream;
  ASSERT_EQ(descriptor_->GetStreamDescriptorByIndex(0, &selected, &stream), S_OK);
  EXPECT_TRUE(selected);
  UINT32 status = 0;
  EXPECT_EQ(stream->GetUINT32(MF_SD_LOOPBACK_ENDPOINT_STATUS, &status), S_OK);
  EXPECT_EQ(static_cast<HRESULT>(status), AUDCLNT_E_DEVICE_INVALIDATED);
  CComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(stream->GetMediaTypeHandler(&handler), S_OK);
  CComPtr<IMFMediaType> type;
  ASSERT_EQ(handler->GetCurrentMediaType(&type), S_OK);
  GUID subtype = GUID_NULL;
  UINT32 rate = 0;
  UINT32 channels = 0;
  UINT32 block = 0;
  type->GetGUID(MF_MT_SUBTYPE, &subtype);
  type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
  type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
  type->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block);
  EXPECT_TRUE(subtype == MFAudioFormat_Float);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(block, 8u);

  // The start succeeds, the stream reports the failure, then silence (its
  // period never read: the usual one).
  StartFailingDevice(AUDCLNT_E_DEVICE_INVALIDATED);
  sim::advance_counter(2 * kPeriod);
  const auto samples = Take(1);
  ExpectSamples(samples, {{0, kPeriod, 1u, true}}, __LINE__);
  EXPECT_EQ(samples[0].bytes.size(), 3840u);
}

TEST_F(Loopback, AFormatTheDeviceRefusesLeavesSilenceOnly) {
  MakeSource(Endpoint());
  // The mix changed after the descriptor was made: Initialize refuses it.
  sim::set_audio_mix_format(id_, {44100, 2, 32, true});
  StartFailingDevice(AUDCLNT_E_UNSUPPORTED_FORMAT);
  sim::play_audio(id_, Pcm(2 * 441 * 8));
  sim::advance_counter(2 * kPeriod);
  const auto samples = Take(1);
  ExpectSamples(samples, {{0, kPeriod, 1u, true}}, __LINE__);
  EXPECT_EQ(samples[0].bytes.size(), 3840u);  // the descriptor's 48 kHz
  EXPECT_EQ(sim::live_audio_client_count(), 0u);
}

TEST_F(Loopback, RequestsAndCallsOutsideARunAreRefused) {
  MakeSource(Endpoint());
  PROPVARIANT position;
  PropVariantInit(&position);
  PROPVARIANT wrong_position;
  PropVariantInit(&wrong_position);
  wrong_position.vt = VT_UI4;
  const GUID other_format = {0x1, 0x2, 0x3, {0x4, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), E_INVALIDARG);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(source_->Start(descriptor_, &other_format, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &wrong_position), MF_E_UNSUPPORTED_TIME_FORMAT);
  EXPECT_EQ(source_->Pause(), E_NOTIMPL);

  // Descriptors the start refuses, each reported in MESourceStarted.
  CComPtr<IMFPresentationDescriptor> deselected;
  ASSERT_EQ(descriptor_->Clone(&deselected), S_OK);
  ASSERT_EQ(deselected->DeselectStream(0), S_OK);
  auto own = [](DWORD id, const GUID &major) {
    CComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, major);
    IMFMediaType *types[] = {type.p};
    CComPtr<IMFStreamDescriptor> stream;
    EXPECT_EQ(MFCreateStreamDescriptor(id, 1, types, &stream), S_OK);
    CComPtr<IMFMediaTypeHandler> handler;
    stream->GetMediaTypeHandler(&handler);
    handler->SetCurrentMediaType(type);
    IMFStreamDescriptor *streams[] = {stream.p};
    CComPtr<IMFPresentationDescriptor> out;
    EXPECT_EQ(MFCreatePresentationDescriptor(1, streams, &out), S_OK);
    out->SelectStream(0);
    return out;
  };
  struct Case {
    CComPtr<IMFPresentationDescriptor> descriptor;
    HRESULT status;
  };
  const Case cases[] = {
      {deselected, CAudioOutputLoopback::kNotOneSelectedStream},
      {own(1, MFMediaType_Audio), CAudioOutputLoopback::kWrongStreamIdentifier},
      {own(0, MFMediaType_Video), CAudioOutputLoopback::kNotAudio},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(source_->Start(c.descriptor, nullptr, &position), S_OK);
    const Event started = NextEvent(source_);
    EXPECT_EQ(started.type, MESourceStarted);
    EXPECT_EQ(started.status, c.status);
  }
  EXPECT_EQ(sim::live_audio_client_count(), 0u);  // no device opened by a refused start
}

// A stop finds no serial queue before the first start and after a stop:
// it is a stop all the same, reported as one, and leaves the source stopped
// and holding no queue.
TEST_F(Loopback, AStopWithoutAQueueIsReportedAsStopped) {
  MakeSource(Endpoint());
  auto *source = static_cast<CAudioOutputLoopback::CMediaSource *>(source_.p);
  auto stopped = [&] {
    ASSERT_EQ(source_->Stop(), S_OK);
    const Event event = NextEvent(source_);
    EXPECT_EQ(event.type, MESourceStopped);
    EXPECT_EQ(event.status, S_OK);
    EXPECT_EQ(source->GetSerialWorkQueue(), 0u) << "the stop gave its queue back";
  };
  ASSERT_NO_FATAL_FAILURE(stopped());  // never started: nothing is opened
  EXPECT_EQ(sim::live_audio_client_count(), 0u);
  Start();
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  EXPECT_EQ(NextEvent(source_).type, MESourceStopped);
  ASSERT_EQ(source->GetSerialWorkQueue(), 0u);
  ASSERT_NO_FATAL_FAILURE(stopped());  // the stream, started once, reports its stop too
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  Start(MEUpdatedStream);
}

TEST_F(Loopback, StopRestartAndShutdown) {
  StartDefault();
  EXPECT_EQ(sim::live_audio_client_count(), 1u);
  // A pending request is discarded by the stop, its token released.
  CComPtr<IUnknown> token = MakeToken();
  ASSERT_EQ(stream_->RequestSample(token), S_OK);
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  EXPECT_EQ(NextEvent(source_).type, MESourceStopped);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  token.p->AddRef();
  EXPECT_EQ(token.p->Release(), 1u);

  // Sound while stopped: nothing is delivered; a second start announces the
  // same stream as updated, keeps the device, and its first sample comes
  // after the start's events.
  sim::mark_audio_discontinuity(id_);
  sim::play_audio(id_, Pcm(480 * 8));
  sim::advance_counter(kPeriod);
  Start(MEUpdatedStream);
  EXPECT_EQ(sim::live_audio_client_count(), 1u);
  EXPECT_EQ(Take(1).size(), 1u);

  // A start without a stop between keeps a single serial queue going.
  Start(MEUpdatedStream);

  EXPECT_EQ(source_->Shutdown(), S_OK);
  EXPECT_EQ(source_->Shutdown(), MF_E_SHUTDOWN);
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_SHUTDOWN);
  PROPVARIANT position;
  PropVariantInit(&position);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), MF_E_SHUTDOWN);
  EXPECT_EQ(sim::live_audio_client_count(), 0u);
}

}  // namespace loopback_tests
