// Control face of DirectWrite's layouts and GDI regions.
#include "sim/drawing.h"

#include "base/state.h"
#include "dwrite/layout.h"
#include "gdi32/regions.h"

namespace sim {

using namespace zp::platform;

// Returns a copy made under the DirectWrite state's lock, so layouts created later do not alter
// it.
std::vector<std::u16string> text_layouts() {
  return with_lock(dwrite::dwrite_state(), [](dwrite::DwriteState &s) { return s.layout_texts; });
}

// Counts the entries in the region table at the moment the lock is held.
std::size_t live_region_count() {
  return with_lock(region_state(), [](RegionState &s) { return s.regions.size(); });
}

std::uint64_t failed_object_deletes() {
  return with_lock(region_state(), [](RegionState &s) { return s.double_deletes; });
}

}  // namespace sim
