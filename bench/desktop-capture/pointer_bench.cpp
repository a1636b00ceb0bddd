// Pointer updates per second through a multiplexer's pointer thread (pointer
// mode 2), each a shape change that the test waits to reach the site: 1,000
// changes over 16 shapes already cached, then 1,000 changes to shapes never
// seen (each converted and encoded as PNG), in the same run. The ratio of
// the two rates is what the cache of encoded shapes gains (goal >= 10).
// Shapes are colour pointers of side x side pixels (an opaque triangle with
// a soft edge over transparency, like an arrow).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "DesktopCapture/MediaFoundationStartup.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/Session.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {
// The pointer thread, started without a pipeline.
class CMultiplexerRunAccess {
 public:
  static void StartPointerThread(IMultiplexer *m) { static_cast<CMultiplexer *>(m)->StartPointerThread(); }
  static void StopWorkerThreads(IMultiplexer *m) { static_cast<CMultiplexer *>(m)->StopWorkerThreads(); }
  static void Queue(IMultiplexer *m, CSession::CPointerData *item) { static_cast<CMultiplexer *>(m)->QueuePointer(item); }
};
}  // namespace DesktopCapture

using namespace DesktopCapture;
using CShape = CSession::CPointerData::CShape;

namespace {

constexpr std::size_t kChanges = 1000;
constexpr std::uint32_t kCachedShapes = 16;

class CPointerCountingSite : public CComObjectRootEx<CComMultiThreadModel>, public IMultiplexerSite {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CPointerCountingSite, IMultiplexerSite>(this, iid, out);
  }
  HRESULT OnData(IMultiplexer *, SAFEARRAY *, MultiplexerSiteDataFlag, LONGLONG, LONGLONG, IUnknown *) override {
    return S_OK;
  }
  HRESULT OnBytes(IMultiplexer *, SAFEARRAY *) override { return S_OK; }
  HRESULT OnError(IMultiplexer *, IUnknown *) override { return S_OK; }
  HRESULT OnPointer(IMultiplexer *, UINT32, UINT32, SAFEARRAY *png, UINT32, UINT32, std::int32_t, std::int32_t,
                    VARIANT_BOOL, std::int32_t, std::int32_t) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (png != nullptr) ++pngs_;
    changed_.notify_all();
    return S_OK;
  }
  void WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= count; });
  }
  std::size_t Pngs() {
    std::lock_guard lock(mutex_);
    return pngs_;
  }

 protected:
  virtual ~CPointerCountingSite() = default;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t pngs_ = 0;
};

// Shape `number` of side x side: the same picture, told apart by its first
// pixel.
std::vector<BYTE> ShapeBytes(UINT side, std::uint32_t number) {
  std::vector<std::uint32_t> pixels(std::size_t{side} * side, 0);
  for (UINT y = 0; y < side; ++y) {
    for (UINT x = 0; x <= y; ++x) {
      const std::uint32_t alpha = x == y ? 0x80 : 0xFF;
      pixels[std::size_t{y} * side + x] = alpha << 24 | (x * 255 / side) << 16 | (y * 255 / side) << 8 | 0x40;
    }
  }
  pixels[0] = 0xFF000000u | (number & 0xFFFFFF);
  std::vector<BYTE> bytes(pixels.size() * 4);
  std::memcpy(bytes.data(), pixels.data(), bytes.size());
  return bytes;
}

class CPointerRun {
 public:
  explicit CPointerRun(UINT side) : side_(side) {
    media_.Startup();
    CComObject<CPointerCountingSite> *site = nullptr;
    CComObject<CPointerCountingSite>::CreateInstance(&site);
    site_ = site;
    CMultiplexer::CreateInstance(nullptr, IID_IMultiplexer, reinterpret_cast<void **>(&multiplexer_));
    CComObject<CSession::CContext> *context = nullptr;
    CSession::CContext::CreateInstance(&context);
    context_ = context;
    CComPtr<IMFMediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32);
    type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{1920} << 32) | 1080);
    context_->output_type = type;
    context_->frame_rate_numerator = 60;
    context_->frame_rate_denominator = 1;
    context_->pointer_mode = 2;
    ready_ = SUCCEEDED(multiplexer_->InitializeSite(context_, nullptr, site_));
    if (ready_) CMultiplexerRunAccess::StartPointerThread(multiplexer_);
  }
  // False when the multiplexer could not be bound: nothing would arrive.
  bool Ready() const { return ready_; }
  ~CPointerRun() {
    CMultiplexerRunAccess::StopWorkerThreads(multiplexer_);
    multiplexer_->Terminate();
  }

  // A record of the shape with the next update and shape ids (the bytes a
  // copy of their own, as each capture of a shape gives).
  CComPtr<CSession::CPointerData> Record(const std::vector<BYTE> &bytes) {
    CComObject<CSession::CPointerData> *made = nullptr;
    CSession::CPointerData::CreateInstance(&made);
    CComPtr<CSession::CPointerData> item(made);
    auto shape = std::make_shared<CShape>();
    shape->info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, side_, side_, side_ * 4, {0, 0}};
    shape->bytes = bytes;
    item->image_size = {1920, 1080};
    item->update_count = ++update_;
    item->shape_count = update_;
    item->position = {static_cast<LONG>(update_ % 1000), 500};
    item->visible = true;
    item->shape = std::move(shape);
    return item;
  }
  // Delivers the records one by one; the seconds it took.
  double Deliver(const std::vector<CComPtr<CSession::CPointerData>> &records) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto &record : records) {
      CMultiplexerRunAccess::Queue(multiplexer_, record);
      site_->WaitFor(++delivered_);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::size_t Pngs() { return site_->Pngs(); }
  UINT Side() const { return side_; }

 private:
  UINT side_;
  CMediaFoundationStartup media_;
  CComPtr<CComObject<CPointerCountingSite>> site_;
  CComPtr<CComObject<CSession::CContext>> context_;
  CComPtr<IMultiplexer> multiplexer_;
  UINT32 update_ = 0;
  std::size_t delivered_ = 0;
  bool ready_ = false;
};

void BM_PointerShapeChanges(benchmark::State &state) {
  CPointerRun run(static_cast<UINT>(state.range(0)));
  if (!run.Ready()) {
    state.SkipWithError("the multiplexer could not be bound");
    return;
  }
  std::vector<std::vector<BYTE>> cached;
  for (std::uint32_t n = 0; n < kCachedShapes; ++n) cached.push_back(ShapeBytes(run.Side(), n));
  {
    std::vector<CComPtr<CSession::CPointerData>> warm;
    for (const auto &bytes : cached) warm.push_back(run.Record(bytes));
    run.Deliver(warm);
  }
  std::uint32_t next_distinct = kCachedShapes;
  double cached_seconds = 0, distinct_seconds = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    std::vector<CComPtr<CSession::CPointerData>> over_cached, distinct;
    for (std::size_t i = 0; i < kChanges; ++i) over_cached.push_back(run.Record(cached[i % kCachedShapes]));
    for (std::size_t i = 0; i < kChanges; ++i) distinct.push_back(run.Record(ShapeBytes(run.Side(), next_distinct++)));
    const double a = run.Deliver(over_cached);
    const double b = run.Deliver(distinct);
    cached_seconds += a;
    distinct_seconds += b;
    ++rounds;
    state.SetIterationTime(a + b);
  }
  const double changes = static_cast<double>(rounds * kChanges);
  const double cached_rate = changes / cached_seconds;
  const double distinct_rate = changes / distinct_seconds;
  state.counters["cached_updates_per_second"] = cached_rate;
  state.counters["distinct_updates_per_second"] = distinct_rate;
  state.counters["cache_gain"] = cached_rate / distinct_rate;
  state.counters["pngs_delivered"] = static_cast<double>(run.Pngs());
}
BENCHMARK(BM_PointerShapeChanges)->Arg(32)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
