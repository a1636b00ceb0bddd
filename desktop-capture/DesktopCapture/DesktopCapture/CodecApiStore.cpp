/*
 * Keeps encoder properties in a map from GUID to VARIANT, where each stored VARIANT is a copy that
 * the store owns and clears. SetValue is the one way in, also for SetUInt32, while the reads hand
 * out copies or a converted number. A failed conversion in LookupUInt32 looks the same to the
 * caller as a missing value.
 */
#include "DesktopCapture/CodecApiStore.h"

#include <cstring>

namespace DesktopCapture {

std::size_t CCodecApiKeyHash::operator()(const GUID &key) const noexcept {
  std::uint32_t words[4];
  static_assert(sizeof(words) == sizeof(GUID));
  std::memcpy(words, &key, sizeof(words));
  return words[0] ^ words[1] ^ words[2] ^ words[3];
}

CCodecApiStore::~CCodecApiStore() {
  for (auto &entry : m_values) (void)VariantClear(&entry.second);
}

HRESULT CCodecApiStore::GetValue(const GUID *api, VARIANT *value) const {
  if (api == nullptr) return E_INVALIDARG;
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  const auto found = m_values.find(*api);
  if (found == m_values.end()) return VFW_E_CODECAPI_NO_CURRENT_VALUE;
  return VariantCopy(value, &found->second);
}

HRESULT CCodecApiStore::SetValue(const GUID *api, const VARIANT *value) {
  if (api == nullptr) return E_INVALIDARG;
  if (value == nullptr) {
    if (const auto found = m_values.find(*api); found != m_values.end()) {
      (void)VariantClear(&found->second);
      m_values.erase(found);
    }
    return S_OK;
  }
  VARIANT copy;
  VariantInit(&copy);
  // The copy is made before the map is touched, so a failure here leaves the old value in place.
  if (const HRESULT hr = VariantCopy(&copy, value); FAILED(hr)) return hr;
  try {
    // The map takes over whatever copy holds, strings and references included, so copy is not
    // cleared after success; only a failed insertion leaves that to the handler below.
    auto [at, inserted] = m_values.try_emplace(*api, copy);
    if (!inserted) {
      (void)VariantClear(&at->second);
      at->second = copy;
    }
  } catch (const std::bad_alloc &) {
    (void)VariantClear(&copy);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool CCodecApiStore::LookupValue(REFGUID api, VARIANT &value) const {
  const auto found = m_values.find(api);
  if (found == m_values.end()) return false;
  // VariantCopy clears its destination first, so value must already be an initialised VARIANT.
  if (const HRESULT hr = VariantCopy(&value, &found->second); FAILED(hr)) {
    value.vt = VT_ERROR;
    value.scode = hr;
    AtlThrow(hr);
  }
  return true;
}

bool CCodecApiStore::LookupUInt32(REFGUID api, std::optional<UINT32> *value) const {
  const auto found = m_values.find(api);
  if (found == m_values.end()) return false;
  if (found->second.vt == VT_UI4) {
    if (value != nullptr) *value = static_cast<UINT32>(found->second.ulVal);
    return true;
  }
  VARIANT converted;
  VariantInit(&converted);
  // The conversion goes into a temporary: a stored string "12" reads as 12 and stays a string.
  if (FAILED(VariantChangeType(&converted, &found->second, 0, VT_UI4))) return false;
  if (value != nullptr) *value = static_cast<UINT32>(converted.ulVal);
  (void)VariantClear(&converted);
  return true;
}

void CCodecApiStore::SetUInt32(REFGUID api, UINT32 number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = number;
  if (const HRESULT hr = SetValue(&api, &value); FAILED(hr)) AtlThrow(hr);
}

}  // namespace DesktopCapture
