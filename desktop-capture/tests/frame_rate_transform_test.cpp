// The frame-rate transform driven as the media session drives it: events
// first, then the calls they allow. The manual clock sits under the
// transform's time source; the real waitable timer only wakes the check,
// and the tests wait for the event a repeat queues, never for time.
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/FrameRateTransform.h"
#include "DesktopCapture/SampleTextures.h"
#include "DesktopCapture/TextureHelpers.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"

using namespace DesktopCapture;

namespace {

constexpr UINT32 kWidth = 64;
constexpr UINT32 kHeight = 32;

class FrameRateTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::set_manual_clock(true);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, manager_));
    GetD3D11DeviceFromManager(manager_, device_);
    CComObject<CFrameRateTransform> *made = nullptr;
    ASSERT_EQ(CFrameRateTransform::CreateInstance(&made), S_OK);
    object_ = made;
    transform_ = static_cast<IMFTransform *>(made);
    generator_ = CComQIPtr<IMFMediaEventGenerator>(transform_);
    control_ = CComQIPtr<IFrameRateTransform>(transform_);
    ASSERT_TRUE(generator_ && control_);
  }
  void TearDown() override {
    if (transform_) {
      CComQIPtr<IMFShutdown> shutdown(transform_);
      shutdown->Shutdown();
    }
    control_.Release();
    generator_.Release();
    transform_.Release();
    object_.Release();
    device_.Release();
    manager_.manager.Release();
    sim::wait_media_queues_idle();  // work items still holding the transform
    MFShutdown();
    const auto violations = sim::graphics_violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    Engine::TearDown();
  }

  static CComPtr<IMFMediaType> Type(UINT32 numerator, UINT32 denominator, UINT32 width = kWidth,
                                    UINT32 height = kHeight) {
    CComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
    if (numerator != 0) type->SetUINT64(MF_MT_FRAME_RATE, (static_cast<UINT64>(numerator) << 32) | denominator);
    return type;
  }

  // Types, the device manager (unless `manager` is false), the start of
  // stream and its first request.
  void Start(UINT32 numerator, UINT32 denominator, bool manager = true) {
    if (manager) {
      ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                           reinterpret_cast<ULONG_PTR>(manager_.manager.p)),
                S_OK);
    }
    ASSERT_EQ(transform_->SetInputType(0, Type(numerator, denominator), 0), S_OK);
    ASSERT_EQ(transform_->SetOutputType(0, Type(numerator, denominator), 0), S_OK);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    ASSERT_EQ(Next(), METransformNeedInput);
  }

  // The next event, waiting for it.
  MediaEventType Next() {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(generator_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    return type;
  }
  // Events queued so far, without waiting.
  std::vector<MediaEventType> Queued() {
    std::vector<MediaEventType> events;
    for (;;) {
      CComPtr<IMFMediaEvent> event;
      if (generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK) break;
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      events.push_back(type);
    }
    return events;
  }

  CComPtr<ID3D11Texture2D> Texture(UINT misc = 0) {
    const D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                    0, 0, misc};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    return texture;
  }
  static CComPtr<IMFSample> Frame(ID3D11Texture2D *texture, LONGLONG time = 4'242) {
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    sample->SetSampleTime(time);
    sample->SetSampleDuration(1);
    return sample;
  }
  // ProcessInput and the events its work item queues, up to its request.
  std::vector<MediaEventType> Input(IMFSample *sample) {
    EXPECT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
    std::vector<MediaEventType> events;
    do {
      events.push_back(Next());
    } while (events.back() != METransformNeedInput && events.back() != MEError && events.size() < 8);
    return events;
  }
  CComPtr<IMFSample> Output(HRESULT expected = S_OK) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), expected);
    CComPtr<IMFSample> sample;
    sample.Attach(buffer.pSample);
    return sample;
  }
  static LONGLONG TimeOf(IMFSample *sample) {
    LONGLONG time = -1;
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    return time;
  }
  static LONGLONG DurationOf(IMFSample *sample) {
    LONGLONG duration = -1;
    EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
    return duration;
  }
  static UINT32 RepeatOf(IMFSample *sample) {
    UINT32 kind = 99;
    EXPECT_EQ(sample->GetUINT32(MFSampleExtension_RepeatedFrame, &kind), S_OK);
    return kind;
  }
  static CComPtr<ID3D11Texture2D> TextureOf(IMFSample *sample) {
    CComPtr<ID3D11Texture2D> texture;
    GetSampleTexture(sample, texture);
    return texture;
  }

  CDeviceManagerHolder manager_;
  CComPtr<ID3D11Device> device_;
  CComPtr<CComObject<CFrameRateTransform>> object_;
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> generator_;
  CComPtr<IFrameRateTransform> control_;
};

using Events = std::vector<MediaEventType>;
constexpr MediaEventType kHave = METransformHaveOutput;
constexpr MediaEventType kNeed = METransformNeedInput;

TEST_F(FrameRateTransform, FramesTakeGridTimesAndANewFrameReplacesAWaitingOne) {
  object_->DisableTimer();
  Start(30'000, 1'001);
  const auto texture = Texture();
  CComPtr<IMFSample> a = Frame(texture, 123'456'789), b = Frame(texture), c = Frame(texture);

  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  // B comes while A still waits: it takes A's place and time, no event.
  EXPECT_EQ(Input(b), (Events{kNeed}));
  CComPtr<IMFSample> out = Output();
  EXPECT_EQ(out, b);
  EXPECT_EQ(TimeOf(out), 0);
  EXPECT_EQ(DurationOf(out), 333'666);
  EXPECT_EQ(RepeatOf(out), 0u);
  EXPECT_EQ(Output(E_UNEXPECTED), nullptr);  // A was dropped: nothing else announced

  EXPECT_EQ(Input(c), (Events{kHave, kNeed}));
  out = Output();
  EXPECT_EQ(out, c);
  EXPECT_EQ(TimeOf(out), 333'666);
  EXPECT_EQ(DurationOf(out), 333'667);  // grid steps differ by the truncation

  // Passing through, both frames are queued.
  ASSERT_EQ(control_->SetPassThrough(1), S_OK);
  CComPtr<IMFSample> d = Frame(texture), e = Frame(texture);
  EXPECT_EQ(Input(d), (Events{kHave, kNeed}));
  EXPECT_EQ(Input(e), (Events{kHave, kNeed}));
  EXPECT_EQ(TimeOf(Output()), 667'333);
  EXPECT_EQ(TimeOf(Output()), 1'001'000);
}

TEST_F(FrameRateTransform, ATypeChangeIsAnnouncedBeforeItsFirstFrame) {
  object_->DisableTimer();
  Start(60, 1);
  const auto texture = Texture();
  CComPtr<IMFSample> a = Frame(texture);
  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  EXPECT_EQ(Output(), a);
  const CComPtr<IMFMediaType> changed = Type(50, 1);
  ASSERT_EQ(transform_->SetInputType(0, changed, 0), S_OK);
  CComPtr<IMFSample> b = Frame(texture);
  // The changed frame never replaces: it follows its announcement.
  EXPECT_EQ(Input(b), (Events{kHave, kHave, kNeed}));
  EXPECT_EQ(Output(MF_E_TRANSFORM_STREAM_CHANGE), nullptr);
  CComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
  BOOL same = FALSE;
  EXPECT_EQ(offered->Compare(changed, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_TRUE(same);
  ASSERT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
  CComPtr<IMFSample> out = Output();
  EXPECT_EQ(out, b);
  EXPECT_EQ(TimeOf(out), 166'666);  // the grid goes on at the start's rate
}

TEST_F(FrameRateTransform, TheTimerRepeatsTheLastFrameFromOneAndAHalfPeriodsOn) {
  ASSERT_EQ(control_->SetPassThrough(0), S_OK);
  ASSERT_EQ(static_cast<IKeyValueSeiMessageAware *>(object_.p)->SetKeyValueSeiMode(2), S_OK);
  Start(30, 1);
  const auto texture = Texture();
  CComPtr<IMFSample> a = Frame(texture);
  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  EXPECT_EQ(Output(), a);

  // 1.5 periods on (at 10 MHz), the next tick repeats A at the next grid
  // time; each later period gives one more.
  sim::advance_counter(500'000);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Next(), kHave);
    CComPtr<IMFSample> repeat = Output();
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(RepeatOf(repeat), 1u);
    EXPECT_EQ(TimeOf(repeat), i == 1 ? 333'333 : 666'666);
    EXPECT_EQ(TextureOf(repeat), texture);
    UINT32 clean = 0;
    EXPECT_EQ(repeat->GetUINT32(MFSampleExtension_CleanPoint, &clean), S_OK);
    EXPECT_EQ(clean, 1u);
    CComPtr<IMFSample> source;
    EXPECT_EQ(repeat->GetUnknown(MFSampleExtension_SourceSample, uuid_of<IMFSample>(),
                                 reinterpret_cast<void **>(&source)),
              S_OK);
    EXPECT_EQ(source, a);
    UINT32 size = 0;
    EXPECT_EQ(repeat->GetBlobSize(MFSampleExtension_KeyValueData, &size), S_OK);
    EXPECT_GT(size, 0u);
    if (i == 1) sim::advance_counter(333'334);
  }

  // Far ahead: one repeat per tick, 60 at most between two new frames.
  sim::advance_counter(1'000'000'000);
  for (int i = 3; i <= 60; ++i) {
    EXPECT_EQ(Next(), kHave) << i;
    CComPtr<IMFSample> repeat = Output();
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(TimeOf(repeat), FrameGridTime(static_cast<UINT64>(i), 30, 1)) << i;
  }
  // A new frame resets the count. Passing through, it cannot replace a
  // waiting output: a 61st repeat would show as one more event and output.
  ASSERT_EQ(control_->SetPassThrough(1), S_OK);
  CComPtr<IMFSample> b = Frame(texture);
  EXPECT_EQ(Input(b), (Events{kHave, kNeed}));
  CComPtr<IMFSample> out = Output();
  EXPECT_EQ(out, b);
  EXPECT_EQ(RepeatOf(out), 0u);
  EXPECT_EQ(TimeOf(out), FrameGridTime(61, 30, 1));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(FrameRateTransform, AKeyedMutexFrameNoSampleShowsFallsBackToTheBlankFrame) {
  object_->DisableTimer();
  Start(30, 1);
  // The frame is the capture device's shared texture, seen on our device.
  CComPtr<ID3D11Device> capture;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &capture,
                              nullptr, nullptr),
            S_OK);
  const D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0,
                                  0, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
  CComPtr<ID3D11Texture2D> owner;
  ASSERT_EQ(capture->CreateTexture2D(&desc, nullptr, &owner), S_OK);
  const CComPtr<ID3D11Texture2D> view = OpenSharedTexture(owner, device_);
  CComPtr<IDXGIKeyedMutex> owner_mutex;
  QueryKeyedMutex(owner_mutex, owner);

  CComPtr<IMFSample> a = Frame(view);
  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  // Handed out and held downstream: repeatable although the capture side
  // holds the mutex.
  CComPtr<IMFSample> shown = Output();
  ASSERT_EQ(owner_mutex->AcquireSync(0, 0), S_OK);
  ASSERT_EQ(control_->RepeatLastFrame(), S_OK);
  EXPECT_EQ(Queued(), (Events{kHave}));
  CComPtr<IMFSample> repeat = Output();
  EXPECT_EQ(RepeatOf(repeat), 1u);
  EXPECT_EQ(TextureOf(repeat), view);

  // A new frame on that texture that no handed-out sample shows yet (it
  // still waits): the blank frame goes instead, after it.
  CComPtr<IMFSample> b = Frame(view);
  EXPECT_EQ(Input(b), (Events{kHave, kNeed}));
  ASSERT_EQ(control_->RepeatLastFrame(), S_OK);
  EXPECT_EQ(Queued(), (Events{kHave}));
  EXPECT_EQ(Output(), b);
  repeat = Output();
  EXPECT_EQ(RepeatOf(repeat), 2u);
  const auto blank = TextureOf(repeat);
  ASSERT_NE(blank, nullptr);
  EXPECT_NE(blank, view);
  D3D11_TEXTURE2D_DESC blank_desc{};
  blank->GetDesc(&blank_desc);
  EXPECT_EQ(blank_desc.Width, kWidth);
  EXPECT_EQ(blank_desc.Height, kHeight);
  EXPECT_EQ(blank_desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(blank_desc.BindFlags, static_cast<UINT>(D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET));
  CComPtr<IUnknown> source;
  EXPECT_NE(repeat->GetUnknown(MFSampleExtension_SourceSample, uuid_of<IUnknown>(), reinterpret_cast<void **>(&source)),
            S_OK);
  // The last frame is forgotten: the next repeat is blank at once.
  ASSERT_EQ(control_->RepeatLastFrame(), S_OK);
  EXPECT_EQ(RepeatOf(Output()), 2u);
  ASSERT_EQ(owner_mutex->ReleaseSync(0), S_OK);
}

TEST_F(FrameRateTransform, WithoutADeviceManagerAnUnusableFrameIsNotRepeated) {
  object_->DisableTimer();
  Start(30, 1, false);
  CComPtr<ID3D11Device> capture;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &capture,
                              nullptr, nullptr),
            S_OK);
  const D3D11_TEXTURE2D_DESC desc{kWidth, kHeight, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0,
                                  0, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX};
  CComPtr<ID3D11Texture2D> owner;
  ASSERT_EQ(capture->CreateTexture2D(&desc, nullptr, &owner), S_OK);
  const CComPtr<ID3D11Texture2D> view = OpenSharedTexture(owner, device_);
  CComPtr<IDXGIKeyedMutex> owner_mutex;
  QueryKeyedMutex(owner_mutex, owner);
  CComPtr<IMFSample> a = Frame(view);
  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  ASSERT_EQ(owner_mutex->AcquireSync(0, 0), S_OK);
  ASSERT_EQ(control_->RepeatLastFrame(), S_OK);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Output(), a);
  ASSERT_EQ(owner_mutex->ReleaseSync(0), S_OK);
}

TEST_F(FrameRateTransform, TheMultiplexerRepeatsOnlyWithTheTimerDisabledAndAtMost30Times) {
  // With the timer on, the request does nothing.
  Start(30, 1);
  const auto texture = Texture();
  CComPtr<IMFSample> a = Frame(texture);
  EXPECT_EQ(Input(a), (Events{kHave, kNeed}));
  EXPECT_EQ(Output(), a);
  object_->RepeatLastFrameOnRequest();
  EXPECT_TRUE(Queued().empty());
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);

  object_->DisableTimer();
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(Next(), kNeed);
  object_->RepeatLastFrameOnRequest();  // nothing before a first frame
  EXPECT_TRUE(Queued().empty());
  CComPtr<IMFSample> b = Frame(texture);
  EXPECT_EQ(Input(b), (Events{kHave, kNeed}));
  EXPECT_EQ(TimeOf(Output()), 0);  // the grid starts again
  for (int i = 0; i < 31; ++i) object_->RepeatLastFrameOnRequest();
  EXPECT_EQ(Queued(), Events(30, kHave));
  for (int i = 1; i <= 30; ++i) {
    CComPtr<IMFSample> repeat = Output();
    EXPECT_EQ(TimeOf(repeat), FrameGridTime(static_cast<UINT64>(i), 30, 1));
  }
  // A new frame allows 30 more.
  CComPtr<IMFSample> c = Frame(texture);
  EXPECT_EQ(Input(c), (Events{kHave, kNeed}));
  Output();
  object_->RepeatLastFrameOnRequest();
  EXPECT_EQ(Queued(), (Events{kHave}));
  Output();
}

TEST_F(FrameRateTransform, TypeRulesAndAStartWithoutFrameRate) {
  // Subtype and size must agree; the frame rate need not.
  ASSERT_EQ(transform_->SetInputType(0, Type(30, 1), 0), S_OK);
  EXPECT_EQ(transform_->SetOutputType(0, Type(30, 1, kWidth, kHeight + 2), MFT_SET_TYPE_TEST_ONLY),
            MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(transform_->SetOutputType(0, Type(25, 1), 0), S_OK);
  EXPECT_EQ(transform_->SetInputType(0, Type(30, 1, kWidth + 2, kHeight), 0), MF_E_INVALIDMEDIATYPE);

  const struct {
    UINT32 numerator, denominator;
  } bad[] = {{0, 0}, {0, 1}, {30, 0}};
  for (const auto &c : bad) {
    CComPtr<IMFMediaType> type = Type(30, 1);
    if (c.numerator == 0 && c.denominator == 0) {
      type->DeleteItem(MF_MT_FRAME_RATE);
    } else {
      type->SetUINT64(MF_MT_FRAME_RATE, (static_cast<UINT64>(c.numerator) << 32) | c.denominator);
    }
    ASSERT_EQ(transform_->SetInputType(0, type, 0), S_OK);
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), kFrameRateMissing);
    // The failed start ran the end of stream: no request is open.
    CComPtr<IMFSample> sample = Frame(Texture());
    EXPECT_EQ(transform_->ProcessInput(0, sample, 0), MF_E_NOTACCEPTING);
  }
}

}  // namespace
