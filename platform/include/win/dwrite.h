#pragma once
// DirectWrite, as far as our overlay text goes: a factory, text formats and
// text layouts with their metrics. Interfaces declare only the methods our
// code calls, in their published order; slot numbers are not Windows'.
#include "win/com/unknown.h"

using FLOAT = float;
using UINT32 = std::uint32_t;

enum DWRITE_FACTORY_TYPE : UINT { DWRITE_FACTORY_TYPE_SHARED = 0, DWRITE_FACTORY_TYPE_ISOLATED = 1 };

enum DWRITE_FONT_WEIGHT : UINT {
  DWRITE_FONT_WEIGHT_THIN = 100,
  DWRITE_FONT_WEIGHT_LIGHT = 300,
  DWRITE_FONT_WEIGHT_NORMAL = 400,
  DWRITE_FONT_WEIGHT_BOLD = 700,
  DWRITE_FONT_WEIGHT_BLACK = 900,
};
enum DWRITE_FONT_STYLE : UINT { DWRITE_FONT_STYLE_NORMAL = 0, DWRITE_FONT_STYLE_OBLIQUE = 1, DWRITE_FONT_STYLE_ITALIC = 2 };
enum DWRITE_FONT_STRETCH : UINT { DWRITE_FONT_STRETCH_UNDEFINED = 0, DWRITE_FONT_STRETCH_NORMAL = 5 };
enum DWRITE_TEXT_ALIGNMENT : UINT {
  DWRITE_TEXT_ALIGNMENT_LEADING = 0,
  DWRITE_TEXT_ALIGNMENT_TRAILING = 1,
  DWRITE_TEXT_ALIGNMENT_CENTER = 2,
};
enum DWRITE_PARAGRAPH_ALIGNMENT : UINT {
  DWRITE_PARAGRAPH_ALIGNMENT_NEAR = 0,
  DWRITE_PARAGRAPH_ALIGNMENT_FAR = 1,
  DWRITE_PARAGRAPH_ALIGNMENT_CENTER = 2,
};
enum DWRITE_WORD_WRAPPING : UINT { DWRITE_WORD_WRAPPING_WRAP = 0, DWRITE_WORD_WRAPPING_NO_WRAP = 1 };

struct DWRITE_TEXT_METRICS {
  FLOAT left;
  FLOAT top;
  FLOAT width;  // of the widest line, trailing white space left out
  FLOAT widthIncludingTrailingWhitespace;
  FLOAT height;
  FLOAT layoutWidth;
  FLOAT layoutHeight;
  UINT32 maxBidiReorderingDepth;
  UINT32 lineCount;
};
static_assert(sizeof(DWRITE_TEXT_METRICS) == 36);

struct IDWriteFontCollection : IUnknown {
  static constexpr IID iid = {0x5a1c3e20, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};

 protected:
  ~IDWriteFontCollection() = default;
};

struct IDWriteTextFormat : IUnknown {
  static constexpr IID iid = {0x5a1c3e20, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x02}};
  virtual HRESULT SetTextAlignment(DWRITE_TEXT_ALIGNMENT alignment) = 0;
  virtual HRESULT SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT alignment) = 0;
  virtual HRESULT SetWordWrapping(DWRITE_WORD_WRAPPING wrapping) = 0;
  virtual DWRITE_TEXT_ALIGNMENT GetTextAlignment() = 0;
  virtual DWRITE_PARAGRAPH_ALIGNMENT GetParagraphAlignment() = 0;
  virtual DWRITE_WORD_WRAPPING GetWordWrapping() = 0;
  virtual UINT32 GetFontFamilyNameLength() = 0;
  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when the name and its NUL
  // do not fit.
  virtual HRESULT GetFontFamilyName(WCHAR *name, UINT32 size) = 0;
  virtual DWRITE_FONT_WEIGHT GetFontWeight() = 0;
  virtual FLOAT GetFontSize() = 0;

 protected:
  ~IDWriteTextFormat() = default;
};

struct IDWriteTextLayout : IDWriteTextFormat {
  static constexpr IID iid = {0x5a1c3e20, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x03}};
  virtual FLOAT GetMaxWidth() = 0;
  virtual FLOAT GetMaxHeight() = 0;
  virtual HRESULT GetMetrics(DWRITE_TEXT_METRICS *metrics) = 0;

 protected:
  ~IDWriteTextLayout() = default;
};

struct IDWriteFactory : IUnknown {
  static constexpr IID iid = {0x5a1c3e20, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x04}};
  // Any family name (a non-empty one) gives our one bitmap font; a font
  // collection is refused (E_NOTIMPL), a size not above 0 is E_INVALIDARG.
  virtual HRESULT CreateTextFormat(const WCHAR *family, IDWriteFontCollection *collection, DWRITE_FONT_WEIGHT weight,
                                   DWRITE_FONT_STYLE style, DWRITE_FONT_STRETCH stretch, FLOAT size,
                                   const WCHAR *locale, IDWriteTextFormat **format) = 0;
  // A layout of `length` code units in the format; maximum sizes below 0 are
  // E_INVALIDARG.
  virtual HRESULT CreateTextLayout(const WCHAR *text, UINT32 length, IDWriteTextFormat *format, FLOAT max_width,
                                   FLOAT max_height, IDWriteTextLayout **layout) = 0;

 protected:
  ~IDWriteFactory() = default;
};

// A factory answering IDWriteFactory (either type: this one keeps no shared
// state); E_NOINTERFACE for another interface.
HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE type, REFIID riid, IUnknown **factory);
