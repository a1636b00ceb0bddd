// How the Intel H.264 encoder configures Intel's media runtime, read back
// from the simulated runtime's parameter log: the parameter table (levels,
// target usage by API version, the mended rates and QP, GOP, intra refresh,
// low latency), the VPP decision, the sequence header, resets; the session
// object and the frame allocator's registry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/HardwareEncoderList.h"
#include "DesktopCapture/InmConfiguration.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/mfx.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

namespace {

// Low part first, then high part. The encoder list prints them the other way round, so this LUID
// appears there as 0.0x0000D001.
constexpr LUID kIntelLuid = {0x0000D001, 0};

// An adapter with Intel's PCI vendor id whose media runtime opens and which has no NVENC. Tests
// that need a variant copy it and change the LUID, the runtime flag or the device creation result.
sim::Adapter IntelAdapter() {
  sim::Adapter a;
  a.description = u"Simulated Intel Adapter";
  a.vendor_id = 0x8086;
  a.luid = kIntelLuid;
  a.nvenc = false;
  a.media_sdk = true;
  return a;
}

// Writes the inherited members that the configuration reads, so that a test can set types,
// attributes, mode and work queue on the core directly, without a running transform around it.
class TestCore : public CInmEncoderCore {
 public:
  using CInmEncoderCore::CInmEncoderCore;
  void SetTypes(IMFMediaType *input, IMFMediaType *output) {
    m_inputType = input;
    m_outputType = output;
  }
  void SetAttributes(IMFAttributes *attributes) { m_attributes = attributes; }
  void SetVideoProcessingMode(int mode) { m_videoProcessingMode = mode; }
  // A non-zero queue is how the core knows it is streaming: the refusal table sets 7 here and
  // expects ConfigureEncoder to throw.
  void SetWorkQueue(DWORD queue) { m_workQueue = queue; }
  bool FrameInfoSupported() const { return m_frameInfoSupported; }
};

// Media Foundation packs size and rate as two 32-bit halves of one UINT64, width or numerator on
// top. The first half is widened before the shift, because shifting a 32-bit value by 32 is
// undefined.
CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height, UINT32 num = 60, UINT32 den = 1) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{num} << 32) | den);
  return type;
}

// Holds what a core is built from: a device manager on the Intel adapter, the two media types, the
// attributes and the codec property store. Tests change these first and call Core() afterwards,
// which builds the core from whatever they hold by then.
class InmConfiguration : public Engine {
 public:  // the table's setup steps reach the fixture
  // The table tests call this again for each row, right after gtest's own call, so it has to
  // replace everything an earlier call left behind. attributes_ is released first because CComPtr
  // expects to be empty when its address is taken.
  void SetUp() override {
    Engine::SetUp();
    // The Intel adapter comes second, so the device manager has to be found by LUID and cannot
    // come from simply taking the first adapter.
    sim::set_adapters({sim::Adapter{}, IntelAdapter()});
    ASSERT_TRUE(CreateDeviceManagerForLuid(kIntelLuid, holder_));
    manager_ = holder_.manager;
    input_ = VideoType(MFVideoFormat_NV12, 1280, 720);
    output_ = VideoType(MFVideoFormat_H264, 1280, 720);
    attributes_.Release();
    ASSERT_EQ(MFCreateAttributes(&attributes_, 4), S_OK);
    store_ = std::make_unique<CCodecApiStore>();
  }
  // The core goes first, since it was built from the types, the manager and the store. After a
  // table test gtest calls this once more on an emptied fixture, which works because releasing an
  // empty pointer does nothing.
  void TearDown() override {
    core_.reset();
    input_.Release();
    output_.Release();
    attributes_.Release();
    manager_.Release();
    holder_.manager.Release();
    Engine::TearDown();
  }
  // Stores every value as VT_UI4, so a negative setting arrives as its unsigned pattern: -565 is
  // stored as 4294966731. A failed assertion here leaves this helper but not the calling test.
  void Set(const GUID &api, ULONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    ASSERT_EQ(store_->SetValue(&api, &v), S_OK);
  }
  // Builds the core on first use, which lets a setup step replace input_, output_ or manager_
  // beforehand. Once the core exists, assigning to those members no longer reaches it, and
  // SetTypes has to be called again.
  TestCore &Core() {
    if (!core_) {
      core_ = std::make_unique<TestCore>(*store_, manager_);
      core_->SetTypes(input_, output_);
      core_->SetAttributes(attributes_);
    }
    return *core_;
  }
  // The calls of the latest session with this entry.
  static std::vector<sim::MfxCall> Calls(const std::string &entry) {
    std::vector<sim::MfxCall> out;
    // Counts start afresh with each new session, because calls made on earlier sessions are not
    // looked at. With no session at all the result is empty, which keeps back() off an empty
    // vector.
    const auto sessions = sim::mfx_sessions();
    if (sessions.empty()) return out;
    for (const auto &c : sessions.back().calls) {
      if (c.entry == entry) out.push_back(c);
    }
    return out;
  }
  // Gives the most recent initialisation, which matters when one session initialises its encoder
  // twice. It returns a value, so it cannot use a fatal assertion; it records a failure and hands
  // back an empty call instead.
  static sim::MfxCall LastInit() {
    const auto calls = Calls("MFXVideoENCODE_Init");
    if (calls.empty()) {
      ADD_FAILURE() << "no initialisation";
      return {};
    }
    return calls.back();
  }

  CDeviceManagerHolder holder_;
  CComPtr<IMFDXGIDeviceManager> manager_;
  std::unique_ptr<CCodecApiStore> store_ = std::make_unique<CCodecApiStore>();
  CComPtr<IMFMediaType> input_, output_;
  CComPtr<IMFAttributes> attributes_;
  // Declared last so that it is destroyed first, before the store and the manager it was built
  // from, even if TearDown did not get to run.
  std::unique_ptr<TestCore> core_;
};

// Each row starts from a fresh fixture, changes one setting or the runtime's version, configures
// the encoder, and checks the parameters that reached MFXVideoENCODE_Init together with the
// extension buffers attached to that call.
TEST_F(InmConfiguration, ParameterTable) {
  using Check = std::function<void(const mfxVideoParam &, const sim::MfxCall &)>;
  struct Case {
    const char *name;
    std::function<void(InmConfiguration &)> setup;
    Check check;
  };
  // Sets the API version the simulated runtime reports. It has to happen before the core opens its
  // session, which is why it is a setup step and not part of the check.
  auto version = [](mfxU16 minor) { return [minor](InmConfiguration &) { sim::set_mfx_api_version(1, minor); }; };
  auto target_usage = [](mfxU16 expected) {
    return [expected](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.mfx.TargetUsage, expected); };
  };
  // Constant QP gives I, P and B pictures the same value, so the three fields are checked against
  // one number.
  auto qp = [](mfxU16 expected) {
    return [expected](const mfxVideoParam &p, const sim::MfxCall &) {
      EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CQP);
      EXPECT_EQ(p.mfx.QPI, expected);
      EXPECT_EQ(p.mfx.QPP, expected);
      EXPECT_EQ(p.mfx.QPB, expected);
    };
  };
  // Sets no rate-control mode, so constant QP stays in force. Higher quality means a lower QP: 0
  // gives 51 and 100 gives 16, while results outside the range are held to 0 and 51.
  auto quality = [](ULONG q) { return [q](InmConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, q); }; };
  // Mode 0 selects variable bit rate, for which the mean rate is needed. The peak is a percentage
  // of the mean and is left unset when relative is empty, so that the default applies.
  auto bitrate = [](ULONG mean, std::optional<ULONG> relative = std::nullopt) {
    return [mean, relative](InmConfiguration &t) {
      t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
      t.Set(CODECAPI_AVEncCommonMeanBitRate, mean);
      if (relative) t.Set(CODECAPI_RelativeMaximalBitrate, *relative);
    };
  };
  // Rates go from bit/s to kbit/s. 8,000,000 gives a target of 8000 and, with the default peak of
  // 125 percent, a maximum of 10000; a relative peak of 100 makes both 8000. 100 Mbit/s would be
  // 100000 and 125000, which do not fit 16 bits, so both become 65535.
  auto rates = [](mfxU16 target, mfxU16 max) {
    return [target, max](const mfxVideoParam &p, const sim::MfxCall &) {
      EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
      EXPECT_EQ(p.mfx.TargetKbps, target);
      EXPECT_EQ(p.mfx.MaxKbps, max);
      EXPECT_EQ(p.mfx.InitialDelayInKB, 0);
    };
  };
  // Replaces both types so that input and output agree on the size. At 1080p60 a frame is 120 by
  // 68 macroblocks, 8160 in all, or 489600 a second. H.264 level 4.0 allows 245760, so 40 is too
  // low and 42 is expected; 0 is passed on unchanged.
  auto full_hd = [](ULONG level) {
    return [level](InmConfiguration &t) {
      t.input_ = VideoType(MFVideoFormat_NV12, 1920, 1080);
      t.output_ = VideoType(MFVideoFormat_H264, 1920, 1080);
      t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
      t.Set(CODECAPI_AVEncMPVLevel, level);
    };
  };
  auto level = [](mfxU16 expected) {
    return [expected](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.mfx.CodecLevel, expected); };
  };
  const Case cases[] = {
      {"defaults: QP 24, GOP 30, target usage 7, the three option buffers", [](InmConfiguration &) {},
       [](const mfxVideoParam &p, const sim::MfxCall &call) {
         EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CQP);
         EXPECT_EQ(p.mfx.QPI, 24);
         EXPECT_EQ(p.mfx.GopPicSize, 30);
         // Zero leaves the distance to the runtime. The row that asks for no B pictures expects 1
         // instead, since the field counts from one reference picture to the next.
         EXPECT_EQ(p.mfx.GopRefDist, 0);
         EXPECT_EQ(p.mfx.TargetUsage, 7);
         EXPECT_EQ(p.mfx.CodecId, MFX_CODEC_AVC);
         EXPECT_EQ(p.mfx.FrameInfo.Width, 1280);
         EXPECT_EQ(p.mfx.FrameInfo.Height, 720);
         EXPECT_EQ(p.mfx.FrameInfo.CropW, 1280);
         EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtN, 60u);
         EXPECT_EQ(p.mfx.FrameInfo.FourCC, MFX_FOURCC_NV12);
         EXPECT_EQ(p.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
         EXPECT_EQ(p.AsyncDepth, 4);  // the surfaces the runtime asked for
         EXPECT_EQ(p.mfx.NumRefFrame, 0);
         // The lookup goes by buffer id and yields nothing when the buffer was not attached, so
         // each one is asserted before it is read. The assertion leaves this check only, and the
         // table goes on with its next row.
         auto o = call.extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
         ASSERT_TRUE(o);
         EXPECT_EQ(o->NalHrdConformance, MFX_CODINGOPTION_OFF);
         EXPECT_EQ(o->EndOfSequence, MFX_CODINGOPTION_OFF);
         EXPECT_EQ(o->MaxDecFrameBuffering, 0);
         auto o2 = call.extension<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
         ASSERT_TRUE(o2);
         EXPECT_EQ(o2->BitrateLimit, MFX_CODINGOPTION_OFF);
         EXPECT_EQ(o2->RepeatPPS, MFX_CODINGOPTION_OFF);
         EXPECT_EQ(o2->IntRefType, 0);
         auto o3 = call.extension<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3);
         ASSERT_TRUE(o3);
         EXPECT_EQ(o3->LowDelayHrd, MFX_CODINGOPTION_ON);
       }},
      {"level 40 at 1920x1080 is raised to 42", full_hd(40), level(42)},
      {"level 0 stays 0", full_hd(0), level(0)},
      {"level 40 at 1280x720 stays",
       [](InmConfiguration &t) {
         // At 1280x720 a frame has 80 by 45 macroblocks, 3600 in all; 60 of them a second make
         // 216000, which fits level 4.0, so the requested 40 is kept.
         t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
         t.Set(CODECAPI_AVEncMPVLevel, 40);
       },
       level(40)},
      {"API 1.6: target usage 0, no third buffer, no RepeatPPS", version(6),
       [](const mfxVideoParam &p, const sim::MfxCall &call) {
         EXPECT_EQ(p.mfx.TargetUsage, 0);
         EXPECT_FALSE(call.extension<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3));
         auto o2 = call.extension<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
         ASSERT_TRUE(o2);
         // Zero means the field was not filled in for this version. That differs from the default
         // row, where MFX_CODINGOPTION_OFF is a non-zero, explicit refusal.
         EXPECT_EQ(o2->RepeatPPS, 0);
       }},
      {"API 1.5: only the first option buffer", version(5),
       [](const mfxVideoParam &, const sim::MfxCall &call) {
         EXPECT_TRUE(call.extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION));
         EXPECT_FALSE(call.extension<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2));
       }},
      {"API 1.10: target usage 7", version(10), target_usage(7)},
      {"API 1.16, quality versus speed 50: 4",
       [](InmConfiguration &t) {
         // Target usage runs from 7, fastest, to 1, best quality. The rows for 0, 50 and 100 fit 7
         // - 6 * value / 100, giving 7, 4 and 1; a value of 101 is out of range and leaves the
         // default 7.
         sim::set_mfx_api_version(1, 16);
         t.Set(CODECAPI_AVEncCommonQualityVsSpeed, 50);
       },
       target_usage(4)},
      {"quality versus speed 0: 7", [](InmConfiguration &t) { t.Set(CODECAPI_AVEncCommonQualityVsSpeed, 0); },
       target_usage(7)},
      {"quality versus speed 100: 1", [](InmConfiguration &t) { t.Set(CODECAPI_AVEncCommonQualityVsSpeed, 100); },
       target_usage(1)},
      {"quality versus speed 101 keeps 7",
       [](InmConfiguration &t) { t.Set(CODECAPI_AVEncCommonQualityVsSpeed, 101); }, target_usage(7)},
      {"quality 0: QP 51", quality(0), qp(51)},
      {"quality 100: QP 16", quality(100), qp(16)},
      {"quality -565 (a division by zero) saturates at 51", quality(static_cast<ULONG>(-565)), qp(51)},
      {"quality 1000 (a negative QP) saturates at 0", quality(1000), qp(0)},
      {"8 Mbit/s: 8000 and 10000 kbit/s, VBR", bitrate(8'000'000), rates(8000, 10000)},
      {"relative peak 100: 8000", bitrate(8'000'000, 100), rates(8000, 8000)},
      {"100 Mbit/s saturates the 16-bit fields", bitrate(100'000'000), rates(65535, 65535)},
      {"GOP -1: 0xFFFF", [](InmConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFF); },
       [](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.mfx.GopPicSize, 0xFFFF); }},
      {"B-picture count 0: GopRefDist 1",
       [](InmConfiguration &t) { t.Set(CODECAPI_AVEncMPVDefaultBPictureCount, 0); },
       [](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.mfx.GopRefDist, 1); }},
      {"intra refresh at 30000/1001",
       [](InmConfiguration &t) {
         // The rate is a fraction of about 29.97 frames a second. The refresh cycle is a whole
         // number of frames, so it is cut down to 29, not rounded up to 30.
         t.input_ = VideoType(MFVideoFormat_NV12, 1280, 720, 30000, 1001);
         t.output_ = VideoType(MFVideoFormat_H264, 1280, 720, 30000, 1001);
         t.attributes_->SetUINT32(MF_MT_INTRA_REFRESH_MODE, 2);
       },
       [](const mfxVideoParam &p, const sim::MfxCall &call) {
         // Intra refresh replaces the periodic key frames, so the default GOP of 30 gives way to
         // the largest value the 16-bit field can hold.
         EXPECT_EQ(p.mfx.GopPicSize, 0xFFFF);
         auto o2 = call.extension<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
         ASSERT_TRUE(o2);
         EXPECT_EQ(o2->IntRefType, 1);
         EXPECT_EQ(o2->IntRefCycleSize, 29);
         auto o = call.extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
         ASSERT_TRUE(o);
         // With no regular key frames to start from, the recovery point messages tell a decoder
         // when its picture is complete again.
         EXPECT_EQ(o->RecoveryPointSEI, MFX_CODINGOPTION_ON);
       }},
      {"intra refresh needs API 1.6",
       [](InmConfiguration &t) {
         // The refresh fields live in the second option buffer, which is not attached at API 1.5.
         // The request is therefore dropped without an error, and the GOP keeps its default of 30.
         sim::set_mfx_api_version(1, 5);
         t.attributes_->SetUINT32(MF_MT_INTRA_REFRESH_MODE, 2);
       },
       [](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.mfx.GopPicSize, 30); }},
      {"low latency", [](InmConfiguration &t) { t.Set(CODECAPI_AVLowLatencyMode, 1); },
       [](const mfxVideoParam &p, const sim::MfxCall &call) {
         // One frame in flight, one reference and no B pictures: nothing waits for a later frame
         // before it can be encoded.
         EXPECT_EQ(p.AsyncDepth, 1);
         EXPECT_EQ(p.mfx.NumRefFrame, 1);
         EXPECT_EQ(p.mfx.GopRefDist, 1);
         auto o = call.extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
         ASSERT_TRUE(o);
         EXPECT_EQ(o->MaxDecFrameBuffering, 1);
       }},
      {"low latency as the multiplexer stores it (VT_BOOL)",
       [](InmConfiguration &t) {
         // A boolean VARIANT keeps its value in boolVal, where VARIANT_TRUE is -1, and not in
         // ulVal as Set() stores it. The core has to read both forms as on.
         VARIANT on;
         VariantInit(&on);
         on.vt = VT_BOOL;
         on.boolVal = VARIANT_TRUE;
         ASSERT_EQ(t.store_->SetValue(&CODECAPI_AVLowLatencyMode, &on), S_OK);
       },
       [](const mfxVideoParam &p, const sim::MfxCall &) { EXPECT_EQ(p.AsyncDepth, 1); }},
      {"low latency before API 1.16: no MaxDecFrameBuffering",
       [](InmConfiguration &t) {
         // One version below the threshold. The other low latency settings are not in question
         // here; only the decoder buffering field has to stay at 0.
         sim::set_mfx_api_version(1, 15);
         t.Set(CODECAPI_AVLowLatencyMode, 1);
       },
       [](const mfxVideoParam &, const sim::MfxCall &call) {
         auto o = call.extension<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
         ASSERT_TRUE(o);
         EXPECT_EQ(o->MaxDecFrameBuffering, 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the row from a clean machine, so that neither a version nor a property set by the row
    // before carries over.
    SetUp();
    c.setup(*this);
    Core().ConfigureEncoder(false);
    // A fatal failure here leaves the whole test and skips the TearDown below; gtest's own call
    // then does the cleaning up.
    ASSERT_TRUE(Core().IsConfigured());
    const sim::MfxCall init = LastInit();
    EXPECT_EQ(init.status, MFX_ERR_NONE);
    c.check(init.as<mfxVideoParam>(), init);
    TearDown();
  }
}

// Refusals arrive as a CAtlException carrying the HRESULT. Each row spoils one precondition, then
// checks for its exact code and that the core does not count itself as configured afterwards.
TEST_F(InmConfiguration, RefusedValuesAndSessions) {
  struct Case {
    const char *name;
    std::function<void(InmConfiguration &)> setup;
    HRESULT expected;
  };
  const Case cases[] = {
      {"profile 88", [](InmConfiguration &t) { t.Set(CODECAPI_AVEncMPVProfile, 88); }, static_cast<HRESULT>(0xA765040D)},
      {"no frame size", [](InmConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_SIZE); },
       static_cast<HRESULT>(0xA76503C3)},
      {"no frame rate", [](InmConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_RATE); },
       static_cast<HRESULT>(0xA76503D1)},
      {"rate-control mode 1", [](InmConfiguration &t) { t.Set(CODECAPI_AVEncCommonRateControlMode, 1); }, E_NOTIMPL},
      {"an HEVC input", [](InmConfiguration &t) { t.input_ = VideoType(MFVideoFormat_HEVC, 1280, 720); },
       MF_E_INVALIDMEDIATYPE},
      {"no device manager", [](InmConfiguration &t) { t.manager_.Release(); }, static_cast<HRESULT>(0xA765025E)},
      {"while streaming", [](InmConfiguration &t) { t.Core().SetWorkQueue(7); }, static_cast<HRESULT>(0xA765025B)},
      {"the NVIDIA adapter's device (refused handle)",
       [](InmConfiguration &t) {
         // Both pointers have to change, because Core() takes manager_ and not the holder. The
         // runtime refuses a device of another vendor's adapter, which gives the same code as a
         // runtime that fails to open.
         t.holder_.manager.Release();
         ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, t.holder_));
         t.manager_ = t.holder_.manager;
       },
       static_cast<HRESULT>(0xA765026B)},
      {"a runtime that fails to open", [](InmConfiguration &) { sim::fail_call("MFXInitEx", static_cast<DWORD>(MFX_ERR_UNSUPPORTED)); },
       static_cast<HRESULT>(0xA765026B)},
      {"an initialisation the runtime refuses",
       [](InmConfiguration &) { sim::fail_call("MFXVideoENCODE_Init", static_cast<DWORD>(MFX_ERR_MEMORY_ALLOC)); },
       static_cast<HRESULT>(0xC94E0004)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    // Starting from S_OK makes a configuration that wrongly succeeds show up as a mismatch, since
    // every row expects an error.
    HRESULT got = S_OK;
    try {
      Core().ConfigureEncoder(false);
    } catch (const CAtlException &e) {
      got = e.m_hr;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(Core().IsConfigured());
    TearDown();
  }
}

// NV12 goes straight to the encoder even with the mode set. RGB input is converted when the
// encoder cannot take RGB4 or when the mode asks for it; otherwise it too goes in directly.
TEST_F(InmConfiguration, VideoProcessingOnlyWhereTheEncoderNeedsIt) {
  struct Case {
    const char *name;
    GUID subtype;
    // Whether the simulated encoder accepts RGB4 frames as input.
    bool encoder_rgb4;
    int mode;
    bool vpp;
  };
  const Case cases[] = {
      {"NV12", MFVideoFormat_NV12, true, 0, false},
      {"NV12 with the mode set", MFVideoFormat_NV12, true, 1, false},
      {"ARGB32, the encoder takes RGB4", MFVideoFormat_ARGB32, true, 0, false},
      {"ARGB32, the encoder refuses RGB4", MFVideoFormat_ARGB32, false, 0, true},
      {"RGB32 with the mode set", MFVideoFormat_RGB32, true, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sim::set_mfx_encoder_rgb4(c.encoder_rgb4);
    // Has to come before the first Core() call, which is when the core receives its types.
    input_ = VideoType(c.subtype, 1280, 720);
    Core().SetVideoProcessingMode(c.mode);
    Core().ConfigureEncoder(false);
    EXPECT_EQ(Core().UsesVideoProcessing(), c.vpp);
    EXPECT_EQ(Calls("MFXVideoVPP_Init").size(), c.vpp ? 1u : 0u);
    const mfxVideoParam p = LastInit().as<mfxVideoParam>();
    // The encoder sees NV12 either because the input already is or because processing converted
    // it. Only unconverted RGB reaches it as RGB4.
    EXPECT_EQ(p.mfx.FrameInfo.FourCC, c.vpp || c.subtype == MFVideoFormat_NV12 ? MFX_FOURCC_NV12 : MFX_FOURCC_RGB4);
    if (c.vpp) {
      const mfxVideoParam v = Core().VideoProcessingParameters();
      EXPECT_EQ(v.vpp.In.FourCC, MFX_FOURCC_RGB4);
      EXPECT_EQ(v.vpp.Out.FourCC, MFX_FOURCC_NV12);
      EXPECT_EQ(v.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
      // VPP's output request grew by the encoder's depth: one processing
      // surface per allocated output surface.
      EXPECT_EQ(Core().ProcessingSurfaces().size(), 2u + 4u);
      auto init = Calls("MFXVideoVPP_Init");
      ASSERT_EQ(init.size(), 1u);
      auto nuse = init[0].extension<mfxExtVPPDoNotUse>(MFX_EXTBUFF_VPP_DONOTUSE);
      ASSERT_TRUE(nuse);
      // The do-not-use buffer lists the filters the runtime should leave out; four of them are
      // switched off, so that processing does no more than the conversion needs.
      EXPECT_EQ(nuse->NumAlg, 4u);
    }
    EXPECT_TRUE(Core().FrameInfoSupported());
    TearDown();
  }
}

// Follows one core through its life: first configuration, forced reconfiguration, new parameters,
// a smaller and a larger frame, and a refused parameter set. The steps build on each other, so
// their order matters.
TEST_F(InmConfiguration, SequenceHeaderAndResets) {
  Core().ConfigureEncoder(false);
  CComPtr<IMFMediaType> with;
  ASSERT_TRUE(Core().UpdateSequenceHeader(output_, with));
  UINT32 size = 0;
  ASSERT_EQ(with->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> blob(size);
  ASSERT_EQ(with->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, nullptr), S_OK);
  ASSERT_GT(blob.size(), 4u);
  EXPECT_EQ(blob[2] & 0x1F, 7);  // a 16-bit length, then the SPS
  // The length is big-endian and covers the SPS alone. With a length of 20 the SPS fills bytes 2
  // to 21, the PPS length sits in bytes 22 and 23, and the PPS begins at byte 24, which is sps +
  // 4.
  const std::size_t sps = (std::size_t{blob[0]} << 8) | blob[1];
  ASSERT_LT(sps + 3, blob.size());
  EXPECT_EQ(blob[sps + 4] & 0x1F, 8);  // then the PPS
  CComPtr<IMFMediaType> again;
  EXPECT_FALSE(Core().UpdateSequenceHeader(with, again)) << "the same header: no new type";
  // A forced second configuration with the same values gives the same header.
  output_ = with;
  // The core already exists and still holds the earlier output type, so assigning output_ is not
  // enough by itself.
  Core().SetTypes(input_, output_);
  // Passing true configures again although the core is already configured. This opens a new
  // session, from which the call counts below start.
  Core().ConfigureEncoder(true);
  EXPECT_FALSE(Core().UpdateSequenceHeader(with, again));

  // New parameters on constant QP: a reset without a new header.
  CComPtr<IMFAttributes> parameters;
  ASSERT_EQ(MFCreateAttributes(&parameters, 1), S_OK);
  parameters->SetUINT32(CODECAPI_AVEncCommonQuality, 100);
  CComPtr<IMFMediaType> changed;
  EXPECT_FALSE(Core().ResetEncoder(nullptr, parameters, changed));
  ASSERT_EQ(Calls("MFXVideoENCODE_Reset").size(), 1u);
  // Quality 100 gives QP 16, the same mapping as at the first configuration.
  EXPECT_EQ(Calls("MFXVideoENCODE_Reset")[0].as<mfxVideoParam>().mfx.QPP, 16);
  EXPECT_EQ(Core().EncoderParameters().mfx.QPI, 16);
  // Smaller: a reset; larger than the encoder was made for: a new encoder.
  auto smaller = VideoType(MFVideoFormat_NV12, 640, 360);
  EXPECT_TRUE(Core().ResetEncoder(smaller, nullptr, changed));
  UINT64 frame = 0;
  ASSERT_EQ(changed->GetUINT64(MF_MT_FRAME_SIZE, &frame), S_OK);
  EXPECT_EQ(frame, (UINT64{640} << 32) | 360);
  EXPECT_EQ(Calls("MFXVideoENCODE_Init").size(), 1u);  // this session's, since the forced configuration
  auto larger = VideoType(MFVideoFormat_NV12, 1920, 1080);
  EXPECT_TRUE(Core().ResetEncoder(larger, nullptr, changed));
  // The larger frame gets its new encoder within the same session, so the count goes from one to
  // two.
  EXPECT_EQ(Calls("MFXVideoENCODE_Init").size(), 2u);
  // Coded height is rounded up to whole macroblocks: 1080 / 16 is 67.5, so 68 rows make 1088. The
  // crop keeps the visible 1080.
  EXPECT_EQ(Core().EncoderParameters().mfx.FrameInfo.Height, 1088);
  EXPECT_EQ(Core().EncoderParameters().mfx.FrameInfo.CropH, 1080);
  // Parameters on a method without a rate: refused.
  Core().ConfigureEncoder(true);
  // Empties the set, so that constant QP finds no quality value to work from.
  parameters->DeleteAllItems();
  HRESULT got = S_OK;
  try {
    Core().ResetEncoder(nullptr, parameters, changed);
  } catch (const CAtlException &e) {
    got = e.m_hr;
  }
  EXPECT_EQ(got, MF_E_ATTRIBUTENOTFOUND) << "no quality among the new parameters";
}

TEST_F(InmConfiguration, SessionOpensOnceAndCloses) {
  CComObject<Inm::CApi> *made = nullptr;
  ASSERT_EQ(Inm::CApi::CreateInstance(&made), S_OK);
  // CreateInstance hands out an object without a reference. This pointer takes the first one, so
  // the Release further down is also the last and closes the session.
  CComPtr<CComObject<Inm::CApi>> api(made);
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(holder_, device);
  EXPECT_TRUE(api->Initialize(device));
  EXPECT_TRUE(api->Initialize(device));
  EXPECT_EQ(sim::mfx_init_count(), 1u) << "a second initialisation never happens";
  // The simulated runtime reports 1.19 unless told otherwise, which is why the default parameter
  // row sees the features that need 1.16.
  EXPECT_EQ(api->GetVersion().Minor, 19);
  EXPECT_EQ(sim::open_mfx_session_count(), 1u);
  api.Release();
  EXPECT_EQ(sim::open_mfx_session_count(), 0u);
  ASSERT_EQ(CreateDeviceManagerForLuid(sim::default_adapter().luid, holder_), true);
  CComPtr<ID3D11Device> nvidia;
  GetD3D11DeviceFromManager(holder_, nvidia);
  ASSERT_EQ(Inm::CApi::CreateInstance(&made), S_OK);
  api = made;
  EXPECT_FALSE(api->Initialize(nvidia));
  // The failed object keeps its status, so the caller can tell a refused device handle from other
  // failures.
  EXPECT_EQ(api->GetStatus(), MFX_ERR_INVALID_HANDLE);
  UINT32 vendor = 0;
  // manager_ still refers to the Intel device from SetUp although holder_ now has the NVIDIA one,
  // hence the Intel vendor id below.
  TestCore core(*store_, manager_);
  core.InitializeSession(&vendor);
  EXPECT_EQ(vendor, 0x8086u);
}

// A null BSTR stands for an empty string. The length comes from the BSTR itself and not from a
// terminator.
std::u16string Text(BSTR text) { return text == nullptr ? u"" : std::u16string(text, SysStringLen(text)); }

// The elements of a VT_ARRAY | VT_VARIANT.
std::vector<VARIANT *> Items(const VARIANT &array) {
  EXPECT_EQ(array.vt, VT_ARRAY | VT_VARIANT);
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return {};
  // The upper bound is inclusive, so -1 describes an empty array and the loop below then adds
  // nothing.
  LONG upper = -1;
  EXPECT_EQ(SafeArrayGetUBound(array.parray, 1, &upper), S_OK);
  VARIANT *data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(array.parray, reinterpret_cast<void **>(&data)), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array.parray), S_OK);
  // The pointers lead into the array itself and are good only until the VARIANT that owns it is
  // cleared.
  std::vector<VARIANT *> items;
  for (LONG i = 0; i <= upper; ++i) items.push_back(&data[i]);
  return items;
}

// The root object's hardware encoder list: per vendor group, the LUID texts
// of its adapters.
TEST_F(InmConfiguration, EncoderListNamesTheIntelAdaptersWhoseSessionOpens) {
  sim::Adapter second = IntelAdapter();
  second.luid = {0x0000D003, 0};
  second.instance_id = "PCI\\VEN_8086&DEV_4680&SUBSYS_00000000&REV_0C\\3&0&0&0020";
  sim::Adapter without = IntelAdapter();
  without.luid = {0x0000D002, 0};
  without.media_sdk = false;
  sim::Adapter broken = IntelAdapter();
  broken.luid = {0x0000D004, 0};
  broken.device_creation_failure = E_FAIL;
  // Two adapters must be passed over: one has no runtime and the other fails to create a device.
  // They stand among the working ones, so the listing has to carry on after each.
  sim::set_adapters({sim::Adapter{}, without, IntelAdapter(), broken, second});
  VARIANT list;
  VariantInit(&list);
  ListHardwareEncoders(&list);
  const auto groups = Items(list);
  ASSERT_EQ(groups.size(), 2u) << "NVIDIA and Intel";
  const auto nvidia = Items(*groups[0]);
  ASSERT_EQ(nvidia.size(), 4u);
  EXPECT_EQ(Text(nvidia[2]->bstrVal), u"VEN_10DE");
  const auto intel = Items(*groups[1]);
  ASSERT_EQ(intel.size(), 4u);
  EXPECT_EQ(Text(intel[0]->bstrVal), u"{79B79C34-D59B-4764-B907-45BA5E2CE896}");
  EXPECT_EQ(Text(intel[2]->bstrVal), u"VEN_8086");
  std::vector<std::u16string> luids;
  // A group's fourth item is an array of adapter entries, and the third item of each entry is its
  // LUID text.
  for (VARIANT *entry : Items(*intel[3])) luids.push_back(Text(Items(*entry)[2]->bstrVal));
  EXPECT_EQ(luids, (std::vector<std::u16string>{u"0.0x0000D001", u"0.0x0000D003"}));
  EXPECT_EQ(sim::open_mfx_session_count(), 0u) << "the listing keeps no session";
  // Frees the nested arrays as well, so the group pointers above are dead from here on, and list
  // is empty again for the second listing.
  VariantClear(&list);

  // Without an adapter that has the runtime, no Intel group.
  sim::set_adapters({sim::Adapter{}, without});
  ListHardwareEncoders(&list);
  EXPECT_EQ(Items(list).size(), 1u);
  VariantClear(&list);
}

// Adds a frame allocator bound to the Intel device, which the tests drive through the same
// callback table the runtime would use.
class InmAllocator : public InmConfiguration {
 protected:
  void SetUp() override {
    InmConfiguration::SetUp();
    // made_ owns nothing; allocator_ takes the first reference and keeps the object alive.
    ASSERT_EQ(Inm::CFrameAllocator::CreateInstance(&made_), S_OK);
    allocator_ = made_;
    GetD3D11DeviceFromManager(holder_, device_);
    device_->GetImmediateContext(&context_);
    allocator_->SetDevice(device_, context_);
  }
  void TearDown() override {
    // The allocator is let go before the context and device it was given, and the base fixture
    // takes down the machine last.
    allocator_.Release();
    context_.Release();
    device_.Release();
    InmConfiguration::TearDown();
  }
  CComPtr<ID3D11Texture2D> Texture(DXGI_FORMAT format = DXGI_FORMAT_NV12) {
    D3D11_TEXTURE2D_DESC d{64, 32, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, 0};
    CComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, &t), S_OK);
    return t;
  }
  static std::uintptr_t Id(mfxMemId id) { return reinterpret_cast<std::uintptr_t>(id); }

  CComObject<Inm::CFrameAllocator> *made_ = nullptr;
  CComPtr<CComObject<Inm::CFrameAllocator>> allocator_;
  CComPtr<ID3D11Device> device_;
  CComPtr<ID3D11DeviceContext> context_;
};

TEST_F(InmAllocator, AllocationsRegistrationsAndHandles) {
  mfxFrameAllocator &table = *allocator_->GetTable();
  mfxFrameAllocRequest request{};
  request.Info.FourCC = MFX_FOURCC_NV12;
  request.Info.Width = 64;
  request.Info.Height = 32;
  request.Type = MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_EXTERNAL_FRAME;
  request.NumFrameSuggested = 3;
  mfxFrameAllocResponse first{}, second{};
  ASSERT_EQ(table.Alloc(table.pthis, &request, &first), MFX_ERR_NONE);
  ASSERT_EQ(table.Alloc(table.pthis, &request, &second), MFX_ERR_NONE);
  ASSERT_EQ(first.NumFrameActual, 3);
  EXPECT_EQ(Id(first.mids[0]), 1u);
  // Ids count up from 1 across allocations: the first three frames get 1 to 3 and the second three
  // get 4 to 6. The texture registered below therefore gets 7.
  EXPECT_EQ(Id(second.mids[0]), 4u) << "disjoint ranges";
  mfxHDLPair pair{};
  ASSERT_EQ(table.GetHDL(table.pthis, second.mids[2], reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_NONE);
  D3D11_TEXTURE2D_DESC desc{};
  static_cast<ID3D11Texture2D *>(pair.first)->GetDesc(&desc);
  // The VPP output type in the request decides the bind flags: processing renders into the
  // surface, and it can be read as a shader resource afterwards.
  EXPECT_EQ(desc.BindFlags, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
  EXPECT_EQ(desc.MiscFlags, D3D11_RESOURCE_MISC_SHARED);
  EXPECT_EQ(table.Free(table.pthis, &first), MFX_ERR_NONE);
  // Drops the freed array; the refusal table below also relies on this for its row without mids.
  first.mids = nullptr;
  EXPECT_EQ(table.GetHDL(table.pthis, reinterpret_cast<mfxMemId>(1), reinterpret_cast<mfxHDL *>(&pair)),
            MFX_ERR_UNKNOWN);
  EXPECT_EQ(table.GetHDL(table.pthis, second.mids[0], reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_NONE);
  // Six frames were allocated and three freed.
  EXPECT_EQ(allocator_->GetRecordCount(), 3u);

  // Lock of an NV12 surface: chroma after the luma rows.
  mfxFrameData data{};
  ASSERT_EQ(table.Lock(table.pthis, second.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(data.UV, data.Y + std::size_t{data.Pitch} * 32);
  EXPECT_EQ(table.Unlock(table.pthis, second.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(data.Y, nullptr);

  // Registration: one id per texture whatever the subresource; the pair's
  // second member is the subresource.
  int owner = 0;
  auto texture = Texture();
  const mfxMemId id = allocator_->RegisterSurface(&owner, texture, 2);
  EXPECT_EQ(Id(id), 7u);
  // The second call finds the texture already known and returns its id. The subresource recorded
  // first stays, so the handle pair below still holds 2 and not 0.
  EXPECT_EQ(allocator_->RegisterSurface(&owner, texture, 0), id);
  ASSERT_EQ(table.GetHDL(table.pthis, id, reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_NONE);
  EXPECT_EQ(pair.first, static_cast<ID3D11Texture2D *>(texture));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pair.second), 2u);
  allocator_->RemoveOwner(&owner);
  EXPECT_EQ(table.GetHDL(table.pthis, id, reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_UNKNOWN);

  // The callbacks' refusals.
  struct Case {
    const char *what;
    mfxStatus got;
    mfxStatus expected;
  };
  // The callbacks run while this array is being filled, from top to bottom, and the loop below
  // merely compares the stored results.
  const Case cases[] = {
      {"Alloc without pthis", table.Alloc(nullptr, &request, &first), MFX_ERR_MEMORY_ALLOC},
      {"GetHDL without pthis", table.GetHDL(nullptr, second.mids[0], reinterpret_cast<mfxHDL *>(&pair)),
       MFX_ERR_MEMORY_ALLOC},
      {"Alloc without response", table.Alloc(table.pthis, &request, nullptr), MFX_ERR_MEMORY_ALLOC},
      {"Lock of id 0", table.Lock(table.pthis, nullptr, &data), MFX_ERR_LOCK_MEMORY},
      {"Lock of an unknown id", table.Lock(table.pthis, reinterpret_cast<mfxMemId>(99), &data), MFX_ERR_LOCK_MEMORY},
      {"Unlock never locked", table.Unlock(table.pthis, second.mids[1], &data), MFX_ERR_LOCK_MEMORY},
      {"GetHDL without handle", table.GetHDL(table.pthis, second.mids[0], nullptr), MFX_ERR_UNKNOWN},
      {"Free without mids", table.Free(table.pthis, &first), MFX_ERR_UNKNOWN},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  mfxFrameAllocResponse unknown{};
  mfxMemId none[1] = {};
  unknown.mids = none;
  EXPECT_EQ(table.Free(table.pthis, &unknown), MFX_ERR_NONE) << "an unknown array is a no-op";
  // Neither the refused calls nor the no-op added or removed a record.
  EXPECT_EQ(allocator_->GetRecordCount(), 3u);
}

TEST_F(InmAllocator, The257thTextureOfAnOwnerErasesItsOldest192) {
  int owner = 0, other = 0;
  // Keeping every texture alive gives each one its own address, so no registration can be mistaken
  // for an earlier one.
  std::vector<CComPtr<ID3D11Texture2D>> textures;
  const mfxMemId foreign = allocator_->RegisterSurface(&other, Texture(DXGI_FORMAT_B8G8R8A8_UNORM), 0);
  std::vector<mfxMemId> ids;
  for (int i = 0; i < 256; ++i) {
    textures.push_back(Texture());
    ids.push_back(allocator_->RegisterSurface(&owner, textures.back(), 0));
  }
  EXPECT_EQ(allocator_->GetOwnerCount(&owner), 256u);
  textures.push_back(Texture());
  const mfxMemId newest = allocator_->RegisterSurface(&owner, textures.back(), 0);
  // The other owner's texture took id 1 and the first 256 of this owner took 2 to 257, so the next
  // is 258.
  EXPECT_EQ(Id(newest), 258u) << "ids are never reused";
  // The limit is checked before the new record goes in: 256 less 192 leaves 64, and the newest
  // makes 65.
  EXPECT_EQ(allocator_->GetOwnerCount(&owner), 256u - 192u + 1u);
  mfxFrameAllocator &table = *allocator_->GetTable();
  mfxHDLPair pair{};
  // Index 191 is the last of the 192 oldest and is gone; index 192 is the first one kept.
  EXPECT_EQ(table.GetHDL(table.pthis, ids[191], reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_UNKNOWN);
  EXPECT_EQ(table.GetHDL(table.pthis, ids[192], reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_NONE);
  EXPECT_EQ(table.GetHDL(table.pthis, foreign, reinterpret_cast<mfxHDL *>(&pair)), MFX_ERR_NONE)
      << "another owner's record stays";
  // An erased texture registered again gets a new id.
  EXPECT_EQ(Id(allocator_->RegisterSurface(&owner, textures[0], 0)), 259u);
}

}  // namespace
