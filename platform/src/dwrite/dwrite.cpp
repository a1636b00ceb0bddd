// DirectWrite over our one bitmap font: every family is that font at the
// size asked for, so metrics are exact multiples of its cell.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/state.h"
#include "dwrite/font.h"
#include "dwrite/layout.h"

namespace zp::platform::dwrite {

// Lays out text in fixed-width cells and serves the result through DirectWrite's COM interfaces.
// DWriteCreateFactory hands out a Factory, which checks arguments and builds TextFormat objects,
// and TextLayout objects from the values of either kind. A TextLayout runs lay_out_lines when
// built and again after a setter succeeds, so lines() and GetMetrics only read stored lines.
// lay_out_lines splits the text at line breaks, has wrap cut each paragraph into spans, then
// places the lines. The machine's DwriteState collects the texts layouts are created with.
DwriteState &dwrite_state() { return machine_state<DwriteState>(); }

namespace {

bool is_break(char16_t c) { return c == u'\r' || c == u'\n' || c == 0x2028 || c == 0x2029; }
bool is_space(char16_t c) { return c == u' ' || c == u'\t'; }

// Room for `cells` cells in `width`, with slack for the rounding of a width
// computed from the same cells.
bool fits(std::size_t cells, FLOAT advance, FLOAT width) {
  // The slack is 0.01% of the needed width, but at least 0.0001: seven cells of 10 need 70 and get
  // 0.007, so a width of 69.995 still fits.
  const double need = static_cast<double>(cells) * advance;
  return need <= static_cast<double>(width) + 1e-4 * std::max(1.0, need);
}

struct Span {
  std::size_t from;
  std::size_t to;        // end of the shown cells
  std::size_t break_to;  // end including the line break, if any
};

// Lines of one paragraph [from, to) (no breaks inside), greedy at spaces.
void wrap(const std::u16string &text, std::size_t from, std::size_t to, bool wrapping, FLOAT advance, FLOAT max_width,
          std::vector<Span> &spans) {
  // An empty paragraph still yields one empty span, so blank lines keep their height and the
  // caller can rely on spans.back().
  if (from == to || !wrapping) {
    spans.push_back({from, to, to});
    return;
  }
  std::size_t pos = from;
  // With advance 10 and width 40, "aa bbb" first takes "aa " (20 fits), then finds that six cells
  // need 60 and stops, giving [0, 3) and [3, 6).
  while (pos < to) {
    std::size_t end = pos;
    std::size_t i = pos;
    while (i < to) {
      std::size_t word_end = i;
      while (word_end < to && !is_space(text[word_end])) ++word_end;
      std::size_t space_end = word_end;
      while (space_end < to && is_space(text[space_end])) ++space_end;
      // Cells are measured only up to the word's end; the spaces after it join the line even where
      // they run past max_width.
      if (fits(word_end - pos, advance, max_width)) {
        end = space_end;
        i = space_end;
        continue;
      }
      if (i == pos) {
        // A word wider than the line: break between its cells.
        const double room = std::floor(static_cast<double>(max_width) / advance + 1e-4);
        // Taking at least one cell keeps pos moving, or a width below one cell would loop forever.
        // Width 35 at advance 10 takes 3 cells.
        end = pos + std::max<std::size_t>(1, static_cast<std::size_t>(std::max(0.0, room)));
        end = std::min(end, word_end);
      }
      break;
    }
    spans.push_back({pos, end, end});
    pos = end;
  }
}

}  // namespace

std::vector<Line> lay_out_lines(const std::u16string &text, const FormatValues &format, FLOAT max_width,
                                FLOAT max_height) {
  const FLOAT unit = format.size / font::kEmUnits;
  const FLOAT advance = unit * font::kAdvanceUnits;
  const FLOAT line_height = unit * font::kEmUnits;
  const bool wrapping = format.wrapping == DWRITE_WORD_WRAPPING_WRAP;

  std::vector<Span> spans;
  std::size_t start = 0;
  // The end of the text is handled inside the loop because it closes a paragraph too: "a\n" gives
  // "a" and an empty last line, and empty text gives one line.
  for (std::size_t i = 0;; ++i) {
    if (i == text.size()) {
      wrap(text, start, i, wrapping, advance, max_width, spans);
      break;
    }
    if (!is_break(text[i])) continue;
    std::size_t after = i + 1;
    // CR LF is one break; i then resumes past the LF, which would otherwise add a blank line.
    if (text[i] == u'\r' && after < text.size() && text[after] == u'\n') ++after;
    wrap(text, start, i, wrapping, advance, max_width, spans);
    // Only the paragraph's last span carries the break, so the line texts joined together give
    // back the whole input.
    spans.back().break_to = after;
    start = after;
    i = after - 1;
  }

  std::vector<Line> lines;
  for (const Span &span : spans) {
    Line line;
    line.text = text.substr(span.from, span.break_to - span.from);
    std::size_t shown = span.to - span.from;
    // Trailing spaces count in width_with_trailing but not in width, which alignment uses: "ab"
    // plus two spaces at advance 10 gives 40 and 20.
    std::size_t visible = shown;
    while (visible > 0 && is_space(text[span.from + visible - 1])) --visible;
    line.width = static_cast<FLOAT>(visible) * advance;
    line.width_with_trailing = static_cast<FLOAT>(shown) * advance;
    switch (format.text_alignment) {
      // An unwrapped line wider than the box gets a negative x: width 80 in 50 gives -30 here and
      // -15 when centred.
      case DWRITE_TEXT_ALIGNMENT_TRAILING: line.x = max_width - line.width; break;
      case DWRITE_TEXT_ALIGNMENT_CENTER: line.x = (max_width - line.width) / 2; break;
      default: line.x = 0; break;
    }
    lines.push_back(std::move(line));
  }
  const FLOAT height = static_cast<FLOAT>(lines.size()) * line_height;
  FLOAT top = 0;
  if (format.paragraph_alignment == DWRITE_PARAGRAPH_ALIGNMENT_FAR) top = max_height - height;
  if (format.paragraph_alignment == DWRITE_PARAGRAPH_ALIGNMENT_CENTER) top = (max_height - height) / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].top = top + static_cast<FLOAT>(i) * line_height;
  return lines;
}

template <typename Interface>
HRESULT FormatBase<Interface>::SetTextAlignment(DWRITE_TEXT_ALIGNMENT alignment) {
  if (alignment > DWRITE_TEXT_ALIGNMENT_CENTER) return E_INVALIDARG;
  {
    // The inner block releases the lock before format_changed, because TextLayout's version takes
    // mutex_ itself. The other setters follow the same order.
    std::lock_guard lock(mutex_);
    values_.text_alignment = alignment;
  }
  format_changed();
  return S_OK;
}

template <typename Interface>
HRESULT FormatBase<Interface>::SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT alignment) {
  if (alignment > DWRITE_PARAGRAPH_ALIGNMENT_CENTER) return E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    values_.paragraph_alignment = alignment;
  }
  format_changed();
  return S_OK;
}

template <typename Interface>
HRESULT FormatBase<Interface>::SetWordWrapping(DWRITE_WORD_WRAPPING wrapping) {
  if (wrapping > DWRITE_WORD_WRAPPING_NO_WRAP) return E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    values_.wrapping = wrapping;
  }
  format_changed();
  return S_OK;
}

template <typename Interface>
HRESULT FormatBase<Interface>::GetFontFamilyName(WCHAR *name, UINT32 size) {
  const auto family = values().family;
  if (name == nullptr) return E_INVALIDARG;
  // The size counts the terminator, so "Arial" needs 6. A shorter buffer gets an empty string, not
  // a cut name.
  if (size < family.size() + 1) {
    if (size > 0) name[0] = 0;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(family.begin(), family.end(), name);
  name[family.size()] = 0;
  return S_OK;
}

// The member templates are defined in this source file, so both instantiations are made here for
// other sources to link against.
template class FormatBase<IDWriteTextFormat>;
template class FormatBase<IDWriteTextLayout>;

HRESULT TextFormat::QueryInterface(REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IUnknown::iid || riid == IDWriteTextFormat::iid) {
    *out = static_cast<IDWriteTextFormat *>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

TextLayout::TextLayout(FormatValues values, std::u16string text, FLOAT max_width, FLOAT max_height)
    : FormatBase(std::move(values)), text_(std::move(text)), max_width_(max_width), max_height_(max_height) {
  std::lock_guard lock(mutex_);
  lay_out();
}

HRESULT TextLayout::QueryInterface(REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IUnknown::iid || riid == IDWriteTextFormat::iid || riid == IDWriteTextLayout::iid) {
    *out = static_cast<IDWriteTextLayout *>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

void TextLayout::format_changed() {
  std::lock_guard lock(mutex_);
  lay_out();
}

// Callers must hold mutex_, as the constructor and format_changed do; this reads values_ and
// replaces lines_ without locking.
void TextLayout::lay_out() { lines_ = lay_out_lines(text_, values_, max_width_, max_height_); }

std::vector<Line> TextLayout::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a caller can walk the lines while a setter lays them out again.
  return lines_;
}

FLOAT TextLayout::unit() const {
  std::lock_guard lock(mutex_);
  return values_.size / font::kEmUnits;
}

HRESULT TextLayout::GetMetrics(DWRITE_TEXT_METRICS *metrics) {
  if (metrics == nullptr) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  const FLOAT line_height = values_.size;  // one em per line
  DWRITE_TEXT_METRICS m{};
  // Starts at the maximum so the first line's x replaces it. Trailing lines of width 30 and 50 in
  // a box of 100 have x 70 and 50, so left is 50.
  m.left = std::numeric_limits<FLOAT>::max();
  for (const Line &line : lines_) {
    m.left = std::min(m.left, line.x);
    m.width = std::max(m.width, line.width);
    m.widthIncludingTrailingWhitespace = std::max(m.widthIncludingTrailingWhitespace, line.width_with_trailing);
  }
  // front() is valid because lay_out_lines returns at least one line, even for empty text.
  m.top = lines_.front().top;
  m.height = static_cast<FLOAT>(lines_.size()) * line_height;
  m.layoutWidth = max_width_;
  m.layoutHeight = max_height_;
  m.maxBidiReorderingDepth = 1;
  m.lineCount = static_cast<UINT32>(lines_.size());
  *metrics = m;
  return S_OK;
}

namespace {

class Factory final : public IDWriteFactory {
 public:
  virtual ~Factory() = default;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IUnknown::iid || riid == IDWriteFactory::iid) {
      *out = static_cast<IDWriteFactory *>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The decremented count is kept in a local, since the object may be gone by the time of the
    // return.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT CreateTextFormat(const WCHAR *family, IDWriteFontCollection *collection, DWRITE_FONT_WEIGHT weight,
                           DWRITE_FONT_STYLE style, DWRITE_FONT_STRETCH stretch, FLOAT size, const WCHAR *locale,
                           IDWriteTextFormat **format) override {
    if (format == nullptr) return E_INVALIDARG;
    *format = nullptr;
    // Writing the test as !(size > 0) also refuses NaN, which size <= 0 would let through.
    if (family == nullptr || family[0] == 0 || locale == nullptr || !(size > 0) || !std::isfinite(size) ||
        weight < 1 || weight > 999 || style > DWRITE_FONT_STYLE_ITALIC || stretch > 9) {
      return E_INVALIDARG;
    }
    if (collection != nullptr) return E_NOTIMPL;
    FormatValues values;
    values.family = family;
    values.weight = weight;
    values.style = style;
    values.stretch = stretch;
    values.size = size;
    values.locale = locale;
    *format = new TextFormat(std::move(values));
    return S_OK;
  }

  HRESULT CreateTextLayout(const WCHAR *text, UINT32 length, IDWriteTextFormat *format, FLOAT max_width,
                           FLOAT max_height, IDWriteTextLayout **layout) override {
    if (layout == nullptr) return E_INVALIDARG;
    *layout = nullptr;
    if ((text == nullptr && length != 0) || format == nullptr || !(max_width >= 0) || !(max_height >= 0)) {
      return E_INVALIDARG;
    }
    FormatValues values;
    // A layout is accepted as a format too. Its values are copied, so later setter calls on the
    // source do not reach the new layout.
    if (auto *ours = dynamic_cast<TextFormat *>(format)) {
      values = ours->values();
    } else if (auto *other = dynamic_cast<TextLayout *>(format)) {
      values = other->values();
    } else {
      return E_INVALIDARG;  // not one of ours
    }
    std::u16string copy(text == nullptr ? u"" : std::u16string(text, length));
    // Recorded before the move below empties copy.
    with_lock(dwrite_state(), [&](DwriteState &s) { s.layout_texts.push_back(copy); });
    *layout = new TextLayout(std::move(values), std::move(copy), max_width, max_height);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace
}  // namespace zp::platform::dwrite

HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE type, REFIID riid, IUnknown **factory) {
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  if (type > DWRITE_FACTORY_TYPE_ISOLATED) return E_INVALIDARG;
  auto *made = new zp::platform::dwrite::Factory;
  const HRESULT result = made->QueryInterface(riid, reinterpret_cast<void **>(factory));
  // Drops the reference the factory was born with. After a successful QueryInterface the count
  // goes from 2 to 1, held by the caller; after a failed one it reaches 0 and the factory is
  // deleted.
  made->Release();
  return result;
}
