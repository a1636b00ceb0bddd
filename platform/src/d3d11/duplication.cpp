// Desktop duplication: each output's desktop as tests draw and present it,
// handed to a duplication's device as a snapshot texture per frame.
#include <chrono>
#include <cstring>

#include "base/fault.h"
#include "d3d11/dxgi_objects.h"
#include "kernel32/clock.h"
#include "schedule/schedule.h"

namespace zp::platform {

namespace {

// Takes the schedule lock for the one read and lets it go, so the answer can be out of date as
// soon as it is returned. `lost` calls this with the graphics lock held, which fixes the order as
// graphics first, then schedule.
bool desktop_secure() {
  auto &s = schedule_state();
  std::lock_guard lock(s.mutex);
  return s.input_desktop_secure;
}

// Lives between DuplicateOutput, which counts it in the desktop's `duplications`, and its
// destructor, which takes that count back. In between, frames go strictly in turn:
// AcquireNextFrame fills `frame_`, ReleaseFrame empties it, and a second acquire in between is
// refused.
class Duplication final : public IDXGIOutputDuplication {
 public:
  Duplication(Output *output, Device *device, const OutputInfo &info, std::uint64_t losses)
      : output_(output), device_(device), info_(info), losses_(losses) {
    output_->AddRef();
    device_->AddRef();
  }
  virtual ~Duplication() {
    // A frame still held is released before the lock is taken: dropping the last view of a storage
    // takes the graphics lock itself, and that mutex is not recursive.
    if (frame_ != nullptr) frame_->Release();
    {
      auto &g = graphics_state();
      std::lock_guard lock(g.mutex);
      // Looked up with `find`, since restore_defaults may have cleared the desktops while this
      // object lived; indexing the map would bring an empty entry back.
      auto it = g.desktops.find(info_.monitor);
      if (it != g.desktops.end()) --it->second.duplications;
    }
    device_->Release();
    output_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Duplication, IUnknown, IDXGIObject, IDXGIOutputDuplication>(this, riid, out);
  }
  ZP_COM_REFCOUNT
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override { return private_.set_interface(name, object); }
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT GetParent(REFIID riid, void **parent) override { return output_->QueryInterface(riid, parent); }

  void GetDesc(DXGI_OUTDUPL_DESC *desc) override {
    if (desc == nullptr) return;
    std::memset(desc, 0, sizeof *desc);
    // Size and refresh rate come from the output as it was at creation. A later mode change does
    // not alter them; it makes the duplication lost instead.
    desc->ModeDesc.Width = static_cast<UINT>(info_.rect.right - info_.rect.left);
    desc->ModeDesc.Height = static_cast<UINT>(info_.rect.bottom - info_.rect.top);
    desc->ModeDesc.RefreshRate = {info_.refresh, 1};
    desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->ModeDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE;
    desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
    desc->DesktopImageInSystemMemory = FALSE;
  }

  HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO *info, IDXGIResource **resource) override {
    if (info == nullptr || resource == nullptr) return E_INVALIDARG;
    std::memset(info, 0, sizeof *info);
    *resource = nullptr;
    if (injected_failure("IDXGIOutputDuplication::AcquireNextFrame")) return HRESULT_FROM_WIN32(GetLastError());
    // Has to come before the graphics lock, because watchdog_limit takes the kernel's lock and the
    // kernel side may go on to take the graphics lock.
    const auto watchdog = watchdog_limit();
    auto &g = graphics_state();
    std::unique_lock lock(g.mutex);
    if (frame_ != nullptr) return DXGI_ERROR_INVALID_CALL;
    // Loss counts as ready, so a waiting caller hears of it at once and not at its time-out.
    // `first_` makes the first acquire return without waiting for a present.
    auto ready = [&] { return lost(g) || first_ || has_news(g); };
    if (!graphics_wait(lock, timeout_ms, ready, "IDXGIOutputDuplication::AcquireNextFrame", watchdog)) {
      // Loss is tested again because the secure desktop and the monitors change under other locks,
      // so either may have changed since `ready` last ran.
      return lost(g) ? DXGI_ERROR_ACCESS_LOST : DXGI_ERROR_WAIT_TIMEOUT;
    }
    if (lost(g)) return DXGI_ERROR_ACCESS_LOST;
    Desktop &d = desktop_of(g, info_.monitor, info_.rect);
    const std::int64_t now = counter_now();
    // Present fields stay zero when only the pointer moved, which is how a caller tells the two
    // kinds of news apart. With 5 presents seen and 8 now, AccumulatedFrames is 3; the first frame
    // reports 1 however many presents came before it.
    if (first_ || d.presents > seen_presents_) {
      info->LastPresentTime.QuadPart = d.present_time != 0 ? d.present_time : now;
      info->AccumulatedFrames = first_ ? 1 : static_cast<UINT>(d.presents - seen_presents_);
    }
    if (first_ || d.pointer_updates > seen_pointer_) {
      info->LastMouseUpdateTime.QuadPart = d.pointer_time != 0 ? d.pointer_time : now;
      info->PointerPosition = {d.pointer_position, d.pointer_visible ? TRUE : FALSE};
      // The shape is handed over only when it changed since the last acquire, or on the first one.
      // Otherwise PointerShapeBufferSize stays 0 and GetFramePointerShape answers NOT_FOUND for
      // this frame.
      if (d.shape && (first_ || d.shape_updates > seen_shape_)) {
        frame_shape_ = d.shape;
        info->PointerShapeBufferSize = static_cast<UINT>(d.shape->bytes.size());
      }
    }
    // From here the news counts as delivered: the counters catch up with the desktop, so the next
    // acquire waits for something newer.
    first_ = false;
    seen_presents_ = d.presents;
    seen_pointer_ = d.pointer_updates;
    seen_shape_ = d.shape_updates;
    // The frame: a snapshot of the image on the duplication's device.
    D3D11_TEXTURE2D_DESC desc{d.width, d.height, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    // Copied while the lock is held, because a present or a resize may rewrite the desktop's
    // pixels once it is dropped.
    const MappedBytes pixels(d.pixels.begin(), d.pixels.end());
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), d.width * 4, 0};
    lock.unlock();  // storages register themselves under the lock
    auto storage = make_storage(desc, device_->adapter().luid, &data);
    frame_ = device_->view_of(storage);
    // Two references now exist: the one in `frame_`, dropped by ReleaseFrame or the destructor,
    // and this one for the caller, who has to release it separately.
    frame_->AddRef();
    *resource = static_cast<IDXGIResource1 *>(frame_);
    return S_OK;
  }

  // Reports no rectangles for any frame, and the move rectangles do the same. Both still insist on
  // a held frame.
  HRESULT GetFrameDirtyRects(UINT, RECT *, UINT *required) override {
    if (required != nullptr) *required = 0;
    return frame_ == nullptr ? DXGI_ERROR_INVALID_CALL : S_OK;
  }
  HRESULT GetFrameMoveRects(UINT, void *, UINT *required) override {
    if (required != nullptr) *required = 0;
    return frame_ == nullptr ? DXGI_ERROR_INVALID_CALL : S_OK;
  }

  HRESULT GetFramePointerShape(UINT size, void *buffer, UINT *required, DXGI_OUTDUPL_POINTER_SHAPE_INFO *info) override {
    if (injected_failure("IDXGIOutputDuplication::GetFramePointerShape")) return HRESULT_FROM_WIN32(GetLastError());
    if (required == nullptr || info == nullptr) return E_INVALIDARG;
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    if (lost(g)) return DXGI_ERROR_ACCESS_LOST;
    if (frame_ == nullptr) return DXGI_ERROR_INVALID_CALL;
    if (!frame_shape_) {
      *required = 0;
      return DXGI_ERROR_NOT_FOUND;
    }
    // Reads the copy taken at acquire, so a shape set since then does not show up until the next
    // frame.
    const auto &shape = *frame_shape_;
    *required = static_cast<UINT>(shape.bytes.size());
    // The needed size is already in `required`, so a caller may pass a null buffer first, get
    // MORE_DATA and come back with enough room. `info` is filled only on success.
    if (buffer == nullptr || size < shape.bytes.size()) return DXGI_ERROR_MORE_DATA;
    std::memcpy(buffer, shape.bytes.data(), shape.bytes.size());
    *info = {shape.type, shape.width, shape.height, shape.pitch, shape.hot_spot};
    return S_OK;
  }

  // Agrees with GetDesc, where DesktopImageInSystemMemory is FALSE; as no map can succeed,
  // unmapping is an invalid call.
  HRESULT MapDesktopSurface(DXGI_MAPPED_RECT *) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT UnMapDesktopSurface() override { return DXGI_ERROR_INVALID_CALL; }

  HRESULT ReleaseFrame() override {
    if (injected_failure("IDXGIOutputDuplication::ReleaseFrame")) return HRESULT_FROM_WIN32(GetLastError());
    Texture *frame = nullptr;
    bool was_lost = false;
    {
      auto &g = graphics_state();
      std::lock_guard lock(g.mutex);
      if (frame_ == nullptr) return DXGI_ERROR_INVALID_CALL;
      // `frame_` is emptied under the lock even if access is lost, so ACCESS_LOST from here still
      // means the frame was given back.
      frame = frame_;
      frame_ = nullptr;
      frame_shape_.reset();
      was_lost = lost(g);
    }
    frame->Release();  // outside the lock: the last view takes it to drop its storage
    return was_lost ? DXGI_ERROR_ACCESS_LOST : S_OK;
  }

 private:
  // Lock held. Once lost, lost until a new duplication.
  bool lost(GraphicsState &g) {
    // Latched: returning from the secure desktop does not revive a duplication that noticed it.
    // Besides that, loss comes from a cleared desktop, a raised loss count (made at 2, now 3), a
    // vanished monitor or a new mode generation.
    if (lost_) return true;
    auto it = g.desktops.find(info_.monitor);
    const auto now = output_by_monitor(info_.monitor);
    if (it == g.desktops.end() || it->second.losses != losses_ || !now ||
        now->mode_generation != info_.mode_generation || desktop_secure()) {
      lost_ = true;
    }
    return lost_;
  }
  // Shape updates are not tested here, so a change to `shape_updates` alone does not end a wait.
  bool has_news(GraphicsState &g) {
    auto it = g.desktops.find(info_.monitor);
    return it != g.desktops.end() &&
           (it->second.presents > seen_presents_ || it->second.pointer_updates > seen_pointer_);
  }

  std::atomic<ULONG> refs_{1};
  Output *output_;
  Device *device_;
  OutputInfo info_;
  // The desktop's loss count at creation; any difference later means access was lost in between.
  std::uint64_t losses_;
  bool lost_ = false;
  bool first_ = true;
  std::uint64_t seen_presents_ = 0;
  std::uint64_t seen_pointer_ = 0;
  std::uint64_t seen_shape_ = 0;
  Texture *frame_ = nullptr;  // held between acquire and release
  std::optional<sim::PointerShape> frame_shape_;
  PrivateData private_;
};

}  // namespace

HRESULT Output::DuplicateOutput(IUnknown *device, IDXGIOutputDuplication **duplication) {
  if (duplication == nullptr || device == nullptr) return E_INVALIDARG;
  *duplication = nullptr;
  if (injected_failure("IDXGIOutput1::DuplicateOutput")) return HRESULT_FROM_WIN32(GetLastError());
  // Only this platform's own device class is accepted, and its adapter must have the same LUID as
  // the adapter that drives this output.
  auto *ours = dynamic_cast<Device *>(device);
  const auto info = output_by_monitor(monitor_);
  if (ours == nullptr || !info || !(ours->adapter().luid == adapter_->adapter().luid)) return E_INVALIDARG;
  if (desktop_secure()) return E_ACCESSDENIED;
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // Also creates the desktop entry if there is none yet; without one, `lost` would report the new
  // duplication as lost straight away.
  Desktop &d = desktop_of(g, monitor_, info->rect);
  // At most four live duplications per output: the fifth call fails until one of the four is
  // destroyed.
  if (d.duplications >= 4) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  ++d.duplications;
  ++d.duplications_made;
  *duplication = new Duplication(this, ours, *info, d.losses);
  return S_OK;
}

}  // namespace zp::platform
