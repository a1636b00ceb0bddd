#pragma once
// Control face of the imaging stand-in (win/wincodec.h): how many PNG images
// its encoders have written since the last reset (one per committed frame).
#include <cstddef>

namespace sim {

std::size_t png_encode_count();

}  // namespace sim
