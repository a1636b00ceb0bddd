/*
 * Turns result codes, GUIDs, flag words and variant values into readable text for error messages.
 * A result is routed by its facility bits to a message module, and the message found there is
 * joined with the hexadecimal code and, where a name table has one, the symbol. Variant values are
 * converted to a string by the system and then annotated with type names built from the flag and
 * GUID helpers. Lookups are linear searches that stop at the first match, and an unmatched value
 * falls back to hexadecimal, the registry form or an empty string. The only shared state is a set
 * of constant tables, each built on first use, so the functions can be called in any order.
 */
#include "DesktopCapture/ResultNames.h"

#include <cstring>

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MessageModules.h"
#include "win/com/combase.h"
#include "win/com/interfaces.h"

namespace DesktopCapture {

namespace {

// Keeps bits 16 to 28 and drops the severity bit, so success and failure codes of one facility
// compare equal: 0x887A0027 and 0x087A0001 both give 0x087A0000, and 0xC00D36B4 gives 0x000D0000.
constexpr DWORD kFacilityMask = 0x1FFF0000;
constexpr DWORD kMediaFoundationFacility = 0x000D0000;
constexpr DWORD kDxgiFacility = 0x087A0000;
constexpr DWORD kDxgiDdiFacility = 0x087B0000;
// Licensing codes are recognised by this inclusive range, because their facility value, 4, is
// shared with many unrelated interface-specific results.
constexpr DWORD kLicensingFirst = 0xC004C000;
constexpr DWORD kLicensingLast = 0xC004FFFF;

constexpr VARTYPE kVtDispatch = 9;
constexpr VARTYPE kVtVector = 0x1000;
constexpr VARTYPE kVtArray = 0x2000;
constexpr VARTYPE kVtByRef = 0x4000;
constexpr VARTYPE kVtReserved = 0x8000;
// 0x1000 | 17 = 0x1011, a counted array of bytes. PropVariantToText compares the whole type with
// it, so a byte array with a further flag set does not take the hex dump path.
constexpr VARTYPE kVtBlob = kVtVector | VT_UI1;

// Limits how many bytes a dump prints, so a large blob cannot flood an error text; a longer one
// ends in "...".
constexpr std::size_t kBlobBytesShown = 128;

// The last twelve bytes of {xxxxxxxx-0000-0010-8000-00AA00389B71}.
constexpr GUID kFourCcBase = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The tables, masks and range limits are unsigned, while a failing HRESULT is negative as a signed
// number. Comparing and printing go through this one conversion.
DWORD Code(HRESULT hr) { return static_cast<DWORD>(hr); }

// "%s (%s)": the text and its codes joined with "; ".
CStringW Compose(const CStringW &text, HRESULT hr, const CStringW &name) {
  // The code is padded to eight digits and is present even when the text or the name is empty.
  // With the message "Timeout" and a known name the result is "Timeout (0x887A0027;
  // DXGI_ERROR_WAIT_TIMEOUT)".
  CStringW codes = FormatString(u"0x%08X", Code(hr));
  if (!name.IsEmpty()) codes += FormatString(u"; %s", name.GetString());
  return FormatString(u"%s (%s)", text.GetString(), codes.GetString());
}

// Unlike Compose, this gives an empty string when there is no message, which lets callers of
// GetResultText notice an unknown code. The trim comes before the test, so a message that trimming
// empties counts as none.
CStringW SystemResultText(HRESULT hr) {
  CStringW text = GetSystemMessageText(Code(hr));
  TrimMessageText(text);
  if (text.IsEmpty()) return {};
  return FormatString(u"%s (0x%08X)", text.GetString(), Code(hr));
}

// Base types only, without flag bits: callers mask the flags off first. Numbers absent from the
// list, such as 15, are printed in hexadecimal by VarTypeName.
const std::vector<std::pair<VARTYPE, const char *>> &VarTypeNames() {
  static const std::vector<std::pair<VARTYPE, const char *>> names = {
      {0, "VT_EMPTY"},          {1, "VT_NULL"},         {2, "VT_I2"},
      {3, "VT_I4"},             {4, "VT_R4"},           {5, "VT_R8"},
      {6, "VT_CY"},             {7, "VT_DATE"},         {8, "VT_BSTR"},
      {9, "VT_DISPATCH"},       {10, "VT_ERROR"},       {11, "VT_BOOL"},
      {12, "VT_VARIANT"},       {13, "VT_UNKNOWN"},     {14, "VT_DECIMAL"},
      {16, "VT_I1"},            {17, "VT_UI1"},         {18, "VT_UI2"},
      {19, "VT_UI4"},           {20, "VT_I8"},          {21, "VT_UI8"},
      {22, "VT_INT"},           {23, "VT_UINT"},        {24, "VT_VOID"},
      {25, "VT_HRESULT"},       {26, "VT_PTR"},         {27, "VT_SAFEARRAY"},
      {28, "VT_CARRAY"},        {29, "VT_USERDEFINED"}, {30, "VT_LPSTR"},
      {31, "VT_LPWSTR"},        {36, "VT_RECORD"},      {37, "VT_INT_PTR"},
      {38, "VT_UINT_PTR"},      {64, "VT_FILETIME"},    {65, "VT_BLOB"},
      {66, "VT_STREAM"},        {67, "VT_STORAGE"},     {68, "VT_STREAMED_OBJECT"},
      {69, "VT_STORED_OBJECT"}, {70, "VT_BLOB_OBJECT"}, {71, "VT_CF"},
      {72, "VT_CLSID"},         {73, "VT_VERSIONED_STREAM"},
  };
  return names;
}

CStringW VarTypeName(VARTYPE type) {
  for (const auto &[value, name] : VarTypeNames()) {
    if (value == type) return Widen(name);
  }
  return FormatString(u"0x%X", static_cast<UINT>(type));
}

}  // namespace

// GetResultName takes the first entry with an equal code, so a second name added for a code
// already listed would never be shown.
const std::vector<ResultName> &ResultNameTable() {
  // The generic results, then Media Foundation's (those the stand-in
  // defines), then licensing's (none known yet), in the SDK's order.
  static const std::vector<ResultName> table = {
      {0x00000000, "S_OK"},
      {0x00000001, "S_FALSE"},
      {0x8000FFFF, "E_UNEXPECTED"},
      {0x80004001, "E_NOTIMPL"},
      {0x8007000E, "E_OUTOFMEMORY"},
      {0x80070057, "E_INVALIDARG"},
      {0x80004002, "E_NOINTERFACE"},
      {0x80004003, "E_POINTER"},
      {0x80070006, "E_HANDLE"},
      {0x80004004, "E_ABORT"},
      {0x80004005, "E_FAIL"},
      {0x80070005, "E_ACCESSDENIED"},
      {0xC00D36B0, "MF_E_PLATFORM_NOT_INITIALIZED"},
      {0xC00D36B1, "MF_E_BUFFERTOOSMALL"},
      {0xC00D36B2, "MF_E_INVALIDREQUEST"},
      {0xC00D36B3, "MF_E_INVALIDSTREAMNUMBER"},
      {0xC00D36B4, "MF_E_INVALIDMEDIATYPE"},
      {0xC00D36B5, "MF_E_NOTACCEPTING"},
      {0xC00D36B6, "MF_E_NOT_INITIALIZED"},
      {0xC00D36B7, "MF_E_UNSUPPORTED_REPRESENTATION"},
      {0xC00D36B9, "MF_E_NO_MORE_TYPES"},
      {0xC00D36BA, "MF_E_UNSUPPORTED_SERVICE"},
      {0xC00D36BB, "MF_E_UNEXPECTED"},
      {0xC00D36BD, "MF_E_INVALIDTYPE"},
      {0xC00D36BF, "MF_E_INVALIDINDEX"},
      {0xC00D36C5, "MF_E_UNSUPPORTED_TIME_FORMAT"},
      {0xC00D36C8, "MF_E_NO_SAMPLE_TIMESTAMP"},
      {0xC00D36C9, "MF_E_NO_SAMPLE_DURATION"},
      {0xC00D36D5, "MF_E_NOT_FOUND"},
      {0xC00D36D7, "MF_E_NO_CLOCK"},
      {0xC00D36D9, "MF_E_MULTIPLE_BEGIN"},
      {0xC00D36DA, "MF_E_MULTIPLE_SUBSCRIBERS"},
      {0xC00D36E2, "MF_E_INVALID_KEY"},
      {0xC00D36E3, "MF_E_BAD_STARTUP_VERSION"},
      {0xC00D36E6, "MF_E_ATTRIBUTENOTFOUND"},
      {0xC00D36FF, "MF_E_INVALID_WORKQUEUE"},
      {0xC00D3E80, "MF_E_NO_EVENTS_AVAILABLE"},
      {0xC00D3E84, "MF_E_END_OF_STREAM"},
      {0xC00D3E85, "MF_E_SHUTDOWN"},
      {0xC00D3E9B, "MF_E_MEDIA_SOURCE_WRONGSTATE"},
      {0xC00D4A38, "MF_E_STREAMSINK_REMOVED"},
      {0xC00D4A3C, "MF_E_STREAMSINK_EXISTS"},
      {0xC00D4A3E, "MF_E_SAMPLEALLOCATOR_EMPTY"},
      {0xC00D6D60, "MF_E_TRANSFORM_TYPE_NOT_SET"},
      {0xC00D6D61, "MF_E_TRANSFORM_STREAM_CHANGE"},
      {0xC00D6D72, "MF_E_TRANSFORM_NEED_MORE_INPUT"},
      {0xC00D6D74, "MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING"},
      {0xC00D6D77, "MF_E_TRANSFORM_ASYNC_LOCKED"},
      {0x80041000, "MF_E_DXGI_DEVICE_NOT_INITIALIZED"},
      {0x80041001, "MF_E_DXGI_NEW_VIDEO_DEVICE"},
      {0x80041002, "MF_E_DXGI_VIDEO_DEVICE_LOCKED"},
  };
  return table;
}

// Codes are matched with their severity bit, which matters here: 0x087A0001 is
// DXGI_STATUS_OCCLUDED while 0x887A0001 is DXGI_ERROR_INVALID_CALL. S_OK is listed for callers
// that pass a result straight to GetDxgiResultText, since GetResultText never routes 0 there.
const std::vector<ResultName> &DxgiResultNameTable() {
  static const std::vector<ResultName> table = {
      {0x00000000, "S_OK"},
      {0x087A0001, "DXGI_STATUS_OCCLUDED"},
      {0x087A0002, "DXGI_STATUS_CLIPPED"},
      {0x087A0004, "DXGI_STATUS_NO_REDIRECTION"},
      {0x087A0005, "DXGI_STATUS_NO_DESKTOP_ACCESS"},
      {0x087A0006, "DXGI_STATUS_GRAPHICS_VIDPN_SOURCE_IN_USE"},
      {0x087A0007, "DXGI_STATUS_MODE_CHANGED"},
      {0x087A0008, "DXGI_STATUS_MODE_CHANGE_IN_PROGRESS"},
      {0x887A0001, "DXGI_ERROR_INVALID_CALL"},
      {0x887A0002, "DXGI_ERROR_NOT_FOUND"},
      {0x887A0003, "DXGI_ERROR_MORE_DATA"},
      {0x887A0004, "DXGI_ERROR_UNSUPPORTED"},
      {0x887A0005, "DXGI_ERROR_DEVICE_REMOVED"},
      {0x887A0006, "DXGI_ERROR_DEVICE_HUNG"},
      {0x887A0007, "DXGI_ERROR_DEVICE_RESET"},
      {0x887A000A, "DXGI_ERROR_WAS_STILL_DRAWING"},
      {0x887A000B, "DXGI_ERROR_FRAME_STATISTICS_DISJOINT"},
      {0x887A000C, "DXGI_ERROR_GRAPHICS_VIDPN_SOURCE_IN_USE"},
      {0x887A0020, "DXGI_ERROR_DRIVER_INTERNAL_ERROR"},
      {0x887A0021, "DXGI_ERROR_NONEXCLUSIVE"},
      {0x887A0022, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
      {0x887A0023, "DXGI_ERROR_REMOTE_CLIENT_DISCONNECTED"},
      {0x887A0024, "DXGI_ERROR_REMOTE_OUTOFMEMORY"},
      {0x887A0026, "DXGI_ERROR_ACCESS_LOST"},
      {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT"},
      {0x887A0028, "DXGI_ERROR_SESSION_DISCONNECTED"},
      {0x887A0029, "DXGI_ERROR_RESTRICT_TO_OUTPUT_STALE"},
      {0x887A002A, "DXGI_ERROR_CANNOT_PROTECT_CONTENT"},
      {0x887A002B, "DXGI_ERROR_ACCESS_DENIED"},
      {0x887A002C, "DXGI_ERROR_NAME_ALREADY_EXISTS"},
      {0x887A002D, "DXGI_ERROR_SDK_COMPONENT_MISSING"},
      {0x887A002E, "DXGI_ERROR_NOT_CURRENT"},
      {0x887A0030, "DXGI_ERROR_HW_PROTECTION_OUTOFMEMORY"},
      {0x087A0009, "DXGI_STATUS_UNOCCLUDED"},
      {0x087A000A, "DXGI_STATUS_DDA_WAS_STILL_DRAWING"},
      {0x887A0025, "DXGI_ERROR_MODE_CHANGE_IN_PROGRESS"},
      {0x087A002F, "DXGI_STATUS_PRESENT_REQUIRED"},
      {0x887B0001, "DXGI_DDI_ERR_WASSTILLDRAWING"},
      {0x887B0002, "DXGI_DDI_ERR_UNSUPPORTED"},
      {0x887B0003, "DXGI_DDI_ERR_NONEXCLUSIVE"},
  };
  return table;
}

const std::vector<GuidName> &GuidNameTable() {
  // Thread-safe first use; read without a lock afterwards.
  static const std::vector<GuidName> table = {
      {GUID_NULL, "GUID_NULL"},
      {IUnknown::iid, "IID_IUnknown"},
      {IDispatch::iid, "IID_IDispatch"},
      {ISupportErrorInfo::iid, "IID_ISupportErrorInfo"},
      {IProvideClassInfo::iid, "IID_IProvideClassInfo"},
      {IProvideClassInfo2::iid, "IID_IProvideClassInfo2"},
      {IEnumVARIANT::iid, "IID_IEnumVARIANT"},
      {ISequentialStream::iid, "IID_ISequentialStream"},
      {IStream::iid, "IID_IStream"},
      {IServiceProvider::iid, "IID_IServiceProvider"},
      {IPropertyStore::iid, "IID_IPropertyStore"},
      {IErrorInfo::iid, "IID_IErrorInfo"},
      {ICreateErrorInfo::iid, "IID_ICreateErrorInfo"},
  };
  return table;
}

// Searches the general table only. A DXGI code is therefore unknown here and comes back empty or
// as, for example, "0x887A0026"; its name is found by GetDxgiResultText.
CStringW GetResultName(HRESULT hr, bool empty_if_unknown) {
  for (const auto &entry : ResultNameTable()) {
    if (entry.code == Code(hr)) return Widen(entry.name);
  }
  return empty_if_unknown ? CStringW() : FormatString(u"0x%X", Code(hr));
}

// Does not check the facility. A code from elsewhere still yields whatever message the module has
// for it plus the number, just without a name unless it is S_OK.
CStringW GetDxgiResultText(HRESULT hr) {
  CStringW text = GetModuleMessageText(LoadMessageModule(u"kernel32.dll"), Code(hr));
  TrimMessageText(text);
  CStringW name;
  for (const auto &entry : DxgiResultNameTable()) {
    if (entry.code == Code(hr)) {
      name = Widen(entry.name);
      break;
    }
  }
  return Compose(text, hr, name);
}

// The first matching branch decides. Codes outside the special facilities, such as E_FAIL, end in
// SystemResultText and so show their message and number but no symbol.
CStringW GetResultText(HRESULT hr) {
  const DWORD code = Code(hr);
  const DWORD facility = code & kFacilityMask;
  if (facility == kMediaFoundationFacility) {
    CStringW text = GetModuleMessageText(LoadMessageModule(u"mferror.dll"), code);
    TrimMessageText(text);
    return Compose(text, hr, GetResultName(hr, true));
  }
  // The range limits already imply the masked facility test: 0xC004C000 & 0x0FFF0000 is
  // 0x00040000. A facility 4 code outside the range, such as 0x80040154, goes on to the system
  // messages.
  if ((code & 0x0FFF0000) == 0x00040000 && code >= kLicensingFirst && code <= kLicensingLast) {
    CStringW text = GetModuleMessageText(LoadMessageModule(u"slc.dll"), code);
    // Only this branch has a fallback. When the licensing module supplies no text, the system's
    // message is tried, and the result may then be empty; the Media Foundation and DXGI branches
    // return at least the number.
    if (!text.IsEmpty()) {
      TrimMessageText(text);
      return Compose(text, hr, GetResultName(hr, true));
    }
    return SystemResultText(hr);
  }
  if (facility == kDxgiFacility || facility == kDxgiDdiFacility) return GetDxgiResultText(hr);
  return SystemResultText(hr);
}

// Data1 is deliberately left out of the comparison, since it carries the code itself. Any Data1
// passes, including small format numbers that are not four characters.
bool IsFourCcGuid(const GUID &guid) {
  return guid.Data2 == kFourCcBase.Data2 && guid.Data3 == kFourCcBase.Data3 &&
         std::memcmp(guid.Data4, kFourCcBase.Data4, sizeof guid.Data4) == 0;
}

// A null text makes this a pure test, and on false the text is left untouched.
bool FourCcToText(const GUID &guid, CStringW *text) {
  if (!IsFourCcGuid(guid)) return false;
  if (text != nullptr) {
    bool printable = true;
    WCHAR chars[5] = {};
    for (int i = 0; i < 4; ++i) {
      // The first character is in the lowest byte: Data1 0x3231564E gives 4E, 56, 31, 32, which
      // reads "NV12". One byte below 0x20 switches the whole text to hexadecimal, so Data1 = 1
      // becomes "FourCC 0x00000001". The fifth element of chars stays zero as the terminator.
      const auto byte = static_cast<BYTE>(guid.Data1 >> (8 * i));
      if (byte < 0x20) printable = false;
      chars[i] = static_cast<WCHAR>(byte);
    }
    *text = printable ? FormatString(u"FourCC %s", chars) : FormatString(u"FourCC 0x%08X", guid.Data1);
  }
  return true;
}

CStringW GuidToString(const GUID &guid) {
  WCHAR buffer[64] = {};
  // The registry form takes 38 characters and a terminator, so 64 leaves room to spare.
  StringFromGUID2(guid, buffer, 64);
  return CStringW(buffer);
}

// The table is asked before the FourCC test, so a symbolic name wins if a GUID would satisfy both.
CStringW GuidToName(const GUID &guid, bool empty_if_unknown) {
  for (const auto &entry : GuidNameTable()) {
    if (entry.guid == guid) return Widen(entry.name);
  }
  CStringW text;
  if (FourCcToText(guid, &text)) return text;
  return empty_if_unknown ? CStringW() : GuidToString(guid);
}

CStringW AttributeTypeToText(UINT type) {
  // The numbers equal the matching variant types, for example 19 for VT_UI4 and 4113 = 0x1011 for
  // a vector of VT_UI1.
  static const std::pair<UINT, const char *> names[] = {
      {19, "MF_ATTRIBUTE_UINT32"}, {21, "MF_ATTRIBUTE_UINT64"}, {5, "MF_ATTRIBUTE_DOUBLE"},
      {72, "MF_ATTRIBUTE_GUID"},   {31, "MF_ATTRIBUTE_STRING"}, {4113, "MF_ATTRIBUTE_BLOB"},
      {13, "MF_ATTRIBUTE_IUNKNOWN"},
  };
  for (const auto &[value, name] : names) {
    if (value == type) return Widen(name);
  }
  return FormatString(u"0x%X", type);
}

// Names appear in table order, not bit order, so the order of the entries decides how the text
// reads.
CStringW FlagsToText(const std::vector<FlagName> &table, ULONG value) {
  if (value == 0) {
    if (table.empty() || table.front().value != 0) return CStringW(u"0");
    return Widen(table.front().name);
  }
  std::vector<std::string> parts;
  ULONG rest = value;
  for (const auto &entry : table) {
    if (entry.value == 0) continue;
    // An entry matches when any of its bits is still unnamed, and all of its bits are then
    // removed. Entries with overlapping bits thus depend on their order: the earlier one claims
    // the shared bits. What no entry claims is printed as the hexadecimal remainder.
    if ((rest & entry.value) != 0) {
      parts.emplace_back(entry.name);
      rest &= ~entry.value;
    }
  }
  CStringW text = Widen(JoinStrings(parts));
  if (rest != 0) {
    if (!text.IsEmpty()) text += u" | ";
    text += FormatString(u"0x%X", rest);
  }
  return text;
}

// Bit 0x8000 is not treated as a flag here and stays with the base type, so 0x8003 is shown as
// "0x8003", while 0x1011 gives "VT_VECTOR | VT_UI1".
CStringW VarTypeToText(VARTYPE type) {
  if ((type & 0x7000) == 0) return VarTypeName(type);
  CStringW text = FlagsToText({{kVtVector, "VT_VECTOR"}, {kVtArray, "VT_ARRAY"}, {kVtByRef, "VT_BYREF"}},
                              static_cast<ULONG>(type & 0x7000));
  text += u" | ";
  text += VarTypeName(static_cast<VARTYPE>(type & 0x8FFF));
  return text;
}

CStringW VariantTypeToText(VARTYPE type) {
  CStringW text;
  // True as soon as any of the top four bits is set. 0x6003 gives "VT_ARRAY | VT_BYREF | VT_I4",
  // and 0x8003, unlike in VarTypeToText, gives "VT_RESERVED | VT_I4".
  if (type > 0x0FFF) {
    text = FlagsToText(
        {{kVtVector, "VT_VECTOR"}, {kVtArray, "VT_ARRAY"}, {kVtByRef, "VT_BYREF"}, {kVtReserved, "VT_RESERVED"}},
        static_cast<ULONG>(type & 0xF000));
    text += u" | ";
  }
  text += VarTypeName(static_cast<VARTYPE>(type & 0x0FFF));
  return text;
}

// The value comes first, then notes in parentheses. The type note is always added, so the
// parentheses are never empty; the others offer a second reading of values whose plain form says
// little.
CStringW PropVariantToText(const PROPVARIANT &value) {
  CStringW text;
  bool converted = false;
  if (value.vt == kVtBlob) {
    const ULONG count = value.caub.cElems;
    for (ULONG i = 0; i < count && i < kBlobBytesShown; ++i) text += FormatString(u"%02X ", value.caub.pElems[i]);
    text.TrimRight(u" \t\r\n");
    if (count > kBlobBytesShown) text += u"...";
  } else {
    PROPVARIANT bstr;
    // Initialised up front because PropVariantClear runs on both paths, also when the conversion
    // fails. It frees the converted string, so the text has to be taken before it.
    PropVariantInit(&bstr);
    if (SUCCEEDED(PropVariantChangeType(&bstr, value, 0, VT_BSTR))) {
      text = CStringW(bstr.bstrVal != nullptr ? bstr.bstrVal : u"");
      converted = true;
    } else {
      text = CStringW(u"???");
    }
    PropVariantClear(&bstr);
  }

  std::vector<CStringW> notes;
  notes.push_back(FormatString(u"Type %s", VarTypeToText(value.vt).GetString()));
  switch (value.vt) {
    case kVtDispatch:
    case VT_UNKNOWN:
      if (value.punkVal != nullptr) notes.push_back(FormatString(u"0x%p", static_cast<void *>(value.punkVal)));
      break;
    case VT_UI4:
      // The top of the range is more likely a small negative number stored unsigned: 0xFFFFFFFF
      // adds "-1". Values below 0xFF000000 get no such note.
      if (value.ulVal >= 0xFF000000u) notes.push_back(FormatString(u"%d", static_cast<LONG>(value.ulVal)));
      break;
    case VT_UI8: {
      const auto high = static_cast<DWORD>(value.uhVal >> 32);
      const auto low = static_cast<DWORD>(value.uhVal);
      // Media Foundation packs pairs such as width and height into one 64-bit value. Both halves
      // must be below 0x01000000 and the high one nonzero, so an ordinary count under 2^32 is left
      // alone. 8246337209400 splits into 0x00000780 and 0x00000438 and adds "1920 1080".
      if ((high & 0x00FFFFFF) != 0 && (high & 0xFF000000) == 0 && (low & 0xFF000000) == 0) {
        notes.push_back(FormatString(u"0x%08X 0x%08X", high, low));
        notes.push_back(FormatString(u"%d %d", high, low));
      }
      break;
    }
    case VT_LPWSTR:
      if (converted && value.pwszVal != nullptr) {
        CLSID clsid{};
        CStringW fourcc;
        // A string that holds a GUID is parsed back, so that a FourCC-based subtype stored as text
        // also shows its four characters.
        if (SUCCEEDED(CLSIDFromString(value.pwszVal, &clsid)) && FourCcToText(clsid, &fourcc)) notes.push_back(fourcc);
      }
      break;
    case VT_CLSID:
      if (value.puuid != nullptr) {
        if (CStringW name = GuidToName(*value.puuid, true); !name.IsEmpty()) notes.push_back(name);
        if (CStringW fourcc; FourCcToText(*value.puuid, &fourcc)) notes.push_back(fourcc);
      }
      break;
    default:
      break;
  }
  CStringW joined;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) joined += u", ";
    joined += notes[i];
  }
  return FormatString(u"%s (%s)", text.GetString(), joined.GetString());
}

CStringW VariantToText(const VARIANT &value) {
  CStringW text = VariantTypeToText(value.vt);
  // VT_EMPTY and VT_NULL carry no value, so their type name is the whole text.
  if (value.vt > VT_NULL) {
    // Strings are quoted, which makes an empty one visible as VT_BSTR "". Other types go through a
    // conversion, for example "VT_I4 5", and when that fails only the type is shown.
    if (value.vt == VT_BSTR) {
      text += FormatString(u" \"%s\"", value.bstrVal != nullptr ? value.bstrVal : u"");
    } else {
      VARIANT bstr;
      VariantInit(&bstr);
      if (SUCCEEDED(VariantChangeType(&bstr, &value, 0, VT_BSTR))) {
        text += FormatString(u" %s", bstr.bstrVal != nullptr ? bstr.bstrVal : u"");
      }
      VariantClear(&bstr);
    }
  }
  std::u16string trimmed = text.str();
  const std::size_t first = trimmed.find_first_not_of(u" \t\r\n");
  return CStringW(first == std::u16string::npos ? std::u16string() : trimmed.substr(first));
}

}  // namespace DesktopCapture
