// The video processor: streams scaled and blended in B8G8R8A8, converted to
// the output's format with the shared picture arithmetic (sim/pixels.h).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/fault.h"
#include "d3d11/objects.h"
#include "sim/pixels.h"

namespace zp::platform {

namespace {

// Device children holding their device: the enumerator, processor and views.
template <typename Interface>
class Child : public Interface {
 public:
  // The child takes a reference on its device here and gives it back in the destructor, so the
  // device cannot go while an enumerator, processor or view is still held. The child's own count
  // starts at 1: that is the caller's reference, which is why the Create methods store the new
  // object without another AddRef.
  explicit Child(Device *device) : device_(device) { device_->AddRef(); }
  // Virtual because Release deletes through Child. A derived destructor runs before this body, so
  // a view lets go of its texture while the device is still held.
  virtual ~Child() { device_->Release(); }
  ULONG AddRef() override { return ++refs_; }
  // The new count is kept in a local because no member may be read after delete this. The
  // decrement is atomic, so when two threads release at once only one of them sees zero and
  // deletes.
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The caller receives a reference of its own and must release it, unlike device() below, which
  // lends the bare pointer.
  void GetDevice(ID3D11Device **device) override {
    if (device == nullptr) return;
    device_->AddRef();
    *device = device_;
  }
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  Device *device() const { return device_; }

 private:
  std::atomic<ULONG> refs_{1};
  Device *device_;
  PrivateData private_;
};

// Carries the checked content description from CreateVideoProcessorEnumerator to
// CreateVideoProcessor, and reports limits that the rest of this code enforces.
class Enumerator final : public Child<ID3D11VideoProcessorEnumerator> {
 public:
  Enumerator(Device *device, D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc) : Child(device), desc_(desc) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Enumerator, IUnknown, ID3D11DeviceChild, ID3D11VideoProcessorEnumerator>(this, riid, out);
  }
  HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }
  // An unsupported format is not an error: the call still returns S_OK with flags of 0, so callers
  // have to read the flags. B8G8R8A8 yields 3 (1 + 2) and NV12 yields 2, which agrees with
  // CreateVideoProcessorInputView refusing NV12.
  HRESULT CheckVideoProcessorFormat(DXGI_FORMAT format, UINT *flags) override {
    if (flags == nullptr) return E_INVALIDARG;
    // 1: input, 2: output.
    *flags = format == DXGI_FORMAT_B8G8R8A8_UNORM ? 3u : format == DXGI_FORMAT_NV12 ? 2u : 0u;
    return S_OK;
  }
  HRESULT GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS *caps) override {
    if (caps == nullptr) return E_INVALIDARG;
    // Every capability not set below reads as zero. The values set here must agree with the code:
    // one rate conversion entry because CreateVideoProcessor takes only index 0, and two streams
    // because the processor has two StreamState slots and VideoProcessorBlt refuses more.
    std::memset(caps, 0, sizeof *caps);
    caps->RateConversionCapsCount = 1;
    caps->MaxInputStreams = 2;
    caps->MaxStreamStates = 2;
    return S_OK;
  }
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC &desc() const { return desc_; }

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

// What the stream setters leave for VideoProcessorBlt. A rectangle counts only while its flag is
// set; otherwise the blit uses the whole input surface or the whole output. The defaults therefore
// stretch a stream over the full picture at full opacity.
struct StreamState {
  bool source_enabled = false;
  RECT source{};
  bool dest_enabled = false;
  RECT dest{};
  bool alpha_enabled = false;
  float alpha = 1.0f;
};

}  // namespace

// Holds the settings that persist between blits: the Context setters write the public fields and
// VideoProcessorBlt reads them. The content description is copied from the enumerator, so the
// enumerator may be released first.
class VideoProcessor final : public Child<ID3D11VideoProcessor> {
 public:
  VideoProcessor(Device *device, D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc) : Child(device), desc_(desc) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<VideoProcessor, IUnknown, ID3D11DeviceChild, ID3D11VideoProcessor>(this, riid, out);
  }
  void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc) override {
    if (desc != nullptr) *desc = desc_;
  }
  // The setters' check for stream > 1 and the blit's limit of two streams both guard this array,
  // so a change of its size has to be made in all of those places and in the reported caps.
  StreamState streams[2];
  bool target_enabled = false;
  RECT target{};

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

namespace {

// Ties a texture to the array slice a stream reads. It holds references on both texture and
// device, so the pixels stay valid for a blit even after the caller has released the texture.
class InputView final : public Child<ID3D11VideoProcessorInputView> {
 public:
  InputView(Device *device, Texture *texture, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC desc)
      : Child(device), texture_(texture), desc_(desc) {
    texture_->AddRef();
  }
  ~InputView() override { texture_->Release(); }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<InputView, IUnknown, ID3D11DeviceChild, ID3D11View, ID3D11VideoProcessorInputView>(
        this, riid, out);
  }
  void GetResource(ID3D11Resource **resource) override {
    if (resource == nullptr) return;
    texture_->AddRef();
    *resource = texture_;
  }
  void GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *desc) override {
    if (desc != nullptr) *desc = desc_;
  }
  Texture *texture() const { return texture_; }

 private:
  Texture *texture_;
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC desc_;
};

// The blit's destination, with the same ownership as InputView. The description is kept only for
// GetDesc: the blit writes to the texture's first subresource without consulting it.
class OutputView final : public Child<ID3D11VideoProcessorOutputView> {
 public:
  OutputView(Device *device, Texture *texture, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC desc)
      : Child(device), texture_(texture), desc_(desc) {
    texture_->AddRef();
  }
  ~OutputView() override { texture_->Release(); }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<OutputView, IUnknown, ID3D11DeviceChild, ID3D11View, ID3D11VideoProcessorOutputView>(
        this, riid, out);
  }
  void GetResource(ID3D11Resource **resource) override {
    if (resource == nullptr) return;
    texture_->AddRef();
    *resource = texture_;
  }
  void GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *desc) override {
    if (desc != nullptr) *desc = desc_;
  }
  Texture *texture() const { return texture_; }

 private:
  Texture *texture_;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC desc_;
};

// Appends one setter call to the log in the shared graphics state. It takes g.mutex itself, since
// devices on other threads append to the same list.
void record_setting(sim::StreamSetting setting) {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  g.stream_settings.push_back(std::move(setting));
}

// True only for a non-empty rectangle lying wholly within width by height. The signed tests come
// first: once left and top are known not to be negative and right and bottom exceed them, the
// casts to unsigned cannot turn a negative edge into a huge one. For a 1920x1080 surface, {0, 0,
// 1920, 1088} fails because 1088 > 1080.
bool rect_inside(const RECT &r, std::uint32_t width, std::uint32_t height) {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
         static_cast<std::uint32_t>(r.right) <= width && static_cast<std::uint32_t>(r.bottom) <= height;
}

}  // namespace

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc,
                                               ID3D11VideoProcessorEnumerator **enumerator) {
  // An injected failure comes before any argument check, so it wins over E_INVALIDARG, and it
  // leaves the out pointer untouched. The error code returned is taken from the thread's last
  // error.
  if (injected_failure("ID3D11VideoDevice::CreateVideoProcessorEnumerator")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr || enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  // None of the four sizes may be zero. The out pointer has been cleared by now, so a caller that
  // ignores the error finds null and not a stale pointer.
  if (desc->InputWidth == 0 || desc->InputHeight == 0 || desc->OutputWidth == 0 || desc->OutputHeight == 0 ||
      desc->Usage > D3D11_VIDEO_USAGE_OPTIMAL_QUALITY) {
    return E_INVALIDARG;
  }
  *enumerator = new Enumerator(this, *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator *enumerator, UINT rate_index,
                                     ID3D11VideoProcessor **processor) {
  if (injected_failure("ID3D11VideoDevice::CreateVideoProcessor")) return HRESULT_FROM_WIN32(GetLastError());
  // The cast gives null both for a null enumerator and for one of another implementation, so one
  // test covers both. It also gives access to desc(), which is not part of the COM interface.
  auto *ours = dynamic_cast<Enumerator *>(enumerator);
  if (ours == nullptr || processor == nullptr || rate_index != 0) return E_INVALIDARG;
  *processor = new VideoProcessor(this, ours->desc());
  return S_OK;
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource *resource, ID3D11VideoProcessorEnumerator *enumerator,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *desc,
                                              ID3D11VideoProcessorInputView **view) {
  if (injected_failure("ID3D11VideoDevice::CreateVideoProcessorInputView")) return HRESULT_FROM_WIN32(GetLastError());
  Texture *texture = texture_of(resource);
  // The order matters: the later terms dereference texture and desc, so their null tests must come
  // first. The enumerator is only required to be present. Limiting inputs to B8G8R8A8 is what lets
  // VideoProcessorBlt address source pixels as four bytes each without looking at the format
  // again.
  if (texture == nullptr || enumerator == nullptr || desc == nullptr || view == nullptr ||
      desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
      desc->Texture2D.ArraySlice >= texture->storage()->desc.ArraySize || texture->device() != this ||
      texture->storage()->desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
    return E_INVALIDARG;
  }
  *view = new InputView(this, texture, *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource *resource, ID3D11VideoProcessorEnumerator *enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *desc,
                                               ID3D11VideoProcessorOutputView **view) {
  if (injected_failure("ID3D11VideoDevice::CreateVideoProcessorOutputView")) return HRESULT_FROM_WIN32(GetLastError());
  Texture *texture = texture_of(resource);
  // The texture must belong to this device and be bindable as a render target. Its format is not
  // tested here; VideoProcessorBlt chooses between NV12 conversion and a plain row copy when it
  // runs.
  if (texture == nullptr || enumerator == nullptr || desc == nullptr || view == nullptr ||
      desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
      texture->device() != this || (texture->storage()->desc.BindFlags & D3D11_BIND_RENDER_TARGET) == 0) {
    return E_INVALIDARG;
  }
  *view = new OutputView(this, texture, *desc);
  return S_OK;
}

void Context::VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor *processor, BOOL enable, const RECT *rect) {
  Use use(*this, "VideoProcessorSetOutputTargetRect");
  auto *p = dynamic_cast<VideoProcessor *>(processor);
  if (p == nullptr) return;
  // Enabling without a rectangle counts as disabled, so the blit falls back to the whole output.
  // The log entry below still keeps the enable flag as the caller passed it.
  p->target_enabled = enable != FALSE && rect != nullptr;
  if (rect != nullptr) p->target = *rect;
  record_setting({"output target rect", 0, enable != FALSE, rect != nullptr ? *rect : RECT{}, 0.0f, 0});
}

// Only recorded: the processor is not changed and the conversion in VideoProcessorBlt is given no
// colour space. A null space is logged as value 0.
void Context::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor *, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) {
  Use use(*this, "VideoProcessorSetOutputColorSpace");
  record_setting({"output color space", 0, true, {}, 0.0f, space != nullptr ? space->Value : 0});
}

void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor *, UINT stream, D3D11_VIDEO_FRAME_FORMAT format) {
  Use use(*this, "VideoProcessorSetStreamFrameFormat");
  record_setting({"frame format", stream, true, {}, 0.0f, format});
}

void Context::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor *, UINT stream,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) {
  Use use(*this, "VideoProcessorSetStreamColorSpace");
  record_setting({"color space", stream, true, {}, 0.0f, space != nullptr ? space->Value : 0});
}

// The log entry reuses its enabled field for repeat_frame and its value field for the rate. The
// custom rational rate is neither stored nor logged.
void Context::VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor *, UINT stream,
                                                D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate, BOOL repeat_frame,
                                                const DXGI_RATIONAL *) {
  Use use(*this, "VideoProcessorSetStreamOutputRate");
  record_setting({"output rate", stream, repeat_frame != FALSE, {}, 0.0f, rate});
}

void Context::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                                const RECT *rect) {
  Use use(*this, "VideoProcessorSetStreamSourceRect");
  auto *p = dynamic_cast<VideoProcessor *>(processor);
  // The method returns void, so a foreign processor or a stream index past the array is dropped
  // silently, without a log entry. Index 1 is the highest accepted.
  if (p == nullptr || stream > 1) return;
  p->streams[stream].source_enabled = enable != FALSE && rect != nullptr;
  if (rect != nullptr) p->streams[stream].source = *rect;
  record_setting({"source rect", stream, enable != FALSE, rect != nullptr ? *rect : RECT{}, 0.0f, 0});
}

// The rectangle is stored unchecked. It may reach outside the output, even to negative
// coordinates; the blit clips it there and skips the stream when the rectangle is empty.
void Context::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                              const RECT *rect) {
  Use use(*this, "VideoProcessorSetStreamDestRect");
  auto *p = dynamic_cast<VideoProcessor *>(processor);
  if (p == nullptr || stream > 1) return;
  p->streams[stream].dest_enabled = enable != FALSE && rect != nullptr;
  if (rect != nullptr) p->streams[stream].dest = *rect;
  record_setting({"dest rect", stream, enable != FALSE, rect != nullptr ? *rect : RECT{}, 0.0f, 0});
}

void Context::VideoProcessorSetStreamAlpha(ID3D11VideoProcessor *processor, UINT stream, BOOL enable, float alpha) {
  Use use(*this, "VideoProcessorSetStreamAlpha");
  auto *p = dynamic_cast<VideoProcessor *>(processor);
  if (p == nullptr || stream > 1) return;
  p->streams[stream].alpha_enabled = enable != FALSE;
  // Kept and logged as passed, even outside 0 to 1; the blit clamps it when it is used.
  p->streams[stream].alpha = alpha;
  record_setting({"alpha", stream, enable != FALSE, {}, alpha, 0});
}

// Works in three stages under one lock: pick the picture (the first stream in place, or a composed
// canvas), scale and layer the streams if a canvas is needed, then write the result to the target.
// Arguments are checked before the lock is taken, so a refused call writes no pixel.
HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor *processor, ID3D11VideoProcessorOutputView *view,
                                   UINT output_frame, UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM *streams) {
  if (injected_failure("ID3D11VideoContext::VideoProcessorBlt")) return HRESULT_FROM_WIN32(GetLastError());
  Use use(*this, "VideoProcessorBlt");
  auto *p = dynamic_cast<VideoProcessor *>(processor);
  auto *out = dynamic_cast<OutputView *>(view);
  if (p == nullptr || out == nullptr || streams == nullptr || stream_count == 0 || stream_count > 2 ||
      output_frame != 0) {
    return E_INVALIDARG;
  }
  // Enabled streams must carry an InputView; this is what makes the static_casts further down
  // valid. A disabled stream may hold anything in pInputSurface, because it is not looked at
  // again.
  for (UINT i = 0; i < stream_count; ++i) {
    if (streams[i].Enable && dynamic_cast<InputView *>(streams[i].pInputSurface) == nullptr) return E_INVALIDARG;
  }
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Storage &target = *out->texture()->storage();
  const std::uint32_t ow = target.desc.Width, oh = target.desc.Height;
  check_access(g, target, device_->id(), "VideoProcessorBlt output");
  // The picture is composed in B8G8R8A8, black where no stream lands. The
  // first stream alone, covering the output one to one, is the picture
  // itself: it is read in place (a capture's conversion; composing it first
  // cost three more passes over the frame, all under the machine's lock).
  const std::uint8_t *picture = nullptr;
  std::size_t picture_pitch = static_cast<std::size_t>(ow) * 4;
  MappedBytes canvas;
  UINT enabled = 0;
  for (UINT i = 0; i < stream_count; ++i) enabled += streams[i].Enable ? 1 : 0;
  // A lone second stream does not qualify: it is blended with its alpha over black and so needs
  // the canvas.
  if (enabled == 1 && streams[0].Enable) {
    auto *in = static_cast<InputView *>(streams[0].pInputSurface);
    Storage &source = *in->texture()->storage();
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc;
    in->GetDesc(&in_desc);
    // Subresources run through all mips of one slice before the next slice, so mip 0 of a slice
    // sits at slice * MipLevels: slice 2 of a texture with 3 mips is index 6.
    const Subresource &sub = source.subresources[in_desc.Texture2D.ArraySlice * source.desc.MipLevels];
    const StreamState &state = p->streams[0];
    const RECT src =
        state.source_enabled ? state.source : RECT{0, 0, static_cast<LONG>(sub.width), static_cast<LONG>(sub.height)};
    const RECT dst = state.dest_enabled ? state.dest : RECT{0, 0, static_cast<LONG>(ow), static_cast<LONG>(oh)};
    // True when the destination is exactly the output and the source has the same size, so that no
    // scaling is needed. The source may still start at an offset: {0, 8, 1920, 1088} onto a
    // 1920x1080 output qualifies, since its height is 1080.
    const bool whole = dst.left == 0 && dst.top == 0 && dst.right == static_cast<LONG>(ow) &&
                       dst.bottom == static_cast<LONG>(oh) && src.right - src.left == dst.right &&
                       src.bottom - src.top == dst.bottom;
    if (whole && rect_inside(src, sub.width, sub.height)) {
      check_access(g, source, device_->id(), "VideoProcessorBlt input");
      // Points at the first source pixel by skipping src.top rows and src.left pixels. The picture
      // then has to be walked with the source's own row pitch, which may be wider than the
      // output's rows.
      picture = sub.bytes.data() + static_cast<std::size_t>(src.top) * sub.row_pitch + src.left * 4u;
      picture_pitch = sub.row_pitch;
    }
  }
  const bool in_place = picture != nullptr;
  if (!in_place) {
    canvas.resize(static_cast<std::size_t>(ow) * oh * 4);
    const std::uint32_t opaque_black = 0xFF000000u;
    // On a little-endian machine the value lies in memory as 0, 0, 0, 255, which is black with
    // full alpha in B, G, R, A order.
    for (std::size_t i = 0; i < canvas.size(); i += 4) std::memcpy(&canvas[i], &opaque_black, 4);
    picture = canvas.data();
  }
  for (UINT i = 0; i < stream_count && !in_place; ++i) {
    if (!streams[i].Enable) continue;
    auto *in = static_cast<InputView *>(streams[i].pInputSurface);
    Storage &source = *in->texture()->storage();
    check_access(g, source, device_->id(), "VideoProcessorBlt input");
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc;
    in->GetDesc(&in_desc);
    const Subresource &sub = source.subresources[in_desc.Texture2D.ArraySlice * source.desc.MipLevels];
    const StreamState &state = p->streams[i];
    RECT src = state.source_enabled ? state.source : RECT{0, 0, static_cast<LONG>(sub.width), static_cast<LONG>(sub.height)};
    RECT dst = state.dest_enabled ? state.dest : RECT{0, 0, static_cast<LONG>(ow), static_cast<LONG>(oh)};
    // A source rectangle beyond the surface or an empty destination drops this stream only; the
    // blit goes on and still returns S_OK. The destination need not lie inside the output.
    if (!rect_inside(src, sub.width, sub.height) || dst.right <= dst.left || dst.bottom <= dst.top) continue;
    const auto dw = static_cast<std::uint32_t>(dst.right - dst.left);
    const auto dh = static_cast<std::uint32_t>(dst.bottom - dst.top);
    // The stream is scaled to the full destination size, parts outside the output included, and
    // clipped afterwards. Clipping first would change the scale ratio and shift the picture.
    MappedBytes scaled(static_cast<std::size_t>(dw) * dh * 4);
    sim::scale_bilinear({sub.bytes.data() + static_cast<std::size_t>(src.top) * sub.row_pitch + src.left * 4u,
                         sub.row_pitch, static_cast<std::uint32_t>(src.right - src.left),
                         static_cast<std::uint32_t>(src.bottom - src.top)},
                        {scaled.data(), dw * 4u, dw, dh});
    // Used only when blending the second stream; the first one is copied whatever its alpha
    // setting says.
    const float alpha = state.alpha_enabled ? std::clamp(state.alpha, 0.0f, 1.0f) : 1.0f;
    const sim::BgraTarget whole{canvas.data(), ow * 4u, ow, oh};
    if (i == 0) {
      // The first stream replaces what is below it.
      for (std::uint32_t y = 0; y < dh; ++y) {
        // Computed in 64 bits so that negative positions can be tested before they become an
        // index. With dst.top at -10, rows 0 to 9 of the scaled stream are skipped and row 10
        // lands on output row 0.
        const std::int64_t ty = dst.top + static_cast<std::int64_t>(y);
        if (ty < 0 || ty >= oh) continue;
        for (std::uint32_t x = 0; x < dw; ++x) {
          const std::int64_t tx = dst.left + static_cast<std::int64_t>(x);
          if (tx < 0 || tx >= ow) continue;
          std::memcpy(&canvas[(static_cast<std::size_t>(ty) * ow + static_cast<std::size_t>(tx)) * 4],
                      &scaled[(static_cast<std::size_t>(y) * dw + x) * 4], 4);
        }
      }
    } else {
      // The opacity becomes a byte by rounding: 0.5 gives 127.5 and so 128, and 1.0 gives 255.
      sim::blend_over({scaled.data(), dw * 4u, dw, dh}, whole, dst.left, dst.top,
                      static_cast<std::uint8_t>(std::lround(alpha * 255.0f)));
    }
  }
  // The output target rectangle limits what is written.
  RECT limit = p->target_enabled ? p->target : RECT{0, 0, static_cast<LONG>(ow), static_cast<LONG>(oh)};
  // Edges that reach past the output are pulled back to it: {-8, 0, 2000, 1080} on a 1920x1080
  // target becomes {0, 0, 1920, 1080}.
  limit.left = std::max<LONG>(0, limit.left);
  limit.top = std::max<LONG>(0, limit.top);
  limit.right = std::min<LONG>(static_cast<LONG>(ow), limit.right);
  limit.bottom = std::min<LONG>(static_cast<LONG>(oh), limit.bottom);
  Subresource &to = target.subresources.front();
  if (target.desc.Format == DXGI_FORMAT_NV12) {
    // NV12 targets are converted whole; the target rectangle limits
    // B8G8R8A8 targets only.
    std::uint8_t *y = to.bytes.data();
    // The interleaved chroma plane follows the luma plane directly and shares its pitch, so it
    // starts at row_pitch * height: 2048 * 1080 = 2211840 bytes in for a 1080-row target with a
    // pitch of 2048.
    sim::bgra_to_nv12({picture, picture_pitch, ow, oh},
                      {y, to.row_pitch, y + static_cast<std::size_t>(to.row_pitch) * oh, to.row_pitch, ow, oh});
  } else {
    // Copied row by row because picture and target may have different pitches. Pixels outside the
    // limit keep what the target held before.
    for (LONG r = limit.top; r < limit.bottom; ++r) {
      std::memcpy(to.bytes.data() + static_cast<std::size_t>(r) * to.row_pitch + static_cast<std::size_t>(limit.left) * 4,
                  picture + static_cast<std::size_t>(r) * picture_pitch + static_cast<std::size_t>(limit.left) * 4,
                  static_cast<std::size_t>(limit.right - limit.left) * 4);
    }
  }
  return S_OK;
}

}  // namespace zp::platform
