// Direct2D on the simulated adapter: exact rectangle geometries, centre-
// sampled source-over fills, bitmap text, and the keyed-mutex rules.
#include <gtest/gtest.h>

#include <vector>

#include "graphics_fixture.h"
#include "win/d2d1.h"

namespace {

// Draws and combines shapes through the Direct2D interfaces, then compares the results bit for bit
// with figures worked out by hand. Geometry tests build paths from rectangles and read them back
// through a recording sink or as an area. Drawing tests fill a texture with one colour, draw on it
// between BeginDraw and EndDraw, and check the pixels once EndDraw has returned. The fixture makes
// a fresh factory per test, and geometries meant to be combined must come from that same factory.
// Coordinates are compared with plain float equality, so a result that is merely close fails.
bool operator==(const D2D1_RECT_F &a, const D2D1_RECT_F &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Keeps the figures a combine writes, each as its bounding rectangle (every
// figure a combine writes is one rectangle).
class RecordingSink final : public ID2D1SimplifiedGeometrySink {
 public:
  virtual ~RecordingSink() = default;
  HRESULT QueryInterface(REFIID, void **out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void SetFillMode(D2D1_FILL_MODE) override {}
  void SetSegmentFlags(D2D1_PATH_SEGMENT) override {}
  // Starting a figure replaces the points of the one before, so the count checked at the end
  // covers a single figure.
  void BeginFigure(D2D1_POINT_2F start, D2D1_FIGURE_BEGIN) override { points_ = {start}; }
  void AddLines(const D2D1_POINT_2F *points, UINT32 count) override { points_.insert(points_.end(), points, points + count); }
  // Curves cannot be part of a rectangle, so receiving one fails the test.
  void AddBeziers(const D2D1_BEZIER_SEGMENT *, UINT32) override { ADD_FAILURE(); }
  void EndFigure(D2D1_FIGURE_END end) override {
    EXPECT_EQ(end, D2D1_FIGURE_END_CLOSED);
    // The start point plus three line ends make four corners; the closing edge adds no point. This
    // must stop the method, as the indexing below would otherwise read past a shorter list.
    ASSERT_EQ(points_.size(), 4u);
    // Corners 0 and 2 are opposite. They give left, top, right, bottom only if the figure starts
    // at its top left and goes round: (0,0), (4,0), (4,2), (0,2) becomes {0, 0, 4, 2}. Another
    // starting corner would record a different rectangle and fail the comparison.
    rects.push_back({points_[0].x, points_[0].y, points_[2].x, points_[2].y});
  }
  HRESULT Close() override { return S_OK; }
  std::vector<D2D1_RECT_F> rects;

 private:
  std::vector<D2D1_POINT_2F> points_;
};

class Direct2D : public Graphics {
 protected:
  void SetUp() override {
    // The base fixture is set up before the factory is made. A failed assertion here makes gtest
    // skip the test body, so tests may use the factory unchecked.
    Graphics::SetUp();
    ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, factory_.put()), S_OK);
  }
  Ref<ID2D1RectangleGeometry> rectangle(D2D1_RECT_F r) {
    Ref<ID2D1RectangleGeometry> g;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(factory_->CreateRectangleGeometry(r, g.put()), S_OK);
    return g;
  }
  // previous op other, into a new path (as the mask builds its paths).
  Ref<ID2D1PathGeometry> combine(ID2D1Geometry *previous, ID2D1Geometry *other, D2D1_COMBINE_MODE mode) {
    Ref<ID2D1PathGeometry> path;
    EXPECT_EQ(factory_->CreatePathGeometry(path.put()), S_OK);
    Ref<ID2D1GeometrySink> sink;
    EXPECT_EQ(path->Open(sink.put()), S_OK);
    // Operand order matters for exclude: the result is the first geometry minus the second. The
    // null transform leaves the second where it is.
    EXPECT_EQ(previous->CombineWithGeometry(other, mode, nullptr, D2D1_DEFAULT_FLATTENING_TOLERANCE, sink.get()), S_OK);
    // The path can't be read or used as an operand until its sink is closed, so this has to come
    // before the return.
    EXPECT_EQ(sink->Close(), S_OK);
    return path;
  }
  // Reads a geometry's rectangles by uniting it with an empty one, which adds no area, and letting
  // the sink record what is written. The empty operand must be a closed path from the same
  // factory.
  static std::vector<D2D1_RECT_F> rects_of(ID2D1Geometry *geometry, ID2D1Geometry *empty) {
    RecordingSink sink;
    EXPECT_EQ(geometry->CombineWithGeometry(empty, D2D1_COMBINE_MODE_UNION, nullptr, 0.25f, &sink), S_OK);
    return sink.rects;
  }
  // Keeps the device, texture and render target together for the length of a test. Members are
  // destroyed in reverse order, so the render target's reference goes before the texture's and the
  // device's.
  struct Target {
    DeviceAndContext d;
    Ref<ID3D11Texture2D> texture;
    Ref<ID2D1RenderTarget> target;
  };
  // A render target on a width x height texture filled with one BGRA value.
  Target target(UINT width, UINT height, std::uint32_t fill, UINT misc = 0) {
    Target t;
    // Without the BGRA flag, creating the render target on this device's surface is refused.
    t.d = device(0, D3D11_CREATE_DEVICE_BGRA_SUPPORT);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, fill);
    // The row pitch is the width times four bytes, with no padding. The struct only points at the
    // pixels, so the vector must live until the texture has been created.
    const D3D11_SUBRESOURCE_DATA initial{pixels.data(), width * 4, 0};
    t.texture = texture(t.d.device.get(),
                        desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT,
                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, misc),
                        &initial);
    auto surface = t.texture.as<IDXGISurface>();
    const auto properties = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE));
    EXPECT_EQ(factory_->CreateDxgiSurfaceRenderTarget(surface.get(), properties, t.target.put()), S_OK);
    return t;
  }
  static std::uint32_t pixel(const std::vector<std::uint8_t> &bytes, UINT width, UINT x, UINT y) {
    std::uint32_t v;
    // Assumes tightly packed rows of four bytes a pixel: at width 16, pixel (3, 1) starts at byte
    // (16 + 3) * 4 = 76. Copying avoids reading a 32-bit value through a byte pointer. On a
    // little-endian machine the bytes B, G, R, A read as 0xAARRGGBB, the form the expected colours
    // use.
    std::memcpy(&v, bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4, 4);
    return v;
  }
  Ref<ID2D1Factory> factory_;
};

TEST_F(Direct2D, UnionAndExcludeStayExactRectangleLists) {
  // The frame, then two windows cut out of it, at fractional coordinates.
  auto frame = rectangle({0, 0, 1920, 1080});
  // Uniting the frame with itself changes no area; it turns the rectangle into a path that the
  // cuts can start from.
  auto whole = combine(frame.get(), frame.get(), D2D1_COMBINE_MODE_UNION);
  auto first = rectangle({14.4f, 21.2f, 500.5f, 300.25f});
  auto cut = combine(whole.get(), first.get(), D2D1_COMBINE_MODE_EXCLUDE);
  // Overlaps the first window in x 400 to 500.5, y 200 to 300.25, so the second cut must cope with
  // an area that is already partly gone.
  auto second = rectangle({400, 200, 800.75f, 600});
  auto cut2 = combine(cut.get(), second.get(), D2D1_COMBINE_MODE_EXCLUDE);

  Ref<ID2D1PathGeometry> empty;
  ASSERT_EQ(factory_->CreatePathGeometry(empty.put()), S_OK);
  {
    // An empty path still has to be opened and closed before it can be an operand.
    Ref<ID2D1GeometrySink> sink;
    ASSERT_EQ(empty->Open(sink.put()), S_OK);
    ASSERT_EQ(sink->Close(), S_OK);
  }
  // The windows' edges split the frame at y 21.2, 200, 300.25 and 600, and the pieces are listed
  // top to bottom, then left to right. Between 200 and 300.25 the windows join into one gap from
  // 14.4 to 800.75. Bands of 1, 2, 2, 2 and 1 pieces give eight rectangles, and their order is
  // checked too.
  const std::vector<D2D1_RECT_F> expected = {
      {0, 0, 1920, 21.2f},
      {0, 21.2f, 14.4f, 200},         {500.5f, 21.2f, 1920, 200},
      {0, 200, 14.4f, 300.25f},       {800.75f, 200, 1920, 300.25f},
      {0, 300.25f, 400, 600},         {800.75f, 300.25f, 1920, 600},
      {0, 600, 1920, 1080},
  };
  const auto rects = rects_of(cut2.get(), empty.get());
  ASSERT_EQ(rects.size(), expected.size());
  // EXPECT_TRUE because gtest's own templates would not find an equality operator declared in this
  // unnamed namespace.
  for (std::size_t i = 0; i < rects.size(); ++i) EXPECT_TRUE(rects[i] == expected[i]) << i;
  UINT32 figures = 0;
  ASSERT_EQ(cut2->GetFigureCount(&figures), S_OK);
  EXPECT_EQ(figures, expected.size());

  // Excluding everything leaves nothing; the union of the pieces is the frame.
  auto none = combine(cut2.get(), frame.get(), D2D1_COMBINE_MODE_EXCLUDE);
  EXPECT_TRUE(rects_of(none.get(), empty.get()).empty());
  auto pieces = combine(cut2.get(), first.get(), D2D1_COMBINE_MODE_UNION);
  auto back = combine(pieces.get(), second.get(), D2D1_COMBINE_MODE_UNION);
  const auto all = rects_of(back.get(), empty.get());
  // Covering the area is not enough: the pieces must merge back into a single rectangle with no
  // leftover seams.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0] == (D2D1_RECT_F{0, 0, 1920, 1080}));
  FLOAT area = 0;
  ASSERT_EQ(back->ComputeArea(nullptr, 0.25f, &area), S_OK);
  // 2,073,600 is below 2^24, so a float holds it exactly and equality is fair.
  EXPECT_EQ(area, 1920.0f * 1080.0f);
}

TEST_F(Direct2D, PathFiguresFillByTheirFillMode) {
  // Builds a path from polygons and returns the result of Close with the area. The area stays -1
  // when Close fails, so a refused path can't pass for one of zero area. Polygons need at least
  // one point.
  auto figures = [&](D2D1_FILL_MODE mode, std::vector<std::vector<D2D1_POINT_2F>> polygons) {
    Ref<ID2D1PathGeometry> path;
    EXPECT_EQ(factory_->CreatePathGeometry(path.put()), S_OK);
    Ref<ID2D1GeometrySink> sink;
    EXPECT_EQ(path->Open(sink.put()), S_OK);
    sink->SetFillMode(mode);
    for (const auto &polygon : polygons) {
      sink->BeginFigure(polygon[0], D2D1_FIGURE_BEGIN_FILLED);
      // The first point has already gone to BeginFigure, so the lines start from the second one.
      sink->AddLines(polygon.data() + 1, static_cast<UINT32>(polygon.size() - 1));
      sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    }
    const HRESULT closed = sink->Close();
    FLOAT area = -1;
    if (SUCCEEDED(closed)) {
      EXPECT_EQ(path->ComputeArea(nullptr, 0.25f, &area), S_OK);
    }
    return std::pair{closed, area};
  };
  const std::vector<D2D1_POINT_2F> a = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<D2D1_POINT_2F> b = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};
  const std::vector<D2D1_POINT_2F> ell = {{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}};
  EXPECT_EQ(figures(D2D1_FILL_MODE_ALTERNATE, {a, b}), std::pair(S_OK, 150.0f));  // the overlap is a hole
  // Two squares of 100 share a 5 x 5 corner. Winding counts it once: 200 - 25 = 175. Alternate
  // drops it from both: 200 - 50 = 150.
  EXPECT_EQ(figures(D2D1_FILL_MODE_WINDING, {a, b}), std::pair(S_OK, 175.0f));
  // The L is a 4 x 2 bar over a 2 x 2 block, 8 + 4 = 12, so a figure need not be a rectangle
  // itself if its edges follow the axes.
  EXPECT_EQ(figures(D2D1_FILL_MODE_ALTERNATE, {ell}), std::pair(S_OK, 12.0f));
  // A slanted edge is no rectangle: refused, and the path is empty.
  EXPECT_EQ(figures(D2D1_FILL_MODE_ALTERNATE, {{{0, 0}, {10, 0}, {0, 10}}}).first, E_NOTIMPL);

  Ref<ID2D1PathGeometry> path;
  ASSERT_EQ(factory_->CreatePathGeometry(path.put()), S_OK);
  UINT32 count = 0;
  EXPECT_EQ(path->GetFigureCount(&count), D2DERR_WRONG_STATE);  // not closed yet
  RecordingSink sink;
  auto r = rectangle({0, 0, 1, 1});
  EXPECT_EQ(r->CombineWithGeometry(path.get(), D2D1_COMBINE_MODE_UNION, nullptr, 0.25f, &sink), D2DERR_WRONG_STATE);
  Ref<ID2D1GeometrySink> first;
  ASSERT_EQ(path->Open(first.put()), S_OK);
  Ref<ID2D1GeometrySink> second;
  // A path gives out one sink: opening it again while the first is still open is refused.
  EXPECT_EQ(path->Open(second.put()), D2DERR_WRONG_STATE);
  ASSERT_EQ(first->Close(), S_OK);
  EXPECT_EQ(first->Close(), D2DERR_WRONG_STATE);

  Ref<ID2D1Factory> other;
  ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, other.put()), S_OK);
  Ref<ID2D1RectangleGeometry> foreign;
  ASSERT_EQ(other->CreateRectangleGeometry(D2D1::RectF(0, 0, 1, 1), foreign.put()), S_OK);
  EXPECT_EQ(r->CombineWithGeometry(foreign.get(), D2D1_COMBINE_MODE_UNION, nullptr, 0.25f, &sink), D2DERR_WRONG_FACTORY);
  // Covers both refused combines above, the unclosed path and the foreign factory: neither wrote a
  // figure before failing.
  EXPECT_TRUE(sink.rects.empty());
}

TEST_F(Direct2D, FillsCoverPixelsWhoseCentreIsInsideBlendedSourceOver) {
  constexpr UINT W = 16, H = 8;
  auto t = target(W, H, 0xFF'C8'64'32);  // A R G B: 255, 200, 100, 50
  Ref<ID2D1SolidColorBrush> black;
  ASSERT_EQ(t.target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 0.6f), black.put()), S_OK);
  Ref<ID2D1SolidColorBrush> white;
  ASSERT_EQ(t.target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), white.put()), S_OK);
  t.target->BeginDraw();
  // Pixel centres lie at .5, and a centre on the left or top edge counts while one on the right
  // edge does not. So 1.5 is in and 4.5 is out; downwards 0.5 and 1.5 are in, and 2.5 just misses
  // 2.49.
  t.target->FillRectangle(D2D1::RectF(1.5f, 0.5f, 4.5f, 2.49f), black.get());  // x 1..3, y 0..1
  auto geometry = rectangle({10.5f, 4.4f, 11.6f, 8});                            // x 10..11, y 4..7
  t.target->FillGeometry(geometry.get(), white.get());
  ASSERT_EQ(t.target->EndDraw(), S_OK);

  const auto bytes = read_back(t.d.device.get(), t.d.context.get(), t.texture.get());
  for (UINT y = 0; y < H; ++y) {
    for (UINT x = 0; x < W; ++x) {
      const std::uint32_t p = pixel(bytes, W, x, y);
      std::uint32_t expected = 0xFF'C8'64'32u;
      // Black at 0.6 leaves 0.4 of what was there: 200, 100, 50 become 80, 40, 20, or 50, 28, 14
      // in hex.
      if (x >= 1 && x <= 3 && y <= 1) expected = 0xFF'50'28'14u;  // 0.4 of each channel; alpha kept (ignored)
      if (x >= 10 && x <= 11 && y >= 4) expected = 0xFF'FF'FF'FFu;
      EXPECT_EQ(p, expected) << x << ", " << y;
    }
  }
}

TEST_F(Direct2D, TextIsTheFontsCellsInTheBrushColour) {
  constexpr UINT W = 40, H = 20;
  auto t = target(W, H, 0xFF'00'00'00);
  Ref<IDWriteFactory> dwrite;
  ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, IDWriteFactory::iid,
                                reinterpret_cast<IUnknown **>(dwrite.put())),
            S_OK);
  Ref<IDWriteTextFormat> format;
  ASSERT_EQ(dwrite->CreateTextFormat(u"Trebuchet MS", nullptr, DWRITE_FONT_WEIGHT_BOLD, DWRITE_FONT_STYLE_NORMAL,
                                     DWRITE_FONT_STRETCH_NORMAL, 10.0f, u"", format.put()),
            S_OK);
  Ref<IDWriteTextLayout> layout;
  ASSERT_EQ(dwrite->CreateTextLayout(u"I", 1, format.get(), 30, 15, layout.put()), S_OK);
  Ref<ID2D1SolidColorBrush> gold;
  ASSERT_EQ(t.target->CreateSolidColorBrush(D2D1::ColorF(1.0f, 215 / 255.0f, 0, 1), gold.put()), S_OK);
  t.target->BeginDraw();
  t.target->DrawTextLayout(D2D1::Point2F(2, 3), layout.get(), gold.get());
  ASSERT_EQ(t.target->EndDraw(), S_OK);

  // At size 10 a font unit is one pixel: "I" is a bar of 5 under and over
  // bars of 3, its cell starting one unit below the line's top.
  const auto bytes = read_back(t.d.device.get(), t.d.context.get(), t.texture.get());
  // With the layout drawn at (2, 3), the glyph's top row is y 4 and its left column x 3. The bars
  // are rows 4 and 10, and the stem is x 4 over the five rows between.
  auto expected = [](UINT x, UINT y) {
    if (y == 4 || y == 10) return x >= 3 && x <= 5;
    return y >= 5 && y <= 9 && x == 4;
  };
  for (UINT y = 0; y < H; ++y) {
    for (UINT x = 0; x < W; ++x) {
      EXPECT_EQ(pixel(bytes, W, x, y), expected(x, y) ? 0xFF'FF'D7'00u : 0xFF'00'00'00u) << x << ", " << y;
    }
  }
}

TEST_F(Direct2D, DrawingFollowsTheKeyedMutexRules) {
  auto t = target(8, 8, 0xFF'10'20'30, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  auto mutex = t.texture.as<IDXGIKeyedMutex>();
  Ref<ID2D1SolidColorBrush> brush;
  ASSERT_EQ(t.target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), brush.put()), S_OK);

  // A timeout of zero means no waiting, so this succeeds only if the mutex is free under key 0.
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  t.target->BeginDraw();
  t.target->FillRectangle(D2D1::RectF(0, 0, 8, 8), brush.get());
  ASSERT_EQ(t.target->EndDraw(), S_OK);
  EXPECT_TRUE(sim::graphics_violations().empty());
  // Read while the mutex is still held, since the copy touches the shared texture as well.
  const auto bytes = read_back(t.d.device.get(), t.d.context.get(), t.texture.get());
  EXPECT_EQ(pixel(bytes, 8, 7, 7), 0xFF'FF'FF'FFu);
  ASSERT_EQ(mutex->ReleaseSync(0), S_OK);

  // Drawing without the mutex reaches the texture at EndDraw: one violation.
  t.target->BeginDraw();
  t.target->FillRectangle(D2D1::RectF(0, 0, 8, 8), brush.get());
  t.target->FillRectangle(D2D1::RectF(0, 0, 4, 4), brush.get());
  ASSERT_EQ(t.target->EndDraw(), S_OK);
  // Two fills count once, because the batch reaches the texture as a whole. EndDraw still returns
  // S_OK; the breach shows only in the simulator's record.
  EXPECT_EQ(sim::graphics_violations().size(), 1u);
  sim::reset();  // the fixture's check is for the rest
}

TEST_F(Direct2D, BadTargetsAndCallsAreRefused) {
  auto plain = device(0, 0);  // no BGRA support
  auto bgra = device(0, D3D11_CREATE_DEVICE_BGRA_SUPPORT);
  const auto properties = D2D1::RenderTargetProperties();
  auto make = [&](ID3D11Device *d, const D3D11_TEXTURE2D_DESC &description, const D2D1_RENDER_TARGET_PROPERTIES &p) {
    auto tex = texture(d, description);
    auto surface = tex.as<IDXGISurface>();
    Ref<ID2D1RenderTarget> rt;
    const HRESULT result = factory_->CreateDxgiSurfaceRenderTarget(surface.get(), p, rt.put());
    // A failed call must leave the pointer null, and a successful one must set it.
    EXPECT_EQ(FAILED(result), rt.get() == nullptr);
    return result;
  };
  const auto rt_desc = desc(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
  EXPECT_EQ(make(plain.device.get(), rt_desc, properties), E_INVALIDARG);
  EXPECT_EQ(make(bgra.device.get(), desc(4, 4), properties), E_INVALIDARG);  // not a render target
  EXPECT_EQ(make(bgra.device.get(), rt_desc,
                 D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                              D2D1::PixelFormat(DXGI_FORMAT_UNKNOWN, D2D1_ALPHA_MODE_STRAIGHT))),
            D2DERR_UNSUPPORTED_PIXEL_FORMAT);
  // The same device and description with default properties are accepted, so the pixel format
  // alone caused the refusal just above.
  EXPECT_EQ(make(bgra.device.get(), rt_desc, properties), S_OK);
  Ref<ID2D1RenderTarget> none;
  EXPECT_EQ(factory_->CreateDxgiSurfaceRenderTarget(nullptr, properties, none.put()), E_INVALIDARG);

  auto t = target(4, 4, 0xFF'00'00'00);
  auto u = target(4, 4, 0xFF'00'00'00);
  Ref<ID2D1SolidColorBrush> foreign;
  ASSERT_EQ(u.target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), foreign.put()), S_OK);
  // EndDraw without a BeginDraw is itself an error, and it doesn't stop the next draw from
  // starting.
  EXPECT_EQ(t.target->EndDraw(), D2DERR_WRONG_STATE);
  t.target->BeginDraw();
  // The brush belongs to the other render target. Fill calls return nothing, so the error is held
  // until EndDraw; the null rectangle after it is a second error that must not replace the first.
  t.target->FillRectangle(D2D1::RectF(0, 0, 4, 4), foreign.get());
  t.target->FillRectangle(nullptr, foreign.get());
  EXPECT_EQ(t.target->EndDraw(), D2DERR_WRONG_RESOURCE_DOMAIN);  // the first error
  t.target->BeginDraw();
  EXPECT_EQ(t.target->EndDraw(), S_OK);  // a new draw starts clean
  const auto bytes = read_back(t.d.device.get(), t.d.context.get(), t.texture.get());
  // The refused white fill left the black texture untouched.
  EXPECT_EQ(pixel(bytes, 4, 0, 0), 0xFF'00'00'00u);
}

}  // namespace
