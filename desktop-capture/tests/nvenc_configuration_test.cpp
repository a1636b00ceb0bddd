// How the NVIDIA H.264 and HEVC encoders configure NVENC, read back from the
// simulated runtime's parameter log: QP, GOP, rate control and VBV, profiles,
// frame sizes; the sequence header blob, bitrate changes, the property
// mapping and the open failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EncoderSupport.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/NvcHevcEncoderTransform.h"
#include "DesktopCapture/NvencConfiguration.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/nvenc.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

namespace {

// Opens the encoder core to the tests: media types and work queue are put straight into its
// protected members, and session, first-output flag and scaler state can be read back. The face
// selects the codec, H.264 unless a test passes the HEVC one.
class TestCore : public CNvcEncoderCore {
 public:
  TestCore(CCodecApiStore &values, CComPtr<IMFDXGIDeviceManager> &manager, const CNvcCodecFace &face = kNvcH264Face)
      : CNvcEncoderCore(values, manager, face) {}
  void SetTypes(IMFMediaType *input, IMFMediaType *output) {
    m_inputType = input;
    m_outputType = output;
  }
  void SetAttributes(IMFAttributes *attributes) { m_attributes = attributes; }
  // A queue set here makes the core count as streaming, and OpenSession then refuses to run.
  void SetWorkQueue(DWORD queue) { m_workQueue = queue; }
  Nvc::CEncodeSession &Session() { return m_session; }
  bool FirstOutput() const { return m_firstOutput; }
  // Empty as long as the scaler has no configured bitrate, which stays so for the HEVC face even
  // with constant bitrate.
  std::optional<UINT> ScalerBitrate() const { return m_bitrateScaler.ConfiguredBitrate(); }
};

// Media Foundation packs a size or ratio into one 64-bit value, first part in the upper half. The
// operand is widened before the shift because shifting a 32-bit value by 32 is undefined. The VBV
// figures in the tables depend on the default rate of 60/1.
CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height, UINT32 num = 60, UINT32 den = 1) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{num} << 32) | den);
  return type;
}

VARIANT UInt32(ULONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// Holds what a core is built from: the device manager, the codec value store and the two media
// types. A core reads the store when it initialises, not when it is constructed, so values set in
// between still count, and the store must outlive the core.
class NvencConfiguration : public Engine {
 public:  // the table's setup steps reach the fixture
  void SetUp() override {
    Engine::SetUp();
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, holder_));
    // A second reference to the same manager, in the form the core's constructor takes. TearDown
    // has to release both before the engine goes down.
    manager_ = holder_.manager;
    input_ = VideoType(MFVideoFormat_NV12, 1280, 720);
    output_ = VideoType(MFVideoFormat_H264, 1280, 720);
  }
  void TearDown() override {
    input_.Release();
    output_.Release();
    manager_.Release();
    holder_.manager.Release();
    Engine::TearDown();
  }
  void Set(const GUID &api, ULONG value) {
    // A failed ASSERT leaves only this helper, so the calling test is marked as failed but runs
    // on.
    VARIANT v = UInt32(value);
    ASSERT_EQ(store_->SetValue(&api, &v), S_OK);
  }
  // The adapter's encoder offers one preset, now with rate control 8.
  static void UseMode8Preset() {
    // Changes a copy of the adapter's offer and installs it again. It has to run after sim::reset
    // and before the core initialises, because that is when the preset's rate control is picked
    // up.
    sim::NvencAdapter offer = sim::nvenc_adapter(0);
    offer.presets.at(0).rate_control = NV_ENC_PARAMS_RC_2_PASS_QUALITY;
    sim::set_nvenc_adapter(0, offer);
  }
  // The last initialisation the runtime saw.
  static sim::NvencCall LastInitialize() {
    const auto calls = sim::nvenc_encoders().back().calls;
    // Searches from the end, since other calls may follow the initialisation in the log. It looks
    // at the newest encoder only.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->entry == "nvEncInitializeEncoder") return *it;
    }
    ADD_FAILURE() << "no initialisation";
    return {};
  }

  CDeviceManagerHolder holder_;
  CComPtr<IMFDXGIDeviceManager> manager_;
  std::unique_ptr<CCodecApiStore> store_ = std::make_unique<CCodecApiStore>();
  CComPtr<IMFMediaType> input_, output_;
};

TEST_F(NvencConfiguration, ConfigurationTable) {
  // One row of the table: setup changes the store, the output type or the simulator before a core
  // exists, and check sees the parameters and configuration that the runtime logged.
  struct Case {
    const char *name;
    std::function<void(NvencConfiguration &)> setup;
    std::function<void(const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &)> check;
  };
  const Case cases[] = {
      {"constant QP 24 by default, GOP 30",
       [](NvencConfiguration &) {},
       [](const NV_ENC_INITIALIZE_PARAMS &init, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
         // 24 is also what MapQualityToQp gives for quality 70, as its own test below shows.
         EXPECT_EQ(c.rcParams.constQP.qpInterP, 24u);
         EXPECT_EQ(c.rcParams.constQP.qpInterB, 24u);
         EXPECT_EQ(c.rcParams.constQP.qpIntra, 24u);
         EXPECT_EQ(c.gopLength, 30u);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.idrPeriod, 30u);
         EXPECT_EQ(c.profileGUID, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID);
         // An interval of 1 means that no B frames are produced.
         EXPECT_EQ(c.frameIntervalP, 1);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.outputAUD, 1u);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.repeatSPSPPS, 1u);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.useConstrainedIntraPred, 1u);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.maxNumRefFrames, 1u);
         // 1 is 4:2:0 in the H.264 standard, which matches the NV12 input.
         EXPECT_EQ(c.encodeCodecConfig.h264Config.chromaFormatIDC, 1u);
         EXPECT_EQ(init.version, 0xF0050006u);
         EXPECT_EQ(init.encodeGUID, NV_ENC_CODEC_H264_GUID);
         EXPECT_EQ(init.presetGUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID);
         EXPECT_EQ(init.encodeWidth, 1280u);
         // Without a maximal frame size on the type, the maximum equals the encoded size.
         EXPECT_EQ(init.maxEncodeHeight, 720u);
         EXPECT_EQ(init.frameRateNum, 60u);
         EXPECT_EQ(init.enableEncodeAsync, 1u);
         EXPECT_EQ(init.enablePTD, 1u);
       }},
      {"quality 50 gives QP 31",
       [](NvencConfiguration &t) {
         // Mode 3 is the quality mode; the quality value is turned into one constant QP by
         // MapQualityToQp.
         t.Set(CODECAPI_AVEncCommonRateControlMode, 3);
         t.Set(CODECAPI_AVEncCommonQuality, 50);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) { EXPECT_EQ(c.rcParams.constQP.qpIntra, 31u); }},
      {"top bit of the GOP size: infinite",
       [](NvencConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFF); },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         // All bits set is the runtime's value for an endless GOP. The IDR period has to follow
         // it, or periodic IDR frames would still break up the stream.
         EXPECT_EQ(c.gopLength, 0xFFFFFFFFu);
         EXPECT_EQ(c.encodeCodecConfig.h264Config.idrPeriod, 0xFFFFFFFFu);
       }},
      {"CBR on a constant-bitrate preset sets the average only",
       [](NvencConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
         // Low latency is switched on here to show that it adds no VBV size when the preset itself
         // uses constant bitrate.
         t.Set(CODECAPI_AVLowLatencyMode, 1);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
         EXPECT_EQ(c.rcParams.averageBitRate, 10'000'000u);
         EXPECT_EQ(c.rcParams.maxBitRate, 0u);
         EXPECT_EQ(c.rcParams.vbvBufferSize, 0u);
       }},
      {"CBR on a mode-8 preset: peak 125 %, no VBV without low latency",
       [](NvencConfiguration &t) {
         t.UseMode8Preset();
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_2_PASS_QUALITY);
         // The default peak is 125 % of the mean: 10,000,000 * 125 / 100 = 12,500,000.
         EXPECT_EQ(c.rcParams.maxBitRate, 12'500'000u);
         EXPECT_EQ(c.rcParams.vbvBufferSize, 0u);
       }},
      {"CBR on a mode-8 preset with low latency at 60/1: VBV 110 % of a frame",
       [](NvencConfiguration &t) {
         t.UseMode8Preset();
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
         t.Set(CODECAPI_AVLowLatencyMode, 1);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.maxBitRate, 12'500'000u);
         // One frame at 60/1 is 10,000,000 / 60 = 166,666.67 bits, and 110 % of that is
         // 183,333.33, cut to 183,333. Cutting the frame to 166,666 first would give 183,332, so
         // the order of the arithmetic matters.
         EXPECT_EQ(c.rcParams.vbvBufferSize, 183'333u);
       }},
      {"relative values replace the defaults",
       [](NvencConfiguration &t) {
         t.UseMode8Preset();
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         // No mean bitrate is put in the store, so the average comes from the output type.
         t.output_->SetUINT32(MF_MT_AVG_BITRATE, 6'000'000);
         t.Set(CODECAPI_RelativeMaximalBitrate, 150);
         t.Set(CODECAPI_RelativeVbvBufferSize, 200);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.averageBitRate, 6'000'000u);
         // Peak is 6,000,000 * 150 / 100 = 9,000,000. A frame is 6,000,000 / 60 = 100,000 bits,
         // and 200 % gives the VBV of 200,000. The explicit relative value is enough; low latency
         // is not set.
         EXPECT_EQ(c.rcParams.maxBitRate, 9'000'000u);
         EXPECT_EQ(c.rcParams.vbvBufferSize, 200'000u);
       }},
      {"profile 110 keeps autoselect",
       [](NvencConfiguration &t) { t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 110); },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.profileGUID, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID);
       }},
      {"profile from the codec value when the type has none",
       [](NvencConfiguration &t) { t.Set(CODECAPI_AVEncMPVProfile, 77); },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID);
       }},
      {"a smaller maximal size is ignored, a larger one used; aspect ratio scales the display size",
       [](NvencConfiguration &t) {
         // The width is larger than 1280 but the height is below 720. One dimension that is too
         // small rejects the pair, so the larger width is not used either.
         t.output_->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, (UINT64{1920} << 32) | 600);
         t.output_->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{4} << 32) | 3);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &init, const NV_ENC_CONFIG &) {
         EXPECT_EQ(init.maxEncodeWidth, 1280u);
         EXPECT_EQ(init.maxEncodeHeight, 720u);
         // The pixel aspect ratio 4:3 is multiplied in without reducing: 1280 * 4 = 5120 by 720 *
         // 3 = 2160.
         EXPECT_EQ(init.darWidth, 1280u * 4);
         EXPECT_EQ(init.darHeight, 720u * 3);
       }},
      {"a larger maximal size",
       [](NvencConfiguration &t) { t.output_->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, (UINT64{1920} << 32) | 1080); },
       [](const NV_ENC_INITIALIZE_PARAMS &init, const NV_ENC_CONFIG &) {
         EXPECT_EQ(init.maxEncodeWidth, 1920u);
         EXPECT_EQ(init.maxEncodeHeight, 1080u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset clears the previous row's simulator changes, the type and store
    // start fresh, and only then does setup apply its own changes. The core comes last, so it is
    // destroyed before the next round replaces the store.
    sim::reset();
    output_ = VideoType(MFVideoFormat_H264, 1280, 720);
    store_ = std::make_unique<CCodecApiStore>();
    c.setup(*this);
    TestCore core(*store_, manager_);
    core.SetTypes(input_, output_);
    // No OpenSession call is needed first; initialising opens the session itself.
    ASSERT_EQ(Thrown([&] { core.InitializeEncoder(false); }), S_OK);
    EXPECT_TRUE(core.IsConfigured());
    EXPECT_TRUE(core.FirstOutput());
    const sim::NvencCall call = LastInitialize();
    ASSERT_EQ(call.status, NV_ENC_SUCCESS);
    ASSERT_TRUE(call.config.has_value());
    c.check(call.as<NV_ENC_INITIALIZE_PARAMS>(), *call.config);
    // Compares whole structures, so fields that no row looks at must also be the same in the
    // core's copy and in what the runtime received.
    EXPECT_EQ(std::memcmp(&core.Configuration(), &*call.config, sizeof(NV_ENC_CONFIG)), 0);
  }
}

// The same core is used for all the refusals, which also shows that a failed initialisation can be
// followed by another attempt with different types.
TEST_F(NvencConfiguration, RefusesWhatItCannotConfigure) {
  TestCore core(*store_, manager_);
  core.SetTypes(input_, output_);
  // Mode 1, peak-constrained VBR in the codec API, has no counterpart here and is refused.
  Set(CODECAPI_AVEncCommonRateControlMode, 1);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), E_NOTIMPL);
  EXPECT_FALSE(core.IsConfigured());

  // Back to a supported mode, as the E_NOTIMPL refusal would otherwise hide the ones tested next.
  Set(CODECAPI_AVEncCommonRateControlMode, 3);
  CComPtr<IMFMediaType> no_rate = VideoType(MFVideoFormat_H264, 1280, 720);
  no_rate->DeleteItem(MF_MT_FRAME_RATE);
  core.SetTypes(input_, no_rate);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), kNvcOutputWithoutFrameRate);
  CComPtr<IMFMediaType> no_size = VideoType(MFVideoFormat_H264, 1280, 720);
  no_size->DeleteItem(MF_MT_FRAME_SIZE);
  core.SetTypes(input_, no_size);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), kNvcOutputWithoutFrameSize);
  // H.264 as the input is a subtype that DescribeInputType reports as unusable, and the core turns
  // that into MF_E_INVALIDMEDIATYPE.
  core.SetTypes(VideoType(MFVideoFormat_H264, 1280, 720), output_);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), MF_E_INVALIDMEDIATYPE);
}

// Each core misses one condition and must throw the code belonging to it. The last one meets them
// all and shows the normal way through opening and destroying.
TEST_F(NvencConfiguration, OpeningFailsWithoutManagerWhileStreamingOrWithoutRuntime) {
  CComPtr<IMFDXGIDeviceManager> none;
  TestCore without(*store_, none);
  EXPECT_EQ(Thrown([&] { without.OpenSession(); }), kNvcNoDeviceManager);

  TestCore streaming(*store_, manager_);
  streaming.SetWorkQueue(5);
  EXPECT_EQ(Thrown([&] { streaming.OpenSession(); }), kNvcOpenWhileStreaming);

  sim::remove_module("nvEncodeAPI64");
  TestCore missing(*store_, manager_);
  EXPECT_EQ(Thrown([&] { missing.OpenSession(); }), kNvcRuntimeNotLoaded);
  // Brings the module back, so that the last core can load the runtime.
  sim::reset();

  TestCore open(*store_, manager_);
  UINT32 vendor = 0;
  open.OpenSession(&vendor);
  EXPECT_EQ(vendor, 0x10DEu);
  EXPECT_TRUE(open.Session().IsOpen());
  EXPECT_FALSE(open.RuntimeVersionTexts().empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(open.RuntimeVersionTexts().front().str().rfind(u"FileVersion ", 0), 0u);
  // No encoder was initialised, yet destroying must still close the session and leave no open
  // encoder in the simulator.
  open.DestroyEncoder();
  EXPECT_FALSE(open.Session().IsOpen());
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(NvencConfiguration, DescribesInputTypes) {
  // The DXGI numbers are NV12 (103) and B8G8R8A8 (87). Pitch follows from the width of 640: one
  // byte per luma sample for NV12, four bytes per pixel for the RGB types, 640 * 4 = 2560.
  const struct {
    GUID subtype;
    bool usable;
    UINT32 dxgi;
    NV_ENC_BUFFER_FORMAT format;
    UINT32 pitch;
  } cases[] = {
      {MFVideoFormat_NV12, true, 103, NV_ENC_BUFFER_FORMAT_NV12, 640},
      {MFVideoFormat_ARGB32, true, 87, NV_ENC_BUFFER_FORMAT_ARGB, 2560},
      {MFVideoFormat_RGB32, true, 87, NV_ENC_BUFFER_FORMAT_ARGB, 2560},
      {MFVideoFormat_H264, false, 0, NV_ENC_BUFFER_FORMAT_UNDEFINED, 0},
  };
  for (const auto &c : cases) {
    CNvcInputDescription d;
    EXPECT_EQ(CNvcEncoderCore::DescribeInputType(d, VideoType(c.subtype, 640, 480)), c.usable);
    // For an unusable type only the return value counts; the description's contents are not
    // checked.
    if (!c.usable) continue;
    EXPECT_EQ(d.dxgiFormat, c.dxgi);
    EXPECT_EQ(d.bufferFormat, c.format);
    EXPECT_EQ(d.pitch, c.pitch);
  }
  CComPtr<IMFMediaType> strided = VideoType(MFVideoFormat_NV12, 640, 480);
  // A stride on the type takes precedence over the computed pitch, 768 instead of 640.
  strided->SetUINT32(MF_MT_DEFAULT_STRIDE, 768);
  CNvcInputDescription d;
  ASSERT_TRUE(CNvcEncoderCore::DescribeInputType(d, strided));
  EXPECT_EQ(d.pitch, 768u);
  strided->DeleteItem(MF_MT_FRAME_SIZE);
  EXPECT_FALSE(CNvcEncoderCore::DescribeInputType(d, strided));
  // The size is already gone at this point. A missing size is answered with false, but a missing
  // subtype throws, so callers have to expect both.
  strided->DeleteItem(MF_MT_SUBTYPE);
  EXPECT_EQ(Thrown([&] { CNvcEncoderCore::DescribeInputType(d, strided); }), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(NvencConfiguration, SequenceHeaderAndBitrateChanges) {
  TestCore core(*store_, manager_);
  Set(CODECAPI_AVEncCommonRateControlMode, 0);
  Set(CODECAPI_AVEncCommonMeanBitRate, 4'000'000);
  core.SetTypes(input_, output_);
  core.InitializeEncoder(false);
  // For H.264 with constant bitrate, initialising also hands the mean bitrate to the scaler.
  EXPECT_EQ(core.ScalerBitrate(), std::optional<UINT>(4'000'000));

  CComPtr<IMFMediaType> with_header;
  // True means that a new type with the header blob was produced in the second argument.
  ASSERT_TRUE(core.UpdateSequenceHeader(output_, with_header));
  UINT32 size = 0;
  ASSERT_EQ(with_header->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> blob(size);
  with_header->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, nullptr);
  // SPS then PPS, each behind a 2-byte big-endian length.
  ASSERT_GT(blob.size(), 4u);
  // The first two bytes are the SPS length, so the PPS length stands at 2 + sps and the PPS itself
  // two bytes later.
  const std::size_t sps = (std::size_t{blob[0]} << 8) | blob[1];
  // The low five bits of an H.264 NAL header are its type: 7 is an SPS, 8 a PPS.
  EXPECT_EQ(blob[2] & 0x1F, 7);
  ASSERT_GT(blob.size(), 2 + sps + 2);
  EXPECT_EQ(blob[2 + sps + 2] & 0x1F, 8);
  // Both lengths with their prefixes must add up to the blob, leaving no trailing bytes.
  EXPECT_EQ(2 + sps + 2 + ((std::size_t{blob[2 + sps]} << 8) | blob[3 + sps]), blob.size());
  UINT64 frame_size = 0;
  // The other attributes of the output type must be carried over to the new one.
  EXPECT_EQ(with_header->GetUINT64(MF_MT_FRAME_SIZE, &frame_size), S_OK);
  CComPtr<IMFMediaType> again;
  // A type that already has this header needs no update: the result is false and the output
  // pointer stays null.
  EXPECT_FALSE(core.UpdateSequenceHeader(with_header, again));
  EXPECT_EQ(again, nullptr);

  core.UpdateBitrate(8'000'000);
  // The copy needs a name, because the reference taken on the next line points into it.
  const auto calls = sim::nvenc_encoders().back().calls;
  const sim::NvencCall &reconfigure = calls.back();
  ASSERT_EQ(reconfigure.entry, "nvEncReconfigureEncoder");
  EXPECT_EQ(reconfigure.status, NV_ENC_SUCCESS);
  const auto params = reconfigure.as<NV_ENC_RECONFIGURE_PARAMS>();
  // The bitrate changes within the running stream, with neither an encoder reset nor a forced IDR
  // frame.
  EXPECT_EQ(params.resetEncoder, 0u);
  EXPECT_EQ(params.forceIDR, 0u);
  ASSERT_TRUE(reconfigure.config.has_value());
  EXPECT_EQ(reconfigure.config->rcParams.averageBitRate, 8'000'000u);
  EXPECT_EQ(core.Configuration().rcParams.averageBitRate, 8'000'000u);

  // A forced re-initialisation opens a new encoder.
  const std::size_t before = sim::nvenc_encoders().size();
  core.InitializeEncoder(true);
  // The simulator's list keeps closed encoders, so it grows by one, while the open count of 1
  // shows that the old encoder was closed.
  EXPECT_EQ(sim::nvenc_encoders().size(), before + 1);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 1u);
}

// The HEVC encoder's table: Main always, constant QP by its own rule,
// constant bitrate with peak and buffer only from the relative values (or
// low latency), the HEVC options and its own codes.
TEST_F(NvencConfiguration, HevcConfigurationTable) {
  struct Case {
    const char *name;
    std::function<void(NvencConfiguration &)> setup;
    std::function<void(const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &)> check;
  };
  const Case cases[] = {
      {"constant QP 11 by default, Main, GOP 30 and the HEVC options",
       [](NvencConfiguration &) {},
       [](const NV_ENC_INITIALIZE_PARAMS &init, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
         // 11 is what MapHevcQualityToQp gives for quality 70.
         EXPECT_EQ(c.rcParams.constQP.qpInterP, 11u);
         EXPECT_EQ(c.rcParams.constQP.qpInterB, 11u);
         EXPECT_EQ(c.rcParams.constQP.qpIntra, 11u);
         EXPECT_EQ(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN_GUID);
         EXPECT_EQ(c.gopLength, 30u);
         // The codec configurations share a union, so this member is meaningful only when the
         // encode GUID is HEVC.
         const NV_ENC_CONFIG_HEVC &h = c.encodeCodecConfig.hevcConfig;
         EXPECT_EQ(h.outputAUD, 1u);
         EXPECT_EQ(h.repeatSPSPPS, 1u);
         EXPECT_EQ(h.chromaFormatIDC, 1u);
         EXPECT_EQ(h.idrPeriod, 30u);
         EXPECT_EQ(h.maxNumRefFramesInDPB, 1u);
         // Level 0 lets the runtime choose the level; tier 0 is the main tier.
         EXPECT_EQ(h.level, 0u);
         EXPECT_EQ(h.tier, 0u);
         EXPECT_EQ(h.useConstrainedIntraPred, 0u);
         EXPECT_EQ(h.enableIntraRefresh, 0u);
         EXPECT_EQ(init.encodeGUID, NV_ENC_CODEC_HEVC_GUID);
         EXPECT_EQ(init.presetGUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID);
         EXPECT_EQ(init.encodeWidth, 1280u);
         EXPECT_EQ(init.enableEncodeAsync, 1u);
       }},
      {"quality 50 gives QP 20",
       [](NvencConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 3);
         t.Set(CODECAPI_AVEncCommonQuality, 50);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) { EXPECT_EQ(c.rcParams.constQP.qpIntra, 20u); }},
      {"quality -417 (a division by zero) saturates at 51",
       [](NvencConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, static_cast<ULONG>(-417)); },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) { EXPECT_EQ(c.rcParams.constQP.qpIntra, 51u); }},
      {"CBR 8,000,000 without relative values: mode 1, no peak, no VBV",
       [](NvencConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 8'000'000);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         // A request for constant bitrate reaches the runtime as its VBR mode, and unlike H.264 no
         // default peak is added.
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
         EXPECT_EQ(c.rcParams.averageBitRate, 8'000'000u);
         EXPECT_EQ(c.rcParams.maxBitRate, 0u);
         EXPECT_EQ(c.rcParams.vbvBufferSize, 0u);
       }},
      {"CBR with peak 125 and low latency at 60/1: 10,000,000 and 146,666",
       [](NvencConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 8'000'000);
         t.Set(CODECAPI_RelativeMaximalBitrate, 125);
         t.Set(CODECAPI_AVLowLatencyMode, 1);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         // The peak is 8,000,000 * 125 / 100. One frame is 8,000,000 / 60 = 133,333.33 bits, and
         // the 110 % for low latency makes 146,666.67, cut rather than rounded to 146,666.
         EXPECT_EQ(c.rcParams.maxBitRate, 10'000'000u);
         EXPECT_EQ(c.rcParams.vbvBufferSize, 146'666u);
       }},
      {"CBR from the type's bitrate, buffer from its relative value, the preset's mode 8 plays no part",
       [](NvencConfiguration &t) {
         t.UseMode8Preset();
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.output_->SetUINT32(MF_MT_AVG_BITRATE, 6'000'000);
         t.Set(CODECAPI_RelativeVbvBufferSize, 200);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
         EXPECT_EQ(c.rcParams.averageBitRate, 6'000'000u);
         EXPECT_EQ(c.rcParams.maxBitRate, 0u);
         // 6,000,000 / 60 = 100,000 bits per frame, times 200 %.
         EXPECT_EQ(c.rcParams.vbvBufferSize, 200'000u);
       }},
      {"profile properties leave Main",
       [](NvencConfiguration &t) {
         // Sets all three places a profile could come from at once; none of them may move HEVC
         // away from Main.
         t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
         t.output_->SetGUID(MF_MT_NV_ProfileIdentifier, NV_ENC_H264_PROFILE_HIGH_GUID);
         t.Set(CODECAPI_AVEncMPVProfile, 77);
       },
       [](const NV_ENC_INITIALIZE_PARAMS &, const NV_ENC_CONFIG &c) {
         EXPECT_EQ(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN_GUID);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    // Must come between the reset, which would undo it, and the row's setup, which may edit the
    // installed offer through UseMode8Preset.
    sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
    output_ = VideoType(MFVideoFormat_HEVC, 1280, 720);
    store_ = std::make_unique<CCodecApiStore>();
    c.setup(*this);
    TestCore core(*store_, manager_, kNvcHevcFace);
    core.SetTypes(input_, output_);
    ASSERT_EQ(Thrown([&] { core.InitializeEncoder(false); }), S_OK);
    // Holds for the constant-bitrate rows too: the HEVC face does not set up the scaler.
    EXPECT_FALSE(core.ScalerBitrate().has_value());
    const sim::NvencCall call = LastInitialize();
    ASSERT_EQ(call.status, NV_ENC_SUCCESS);
    ASSERT_TRUE(call.config.has_value());
    c.check(call.as<NV_ENC_INITIALIZE_PARAMS>(), *call.config);
  }
}

TEST_F(NvencConfiguration, HevcRefusalsSequenceHeaderAndBitrateChange) {
  sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
  output_ = VideoType(MFVideoFormat_HEVC, 1280, 720);
  TestCore core(*store_, manager_, kNvcHevcFace);
  core.SetTypes(input_, output_);
  Set(CODECAPI_AVEncCommonRateControlMode, 1);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), E_NOTIMPL);
  CComPtr<IMFMediaType> no_rate = VideoType(MFVideoFormat_HEVC, 1280, 720);
  no_rate->DeleteItem(MF_MT_FRAME_RATE);
  core.SetTypes(input_, no_rate);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), static_cast<HRESULT>(0xA76501E7));
  CComPtr<IMFMediaType> no_size = VideoType(MFVideoFormat_HEVC, 1280, 720);
  no_size->DeleteItem(MF_MT_FRAME_SIZE);
  core.SetTypes(input_, no_size);
  EXPECT_EQ(Thrown([&] { core.InitializeEncoder(false); }), static_cast<HRESULT>(0xA76501E5));
  CComPtr<IMFDXGIDeviceManager> none;
  TestCore without(*store_, none, kNvcHevcFace);
  EXPECT_EQ(Thrown([&] { without.OpenSession(); }), static_cast<HRESULT>(0xA765019F));

  // Without HEVC on the adapter the initialisation fails at the runtime.
  sim::set_nvenc_adapter(0, sim::default_nvenc_adapter());
  // A supported mode again, so that the failure below cannot be the E_NOTIMPL from the mode check.
  Set(CODECAPI_AVEncCommonRateControlMode, 3);
  TestCore h264_only(*store_, manager_, kNvcHevcFace);
  h264_only.SetTypes(input_, output_);
  EXPECT_NE(Thrown([&] { h264_only.InitializeEncoder(false); }), S_OK);
  EXPECT_FALSE(h264_only.IsConfigured());

  sim::set_nvenc_adapter(0, sim::hevc_nvenc_adapter());
  Set(CODECAPI_AVEncCommonRateControlMode, 0);
  Set(CODECAPI_AVEncCommonMeanBitRate, 8'000'000);
  Set(CODECAPI_RelativeMaximalBitrate, 125);
  // 110 % given explicitly yields the same 146,666 as low latency does in the table, here without
  // low latency being set.
  Set(CODECAPI_RelativeVbvBufferSize, 110);
  TestCore running(*store_, manager_, kNvcHevcFace);
  running.SetTypes(input_, output_);
  ASSERT_EQ(Thrown([&] { running.InitializeEncoder(false); }), S_OK);
  CComPtr<IMFMediaType> with_header;
  ASSERT_TRUE(running.UpdateSequenceHeader(output_, with_header));
  UINT32 size = 0;
  ASSERT_EQ(with_header->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> blob(size);
  with_header->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, nullptr);
  // VPS, SPS and PPS, each behind a 2-byte big-endian length.
  std::vector<int> types;
  // Steps from one length prefix to the next. The condition guarantees that both length bytes and
  // the first byte of the unit can be read.
  for (std::size_t at = 0; at + 2 < blob.size(); at += 2 + ((std::size_t{blob[at]} << 8) | blob[at + 1])) {
    // An HEVC NAL type is the six bits above the lowest bit of the first byte: 0x40 gives 32
    // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    types.push_back((blob[at + 2] >> 1) & 0x3F);
  }
  EXPECT_EQ(types, (std::vector{32, 33, 34}));

  // A new bitrate sets the mean only: peak and buffer stay as initialised.
  const NV_ENC_RC_PARAMS before = running.Configuration().rcParams;
  EXPECT_EQ(before.maxBitRate, 10'000'000u);
  EXPECT_EQ(before.vbvBufferSize, 146'666u);
  running.UpdateBitrate(4'000'000);
  const sim::NvencCall reconfigure = sim::nvenc_encoders().back().calls.back();
  ASSERT_EQ(reconfigure.entry, "nvEncReconfigureEncoder");
  ASSERT_TRUE(reconfigure.config.has_value());
  EXPECT_EQ(reconfigure.config->rcParams.averageBitRate, 4'000'000u);
  // Scaled with the new mean the peak would be 5,000,000; it has to remain at 10,000,000.
  EXPECT_EQ(reconfigure.config->rcParams.maxBitRate, 10'000'000u);
  EXPECT_EQ(reconfigure.config->rcParams.vbvBufferSize, 146'666u);
  EXPECT_EQ(reconfigure.as<NV_ENC_RECONFIGURE_PARAMS>().resetEncoder, 0u);
}

// The QP falls as quality rises and is held within 0 to 51. The two sides of the division by zero
// end at opposite limits: -417 gives 51, -418 gives 0.
TEST(MapHevcQualityToQp, KnownValuesAndSaturation) {
  const struct {
    std::int64_t quality;
    std::uint32_t qp;
  } cases[] = {
      {0, 51}, {50, 20}, {70, 11}, {99, 0}, {100, 0},
      {-417, 51},        // a division by zero
      {-300, 51},        // far above the QP range
      {-418, 0},         // a negative exponent: far below it
      {0x7FFFFFFF, 0},   // large: below it
  };
  // The table uses 64-bit values so that negative and large inputs fit in one column. The cast
  // wraps the negative ones to the unsigned form the function takes.
  for (const auto &c : cases) {
    EXPECT_EQ(MapHevcQualityToQp(static_cast<UINT32>(c.quality)), c.qp) << c.quality;
  }
}

// The scan for start codes looks at five bytes at a time and, after a match, goes on behind them.
// In the third row the second start code begins at offset 4, inside the first window, so all seven
// bytes from offset 3 on form one unit. In the last row four bytes remain at offset 6, too few for
// a match.
TEST(BuildHevcSequenceHeader, FiveByteWindow) {
  const struct {
    const char *name;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"VPS, SPS and PPS with 4-byte start codes",
       {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01},
       {0, 2, 0x40, 0x01, 0, 2, 0x42, 0x01, 0, 2, 0x44, 0x01}},
      {"shorter than 5 bytes: no units", {0, 0, 1, 0x40}, {}},
      {"a start code 4 bytes after another is inside the first unit",
       {0, 0, 1, 0x40, 0, 0, 1, 0x42, 1, 2},
       {0, 7, 0x40, 0, 0, 1, 0x42, 1, 2}},
      {"a start code with fewer than 5 bytes left is data", {0, 0, 1, 0x40, 7, 7, 0, 0, 1, 0x42},
       {0, 7, 0x40, 7, 7, 0, 0, 1, 0x42}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BuildHevcSequenceHeader(c.payload.data(), c.payload.size()), c.expected) << c.name;
  }
  std::vector<std::uint8_t> many;
  // Each unit is exactly five bytes, so the windows meet without overlapping and all 33 are found,
  // one more than the limit.
  for (int i = 0; i < 33; ++i) many.insert(many.end(), {0, 0, 1, 0x40, 0x01});
  EXPECT_EQ(Thrown([&] { BuildHevcSequenceHeader(many.data(), many.size()); }), kHevcTooManyNalUnits);
  // Dropping five bytes removes one whole unit and leaves 32, the largest accepted number.
  many.resize(many.size() - 5);
  // Each unit turns into a two-byte length and two bytes of data, so 32 units make 128 bytes.
  EXPECT_EQ(BuildHevcSequenceHeader(many.data(), many.size()).size(), 32u * 4);
}

// In contrast to the HEVC mapping, the result is not held within the codec's QP range: it can be
// negative, and only overflow is caught, at INT_MAX.
TEST(MapQualityToQp, KnownValuesAndSaturation) {
  const struct {
    std::int64_t quality;
    int qp;
  } cases[] = {
      {0, 51}, {50, 31}, {70, 24}, {100, 16},
      {-565, INT_MAX},       // a division by zero
      {-500, INT_MAX},       // far beyond the int range
      {-566, -63},           // a finite negative result
      {0x7FFFFFFF, -53},     // large: the curve's floor
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MapQualityToQp(static_cast<UINT32>(c.quality)), c.qp) << c.quality;
  }
}

TEST(BuildSequenceHeader, TwoByteLengthsWithoutStartCodes) {
  const std::vector<std::uint8_t> payload = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  // Both four-byte start codes, including their leading zero, are replaced by the length 4; the
  // unit bytes stay as they are.
  const std::vector<std::uint8_t> expected = {0, 4, 0x67, 0x42, 0xC0, 0x1F, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  EXPECT_EQ(BuildSequenceHeader(payload.data(), payload.size()), expected);
  // Three bytes are too short to hold a unit, and the answer is an empty header, not an exception.
  EXPECT_TRUE(BuildSequenceHeader(payload.data(), 3).empty());
  std::vector<std::uint8_t> many;
  // As with HEVC, a 33rd unit is refused, here with the H.264 code.
  for (int i = 0; i < 33; ++i) many.insert(many.end(), {0, 0, 1, 0x06, 0x05});
  EXPECT_EQ(Thrown([&] { BuildSequenceHeader(many.data(), many.size()); }), kTooManyNalUnits);
}

TEST_F(NvencConfiguration, AppliesProfileAndPresetPropertiesAndRefusesNonGuids) {
  CPropertyMap properties;
  // Properties arrive as GUID text in braces. Applying them parses the text and stores a real GUID
  // attribute under the key of the same name.
  CComVariant profile(u"{E7CBC309-4F7A-4B89-AF2A-D537C92BE310}");
  CComVariant preset(u"{67082A44-4BAD-48FA-98EA-93056D150A58}");
  properties.SetValue(u"MF_MT_NV_ProfileIdentifier", profile);
  properties.SetValue(u"MF_MT_NV_PresetIdentifier", preset);
  ApplyNvencMediaTypeProperties(output_, properties);
  GUID value{};
  ASSERT_EQ(output_->GetGUID(MF_MT_NV_ProfileIdentifier, &value), S_OK);
  EXPECT_EQ(value, NV_ENC_H264_PROFILE_HIGH_GUID);
  ASSERT_EQ(output_->GetGUID(MF_MT_NV_PresetIdentifier, &value), S_OK);
  EXPECT_EQ(value, NV_ENC_PRESET_LOW_LATENCY_HP_GUID);

  CPropertyMap bad;
  CComVariant text(u"High");
  bad.SetValue(u"MF_MT_NV_ProfileIdentifier", text);
  CComPtr<IMFMediaType> type = VideoType(MFVideoFormat_H264, 64, 64);
  EXPECT_EQ(Thrown([&] { ApplyNvencMediaTypeProperties(type, bad); }), E_INVALIDARG);
  // The text is refused before anything is written, so the type is left without a profile
  // attribute.
  EXPECT_EQ(type->GetGUID(MF_MT_NV_ProfileIdentifier, &value), MF_E_ATTRIBUTENOTFOUND);
}

}  // namespace
