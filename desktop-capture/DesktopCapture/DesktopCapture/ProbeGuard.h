#pragma once
// The guard around the cross-adapter probe. Copying a frame between two
// adapters can take the process down inside a graphics driver, so every
// attempt is counted in the user's registry before it is made and cleared
// when it returns: a pair of adapters with three attempts that never came
// back within 21 days is not probed again and counts as not working.
// Also the comma-separated texts and strict number parsing the record and
// the encoder discovery share.
#include <functional>
#include <vector>

#include "win/atl/atlstr.h"
#include "win/d3d/dxgi.h"

namespace DesktopCapture {

// Fields joined by ","; a field with a space, a tab, a comma or a double
// quote is written between double quotes, its double quotes doubled.
CStringW JoinCsvFields(const std::vector<CStringW> &fields);

// Base-10 32-bit number (wcstol rules: leading blanks, a sign, saturation on
// overflow). A non-zero result is accepted even with text after it; 0 only
// when the whole text was read and did not overflow.
bool TryParseDecimal(const WCHAR *text, LONG *value);

// The cross-adapter mode the probe answers: 1 the copy is not to be used, 2
// a test frame went through it.
inline constexpr DWORD kCrossAdapterUnusable = 1;
inline constexpr DWORD kCrossAdapterWorks = 2;

// Copies one 1920 x 1080 test frame from a device on the source adapter to
// the encoder's through the Direct3D 12 cross-device transform: 2 when the
// copy comes out, 1 when the transform refuses the frame's type or the start
// of the stream, or an event does not come in time; other failures are
// raised.
DWORD ProbeCrossAdapterEncoding(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder);

class CrossAdapterProbeGuard {
 public:
  using Probe = std::function<DWORD(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder)>;

  static constexpr const WCHAR *kKeyPath = u"SOFTWARE\\Zephane\\Server\\DesktopCapture\\CrossAdapterProbe Failure";
  // 21 days in 100-ns units.
  static constexpr LONGLONG kFreshness = 18'144'000'000'000LL;
  static constexpr LONG kSkipCount = 3;

  // Runs the probe (ProbeCrossAdapterEncoding unless one is given) under the
  // record of the two adapters; a description that cannot be read is raised.
  // Registry failures only disable the guard's reading or writing.
  static DWORD Run(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder, const Probe &probe = {});

  // The fields of a comma-separated line: blanks before a field skipped; a
  // quoted field runs to its closing quote ("" is one quote), else to the
  // next comma.
  static std::vector<CStringW> ParseRecord(const WCHAR *text);
};

}  // namespace DesktopCapture
