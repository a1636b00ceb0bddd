/*
 * A chained hash table that owns deep copies of the VARIANTs put into it. SetValue copies the
 * incoming value, then replaces the entry Find returns or prepends a new one, and may trigger a
 * rehash. The readers look up through Find, the typed ones by way of Convert, which coerces the
 * stored value into a caller's VARIANT without changing the entry. No lock is taken here, so
 * callers must serialise changes against other use.
 */
#include "DesktopCapture/PropertyMap.h"

#include <new>
#include <utility>

namespace DesktopCapture {
namespace {

constexpr std::size_t kInitialBins = 17;
constexpr double kOptimalLoad = 0.75;
constexpr double kHighLoad = 2.25;
constexpr std::size_t kPrimes[] = {17,    23,    29,    37,    41,     53,     67,     83,     103,    131,
                                   163,   211,   257,   331,   409,    521,    647,    821,    1031,   1291,
                                   1627,  2053,  2591,  3251,  4099,   5167,   6521,   8209,   10331,  13007,
                                   16411, 20663, 26017, 32771, 41299,  52021,  65537,  82571,  104033, 131101};

// Takes the first prime that is at least count / 0.75: 39 entries want 52 bins and get 53. Past
// the end of the ladder the largest prime is returned, so the load is then no longer bounded.
std::size_t PickBinCount(std::size_t count) {
  const double wanted = static_cast<double>(count) / kOptimalLoad;
  for (std::size_t prime : kPrimes) {
    if (static_cast<double>(prime) >= wanted) return prime;
  }
  return kPrimes[std::size(kPrimes) - 1];
}

void CheckName(const WCHAR *name) {
  if (name == nullptr) AtlThrow(E_FAIL);
}

}  // namespace

CPropertyMap::CPropertyMap() : bins_(kInitialBins) {}

CPropertyMap::~CPropertyMap() { RemoveAll(); }

// Unsigned arithmetic wraps on long names. For "ab" the hash is 97 * 33 + 98 = 3299, which is bin
// 1 of 17. Changing the formula changes the order ForEach reports.
ULONG CPropertyMap::Hash(const WCHAR *name) {
  ULONG h = 0;
  for (const WCHAR *c = name; *c != 0; ++c) h = h * 33 + static_cast<ULONG>(*c);
  return h;
}

// Needs a non-null name; the public methods run CheckName first.
const CPropertyMap::Entry *CPropertyMap::Find(const WCHAR *name) const {
  const std::u16string_view wanted(name);
  for (const Entry *e = bins_[Hash(name) % bins_.size()].get(); e != nullptr; e = e->next.get()) {
    if (std::u16string_view(e->name.GetString(), static_cast<std::size_t>(e->name.GetLength())) == wanted) return e;
  }
  return nullptr;
}

void CPropertyMap::SetValue(const WCHAR *name, const VARIANT &value) {
  CheckName(name);
  VARIANT copy;
  VariantInit(&copy);
  // Copying before the lookup means a failure changes nothing, and lets `value` refer to the very
  // entry being replaced.
  const HRESULT hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) AtlThrow(hr);
  if (auto *existing = const_cast<Entry *>(Find(name))) {
    VariantClear(&existing->value);
    // A plain struct assignment: the entry takes over what `copy` owns, so `copy` must not be
    // cleared afterwards.
    existing->value = copy;
    return;
  }
  auto entry = std::unique_ptr<Entry>(new (std::nothrow) Entry{CStringW(name), copy, nullptr});
  if (!entry) {
    VariantClear(&copy);
    AtlThrow(E_OUTOFMEMORY);
  }
  auto &bin = bins_[Hash(name) % bins_.size()];
  entry->next = std::move(bin);
  bin = std::move(entry);
  ++count_;
  // With 17 bins the limit is 38.25, so the 39th entry causes the first growth, to 53 bins.
  if (static_cast<double>(count_) > kHighLoad * static_cast<double>(bins_.size())) Rehash(PickBinCount(count_));
}

void CPropertyMap::Rehash(std::size_t bins) {
  std::vector<std::unique_ptr<Entry>> old = std::move(bins_);
  bins_ = std::vector<std::unique_ptr<Entry>>(bins);
  // Each old bin is moved newest-last, so entries that share a new bin keep
  // their relative order.
  std::vector<std::unique_ptr<Entry>> chain;
  for (auto &head : old) {
    chain.clear();
    for (auto e = std::move(head); e;) {
      auto next = std::move(e->next);
      chain.push_back(std::move(e));
      e = std::move(next);
    }
    // Prepending reverses a chain, so it is walked from its oldest end: C, B, A goes in as A, B, C
    // and reads C, B, A again. Where old bins merge, entries of the higher old bin come first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto &bin = bins_[Hash((*it)->name) % bins_.size()];
      (*it)->next = std::move(bin);
      bin = std::move(*it);
    }
  }
}

void CPropertyMap::RemoveAll() {
  for (auto &head : bins_) {
    for (auto e = std::move(head); e;) {
      // Destroying an Entry does not free what its VARIANT owns, so each value is cleared by hand.
      VariantClear(&e->value);
      e = std::move(e->next);
    }
  }
  bins_ = std::vector<std::unique_ptr<Entry>>(kInitialBins);
  count_ = 0;
}

void CPropertyMap::ForEach(const std::function<void(const CStringW &, const VARIANT &)> &visit) const {
  for (const auto &head : bins_) {
    for (const Entry *e = head.get(); e != nullptr; e = e->next.get()) visit(e->name, e->value);
  }
}

bool CPropertyMap::GetValue(const WCHAR *name, VARIANT *value) const {
  CheckName(name);
  const Entry *e = Find(name);
  if (e == nullptr) return false;
  // VariantCopy clears its destination first, so `value` must arrive as an initialised VARIANT.
  const HRESULT hr = VariantCopy(value, &e->value);
  if (FAILED(hr)) {
    value->vt = VT_ERROR;
    value->scode = hr;
    AtlThrow(hr);
  }
  return true;
}

// Overwrites `out` without clearing it, so callers pass a fresh VARIANT and own the result.
// GetString needs a CComVariant to free the BSTR; the numeric readers hold nothing to free.
bool CPropertyMap::Convert(const WCHAR *name, VARTYPE type, VARIANT *out) const {
  CheckName(name);
  const Entry *e = Find(name);
  if (e == nullptr) return false;
  VariantInit(out);
  const HRESULT hr = VariantChangeType(out, &e->value, 0, type);
  if (FAILED(hr)) AtlThrow(hr);
  return true;
}

bool CPropertyMap::GetInt32(const WCHAR *name, LONG *value) const {
  VARIANT v;
  if (!Convert(name, VT_I4, &v)) return false;
  *value = v.lVal;
  return true;
}

bool CPropertyMap::GetVideoTimeScaleFactor(double *value) const {
  VARIANT v;
  if (!Convert(u"VideoTimeScaleFactor", VT_R8, &v)) return false;
  *value = v.dblVal;
  return true;
}

bool CPropertyMap::GetString(const WCHAR *name, CStringW *value) const {
  // Checked outside the try block, so a null name still throws while a failed conversion becomes
  // false.
  CheckName(name);
  CComVariant v;
  try {
    if (!Convert(name, VT_BSTR, &v)) return false;
  } catch (const CAtlException &) {
    return false;
  }
  *value = CStringW(v.bstrVal != nullptr ? v.bstrVal : u"");
  return true;
}

// Only absence gives the default; a value that cannot be converted still throws from GetInt32.
LONG CPropertyMap::GetInt32OrDefault(const WCHAR *name, LONG default_value) const {
  LONG value = 0;
  return GetInt32(name, &value) ? value : default_value;
}

}  // namespace DesktopCapture
