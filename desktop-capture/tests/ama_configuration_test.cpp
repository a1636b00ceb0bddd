// How the AMD H.264 and HEVC encoders configure AMF, read back from the simulated
// runtime's property log: the property sequence and its values (group size,
// profile and level, rate control, constant QP, low latency), the sequence
// header from "ExtraData", and the failures of creation and configuration.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AmaConfiguration.h"
#include "DesktopCapture/AmaHevcEncoderTransform.h"
#include "DesktopCapture/EngineGuids.h"
#include "amd_fixture.h"
#include "engine_fixture.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

using namespace DesktopCapture;

// Named: the unity build puts this file beside other encoders' tests.
namespace ama_configuration_test {

// Derives from the encoder core to hand it types, attributes and a work queue directly and to read
// back its protected state, so the tests can call its configuration steps one at a time. The
// default face is H.264; the HEVC tests pass kAmaHevcFace and reuse the rest.
class TestCore : public CAmaEncoderCore {
 public:
  // The store and the manager pointer come in by reference, so a test keeps both alive for as long
  // as the core that was built on them.
  TestCore(CCodecApiStore &values, CComPtr<IMFDXGIDeviceManager> &manager, const CAmaCodecFace &face = kAmaH264Face)
      : CAmaEncoderCore(values, manager, face) {}
  // Has to run before ConfigureEncoder, which takes frame size, rate, profile, level and the
  // fallback bitrate from these types.
  void SetTypes(IMFMediaType *input, IMFMediaType *output) {
    m_inputType = input;
    m_outputType = output;
  }
  void SetAttributes(IMFAttributes *attributes) { m_attributes = attributes; }
  // A nonzero queue makes CreateEncoderComponent fail with a code of its own, so a test that goes
  // on using the same core sets it back to 0.
  void SetWorkQueue(DWORD queue) { m_workQueue = queue; }
  // Empty when no bitrate was configured, as after a constant QP configuration.
  std::optional<UINT> ScalerBitrate() const { return m_bitrateScaler.ConfiguredBitrate(); }
  bool ReportsFrameRate() const { return m_reportFrameRate; }
  std::uint64_t QueueLimit() const { return m_queueLimit; }
};

// Media Foundation packs two 32-bit values in one UINT64, the first in the high half: 1280x720
// becomes 0x00000500000002D0 and 60/1 becomes 60 << 32 | 1. The widening to UINT64 must come
// before the shift, since shifting a 32-bit value by 32 is undefined.
CComPtr<IMFMediaType> VideoType(const GUID &subtype, UINT32 width, UINT32 height, UINT32 num = 60, UINT32 den = 1) {
  CComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
  type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{num} << 32) | den);
  return type;
}

// Holds what one encoder core needs: an AMD device, a codec value store, an input and an output
// type, and the core itself. A test alters the store or the types first and then calls Configure,
// because the values are read at that point. The property tables also call SetUp and TearDown
// themselves to get a new set for each row.
class AmaConfiguration : public Engine {
 public:  // the table's setup steps reach the fixture
  // The simulated AMD adapter must exist before the device manager is asked for by its LUID. The
  // store is made before the core, which takes it by reference.
  void SetUp() override {
    Engine::SetUp();
    sim::set_adapters({AmdAdapter()});
    ASSERT_TRUE(CreateDeviceManagerForLuid(AmdAdapter().luid, holder_));
    manager_ = holder_.manager;
    input_ = VideoType(MFVideoFormat_ARGB32, 1280, 720);
    output_ = VideoType(MFVideoFormat_H264, 1280, 720);
    store_ = std::make_unique<CCodecApiStore>();
    core_ = std::make_unique<TestCore>(*store_, manager_);
  }
  // The core goes first, since it was built on references to the store and the manager, and its
  // runtime object would keep the runtime loaded. The base class tears down last, after the COM
  // references are dropped.
  void TearDown() override {
    core_.reset();
    store_.reset();
    input_.Release();
    output_.Release();
    manager_.Release();
    holder_.manager.Release();
    Engine::TearDown();
  }
  // Stores an unsigned 32-bit codec value. Negative settings travel as their bit pattern: a group
  // size of -1 is passed as 0xFFFFFFFF. The ASSERT leaves just this helper, so after a failure the
  // caller still goes on.
  void Set(const GUID &api, ULONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    ASSERT_EQ(store_->SetValue(&api, &v), S_OK);
  }
  // VARIANT_TRUE is -1, not 1, so the bool is translated rather than assigned.
  void SetBool(const GUID &api, bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    ASSERT_EQ(store_->SetValue(&api, &v), S_OK);
  }
  // Hands over the types at the last moment, so a row may have edited them or a derived fixture
  // replaced the output type. The result is the HRESULT of what the core threw, or S_OK. False
  // means an encoder that is already configured is kept.
  HRESULT Configure() {
    core_->SetTypes(input_, output_);
    return Thrown([&] { core_->ConfigureEncoder(false); });
  }

  // Owns the device manager that manager_ also refers to; TearDown releases both references.
  CDeviceManagerHolder holder_;
  CComPtr<IMFDXGIDeviceManager> manager_;
  std::unique_ptr<CCodecApiStore> store_;
  CComPtr<IMFMediaType> input_, output_;
  std::unique_ptr<TestCore> core_;
};

// The default configuration, property by property in the order set.
TEST_F(AmaConfiguration, DefaultPropertySequence) {
  // No codec value is stored here, so the defaults apply: group size 30, and rate control method 0
  // with constant QP instead of a bitrate.
  ASSERT_EQ(Configure(), S_OK);
  // Each entry is name, value and the AMF result of setting it, 0 being AMF_OK. The whole list is
  // compared, so an additional, missing or reordered property fails the test.
  const std::vector<AmfSetting> expected = {
      {"MaxNumRefFrames", 1, 0},
      {"FrameSize", (std::int64_t{1280} << 32) | 720, 0},
      {"FrameRate", (std::int64_t{60} << 32) | 1, 0},
      {"QualityPreset", 1, 0},
      {"IDRPeriod", 30, 0},
      {"BPicturesPattern", 0, 0},
      {"RateControlMethod", 0, 0},
      {"QPI", 24, 0},
      {"QPP", 24, 0},
      {"QPB", 24, 0},
  };
  EXPECT_EQ(LastComponentSettings(), expected);
  const auto inits = LastComponentCalls("Init");
  ASSERT_EQ(inits.size(), 1u);
  // ARGB32 input reaches AMF as BGRA, the same bytes in memory order.
  EXPECT_EQ(inits[0].a, amf::AMF_SURFACE_BGRA);
  EXPECT_EQ(inits[0].b, 1280);
  EXPECT_EQ(inits[0].c, 720);
  EXPECT_TRUE(core_->IsConfigured());
  EXPECT_TRUE(core_->ReportsFrameRate());
  EXPECT_EQ(core_->QueueLimit(), 2u);
}

// Each row changes the fixture, configures once, compares the HRESULT and then inspects the
// property log. A result of the form 0xC14D0000 carries the AMF result in its low bits:
// AMF_INVALID_ARG is 4 and gives 0xC14D0004.
TEST_F(AmaConfiguration, PropertyTable) {
  struct Case {
    const char *name;
    std::function<void(AmaConfiguration &)> setup;
    std::function<void()> check;
    // Rows that expect success leave this out; failing rows give the HRESULT and mostly have an
    // empty check.
    HRESULT result = S_OK;
  };
  // Builds a check for the last value a property was given. An expected nullopt means the property
  // was never set. Capturing by copy matters, because the returned closure runs after this
  // lambda's parameters are gone.
  auto is = [](const char *property, std::optional<std::int64_t> value) {
    return [=] { EXPECT_EQ(LastSetting(property), value) << property; };
  };
  // The group size rows cover the limits: 0 falls back to 30, 5000 is cut to 1000, 1000 passes
  // unchanged, and -1 becomes period 0. The quality rows run against the scale of QP, so quality 0
  // gives 51 and 100 gives 16; quality 70 gives the same 24 as no quality at all.
  const Case cases[] = {
      {"GOP absent: IDRPeriod 30", [](AmaConfiguration &) {}, is("IDRPeriod", 30)},
      {"GOP 0: 30", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0); }, is("IDRPeriod", 30)},
      {"GOP 5000: 1000", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 5000); }, is("IDRPeriod", 1000)},
      {"GOP 1000: 1000", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 1000); }, is("IDRPeriod", 1000)},
      {"GOP -1: 0", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu); }, is("IDRPeriod", 0)},
      {"GOP -1 with CBR: latency-constrained VBR",
       [](AmaConfiguration &t) {
         // Rate control mode 0 asks for CBR, but the group size of -1 selects method 3. With the
         // default group size the same two rate settings select method 1, as a later row shows.
         t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu);
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
       },
       is("RateControlMethod", 3)},
      {"GOP -1 with CBR, method 3 refused: CBR",
       [](AmaConfiguration &t) {
         t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu);
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
         sim::AmfEncoderBehaviour b;
         // Makes the simulated encoder reject method 3, which forces the fallback to method 1.
         b.refused_rate_control_methods = {3};
         sim::set_amf_encoder_behaviour(b);
       },
       [] {
         // The last value alone would not show that method 3 was tried first, so the log is also
         // searched for the refused attempt, which is recorded with its AMF result.
         EXPECT_EQ(LastSetting("RateControlMethod"), 1);
         const auto s = LastComponentSettings();
         EXPECT_NE(std::find(s.begin(), s.end(), AmfSetting{"RateControlMethod", 3, amf::AMF_NOT_SUPPORTED}),
                   s.end());
       }},
      {"GOP 30 with CBR: CBR",
       [](AmaConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
       },
       [] {
         EXPECT_EQ(LastSetting("RateControlMethod"), 1);
         EXPECT_EQ(LastSetting("TargetBitrate"), 10'000'000);
         // Without relative rates the peak is 125 percent of the target: 10,000,000 * 1.25 =
         // 12,500,000.
         EXPECT_EQ(LastSetting("PeakBitrate"), 12'500'000);
         // The buffer is 110 percent of one frame's share of the bitrate: 10,000,000 / 60 =
         // 166,666.7, times 1.1 is 183,333 after dropping the fraction.
         EXPECT_EQ(LastSetting("VBVBufferSize"), 183'333);
         // CBR sets no QP; the QP properties belong to the constant QP method.
         EXPECT_EQ(LastSetting("QPI"), std::nullopt);
       }},
      {"CBR from the output type's average bitrate, relative rates",
       [](AmaConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_RelativeMaximalBitrate, 200);
         t.Set(CODECAPI_RelativeVbvBufferSize, 300);
         // With no mean bitrate among the codec values, the output type's average is the fallback.
         // The relative values are percentages: the peak is 6,000,000 * 200 / 100 = 12,000,000,
         // and the buffer is 6,000,000 / 60 * 300 / 100 = 300,000.
         t.output_->SetUINT32(MF_MT_AVG_BITRATE, 6'000'000);
       },
       [] {
         EXPECT_EQ(LastSetting("TargetBitrate"), 6'000'000);
         EXPECT_EQ(LastSetting("PeakBitrate"), 12'000'000);
         EXPECT_EQ(LastSetting("VBVBufferSize"), 300'000);
       }},
      {"CBR without any bitrate", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonRateControlMode, 0); },
       [] {}, MF_E_ATTRIBUTENOTFOUND},
      {"mode 2: not implemented", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonRateControlMode, 2); },
       [] {}, E_NOTIMPL},
      {"quality 0: QP 51", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 0); }, is("QPI", 51)},
      {"quality 70: QP 24", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 70); }, is("QPP", 24)},
      {"quality 100: QP 16", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 100); }, is("QPB", 16)},
      {"quality -565 (a division by zero): QP 51",
       [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, static_cast<ULONG>(-565)); }, is("QPI", 51)},
      {"quality 100000: QP 0", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 100000); },
       is("QPI", 0)},
      {"profile absent: none set", [](AmaConfiguration &) {}, is("Profile", std::nullopt)},
      {"profile 77 from the codec value", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVProfile, 77); },
       is("Profile", 77)},
      {"profile 100 from the output type over the codec value",
       [](AmaConfiguration &t) {
         // Both sources are set to different profiles, so the result shows which one wins.
         t.Set(CODECAPI_AVEncMPVProfile, 66);
         t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
       },
       is("Profile", 100)},
      {"profile 88 refused", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVProfile, 88); }, [] {},
       static_cast<HRESULT>(0xA7650329)},
      {"level 31, maximal size 1920x1080 over 1280x720: 42 and EnforceHRD",
       [](AmaConfiguration &t) {
         // The maximal size exceeds the 1280x720 frame, so the level is set twice: first the
         // requested 31, then 42. That is why the check looks at the first entry as well as the
         // last value.
         t.output_->SetUINT32(MF_MT_MPEG2_LEVEL, 31);
         t.output_->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, (UINT64{1920} << 32) | 1080);
       },
       [] {
         const auto s = LastComponentSettings();
         ASSERT_FALSE(s.empty());
         EXPECT_EQ(s[0], (AmfSetting{"ProfileLevel", 31, 0}));
         EXPECT_EQ(LastSetting("ProfileLevel"), 42);
         EXPECT_EQ(LastSetting("EnforceHRD"), 0);
       }},
      {"maximal size below the frame size: neither",
       [](AmaConfiguration &t) {
         t.Set(CODECAPI_AVEncMPVLevel, 31);
         // Both types get the larger frame so that they still agree with each other. The maximal
         // size of 1920x1080 is now the smaller one, so level 31 stands and EnforceHRD is not
         // touched.
         t.input_->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{2560} << 32) | 1440);
         t.output_->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{2560} << 32) | 1440);
         t.output_->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, (UINT64{1920} << 32) | 1080);
       },
       [] {
         EXPECT_EQ(LastSetting("ProfileLevel"), 31);
         EXPECT_EQ(LastSetting("EnforceHRD"), std::nullopt);
       }},
      {"low latency and intra refresh",
       [](AmaConfiguration &t) {
         t.SetBool(CODECAPI_AVLowLatencyMode, true);
         // This pointer goes out of scope when the step returns, before Configure runs, so the
         // core has to hold a reference of its own.
         CComPtr<IMFAttributes> attributes;
         MFCreateAttributes(&attributes, 1);
         attributes->SetUINT32(MF_MT_INTRA_REFRESH_MODE, 2);
         t.core_->SetAttributes(attributes);
       },
       [] {
         EXPECT_EQ(LastSetting("LowLatencyInternal"), 1);
         EXPECT_EQ(LastSetting("IntraRefreshMBsNumberPerSlot"), 255);
         // A single Init shows that low latency was accepted and the retry path was not taken.
         EXPECT_EQ(LastComponentCalls("Init").size(), 1u);
       }},
      {"low latency refused at Init: a second Init without it",
       [](AmaConfiguration &t) {
         t.SetBool(CODECAPI_AVLowLatencyMode, true);
         sim::AmfEncoderBehaviour b;
         // The simulated Init fails while low latency is on, so the core has to turn it off and
         // call Init again on the same component.
         b.refuse_low_latency = true;
         sim::set_amf_encoder_behaviour(b);
       },
       [] {
         const auto inits = LastComponentCalls("Init");
         ASSERT_EQ(inits.size(), 2u);
         EXPECT_EQ(inits[0].result, amf::AMF_ENCODER_NOT_PRESENT);
         EXPECT_EQ(inits[1].result, amf::AMF_OK);
         // The property is set back to 0 explicitly before the second Init; its last value would
         // otherwise still be 1.
         EXPECT_EQ(LastSetting("LowLatencyInternal"), 0);
       }},
      {"a property the encoder refuses fails with its result",
       [](AmaConfiguration &) { sim::fail_call("AMFComponent::SetProperty", amf::AMF_INVALID_ARG, 1, 3); }, [] {},
       static_cast<HRESULT>(0xC14D0004)},
      {"Init failing", [](AmaConfiguration &) { sim::fail_call("AMFComponent::Init", amf::AMF_NO_DEVICE); }, [] {},
       static_cast<HRESULT>(0xC14D0011)},
      {"output without frame rate", [](AmaConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_RATE); }, [] {},
       static_cast<HRESULT>(0xA76502F0)},
      {"output without frame size", [](AmaConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_SIZE); }, [] {},
       static_cast<HRESULT>(0xA76502EE)},
      {"unusable input", [](AmaConfiguration &t) { t.input_->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264); }, [] {},
       MF_E_INVALIDMEDIATYPE},
  };
  // gtest has already run SetUp once and will run TearDown once more at the end, so each pass
  // tears down before it sets up and the calls stay paired. The simulator is reset first, which
  // keeps failures and behaviours armed by one row out of the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    sim::set_adapters({AmdAdapter()});
    TearDown();
    SetUp();
    // Must follow SetUp, which replaces the store, the types and the core that the step alters.
    c.setup(*this);
    EXPECT_EQ(Configure(), c.result);
    // A failed configuration must not leave the core marked as configured.
    EXPECT_EQ(core_->IsConfigured(), c.result == S_OK);
    c.check();
  }
}

// An unforced call on a configured core does nothing new, so there is still one component. A
// forced call ends the old component and makes a second.
TEST_F(AmaConfiguration, ForceStartsOverOnANewComponent) {
  ASSERT_EQ(Configure(), S_OK);
  ASSERT_EQ(Thrown([&] { core_->ConfigureEncoder(false); }), S_OK);
  EXPECT_EQ(sim::amf_components().size(), 1u);
  ASSERT_EQ(Thrown([&] { core_->ConfigureEncoder(true); }), S_OK);
  const auto records = sim::amf_components();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].alive);
  EXPECT_TRUE(records[1].alive);
  core_->TerminateEncoder();
  EXPECT_FALSE(core_->IsConfigured());
  // Asks the simulator again, because records is a copy taken before TerminateEncoder.
  EXPECT_FALSE(sim::amf_components()[1].alive);
}

// "ExtraData" becomes the output type's sequence header: each unit behind
// a 2-byte length, no start codes; an equal header makes no new type.
TEST_F(AmaConfiguration, SequenceHeaderFromExtraData) {
  // The header is read from the live component, so the encoder has to be configured first.
  ASSERT_EQ(Configure(), S_OK);
  CComPtr<IMFMediaType> with_header;
  ASSERT_EQ(Thrown([&] { EXPECT_TRUE(core_->UpdateSequenceHeader(output_, with_header, false)); }), S_OK);
  UINT32 size = 0;
  ASSERT_EQ(with_header->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> blob(size);
  ASSERT_EQ(with_header->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, nullptr), S_OK);
  // Covers the reads of the first length and the first unit's header byte below.
  ASSERT_GE(blob.size(), 4u);
  // The length is big-endian. With bytes 00 0A the first unit is 10 bytes long, the second length
  // starts at offset 12 and the second unit at 14.
  const std::size_t sps = (std::size_t{blob[0]} << 8) | blob[1];
  // In H.264 the low five bits of a unit's first byte are its type.
  EXPECT_EQ(blob[2] & 0x1F, 7);  // SPS
  ASSERT_GT(blob.size(), 2 + sps + 2);
  EXPECT_EQ(blob[2 + sps + 2] & 0x1F, 8);  // PPS
  // The two units must fill the blob exactly: lengths 10 and 4 would give 2 + 10 + 2 + 4 = 18
  // bytes.
  EXPECT_EQ(blob.size(), 2 + sps + 2 + ((std::size_t{blob[2 + sps]} << 8) | blob[3 + sps]));
  UINT64 frame = 0;
  EXPECT_EQ(with_header->GetUINT64(MF_MT_FRAME_SIZE, &frame), S_OK);  // the rest copied

  CComPtr<IMFMediaType> again;
  // with_header already carries this header, so the call returns false and leaves the output
  // pointer empty. Passing true as the last argument makes a new type even so.
  ASSERT_EQ(Thrown([&] { EXPECT_FALSE(core_->UpdateSequenceHeader(with_header, again, false)); }), S_OK);
  EXPECT_FALSE(again);
  ASSERT_EQ(Thrown([&] { EXPECT_TRUE(core_->UpdateSequenceHeader(with_header, again, true)); }), S_OK);
  EXPECT_TRUE(again);
  // A failed read of the property surfaces as its AMF result: AMF_NOT_FOUND is 11, hence
  // 0xC14D000B.
  sim::fail_call("AMFComponent::GetProperty", amf::AMF_NOT_FOUND);
  EXPECT_EQ(Thrown([&] { core_->UpdateSequenceHeader(output_, again, false); }), static_cast<HRESULT>(0xC14D000B));
}

// Follows the creation of a component through its failures, from the core's own preconditions to
// the AMF calls, and checks that a core can be used again after a failed attempt.
TEST_F(AmaConfiguration, CreationFailures) {
  UINT32 vendor = 0;
  ASSERT_EQ(Thrown([&] { core_->CreateEncoderComponent(&vendor); }), S_OK);
  // 0x1002 is AMD's PCI vendor ID, taken from the adapter behind the device manager.
  EXPECT_EQ(vendor, 0x1002u);
  core_->TerminateEncoder();
  core_->SetWorkQueue(5);
  EXPECT_EQ(Thrown([&] { core_->CreateEncoderComponent(); }), static_cast<HRESULT>(0xA7650243));
  core_->SetWorkQueue(0);

  CComPtr<IMFDXGIDeviceManager> none;
  TestCore without(*store_, none);
  EXPECT_EQ(Thrown([&] { without.CreateEncoderComponent(); }), static_cast<HRESULT>(0xA7650246));

  // The load is shared by the process, so while this core holds it AMFInit would not be called
  // again and the first row could not fail.
  core_.reset();  // its runtime object would keep the runtime loaded
  struct Case {
    const char *call;
    amf::AMF_RESULT result;
    HRESULT expected;
  };
  // The rows follow the order of creation: runtime, context, device, component. A failed load is
  // reported with a code of the core's own, while the later three keep the AMF result in the low
  // bits, such as AMF_OUT_OF_MEMORY, 6, in 0xC14D0006.
  for (const Case c : {Case{"AMFInit", amf::AMF_FAIL, static_cast<HRESULT>(0xA7650256)},
                       Case{"AMFFactory::CreateContext", amf::AMF_OUT_OF_MEMORY, static_cast<HRESULT>(0xC14D0006)},
                       Case{"AMFContext::InitDX11", amf::AMF_DIRECTX_FAILED, static_cast<HRESULT>(0xC14D0012)},
                       Case{"AMFFactory::CreateComponent", amf::AMF_ENCODER_NOT_PRESENT,
                            static_cast<HRESULT>(0xC14D0024)}}) {
    SCOPED_TRACE(c.call);
    // A new core per row, destroyed at the end of the pass, so the runtime is unloaded before the
    // next row arms its failure.
    TestCore fresh(*store_, manager_);
    sim::fail_call(c.call, c.result);
    EXPECT_EQ(Thrown([&] { fresh.CreateEncoderComponent(); }), c.expected);
    // A failure part of the way through must not leave a component behind, or the second attempt
    // would not start from the beginning.
    EXPECT_EQ(fresh.Component(), nullptr);
    // The next attempt starts again and succeeds.
    EXPECT_EQ(Thrown([&] { fresh.CreateEncoderComponent(); }), S_OK);
  }
}

// Checks the two static tests on media types, which need no configured encoder: whether an input
// type can be described for AMF, and whether an input and an output type fit together.
TEST_F(AmaConfiguration, TypeChecks) {
  CAmaInputDescription d;
  EXPECT_TRUE(CAmaEncoderCore::DescribeInputType(d, VideoType(MFVideoFormat_NV12, 64, 64)));
  EXPECT_EQ(d.format, amf::AMF_SURFACE_NV12);
  EXPECT_TRUE(CAmaEncoderCore::DescribeInputType(d, VideoType(MFVideoFormat_RGB32, 64, 64)));
  EXPECT_EQ(d.format, amf::AMF_SURFACE_BGRA);
  EXPECT_FALSE(CAmaEncoderCore::DescribeInputType(d, VideoType(MFVideoFormat_H264, 64, 64)));
  // The subtype is usable here, so the missing frame size alone causes the refusal.
  auto no_size = VideoType(MFVideoFormat_NV12, 64, 64);
  no_size->DeleteItem(MF_MT_FRAME_SIZE);
  EXPECT_FALSE(CAmaEncoderCore::DescribeInputType(d, no_size));

  struct Case {
    const char *name;
    // Receives the input type first and the output type second; both start as
    // progressive-compatible 64x64 types at 60/1 without an aspect ratio or interlace mode.
    std::function<void(IMFMediaType *, IMFMediaType *)> change;
    bool compatible;
  };
  const Case cases[] = {
      {"same", [](IMFMediaType *, IMFMediaType *) {}, true},
      {"sizes differ", [](IMFMediaType *a, IMFMediaType *) { a->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{64} << 32) | 32); },
       false},
      {"zero height", [](IMFMediaType *a, IMFMediaType *b) {
         // Both sides get the same 64x0 size, so the zero itself is refused and not a difference
         // between the two.
         a->SetUINT64(MF_MT_FRAME_SIZE, UINT64{64} << 32);
         b->SetUINT64(MF_MT_FRAME_SIZE, UINT64{64} << 32);
       }, false},
      {"equal ratios 2:2 and 1:1", [](IMFMediaType *a, IMFMediaType *b) {
         // The ratios are compared by value and not by their packed bits, which differ here.
         a->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{2} << 32) | 2);
         b->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
       }, true},
      {"ratios differ", [](IMFMediaType *a, IMFMediaType *b) {
         a->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{4} << 32) | 3);
         b->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
       }, false},
      {"first ratio with a zero", [](IMFMediaType *a, IMFMediaType *) {
         // The ratio 1:0 is on one side alone, and the other type has none.
         a->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, UINT64{1} << 32);
       }, false},
      {"progressive 2", [](IMFMediaType *a, IMFMediaType *) { a->SetUINT32(MF_MT_INTERLACE_MODE, 2); }, true},
      {"interlaced 3", [](IMFMediaType *, IMFMediaType *b) { b->SetUINT32(MF_MT_INTERLACE_MODE, 3); }, false},
      {"mixed 7", [](IMFMediaType *a, IMFMediaType *) { a->SetUINT32(MF_MT_INTERLACE_MODE, 7); }, false},
  };
  // Types are made anew for each row, since the change edits them in place.
  for (const Case &c : cases) {
    auto a = VideoType(MFVideoFormat_NV12, 64, 64);
    auto b = VideoType(MFVideoFormat_H264, 64, 64);
    c.change(a, b);
    EXPECT_EQ(CAmaEncoderCore::AreTypesCompatible(a, b), c.compatible) << c.name;
  }
  // The HEVC encoder takes 0, 2 and 7 on either side, nothing else.
  for (const UINT32 mode : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    auto a = VideoType(MFVideoFormat_NV12, 64, 64);
    auto b = VideoType(MFVideoFormat_HEVC, 64, 64);
    b->SetUINT32(MF_MT_INTERLACE_MODE, mode);
    // The last argument selects the HEVC rule. Mode 7 passes here, although the H.264 rule above
    // refuses it.
    EXPECT_EQ(CAmaEncoderCore::AreTypesCompatible(a, b, true), mode == 0 || mode == 2 || mode == 7) << mode;
    // Swapping the arguments puts the mode on the first type, to show that the rule holds for both
    // positions.
    EXPECT_EQ(CAmaEncoderCore::AreTypesCompatible(b, a, true), mode == 0 || mode == 2 || mode == 7) << mode;
  }
}

// The HEVC encoder's own property sequence on "AMFVideoEncoderHW_HEVC".
class AmaHevcConfiguration : public AmaConfiguration {
 public:
  // The base class builds an H.264 set first; the output type and the core are then replaced.
  // Turning HEVC on here also restores it for each table row, whose simulator reset has cleared
  // it.
  void SetUp() override {
    AmaConfiguration::SetUp();
    sim::AmfEncoderBehaviour b;
    b.hevc = true;
    sim::set_amf_encoder_behaviour(b);
    output_ = VideoType(MFVideoFormat_HEVC, 1280, 720);
    core_ = std::make_unique<TestCore>(*store_, manager_, kAmaHevcFace);
  }
};

// Compared with H.264 the names carry a prefix, and there are no reference frame or B-picture
// properties and no QP for B pictures. The default QP is 11 instead of 24.
TEST_F(AmaHevcConfiguration, DefaultPropertySequence) {
  ASSERT_EQ(Configure(), S_OK);
  const std::vector<AmfSetting> expected = {
      {"HevcFrameSize", (std::int64_t{1280} << 32) | 720, 0},
      {"HevcFrameRate", (std::int64_t{60} << 32) | 1, 0},
      {"HevcQualityPreset", 10, 0},
      {"HevcGOPSize", 30, 0},
      {"HevcRateControlMethod", 0, 0},
      {"HevcQP_I", 11, 0},
      {"HevcQP_P", 11, 0},
  };
  EXPECT_EQ(LastComponentSettings(), expected);
  ASSERT_EQ(sim::amf_components().size(), 1u);
  EXPECT_EQ(sim::amf_components()[0].id, "AMFVideoEncoderHW_HEVC");
  EXPECT_EQ(LastComponentCalls("Init").size(), 1u);
  EXPECT_TRUE(core_->IsConfigured());
  EXPECT_FALSE(core_->ReportsFrameRate());
  // Constant QP configures no bitrate, so the scaler has none to work from.
  EXPECT_FALSE(core_->ScalerBitrate().has_value());
  EXPECT_EQ(core_->QueueLimit(), 2u);

  // VPS, SPS and PPS from "HevcExtraData", each behind a 2-byte length.
  CComPtr<IMFMediaType> with_header;
  ASSERT_EQ(Thrown([&] { EXPECT_TRUE(core_->UpdateSequenceHeader(output_, with_header, false)); }), S_OK);
  UINT32 size = 0;
  ASSERT_EQ(with_header->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
  std::vector<std::uint8_t> blob(size);
  with_header->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, nullptr);
  std::vector<int> types;
  // Steps from one length field to the next: a unit of 20 bytes at offset 0 moves the position to
  // 22. The condition keeps the type byte at offset 2 inside the blob.
  for (std::size_t at = 0; at + 2 < blob.size(); at += 2 + ((std::size_t{blob[at]} << 8) | blob[at + 1])) {
    // An HEVC unit's type is the six bits below the top bit of its first byte: 0x40 gives 32
    // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    types.push_back((blob[at + 2] >> 1) & 0x3F);
  }
  EXPECT_EQ(types, (std::vector{32, 33, 34}));
}

// Works like the H.264 table, with the differences in method numbers, QP scale, profile and low
// latency as its main subject.
TEST_F(AmaHevcConfiguration, PropertyTable) {
  struct Case {
    const char *name;
    std::function<void(AmaConfiguration &)> setup;
    std::function<void()> check;
    HRESULT result = S_OK;
  };
  auto is = [](const char *property, std::optional<std::int64_t> value) {
    return [=] { EXPECT_EQ(LastSetting(property), value) << property; };
  };
  // Serves as a whole setup step in one row and as the first part of others, which capture it by
  // copy.
  auto cbr = [](AmaConfiguration &t) {
    t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
    t.Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
  };
  const Case cases[] = {
      {"GOP 0: 30", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0); }, is("HevcGOPSize", 30)},
      {"GOP 5000: 1000", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 5000); },
       is("HevcGOPSize", 1000)},
      {"GOP -1: 0", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu); }, is("HevcGOPSize", 0)},
      {"CBR at the default group size: method 3 (its constant bitrate)", cbr,
       [] {
         // The method numbers are the reverse of H.264's: here the default group size gives 3 and
         // group size 0 gives 1.
         EXPECT_EQ(LastSetting("HevcRateControlMethod"), 3);
         EXPECT_EQ(LastSetting("HevcTargetBitrate"), 10'000'000);
         EXPECT_EQ(LastSetting("HevcPeakBitrate"), 12'500'000);
         EXPECT_EQ(LastSetting("HevcVBVBufferSize"), 183'333);
         EXPECT_EQ(LastSetting("HevcQP_I"), std::nullopt);
       }},
      {"CBR at group size 0: method 1 (latency-constrained VBR)",
       [cbr](AmaConfiguration &t) {
         cbr(t);
         t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu);
       },
       is("HevcRateControlMethod", 1)},
      {"CBR with the group size unreadable: method 3",
       [cbr](AmaConfiguration &t) {
         cbr(t);
         t.Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu);
         // The choice of method reads the group size back from the component. When that read
         // fails, the value 0 stays unknown and the ordinary CBR method 3 is used in place of 1.
         sim::fail_call("AMFComponent::GetProperty", amf::AMF_FAIL);
       },
       is("HevcRateControlMethod", 3)},
      {"CBR relative rates from the output type's bitrate",
       [](AmaConfiguration &t) {
         t.Set(CODECAPI_AVEncCommonRateControlMode, 0);
         t.Set(CODECAPI_RelativeMaximalBitrate, 200);
         t.Set(CODECAPI_RelativeVbvBufferSize, 300);
         t.output_->SetUINT32(MF_MT_AVG_BITRATE, 6'000'000);
       },
       [] {
         EXPECT_EQ(LastSetting("HevcTargetBitrate"), 6'000'000);
         EXPECT_EQ(LastSetting("HevcPeakBitrate"), 12'000'000);
         EXPECT_EQ(LastSetting("HevcVBVBufferSize"), 300'000);
       }},
      {"mode 2: not implemented", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonRateControlMode, 2); },
       [] {}, E_NOTIMPL},
      {"quality 0: QP 51", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 0); }, is("HevcQP_I", 51)},
      {"quality 100: QP 0", [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, 100); },
       is("HevcQP_P", 0)},
      {"quality -417 (a division by zero) saturated: QP 51",
       [](AmaConfiguration &t) { t.Set(CODECAPI_AVEncCommonQuality, static_cast<ULONG>(-417)); },
       is("HevcQP_I", 51)},
      {"profile ignored, level from the type, HRD off for a larger maximal size",
       [](AmaConfiguration &t) {
         t.output_->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
         t.output_->SetUINT32(MF_MT_MPEG2_LEVEL, 120);
         t.output_->SetUINT64(MF_MT_MAXIMAL_FRAME_SIZE, (UINT64{1920} << 32) | 1080);
       },
       [] {
         const auto s = LastComponentSettings();
         ASSERT_FALSE(s.empty());
         // Level 120 comes first in the log, ahead of the frame size. The larger maximal size then
         // switches HRD enforcement off.
         EXPECT_EQ(s[0], (AmfSetting{"HevcProfileLevel", 120, 0}));
         EXPECT_EQ(LastSetting("HevcEnforceHRD"), 0);
         EXPECT_EQ(LastSetting("Profile"), std::nullopt);
       }},
      {"low latency as an integer; no second Init when it is refused",
       [](AmaConfiguration &t) {
         t.SetBool(CODECAPI_AVLowLatencyMode, true);
         sim::AmfEncoderBehaviour b;
         // Setting a behaviour replaces the previous one as a whole, so HEVC has to be turned on
         // again or the component could not be created.
         b.hevc = true;
         b.refuse_low_latency = true;
         sim::set_amf_encoder_behaviour(b);
       },
       [] {
         // The value stays 1 and Init ran once: unlike H.264 there is no retry, and the refusal is
         // passed on as 0xC14D0024.
         EXPECT_EQ(LastSetting("LowLatencyInternal"), 1);
         EXPECT_EQ(LastComponentCalls("Init").size(), 1u);
       },
       static_cast<HRESULT>(0xC14D0000 | amf::AMF_ENCODER_NOT_PRESENT)},
      {"output without frame rate", [](AmaConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_RATE); }, [] {},
       static_cast<HRESULT>(0xA7650296)},
      {"output without frame size", [](AmaConfiguration &t) { t.output_->DeleteItem(MF_MT_FRAME_SIZE); }, [] {},
       static_cast<HRESULT>(0xA7650294)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    sim::set_adapters({AmdAdapter()});
    // Both calls are virtual, so SetUp here is the HEVC one and each row gets an HEVC core and
    // output type.
    TearDown();
    SetUp();
    c.setup(*this);
    EXPECT_EQ(Configure(), c.result);
    EXPECT_EQ(core_->IsConfigured(), c.result == S_OK);
    c.check();
  }
}

// A new bitrate sets the method again by the group-size rule, then the
// three rates; creation codes are the HEVC encoder's own.
TEST_F(AmaHevcConfiguration, BitrateChangeAndCreationCodes) {
  Set(CODECAPI_AVEncCommonRateControlMode, 0);
  Set(CODECAPI_AVEncCommonMeanBitRate, 10'000'000);
  // Group size -1 is stored as 0, which makes the rule choose method 1 both now and after the
  // bitrate change.
  Set(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu);
  ASSERT_EQ(Configure(), S_OK);
  // Marks where the first configuration ends in the log, so that the entries of the bitrate change
  // can be picked out behind it.
  const std::size_t before = LastComponentSettings().size();
  ASSERT_EQ(Thrown([&] { core_->ConfigureRateControl(4'000'000); }), S_OK);
  const auto settings = LastComponentSettings();
  // Exactly four entries are added: the method, the target, the peak and the buffer size. Group
  // size, QP and the rest are not set again.
  ASSERT_EQ(settings.size(), before + 4);
  EXPECT_EQ(settings[before], (AmfSetting{"HevcRateControlMethod", 1, 0}));
  EXPECT_EQ(settings[before + 1], (AmfSetting{"HevcTargetBitrate", 4'000'000, 0}));

  CComPtr<IMFDXGIDeviceManager> none;
  TestCore without(*store_, none, kAmaHevcFace);
  EXPECT_EQ(Thrown([&] { without.CreateEncoderComponent(); }), static_cast<HRESULT>(0xA76501F6));
  TestCore streaming(*store_, manager_, kAmaHevcFace);
  // The device manager is valid here, so the work queue alone causes the refusal.
  streaming.SetWorkQueue(5);
  EXPECT_EQ(Thrown([&] { streaming.CreateEncoderComponent(); }), static_cast<HRESULT>(0xA76501F3));
  // Without HEVC on the machine the component cannot be made.
  sim::set_amf_encoder_behaviour({});
  TestCore off(*store_, manager_, kAmaHevcFace);
  EXPECT_EQ(Thrown([&] { off.CreateEncoderComponent(); }), static_cast<HRESULT>(0xC14D0000 | amf::AMF_NOT_SUPPORTED));
}

}  // namespace ama_configuration_test
