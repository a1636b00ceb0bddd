// The encoder bodies' small routines: the Annex-B splitter, the rate-control
// trace text and the throwing accessors.
#include <gtest/gtest.h>

#include <vector>

#include "DesktopCapture/EncoderSupport.h"
#include "engine_fixture.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

TEST(FindNalUnits, SplitsAtThreeAndFourByteStartCodes) {
  // 00 00 00 01 67 .. 00 00 01 68 ..
  const std::vector<std::uint8_t> data = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
  CNalUnit units[kMaxNalUnits];
  ASSERT_EQ(FindNalUnits(data.data(), data.size(), units), 2u);
  EXPECT_EQ(units[0].start, 0u);
  EXPECT_EQ(units[0].payload, 4u);
  EXPECT_EQ(units[0].end, 8u);
  EXPECT_EQ(units[1].start, 8u);
  EXPECT_EQ(units[1].payload, 11u);
  EXPECT_EQ(units[1].end, data.size());
}

TEST(FindNalUnits, ShortBuffersAndTooManyUnits) {
  CNalUnit units[kMaxNalUnits];
  const std::uint8_t three[] = {0, 0, 1};
  EXPECT_EQ(FindNalUnits(three, sizeof three, units), 0u);
  // A start code in the last three bytes is not looked at.
  const std::uint8_t tail[] = {0x09, 0, 0, 1};
  EXPECT_EQ(FindNalUnits(tail, sizeof tail, units), 0u);

  std::vector<std::uint8_t> many;
  for (int i = 0; i < 33; ++i) many.insert(many.end(), {0, 0, 1, 0x41, 0x9A});
  EXPECT_EQ(Thrown([&] { FindNalUnits(many.data(), many.size(), units); }), kTooManyNalUnits);
  many.resize(32 * 5);
  EXPECT_EQ(FindNalUnits(many.data(), many.size(), units), 32u);
}

TEST(FormatRateControlModes, NamesFlagsInOrderAndTheRestInHex) {
  const struct {
    std::uint32_t flags;
    const char16_t *text;
  } cases[] = {
      {0, u"NV_ENC_PARAMS_RC_CONSTQP"},
      {0x2, u"NV_ENC_PARAMS_RC_CBR"},
      {0x3F, u"NV_ENC_PARAMS_RC_VBR | NV_ENC_PARAMS_RC_CBR | NV_ENC_PARAMS_RC_VBR_MINQP | "
             u"NV_ENC_PARAMS_RC_2_PASS_QUALITY | NV_ENC_PARAMS_RC_2_PASS_FRAMESIZE_CAP | NV_ENC_PARAMS_RC_2_PASS_VBR"},
      {0x108, u"NV_ENC_PARAMS_RC_2_PASS_QUALITY | 0x100"},
  };
  for (const auto &c : cases) EXPECT_EQ(FormatRateControlModes(c.flags).str(), std::u16string(c.text)) << c.flags;
}

class EncoderSupport : public Engine {};

TEST_F(EncoderSupport, AccessorsThrowWhatFails) {
  CComPtr<IMFMediaType> type;
  ASSERT_EQ(MFCreateMediaType(&type), S_OK);
  EXPECT_EQ(Thrown([&] { GetFrameSizeChecked(type); }), MF_E_ATTRIBUTENOTFOUND);
  ASSERT_EQ(type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{1920} << 32) | 1080), S_OK);
  EXPECT_EQ(GetFrameSizeChecked(type), (UINT64{1920} << 32) | 1080);
  EXPECT_EQ(Thrown([&] { GetUINT32Checked(type, MF_MT_AVG_BITRATE); }), MF_E_ATTRIBUTENOTFOUND);

  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  CComPtr<IMFMediaBuffer> buffer;
  EXPECT_TRUE(FAILED(Thrown([&] { GetSampleBuffer(sample, buffer); })));

  PROPVARIANT value;
  PropVariantInit(&value);
  const std::uint8_t bytes[] = {1, 2, 3};
  SetPropVariantFromBuffer(value, bytes, sizeof bytes);
  ASSERT_EQ(value.vt, VT_VECTOR | VT_UI1);
  ASSERT_EQ(value.caub.cElems, 3u);
  EXPECT_EQ(value.caub.pElems[2], 3);
  PropVariantClear(&value);
}

}  // namespace
