#pragma once
// Direct2D, as far as our overlay and mask drawing go: a factory, rectangle
// and path geometries combined exactly, and render targets on the DXGI
// surface of a Direct3D 11 texture with solid brushes and text layouts.
// Interfaces declare only the methods our code calls, in their published
// order; slot numbers are not Windows'. Geometries are axis-aligned
// rectangle sets: figures are polygons of horizontal and vertical edges.
#include "win/com/unknown.h"
#include "win/d3d/dxgi.h"
#include "win/dwrite.h"

using UINT64 = std::uint64_t;
using D2D1_TAG = UINT64;

inline constexpr HRESULT D2DERR_WRONG_STATE = static_cast<HRESULT>(0x88990001);
inline constexpr HRESULT D2DERR_NOT_INITIALIZED = static_cast<HRESULT>(0x88990002);
inline constexpr HRESULT D2DERR_UNSUPPORTED_OPERATION = static_cast<HRESULT>(0x88990003);
inline constexpr HRESULT D2DERR_BAD_NUMBER = static_cast<HRESULT>(0x88990011);
inline constexpr HRESULT D2DERR_WRONG_FACTORY = static_cast<HRESULT>(0x88990012);
inline constexpr HRESULT D2DERR_WRONG_RESOURCE_DOMAIN = static_cast<HRESULT>(0x88990015);
inline constexpr HRESULT D2DERR_UNSUPPORTED_PIXEL_FORMAT = static_cast<HRESULT>(0x88982F80);

enum D2D1_FACTORY_TYPE : UINT { D2D1_FACTORY_TYPE_SINGLE_THREADED = 0, D2D1_FACTORY_TYPE_MULTI_THREADED = 1 };
enum D2D1_DEBUG_LEVEL : UINT { D2D1_DEBUG_LEVEL_NONE = 0 };
struct D2D1_FACTORY_OPTIONS {
  D2D1_DEBUG_LEVEL debugLevel;
};

enum D2D1_ALPHA_MODE : UINT {
  D2D1_ALPHA_MODE_UNKNOWN = 0,
  D2D1_ALPHA_MODE_PREMULTIPLIED = 1,
  D2D1_ALPHA_MODE_STRAIGHT = 2,
  D2D1_ALPHA_MODE_IGNORE = 3,
};
struct D2D1_PIXEL_FORMAT {
  DXGI_FORMAT format;
  D2D1_ALPHA_MODE alphaMode;
};
enum D2D1_RENDER_TARGET_TYPE : UINT {
  D2D1_RENDER_TARGET_TYPE_DEFAULT = 0,
  D2D1_RENDER_TARGET_TYPE_SOFTWARE = 1,
  D2D1_RENDER_TARGET_TYPE_HARDWARE = 2,
};
enum D2D1_RENDER_TARGET_USAGE : UINT { D2D1_RENDER_TARGET_USAGE_NONE = 0 };
enum D2D1_FEATURE_LEVEL : UINT { D2D1_FEATURE_LEVEL_DEFAULT = 0 };
struct D2D1_RENDER_TARGET_PROPERTIES {
  D2D1_RENDER_TARGET_TYPE type;
  D2D1_PIXEL_FORMAT pixelFormat;
  FLOAT dpiX;  // 0: 96
  FLOAT dpiY;
  D2D1_RENDER_TARGET_USAGE usage;
  D2D1_FEATURE_LEVEL minLevel;
};
static_assert(sizeof(D2D1_RENDER_TARGET_PROPERTIES) == 28);

struct D2D1_POINT_2F {
  FLOAT x;
  FLOAT y;
};
struct D2D1_SIZE_F {
  FLOAT width;
  FLOAT height;
};
struct D2D1_RECT_F {
  FLOAT left;
  FLOAT top;
  FLOAT right;
  FLOAT bottom;
};
struct D2D1_COLOR_F {
  FLOAT r;
  FLOAT g;
  FLOAT b;
  FLOAT a;
};
struct D2D1_MATRIX_3X2_F {
  FLOAT _11, _12, _21, _22, _31, _32;
};
struct D2D1_BRUSH_PROPERTIES {
  FLOAT opacity;
  D2D1_MATRIX_3X2_F transform;
};
struct D2D1_BEZIER_SEGMENT {
  D2D1_POINT_2F point1;
  D2D1_POINT_2F point2;
  D2D1_POINT_2F point3;
};

enum D2D1_COMBINE_MODE : UINT {
  D2D1_COMBINE_MODE_UNION = 0,
  D2D1_COMBINE_MODE_INTERSECT = 1,
  D2D1_COMBINE_MODE_XOR = 2,
  D2D1_COMBINE_MODE_EXCLUDE = 3,
};
enum D2D1_FILL_MODE : UINT { D2D1_FILL_MODE_ALTERNATE = 0, D2D1_FILL_MODE_WINDING = 1 };
enum D2D1_PATH_SEGMENT : UINT { D2D1_PATH_SEGMENT_NONE = 0 };
enum D2D1_FIGURE_BEGIN : UINT { D2D1_FIGURE_BEGIN_FILLED = 0, D2D1_FIGURE_BEGIN_HOLLOW = 1 };
enum D2D1_FIGURE_END : UINT { D2D1_FIGURE_END_OPEN = 0, D2D1_FIGURE_END_CLOSED = 1 };
enum D2D1_DRAW_TEXT_OPTIONS : UINT {
  D2D1_DRAW_TEXT_OPTIONS_NONE = 0,
  D2D1_DRAW_TEXT_OPTIONS_NO_SNAP = 1,
  D2D1_DRAW_TEXT_OPTIONS_CLIP = 2,
};

inline constexpr FLOAT D2D1_DEFAULT_FLATTENING_TOLERANCE = 0.25f;

// The helpers of Windows' d2d1helper.h that our code uses.
namespace D2D1 {
inline D2D1_COLOR_F ColorF(FLOAT r, FLOAT g, FLOAT b, FLOAT a = 1.0f) { return {r, g, b, a}; }
inline D2D1_POINT_2F Point2F(FLOAT x = 0, FLOAT y = 0) { return {x, y}; }
inline D2D1_RECT_F RectF(FLOAT left = 0, FLOAT top = 0, FLOAT right = 0, FLOAT bottom = 0) {
  return {left, top, right, bottom};
}
inline D2D1_PIXEL_FORMAT PixelFormat(DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN,
                                     D2D1_ALPHA_MODE alpha = D2D1_ALPHA_MODE_UNKNOWN) {
  return {format, alpha};
}
inline D2D1_RENDER_TARGET_PROPERTIES RenderTargetProperties(
    D2D1_RENDER_TARGET_TYPE type = D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1_PIXEL_FORMAT format = PixelFormat(),
    FLOAT dpi_x = 0, FLOAT dpi_y = 0, D2D1_RENDER_TARGET_USAGE usage = D2D1_RENDER_TARGET_USAGE_NONE,
    D2D1_FEATURE_LEVEL level = D2D1_FEATURE_LEVEL_DEFAULT) {
  return {type, format, dpi_x, dpi_y, usage, level};
}
}  // namespace D2D1

struct ID2D1Factory;

struct ID2D1Resource : IUnknown {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};
  virtual void GetFactory(ID2D1Factory **factory) = 0;

 protected:
  ~ID2D1Resource() = default;
};

struct ID2D1SimplifiedGeometrySink : IUnknown {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x02}};
  virtual void SetFillMode(D2D1_FILL_MODE mode) = 0;
  virtual void SetSegmentFlags(D2D1_PATH_SEGMENT flags) = 0;
  virtual void BeginFigure(D2D1_POINT_2F start, D2D1_FIGURE_BEGIN begin) = 0;
  virtual void AddLines(const D2D1_POINT_2F *points, UINT32 count) = 0;
  virtual void AddBeziers(const D2D1_BEZIER_SEGMENT *beziers, UINT32 count) = 0;
  virtual void EndFigure(D2D1_FIGURE_END end) = 0;
  // D2DERR_WRONG_STATE once closed; E_NOTIMPL when a figure was not made of
  // horizontal and vertical edges (a curve, a slanted edge).
  virtual HRESULT Close() = 0;

 protected:
  ~ID2D1SimplifiedGeometrySink() = default;
};

struct ID2D1GeometrySink : ID2D1SimplifiedGeometrySink {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x03}};
  virtual void AddLine(D2D1_POINT_2F point) = 0;

 protected:
  ~ID2D1GeometrySink() = default;
};

struct ID2D1Geometry : ID2D1Resource {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x04}};
  // The bounds of the area (a transform is refused: E_NOTIMPL); an empty
  // geometry gives left, top = +inf and right, bottom = -inf, as Direct2D.
  virtual HRESULT GetBounds(const D2D1_MATRIX_3X2_F *transform, D2D1_RECT_F *bounds) = 0;
  virtual HRESULT FillContainsPoint(D2D1_POINT_2F point, const D2D1_MATRIX_3X2_F *transform, FLOAT tolerance,
                                    BOOL *contains) = 0;
  // this op input, written to the sink as one closed rectangle figure per
  // rectangle of the exact result (the sink is not closed). A transform is
  // refused (E_NOTIMPL); the tolerance is accepted and not needed.
  virtual HRESULT CombineWithGeometry(ID2D1Geometry *input, D2D1_COMBINE_MODE mode,
                                      const D2D1_MATRIX_3X2_F *transform, FLOAT tolerance,
                                      ID2D1SimplifiedGeometrySink *sink) = 0;
  virtual HRESULT ComputeArea(const D2D1_MATRIX_3X2_F *transform, FLOAT tolerance, FLOAT *area) = 0;

 protected:
  ~ID2D1Geometry() = default;
};

struct ID2D1RectangleGeometry : ID2D1Geometry {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x05}};
  virtual void GetRect(D2D1_RECT_F *rect) = 0;

 protected:
  ~ID2D1RectangleGeometry() = default;
};

struct ID2D1PathGeometry : ID2D1Geometry {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x06}};
  // Once only: D2DERR_WRONG_STATE afterwards.
  virtual HRESULT Open(ID2D1GeometrySink **sink) = 0;
  // D2DERR_WRONG_STATE until the sink is closed.
  virtual HRESULT GetFigureCount(UINT32 *count) = 0;

 protected:
  ~ID2D1PathGeometry() = default;
};

struct ID2D1Brush : ID2D1Resource {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x07}};
  virtual void SetOpacity(FLOAT opacity) = 0;
  virtual FLOAT GetOpacity() = 0;

 protected:
  ~ID2D1Brush() = default;
};

struct ID2D1SolidColorBrush : ID2D1Brush {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x08}};
  virtual void SetColor(const D2D1_COLOR_F *color) = 0;
  virtual D2D1_COLOR_F GetColor() = 0;

 protected:
  ~ID2D1SolidColorBrush() = default;
};

// Drawing is recorded between BeginDraw and EndDraw and reaches the
// texture at EndDraw (or Flush), under the texture's keyed-mutex rules: the
// texture's device must hold its mutex then. Errors of the drawing calls are
// reported by EndDraw, as Direct2D does.
struct ID2D1RenderTarget : ID2D1Resource {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x09}};
  virtual HRESULT CreateSolidColorBrush(const D2D1_COLOR_F *color, const D2D1_BRUSH_PROPERTIES *properties,
                                        ID2D1SolidColorBrush **brush) = 0;
  // Pixels whose centres lie inside, blended source-over.
  virtual void FillRectangle(const D2D1_RECT_F *rect, ID2D1Brush *brush) = 0;
  // An opacity brush is refused (the error reaches EndDraw).
  virtual void FillGeometry(ID2D1Geometry *geometry, ID2D1Brush *brush, ID2D1Brush *opacity_brush) = 0;
  // The layout's glyphs, unsmoothed, in the brush's colour; its first line's
  // top-left at `origin`.
  virtual void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout *layout, ID2D1Brush *brush,
                              D2D1_DRAW_TEXT_OPTIONS options) = 0;
  virtual HRESULT Flush(D2D1_TAG *tag1, D2D1_TAG *tag2) = 0;
  virtual void Clear(const D2D1_COLOR_F *color) = 0;
  virtual void BeginDraw() = 0;
  // D2DERR_WRONG_STATE without BeginDraw; else the first error of a drawing
  // call since BeginDraw, or S_OK.
  virtual HRESULT EndDraw(D2D1_TAG *tag1, D2D1_TAG *tag2) = 0;
  virtual D2D1_SIZE_F GetSize() = 0;

  // Windows' convenience overloads.
  HRESULT CreateSolidColorBrush(const D2D1_COLOR_F &color, ID2D1SolidColorBrush **brush) {
    return CreateSolidColorBrush(&color, nullptr, brush);
  }
  void FillRectangle(const D2D1_RECT_F &rect, ID2D1Brush *brush) { FillRectangle(&rect, brush); }
  void FillGeometry(ID2D1Geometry *geometry, ID2D1Brush *brush) { FillGeometry(geometry, brush, nullptr); }
  void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout *layout, ID2D1Brush *brush) {
    DrawTextLayout(origin, layout, brush, D2D1_DRAW_TEXT_OPTIONS_NONE);
  }
  HRESULT EndDraw() { return EndDraw(nullptr, nullptr); }

 protected:
  ~ID2D1RenderTarget() = default;
};

struct ID2D1Factory : IUnknown {
  static constexpr IID iid = {0x5a1c3e30, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0a}};
  virtual HRESULT CreateRectangleGeometry(const D2D1_RECT_F *rect, ID2D1RectangleGeometry **geometry) = 0;
  virtual HRESULT CreatePathGeometry(ID2D1PathGeometry **geometry) = 0;
  // A target on the surface of one of our B8G8R8A8 textures made with
  // D3D11_BIND_RENDER_TARGET on a device with D3D11_CREATE_DEVICE_BGRA_SUPPORT
  // (E_INVALIDARG otherwise); pixel format B8G8R8A8_UNORM or unknown, alpha
  // premultiplied, ignore or unknown (D2DERR_UNSUPPORTED_PIXEL_FORMAT
  // otherwise).
  virtual HRESULT CreateDxgiSurfaceRenderTarget(IDXGISurface *surface, const D2D1_RENDER_TARGET_PROPERTIES *properties,
                                                ID2D1RenderTarget **target) = 0;

  HRESULT CreateRectangleGeometry(const D2D1_RECT_F &rect, ID2D1RectangleGeometry **geometry) {
    return CreateRectangleGeometry(&rect, geometry);
  }
  HRESULT CreateDxgiSurfaceRenderTarget(IDXGISurface *surface, const D2D1_RENDER_TARGET_PROPERTIES &properties,
                                        ID2D1RenderTarget **target) {
    return CreateDxgiSurfaceRenderTarget(surface, &properties, target);
  }

 protected:
  ~ID2D1Factory() = default;
};

// A factory answering riid (ID2D1Factory); options may be null.
HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE type, REFIID riid, const D2D1_FACTORY_OPTIONS *options, void **factory);

template <typename Factory>
HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE type, Factory **factory) {
  return D2D1CreateFactory(type, uuid_of<Factory>(), nullptr, reinterpret_cast<void **>(factory));
}
