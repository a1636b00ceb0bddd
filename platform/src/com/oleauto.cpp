// BSTR, VARIANT, PROPVARIANT, SAFEARRAY and the per-thread error info.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/fault.h"
#include "base/mapped_memory.h"
#include "base/text.h"
#include "com/com.h"
#include "win/com/oleauto.h"

namespace {

using namespace zp::platform;
// Values that own memory are built complete in a temporary before the destination is released or
// overwritten, so a failed copy or conversion generally leaves the destination as it was.
// Conversions of integers, booleans and text meet in one 128-bit integer, wide enough for both
// signed and unsigned 64-bit values, and are range-checked on the way out; those with a real on
// either side take a separate path. Arrays carry their type and allocation size in a hidden block
// around the descriptor, and their feature flags decide how elements are copied and released.
// Error info is one owned reference per thread.
__extension__ using Wide = __int128;

// ---- BSTR ----

struct BstrHeader {
  UINT bytes;
};

// The byte count sits just before the first character. Its address is also the start of the malloc
// block, which is why SysFreeString frees this pointer and not the text.
UINT *length_slot(BSTR text) { return reinterpret_cast<UINT *>(reinterpret_cast<BYTE *>(text) - sizeof(UINT)); }

// Lays out a 4-byte count, the characters and a terminator: for "ab" that is 4 + 3 * 2 = 10 bytes
// with a count of 4. The returned pointer is 4 bytes into the block, so it must never go to free
// directly.
BSTR allocate_bstr(const WCHAR *text, UINT length) {
  auto *block = static_cast<BYTE *>(std::malloc(sizeof(UINT) + (std::size_t{length} + 1) * sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  const UINT bytes = length * sizeof(WCHAR);
  std::memcpy(block, &bytes, sizeof bytes);
  auto *out = reinterpret_cast<BSTR>(block + sizeof(UINT));
  if (text != nullptr) {
    std::memcpy(out, text, bytes);
  } else {
    // Without a source the string is zeroed but keeps its full length, so a caller can ask for a
    // buffer and fill it in.
    std::memset(out, 0, bytes);
  }
  // The terminator is not part of the stored count; text with embedded nulls keeps its length.
  out[length] = 0;
  return out;
}

// Goes through the public allocator, so an injected allocation failure reaches conversions too,
// and null must be checked for.
BSTR bstr_from(const std::u16string &text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// ---- conversions ----

struct Range {
  Wide min;
  Wide max;
};

// An empty result means the type is not an integer target. VT_BOOL is one of those: both
// conversion paths settle it before they ask for a range.
std::optional<Range> integer_range(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return Range{-128, 127};
    case VT_UI1:
      return Range{0, 255};
    case VT_I2:
      return Range{-32768, 32767};
    case VT_UI2:
      return Range{0, 65535};
    case VT_I4:
    case VT_INT:
      return Range{INT32_MIN, INT32_MAX};
    case VT_UI4:
    case VT_UINT:
      return Range{0, UINT32_MAX};
    case VT_I8:
      return Range{INT64_MIN, INT64_MAX};
    case VT_UI8:
      return Range{0, static_cast<Wide>(UINT64_MAX)};
    default:
      return std::nullopt;
  }
}

// Reads any integer-like variant as one wide value. Text and reals give no value here, so callers
// must handle them first or report a type mismatch.
std::optional<Wide> integer_of(const VARIANT &v) {
  switch (v.vt) {
    case VT_EMPTY:
      return 0;
    case VT_I1:
      return v.cVal;
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
    case VT_INT:
      return v.lVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return v.ullVal;
    case VT_BOOL:
      // Any nonzero boolean counts as -1, the numeric value of VARIANT_TRUE. True therefore
      // converts to -1 as VT_I2 but overflows as VT_UI1.
      return v.boolVal != 0 ? -1 : 0;
    default:
      return std::nullopt;
  }
}

// The caller must have checked the value against integer_range, since the casts cut off silently.
// VT_UI8 takes the default branch.
void store_integer(VARIANT &v, VARTYPE vt, Wide value) {
  v.vt = vt;
  // Clearing all eight bytes first leaves no stale data above a narrower member.
  v.ullVal = 0;
  switch (vt) {
    case VT_I1:
      v.cVal = static_cast<CHAR>(value);
      break;
    case VT_UI1:
      v.bVal = static_cast<BYTE>(value);
      break;
    case VT_I2:
      v.iVal = static_cast<SHORT>(value);
      break;
    case VT_UI2:
      v.uiVal = static_cast<USHORT>(value);
      break;
    case VT_I4:
    case VT_INT:
      v.lVal = static_cast<LONG>(value);
      break;
    case VT_UI4:
    case VT_UINT:
      v.ulVal = static_cast<ULONG>(value);
      break;
    case VT_I8:
      v.llVal = static_cast<LONGLONG>(value);
      break;
    default:
      v.ullVal = static_cast<ULONGLONG>(value);
      break;
  }
}

bool is_space(WCHAR c) { return c == ' ' || c == '\t'; }

// Decimal text with optional sign and surrounding blanks; DISP_E_TYPEMISMATCH
// for anything else, DISP_E_OVERFLOW past 128 bits' worth of digits.
HRESULT parse_integer(BSTR text, Wide &out) {
  // The stored length is used, not the first null, so an embedded null is seen as a character and
  // refused as a non-digit.
  std::u16string_view s = text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Empty, blank and null text all end here, and so does a sign with no digits after it.
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  Wide value = 0;
  for (WCHAR c : s) {
    if (c < '0' || c > '9') return DISP_E_TYPEMISMATCH;
    // Tested before the multiplication: a value up to about 2 to the 68th can take one more digit
    // and still fit in 128 bits. The target type's own limits are checked later, in convert.
    if (value > (static_cast<Wide>(UINT64_MAX) * 16)) return DISP_E_OVERFLOW;
    value = value * 10 + (c - '0');
  }
  out = negative ? -value : value;
  return S_OK;
}

// Folds only A to Z, so the result does not depend on the locale.
bool iequals_ascii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Collects digits from the lowest up, inserting each at the front. The remainder of a negative
// value is negative, so the sign is dropped digit by digit: -40 gives 0, then 4, then the minus
// sign.
std::u16string decimal(Wide value) {
  if (value == 0) return u"0";
  const bool negative = value < 0;
  std::u16string out;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    out.insert(out.begin(), static_cast<WCHAR>('0' + (digit < 0 ? -digit : digit)));
    value /= 10;
  }
  if (negative) out.insert(out.begin(), u'-');
  return out;
}

bool is_real(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8; }

// Only for variants that passed is_real; any other type would be read as a double from the same
// bytes.
double real_of(const VARIANT &v) { return v.vt == VT_R4 ? double{v.fltVal} : v.dblVal; }

// Decimal text as a double ("1.5", " -2e3 "); DISP_E_TYPEMISMATCH otherwise.
HRESULT parse_real(BSTR text, double &out) {
  const auto utf8 = narrow(std::u16string_view(text ? text : u"", SysStringLen(text)));
  if (!utf8) return DISP_E_TYPEMISMATCH;
  std::string s = *utf8;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  const char *begin = s.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (*begin == 0) return DISP_E_TYPEMISMATCH;
  char *end = nullptr;
  const double value = std::strtod(begin, &end);
  // Anything left after the number, as in "1.5x", is refused. Text such as "inf", or "1e999",
  // which strtod turns into infinity, is a type mismatch too and not an overflow.
  if (*end != 0 || std::isnan(value) || std::isinf(value)) return DISP_E_TYPEMISMATCH;
  out = value;
  return S_OK;
}

// Conversions to and from VT_R4/VT_R8. Reals become integers rounded half to
// even, as the system's conversions do.
HRESULT convert_real(VARIANT &out, const VARIANT &in, VARTYPE vt) {
  if (is_real(vt)) {
    double value = 0;
    if (is_real(in.vt)) {
      value = real_of(in);
    } else if (in.vt == VT_BSTR) {
      if (const HRESULT hr = parse_real(in.bstrVal, value); FAILED(hr)) return hr;
    } else if (auto integer = integer_of(in)) {
      // Integers beyond 2 to the 53rd may lose their lowest digits here, as a double has no room
      // for them.
      value = static_cast<double>(*integer);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    // Cleared before the store because a float fills only half of the eight bytes.
    out.ullVal = 0;
    out.vt = vt;
    if (vt == VT_R8) {
      out.dblVal = value;
    } else {
      // Doubles too large for a float, infinity included, are refused before the cast. The comma
      // expression marks the result empty again and returns the overflow code.
      if (std::fabs(value) > FLT_MAX) return out.vt = VT_EMPTY, DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(value);
    }
    return S_OK;
  }
  // The target is not a real from here on, and convert only comes here when one side is, so the
  // source must be.
  const double value = real_of(in);
  if (vt == VT_BSTR) {
    char text[64];
    // Fifteen significant digits hide the binary rounding of a double: 0.1 prints as 0.1, and 1e20
    // as 1E+20. A VT_R4 is widened first, so 0.1 held as a float prints as 0.100000001490116.
    std::snprintf(text, sizeof text, "%.15G", value);
    BSTR b = bstr_from(widen(text));
    if (b == nullptr) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
  }
  if (vt == VT_BOOL) {
    out.vt = VT_BOOL;
    out.ullVal = 0;
    // The value is not rounded first, so 0.3 is true although it would become 0 as an integer.
    out.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  const auto range = integer_range(vt);
  if (!range) return DISP_E_TYPEMISMATCH;
  // Rounding comes before the range check. For VT_UI1, 255.4 becomes 255 and fits, while 255.5
  // becomes 256 and overflows; 2.5 becomes 2 and 3.5 becomes 4.
  const double rounded = std::nearbyint(value);
  if (std::isnan(rounded) || rounded < static_cast<double>(range->min) || rounded > static_cast<double>(range->max)) {
    return DISP_E_OVERFLOW;
  }
  store_integer(out, vt, static_cast<Wide>(rounded));
  return S_OK;
}

// Writes into out without releasing anything, so out must own nothing on entry; VariantChangeType
// passes a fresh variant. The source is only read, and text results are new strings owned by out.
HRESULT convert(VARIANT &out, const VARIANT &in, VARTYPE vt) {
  if (is_real(vt) || is_real(in.vt)) return convert_real(out, in, vt);
  if (vt == VT_BSTR) {
    std::u16string text;
    if (in.vt == VT_BOOL) {
      text = in.boolVal ? u"True" : u"False";
    } else if (auto value = integer_of(in)) {
      // VT_EMPTY reads as 0 but becomes an empty string, not "0".
      if (in.vt != VT_EMPTY) text = decimal(*value);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    BSTR b = bstr_from(text);
    if (b == nullptr) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
  }
  Wide value = 0;
  if (in.vt == VT_BSTR) {
    const std::u16string_view text(in.bstrVal ? in.bstrVal : u"", SysStringLen(in.bstrVal));
    // The words are accepted only for a boolean target and in any case. Other text must be a
    // number, so "2" becomes true and "yes" is a type mismatch.
    if (vt == VT_BOOL && (iequals_ascii(text, u"true") || iequals_ascii(text, u"false"))) {
      value = iequals_ascii(text, u"true") ? -1 : 0;
    } else if (const HRESULT hr = parse_integer(in.bstrVal, value); FAILED(hr)) {
      return hr;
    }
  } else if (auto v = integer_of(in)) {
    value = *v;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  if (vt == VT_BOOL) {
    out.vt = VT_BOOL;
    out.ullVal = 0;
    // Any nonzero number is normalized to VARIANT_TRUE, so 2 does not survive as a boolean's raw
    // value.
    out.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  const auto range = integer_range(vt);
  // Asking for VT_EMPTY or VT_NULL is an argument error; other targets without a range are a type
  // mismatch.
  if (!range) return vt == VT_EMPTY || vt == VT_NULL ? E_INVALIDARG : DISP_E_TYPEMISMATCH;
  // Compared at full width, before any cast: 300 for VT_UI1 is reported as overflow instead of
  // wrapping to 44.
  if (value < range->min || value > range->max) return DISP_E_OVERFLOW;
  store_integer(out, vt, value);
  return S_OK;
}

// ---- SAFEARRAY ----

// The element type sits before the descriptor, where Windows keeps it too.
struct ArrayBlock {
  // Kept for SafeArrayGetVartype, since the descriptor's flags tell apart only strings, interfaces
  // and variants, not the integer types.
  VARTYPE vt;
  std::size_t data_bytes;  // what pvData was given, whatever the caller does to the bounds
  SAFEARRAY array;
};

// These flags are set once at creation; SafeArrayPutElement and SafeArrayDestroy go by them rather
// than by the stored type.
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_VARIANT = 0x0800;

// Steps back from the descriptor the caller holds to the block around it. Valid only for arrays
// made by SafeArrayCreateVector; any other descriptor has no such block in front.
ArrayBlock *block_of(SAFEARRAY *array) {
  return reinterpret_cast<ArrayBlock *>(reinterpret_cast<BYTE *>(array) - offsetof(ArrayBlock, array));
}

// Zero means the type cannot be stored in an array, and creation fails for it. Pointer elements
// count as 8 bytes, which assumes a 64-bit build.
ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
      return 1;
    case VT_I4:
    case VT_UI4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_BSTR:
    case VT_UNKNOWN:
      return 8;
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// ---- error info ----

class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ErrorInfo() { ++g_live_com_objects; }
  virtual ~ErrorInfo() {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(help_file_);
    --g_live_com_objects;
  }
  ErrorInfo(const ErrorInfo &) = delete;
  ErrorInfo &operator=(const ErrorInfo &) = delete;

  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered through the same base as IErrorInfo, so the object shows one identity
    // whichever interface it is asked through.
    if (iid == IID_IUnknown || iid == IErrorInfo::iid) {
      *object = static_cast<IErrorInfo *>(this);
    } else if (iid == ICreateErrorInfo::iid) {
      *object = static_cast<ICreateErrorInfo *>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The decision uses the result of the atomic decrement, not a second read, so only one thread
    // can see zero and delete the object.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetGUID(GUID *guid) override { return guid ? (*guid = guid_, S_OK) : E_INVALIDARG; }
  HRESULT GetSource(BSTR *out) override { return copy_out(source_, out); }
  HRESULT GetDescription(BSTR *out) override { return copy_out(description_, out); }
  HRESULT GetHelpFile(BSTR *out) override { return copy_out(help_file_, out); }
  HRESULT GetHelpContext(DWORD *out) override { return out ? (*out = help_context_, S_OK) : E_INVALIDARG; }

  HRESULT SetGUID(REFGUID guid) override { return guid_ = guid, S_OK; }
  HRESULT SetSource(LPOLESTR text) override { return replace(source_, text); }
  HRESULT SetDescription(LPOLESTR text) override { return replace(description_, text); }
  HRESULT SetHelpFile(LPOLESTR text) override { return replace(help_file_, text); }
  HRESULT SetHelpContext(DWORD context) override { return help_context_ = context, S_OK; }

 private:
  // The caller receives its own copy and must free it. A field that was never set gives null with
  // S_OK, so null alone does not mean failure.
  static HRESULT copy_out(BSTR value, BSTR *out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = value == nullptr ? nullptr : SysAllocStringLen(value, SysStringLen(value));
    return value != nullptr && *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  static HRESULT replace(BSTR &slot, LPOLESTR text) {
    // The copy is made before the old string is freed: on failure the field keeps its text, and
    // passing the field's own text back in works. Null text clears the field.
    BSTR copy = text == nullptr ? nullptr : SysAllocString(text);
    if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(slot);
    slot = copy;
    return S_OK;
  }

  // Starts at one, the reference that CreateErrorInfo hands to its caller.
  std::atomic<ULONG> references_{1};
  GUID guid_ = GUID_NULL;
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR help_file_ = nullptr;
  DWORD help_context_ = 0;
};

// The thread's error info, released when the thread ends.
struct ThreadErrorInfo {
  // Holds one reference of its own, taken in SetErrorInfo and given away by GetErrorInfo.
  IErrorInfo *info = nullptr;
  ~ThreadErrorInfo() {
    if (info != nullptr) info->Release();
  }
};
thread_local ThreadErrorInfo t_error_info;

}  // namespace

BSTR SysAllocString(const WCHAR *text) {
  if (text == nullptr) return nullptr;
  // The length runs to the first null. Failure injection happens once, inside the call made here.
  return SysAllocStringLen(text, static_cast<UINT>(std::u16string_view(text).size()));
}

BSTR SysAllocStringLen(const WCHAR *text, UINT length) {
  if (injected_failure("SysAllocStringLen")) return nullptr;
  return allocate_bstr(text, length);
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(length_slot(text));
}

// The prefix counts bytes, so a stored 4 means 2 characters. Null counts as an empty string.
UINT SysStringLen(BSTR text) { return text == nullptr ? 0 : *length_slot(text) / sizeof(WCHAR); }

UINT SysStringByteLen(BSTR text) { return text == nullptr ? 0 : *length_slot(text); }

// Releases nothing: this is for uninitialized memory, and on a live variant it would leak the
// contents. The value bytes are left as they were.
void VariantInit(VARIANT *variant) {
  variant->vt = VT_EMPTY;
  variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT *variant) {
  if (variant == nullptr) return E_INVALIDARG;
  if (variant->vt & VT_ARRAY) {
    // A locked array cannot be destroyed; returning here leaves the variant's type in place, so it
    // still owns the array.
    if (const HRESULT hr = SafeArrayDestroy(variant->parray); FAILED(hr)) return hr;
  } else if (variant->vt == VT_BSTR) {
    SysFreeString(variant->bstrVal);
  } else if ((variant->vt == VT_UNKNOWN || variant->vt == VT_DISPATCH) && variant->punkVal != nullptr) {
    variant->punkVal->Release();  // a dispatch pointer is an IUnknown too
  }
  // Only the type is reset, which is enough to make a second clear harmless; the old pointer bytes
  // remain in the union.
  variant->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANT *dest, const VARIANT *source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  // Without this, clearing the destination below would release the source's own contents.
  if (dest == source) return S_OK;
  if (source->vt & VT_ARRAY) return DISP_E_BADVARTYPE;  // arrays are not copied here
  // The bitwise copy is complete for plain numbers. Strings are then duplicated and interface
  // pointers given a reference, so that each variant can be cleared on its own.
  VARIANT copy = *source;
  if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT *dest, const VARIANT *source, USHORT, VARTYPE vt) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  if (source->vt == vt) return VariantCopy(dest, source);
  VARIANT result;
  VariantInit(&result);
  if (const HRESULT hr = convert(result, *source, vt); FAILED(hr)) return hr;
  // Cleared only now because dest and source may be the same variant, and convert still had to
  // read it. A failed conversion has returned already with dest unchanged.
  VariantClear(dest);
  *dest = result;
  return S_OK;
}

void PropVariantInit(PROPVARIANT *value) { std::memset(value, 0, sizeof *value); }

HRESULT PropVariantClear(PROPVARIANT *value) {
  // Null is accepted here, unlike in VariantClear.
  if (value == nullptr) return S_OK;
  if (value->vt & VT_ARRAY) {
    if (const HRESULT hr = SafeArrayDestroy(value->parray); FAILED(hr)) return hr;
  } else {
    switch (value->vt) {
      case VT_LPWSTR:
        CoTaskMemFree(value->pwszVal);
        break;
      case VT_LPSTR:
        CoTaskMemFree(value->pszVal);
        break;
      case VT_CLSID:
        CoTaskMemFree(value->puuid);
        break;
      case VT_VECTOR | VT_UI1:
      case VT_VECTOR | VT_UI2:
      case VT_VECTOR | VT_UI4:
      case VT_VECTOR | VT_UI8:
        // The element blocks share one place in the union.
        CoTaskMemFree(value->caub.pElems);
        break;
      case VT_BSTR:
        SysFreeString(value->bstrVal);
        break;
      case VT_UNKNOWN:
        if (value->punkVal != nullptr) value->punkVal->Release();
        break;
      default:
        break;
    }
  }
  // Wipes the whole structure, so no freed pointer stays behind and a second clear finds VT_EMPTY.
  PropVariantInit(value);
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT *dest, const PROPVARIANT *source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  // Numbers are finished by this copy; the cases below replace each pointer the copy must own. The
  // destination is written only at the end and its old contents are not released, so the caller
  // clears it beforehand.
  PROPVARIANT copy = *source;
  if (source->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
  switch (source->vt) {
    case VT_LPWSTR:
      if (source->pwszVal != nullptr) {
        const std::size_t bytes = (std::u16string_view(source->pwszVal).size() + 1) * sizeof(WCHAR);
        copy.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (copy.pwszVal == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy.pwszVal, source->pwszVal, bytes);
      }
      break;
    case VT_CLSID:
      if (source->puuid != nullptr) {
        copy.puuid = static_cast<CLSID *>(CoTaskMemAlloc(sizeof(CLSID)));
        if (copy.puuid == nullptr) return E_OUTOFMEMORY;
        *copy.puuid = *source->puuid;
      }
      break;
    case VT_LPSTR:
      if (source->pszVal != nullptr) {
        const std::size_t bytes = std::strlen(source->pszVal) + 1;
        copy.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(bytes));
        if (copy.pszVal == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy.pszVal, source->pszVal, bytes);
      }
      break;
    case VT_VECTOR | VT_UI1:
    case VT_VECTOR | VT_UI2:
    case VT_VECTOR | VT_UI4:
    case VT_VECTOR | VT_UI8:
      // An empty block is not shared with the source: each value frees its own.
      copy.caub.pElems = nullptr;
      if (source->caub.cElems != 0) {
        // The byte size follows from the type: three VT_UI4 elements take 3 * 4 = 12 bytes.
        const std::size_t element = source->vt == (VT_VECTOR | VT_UI1)   ? 1
                                    : source->vt == (VT_VECTOR | VT_UI2) ? 2
                                    : source->vt == (VT_VECTOR | VT_UI4) ? 4
                                                                         : 8;
        const std::size_t bytes = element * source->caub.cElems;
        copy.caub.pElems = static_cast<BYTE *>(CoTaskMemAlloc(bytes));
        if (copy.caub.pElems == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy.caub.pElems, source->caub.pElems, bytes);
      }
      break;
    case VT_BSTR:
      if (source->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
      }
      break;
    case VT_UNKNOWN:
      // Both values now point to the same object, each with a reference that its own clear will
      // release.
      if (source->punkVal != nullptr) source->punkVal->AddRef();
      break;
    default:
      break;
  }
  *dest = copy;
  return S_OK;
}

HRESULT PropVariantChangeType(PROPVARIANT *dest, const PROPVARIANT &source, USHORT, VARTYPE vt) {
  if (dest == nullptr) return E_INVALIDARG;
  if (injected_failure("PropVariantChangeType")) return E_OUTOFMEMORY;
  VARIANT result;
  VariantInit(&result);
  if (source.vt == VT_LPWSTR || source.vt == VT_CLSID) {
    // These two types have no counterpart among the VARIANT conversions above, so text is the one
    // target offered.
    if (vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    WCHAR braced[39] = {};
    // For a CLSID this points at the buffer before it is filled; StringFromGUID2 writes the text
    // just below. Its 39 places hold 38 characters and the terminator.
    const WCHAR *text = source.vt == VT_LPWSTR ? (source.pwszVal != nullptr ? source.pwszVal : u"") : braced;
    if (source.vt == VT_CLSID) {
      if (source.puuid == nullptr) return E_INVALIDARG;
      StringFromGUID2(*source.puuid, braced, 39);
    }
    result.vt = VT_BSTR;
    result.bstrVal = SysAllocString(text);
    if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else {
    // The remaining shared types have the same layout in both structures.
    switch (source.vt) {
      case VT_EMPTY: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_BSTR: case VT_BOOL:
      case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        break;
      default:
        return DISP_E_TYPEMISMATCH;
    }
    VARIANT in;
    static_assert(sizeof in == sizeof source);
    // The bitwise copy borrows the source's pointers and must not be cleared, or the source's
    // string would be freed twice. VariantChangeType gives the result its own copy.
    std::memcpy(static_cast<void *>(&in), &source, sizeof in);
    if (const HRESULT hr = VariantChangeType(&result, &in, 0, vt); FAILED(hr)) return hr;
  }
  // The result no longer depends on the source here, so converting a value in place works.
  PropVariantClear(dest);
  // Moves the result's string into dest together with its ownership, so result is not cleared
  // afterwards.
  std::memcpy(static_cast<void *>(dest), &result, sizeof *dest);
  return S_OK;
}

namespace {

// An array's elements, zeroed. Byte arrays carry whole encoded frames: large
// ones are mapped apart from the heap, as Windows' heap maps large blocks.
void *array_data(std::size_t bytes) {
  // The allocator reports failure by throwing; it becomes null here so that no exception leaves
  // the C-style array functions.
  try {
    void *data = zp::platform::mapped_memory::allocate(bytes);
    std::memset(data, 0, bytes);
    return data;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// The size must be the one given at allocation, which is why ArrayBlock records it.
void free_array_data(void *data, std::size_t bytes) { zp::platform::mapped_memory::deallocate(data, bytes); }

}  // namespace

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count) {
  if (injected_failure("SafeArrayCreateVector")) return nullptr;
  const ULONG size = element_size(vt);
  if (size == 0) return nullptr;
  // An empty array still gets room for one element, so pvData is never null on success, while its
  // bound records the true count of 0.
  const std::size_t elements = count == 0 ? 1 : count;  // ULONG * ULONG: no overflow in 64 bits
  // Zeroed memory also starts the lock count at 0.
  auto *block = static_cast<ArrayBlock *>(std::calloc(1, sizeof(ArrayBlock)));
  void *data = nullptr;
  if (block != nullptr) data = array_data(elements * size);
  // Covers failure of either allocation; freeing a null block does nothing.
  if (data == nullptr) {
    std::free(block);
    return nullptr;
  }
  block->vt = vt;
  block->data_bytes = elements * size;
  SAFEARRAY &a = block->array;
  a.cDims = 1;
  a.fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0) | (vt == VT_UNKNOWN ? FADF_UNKNOWN : 0) |
                (vt == VT_VARIANT ? FADF_VARIANT : 0);
  a.cbElements = size;
  a.pvData = data;
  a.rgsabound[0] = {count, lower_bound};
  return &a;
}

HRESULT SafeArrayDestroy(SAFEARRAY *array) {
  if (array == nullptr) return S_OK;
  // Someone may still hold the pointer from SafeArrayAccessData. The array stays whole and the
  // caller can destroy it after unlocking.
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  // Slots that were never filled are still zero, meaning null pointers or VT_EMPTY, and releasing
  // those does nothing.
  const ULONG count = array->rgsabound[0].cElements;
  if (array->fFeatures & FADF_BSTR) {
    for (ULONG i = 0; i < count; ++i) SysFreeString(static_cast<BSTR *>(array->pvData)[i]);
  } else if (array->fFeatures & FADF_UNKNOWN) {
    for (ULONG i = 0; i < count; ++i) {
      if (auto *u = static_cast<IUnknown **>(array->pvData)[i]) u->Release();
    }
  } else if (array->fFeatures & FADF_VARIANT) {
    for (ULONG i = 0; i < count; ++i) VariantClear(static_cast<VARIANT *>(array->pvData) + i);
  }
  // The data goes first because its size is read from the block that the next line frees.
  free_array_data(array->pvData, block_of(array)->data_bytes);
  std::free(block_of(array));
  return S_OK;
}

// What value points to depends on the type: for strings and interfaces it is the BSTR or interface
// pointer itself, for the rest the address of the element. The array stores its own copy or
// reference, so the caller keeps what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY *array, const LONG *indices, void *value) {
  if (array == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND &bound = array->rgsabound[0];
  // Subtracted in 64 bits, as two LONGs far apart could overflow. With a lower bound of 1, index 3
  // gives offset 2, the third element.
  const LONGLONG index = static_cast<LONGLONG>(indices[0]) - bound.lLbound;
  if (index < 0 || index >= static_cast<LONGLONG>(bound.cElements)) return DISP_E_BADINDEX;
  void *slot = static_cast<BYTE *>(array->pvData) + static_cast<std::size_t>(index) * array->cbElements;
  if (array->fFeatures & FADF_VARIANT) {
    // The element keeps its old value when the copy fails.
    VARIANT copy;
    VariantInit(&copy);
    if (const HRESULT hr = VariantCopy(&copy, static_cast<const VARIANT *>(value)); FAILED(hr)) return hr;
    VariantClear(static_cast<VARIANT *>(slot));
    *static_cast<VARIANT *>(slot) = copy;
  } else if (array->fFeatures & FADF_BSTR) {
    const auto text = static_cast<BSTR>(value);
    BSTR copy = SysAllocStringLen(text, SysStringLen(text));
    if (copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*static_cast<BSTR *>(slot));
    *static_cast<BSTR *>(slot) = copy;
  } else if (array->fFeatures & FADF_UNKNOWN) {
    auto *unknown = static_cast<IUnknown *>(value);
    // The new reference is taken before the old one is dropped, so storing the same object again
    // cannot destroy it.
    unknown->AddRef();
    if (auto *old = *static_cast<IUnknown **>(slot)) old->Release();
    *static_cast<IUnknown **>(slot) = unknown;
  } else {
    std::memcpy(slot, value, array->cbElements);
  }
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY *array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks >= 65535) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY *array) {
  if (array == nullptr) return E_INVALIDARG;
  // An unlock without a matching lock is refused, so the count cannot fall below zero.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// A successful call leaves the array locked until SafeArrayUnaccessData, and SafeArrayDestroy
// refuses it meanwhile. On failure no lock is held.
HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  if (const HRESULT hr = SafeArrayLock(array); FAILED(hr)) return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *array) { return SafeArrayUnlock(array); }

HRESULT SafeArrayGetLBound(SAFEARRAY *array, UINT dimension, LONG *bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // Dimensions are numbered from 1, and these arrays have just one.
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY *array, UINT dimension, LONG *bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // The bound is inclusive: 5 elements from 0 give 4. An empty array gives one less than its lower
  // bound, so a loop from lower to upper runs zero times.
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound + static_cast<LONG>(array->rgsabound[0].cElements) - 1;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = block_of(array)->vt;
  return S_OK;
}

HRESULT CreateErrorInfo(ICreateErrorInfo **info) {
  if (auto code = injected_status("CreateErrorInfo")) return static_cast<HRESULT>(*code);
  if (info == nullptr) return E_INVALIDARG;
  // The new object's initial reference passes to the caller, who must release it.
  auto *object = new (std::nothrow) ErrorInfo;
  *info = object;
  return object == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo *info) {
  // The reference is added before the old one is released, so setting the current object again
  // keeps it alive. Null just clears the thread's error.
  if (info != nullptr) info->AddRef();
  IErrorInfo *old = t_error_info.info;
  t_error_info.info = info;
  // Released after the swap, so the slot already holds the new value if this destroys the old
  // object.
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo **info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = t_error_info.info;
  // The slot's reference moves to the caller without an AddRef. Reading therefore clears the
  // error, and a second call returns S_FALSE with null.
  t_error_info.info = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}
