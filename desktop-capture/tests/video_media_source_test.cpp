// The video media source: operations on its serial work queue and their
// events, samples matched to requests in order with their tokens, the
// injector held back by three waiting samples until a request makes room,
// and the source after Shutdown. Runs threads (work queues, injectors):
// labelled tsan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/VideoMediaSource.h"
#include "MediaSourceTestSupport.h"
#include "engine_fixture.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

namespace {

using media_source_test::Event;
using media_source_test::MakePresentationDescriptor;
using media_source_test::MakeToken;
using media_source_test::NextEvent;
using media_source_test::NoEvent;

CComPtr<IMFMediaType> MakeType(const GUID &major) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, major);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  return type;
}

CComPtr<IMFSample> MakeSample(UINT32 index) {
  CComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  sample->SetUINT32(MFSampleExtension_SampleIndex, index);
  return sample;
}

PROPVARIANT Empty() {
  PROPVARIANT value;
  PropVariantInit(&value);
  return value;
}

std::vector<std::string> Texts(IMFPrimitiveTelemetry *telemetry) {
  DesktopCapture::CTelemetryTexts list;
  EXPECT_EQ(telemetry->GetTelemetryTexts(&list), S_OK);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < list.GetCount(); ++at) {
    const CStringW &text = list[at];
    std::string narrow;
    for (int i = 0; i < text.GetLength(); ++i) narrow.push_back(static_cast<char>(text.GetString()[i]));
    out.push_back(narrow);
  }
  return out;
}

class VideoMediaSource : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    CComObject<CVideoMediaSource> *source = nullptr;
    ASSERT_EQ(CVideoMediaSource::CreateInstance(&source), S_OK);
    source_ = source;
    source_->SetMediaType(MakeType(MFMediaType_Video));
    ASSERT_EQ(source_->CreatePresentationDescriptor(&descriptor_), S_OK);
    stream_ = static_cast<IMFMediaStream *>(&source_->GetStream());
    ASSERT_EQ(stream_->QueryInterface(uuid_of<IMFPrimitiveTelemetry>(), reinterpret_cast<void **>(&telemetry_)),
              S_OK);
  }
  void TearDown() override {
    (void)source_->Shutdown();
    telemetry_.Release();
    stream_.Release();
    descriptor_.Release();
    source_.Release();
    MFShutdown();
    Engine::TearDown();
  }

  // Starts and takes the start's events; answers whether the stream was new.
  bool StartAndWait() {
    PROPVARIANT position = Empty();
    EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
    const Event stream_event = NextEvent(source_);
    EXPECT_TRUE(stream_event.type == MENewStream || stream_event.type == MEUpdatedStream) << stream_event.type;
    EXPECT_EQ(NextEvent(source_).type, MESourceStarted);
    EXPECT_EQ(NextEvent(stream_).type, MEStreamStarted);
    return stream_event.type == MENewStream;
  }

  // The next MEMediaSample's sample.
  CComPtr<IMFSample> NextSample() {
    const Event event = NextEvent(stream_);
    EXPECT_EQ(event.type, MEMediaSample);
    CComPtr<IMFSample> sample;
    if (event.unknown) event.unknown->QueryInterface(uuid_of<IMFSample>(), reinterpret_cast<void **>(&sample));
    return sample;
  }

  CComPtr<CComObject<CVideoMediaSource>> source_;
  CComPtr<IMFPresentationDescriptor> descriptor_;
  CComPtr<IMFMediaStream> stream_;
  CComPtr<IMFPrimitiveTelemetry> telemetry_;
};

TEST_F(VideoMediaSource, StartReportsTimeZeroAndASecondStartUpdatesTheStreamAndEmptiesBothQueues) {
  DWORD characteristics = 0;
  EXPECT_EQ(source_->GetCharacteristics(&characteristics), S_OK);
  EXPECT_EQ(characteristics, 0x81u);

  // Before the first start nothing is accepted and injected samples are dropped.
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  source_->InjectSample(MakeSample(1));
  EXPECT_TRUE(Texts(telemetry_).empty());

  PROPVARIANT position = Empty();
  position.vt = VT_I8;
  position.hVal = 50'000'000;  // five seconds; a live source starts at 0 anyway
  ASSERT_EQ(source_->Start(descriptor_, &GUID_NULL, &position), S_OK);
  const DWORD first_queue = source_->GetSerialWorkQueue();
  EXPECT_NE(first_queue, 0u);
  const Event new_stream = NextEvent(source_);
  EXPECT_EQ(new_stream.type, MENewStream);
  EXPECT_EQ(new_stream.vt, VT_UNKNOWN);
  CComPtr<IUnknown> stream_identity;
  stream_->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&stream_identity));
  EXPECT_EQ(new_stream.unknown.p, stream_identity.p);
  const Event started = NextEvent(source_);
  EXPECT_EQ(started.type, MESourceStarted);
  EXPECT_EQ(started.status, S_OK);
  EXPECT_EQ(started.vt, VT_I8);
  EXPECT_EQ(started.i8, 0);
  const Event stream_started = NextEvent(stream_);
  EXPECT_EQ(stream_started.type, MEStreamStarted);
  EXPECT_EQ(stream_started.i8, 0);
  CComPtr<IMFStreamDescriptor> stream_descriptor;
  EXPECT_EQ(stream_->GetStreamDescriptor(&stream_descriptor), S_OK);
  EXPECT_TRUE(stream_descriptor);

  // One sample waits; a second start drops it, so the request after it
  // stays pending. The earlier serial queue was given up first.
  source_->InjectSample(MakeSample(7));
  EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 7", "SampleCount 1"}));
  EXPECT_FALSE(StartAndWait()) << "MEUpdatedStream on a second start";
  EXPECT_NE(source_->GetSerialWorkQueue(), first_queue);
  EXPECT_EQ(MFLockWorkQueue(first_queue), MF_E_INVALID_WORKQUEUE);
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 7", "RequestCount 1"}));
  EXPECT_TRUE(NoEvent(stream_));
}

// Requests (R, with a token or without) and injections (S) in a given
// order: samples leave oldest first, one per request, events in request
// order, each sample carrying its request's token.
TEST_F(VideoMediaSource, SamplesGoToRequestsInOrderWithTheirTokens) {
  struct Case {
    const char *steps;  // R: request with a token, r: without, S: inject
  };
  for (const Case &c : {Case{"RRSS"}, Case{"SSRR"}, Case{"RSSR"}, Case{"rSRS"}, Case{"SRrS"}}) {
    SCOPED_TRACE(c.steps);
    StartAndWait();
    std::vector<CComPtr<IUnknown>> tokens;
    std::vector<CComPtr<IMFSample>> samples;
    UINT32 index = 0;
    for (const char *step = c.steps; *step != '\0'; ++step) {
      if (*step == 'S') {
        samples.push_back(MakeSample(index++));
        source_->InjectSample(samples.back());
      } else {
        tokens.push_back(*step == 'R' ? MakeToken() : CComPtr<IUnknown>());
        ASSERT_EQ(stream_->RequestSample(tokens.back()), S_OK);
      }
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      CComPtr<IMFSample> delivered = NextSample();
      EXPECT_EQ(delivered.p, samples[i].p) << "delivery " << i;
      CComPtr<IUnknown> token;
      const HRESULT hr = samples[i]->GetUnknown(MFSampleExtension_Token, uuid_of<IUnknown>(),
                                                reinterpret_cast<void **>(&token));
      if (tokens[i]) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(token.p, tokens[i].p) << "token of request " << i;
      } else {
        EXPECT_EQ(hr, MF_E_ATTRIBUTENOTFOUND) << "no token, no attribute";
      }
    }
    EXPECT_TRUE(NoEvent(stream_));
    EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 1"}));
  }
}

TEST_F(VideoMediaSource, ThreeWaitingSamplesHoldTheInjectorUntilARequestMakesRoom) {
  StartAndWait();
  // Without a time limit only the room event ends the wait (the watchdog
  // turns a wait that never ends into a failure).
  source_->SetRoomWaitLimit(INFINITE);
  std::vector<CComPtr<IMFSample>> samples = {MakeSample(0), MakeSample(1), MakeSample(2)};
  source_->InjectSample(samples[0]);
  source_->InjectSample(samples[1]);
  std::atomic<bool> returned{false};
  std::thread injector([&] {
    source_->InjectSample(samples[2]);
    returned = true;
  });
  // The third sample is queued (and the room event reset) before the
  // injector leaves the lock to wait.
  while (Texts(telemetry_).back() != "SampleCount 3") std::this_thread::yield();
  ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
  injector.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(NextSample().p, samples[0].p);
  EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 2", "SampleCount 2"}));
}

TEST_F(VideoMediaSource, AFullQueueDelaysTheInjectorAtMostTheLimitAndKeepsTheSample) {
  StartAndWait();
  source_->SetRoomWaitLimit(1);
  for (UINT32 i = 0; i < 4; ++i) source_->InjectSample(MakeSample(i));
  EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 3", "SampleCount 4"}));
}

TEST_F(VideoMediaSource, PauseKeepsSamplesFlowingAndStopEndsThemUntilTheNextStart) {
  StartAndWait();
  ASSERT_EQ(source_->Pause(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamPaused);
  EXPECT_EQ(NextEvent(source_).type, MESourcePaused);
  CComPtr<IMFSample> sample = MakeSample(3);
  source_->InjectSample(sample);
  ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
  EXPECT_EQ(NextSample().p, sample.p) << "served while paused";

  source_->InjectSample(MakeSample(4));
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(NextEvent(stream_).type, MEStreamStopped);
  const Event stopped = NextEvent(source_);
  EXPECT_EQ(stopped.type, MESourceStopped);
  EXPECT_EQ(stopped.status, S_OK);
  EXPECT_EQ(source_->GetSerialWorkQueue(), 0u) << "the stop gave its queue back";
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  source_->InjectSample(MakeSample(5));
  EXPECT_EQ(Texts(telemetry_), (std::vector<std::string>{"InjectSampleIndex 4"})) << "queues emptied, 5 dropped";
  // Without a queue, a stop or pause has nothing to run on: refused, and
  // nothing is queued.
  EXPECT_EQ(source_->Stop(), MF_E_INVALIDREQUEST);
  EXPECT_EQ(source_->Pause(), MF_E_INVALIDREQUEST);
  EXPECT_TRUE(NoEvent(source_));
  EXPECT_TRUE(NoEvent(stream_));
  EXPECT_FALSE(StartAndWait());
}

TEST_F(VideoMediaSource, AStopGivesBackOnlyTheQueueItWasPostedTo) {
  StartAndWait();
  ASSERT_EQ(source_->Stop(), S_OK);
  PROPVARIANT position = Empty();
  ASSERT_EQ(source_->Start(descriptor_, nullptr, &position), S_OK);
  const DWORD second_queue = source_->GetSerialWorkQueue();
  // The stop and the second start run on different queues, in either order.
  bool stopped = false, started = false;
  while (!stopped || !started) {
    const Event event = NextEvent(source_);
    EXPECT_EQ(event.status, S_OK);
    stopped = stopped || event.type == MESourceStopped;
    started = started || event.type == MESourceStarted;
  }
  EXPECT_EQ(source_->GetSerialWorkQueue(), second_queue);
  EXPECT_EQ(source_->Stop(), S_OK);
}

TEST_F(VideoMediaSource, StartRefusalsAndDescriptorFailuresReportedThroughMESourceStarted) {
  PROPVARIANT position = Empty();
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), E_INVALIDARG);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, nullptr), E_INVALIDARG);
  const GUID other_format = MF_MT_SUBTYPE;
  EXPECT_EQ(source_->Start(descriptor_, &other_format, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
  position.vt = VT_UI4;
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
  position.vt = VT_EMPTY;
  EXPECT_EQ(source_->GetSerialWorkQueue(), 0u);

  const CComPtr<IMFMediaType> video = MakeType(MFMediaType_Video);
  const CComPtr<IMFMediaType> audio = MakeType(MFMediaType_Audio);
  struct Case {
    const char *what;
    CComPtr<IMFPresentationDescriptor> descriptor;
    HRESULT status;
  };
  const Case cases[] = {
      {"two streams, both selected", MakePresentationDescriptor({{0, video}, {1, video}}, 2),
       static_cast<HRESULT>(0xA7650249)},
      {"two streams, one selected", MakePresentationDescriptor({{0, video}, {1, video}}, 1),
       static_cast<HRESULT>(0xA7650249)},
      {"none selected", [&] {
         auto d = MakePresentationDescriptor({{0, video}}, 1);
         d->DeselectStream(0);
         return d;
       }(), static_cast<HRESULT>(0xA7650249)},
      {"stream identifier 1", MakePresentationDescriptor({{1, video}}, 1), static_cast<HRESULT>(0xA765024F)},
      {"not video", MakePresentationDescriptor({{0, audio}}, 1), static_cast<HRESULT>(0xA765013E)},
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
  // Nothing was activated: the stream still refuses requests.
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
}

TEST_F(VideoMediaSource, TelemetryCounters) {
  UINT32 values[4] = {99, 99, 99, 99};
  UINT32 count = 42;
  EXPECT_FALSE(telemetry_->GetTelemetryCounters(values, 0, &count));
  EXPECT_EQ(count, 42u) << "capacity 0 touches nothing";
  EXPECT_TRUE(telemetry_->GetTelemetryCounters(values, 4, &count));
  EXPECT_EQ(count, 0u);
  StartAndWait();
  source_->InjectSample(MakeSample(12));
  EXPECT_TRUE(telemetry_->GetTelemetryCounters(values, 4, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(values[0], 12u);
  CComPtr<IMFSample> without_index;
  ASSERT_EQ(MFCreateSample(&without_index), S_OK);
  source_->InjectSample(without_index);
  EXPECT_TRUE(telemetry_->GetTelemetryCounters(values, 4, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(VideoMediaSource, CallsAfterShutdown) {
  CComPtr<IMFAttributes> attributes;
  EXPECT_EQ(source_->GetStreamAttributes(1, &attributes), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(source_->GetStreamAttributes(0, &attributes), S_OK);
  attributes.Release();
  EXPECT_EQ(source_->SetD3DManager(nullptr), E_NOTIMPL);
  StartAndWait();
  CComPtr<IMFSample> waiting = MakeSample(1);
  source_->InjectSample(waiting);

  // A reader blocked on the source's events wakes when it shuts down.
  HRESULT reader_result = S_OK;
  std::thread reader([&] {
    CComPtr<IMFMediaEvent> event;
    reader_result = source_->GetEvent(0, &event);
  });
  ASSERT_EQ(source_->Shutdown(), S_OK);
  reader.join();
  EXPECT_EQ(reader_result, MF_E_SHUTDOWN);

  EXPECT_EQ(source_->Shutdown(), MF_E_SHUTDOWN);
  PROPVARIANT position = Empty();
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->QueueEvent(MEError, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Start(descriptor_, nullptr, &position), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Pause(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetSourceAttributes(&attributes), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetStreamAttributes(0, &attributes), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetSerialWorkQueue(), 0u);

  // The waiting sample was let go, and a later one is not kept either
  // (nor is its injector held back).
  EXPECT_EQ(waiting.p->AddRef(), 2u);
  waiting.p->Release();
  CComPtr<IMFSample> late = MakeSample(2);
  for (int i = 0; i < 4; ++i) source_->InjectSample(late);
  EXPECT_EQ(late.p->AddRef(), 2u);
  late.p->Release();
  EXPECT_TRUE(Texts(telemetry_).size() <= 1u);
}

}  // namespace
