// Direct2D over the simulated adapter's CPU textures. Geometries are exact
// rectangle sets (the banded lists GDI regions use too); drawing is kept
// until EndDraw or Flush and then painted into the texture at once, under
// the device's lock and the keyed-mutex rules of every other texture access.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "d3d11/objects.h"
#include "dwrite/font.h"
#include "dwrite/layout.h"
#include "gdi32/bands.h"
#include "win/d2d1.h"

namespace zp::platform::d2d {
namespace {

using Rect = bands::Rect<FLOAT>;
using Rects = std::vector<Rect>;

template <typename Self, typename... Interfaces>
HRESULT answer(Self *self, REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  bool found = false;
  ((!found && (riid == Interfaces::iid) ? (*out = static_cast<Interfaces *>(self), found = true) : false), ...);
  if (!found) return E_NOINTERFACE;
  self->AddRef();
  return S_OK;
}

#define ZP_D2D_REFCOUNT                       \
  ULONG AddRef() override { return ++refs_; } \
  ULONG Release() override {                  \
    const ULONG n = --refs_;                  \
    if (n == 0) delete this;                  \
    return n;                                 \
  }

bool finite(FLOAT v) { return std::isfinite(v); }

class Factory;

// What every geometry shares: its factory and, once known, its area.
class GeometryCore {
 public:
  virtual ~GeometryCore() = default;
  // The area as banded rectangles; false while a path is not closed.
  virtual bool area(Rects &rects) = 0;
};

template <typename Interface>
class GeometryBase : public Interface, public GeometryCore {
 public:
  explicit GeometryBase(ID2D1Factory *factory) : factory_(factory) { factory_->AddRef(); }
  ~GeometryBase() override { factory_->Release(); }
  ZP_D2D_REFCOUNT
  void GetFactory(ID2D1Factory **factory) override {
    if (factory == nullptr) return;
    factory_->AddRef();
    *factory = factory_;
  }
  HRESULT GetBounds(const D2D1_MATRIX_3X2_F *transform, D2D1_RECT_F *bounds) override {
    if (bounds == nullptr) return E_INVALIDARG;
    if (transform != nullptr) return E_NOTIMPL;
    Rects rects;
    if (!area(rects)) return D2DERR_WRONG_STATE;
    if (rects.empty()) {
      const FLOAT inf = std::numeric_limits<FLOAT>::infinity();
      *bounds = {inf, inf, -inf, -inf};
      return S_OK;
    }
    const Rect box = bands::bounds(rects);
    *bounds = {box.left, box.top, box.right, box.bottom};
    return S_OK;
  }
  HRESULT FillContainsPoint(D2D1_POINT_2F point, const D2D1_MATRIX_3X2_F *transform, FLOAT,
                            BOOL *contains) override {
    if (contains == nullptr) return E_INVALIDARG;
    if (transform != nullptr) return E_NOTIMPL;
    Rects rects;
    if (!area(rects)) return D2DERR_WRONG_STATE;
    *contains = FALSE;
    for (const Rect &r : rects) {
      if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) *contains = TRUE;
    }
    return S_OK;
  }
  HRESULT CombineWithGeometry(ID2D1Geometry *input, D2D1_COMBINE_MODE mode, const D2D1_MATRIX_3X2_F *transform,
                              FLOAT tolerance, ID2D1SimplifiedGeometrySink *sink) override;
  HRESULT ComputeArea(const D2D1_MATRIX_3X2_F *transform, FLOAT, FLOAT *area_out) override {
    if (area_out == nullptr) return E_INVALIDARG;
    if (transform != nullptr) return E_NOTIMPL;
    Rects rects;
    if (!area(rects)) return D2DERR_WRONG_STATE;
    double sum = 0;
    for (const Rect &r : rects) sum += static_cast<double>(r.right - r.left) * (r.bottom - r.top);
    *area_out = static_cast<FLOAT>(sum);
    return S_OK;
  }

 protected:
  ID2D1Factory *factory_;

 private:
  std::atomic<ULONG> refs_{1};
};

GeometryCore *core_of(ID2D1Geometry *geometry) { return dynamic_cast<GeometryCore *>(geometry); }

class RectangleGeometry final : public GeometryBase<ID2D1RectangleGeometry> {
 public:
  RectangleGeometry(ID2D1Factory *factory, D2D1_RECT_F rect) : GeometryBase(factory), rect_(rect) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<RectangleGeometry, IUnknown, ID2D1Resource, ID2D1Geometry, ID2D1RectangleGeometry>(this, riid, out);
  }
  void GetRect(D2D1_RECT_F *rect) override {
    if (rect != nullptr) *rect = rect_;
  }
  bool area(Rects &rects) override {
    // Direct2D fills a rectangle given with its corners swapped all the same.
    rects = bands::normalise<FLOAT>({{std::min(rect_.left, rect_.right), std::min(rect_.top, rect_.bottom),
                                      std::max(rect_.left, rect_.right), std::max(rect_.top, rect_.bottom)}});
    return true;
  }

 private:
  D2D1_RECT_F rect_;
};

class PathGeometry;

// The sink of a path: figures of horizontal and vertical edges become the
// rectangles they enclose, under the fill mode, when it closes.
class PathSink final : public ID2D1GeometrySink {
 public:
  explicit PathSink(PathGeometry *path);
  virtual ~PathSink();
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<PathSink, IUnknown, ID2D1SimplifiedGeometrySink, ID2D1GeometrySink>(this, riid, out);
  }
  ZP_D2D_REFCOUNT
  void SetFillMode(D2D1_FILL_MODE mode) override { winding_ = mode == D2D1_FILL_MODE_WINDING; }
  void SetSegmentFlags(D2D1_PATH_SEGMENT) override {}
  void BeginFigure(D2D1_POINT_2F start, D2D1_FIGURE_BEGIN begin) override {
    if (closed_ || in_figure_) {
      unsupported_ = true;
      return;
    }
    in_figure_ = true;
    figure_ = {start};
    hollow_ = begin == D2D1_FIGURE_BEGIN_HOLLOW;
  }
  void AddLines(const D2D1_POINT_2F *points, UINT32 count) override {
    if (!in_figure_ || (points == nullptr && count != 0)) {
      unsupported_ = true;
      return;
    }
    figure_.insert(figure_.end(), points, points + count);
  }
  void AddLine(D2D1_POINT_2F point) override { AddLines(&point, 1); }
  void AddBeziers(const D2D1_BEZIER_SEGMENT *, UINT32 count) override {
    if (count != 0) unsupported_ = true;  // curves are not rectangles
  }
  void EndFigure(D2D1_FIGURE_END) override {
    if (!in_figure_) {
      unsupported_ = true;
      return;
    }
    in_figure_ = false;
    ++figures_;
    // Filling closes every figure; hollow ones enclose nothing.
    if (hollow_) return;
    for (std::size_t i = 0; i < figure_.size(); ++i) {
      const D2D1_POINT_2F a = figure_[i];
      const D2D1_POINT_2F b = figure_[(i + 1) % figure_.size()];
      if (a.x == b.x && a.y != b.y) {
        edges_.push_back({a.x, std::min(a.y, b.y), std::max(a.y, b.y), b.y > a.y ? 1 : -1});
      } else if (a.y != b.y) {
        unsupported_ = true;  // a slanted edge
      }
    }
  }
  HRESULT Close() override;

 private:
  struct Edge {
    FLOAT x;
    FLOAT top;
    FLOAT bottom;
    int direction;
  };
  Rects enclosed() const;

  std::atomic<ULONG> refs_{1};
  PathGeometry *path_;  // a reference held
  bool winding_ = false;
  bool in_figure_ = false;
  bool hollow_ = false;
  bool closed_ = false;
  bool unsupported_ = false;
  UINT32 figures_ = 0;
  std::vector<D2D1_POINT_2F> figure_;
  std::vector<Edge> edges_;
};

class PathGeometry final : public GeometryBase<ID2D1PathGeometry> {
 public:
  using GeometryBase::GeometryBase;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<PathGeometry, IUnknown, ID2D1Resource, ID2D1Geometry, ID2D1PathGeometry>(this, riid, out);
  }
  HRESULT Open(ID2D1GeometrySink **sink) override {
    if (sink == nullptr) return E_INVALIDARG;
    *sink = nullptr;
    std::lock_guard lock(mutex_);
    if (opened_) return D2DERR_WRONG_STATE;
    opened_ = true;
    *sink = new PathSink(this);
    return S_OK;
  }
  HRESULT GetFigureCount(UINT32 *count) override {
    if (count == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    if (!closed_) return D2DERR_WRONG_STATE;
    *count = figures_;
    return S_OK;
  }
  bool area(Rects &rects) override {
    std::lock_guard lock(mutex_);
    if (!closed_) return false;
    rects = rects_;
    return true;
  }
  void close(Rects rects, UINT32 figures) {
    std::lock_guard lock(mutex_);
    rects_ = std::move(rects);
    figures_ = figures;
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  bool closed_ = false;
  UINT32 figures_ = 0;
  Rects rects_;
};

PathSink::PathSink(PathGeometry *path) : path_(path) { path_->AddRef(); }
PathSink::~PathSink() { path_->Release(); }

Rects PathSink::enclosed() const {
  std::vector<FLOAT> ys;
  for (const Edge &e : edges_) {
    ys.push_back(e.top);
    ys.push_back(e.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  Rects rects;
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    std::vector<std::pair<FLOAT, int>> crossings;
    for (const Edge &e : edges_) {
      if (e.top <= ys[i] && e.bottom >= ys[i + 1]) crossings.push_back({e.x, e.direction});
    }
    std::sort(crossings.begin(), crossings.end());
    int count = 0;
    for (std::size_t j = 0; j + 1 < crossings.size(); ++j) {
      count = winding_ ? count + crossings[j].second : count ^ 1;
      if (count != 0 && crossings[j].first < crossings[j + 1].first) {
        rects.push_back({crossings[j].first, ys[i], crossings[j + 1].first, ys[i + 1]});
      }
    }
  }
  return bands::normalise(rects);
}

HRESULT PathSink::Close() {
  if (closed_) return D2DERR_WRONG_STATE;
  closed_ = true;
  if (in_figure_) unsupported_ = true;
  if (unsupported_) {
    path_->close({}, figures_);
    return E_NOTIMPL;
  }
  path_->close(enclosed(), figures_);
  return S_OK;
}

template <typename Interface>
HRESULT GeometryBase<Interface>::CombineWithGeometry(ID2D1Geometry *input, D2D1_COMBINE_MODE mode,
                                                     const D2D1_MATRIX_3X2_F *transform, FLOAT tolerance,
                                                     ID2D1SimplifiedGeometrySink *sink) {
  if (input == nullptr || sink == nullptr || !finite(tolerance) || tolerance < 0) return E_INVALIDARG;
  if (transform != nullptr) return E_NOTIMPL;
  GeometryCore *other = core_of(input);
  if (other == nullptr) return E_INVALIDARG;
  ID2D1Factory *other_factory = nullptr;
  input->GetFactory(&other_factory);
  const bool same_factory = other_factory == factory_;
  if (other_factory != nullptr) other_factory->Release();
  if (!same_factory) return D2DERR_WRONG_FACTORY;
  Rects mine, theirs;
  if (!area(mine) || !other->area(theirs)) return D2DERR_WRONG_STATE;
  bands::Op op;
  switch (mode) {
    case D2D1_COMBINE_MODE_UNION: op = bands::Op::unite; break;
    case D2D1_COMBINE_MODE_INTERSECT: op = bands::Op::intersect; break;
    case D2D1_COMBINE_MODE_XOR: op = bands::Op::exclusive_or; break;
    case D2D1_COMBINE_MODE_EXCLUDE: op = bands::Op::subtract; break;
    default: return E_INVALIDARG;
  }
  for (const Rect &r : bands::combine(mine, theirs, op)) {
    sink->BeginFigure({r.left, r.top}, D2D1_FIGURE_BEGIN_FILLED);
    const D2D1_POINT_2F corners[3] = {{r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    sink->AddLines(corners, 3);
    sink->EndFigure(D2D1_FIGURE_END_CLOSED);
  }
  return S_OK;
}

class RenderTarget;

class SolidBrush final : public ID2D1SolidColorBrush {
 public:
  SolidBrush(RenderTarget *target, ID2D1Factory *factory, D2D1_COLOR_F color, FLOAT opacity)
      : target_(target), factory_(factory), color_(color), opacity_(opacity) {
    factory_->AddRef();
  }
  virtual ~SolidBrush() { factory_->Release(); }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<SolidBrush, IUnknown, ID2D1Resource, ID2D1Brush, ID2D1SolidColorBrush>(this, riid, out);
  }
  ZP_D2D_REFCOUNT
  void GetFactory(ID2D1Factory **factory) override {
    if (factory == nullptr) return;
    factory_->AddRef();
    *factory = factory_;
  }
  void SetOpacity(FLOAT opacity) override { opacity_ = std::clamp(opacity, 0.0f, 1.0f); }
  FLOAT GetOpacity() override { return opacity_; }
  void SetColor(const D2D1_COLOR_F *color) override {
    if (color != nullptr) color_ = *color;
  }
  D2D1_COLOR_F GetColor() override { return color_; }
  // A brush serves the target that made it only.
  const RenderTarget *target() const { return target_; }

 private:
  std::atomic<ULONG> refs_{1};
  const RenderTarget *target_;  // not held: only compared
  ID2D1Factory *factory_;
  D2D1_COLOR_F color_;
  FLOAT opacity_;
};

// One recorded drawing: rectangles in device-independent pixels, painted
// source-over in one colour (or replacing, for Clear).
struct Paint {
  Rects rects;
  D2D1_COLOR_F color;
  FLOAT alpha;
  bool replace = false;
};

class RenderTarget final : public ID2D1RenderTarget {
 public:
  RenderTarget(ID2D1Factory *factory, Texture *texture, FLOAT dpi_x, FLOAT dpi_y, bool premultiplied)
      : factory_(factory), texture_(texture), scale_x_(dpi_x / 96.0f), scale_y_(dpi_y / 96.0f),
        premultiplied_(premultiplied) {
    factory_->AddRef();
    texture_->AddRef();
  }
  virtual ~RenderTarget() {
    texture_->Release();
    factory_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<RenderTarget, IUnknown, ID2D1Resource, ID2D1RenderTarget>(this, riid, out);
  }
  ZP_D2D_REFCOUNT
  void GetFactory(ID2D1Factory **factory) override {
    if (factory == nullptr) return;
    factory_->AddRef();
    *factory = factory_;
  }
  HRESULT CreateSolidColorBrush(const D2D1_COLOR_F *color, const D2D1_BRUSH_PROPERTIES *properties,
                                ID2D1SolidColorBrush **brush) override {
    if (brush == nullptr) return E_INVALIDARG;
    *brush = nullptr;
    if (color == nullptr) return E_INVALIDARG;
    const FLOAT opacity = properties != nullptr ? std::clamp(properties->opacity, 0.0f, 1.0f) : 1.0f;
    *brush = new SolidBrush(this, factory_, *color, opacity);
    return S_OK;
  }
  void FillRectangle(const D2D1_RECT_F *rect, ID2D1Brush *brush) override {
    if (rect == nullptr) return fail(E_INVALIDARG);
    if (!finite(rect->left) || !finite(rect->top) || !finite(rect->right) || !finite(rect->bottom)) {
      return fail(D2DERR_BAD_NUMBER);
    }
    record({{std::min(rect->left, rect->right), std::min(rect->top, rect->bottom), std::max(rect->left, rect->right),
             std::max(rect->top, rect->bottom)}},
           brush);
  }
  void FillGeometry(ID2D1Geometry *geometry, ID2D1Brush *brush, ID2D1Brush *opacity_brush) override {
    if (opacity_brush != nullptr) return fail(E_NOTIMPL);
    GeometryCore *core = geometry != nullptr ? core_of(geometry) : nullptr;
    if (core == nullptr) return fail(E_INVALIDARG);
    Rects rects;
    if (!core->area(rects)) return fail(D2DERR_WRONG_STATE);
    record(std::move(rects), brush);
  }
  void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout *layout, ID2D1Brush *brush,
                      D2D1_DRAW_TEXT_OPTIONS options) override {
    auto *ours = layout != nullptr ? dwrite::layout_of(layout) : nullptr;
    if (ours == nullptr) return fail(E_INVALIDARG);
    if (!finite(origin.x) || !finite(origin.y)) return fail(D2DERR_BAD_NUMBER);
    const FLOAT unit = ours->unit();
    const bool clip = (options & D2D1_DRAW_TEXT_OPTIONS_CLIP) != 0;
    const Rect box{origin.x, origin.y, origin.x + ours->GetMaxWidth(), origin.y + ours->GetMaxHeight()};
    Rects cells;
    for (const dwrite::Line &line : ours->lines()) {
      FLOAT x = origin.x + line.x;
      for (char16_t c : line.text) {
        if (c == u'\r' || c == u'\n' || c == 0x2028 || c == 0x2029) break;
        const font::Glyph &glyph = font::glyph(c);
        for (int row = 0; row < font::kGlyphRows; ++row) {
          for (int column = 0; column < font::kGlyphColumns; ++column) {
            if (!font::ink(glyph, column, row)) continue;
            const FLOAT top = origin.y + line.top + unit * static_cast<FLOAT>(font::kGlyphTopUnits + row);
            Rect cell{x + unit * static_cast<FLOAT>(column), top, x + unit * static_cast<FLOAT>(column + 1),
                      top + unit};
            if (clip) {
              cell = {std::max(cell.left, box.left), std::max(cell.top, box.top), std::min(cell.right, box.right),
                      std::min(cell.bottom, box.bottom)};
              if (cell.left >= cell.right || cell.top >= cell.bottom) continue;
            }
            cells.push_back(cell);
          }
        }
        x += unit * font::kAdvanceUnits;
      }
    }
    record(std::move(cells), brush);
  }
  HRESULT Flush(D2D1_TAG *tag1, D2D1_TAG *tag2) override {
    if (tag1 != nullptr) *tag1 = 0;
    if (tag2 != nullptr) *tag2 = 0;
    if (!drawing_) return D2DERR_WRONG_STATE;
    paint("ID2D1RenderTarget::Flush");
    return error_;
  }
  void Clear(const D2D1_COLOR_F *color) override {
    if (!drawing_) return fail(D2DERR_WRONG_STATE);
    const D2D1_COLOR_F c = color != nullptr ? *color : D2D1_COLOR_F{0, 0, 0, 0};
    paints_.push_back({{{0, 0, width_dips(), height_dips()}}, c, std::clamp(c.a, 0.0f, 1.0f), true});
  }
  void BeginDraw() override {
    if (drawing_) return fail(D2DERR_WRONG_STATE);
    drawing_ = true;
    error_ = S_OK;
  }
  HRESULT EndDraw(D2D1_TAG *tag1, D2D1_TAG *tag2) override {
    if (tag1 != nullptr) *tag1 = 0;
    if (tag2 != nullptr) *tag2 = 0;
    if (!drawing_) return D2DERR_WRONG_STATE;
    paint("ID2D1RenderTarget::EndDraw");
    drawing_ = false;
    const HRESULT result = error_;
    error_ = S_OK;
    return result;
  }
  D2D1_SIZE_F GetSize() override { return {width_dips(), height_dips()}; }

 private:
  FLOAT width_dips() const { return static_cast<FLOAT>(texture_->storage()->desc.Width) / scale_x_; }
  FLOAT height_dips() const { return static_cast<FLOAT>(texture_->storage()->desc.Height) / scale_y_; }

  void fail(HRESULT error) {
    if (SUCCEEDED(error_)) error_ = error;
  }

  void record(Rects rects, ID2D1Brush *brush) {
    if (!drawing_) return fail(D2DERR_WRONG_STATE);
    auto *solid = brush != nullptr ? dynamic_cast<SolidBrush *>(brush) : nullptr;
    if (solid == nullptr) return fail(E_INVALIDARG);
    if (solid->target() != this) return fail(D2DERR_WRONG_RESOURCE_DOMAIN);
    const D2D1_COLOR_F color = solid->GetColor();
    const FLOAT alpha = std::clamp(color.a * solid->GetOpacity(), 0.0f, 1.0f);
    paints_.push_back({std::move(rects), color, alpha, false});
  }

  // Paints what was recorded into the texture, as the adapter would at a
  // flush: under the device's lock, the texture's access checked once.
  void paint(const char *what) {
    if (paints_.empty()) return;
    std::vector<Paint> paints;
    paints.swap(paints_);
    Context *context = nullptr;
    {
      ID3D11DeviceContext *immediate = nullptr;
      texture_->device()->GetImmediateContext(&immediate);
      context = dynamic_cast<Context *>(immediate);
      if (immediate != nullptr) immediate->Release();  // the device's own: it lives as long as the device
    }
    if (context == nullptr) return fail(E_UNEXPECTED);
    Context::Use use(*context, what);
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    Storage &storage = *texture_->storage();
    check_access(g, storage, texture_->device()->id(), what);
    Subresource &sub = storage.subresources.front();
    for (const Paint &p : paints) {
      for (const Rect &r : p.rects) paint_rect(sub, r, p);
    }
  }

  void paint_rect(Subresource &sub, const Rect &r, const Paint &p) const {
    // Pixel x is covered when its centre x + 0.5 lies in [left, right).
    auto first = [](FLOAT edge, std::uint32_t limit) {
      const double v = std::ceil(static_cast<double>(edge) - 0.5);
      return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    const std::uint32_t x0 = first(r.left * scale_x_, sub.width);
    const std::uint32_t x1 = first(r.right * scale_x_, sub.width);
    const std::uint32_t y0 = first(r.top * scale_y_, sub.height);
    const std::uint32_t y1 = first(r.bottom * scale_y_, sub.height);
    const double a = p.alpha;
    const double colour[3] = {p.color.b, p.color.g, p.color.r};
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t *px = sub.bytes.data() + static_cast<std::size_t>(y) * sub.row_pitch + x0 * 4u;
      for (std::uint32_t x = x0; x < x1; ++x, px += 4) {
        for (int c = 0; c < 3; ++c) {
          const double s = std::clamp(colour[c], 0.0, 1.0) * 255.0 * a;
          const double v = p.replace ? s : s + px[c] * (1.0 - a);
          px[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
        // With the alpha ignored the target's alpha stays as it was.
        if (premultiplied_) {
          const double v = p.replace ? 255.0 * a : 255.0 * a + px[3] * (1.0 - a);
          px[3] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
      }
    }
  }

  std::atomic<ULONG> refs_{1};
  ID2D1Factory *factory_;
  Texture *texture_;
  FLOAT scale_x_;
  FLOAT scale_y_;
  bool premultiplied_;
  bool drawing_ = false;
  HRESULT error_ = S_OK;
  std::vector<Paint> paints_;
};

class Factory final : public ID2D1Factory {
 public:
  virtual ~Factory() = default;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return answer<Factory, IUnknown, ID2D1Factory>(this, riid, out);
  }
  ZP_D2D_REFCOUNT
  HRESULT CreateRectangleGeometry(const D2D1_RECT_F *rect, ID2D1RectangleGeometry **geometry) override {
    if (geometry == nullptr) return E_INVALIDARG;
    *geometry = nullptr;
    if (rect == nullptr) return E_INVALIDARG;
    if (!finite(rect->left) || !finite(rect->top) || !finite(rect->right) || !finite(rect->bottom)) {
      return D2DERR_BAD_NUMBER;
    }
    *geometry = new RectangleGeometry(this, *rect);
    return S_OK;
  }
  HRESULT CreatePathGeometry(ID2D1PathGeometry **geometry) override {
    if (geometry == nullptr) return E_INVALIDARG;
    *geometry = new PathGeometry(this);
    return S_OK;
  }
  HRESULT CreateDxgiSurfaceRenderTarget(IDXGISurface *surface, const D2D1_RENDER_TARGET_PROPERTIES *properties,
                                        ID2D1RenderTarget **target) override {
    if (target == nullptr) return E_INVALIDARG;
    *target = nullptr;
    if (surface == nullptr || properties == nullptr) return E_INVALIDARG;
    auto *texture = dynamic_cast<Texture *>(surface);
    if (texture == nullptr) return E_INVALIDARG;
    const D3D11_TEXTURE2D_DESC &desc = texture->storage()->desc;
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || (desc.BindFlags & D3D11_BIND_RENDER_TARGET) == 0 ||
        desc.Usage == D3D11_USAGE_STAGING || (texture->device()->GetCreationFlags() & D3D11_CREATE_DEVICE_BGRA_SUPPORT) == 0) {
      return E_INVALIDARG;
    }
    const auto &format = properties->pixelFormat;
    if ((format.format != DXGI_FORMAT_UNKNOWN && format.format != DXGI_FORMAT_B8G8R8A8_UNORM) ||
        (format.alphaMode != D2D1_ALPHA_MODE_UNKNOWN && format.alphaMode != D2D1_ALPHA_MODE_PREMULTIPLIED &&
         format.alphaMode != D2D1_ALPHA_MODE_IGNORE)) {
      return D2DERR_UNSUPPORTED_PIXEL_FORMAT;
    }
    if (!finite(properties->dpiX) || !finite(properties->dpiY) || properties->dpiX < 0 || properties->dpiY < 0 ||
        (properties->dpiX == 0) != (properties->dpiY == 0)) {
      return E_INVALIDARG;
    }
    const FLOAT dpi_x = properties->dpiX == 0 ? 96.0f : properties->dpiX;
    const FLOAT dpi_y = properties->dpiY == 0 ? 96.0f : properties->dpiY;
    *target = new RenderTarget(this, texture, dpi_x, dpi_y, format.alphaMode != D2D1_ALPHA_MODE_IGNORE);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace
}  // namespace zp::platform::d2d

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE type, REFIID riid, const D2D1_FACTORY_OPTIONS *, void **factory) {
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  if (type > D2D1_FACTORY_TYPE_MULTI_THREADED) return E_INVALIDARG;
  auto *made = new zp::platform::d2d::Factory;
  const HRESULT result = made->QueryInterface(riid, factory);
  made->Release();
  return result;
}
