#pragma once
// Texts of results, GUIDs, FourCCs, variant types and values for error
// descriptions and error contexts.
//
// The name tables are partial: the SDK's tables (618 result names, 1,786
// GUID names) are not on this machine and no platform header may be copied,
// so they hold the names the platform stand-in defines, in the SDK's group
// order (the 12 generic results first, then Media Foundation, then
// licensing; GUID_NULL first). The engine's own GUIDs never enter them.
#include <string>
#include <utility>
#include <vector>

#include "win/atl/atlstr.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

// The text of an HRESULT from the right message table, with its code and
// (for Media Foundation, licensing and DXGI codes) its name; empty for an
// unknown code the system has no message for.
CStringW GetResultText(HRESULT hr);
// For codes of the DXGI facilities (0x087A, 0x087B).
CStringW GetDxgiResultText(HRESULT hr);
// The symbolic name; when unknown, empty with the flag or "0x%X" without.
CStringW GetResultName(HRESULT hr, bool empty_if_unknown);

// The symbolic name of a GUID; else a FourCC-based GUID's FourCC text; else
// empty with the flag, or the registry form.
CStringW GuidToName(const GUID &guid, bool empty_if_unknown);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
CStringW GuidToString(const GUID &guid);
// False when the GUID is not FourCC-based; else true, and the text "FourCC "
// with the four characters (or "0x%08X" when one is below 0x20).
bool FourCcToText(const GUID &guid, CStringW *text = nullptr);
bool IsFourCcGuid(const GUID &guid);

CStringW AttributeTypeToText(UINT type);
// PROPVARIANT types: flags (VT_VECTOR, VT_ARRAY, VT_BYREF) " | " the type.
CStringW VarTypeToText(VARTYPE type);
// VARIANT types: VT_RESERVED counts as a flag too.
CStringW VariantTypeToText(VARTYPE type);

struct FlagName {
  ULONG value;
  const char *name;
};
// The names of the set flags joined with " | ", a remainder last as "0x%X";
// for 0, "0" unless the table's first entry names the value 0.
CStringW FlagsToText(const std::vector<FlagName> &table, ULONG value);

CStringW PropVariantToText(const PROPVARIANT &value);
CStringW VariantToText(const VARIANT &value);

// The tables, for their tests.
struct ResultName {
  DWORD code;
  const char *name;
};
const std::vector<ResultName> &ResultNameTable();
const std::vector<ResultName> &DxgiResultNameTable();
struct GuidName {
  GUID guid;
  const char *name;
};
const std::vector<GuidName> &GuidNameTable();

}  // namespace DesktopCapture
