// The attribute store and MFCreateAttributes.
#include <cstring>

#include "base/fault.h"
#include "mf/object.h"

namespace zp::platform::mf {

AttributeStore::~AttributeStore() { clear(); }

// Searches in order and returns a pointer into items, good only until an entry is added or
// removed.
PROPVARIANT *AttributeStore::find(REFGUID key) {
  for (auto &[k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Keeps one entry per key and stores its own copy of the value. Types outside the list are refused
// before anything changes.
HRESULT AttributeStore::set(REFGUID key, const PROPVARIANT &value) {
  switch (value.vt) {
    case VT_UI4:
    case VT_UI8:
    case VT_R8:
    case VT_CLSID:
    case VT_LPWSTR:
    case VT_VECTOR | VT_UI1:
    case VT_UNKNOWN:
      break;
    default:
      return MF_E_INVALIDTYPE;
  }
  if ((value.vt == VT_CLSID && value.puuid == nullptr) || (value.vt == VT_LPWSTR && value.pwszVal == nullptr)) {
    return E_POINTER;
  }
  PROPVARIANT copy;
  PropVariantInit(&copy);
  // Copying comes before the old value is cleared, so a failed copy leaves the store as it was.
  // After success the entry owns what copy holds, so copy is not cleared.
  if (const HRESULT hr = PropVariantCopy(&copy, &value); FAILED(hr)) return hr;
  if (PROPVARIANT *old = find(key)) {
    PropVariantClear(old);
    *old = copy;
  } else {
    items.emplace_back(key, copy);
  }
  return S_OK;
}

HRESULT AttributeStore::erase(REFGUID key) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->first == key) {
      PropVariantClear(&it->second);
      items.erase(it);
      return S_OK;
    }
  }
  // Windows answers S_OK for a key it does not hold.
  return S_OK;
}

// Each value is cleared by hand first, since dropping the entries alone would not free their
// strings or release their interfaces.
void AttributeStore::clear() {
  for (auto &item : items) PropVariantClear(&item.second);
  items.clear();
}

// Types must match before values count: a VT_UI4 of 5 differs from a VT_UI8 of 5. Null strings and
// GUID pointers equal nothing, and interfaces compare by pointer.
bool values_equal(const PROPVARIANT &a, const PROPVARIANT &b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_UI4:
      return a.ulVal == b.ulVal;
    case VT_UI8:
      return a.uhVal == b.uhVal;
    case VT_R8:
      return a.dblVal == b.dblVal;
    case VT_CLSID:
      return a.puuid != nullptr && b.puuid != nullptr && *a.puuid == *b.puuid;
    case VT_LPWSTR:
      return a.pwszVal != nullptr && b.pwszVal != nullptr &&
             std::u16string_view(a.pwszVal) == std::u16string_view(b.pwszVal);
    case VT_VECTOR | VT_UI1:
      return a.caub.cElems == b.caub.cElems &&
             (a.caub.cElems == 0 || std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0);
    case VT_UNKNOWN:
      return a.punkVal == b.punkVal;
    default:
      return false;
  }
}

// An empty result means no failure is armed and the caller should carry on.
std::optional<HRESULT> armed_failure(std::string_view function) {
  if (auto code = injected_status(function)) return static_cast<HRESULT>(*code);
  return std::nullopt;
}

namespace {

class Attributes final : public ComObject<Attributes, AttributesImpl<IMFAttributes>> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes>(iid) ? static_cast<IMFAttributes *>(this) : nullptr;
  }
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

// The second parameter, an initial size, is not used because the store grows as needed.
HRESULT MFCreateAttributes(IMFAttributes **attributes, UINT32) {
  if (auto hr = armed_failure("MFCreateAttributes")) return *hr;
  return make_into<Attributes>(attributes);
}
