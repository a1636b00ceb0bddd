// Layout metrics and wrapping over the bitmap font: a cell is 0.6 em wide
// and a line 1 em high, so at size 20 every number below is exact.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "sim/drawing.h"
#include "win/dwrite.h"

namespace {

class Layouts : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, IDWriteFactory::iid,
                                  reinterpret_cast<IUnknown **>(&factory_)),
              S_OK);
    ASSERT_EQ(factory_->CreateTextFormat(u"Trebuchet MS", nullptr, DWRITE_FONT_WEIGHT_BOLD, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, 20.0f, u"", &format_),
              S_OK);
  }
  // Runs even when an ASSERT in SetUp stopped it halfway, hence the null checks. The objects go
  // before the machine they were made on is torn down.
  void TearDown() override {
    if (format_ != nullptr) format_->Release();
    if (factory_ != nullptr) factory_->Release();
    Machine::TearDown();
  }
  // Builds a layout, reads its metrics and releases it, so a test can compare plain values. Checks
  // are EXPECT because ASSERT cannot be used in a function that returns a value; a failed creation
  // gives back zeroed metrics. A null `format` means the fixture's own.
  DWRITE_TEXT_METRICS metrics(const std::u16string &text, FLOAT max_width, FLOAT max_height = 1000,
                              IDWriteTextFormat *format = nullptr) {
    IDWriteTextLayout *layout = nullptr;
    DWRITE_TEXT_METRICS m{};
    EXPECT_EQ(factory_->CreateTextLayout(text.data(), static_cast<UINT32>(text.size()), format ? format : format_,
                                         max_width, max_height, &layout),
              S_OK);
    if (layout == nullptr) return m;
    EXPECT_EQ(layout->GetMetrics(&m), S_OK);
    layout->Release();
    return m;
  }
  IDWriteFactory *factory_ = nullptr;
  IDWriteTextFormat *format_ = nullptr;
};

TEST_F(Layouts, MetricsAndWrapping) {
  struct Case {
    const char *name;
    std::u16string text;
    FLOAT max_width;
    FLOAT width;
    FLOAT width_with_trailing;
    UINT32 lines;
  };
  // Widths are cells times 12. In the break case the lines are ab, cdef, x, z and an empty one:
  // five lines, the widest 4 * 12 = 48. At 84 wide, "aaa bbb " shows 7 cells and lets its space
  // hang as an eighth; half a unit less and each word gets its own line. At 50 wide, four cells
  // (48) fit, so ten letters split 4, 4 and 2.
  const Case cases[] = {
      {"one line", u"Format: 1920x1080@60.00", 1000, 23 * 12, 23 * 12, 1},
      {"empty text is one empty line", u"", 1000, 0, 0, 1},
      {"every break form; a final break opens a line", u"ab\r\ncdef\nx\rz\r\n", 1000, 48, 48, 5},
      {"trailing spaces hang", u"ab  ", 1000, 24, 48, 1},
      {"wraps after a space, exact fit included", u"aaa bbb ccc", 7 * 12, 7 * 12, 8 * 12, 2},
      {"one cell short of the fit", u"aaa bbb ccc", 7 * 12 - 0.5f, 3 * 12, 4 * 12, 3},
      {"a word wider than the line breaks between cells", u"abcdefghij", 50, 48, 48, 3},
      {"narrower than a cell: one cell a line", u"abc", 5, 12, 12, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = metrics(c.text, c.max_width);
    EXPECT_FLOAT_EQ(m.width, c.width);
    EXPECT_FLOAT_EQ(m.widthIncludingTrailingWhitespace, c.width_with_trailing);
    EXPECT_EQ(m.lineCount, c.lines);
    EXPECT_FLOAT_EQ(m.height, 20.0f * static_cast<FLOAT>(c.lines));
    // The format keeps the default leading and near alignments, so the text box starts at the
    // layout's origin.
    EXPECT_FLOAT_EQ(m.left, 0);
    EXPECT_FLOAT_EQ(m.top, 0);
    EXPECT_FLOAT_EQ(m.layoutWidth, c.max_width);
  }
  // Each layout's text is recorded as given.
  const auto texts = sim::text_layouts();
  // One layout was made for each case, in order, so index 2 is the case with the line breaks; they
  // must be recorded unchanged.
  ASSERT_EQ(texts.size(), std::size(cases));
  EXPECT_EQ(texts[2], u"ab\r\ncdef\nx\rz\r\n");
}

TEST_F(Layouts, FamiliesShareTheFontAndAlignmentsPlaceLines) {
  IDWriteTextFormat *other = nullptr;
  ASSERT_EQ(factory_->CreateTextFormat(u"Any Family", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_ITALIC,
                                       DWRITE_FONT_STRETCH_NORMAL, 21.2f, u"en-us", &other),
            S_OK);
  // Sixteen cells of 21.2 * 0.6 = 12.72 give 203.52, with a family, weight and style unlike the
  // fixture's.
  const auto scaled = metrics(u"Pool Usage: 3/10", 10000, 1000, other);
  EXPECT_FLOAT_EQ(scaled.width, 16 * 21.2f * 0.6f);
  EXPECT_FLOAT_EQ(scaled.height, 21.2f);
  WCHAR name[16];
  // The name has 10 characters and needs an eleventh place for the terminator, so a size of 10 is
  // refused.
  EXPECT_EQ(other->GetFontFamilyName(name, 11), S_OK);
  EXPECT_EQ(std::u16string(name), u"Any Family");
  EXPECT_EQ(other->GetFontFamilyName(name, 10), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

  // The alignments are set on the format before the next layout is made from it.
  ASSERT_EQ(other->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_TRAILING), S_OK);
  ASSERT_EQ(other->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_FAR), S_OK);
  // Two cells take 25.44 of the 100, so the text starts at 74.56; one line of 21.2 against the
  // bottom of 50 starts at 28.8.
  const auto placed = metrics(u"ab", 100, 50, other);
  EXPECT_FLOAT_EQ(placed.left, 100 - 2 * 21.2f * 0.6f);
  EXPECT_FLOAT_EQ(placed.top, 50 - 21.2f);
  ASSERT_EQ(other->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP), S_OK);
  // Fourteen cells are about 178 wide, far past 30, yet stay on one line without wrapping.
  EXPECT_EQ(metrics(u"aaaa bbbb cccc", 30, 50, other).lineCount, 1u);
  other->Release();
}

TEST_F(Layouts, BadArgumentsAreRefused) {
  IDWriteTextFormat *format = nullptr;
  EXPECT_EQ(factory_->CreateTextFormat(u"Arial", nullptr, DWRITE_FONT_WEIGHT_BOLD, DWRITE_FONT_STYLE_NORMAL,
                                       DWRITE_FONT_STRETCH_NORMAL, 0.0f, u"", &format),
            E_INVALIDARG);
  EXPECT_EQ(factory_->CreateTextFormat(u"", nullptr, DWRITE_FONT_WEIGHT_BOLD, DWRITE_FONT_STYLE_NORMAL,
                                       DWRITE_FONT_STRETCH_NORMAL, 10.0f, u"", &format),
            E_INVALIDARG);
  // Neither the zero size nor the empty family may leave an object in the out pointer.
  EXPECT_EQ(format, nullptr);
  IDWriteTextLayout *layout = nullptr;
  EXPECT_EQ(factory_->CreateTextLayout(u"x", 1, format_, -1, 10, &layout), E_INVALIDARG);
  EXPECT_EQ(factory_->CreateTextLayout(u"x", 1, nullptr, 10, 10, &layout), E_INVALIDARG);
  // Null text is refused here with a length of 3, which claims characters that are not there.
  EXPECT_EQ(factory_->CreateTextLayout(nullptr, 3, format_, 10, 10, &layout), E_INVALIDARG);
  EXPECT_EQ(layout, nullptr);
  EXPECT_EQ(format_->SetTextAlignment(static_cast<DWRITE_TEXT_ALIGNMENT>(7)), E_INVALIDARG);
  // Refused layouts must not show up in the record of texts.
  EXPECT_TRUE(sim::text_layouts().empty());
  IUnknown *unknown = nullptr;
  // The factory is asked for under a text format's interface id, which it does not answer to.
  EXPECT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IDWriteTextFormat::iid, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
}

}  // namespace
