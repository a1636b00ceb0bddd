#include "input/pointer_injector.hpp"

#include <cstdint>
#include <vector>

#include "system/library.hpp"

namespace zp::input {

namespace {

constexpr UINT kMaxContacts = 255;

// Counted from the virtual screen's origin, as absolute mouse input is.
POINT pixel_location(const DisplayInfo &display, const models::zephane::TouchPenPointerInfo &info) {
  const std::int64_t x = std::int64_t{info.x} + display.rect.left - GetSystemMetrics(SM_XVIRTUALSCREEN);
  const std::int64_t y = std::int64_t{info.y} + display.rect.top - GetSystemMetrics(SM_YVIRTUALSCREEN);
  // A peer's coordinates far outside any desktop wrap as the system's LONG would.
  return {static_cast<LONG>(x), static_cast<LONG>(y)};
}

POINTER_INFO pointer_info(DWORD type, const DisplayInfo &display, const models::zephane::TouchPenPointerInfo &info) {
  POINTER_INFO out{};
  out.pointerType = type;
  out.pointerId = info.pointer_id;
  out.frameId = 0;  // the peer's frame id is not ours to pass on
  out.pointerFlags = info.pointer_flags.bits;
  out.ptPixelLocation = pixel_location(display, info);
  return out;
}

}  // namespace

Result<std::unique_ptr<PointerInjector>> PointerInjector::create() {
  auto init = system::lookup_function<InitializePointerDeviceInjectionFn>("user32.dll", "InitializePointerDeviceInjection");
  if (!init) return std::move(init).error();
  std::unique_ptr<PointerInjector> p(new PointerInjector());
  (void)(*init)(PT_PEN, kMaxContacts, FALSE, POINTER_FEEDBACK_INDIRECT, &p->pen_device_);
  (void)(*init)(PT_TOUCH, kMaxContacts, FALSE, POINTER_FEEDBACK_INDIRECT, &p->touch_device_);
  auto inject = system::lookup_function<InjectPointerInputFn>("user32.dll", "InjectPointerInput");
  if (!inject) return std::move(inject).error();
  p->inject_ = *inject;
  return p;
}

void PointerInjector::inject(const DisplayInfo &display, const models::zephane::TouchesAbsolute &touches) const {
  std::vector<POINTER_TYPE_INFO> records;
  records.reserve(touches.touches.size());
  for (const auto &touch : touches.touches) {
    POINTER_TYPE_INFO record{};
    record.type = PT_TOUCH;
    auto &info = record.touchInfo;
    info.pointerInfo = pointer_info(PT_TOUCH, display, touch.pointer_info);
    info.touchMask = touch.touch_mask.bits;
    // The contact rectangle is the peer's, not moved by the display's offset.
    info.rcContact = {touch.contact_left, touch.contact_top, touch.contact_right, touch.contact_bottom};
    info.orientation = touch.orientation;
    info.pressure = touch.pressure;
    records.push_back(record);
  }
  (void)inject_(touch_device_, records.data(), static_cast<UINT>(records.size()));
}

void PointerInjector::inject(const DisplayInfo &display, const models::zephane::PenAbsolute &pen) const {
  POINTER_TYPE_INFO record{};
  record.type = PT_PEN;
  auto &info = record.penInfo;
  info.pointerInfo = pointer_info(PT_PEN, display, pen.pointer_info);
  info.penFlags = pen.pen_flags.bits;
  // Every value is passed on, so all four are marked valid whatever the peer marked.
  info.penMask = PEN_MASK_PRESSURE | PEN_MASK_ROTATION | PEN_MASK_TILT_X | PEN_MASK_TILT_Y;
  info.pressure = pen.pressure;
  info.rotation = pen.rotation;
  info.tiltX = pen.tilt_x;
  info.tiltY = pen.tilt_y;
  (void)inject_(pen_device_, &record, 1);
}

}  // namespace zp::input
