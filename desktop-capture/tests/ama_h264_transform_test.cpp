// The AMD H.264 encoder transform on a simulated AMD adapter, driven by the
// asynchronous protocol as the media session drives it: the header type
// first, texture frames decoded by libavcodec equal to the adapter's BGRA to
// NV12 conversion, the encoder's statuses injected (a full input queue,
// outputs not ready), a forced key frame and key/value entries, a size
// change, drain, flush and leftovers, an abandoned keyed mutex, and the
// refusals of the protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AmaH264Transform.h"
#include "DesktopCapture/AmaHevcEncoderTransform.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MfUtilities.h"
#include "amd_fixture.h"
#include "engine_fixture.h"
#include "gpu_query_fixture.h"
#include "h264_decoder.h"
#include "sim/machine.h"
#include "sim/pixels.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

// Named: the unity build puts this file beside the NVIDIA transform's tests.
namespace ama_transform_test {

constexpr GUID kAsyncUnlock = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
constexpr GUID kDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

std::uint8_t Next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// Noise with one 16x16 block redrawn per frame, so later frames are partly
// unchanged.
std::vector<std::uint8_t> Drawn(std::uint32_t w, std::uint32_t h, int frame) {
  std::vector<std::uint8_t> image(std::size_t{w} * h * 4);
  std::uint32_t x = 12345;
  for (auto &b : image) b = Next(x);
  std::uint32_t y = 777u + static_cast<std::uint32_t>(frame) * 31u;
  const std::uint32_t bx = (static_cast<std::uint32_t>(frame) * 16) % w;
  for (std::uint32_t row = 0; row < 16 && row < h; ++row) {
    for (std::uint32_t col = bx; col < bx + 16 && col < w; ++col) {
      for (int c = 0; c < 4; ++c) image[(std::size_t{row} * w + col) * 4 + c] = Next(y);
    }
  }
  return image;
}

std::vector<std::uint8_t> ReferenceNv12(const std::vector<std::uint8_t> &bgra, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), std::size_t{w} * 4, w, h},
                                {out.data(), w, out.data() + std::size_t{w} * h, w, w, h}));
  return out;
}

std::vector<std::uint8_t> Nv12Of(const codec_test::DecodedPicture &p) {
  std::vector<std::uint8_t> out = p.y;
  for (std::size_t k = 0; k < p.u.size(); ++k) {
    out.push_back(p.u[k]);
    out.push_back(p.v[k]);
  }
  return out;
}

CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 w, UINT32 h) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{w} << 32) | h);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{60} << 32) | 1);
  return type;
}

struct Output {
  std::vector<std::uint8_t> bytes;
  LONGLONG time = 0;
  UINT32 clean = 0;
  bool discontinuity = false;
  CComPtr<IMFMediaType> media_type;
  std::vector<std::uint8_t> key_values;
  bool HasKey(UINT32 key) const {
    // Stored as a u32, little end first, as the record writes it.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                                   static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
    return std::search(key_values.begin(), key_values.end(), bytes, bytes + 4) != key_values.end();
  }
};

class AmaTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // The second adapter is NVIDIA's, yet with the AMD encoder: only the
    // vendor check tells it apart.
    sim::Adapter nvidia = sim::default_adapter();
    nvidia.amf_encoder = true;
    sim::set_adapters({AmdAdapter(), nvidia});
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(AmdAdapter().luid, holder_));
    GetD3D11DeviceFromManager(holder_, device_);
    CComPtr<IMFActivate> activate;
    ASSERT_EQ(CAmaEncoderTransform::CreateActivate(&activate), S_OK);
    GUID clsid{};
    ASSERT_EQ(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CAmaEncoderTransform);
    ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(CLSID_CAmaEncoderTransform, reinterpret_cast<void **>(&object_)), S_OK);
    object_->GetIdentity()->Release();  // the query's reference; transform_ keeps it alive
  }
  void TearDown() override {
    if (shutdown_) {
      EXPECT_EQ(shutdown_->Shutdown(), S_OK);
    }
    shutdown_.Release();
    codec_.Release();
    events_.Release();
    transform_.Release();
    device_.Release();
    holder_.manager.Release();
    (void)MFShutdown();
    EXPECT_EQ(sim::live_amf_object_count(), 0u);
    EXPECT_TRUE(sim::graphics_violations().empty()) << sim::graphics_violations().front();
    Engine::TearDown();
  }

  // The HEVC transform in place of the H.264 one, with the runtime's HEVC
  // component turned on.
  void UseHevc() {
    EXPECT_EQ(shutdown_->Shutdown(), S_OK);
    shutdown_.Release();
    codec_.Release();
    events_.Release();
    transform_.Release();
    sim::AmfEncoderBehaviour behaviour;
    behaviour.hevc = true;
    sim::set_amf_encoder_behaviour(behaviour);
    CComPtr<IMFActivate> activate;
    ASSERT_EQ(CreateEncoderActivate<CAmaHevcEncoderTransform>(&activate, CLSID_CAmaHevcEncoderTransform), S_OK);
    ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
    object_ = nullptr;
    output_subtype_ = MFVideoFormat_HEVC;
  }

  void Configure(UINT32 w, UINT32 h) {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(holder_.manager.p)),
              S_OK);
    CComPtr<IMFMediaType> output = VideoType(output_subtype_, w, h);
    output->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
    ASSERT_EQ(transform_->SetOutputType(0, output, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_ARGB32, w, h), 0), S_OK);
    CComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
    attributes->SetUINT32(kAsyncUnlock, 1);
    width_ = w;
    height_ = h;
  }
  void SetCodecValue(const GUID &key, ULONG value) {
    GUID api = key;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    ASSERT_EQ(codec_->SetValue(&api, &v), S_OK);
  }

  // A texture sample on the encoder's device, 60 frames per second.
  CComPtr<IMFSample> TextureSample(const std::vector<std::uint8_t> &bgra, std::uint32_t w, std::uint32_t h,
                                   LONGLONG time, UINT misc = 0, CComPtr<ID3D11Texture2D> *made = nullptr) {
    const D3D11_TEXTURE2D_DESC desc{w, h, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, misc};
    const D3D11_SUBRESOURCE_DATA data{bgra.data(), w * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device_->CreateTexture2D(&desc, &data, &texture), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, &buffer), S_OK);
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    sample->AddBuffer(buffer);
    sample->SetSampleTime(time);
    sample->SetSampleDuration(166'667);
    if (made != nullptr) *made = texture;
    return sample;
  }

  MediaEventType NextEvent(HRESULT *status = nullptr) {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(events_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) {
      event->GetType(&type);
      if (status != nullptr) event->GetStatus(status);
    }
    return type;
  }

  // One METransformHaveOutput answered; a format change is accepted as the
  // media session does (the offered type set as the output type).
  void TakeOutput(std::vector<Output> &outputs) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      EXPECT_EQ(buffer.dwStatus, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE);
      CComPtr<IMFMediaType> offered;
      ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
      ++format_changes_;
      last_offered_ = offered;
      ASSERT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
      return;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(buffer.pSample, nullptr);
    CComPtr<IMFSample> sample;
    sample.Attach(buffer.pSample);
    Output out;
    sample->GetSampleTime(&out.time);
    sample->GetUINT32(MFSampleExtension_CleanPoint, &out.clean);
    UINT32 discontinuity = 0;
    out.discontinuity = SUCCEEDED(sample->GetUINT32(kDiscontinuity, &discontinuity)) && discontinuity != 0;
    CComPtr<IUnknown> type;
    if (SUCCEEDED(sample->GetUnknown(MFSampleExtension_MediaType, uuid_of<IUnknown>(),
                                     reinterpret_cast<void **>(&type)))) {
      type->QueryInterface(uuid_of<IMFMediaType>(), reinterpret_cast<void **>(&out.media_type));
    }
    UINT32 blob = 0;
    if (SUCCEEDED(sample->GetBlobSize(MFSampleExtension_KeyValueData, &blob))) {
      out.key_values.resize(blob);
      sample->GetBlob(MFSampleExtension_KeyValueData, out.key_values.data(), blob, nullptr);
    }
    CComPtr<IMFMediaBuffer> media;
    ASSERT_EQ(sample->GetBufferByIndex(0, &media), S_OK);
    BYTE *data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(media->Lock(&data, nullptr, &length), S_OK);
    out.bytes.assign(data, data + length);
    media->Unlock();
    outputs.push_back(std::move(out));
  }

  // Feeds frames as inputs are asked for (before_frame runs before each),
  // then drains; returns every output in order.
  std::vector<Output> Run(int frames, const std::function<void(int)> &before_frame = {}) {
    std::vector<Output> outputs;
    int fed = 0;
    bool drained = false;
    for (;;) {
      HRESULT status = S_OK;
      const MediaEventType type = NextEvent(&status);
      if (type == METransformNeedInput) {
        if (fed < frames) {
          if (before_frame) before_frame(fed);
          const auto image = Drawn(width_, height_, fed);
          sources_.push_back(image);
          CComPtr<IMFSample> sample = TextureSample(image, width_, height_, fed * 166'667LL);
          if (decorate_) decorate_(fed, sample);
          EXPECT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
          ++fed;
        } else if (!drained) {
          drained = true;
          EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
        }
      } else if (type == METransformHaveOutput) {
        TakeOutput(outputs);
        if (HasFatalFailure()) return outputs;
      } else if (type == METransformDrainComplete) {
        return outputs;
      } else {
        ADD_FAILURE() << "event " << type << " status 0x" << std::hex << status;
        return outputs;
      }
    }
  }

  void ExpectDecodesAsDrawn(const std::vector<Output> &outputs, std::size_t first = 0) {
    std::vector<std::vector<std::uint8_t>> units;
    for (const Output &o : outputs) units.push_back(o.bytes);
    const codec_test::Decoded decoded = output_subtype_ == MFVideoFormat_HEVC ? codec_test::decode_hevc(units)
                                                                               : codec_test::decode_h264(units);
    EXPECT_TRUE(decoded.complaints.empty()) << decoded.complaints.front();
    ASSERT_EQ(decoded.pictures.size(), sources_.size() - first);
    for (std::size_t i = 0; i < decoded.pictures.size(); ++i) {
      const auto &p = decoded.pictures[i];
      EXPECT_EQ(Nv12Of(p), ReferenceNv12(sources_[first + i], static_cast<std::uint32_t>(p.width),
                                         static_cast<std::uint32_t>(p.height)))
          << "frame " << i;
    }
  }

  CDeviceManagerHolder holder_;
  CComPtr<ID3D11Device> device_;
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> events_;
  CComPtr<ICodecAPI> codec_;
  CComPtr<IMFShutdown> shutdown_;
  CAmaEncoderTransform *object_ = nullptr;
  GUID output_subtype_ = MFVideoFormat_H264;
  UINT32 width_ = 0, height_ = 0;
  int format_changes_ = 0;
  CComPtr<IMFMediaType> last_offered_;
  std::vector<std::vector<std::uint8_t>> sources_;
  std::function<void(int, IMFSample *)> decorate_;  // runs on each frame's sample before it goes in
};

// The start of stream offers the type with the encoder's sequence header
// first; frames follow, the first a clean point, and decode exactly. Key/value
// mode adds 'AMAC' to every output, 'AMAR' to the first and 'AMAQ' to the
// one whose input carried GPU queries; a forced key frame makes an IDR and
// the codec value reads 0 after.
TEST_F(AmaTransform, DrawnFramesDecodeExactly) {
  Configure(64, 48);
  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // Frame 2's queries: the first done (2), the second not yet (1).
  const CComPtr<IGpuQuerySet> queries = MakeGpuQuerySet(device_, 2, 1);
  decorate_ = [&](int frame, IMFSample *sample) {
    if (frame == 2) sample->SetUnknown(MFSampleExtension_GpuQueries, queries);
  };
  const auto outputs = Run(8, [&](int frame) {
    if (frame == 5) SetCodecValue(CODECAPI_AVEncVideoForceKeyFrame, 1);
  });
  ASSERT_EQ(outputs.size(), 8u);
  EXPECT_EQ(format_changes_, 1);
  UINT32 header = 0;
  EXPECT_EQ(last_offered_->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &header), S_OK);
  EXPECT_GT(header, 4u);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].clean, i == 0 || i == 5 ? 1u : 0u) << i;
    EXPECT_EQ(outputs[i].time, static_cast<LONGLONG>(i) * 166'667) << i;
    EXPECT_TRUE(outputs[i].HasKey(0x414D4143u)) << i;          // 'AMAC'
    EXPECT_EQ(outputs[i].HasKey(0x414D4152u), i == 0) << i;    // 'AMAR'
    EXPECT_EQ(outputs[i].HasKey(0x414D4151u), i == 2) << i;    // 'AMAQ'
  }
  // The last entry, after 'AMAC': 'AMAQ', VT_UI1, 0b1001.
  const std::vector<std::uint8_t> tail = {0x51, 0x41, 0x4D, 0x41, VT_UI1, 0, 0x9};
  ASSERT_GE(outputs[2].key_values.size(), tail.size());
  EXPECT_EQ(std::vector<std::uint8_t>(outputs[2].key_values.end() - 7, outputs[2].key_values.end()), tail);
  GUID api = CODECAPI_AVEncVideoForceKeyFrame;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(codec_->GetValue(&api, &value), S_OK);
  EXPECT_EQ(value.ulVal, 0u);
  ExpectDecodesAsDrawn(outputs);
  BSTR text = nullptr;
  CComPtr<IPrimitiveContextText> context;
  ASSERT_EQ(transform_->QueryInterface(IID_IPrimitiveContextText, reinterpret_cast<void **>(&context)), S_OK);
  ASSERT_EQ(context->GetContextText(&text), S_OK);
  EXPECT_EQ(std::u16string(text).rfind(u"FileVersion 1.4.29.0, TimeDateStamp ", 0), 0u);
  SysFreeString(text);
}

// The encoder's statuses as injected: a full input queue leaves the frame
// waiting and the poll submits it later; outputs not ready are polled
// again; a held encoder fills up. Nothing is lost, nothing reordered.
TEST_F(AmaTransform, InjectedInputFullAndRepeat) {
  struct Case {
    const char *name;
    std::function<void(int)> before_frame;
  };
  const Case cases[] = {
      {"input full twice", [](int frame) {
         if (frame == 1) sim::fail_call("AMFComponent::SubmitInput", amf::AMF_INPUT_FULL, 2);
       }},
      {"repeat three times", [](int frame) {
         if (frame == 2) sim::fail_call("AMFComponent::QueryOutput", amf::AMF_REPEAT, 3);
       }},
      {"a queue of one", [](int frame) {
         if (frame == 0) {
           sim::AmfEncoderBehaviour b;
           b.input_capacity = 1;
           sim::set_amf_encoder_behaviour(b);
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sources_.clear();
    Configure(32, 32);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const auto outputs = Run(5, c.before_frame);
    ASSERT_EQ(outputs.size(), 5u);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].time, static_cast<LONGLONG>(i) * 166'667);
    ExpectDecodesAsDrawn(outputs);
  }
  EXPECT_FALSE(LastComponentCalls("SubmitInput").empty());
}

// A new input size while streaming: the next output carries the
// discontinuity and the new type (size and header), comes only after the
// format change is accepted, is a clean point, and decodes at its size.
TEST_F(AmaTransform, SizeChangeWhileStreaming) {
  Configure(32, 32);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const auto before = Run(2);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  // A running stream again, then the size changes between frames.
  format_changes_ = 0;
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const std::size_t first = sources_.size();
  const auto after = Run(3, [&](int frame) {
    if (frame == 1) {
      ASSERT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 48, 32), 0), S_OK);
      width_ = 48;
    }
  });
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(format_changes_, 1);
  EXPECT_FALSE(after[0].discontinuity);
  EXPECT_TRUE(after[1].discontinuity);
  EXPECT_EQ(after[1].clean, 1u);
  ASSERT_TRUE(after[1].media_type);
  UINT64 size = 0;
  EXPECT_EQ(after[1].media_type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  EXPECT_EQ(size, (UINT64{48} << 32) | 32);
  EXPECT_EQ(LastSetting("FrameSize"), (std::int64_t{48} << 32) | 32);
  // Decoded from the new IDR on: the decoder needs the new parameter sets.
  std::vector<Output> tail(after.begin() + 1, after.end());
  ExpectDecodesAsDrawn(tail, first + 1);
}

// The protocol's refusals, and drain, flush and leftovers.
TEST_F(AmaTransform, ProtocolEdges) {
  // Before streaming.
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  CComPtr<IMFDXGIDeviceManager> nvidia;
  {
    CDeviceManagerHolder other;
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, other));
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(other.manager.p)),
              E_INVALIDARG);
  }
  // No device manager is left: the encoder cannot be made.
  CComPtr<IMFMediaType> h264 = VideoType(MFVideoFormat_H264, 32, 32);
  ASSERT_EQ(transform_->SetOutputType(0, h264, 0), S_OK);
  CComPtr<IMFMediaType> none;
  EXPECT_EQ(transform_->GetInputAvailableType(0, 0, &none), static_cast<HRESULT>(0xA7650246));
  ASSERT_EQ(transform_->SetOutputType(0, nullptr, 0), S_OK);
  CComPtr<IMFMediaType> no_types;
  EXPECT_EQ(transform_->GetInputAvailableType(0, 0, &no_types), MF_E_NO_MORE_TYPES);
  Configure(32, 32);
  CComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetInputAvailableType(0, 0, &offered), S_OK);
  GUID subtype{};
  offered->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_EQ(subtype, MFVideoFormat_NV12);
  offered.Release();
  ASSERT_EQ(transform_->GetInputAvailableType(0, 1, &offered), S_OK);
  offered->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_EQ(subtype, MFVideoFormat_ARGB32);
  offered.Release();
  EXPECT_EQ(transform_->GetInputAvailableType(0, 2, &offered), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(transform_->SetOutputType(0, VideoType(MFVideoFormat_H264, 64, 64), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_H264, 32, 32), 0), MF_E_INVALIDMEDIATYPE);
  const auto image = Drawn(32, 32, 0);
  EXPECT_EQ(transform_->ProcessInput(0, TextureSample(image, 32, 32, 0), 0), MF_E_NOTACCEPTING);
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), E_UNEXPECTED);
  CComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
  attributes->SetUINT32(kAsyncUnlock, 0);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_ASYNC_LOCKED);
  attributes->SetUINT32(kAsyncUnlock, 1);

  // Streaming: the header change first, a second start refused.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_INVALIDREQUEST);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0),
            MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(transform_->SetOutputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(NextEvent(), METransformHaveOutput);
  std::vector<Output> outputs;
  TakeOutput(outputs);  // the header change, accepted
  // A second ProcessOutput with nothing announced.
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), E_UNEXPECTED);
  EXPECT_EQ(NextEvent(), METransformNeedInput);
  sim::AmfEncoderBehaviour held;
  held.hold_outputs = true;
  sim::set_amf_encoder_behaviour(held);
  sources_.push_back(image);
  ASSERT_EQ(transform_->ProcessInput(0, TextureSample(image, 32, 32, 0), 0), S_OK);
  EXPECT_EQ(NextEvent(), METransformNeedInput);
  // A flush with a frame inside: nothing more is asked or announced; the
  // frame stays in the queue until the next start of stream drops it.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  EXPECT_EQ(transform_->ProcessInput(0, TextureSample(image, 32, 32, 1), 0), MF_E_NOTACCEPTING);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  EXPECT_EQ(object_->FrameQueueLength(), 1u);
  sim::set_amf_encoder_behaviour({});
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(object_->FrameQueueLength(), 0u);
  // The flushed frame's output went with it: the next frame's output is
  // its own.
  EXPECT_EQ(NextEvent(), METransformNeedInput);
  ASSERT_EQ(transform_->ProcessInput(0, TextureSample(image, 32, 32, 5), 0), S_OK);
  MediaEventType type = MEUnknown;
  while ((type = NextEvent()) != METransformHaveOutput) EXPECT_EQ(type, METransformNeedInput);
  TakeOutput(outputs);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].time, 5);
  // Drain with an empty queue answers at once.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  EXPECT_EQ(NextEvent(), METransformDrainComplete);
  EXPECT_EQ(transform_->ProcessInput(0, TextureSample(image, 32, 32, 2), 0), MF_E_NOTACCEPTING);
}

// An output buffer is the encoder's own memory: IUnknown only, a fixed length.
TEST_F(AmaTransform, OutputBuffersWrapTheEncodersMemory) {
  Configure(32, 32);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  EXPECT_EQ(NextEvent(), METransformHaveOutput);
  std::vector<Output> outputs;
  TakeOutput(outputs);
  EXPECT_EQ(NextEvent(), METransformNeedInput);
  ASSERT_EQ(transform_->ProcessInput(0, TextureSample(Drawn(32, 32, 0), 32, 32, 0), 0), S_OK);
  MediaEventType type = MEUnknown;
  while ((type = NextEvent()) != METransformHaveOutput) EXPECT_EQ(type, METransformNeedInput);
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  ASSERT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), S_OK);
  CComPtr<IMFSample> sample;
  sample.Attach(buffer.pSample);
  CComPtr<IMFMediaBuffer> media;
  ASSERT_EQ(sample->GetBufferByIndex(0, &media), S_OK);
  CComPtr<IMFMediaBuffer> queried;
  EXPECT_EQ(media->QueryInterface(uuid_of<IMFMediaBuffer>(), reinterpret_cast<void **>(&queried)), E_NOINTERFACE);
  DWORD length = 0, max = 0;
  ASSERT_EQ(media->GetCurrentLength(&length), S_OK);
  ASSERT_EQ(media->GetMaxLength(&max), S_OK);
  EXPECT_EQ(length, max);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(media->SetCurrentLength(length), S_OK);
  EXPECT_EQ(media->SetCurrentLength(length - 1), E_ACCESSDENIED);
  EXPECT_EQ(media->Lock(nullptr, nullptr, nullptr), E_POINTER);
  // The buffer outlives the transform and its runtime object.
  ASSERT_EQ(shutdown_->Shutdown(), S_OK);
  shutdown_.Release();
  codec_.Release();
  events_.Release();
  transform_.Release();
  BYTE *data = nullptr;
  ASSERT_EQ(media->Lock(&data, nullptr, nullptr), S_OK);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[3], 1);  // an Annex B start code
  media->Unlock();
}

// A keyed mutex its holder left behind: the frame is encoded all the same,
// with no sync taken and none released.
TEST_F(AmaTransform, AbandonedKeyedMutexStillEncodes) {
  Configure(32, 32);
  const auto image = Drawn(32, 32, 0);
  CComPtr<ID3D11Texture2D> texture;
  auto sample = TextureSample(image, 32, 32, 0, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX, std::addressof(texture));
  {
    // Another device takes the mutex and goes away holding it.
    CDeviceManagerHolder other;
    ASSERT_TRUE(CreateDeviceManagerForLuid(AmdAdapter().luid, other));
    CComPtr<ID3D11Device> device;
    GetD3D11DeviceFromManager(other, device);
    CComPtr<IDXGIResource> resource;
    ASSERT_EQ(texture->QueryInterface(uuid_of<IDXGIResource>(), reinterpret_cast<void **>(&resource)), S_OK);
    HANDLE shared = nullptr;
    ASSERT_EQ(resource->GetSharedHandle(&shared), S_OK);
    CComPtr<ID3D11Texture2D> opened;
    ASSERT_EQ(device->OpenSharedResource(shared, uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&opened)),
              S_OK);
    CComPtr<IDXGIKeyedMutex> mutex;
    ASSERT_EQ(opened->QueryInterface(uuid_of<IDXGIKeyedMutex>(), reinterpret_cast<void **>(&mutex)), S_OK);
    ASSERT_EQ(mutex->AcquireSync(0, 1000), S_OK);
  }
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  std::vector<Output> outputs;
  bool fed = false;
  while (outputs.size() < 1) {
    const MediaEventType type = NextEvent();
    if (type == METransformNeedInput && !fed) {
      fed = true;
      sources_.push_back(image);
      ASSERT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
    } else if (type == METransformHaveOutput) {
      TakeOutput(outputs);
    }
  }
  ExpectDecodesAsDrawn(outputs);
  EXPECT_FALSE(sim::abandoned_texture_accesses().empty());
}

// Bitrate and quality at run time follow the method the encoder runs.
TEST_F(AmaTransform, EncodingParametersAtRunTime) {
  auto event_with = [](const GUID &key, UINT32 value) {
    CComPtr<IMFAttributes> parameters;
    MFCreateAttributes(&parameters, 1);
    parameters->SetUINT32(key, value);
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = parameters;
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &v, &event), S_OK);
    return event;
  };
  EXPECT_EQ(transform_->ProcessEvent(0, event_with(CODECAPI_AVEncCommonQuality, 50)),
            static_cast<HRESULT>(0x80040227));
  SetCodecValue(CODECAPI_AVEncCommonRateControlMode, 0);
  SetCodecValue(CODECAPI_AVEncCommonMeanBitRate, 4'000'000);
  Configure(32, 32);
  EXPECT_EQ(transform_->ProcessEvent(0, event_with(CODECAPI_AVEncCommonMeanBitRate, 8'000'000)), S_OK);
  EXPECT_EQ(LastSetting("TargetBitrate"), 8'000'000);
  EXPECT_EQ(LastSetting("PeakBitrate"), 10'000'000);
  EXPECT_EQ(transform_->ProcessEvent(0, event_with(CODECAPI_AVEncCommonQuality, 50)), MF_E_ATTRIBUTENOTFOUND);
  CComPtr<IMFMediaEvent> other;
  ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, &other), S_OK);
  EXPECT_EQ(transform_->ProcessEvent(0, other), E_NOTIMPL);
  EXPECT_EQ(transform_->ProcessEvent(0, nullptr), E_INVALIDARG);
}

// The HEVC twin: HEVC types only, mixed interlace accepted, frames decoding exactly with only 'AMAC' as its entry,
// and a new bitrate setting "HevcRateControlMethod" again.
TEST_F(AmaTransform, HevcTwinDecodesExactlyAndTakesItsOwnRules) {
  UseHevc();
  EXPECT_EQ(transform_->SetOutputType(0, VideoType(MFVideoFormat_H264, 64, 48), MFT_SET_TYPE_TEST_ONLY),
            MF_E_INVALIDMEDIATYPE);
  SetCodecValue(CODECAPI_AVEncCommonRateControlMode, 0);
  SetCodecValue(CODECAPI_AVEncCommonMeanBitRate, 4'000'000);
  Configure(64, 48);
  CComPtr<IMFMediaType> mixed = VideoType(MFVideoFormat_ARGB32, 64, 48);
  mixed->SetUINT32(MF_MT_INTERLACE_MODE, 7);
  EXPECT_EQ(transform_->SetInputType(0, mixed, MFT_SET_TYPE_TEST_ONLY), S_OK);
  mixed->SetUINT32(MF_MT_INTERLACE_MODE, 3);
  EXPECT_EQ(transform_->SetInputType(0, mixed, MFT_SET_TYPE_TEST_ONLY), MF_E_INVALIDMEDIATYPE);
  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const auto outputs = Run(6, [&](int frame) {
    if (frame == 3) SetCodecValue(CODECAPI_AVEncVideoForceKeyFrame, 1);
  });
  ASSERT_EQ(outputs.size(), 6u);
  EXPECT_EQ(format_changes_, 1);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].clean, i == 0 || i == 3 ? 1u : 0u) << i;
    EXPECT_TRUE(outputs[i].HasKey(0x414D4143u)) << i;   // 'AMAC'
    EXPECT_FALSE(outputs[i].HasKey(0x414D4152u)) << i;  // no 'AMAR'
  }
  ExpectDecodesAsDrawn(outputs);

  CComPtr<IMFAttributes> parameters;
  MFCreateAttributes(&parameters, 1);
  parameters->SetUINT32(CODECAPI_AVEncCommonMeanBitRate, 8'000'000);
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = parameters;
  CComPtr<IMFMediaEvent> event;
  ASSERT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &v, &event), S_OK);
  const std::size_t before = LastComponentSettings().size();
  EXPECT_EQ(transform_->ProcessEvent(0, event), S_OK);
  const auto settings = LastComponentSettings();
  ASSERT_GE(settings.size(), before + 2);
  EXPECT_EQ(settings[before], (AmfSetting{"HevcRateControlMethod", 3, 0}));
  EXPECT_EQ(settings[before + 1], (AmfSetting{"HevcTargetBitrate", 8'000'000, 0}));
  ASSERT_FALSE(sim::amf_components().empty());
  EXPECT_EQ(sim::amf_components().back().id, "AMFVideoEncoderHW_HEVC");
}

}  // namespace ama_transform_test
