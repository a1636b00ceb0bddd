// The media types the pipeline construction builds.
#include <gtest/gtest.h>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/TopologyMediaTypes.h"
#include "engine_fixture.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

// Checks which attributes the encoder output, NV12 and scaled media types take over from a
// captured input type, which ones they set themselves and which they leave out. Captured builds
// the input, either complete or with nothing but its major type and subtype, and SetInt fills the
// property maps that ask for a maximal frame size. The tests hand these to the Create functions
// and read the results back through Has, U64 and U32. Sizes and ratios travel as one 64-bit value
// with the first number in the high half, so Pack(320, 240) is 0x00000140000000F0.
constexpr UINT64 Pack(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

// With full false the type has no size, rate, aspect ratio or interlace mode, which is how the
// tests reach the paths for absent input attributes.
CComPtr<IMFMediaType> Captured(bool full) {
  CComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32);
  if (full) {
    type->SetUINT64(MF_MT_FRAME_SIZE, Pack(320, 240));
    type->SetUINT64(MF_MT_FRAME_RATE, Pack(30, 1));
    type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, Pack(4, 3));
    // Differs from the 2 expected of an encoder output type, so a value copied there by mistake
    // would show; the NV12 type, in contrast, has to carry this 7 over.
    type->SetUINT32(MF_MT_INTERLACE_MODE, 7);
  }
  return type;
}

// A VT_I4 value owns no memory, so v needs no VariantClear here, unlike the string variant built
// in the encoder test.
void SetInt(CPropertyMap &map, const char16_t *name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  map.SetValue(name, v);
}

// Asks for the raw item, so it works for an attribute of whatever type; the value read is cleared
// because it may own memory.
bool Has(IMFMediaType *type, const GUID &key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  const bool found = SUCCEEDED(type->GetItem(key, &value));
  PropVariantClear(&value);
  return found;
}

// A failed read is recorded as a test failure and yields 0, so the test carries on with its other
// checks.
UINT64 U64(IMFMediaType *type, const GUID &key) {
  UINT64 value = 0;
  EXPECT_EQ(type->GetUINT64(key, &value), S_OK);
  return value;
}

UINT32 U32(IMFMediaType *type, const GUID &key) {
  UINT32 value = 0;
  EXPECT_EQ(type->GetUINT32(key, &value), S_OK);
  return value;
}

class TopologyMediaTypes : public Engine {};

TEST_F(TopologyMediaTypes, EncoderOutputTypes) {
  CPropertyMap both, width_only;
  SetInt(both, u"MF_MT_MAXIMAL_FRAME_WIDTH", 1920);
  SetInt(both, u"MF_MT_MAXIMAL_FRAME_HEIGHT", 1080);
  SetInt(width_only, u"MF_MT_MAXIMAL_FRAME_WIDTH", 1920);
  struct Case {
    const char *what;
    bool full_input;
    const CPropertyMap *properties;
    GUID subtype;
    bool maximal;
  } cases[] = {
      {"H.264 with a maximal size", true, &both, MFVideoFormat_H264, true},
      {"HEVC with a maximal size", true, &both, MFVideoFormat_HEVC, true},
      {"one maximal property only", true, &width_only, MFVideoFormat_H264, false},
      {"input without frame size", false, &both, MFVideoFormat_H264, false},
  };
  for (const Case &c : cases) {
    const auto type = CreateEncoderOutputType(Captured(c.full_input), c.subtype, *c.properties);
    GUID subtype = GUID_NULL;
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_TRUE(subtype == c.subtype) << c.what;
    EXPECT_EQ(U32(type, MF_MT_AVG_BITRATE), 5120000u) << c.what;
    EXPECT_EQ(U32(type, MF_MT_INTERLACE_MODE), 2u) << c.what << ": progressive, not the input's";
    // The three optional attributes follow the input: present when it has them and absent, not
    // zero, when it does not.
    EXPECT_EQ(Has(type, MF_MT_FRAME_SIZE), c.full_input) << c.what;
    EXPECT_EQ(Has(type, MF_MT_FRAME_RATE), c.full_input) << c.what;
    EXPECT_EQ(Has(type, MF_MT_PIXEL_ASPECT_RATIO), c.full_input) << c.what;
    // A maximal size needs the width, the height and an input frame size together. The third row
    // lacks the height and the fourth lacks the input size, and neither may get the attribute.
    EXPECT_EQ(Has(type, MF_MT_MAXIMAL_FRAME_SIZE), c.maximal) << c.what;
    if (c.maximal) {
      EXPECT_EQ(U64(type, MF_MT_MAXIMAL_FRAME_SIZE), Pack(1920, 1080)) << c.what;
    }
    if (c.full_input) {
      EXPECT_EQ(U64(type, MF_MT_FRAME_SIZE), Pack(320, 240)) << c.what;
    }
  }

  CPropertyMap text;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"wide");
  text.SetValue(u"MF_MT_MAXIMAL_FRAME_WIDTH", v);
  VariantClear(&v);
  SetInt(text, u"MF_MT_MAXIMAL_FRAME_HEIGHT", 1080);
  // The height is a valid number, so the text in the width is what has to raise the error. A
  // missing property merely leaves the attribute out; an unusable one must not pass silently.
  EXPECT_TRUE(FAILED(Thrown([&] { CreateEncoderOutputType(Captured(true), MFVideoFormat_H264, text); })))
      << "a maximal size that is no number";
}

TEST_F(TopologyMediaTypes, Nv12AndScaledTypes) {
  const auto nv12 = CreateNv12MediaType(Captured(true));
  GUID subtype = GUID_NULL;
  nv12->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_TRUE(subtype == MFVideoFormat_NV12);
  EXPECT_EQ(U64(nv12, MF_MT_FRAME_SIZE), Pack(320, 240));
  EXPECT_EQ(U64(nv12, MF_MT_PIXEL_ASPECT_RATIO), Pack(4, 3));
  EXPECT_EQ(U32(nv12, MF_MT_INTERLACE_MODE), 7u);
  EXPECT_EQ(U64(nv12, MF_MT_FRAME_RATE), Pack(30, 1));
  EXPECT_EQ(U32(nv12, MF_MT_FIXED_SIZE_SAMPLES), 1u);
  EXPECT_EQ(U32(nv12, MF_MT_ALL_SAMPLES_INDEPENDENT), 1u);
  const auto bare = CreateNv12MediaType(Captured(false));
  EXPECT_FALSE(Has(bare, MF_MT_FRAME_SIZE));
  EXPECT_FALSE(Has(bare, MF_MT_FRAME_RATE));

  const auto source = Captured(true);
  const auto scaled = CreateScaledMediaType(source, 160, 90);
  // The variable still holds NV12 from the check above, so a read that failed here would fail the
  // comparison too.
  scaled->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_TRUE(subtype == MFVideoFormat_ARGB32) << "the source's subtype stays";
  EXPECT_EQ(U64(scaled, MF_MT_FRAME_SIZE), Pack(160, 90));
  EXPECT_EQ(U64(scaled, MF_MT_PIXEL_ASPECT_RATIO), Pack(1, 1));
  // Four bytes per ARGB32 pixel: 160 * 90 * 4 = 57600.
  EXPECT_EQ(U32(scaled, MF_MT_SAMPLE_SIZE), 160u * 90u * 4u);
  EXPECT_EQ(U64(scaled, MF_MT_FRAME_RATE), Pack(30, 1));
  EXPECT_EQ(U64(source, MF_MT_FRAME_SIZE), Pack(320, 240)) << "the source type is not touched";

  const auto nv12_scaled = CreateScaledMediaType(CreateNv12MediaType(source), 160, 90);
  // NV12 takes 12 bits per pixel, a full luma plane plus chroma of half that size: 14400 + 7200 =
  // 21600 bytes.
  EXPECT_EQ(U32(nv12_scaled, MF_MT_SAMPLE_SIZE), 160u * 90u * 3u / 2u);
}

}  // namespace
