/*
 * Simulates injected mouse, keyboard and pointer input by checking each batch and storing it in a
 * shared InputState; no window message is sent. Mouse moves also shift the cursor held there,
 * which GetCursorPos reads back and ClipCursor confines. The desktop bounds come from screens(),
 * which has released the monitor lock before the input lock is taken, so the two are not held
 * together. Pointer batches need a handle from InitializePointerDeviceInjection first, while mouse
 * and keyboard batches need no set-up.
 */
#include "user32/injection.h"

#include <algorithm>
#include <type_traits>

#include "base/fault.h"
#include "base/state.h"
#include "user32/display.h"
#include "user32/window_state.h"

namespace zp::platform {

namespace {

// Either flag makes a record a move, so the test is for a non-zero overlap, not for both bits.
constexpr DWORD k_moves = INJECTED_INPUT_MOUSE_OPTIONS_MOVE | INJECTED_INPUT_MOUSE_OPTIONS_MOVENOCOALESCE;

// A null pointer passes when count is 0, so an empty batch is accepted and recorded as an empty
// entry.
template <typename Record>
bool valid_inputs(const Record *inputs, UINT count) {
  if (count > 0 && inputs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// The upper bound is exclusive: with 0 and 1920 the largest result is 1919. An empty or inverted
// range yields low, which also keeps std::clamp from getting a high below its low.
LONG clamp_to(std::int64_t v, LONG low, LONG high_exclusive) {
  const std::int64_t high = std::max<std::int64_t>(low, std::int64_t{high_exclusive} - 1);
  return static_cast<LONG>(std::clamp<std::int64_t>(v, low, high));
}

// With the input lock held: the point clamped into the clip rectangle, then
// into the desktop.
POINT clamp_cursor(const InputState &state, const RECT &desktop, std::int64_t x, std::int64_t y) {
  // The desktop is applied last and so wins: with a clip wholly outside it, the cursor ends on the
  // desktop's edge.
  if (state.clip) {
    x = clamp_to(x, state.clip->left, state.clip->right);
    y = clamp_to(y, state.clip->top, state.clip->bottom);
  }
  return {clamp_to(x, desktop.left, desktop.right), clamp_to(y, desktop.top, desktop.bottom)};
}

// A normalised absolute coordinate (0 to 65535 across the area) in pixels:
// origin + coordinate x size / 65536, rounded down.
std::int64_t to_pixels(int coordinate, LONG origin, LONG size) {
  // With size 1920 and origin 0, coordinate 32768 gives 960 and 65535 gives 1919. Integer division
  // cuts towards zero, so negatives are rounded separately: -1 gives -1 pixel, not 0.
  const std::int64_t scaled = std::int64_t{coordinate} * size;
  const std::int64_t floored = scaled >= 0 ? scaled / 65536 : -((-scaled + 65535) / 65536);
  return origin + floored;
}

}  // namespace

// The devices map and next_device are left alone, so handles handed out earlier still resolve and
// new ones do not collide with them.
void InputState::restore_defaults() {
  mouse.clear();
  keyboard.clear();
  pointer.clear();
  created.clear();
  cursor = {960, 540};  // the default monitor's centre
  clip.reset();
  clip_calls.clear();
  cursor_reads = 0;
}

InputState &input_state() { return machine_state<InputState>(); }

POINT place_cursor(POINT at) {
  const RECT desktop = screens().virtual_screen;
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  state.cursor = clamp_cursor(state, desktop, at.x, at.y);
  return state.cursor;
}

// The clamped point is returned but not stored, so a cursor cut off by a smaller desktop is back
// at its old place once the desktop grows again.
POINT cursor_now() {
  const RECT desktop = screens().virtual_screen;
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  return clamp_cursor(state, desktop, state.cursor.x, state.cursor.y);
}

BOOL InjectMouseInput(const INJECTED_INPUT_MOUSE_INFO *inputs, UINT count) {
  if (injected_failure("InjectMouseInput")) return FALSE;
  if (!valid_inputs(inputs, count)) return FALSE;
  const Screens areas = screens();
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  state.mouse.emplace_back(inputs, inputs + count);
  // Moves take the cursor along; buttons and wheels are only recorded.
  for (UINT i = 0; i < count; ++i) {
    const auto &in = inputs[i];
    if ((in.MouseOptions & k_moves) == 0) continue;
    // Sums are made in 64 bits so that a large delta is clamped instead of overflowing. Each
    // record starts from the clamped result of the one before: on a 1920 wide desktop, 1900 + 100
    // gives 1919, and a following -10 gives 1909.
    std::int64_t x = state.cursor.x + std::int64_t{in.DeltaX};
    std::int64_t y = state.cursor.y + std::int64_t{in.DeltaY};
    if (in.MouseOptions & INJECTED_INPUT_MOUSE_OPTIONS_ABSOLUTE) {
      const RECT &area = (in.MouseOptions & INJECTED_INPUT_MOUSE_OPTIONS_VIRTUALDESK) ? areas.virtual_screen
                                                                                     : areas.primary;
      x = to_pixels(in.DeltaX, area.left, area.right - area.left);
      y = to_pixels(in.DeltaY, area.top, area.bottom - area.top);
    }
    state.cursor = clamp_cursor(state, areas.virtual_screen, x, y);
  }
  return TRUE;
}

BOOL InjectKeyboardInput(const INJECTED_INPUT_KEYBOARD_INFO *inputs, UINT count) {
  if (injected_failure("InjectKeyboardInput")) return FALSE;
  if (!valid_inputs(inputs, count)) return FALSE;
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  state.keyboard.emplace_back(inputs, inputs + count);
  return TRUE;
}

BOOL InitializePointerDeviceInjection(DWORD pointer_type, UINT max_count, BOOL reserved, DWORD mode,
                                      HANDLE *device) {
  if (injected_failure("InitializePointerDeviceInjection")) return FALSE;
  if (device == nullptr || (pointer_type != PT_TOUCH && pointer_type != PT_PEN) || max_count == 0 ||
      max_count > MAX_TOUCH_COUNT || mode < POINTER_FEEDBACK_DEFAULT || mode > POINTER_FEEDBACK_NONE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  const sim::PointerDevice made{pointer_type, max_count, reserved, mode};
  // The handle is just this counter's value; the map finds the device by it later.
  const std::uintptr_t id = state.next_device++;
  state.devices.emplace(id, made);
  state.created.push_back(made);
  *device = reinterpret_cast<HANDLE>(id);
  return TRUE;
}

BOOL InjectPointerInput(HANDLE device, const POINTER_TYPE_INFO *inputs, UINT count) {
  if (injected_failure("InjectPointerInput")) return FALSE;
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  // The handle is checked before the records, so a bad handle reports ERROR_INVALID_HANDLE even if
  // the records are bad too.
  auto it = state.devices.find(reinterpret_cast<std::uintptr_t>(device));
  if (it == state.devices.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD type = it->second.type;
  if (!valid_inputs(inputs, count)) return FALSE;
  // One record of another type refuses the whole batch, and nothing is stored.
  const bool fits = count <= it->second.max_count &&
                    std::all_of(inputs, inputs + count, [&](const POINTER_TYPE_INFO &r) { return r.type == type; });
  if (!fits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  state.pointer.push_back({type, std::vector<POINTER_TYPE_INFO>(inputs, inputs + count)});
  return TRUE;
}

static_assert(std::is_same_v<decltype(&InjectMouseInput), InjectMouseInputFn>);
static_assert(std::is_same_v<decltype(&InjectKeyboardInput), InjectKeyboardInputFn>);
static_assert(std::is_same_v<decltype(&InitializePointerDeviceInjection),
                             InitializePointerDeviceInjectionFn>);
static_assert(std::is_same_v<decltype(&InjectPointerInput), InjectPointerInputFn>);

}  // namespace zp::platform

BOOL GetCursorPos(POINT *point) {
  using namespace zp::platform;
  if (injected_failure("GetCursorPos")) return FALSE;
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *point = cursor_now();
  // cursor_now() takes and releases this non-recursive mutex itself, so the lock for the counter
  // can only be taken after it.
  auto &state = input_state();
  std::lock_guard lock(state.mutex);
  ++state.cursor_reads;
  return TRUE;
}

BOOL ClipCursor(const RECT *rect) {
  using namespace zp::platform;
  if (injected_failure("ClipCursor")) return FALSE;
  {
    // The inner block frees the lock before the cursor calls below, which take it themselves. With
    // the cursor at (960, 540), a clip of (0, 0, 100, 100) stores (99, 99), and lifting the clip
    // later does not bring the old point back.
    auto &state = input_state();
    std::lock_guard lock(state.mutex);
    state.clip_calls.emplace_back(rect == nullptr ? std::nullopt : std::optional<RECT>(*rect));
    state.clip = state.clip_calls.back();
  }
  // The cursor goes into the new rectangle at once.
  place_cursor(cursor_now());
  return TRUE;
}
