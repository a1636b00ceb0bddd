// GDI regions over the banded rectangle lists.
#include "gdi32/regions.h"

#include <cstring>
#include <utility>

#include "base/state.h"
#include "win/gdi32.h"

namespace zp::platform {

void RegionState::restore_defaults() {
  // Regions our code still holds stay valid: their handles are its own.
  double_deletes = 0;
}

RegionState &region_state() { return machine_state<RegionState>(); }

namespace {

using Rects = std::vector<bands::Rect<LONG>>;

// Needs the banded form, where touching pieces are already merged: two 10 by 10 squares stacked on
// each other are one rectangle and so SIMPLEREGION.
int complexity(const Rects &rects) {
  if (rects.empty()) return NULLREGION;
  return rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace
}  // namespace zp::platform

using namespace zp::platform;

// Corners may come in any order. A rectangle with no area is dropped by normalise, which leaves a
// valid handle to an empty region, fit to be a destination for CombineRgn.
HRGN CreateRectRgn(int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  auto &state = region_state();
  std::lock_guard lock(state.mutex);
  const std::uintptr_t handle = state.next_region;
  state.next_region += 4;
  state.regions[handle] = bands::normalise<LONG>({{x1, y1, x2, y2}});
  return reinterpret_cast<HRGN>(handle);
}

// The destination must already exist and may also be a source, because combine builds a new list
// before the target is assigned. Every ERROR return comes before that assignment, so a failed call
// changes nothing.
int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode) {
  auto &state = region_state();
  std::lock_guard lock(state.mutex);
  auto find = [&](HRGN region) -> Rects * {
    auto it = state.regions.find(reinterpret_cast<std::uintptr_t>(region));
    return it == state.regions.end() ? nullptr : &it->second;
  };
  Rects *target = find(destination);
  Rects *first = find(source1);
  if (target == nullptr || first == nullptr) return ERROR;
  // A copy is settled before source2 is looked up, so that handle may be null or unknown.
  if (mode == RGN_COPY) {
    *target = *first;
    return complexity(*target);
  }
  Rects *second = find(source2);
  if (second == nullptr) return ERROR;
  bands::Op op;
  switch (mode) {
    case RGN_AND: op = bands::Op::intersect; break;
    case RGN_OR: op = bands::Op::unite; break;
    case RGN_XOR: op = bands::Op::exclusive_or; break;
    case RGN_DIFF: op = bands::Op::subtract; break;
    default: return ERROR;
  }
  *target = bands::combine(*first, *second, op);
  return complexity(*target);
}

// Meant to be called twice: null `data` gives the size needed, then a buffer of that size is
// filled. An unknown region or a short buffer gives 0 with nothing written.
DWORD GetRegionData(HRGN region, DWORD count, RGNDATA *data) {
  auto &state = region_state();
  std::lock_guard lock(state.mutex);
  auto it = state.regions.find(reinterpret_cast<std::uintptr_t>(region));
  if (it == state.regions.end()) return 0;
  const Rects &rects = it->second;
  const DWORD needed = static_cast<DWORD>(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
  if (data == nullptr) return needed;
  if (count < needed) return 0;
  const auto box = bands::bounds(rects);
  data->rdh = {sizeof(RGNDATAHEADER), RDH_RECTANGLES, static_cast<DWORD>(rects.size()),
               static_cast<DWORD>(rects.size() * sizeof(RECT)), {box.left, box.top, box.right, box.bottom}};
  auto *out = reinterpret_cast<BYTE *>(data) + sizeof(RGNDATAHEADER);
  for (const auto &r : rects) {
    const RECT rect{r.left, r.top, r.right, r.bottom};
    std::memcpy(out, &rect, sizeof rect);
    out += sizeof rect;
  }
  // This is the size the caller passed, even if the buffer was larger than needed; the number of
  // rectangles is in the header's nCount.
  return count;
}

// A handle missing from the table counts as a failed delete, whether it was deleted before or
// never issued.
BOOL DeleteObject(HGDIOBJ object) {
  auto &state = region_state();
  std::lock_guard lock(state.mutex);
  if (state.regions.erase(reinterpret_cast<std::uintptr_t>(object)) == 0) {
    ++state.double_deletes;
    return FALSE;
  }
  return TRUE;
}
