// The fillers and trace texts other parts of the engine are handed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DesktopCapture/FunctionObjects.h"

namespace {

using namespace DesktopCapture;

std::u16string S(const CStringW &text) { return std::u16string(text.GetString()); }

TEST(FunctionObjects, FillersTouchExactlyTheirLength) {
  // The 0xEE guard bytes reveal an overrun: five zeros must leave bytes 5 to 7 alone, and the
  // three copied bytes at offset 4 replace bytes 4 to 6 but not byte 7.
  std::vector<BYTE> buffer(8, 0xEE);
  ZeroFill{5}(buffer.data());
  EXPECT_EQ(buffer, (std::vector<BYTE>{0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE}));
  const BYTE source[] = {1, 2, 3};
  CopyFrom{source, 3}(buffer.data() + 4);
  EXPECT_EQ(buffer, (std::vector<BYTE>{0, 0, 0, 0, 1, 2, 3, 0xEE}));
  ZeroFill{0}(nullptr);  // an empty packet writes nothing
  CopyFrom{nullptr, 0}(nullptr);
}

TEST(FunctionObjects, TraceTexts) {
  EXPECT_EQ(S(SizeText{1920, 1080}()), u"nWidth 1920, nHeight 1080");
  struct Case {
    int format;
    std::u16string text;
  };
  // Formats 0, 1 and 12 print as names. 13 has no name here and falls back to hexadecimal, as does
  // -1, which prints as its unsigned 32-bit pattern 0xFFFFFFFF.
  const Case cases[] = {
      {0, u"AMF_SURFACE_UNKNOWN, nWidth 64, nHeight 48"},
      {1, u"AMF_SURFACE_NV12, nWidth 64, nHeight 48"},
      {12, u"AMF_SURFACE_UYVY, nWidth 64, nHeight 48"},
      {13, u"0xD, nWidth 64, nHeight 48"},
      {-1, u"0xFFFFFFFF, nWidth 64, nHeight 48"},
  };
  for (const Case &c : cases) EXPECT_EQ(S(SurfaceText{c.format, 64, 48}()), c.text) << c.format;
  // The counter prints as signed decimal and the queue as hexadecimal.
  EXPECT_EQ(S(QueueText{-2, 0x1F}()), u"m_nNeedInputCounter -2, m_nWorkQueue 0x1F");
}

}  // namespace
