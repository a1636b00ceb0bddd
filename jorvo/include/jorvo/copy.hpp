#pragma once

#include <cstddef>
#include <cstdint>

namespace jorvo {

// Copies n bytes between buffers that do not overlap. For long runs it does not
// hand the copy to the C library: there, from a few kilobytes on, the copy is
// one string instruction, and on some processors that runs at two thirds of its
// speed unless source and destination sit at the same offset within a cache
// line, which a payload after a header of odd length seldom does.
void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept;

}  // namespace jorvo
