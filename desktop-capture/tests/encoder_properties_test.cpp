// Encoder settings from the property bag onto an output type and a
// recording ICodecAPI, and the bitrate scaler's window arithmetic.
#include <functional>

#include "DesktopCapture/BitrateScaler.h"
#include "DesktopCapture/EncoderProperties.h"
#include "DesktopCapture/EngineGuids.h"
#include "engine_fixture.h"
#include "recording_codec_api.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;
using Set = RecordingCodecApi::Set;

namespace {

void Put(CPropertyMap &map, const WCHAR *name, LONG number) {
  CComVariant value;
  value.vt = VT_I4;
  value.lVal = number;
  map.SetValue(name, value);
}
void Put(CPropertyMap &map, const WCHAR *name, const WCHAR *text) { map.SetValue(name, CComVariant(text)); }
void PutBool(CPropertyMap &map, const WCHAR *name, bool on) { map.SetValue(name, CComVariant(on)); }

class EncoderProperties : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    recorder_ = zp_make<RecordingCodecApi>();
    codec_.Attach(recorder_);
  }
  RecordingCodecApi *recorder_ = nullptr;
  CComPtr<ICodecAPI> codec_;
};

TEST_F(EncoderProperties, RateControlModesNeedTheirCompanion) {
  const struct {
    const WCHAR *mode;
    const WCHAR *companion;  // null: none given
    HRESULT thrown;
    std::vector<Set> sets;
  } cases[] = {
      {u"CBR", nullptr, kCbrWithoutMeanBitrate, {}},
      {u"cbr", u"AVEncCommonMeanBitRate", E_NOTIMPL, {}},
      {u"PeakConstrainedVBR", u"AVEncCommonMaxBitRate", S_OK,
       {{CODECAPI_AVEncCommonRateControlMode, VT_UI4, 1}, {CODECAPI_AVEncCommonMaxBitRate, VT_UI4, 8000000}}},
      {u"PeakConstrainedVBR", u"AVEncCommonMeanBitRate", kPeakVbrWithoutMaxBitrate, {}},
      {u"UnconstrainedVBR", nullptr, kUnconstrainedVbrWithoutMeanBitrate, {}},
      {u"Quality", nullptr, kQualityWithoutQuality, {}},
      {u"CBR", u"AVEncCommonMeanBitRate", S_OK,
       {{CODECAPI_AVEncCommonRateControlMode, VT_UI4, 0}, {CODECAPI_AVEncCommonMeanBitRate, VT_UI4, 8000000}}},
  };
  for (const auto &c : cases) {
    CPropertyMap map;
    Put(map, u"AVEncCommonRateControlMode", c.mode);
    if (c.companion != nullptr) Put(map, c.companion, 8000000);
    recorder_->sets.clear();
    EXPECT_EQ(Thrown([&] { ApplyCodecApiProperties(codec_, map); }), c.thrown) << std::u16string(c.mode).size();
    EXPECT_EQ(recorder_->sets, c.sets);
  }
  EXPECT_EQ(static_cast<DWORD>(kCbrWithoutMeanBitrate), 0xA76506D1u);
  EXPECT_EQ(static_cast<DWORD>(kQualityWithoutQuality), 0xA76506C7u);
}

TEST_F(EncoderProperties, CodecValuesInOrderAndEngineValuesMayBeRefused) {
  CPropertyMap map;
  Put(map, u"AVEncCommonQualityVsSpeed", u"70");  // a text of digits serves as a number
  PutBool(map, u"AVEncH264CABACEnable", false);
  Put(map, u"AVEncMPVDefaultBPictureCount", 0);
  Put(map, u"AVEncMPVGOPSize", 120);
  Put(map, u"AVLowLatencyMode", 1);
  Put(map, u"RelativeMaximalBitrate", 150);
  Put(map, u"RelativeVbvBufferSize", 200);
  recorder_->refuse = {CODECAPI_RelativeMaximalBitrate};
  EXPECT_EQ(ApplyCodecApiProperties(codec_, map), S_OK);
  EXPECT_EQ(recorder_->sets, (std::vector<Set>{
                                 {CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, 70},
                                 {CODECAPI_AVEncH264CABACEnable, VT_BOOL, 0},
                                 {CODECAPI_AVEncMPVDefaultBPictureCount, VT_UI4, 0},
                                 {CODECAPI_AVEncMPVGOPSize, VT_UI4, 120},
                                 {CODECAPI_AVLowLatencyMode, VT_BOOL, 0xFFFF},
                                 {CODECAPI_RelativeVbvBufferSize, VT_UI4, 200},
                             }));

  // A refused published value is an error; a value that does not convert
  // stops at its step.
  recorder_->refuse = {CODECAPI_AVEncMPVGOPSize};
  EXPECT_EQ(Thrown([&] { ApplyCodecApiProperties(codec_, map); }), E_INVALIDARG);
  CPropertyMap bad;
  Put(bad, u"AVEncCommonQualityVsSpeed", 50);
  Put(bad, u"AVEncMPVGOPSize", u"many");
  recorder_->sets.clear();
  EXPECT_EQ(Thrown([&] { ApplyCodecApiProperties(codec_, bad); }), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(recorder_->sets, (std::vector<Set>{{CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, 50}}));
}

TEST_F(EncoderProperties, OutputTypeGetsBitrateFrameRateProfileLevel) {
  CComPtr<IMFMediaType> type;
  ASSERT_EQ(MFCreateMediaType(&type), S_OK);
  CPropertyMap map;
  Put(map, u"MF_MT_AVG_BITRATE", 5000000);
  Put(map, u"MF_MT_FRAME_RATE", 60);
  Put(map, u"MF_MT_VIDEO_PROFILE", 100);
  Put(map, u"MF_MT_MPEG2_PROFILE", 77);
  Put(map, u"MF_MT_MPEG2_LEVEL", 52);
  ApplyOutputTypeProperties(type, map);
  UINT32 value = 0;
  UINT64 rate = 0;
  EXPECT_EQ(type->GetUINT32(MF_MT_AVG_BITRATE, &value), S_OK);
  EXPECT_EQ(value, 5000000u);
  EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_RATE, &rate), S_OK);
  EXPECT_EQ(rate, (60ull << 32) | 1);
  EXPECT_EQ(type->GetUINT32(MF_MT_MPEG2_PROFILE, &value), S_OK);
  EXPECT_EQ(value, 100u);
  EXPECT_EQ(type->GetUINT32(MF_MT_MPEG2_LEVEL, &value), S_OK);
  EXPECT_EQ(value, 52u);

  Put(map, u"AVEncCommonMeanBitRate", 7000000);  // wins over MF_MT_AVG_BITRATE
  ApplyOutputTypeProperties(type, map);
  EXPECT_EQ(type->GetUINT32(MF_MT_AVG_BITRATE, &value), S_OK);
  EXPECT_EQ(value, 7000000u);
}

// Feeds indexes first, first + step, ... up to last; the bitrates given.
std::vector<std::pair<LONG, UINT>> Feed(CBitrateScaler &scaler, LONG first, LONG step, LONG last) {
  std::vector<std::pair<LONG, UINT>> given;
  for (LONG t = first; t <= last; t += step) {
    UINT bitrate = 0;
    if (scaler.Update(t, &bitrate)) given.emplace_back(t, bitrate);
  }
  return given;
}

TEST(BitrateScaler, RaisesForMissingFramesWithinLimits) {
  CBitrateScaler scaler;
  scaler.Reset(60, 1);
  scaler.SetConfiguredBitrate(6100000);
  EXPECT_EQ(Feed(scaler, 0, 1, 180),
            (std::vector<std::pair<LONG, UINT>>{{60, 12000000}, {120, 6100000}, {180, 6100000}}));

  scaler.Reset(60, 1);
  EXPECT_FALSE(scaler.ConfiguredBitrate());
  scaler.SetConfiguredBitrate(4000000);
  EXPECT_EQ(Feed(scaler, 0, 2, 180),
            (std::vector<std::pair<LONG, UINT>>{{60, 10000000}, {120, 8000000}, {180, 8000000}}));

  scaler.Reset(60, 1);
  scaler.SetConfiguredBitrate(30000000);
  EXPECT_EQ(Feed(scaler, 0, 2, 60), (std::vector<std::pair<LONG, UINT>>{{60, 50000000}}));
}

TEST(BitrateScaler, TooLowAFrameRateNeverScales) {
  CBitrateScaler scaler;
  scaler.Reset(1, 3);  // a window of 0 frames
  scaler.SetConfiguredBitrate(1000000);
  EXPECT_TRUE(Feed(scaler, 0, 1, 10).empty());
}

}  // namespace
