#pragma once
// Control face of the drawing families: DirectWrite's layouts and GDI
// regions. reset() clears what is recorded here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

// The text of every DirectWrite text layout made since the last reset, in
// the order made.
std::vector<std::u16string> text_layouts();

// GDI regions alive (made and not deleted), and DeleteObject calls on a
// handle that was no live region (a second delete among them).
std::size_t live_region_count();
std::uint64_t failed_object_deletes();

}  // namespace sim
