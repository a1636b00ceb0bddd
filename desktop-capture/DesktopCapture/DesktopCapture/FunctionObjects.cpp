/*
 * Turns a surface format number into its name by array position, so the entries must stay in
 * numeric order.
 */
#include "DesktopCapture/FunctionObjects.h"

#include <array>

namespace DesktopCapture {

CStringW SurfaceFormatName(int format) {
  static constexpr std::array<const char *, 13> names = {
      "AMF_SURFACE_UNKNOWN", "AMF_SURFACE_NV12",    "AMF_SURFACE_YV12",  "AMF_SURFACE_BGRA", "AMF_SURFACE_ARGB",
      "AMF_SURFACE_RGBA",    "AMF_SURFACE_GRAY8",   "AMF_SURFACE_YUV420P", "AMF_SURFACE_U8V8", "AMF_SURFACE_YUY2",
      "AMF_SURFACE_P010",    "AMF_SURFACE_RGBA_F16", "AMF_SURFACE_UYVY",
  };
  // Only 0 to 12 index the table; -1 falls through and prints as 0xFFFFFFFF.
  if (format >= 0 && static_cast<std::size_t>(format) < names.size()) return Widen(names[static_cast<std::size_t>(format)]);
  return FormatString(u"0x%X", static_cast<UINT>(format));
}

}  // namespace DesktopCapture
