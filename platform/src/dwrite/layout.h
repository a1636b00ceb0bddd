#pragma once
// The text formats and layouts of our DirectWrite, and what Direct2D reads of
// a layout to draw it: its lines, their positions and the font scale.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "win/dwrite.h"

namespace zp::platform::dwrite {

struct FormatValues {
  std::u16string family;
  DWRITE_FONT_WEIGHT weight = DWRITE_FONT_WEIGHT_NORMAL;
  DWRITE_FONT_STYLE style = DWRITE_FONT_STYLE_NORMAL;
  DWRITE_FONT_STRETCH stretch = DWRITE_FONT_STRETCH_NORMAL;
  FLOAT size = 0;
  std::u16string locale;
  DWRITE_TEXT_ALIGNMENT text_alignment = DWRITE_TEXT_ALIGNMENT_LEADING;
  DWRITE_PARAGRAPH_ALIGNMENT paragraph_alignment = DWRITE_PARAGRAPH_ALIGNMENT_NEAR;
  DWRITE_WORD_WRAPPING wrapping = DWRITE_WORD_WRAPPING_WRAP;
};

// One laid-out line: the code units it shows (line breaks and trailing
// white space included in `text`, left out of `width`) and its place.
struct Line {
  std::u16string text;
  FLOAT x = 0;     // of its first cell, from the layout's origin
  FLOAT top = 0;   // of the line box
  FLOAT width = 0; // trailing white space left out
  FLOAT width_with_trailing = 0;
};

// IDWriteTextFormat and IDWriteTextLayout share the format part; a layout
// answers both.
template <typename Interface>
class FormatBase : public Interface {
 public:
  explicit FormatBase(FormatValues values) : values_(std::move(values)) {}
  virtual ~FormatBase() = default;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT SetTextAlignment(DWRITE_TEXT_ALIGNMENT alignment) override;
  HRESULT SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT alignment) override;
  HRESULT SetWordWrapping(DWRITE_WORD_WRAPPING wrapping) override;
  DWRITE_TEXT_ALIGNMENT GetTextAlignment() override { return values().text_alignment; }
  DWRITE_PARAGRAPH_ALIGNMENT GetParagraphAlignment() override { return values().paragraph_alignment; }
  DWRITE_WORD_WRAPPING GetWordWrapping() override { return values().wrapping; }
  UINT32 GetFontFamilyNameLength() override { return static_cast<UINT32>(values().family.size()); }
  HRESULT GetFontFamilyName(WCHAR *name, UINT32 size) override;
  DWRITE_FONT_WEIGHT GetFontWeight() override { return values().weight; }
  FLOAT GetFontSize() override { return values().size; }

  FormatValues values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 protected:
  // A layout lays its lines out again when the format part changes.
  virtual void format_changed() {}
  mutable std::mutex mutex_;
  FormatValues values_;

 private:
  std::atomic<ULONG> refs_{1};
};

class TextFormat final : public FormatBase<IDWriteTextFormat> {
 public:
  using FormatBase::FormatBase;
  HRESULT QueryInterface(REFIID riid, void **out) override;
};

class TextLayout final : public FormatBase<IDWriteTextLayout> {
 public:
  TextLayout(FormatValues values, std::u16string text, FLOAT max_width, FLOAT max_height);
  HRESULT QueryInterface(REFIID riid, void **out) override;
  FLOAT GetMaxWidth() override { return max_width_; }
  FLOAT GetMaxHeight() override { return max_height_; }
  HRESULT GetMetrics(DWRITE_TEXT_METRICS *metrics) override;

  // What Direct2D draws: the lines and the size of one font unit.
  std::vector<Line> lines() const;
  FLOAT unit() const;

 private:
  void format_changed() override;
  void lay_out();  // with mutex_ held
  std::u16string text_;
  FLOAT max_width_;
  FLOAT max_height_;
  std::vector<Line> lines_;
};

// Our layout behind an interface pointer, or nullptr.
inline TextLayout *layout_of(IDWriteTextLayout *layout) { return dynamic_cast<TextLayout *>(layout); }

// The lines of `text` wrapped at `max_width` (cells never split; a word
// wider than the line breaks between cells), positioned by the alignments.
// Pure: shared by the layout and its tests through the layout.
std::vector<Line> lay_out_lines(const std::u16string &text, const FormatValues &format, FLOAT max_width,
                                FLOAT max_height);

// The control face's record of each layout's text.
struct DwriteState {
  std::mutex mutex;
  std::vector<std::u16string> layout_texts;
  void restore_defaults() { layout_texts.clear(); }
};
DwriteState &dwrite_state();

}  // namespace zp::platform::dwrite
