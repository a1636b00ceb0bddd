#pragma once
// The region table: each region's rectangles in banded form.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "gdi32/bands.h"
#include "win/types.h"

namespace zp::platform {

struct RegionState {
  std::mutex mutex;
  std::map<std::uintptr_t, std::vector<bands::Rect<LONG>>> regions;
  std::uintptr_t next_region = 0x04010000;  // never reset: a stale handle stays unknown
  std::uint64_t double_deletes = 0;
  void restore_defaults();  // with the lock held
};

RegionState &region_state();

}  // namespace zp::platform
