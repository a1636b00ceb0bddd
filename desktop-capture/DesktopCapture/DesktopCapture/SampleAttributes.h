#pragma once
// The byte layout of the engine's blob sample attributes that are not
// key/value records: MFSampleExtension_OutputDescription, the captured
// output's DXGI_OUTPUT_DESC in 96 bytes, little-endian, no padding:
//   0  device name, 32 UTF-16 units (NUL-padded)
//   64 desktop coordinates: i32 left, top, right, bottom
//   80 attached to desktop (BOOL, i32)
//   84 rotation (u32)
//   88 monitor handle (8 bytes)
// Written field by field, so the blob does not depend on how the compiler
// lays the structure out.
#include <array>
#include <cstddef>

#include "win/d3d/dxgi.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

inline constexpr std::size_t kOutputDescriptionSize = 96;
using COutputDescriptionBytes = std::array<BYTE, kOutputDescriptionSize>;

COutputDescriptionBytes SerializeOutputDescription(const DXGI_OUTPUT_DESC &desc);
DXGI_OUTPUT_DESC ParseOutputDescription(const COutputDescriptionBytes &bytes);

// Sets the blob on a sample (or any attribute store); failures are raised.
void SetOutputDescription(IMFAttributes *attributes, const DXGI_OUTPUT_DESC &desc);
// False when the attribute is absent or not 96 bytes long.
bool GetOutputDescription(IMFAttributes *attributes, DXGI_OUTPUT_DESC &desc);

}  // namespace DesktopCapture
