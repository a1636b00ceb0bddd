#pragma once
// The records the multiplexer site's data handler builds from what the
// multiplexer hands over.
#include <cstdint>

#include "capture/session_site.hpp"
#include "win/com/unknown.h"

namespace zp::capture::emulation {

// A performance counter reading in 100-ns units.
std::uint64_t DeliveryTime(std::uint64_t counter, std::uint64_t frequency);

// Bit 0 of the flags: stamp the record now (bit 1 is then the key-frame
// flag). The rectangles come from the sample, or from the sample it
// repeats. Engine failures while reading the sample are thrown.
VideoRecord MakeVideoRecord(const std::uint8_t *data, std::uint64_t length, ULONG flags, IUnknown *sample);

}  // namespace zp::capture::emulation
