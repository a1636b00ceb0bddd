/*
 * Checks the number and text helpers of win/kernel32/text.h against literal inputs and expected
 * results. MulDiv runs through a table of rows, the others are called directly, and no test
 * depends on another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "win/kernel32/text.h"

namespace {

TEST(Text, MulDivRoundsHalfAwayFromZero) {
  struct Case {
    int number, numerator, denominator, result;
  };
  const Case cases[] = {
      {1000, 1, 180, 6},     // 5.55 -> 6: a third of a 60 Hz frame
      {1000, 1, 90, 11},     // 11.1
      {1000, 1, 432, 2},     // 2.31: 144 Hz
      {5, 1, 2, 3},          // 2.5 -> 3
      {-5, 1, 2, -3},        // -2.5 -> -3
      {5, -1, 2, -3},
      {7, 3, -2, -11},       // -10.5 -> -11
      {INT_MAX, 2, 2, INT_MAX},
      {INT_MAX, 2, 1, -1},   // overflow
      {1, 1, 0, -1},         // no denominator
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result)
        << c.number << " * " << c.numerator << " / " << c.denominator;
  }
}

TEST(Text, WideHelpers) {
  EXPECT_EQ(_wcsicmp(u"Capture", u"CAPTURE"), 0);
  EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
  // The first three letters match once case is ignored, so the longer string is the greater.
  EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);

  WCHAR *end = nullptr;
  const char16_t *text = u"  -42px";
  EXPECT_EQ(wcstol16(text, &end, 10), -42);
  EXPECT_EQ(std::u16string(end), u"px");
  // Base 0 takes the base from the prefix: 0x1F is 16 + 15 = 31.
  EXPECT_EQ(wcstol16(u"0x1F", nullptr, 0), 31);
  // 99999999999 would fit a 64-bit long, so this pins the clamp to 32 bits, the width of long on
  // Windows.
  EXPECT_EQ(wcstol16(u"99999999999", nullptr, 10), INT32_MAX);
  EXPECT_EQ(wcstol16(u"-99999999999", nullptr, 10), INT32_MIN);
  EXPECT_EQ(wcstol16(u"zz", &end, 10), 0);

  int value = 0;
  EXPECT_TRUE(StrToIntExW(u"0x10", STIF_SUPPORT_HEX, &value));
  EXPECT_EQ(value, 16);
  EXPECT_TRUE(StrToIntExW(u"0x10", STIF_DEFAULT, &value));
  EXPECT_EQ(value, 0);  // the decimal 0 before "x"
  EXPECT_FALSE(StrToIntExW(u"abc", STIF_DEFAULT, &value));
  EXPECT_TRUE(StrToIntExW(u"-12", STIF_DEFAULT, &value));
  EXPECT_EQ(value, -12);
}

}  // namespace
