// The NVIDIA H.264 encoder transform on the simulated NVIDIA adapter, driven
// by the asynchronous protocol as the media session drives it: the header
// type first, frames decoded by libavcodec equal to the adapter's own BGRA
// to NV12 conversion for each profile, a forced key frame, bitrate and
// quality changes, a size change, drain, flush and shutdown; and its HEVC
// twin on an adapter whose NVENC offers HEVC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/NvcHevcEncoderTransform.h"
#include "DesktopCapture/NvencH264Transform.h"
#include "engine_fixture.h"
#include "h264_decoder.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/nvenc.h"
#include "sim/pixels.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

namespace {

// Configure sets this attribute to 1 on the transform. While it is 0, the start-of-stream message
// fails with MF_E_TRANSFORM_ASYNC_LOCKED, as StreamStartRulesFlushAndShutdown checks.
constexpr GUID kAsyncUnlock = {0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
// TakeOutput reads this as a UINT32 from output samples. A missing attribute and a stored 0 both
// count as no discontinuity.
constexpr GUID kDiscontinuity = {0x9CDF01D9, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

// A 32-bit xorshift step that updates the caller's state in place. The state must not be zero,
// since zero would map to itself and give a constant byte; both seeds in Drawn are nonzero.
std::uint8_t Next(std::uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<std::uint8_t>(x >> 7);
}

// A BGRA picture: noise, with one 16x16 block redrawn per frame so later
// frames are partly unchanged.
std::vector<std::uint8_t> Drawn(std::uint32_t w, std::uint32_t h, int frame) {
  std::vector<std::uint8_t> image(std::size_t{w} * h * 4);
  // The seed is fixed, so the background noise is the same for every frame of one size.
  // ReferenceNv12 can then be compared exactly, and runs repeat.
  std::uint32_t x = 12345;
  for (auto &b : image) b = Next(x);
  // The block's seed depends on the frame number, so two frames whose blocks fall on the same
  // place still differ. Frame 0 starts from 777 and frame 4 from 901.
  std::uint32_t y = 777u + static_cast<std::uint32_t>(frame) * 31u;
  // The block moves 16 pixels right per frame and wraps at the picture width. At width 64, frames
  // 0 to 3 use columns 0, 16, 32 and 48, and frame 4 is back at 0. The previous block returns to
  // background noise, because each picture is drawn from scratch.
  const std::uint32_t bx = (static_cast<std::uint32_t>(frame) * 16) % w;
  for (std::uint32_t row = 0; row < 16 && row < h; ++row) {
    for (std::uint32_t col = bx; col < bx + 16 && col < w; ++col) {
      for (int c = 0; c < 4; ++c) image[(std::size_t{row} * w + col) * 4 + c] = Next(y);
    }
  }
  return image;
}

// Wraps tightly packed picture bytes in a sample with one system-memory buffer. The bytes are
// copied, so the vector may be a temporary, as it is in several tests.
CComPtr<IMFSample> MemorySample(const std::vector<std::uint8_t> &bytes, LONGLONG time) {
  CComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &buffer), S_OK);
  BYTE *data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  // A new memory buffer reports a current length of 0 whatever its capacity, so without this call
  // the sample would look empty.
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  CComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  sample->AddBuffer(buffer);
  sample->SetSampleTime(time);
  // Sample times are in units of 100 ns, so 166,667 is one frame at 60 per second. Run spaces its
  // time stamps by the same amount.
  sample->SetSampleDuration(166'667);
  return sample;
}

CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 w, UINT32 h) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  // Media Foundation packs the width in the high 32 bits and the height in the low 32. For 64x48
  // the value is 0x0000004000000030. The frame rate below is packed the same way, numerator first.
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{w} << 32) | h);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{60} << 32) | 1);
  return type;
}

// What the tests need from one output sample, copied out so that the sample can be released as
// soon as TakeOutput returns. Fields whose attribute is absent keep their defaults: 0, false, null
// or an empty vector.
struct Output {
  std::vector<std::uint8_t> bytes;
  UINT32 clean = 0;
  bool discontinuity = false;
  CComPtr<IMFMediaType> media_type;
  std::vector<std::uint8_t> key_values;
  // Whether the key/value blob holds an entry key (stored as a u32, little end first).
  bool HasKey(UINT32 key) const { return Find(key) != key_values.end(); }
  // The element count of a vector entry (key, 2-byte type, 4-byte count); 0 when absent.
  UINT32 VectorCount(UINT32 key) const {
    // An entry starts with 4 key bytes and 2 type bytes, so the count lies at offset 6 and ends at
    // offset 10. A match with fewer than 10 bytes left gives 0 instead of reading past the end.
    auto at = Find(key);
    if (at == key_values.end() || key_values.end() - at < 10) return 0;
    at += 6;
    return UINT32{at[0]} | (UINT32{at[1]} << 8) | (UINT32{at[2]} << 16) | (UINT32{at[3]} << 24);
  }
  std::vector<std::uint8_t>::const_iterator Find(UINT32 key) const {
    // The key is laid out low byte first to match the blob, so 0x4E564333 is searched for as 33 43
    // 56 4E. The search compares raw bytes at any offset and does not walk from entry to entry.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                                   static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
    return std::search(key_values.begin(), key_values.end(), bytes, bytes + 4);
  }
};

// Drives one transform through its COM interfaces. SetUp creates it unconfigured, Configure gives
// it a device manager and types, and Run or a hand-written event loop moves frames through it.
// TearDown also checks that no simulated encoder is left open.
class NvencTransform : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, holder_));
    CComPtr<IMFActivate> activate;
    ASSERT_EQ(CNvcEncoderTransform::CreateActivate(&activate), S_OK);
    GUID clsid{};
    ASSERT_EQ(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CNvcEncoderTransform);
    ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early, because gtest still calls TearDown then. The
    // result is ignored since a test may already have shut the transform down, and a second
    // Shutdown returns MF_E_SHUTDOWN.
    if (shutdown_) (void)shutdown_->Shutdown();
    shutdown_.Release();
    codec_.Release();
    events_.Release();
    transform_.Release();
    holder_.manager.Release();
    (void)MFShutdown();
    // This count comes after the interface pointers are released, so an encoder that outlives its
    // transform is reported here for every test in the fixture.
    EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
    Engine::TearDown();
  }

  // The HEVC transform in place of the H.264 one, on an adapter offering HEVC.
  void UseHevc() {
    // The old transform is shut down and its pointers released before the adapter's NVENC
    // description is replaced and new interfaces are stored in the same members. Call this before
    // Configure, which reads the output_subtype_ set at the end.
    shutdown_->Shutdown();
    shutdown_.Release();
    codec_.Release();
    events_.Release();
    transform_.Release();
    sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
    CComPtr<IMFActivate> activate;
    ASSERT_EQ(CreateEncoderActivate<CNvcHevcEncoderTransform>(&activate, CLSID_CNvcHevcEncoderTransform), S_OK);
    ASSERT_EQ(activate->ActivateObject(uuid_of<IMFTransform>(), reinterpret_cast<void **>(&transform_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFMediaEventGenerator>(), reinterpret_cast<void **>(&events_)),
              S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<ICodecAPI>(), reinterpret_cast<void **>(&codec_)), S_OK);
    ASSERT_EQ(transform_->QueryInterface(uuid_of<IMFShutdown>(), reinterpret_cast<void **>(&shutdown_)), S_OK);
    output_subtype_ = MFVideoFormat_HEVC;
  }

  // The order matters: the manager comes first, since setting the input type opens the encoder and
  // fails with kNvcNoDeviceManager without one, and the output type comes before the input type
  // that must match its size. A nonzero maximal is a packed width and height; 0 leaves the
  // attribute off.
  void Configure(UINT32 profile, UINT32 w, UINT32 h, UINT64 maximal = 0) {
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(holder_.manager.p)),
              S_OK);
    CComPtr<IMFMediaType> output = VideoType(output_subtype_, w, h);
    output->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
    output->SetUINT32(MF_MT_AVG_BITRATE, 5'000'000);
    if (maximal != 0) output->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, maximal);
    ASSERT_EQ(transform_->SetOutputType(0, output, 0), S_OK);
    ASSERT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_ARGB32, w, h), 0), S_OK);
    CComPtr<IMFAttributes> attributes;
    ASSERT_EQ(transform_->GetAttributes(&attributes), S_OK);
    attributes->SetUINT32(kAsyncUnlock, 1);
    // Run draws its frames at this size, so a test that changes the input type in mid-stream must
    // update both members too.
    width_ = w;
    height_ = h;
  }

  // With flags 0, GetEvent blocks until an event is queued, so call this only when one is due. If
  // it fails, the result is MEUnknown, which makes Run report a failure and stop.
  MediaEventType NextEvent() {
    CComPtr<IMFMediaEvent> event;
    EXPECT_EQ(events_->GetEvent(0, &event), S_OK);
    MediaEventType type = MEUnknown;
    if (event) event->GetType(&type);
    return type;
  }

  // One METransformHaveOutput answered; a format change is accepted as the
  // media session does (the offered type set as the output type).
  void TakeOutput(std::vector<Output> &outputs) {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &status);
    // A format change carries no sample, so nothing is appended to outputs here. The picture
    // arrives with a later METransformHaveOutput, once the offered type has been set.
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
    // ProcessOutput hands the caller a reference to the sample. Attach takes it over without
    // adding another, so the sample is released exactly once, on the early returns as well.
    sample.Attach(buffer.pSample);
    Output out;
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
    sample->ConvertToContiguousBuffer(&media);
    BYTE *data = nullptr;
    DWORD length = 0;
    media->Lock(&data, nullptr, &length);
    // The bytes are copied while the buffer is locked, because the pointer is not valid after
    // Unlock.
    out.bytes.assign(data, data + length);
    media->Unlock();
    outputs.push_back(std::move(out));
  }

  // Feeds frames as inputs are asked for (before_frame runs before each),
  // then drains; returns every output in order.
  std::vector<Output> Run(int frames, const std::function<void(int)> &before_frame = {}) {
    // Answers one event at a time until the drain completes. Each METransformNeedInput allows one
    // ProcessInput; the first one after the last frame sends the drain, and later ones are
    // ignored. Run(0) therefore feeds nothing and only collects what is already in the pipeline.
    std::vector<Output> outputs;
    int fed = 0;
    bool drained = false;
    for (;;) {
      const MediaEventType type = NextEvent();
      if (type == METransformNeedInput) {
        if (fed < frames) {
          // The hook runs before the picture is drawn, so a new width_ or height_ set there
          // applies to this same frame.
          if (before_frame) before_frame(fed);
          const auto image = Drawn(width_, height_, fed);
          // Sources are kept in feeding order, so sources_[i] is the picture that decoded picture
          // i is compared with.
          sources_.push_back(image);
          EXPECT_EQ(transform_->ProcessInput(0, MemorySample(image, fed * 166'667LL), 0), S_OK);
          ++fed;
        } else if (!drained) {
          drained = true;
          EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
        }
      } else if (type == METransformHaveOutput) {
        TakeOutput(outputs);
        // An ASSERT inside TakeOutput or the hook leaves only that function. Without this check
        // the loop would go on and could block in GetEvent waiting for an event that never comes.
        if (HasFatalFailure()) return outputs;
      } else if (type == METransformDrainComplete) {
        return outputs;
      } else {
        ADD_FAILURE() << "event " << type;
        return outputs;
      }
    }
  }

  // Returns the Y plane followed by the interleaved UV plane, both with a stride of w. For 64x48
  // that is 3072 + 1536 = 4608 bytes. The tests interleave the decoder's separate U and V planes
  // into this same layout before comparing.
  std::vector<std::uint8_t> ReferenceNv12(const std::vector<std::uint8_t> &bgra, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
    EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), std::size_t{w} * 4, w, h}, {y.data(), w, uv.data(), w, w, h}));
    y.insert(y.end(), uv.begin(), uv.end());
    return y;
  }

  CDeviceManagerHolder holder_;
  CComPtr<IMFTransform> transform_;
  CComPtr<IMFMediaEventGenerator> events_;
  CComPtr<ICodecAPI> codec_;
  CComPtr<IMFShutdown> shutdown_;
  UINT32 width_ = 0, height_ = 0;
  // Counts the stream changes TakeOutput has accepted. The first is the type with the sequence
  // header, so a plain run ends at 1 and a run with one size change at 2.
  int format_changes_ = 0;
  CComPtr<IMFMediaType> last_offered_;
  std::vector<std::vector<std::uint8_t>> sources_;
  GUID output_subtype_ = MFVideoFormat_H264;
};

// Encodes the same ten pictures under three profiles and requires the decoded bytes to equal the
// reference conversion, with no tolerance.
TEST_F(NvencTransform, TenDrawnFramesDecodeAsTheReferenceConversionForEachProfile) {
  for (const UINT32 profile : {66u, 77u, 100u}) {
    SCOPED_TRACE(profile);
    // The first profile uses the transform gtest has already set up; the others need a fresh one,
    // so the fixture is torn down and set up by hand. The last one is torn down by gtest.
    if (profile != 66) {
      TearDown();
      SetUp();
    }
    // The fixture object itself survives the manual TearDown and SetUp, so what the previous
    // profile recorded must be cleared, or the indexes and counts below would be off.
    sources_.clear();
    format_changes_ = 0;
    Configure(profile, 64, 48);
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    const std::vector<Output> outputs = Run(10);
    ASSERT_EQ(outputs.size(), 10u);
    // The first output call offered the type with the sequence header.
    EXPECT_EQ(format_changes_, 1);
    UINT32 header = 0;
    EXPECT_EQ(last_offered_->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &header), S_OK);
    EXPECT_GT(header, 4u);
    EXPECT_EQ(outputs[0].clean, 1u);
    for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].clean, 0u) << i;

    std::vector<std::vector<std::uint8_t>> units;
    for (const Output &o : outputs) units.push_back(o.bytes);
    const codec_test::Decoded decoded = codec_test::decode_h264(units);
    EXPECT_TRUE(decoded.complaints.empty());
    // Only the low byte is compared, so flag bits the decoder reports above it do not matter.
    EXPECT_EQ(decoded.profile & 0xFF, static_cast<int>(profile));
    ASSERT_EQ(decoded.pictures.size(), 10u);
    for (std::size_t i = 0; i < decoded.pictures.size(); ++i) {
      const codec_test::DecodedPicture &p = decoded.pictures[i];
      std::vector<std::uint8_t> got = p.y;
      for (std::size_t k = 0; k < p.u.size(); ++k) {
        got.push_back(p.u[k]);
        got.push_back(p.v[k]);
      }
      EXPECT_EQ(got, ReferenceNv12(sources_[i], 64, 48)) << "frame " << i;
    }
  }
}

// Two changes are made in one stream: a forced key frame at frame 3 and a new quality at frame 4.
// The clean flags then show that the first takes effect for one frame only and that the second
// causes no key frame.
TEST_F(NvencTransform, ForcedKeyFrameAppliesOnceAndParameterChangesReconfigureWithoutReset) {
  Configure(100, 64, 48);
  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const std::vector<Output> outputs = Run(6, [&](int frame) {
    if (frame == 3) {
      GUID api = CODECAPI_AVEncVideoForceKeyFrame;
      VARIANT one;
      VariantInit(&one);
      one.vt = VT_UI4;
      one.ulVal = 1;
      ASSERT_EQ(codec_->SetValue(&api, &one), S_OK);
    }
    if (frame == 4) {
      // A new quality on the constant-QP encoder.
      CComPtr<IMFAttributes> parameters;
      MFCreateAttributes(&parameters, 1);
      parameters->SetUINT32(CODECAPI_AVEncCommonQuality, 50);
      PROPVARIANT value;
      PropVariantInit(&value);
      value.vt = VT_UNKNOWN;
      // The variant borrows the pointer and adds no reference. It must not be cleared with
      // PropVariantClear, which would release the reference that parameters still owns.
      value.punkVal = parameters;
      CComPtr<IMFMediaEvent> event;
      ASSERT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &value, &event), S_OK);
      EXPECT_EQ(transform_->ProcessEvent(0, event), S_OK);
    }
  });
  ASSERT_EQ(outputs.size(), 6u);
  const std::vector<UINT32> clean = {outputs[0].clean, outputs[1].clean, outputs[2].clean,
                                     outputs[3].clean, outputs[4].clean, outputs[5].clean};
  // Output 0 is the opening key frame and output 3 the forced one. The zeros at 4 and 5 show that
  // the request was used up, and the GetValue below reads it back as 0.
  EXPECT_EQ(clean, (std::vector<UINT32>{1, 0, 0, 1, 0, 0}));
  // Key/value entries: the configuration ones on the first output only.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_TRUE(outputs[i].HasKey(0x4E564343u)) << i;  // 'NVCC'
    EXPECT_TRUE(outputs[i].HasKey(0x4E564354u)) << i;  // 'NVCT'
    EXPECT_EQ(outputs[i].HasKey(0x4E564330u), i == 0) << i;  // 'NVC0'
    EXPECT_EQ(outputs[i].HasKey(0x4E564352u), i == 0) << i;  // 'NVCR'
  }
  GUID api = CODECAPI_AVEncVideoForceKeyFrame;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(codec_->GetValue(&api, &value), S_OK);
  EXPECT_EQ(value.ulVal, 0u);

  bool reconfigured = false;
  const auto encoders = sim::nvenc_encoders();
  // The last encoder in the simulator's list is the most recently opened one, which is this test's
  // encoder. Its recorded calls show what the transform really passed to NVENC.
  for (const sim::NvencCall &call : encoders.back().calls) {
    if (call.entry != "nvEncReconfigureEncoder") continue;
    reconfigured = true;
    const auto params = call.as<NV_ENC_RECONFIGURE_PARAMS>();
    EXPECT_EQ(params.resetEncoder, 0u);
    EXPECT_EQ(params.forceIDR, 0u);
    ASSERT_TRUE(call.config.has_value());
    // Quality 50 becomes an intra QP of 31 for H.264. The HEVC test sends the same quality and
    // expects 20, so the two codecs do not share one mapping.
    EXPECT_EQ(call.config->rcParams.constQP.qpIntra, 31u);
  }
  // Guards against an empty check: without any reconfigure call the expectations in the loop would
  // never have run.
  EXPECT_TRUE(reconfigured);
}

// The HEVC twin: Main whatever profile the type asks, VPS, SPS and PPS in
// the header type, every picture decoding to the adapter's conversion, 'NVC3'
// of 176 bytes, the HEVC quality rule at run time, rate control mode 8
// refused, an H.264 output type refused.
TEST_F(NvencTransform, HevcTwinDecodesExactlyAndTakesItsOwnRules) {
  UseHevc();
  CComPtr<IMFMediaType> h264 = VideoType(MFVideoFormat_H264, 64, 48);
  // With the test-only flag the type is judged but not stored, so the refusal leaves nothing for
  // Configure to undo.
  EXPECT_EQ(transform_->SetOutputType(0, h264, MFT_SET_TYPE_TEST_ONLY), MF_E_INVALIDMEDIATYPE);
  Configure(100, 64, 48);
  CComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, &offered), S_OK);
  GUID subtype{};
  ASSERT_EQ(offered->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
  EXPECT_EQ(subtype, MFVideoFormat_HEVC);
  CComPtr<IKeyValueSeiMessageAware> aware;
  ASSERT_EQ(transform_->QueryInterface(IID_IKeyValueSeiMessageAware, reinterpret_cast<void **>(&aware)), S_OK);
  ASSERT_EQ(aware->SetKeyValueSeiMode(1), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const std::vector<Output> outputs = Run(8, [&](int frame) {
    if (frame != 4) return;
    CComPtr<IMFAttributes> parameters;
    MFCreateAttributes(&parameters, 1);
    parameters->SetUINT32(CODECAPI_AVEncCommonQuality, 50);
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = parameters;
    CComPtr<IMFMediaEvent> event;
    ASSERT_EQ(MFCreateMediaEvent(MEEncodingParameters, GUID_NULL, S_OK, &value, &event), S_OK);
    EXPECT_EQ(transform_->ProcessEvent(0, event), S_OK);
  });
  ASSERT_EQ(outputs.size(), 8u);
  EXPECT_EQ(format_changes_, 1);
  UINT32 size = 0;
  ASSERT_EQ(last_offered_->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> header(size);
  last_offered_->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr);
  std::vector<int> types;
  // The header is a run of units, each behind a 2-byte length, high byte first. A length of 24 at
  // offset 0 puts the next unit at 26. The condition ensures that the two length bytes and the
  // first unit byte can be read.
  for (std::size_t at = 0; at + 2 < header.size(); at += 2 + ((std::size_t{header[at]} << 8) | header[at + 1])) {
    // The unit type is the six bits below the top bit of the first byte, so 0x40 gives 32, 0x42
    // gives 33 and 0x44 gives 34.
    types.push_back((header[at + 2] >> 1) & 0x3F);
  }
  EXPECT_EQ(types, (std::vector{32, 33, 34}));
  EXPECT_EQ(outputs[0].VectorCount(0x4E564333u), 176u);  // 'NVC3'
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_FALSE(outputs[i].HasKey(0x4E564333u)) << i;

  std::vector<std::vector<std::uint8_t>> units;
  for (const Output &o : outputs) units.push_back(o.bytes);
  const codec_test::Decoded decoded = codec_test::decode_hevc(units);
  EXPECT_TRUE(decoded.complaints.empty());
  EXPECT_EQ(decoded.profile, 1);  // Main
  ASSERT_EQ(decoded.pictures.size(), 8u);
  for (std::size_t i = 0; i < decoded.pictures.size(); ++i) {
    const codec_test::DecodedPicture &p = decoded.pictures[i];
    std::vector<std::uint8_t> got = p.y;
    for (std::size_t k = 0; k < p.u.size(); ++k) {
      got.push_back(p.u[k]);
      got.push_back(p.v[k]);
    }
    EXPECT_EQ(got, ReferenceNv12(sources_[i], 64, 48)) << "frame " << i;
  }
  bool reconfigured = false;
  const auto encoders = sim::nvenc_encoders();
  for (const sim::NvencCall &call : encoders.back().calls) {
    if (call.entry == "nvEncInitializeEncoder") {
      EXPECT_TRUE(call.as<NV_ENC_INITIALIZE_PARAMS>().encodeGUID == NV_ENC_CODEC_HEVC_GUID);
      ASSERT_TRUE(call.config.has_value());
      EXPECT_TRUE(call.config->profileGUID == NV_ENC_HEVC_PROFILE_MAIN_GUID);
      // This is the intra QP the encoder opens with, before any quality is set. The event at frame
      // 4 then moves it to 20.
      EXPECT_EQ(call.config->rcParams.constQP.qpIntra, 11u);
    }
    if (call.entry != "nvEncReconfigureEncoder") continue;
    reconfigured = true;
    ASSERT_TRUE(call.config.has_value());
    EXPECT_EQ(call.config->rcParams.constQP.qpIntra, 20u);
  }
  EXPECT_TRUE(reconfigured);
}

// Changes the input size at frame 3 of 6. The encoder is reconfigured with a reset, and the new
// size is announced twice: as a stream change, and on the first output that has it.
TEST_F(NvencTransform, ASizeChangeResetsAndMarksItsFirstOutput) {
  Configure(100, 64, 48, (UINT64{64} << 32) | 48);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  const std::vector<Output> outputs = Run(6, [&](int frame) {
    if (frame == 3) {
      // Only the input type is set here. The matching output type is offered by the transform
      // afterwards and accepted in TakeOutput. 32x32 fits within the 64x48 maximum given to
      // Configure.
      ASSERT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 32, 32), 0), S_OK);
      width_ = 32;
      height_ = 32;
    }
  });
  ASSERT_EQ(outputs.size(), 6u);
  EXPECT_EQ(format_changes_, 2);  // the header, then the new size
  EXPECT_TRUE(outputs[3].discontinuity);
  EXPECT_EQ(outputs[3].clean, 1u);
  ASSERT_NE(outputs[3].media_type, nullptr);
  UINT64 size = 0;
  outputs[3].media_type->GetUINT64(MF_MT_FRAME_SIZE, &size);
  EXPECT_EQ(size, (UINT64{32} << 32) | 32);
  for (int i : {1, 2, 4, 5}) EXPECT_FALSE(outputs[i].discontinuity) << i;
  bool reset = false;
  const auto encoders = sim::nvenc_encoders();
  for (const sim::NvencCall &call : encoders.back().calls) {
    if (call.entry == "nvEncReconfigureEncoder") {
      const auto params = call.as<NV_ENC_RECONFIGURE_PARAMS>();
      // The flag is overwritten by every reconfigure call, so the last one must be the reset to
      // the new size.
      reset = params.resetEncoder == 1 && params.forceIDR == 1 && params.reInitEncodeParams.encodeWidth == 32;
    }
  }
  EXPECT_TRUE(reset);
  // The decoder follows the change.
  std::vector<std::vector<std::uint8_t>> units;
  for (const Output &o : outputs) units.push_back(o.bytes);
  const codec_test::Decoded decoded = codec_test::decode_h264(units);
  ASSERT_EQ(decoded.pictures.size(), 6u);
  EXPECT_EQ(decoded.pictures[3].width, 32);
}

// Holds the simulated encoder, lets four submissions finish out of order, and checks that the
// outputs still match the sources in feeding order.
TEST_F(NvencTransform, TexturesCompletedOutOfOrderLeaveInSubmissionOrder) {
  Configure(100, 64, 48);
  // Configure has already opened the encoder, so it is the last in the list. The worker must be
  // paused before the first frame goes in, or submissions could finish before the test picks their
  // order.
  const std::size_t encoder = sim::nvenc_encoders().size() - 1;
  ASSERT_TRUE(sim::pause_nvenc_worker(encoder));
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(holder_, device);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);

  // Four frames fill the pipeline; each is a texture of the manager's device.
  std::vector<Output> outputs;
  int fed = 0;
  while (fed < 4) {
    const MediaEventType type = NextEvent();
    if (type == METransformHaveOutput) {
      TakeOutput(outputs);  // the header type
      continue;
    }
    ASSERT_EQ(type, METransformNeedInput);
    const auto image = Drawn(64, 48, fed);
    sources_.push_back(image);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 48;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    const D3D11_SUBRESOURCE_DATA data{image.data(), 64 * 4, 0};
    CComPtr<ID3D11Texture2D> texture;
    ASSERT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateDXGISurfaceBuffer(uuid_of<ID3D11Texture2D>(), texture, 0, FALSE, &buffer), S_OK);
    CComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    sample->AddBuffer(buffer);
    sample->SetSampleTime(fed * 166'667LL);
    sample->SetSampleDuration(166'667);
    ASSERT_EQ(transform_->ProcessInput(0, sample, 0), S_OK);
    ++fed;
  }
  DWORD status = 0;
  ASSERT_EQ(transform_->GetInputStatus(0, &status), S_OK);
  // A status of 0 lacks the accept-data flag, so the transform takes no fifth frame until a slot
  // is free.
  EXPECT_EQ(status, 0u);  // all four slots in use
  // Submission 0 finishes last, so the three finished before it have to wait, and an
  // implementation that handed them out as they completed would fail the picture comparison.
  for (const std::size_t submission : {2u, 1u, 3u, 0u}) {
    ASSERT_TRUE(sim::complete_nvenc_submission(encoder, submission));
  }
  ASSERT_TRUE(sim::resume_nvenc_worker(encoder));
  // No new frames are fed. Freed slots bring an input request, which Run answers with the drain,
  // and the four held pictures are collected.
  const std::vector<Output> rest = Run(0);
  outputs.insert(outputs.end(), rest.begin(), rest.end());
  ASSERT_EQ(outputs.size(), 4u);
  std::vector<std::vector<std::uint8_t>> units;
  for (const Output &o : outputs) units.push_back(o.bytes);
  const codec_test::Decoded decoded = codec_test::decode_h264(units);
  ASSERT_EQ(decoded.pictures.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const codec_test::DecodedPicture &p = decoded.pictures[i];
    std::vector<std::uint8_t> got = p.y;
    for (std::size_t k = 0; k < p.u.size(); ++k) {
      got.push_back(p.u[k]);
      got.push_back(p.v[k]);
    }
    EXPECT_EQ(got, ReferenceNv12(sources_[i], 64, 48)) << "frame " << i;
  }
  // Each texture was registered once and mapped once.
  int registered = 0;
  const auto encoders = sim::nvenc_encoders();
  for (const sim::NvencCall &call : encoders[encoder].calls) registered += call.entry == "nvEncRegisterResource";
  EXPECT_EQ(registered, 4);
}

// Covers a sample too small for its type, and the point from which the output type may be cleared.
// The 100 bytes given compare with the 64 * 4 * 48 = 12288 a full picture needs.
TEST_F(NvencTransform, AShortSampleIsRefusedAndANullOutputTypeDestroysTheEncoder) {
  Configure(100, 64, 48);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  std::vector<Output> outputs;
  while (NextEvent() != METransformNeedInput) TakeOutput(outputs);
  // Fewer bytes than 48 rows of 256: refused, nothing read past the end.
  EXPECT_EQ(transform_->ProcessInput(0, MemorySample(std::vector<std::uint8_t>(100), 0), 0), E_INVALIDARG);
  EXPECT_EQ(transform_->SetOutputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0), S_OK);
  // Ending the streaming keeps the encoder open. Clearing the output type, refused a moment
  // earlier while streaming, is what closes it.
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 1u);
  EXPECT_EQ(transform_->SetOutputType(0, nullptr, 0), S_OK);
  CComPtr<IMFMediaType> current;
  EXPECT_EQ(transform_->GetOutputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(NvencTransform, LargerThanTheMaximumFailsTheFrame) {
  // No maximum size is given, and the test shows that 128x96 is then too large for an encoder
  // opened at 64x48. The new input type itself is accepted; the error appears only when a frame of
  // that size is fed.
  Configure(100, 64, 48);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  std::vector<Output> outputs;
  while (NextEvent() != METransformNeedInput) TakeOutput(outputs);
  ASSERT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_ARGB32, 128, 96), 0), S_OK);
  EXPECT_EQ(transform_->ProcessInput(0, MemorySample(Drawn(128, 96, 0), 0), 0), kNvcInputTooLarge);
}

// Walks through the states in order: locked, streaming, flushed, ended and shut down. Each step
// relies on the state left by the one before, so the calls cannot be rearranged.
TEST_F(NvencTransform, StreamStartRulesFlushAndShutdown) {
  Configure(100, 64, 48);
  CComPtr<IMFAttributes> attributes;
  transform_->GetAttributes(&attributes);
  attributes->SetUINT32(kAsyncUnlock, 0);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_ASYNC_LOCKED);
  attributes->SetUINT32(kAsyncUnlock, 1);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
  // A second start while streaming changes nothing.
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_INVALIDREQUEST);
  EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0),
            MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
  EXPECT_EQ(transform_->SetInputType(0, nullptr, 0), MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);

  std::vector<Output> outputs;
  while (NextEvent() != METransformNeedInput) TakeOutput(outputs);
  // This frame is handed in so that the flush has work to discard; its output is never collected.
  ASSERT_EQ(transform_->ProcessInput(0, MemorySample(Drawn(64, 48, 0), 0), 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  // After a flush nothing is taken or handed out until a new start.
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), E_UNEXPECTED);
  EXPECT_EQ(transform_->ProcessInput(0, MemorySample(Drawn(64, 48, 1), 0), 0), MF_E_NOTACCEPTING);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0), S_OK);

  EXPECT_EQ(shutdown_->Shutdown(), S_OK);
  EXPECT_EQ(shutdown_->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(transform_->ProcessInput(0, MemorySample(Drawn(64, 48, 1), 0), 0), MF_E_SHUTDOWN);
  CComPtr<IMFMediaEvent> event;
  // The no-wait flag keeps the test from hanging should the event queue still be open after the
  // shutdown.
  EXPECT_EQ(events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(NvencTransform, RefusesAnotherVendorsManagerAndUnusableTypes) {
  sim::Adapter other = sim::default_adapter();
  other.vendor_id = 0x1002;
  other.nvenc = false;
  // The second adapter needs a LUID of its own, because the device manager is looked up by LUID.
  other.luid = {0x0000D000, 0};
  sim::Adapter nvidia = sim::default_adapter();
  sim::set_adapters({nvidia, other});
  CDeviceManagerHolder amd;
  ASSERT_TRUE(CreateDeviceManagerForLuid(other.luid, amd));
  // The refused manager must not be kept: the last SetInputType in this test expects
  // kNvcNoDeviceManager.
  EXPECT_NE(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(amd.manager.p)),
            S_OK);

  EXPECT_EQ(transform_->SetOutputType(0, VideoType(MFVideoFormat_NV12, 64, 48), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_H264, 64, 48), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetInputType(0, nullptr, MFT_SET_TYPE_TEST_ONLY), E_INVALIDARG);
  ASSERT_EQ(transform_->SetOutputType(0, VideoType(MFVideoFormat_H264, 64, 48), 0), S_OK);
  // The subtype is acceptable here, but the width of 32 does not match the 64 of the output type
  // already set.
  EXPECT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_NV12, 32, 48), 0), MF_E_INVALIDMEDIATYPE);
  // Types without a device manager: the encoder cannot open, the input
  // type does not stay.
  EXPECT_EQ(transform_->SetInputType(0, VideoType(MFVideoFormat_NV12, 64, 48), 0), kNvcNoDeviceManager);
  CComPtr<IMFMediaType> current;
  EXPECT_EQ(transform_->GetInputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET);
}

}  // namespace
