/*
 * Implements attribute storage calls as templates over one store of GUID keys and PROPVARIANT
 * values, guarded by the store's mutex. A getter looks its key up under the lock, checks the
 * stored type where the call is typed, and copies the value out before the lock ends, because the
 * pointer found belongs to the store. A typed setter wraps its argument in a temporary PROPVARIANT
 * and hands it to the same set call that SetItem uses. Compare and CopyAllItems reach the other
 * object only through IMFAttributes, so it may be of another class.
 */
#pragma once
// The attribute methods, for every interface that derives IMFAttributes.
#include <cstring>
#include <string_view>

#include "mf/object.h"

namespace zp::platform::mf {

// Supplies the template header, return type and class name, so a definition below starts at its
// method name. It is undefined again at the end because this is a header.
#define ZP_ATTR template <typename Base> HRESULT AttributesImpl<Base>

// PropVariantCopy makes a deep copy, so strings, blobs and GUIDs get their own memory and the
// caller must release the result with PropVariantClear.
ZP_ATTR::GetItem(REFGUID key, PROPVARIANT *value) {
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = m_store.find(key);
  if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
  // A null value only asks whether the item exists.
  return value == nullptr ? S_OK : PropVariantCopy(value, item);
}

ZP_ATTR::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE *type) {
  if (type == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = m_store.find(key);
  // The cast below needs no table, as the MF_ATTRIBUTE_TYPE values are the VARTYPE ones:
  // MF_ATTRIBUTE_UINT32 equals VT_UI4.
  if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
  *type = static_cast<MF_ATTRIBUTE_TYPE>(item->vt);
  return S_OK;
}

// A missing key is an answer, not an error: the call succeeds with FALSE.
ZP_ATTR::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL *result) {
  if (result == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = m_store.find(key);
  *result = item != nullptr && values_equal(*item, value) ? TRUE : FALSE;
  return S_OK;
}

// Builds the five match types from two one-way tests, ours against theirs and theirs against ours.
// The outcome goes to *result; the HRESULT reports only bad arguments or a failing GetCount.
ZP_ATTR::Compare(IMFAttributes *theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL *result) {
  if (theirs == nullptr || result == nullptr) return E_POINTER;
  // The enum values are consecutive, so this range check leaves the switch below without a value
  // it does not handle.
  if (match < MF_ATTRIBUTES_MATCH_OUR_ITEMS || match > MF_ATTRIBUTES_MATCH_SMALLER) return E_INVALIDARG;
  std::lock_guard lock(m_store.mutex);
  UINT32 their_count = 0;
  if (const HRESULT hr = theirs->GetCount(&their_count); FAILED(hr)) return hr;
  const auto our_count = static_cast<UINT32>(m_store.items.size());
  // Whether every item of ours is in theirs, equal.
  auto ours_in_theirs = [&](bool only_shared) {
    for (const auto &[key, value] : m_store.items) {
      PROPVARIANT other;
      PropVariantInit(&other);
      // Whatever the reason for the failure, the item counts as absent from theirs.
      if (FAILED(theirs->GetItem(key, &other))) {
        // Keys they lack are skipped for the intersection, so two sets without a common key match.
        if (only_shared) continue;
        return false;
      }
      const bool equal = values_equal(value, other);
      // Cleared before the verdict is used, since the early return would otherwise leak the copy
      // that GetItem made.
      PropVariantClear(&other);
      if (!equal) return false;
    }
    return true;
  };
  // Whether every item of theirs is in ours, equal.
  auto theirs_in_ours = [&] {
    for (UINT32 i = 0; i < their_count; ++i) {
      GUID key;
      PROPVARIANT other;
      PropVariantInit(&other);
      // The count was read earlier. If their store has shrunk since, the index fails and the
      // answer is no match.
      if (FAILED(theirs->GetItemByIndex(i, &key, &other))) return false;
      const PROPVARIANT *mine = m_store.find(key);
      const bool equal = mine != nullptr && values_equal(*mine, other);
      PropVariantClear(&other);
      if (!equal) return false;
    }
    return true;
  };
  bool same = false;
  switch (match) {
    case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
      same = ours_in_theirs(false);
      break;
    case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
      same = theirs_in_ours();
      break;
    case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
      // With equal counts one direction is enough: if both have 3 items and our 3 are all found in
      // theirs, they have no extra one.
      same = our_count == their_count && ours_in_theirs(false);
      break;
    case MF_ATTRIBUTES_MATCH_INTERSECTION:
      same = ours_in_theirs(true);
      break;
    case MF_ATTRIBUTES_MATCH_SMALLER:
      // The smaller set is looked up in the larger. With 2 of ours and 5 of theirs only our 2 are
      // tested; on a tie ours are.
      same = our_count <= their_count ? ours_in_theirs(false) : theirs_in_ours();
      break;
  }
  *result = same ? TRUE : FALSE;
  return S_OK;
}

namespace detail {
// The item of `key` when it has type vt: S_OK, MF_E_ATTRIBUTENOTFOUND or
// MF_E_INVALIDTYPE.
inline HRESULT typed(AttributeStore &store, REFGUID key, VARTYPE vt, const PROPVARIANT **item) {
  *item = store.find(key);
  if (*item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
  // The type must match exactly and nothing is converted: a VT_UI4 item read through GetUINT64
  // gives MF_E_INVALIDTYPE. The pointer handed back refers into the store, so the caller must hold
  // the lock for as long as it uses it.
  return (*item)->vt == vt ? S_OK : MF_E_INVALIDTYPE;
}
}  // namespace detail

// Body of the fixed-size getters. It relies on parameters named key and value, and leaves *value
// untouched when the lookup fails.
#define ZP_GET_TYPED(vt_, field_)                                                    \
  if (value == nullptr) return E_POINTER;                                            \
  std::lock_guard lock(m_store.mutex);                                               \
  const PROPVARIANT *item = nullptr;                                                 \
  if (const HRESULT hr = detail::typed(m_store, key, vt_, &item); FAILED(hr)) return hr; \
  *value = item->field_;                                                             \
  return S_OK;

ZP_ATTR::GetUINT32(REFGUID key, UINT32 *value) { ZP_GET_TYPED(VT_UI4, ulVal) }
ZP_ATTR::GetUINT64(REFGUID key, UINT64 *value) { ZP_GET_TYPED(VT_UI8, uhVal) }
ZP_ATTR::GetDouble(REFGUID key, double *value) { ZP_GET_TYPED(VT_R8, dblVal) }
// The item holds a pointer to its GUID. Indexing it with [0] makes the macro copy the GUID itself
// instead of a pointer into the store.
ZP_ATTR::GetGUID(REFGUID key, GUID *value) { ZP_GET_TYPED(VT_CLSID, puuid[0]) }
#undef ZP_GET_TYPED

// The length is in characters without the terminator: "abc" gives 3, and GetString then needs a
// size of 4.
ZP_ATTR::GetStringLength(REFGUID key, UINT32 *length) {
  if (length == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_LPWSTR, &item); FAILED(hr)) return hr;
  *length = static_cast<UINT32>(std::u16string_view(item->pwszVal).size());
  return S_OK;
}

ZP_ATTR::GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32 *length) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_LPWSTR, &item); FAILED(hr)) return hr;
  const std::u16string_view text(item->pwszVal);
  // Written before the size check, so a caller whose buffer is too small still learns the length.
  // For a text of 5 characters, size 5 fails with *length set to 5 and size 6 succeeds.
  if (length != nullptr) *length = static_cast<UINT32>(text.size());
  if (size < text.size() + 1) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(value, text.data(), text.size() * sizeof(WCHAR));
  value[text.size()] = 0;
  return S_OK;
}

// The copy comes from CoTaskMemAlloc and belongs to the caller, who frees it with CoTaskMemFree.
// On failure *value is null once the arguments are accepted.
ZP_ATTR::GetAllocatedString(REFGUID key, LPWSTR *value, UINT32 *length) {
  if (value == nullptr || length == nullptr) return E_POINTER;
  *value = nullptr;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_LPWSTR, &item); FAILED(hr)) return hr;
  const std::u16string_view text(item->pwszVal);
  auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  *value = copy;
  *length = static_cast<UINT32>(text.size());
  return S_OK;
}

ZP_ATTR::GetBlobSize(REFGUID key, UINT32 *size) {
  if (size == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  // A blob is stored as a counted vector of bytes, hence the combined type.
  if (const HRESULT hr = detail::typed(m_store, key, VT_VECTOR | VT_UI1, &item); FAILED(hr)) return hr;
  *size = item->caub.cElems;
  return S_OK;
}

ZP_ATTR::GetBlob(REFGUID key, UINT8 *buffer, UINT32 size, UINT32 *blob_size) {
  if (buffer == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_VECTOR | VT_UI1, &item); FAILED(hr)) return hr;
  if (blob_size != nullptr) *blob_size = item->caub.cElems;
  // Unlike a string, a blob has no terminator, so a buffer of exactly cElems bytes is enough.
  if (size < item->caub.cElems) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  // An empty blob may have a null pElems, which memcpy must not be given even for zero bytes.
  if (item->caub.cElems > 0) std::memcpy(buffer, item->caub.pElems, item->caub.cElems);
  return S_OK;
}

ZP_ATTR::GetAllocatedBlob(REFGUID key, UINT8 **buffer, UINT32 *size) {
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  *buffer = nullptr;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_VECTOR | VT_UI1, &item); FAILED(hr)) return hr;
  // Ownership passes to the caller, as with GetAllocatedString.
  auto *copy = static_cast<UINT8 *>(CoTaskMemAlloc(item->caub.cElems));
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (item->caub.cElems > 0) std::memcpy(copy, item->caub.pElems, item->caub.cElems);
  *buffer = copy;
  *size = item->caub.cElems;
  return S_OK;
}

ZP_ATTR::GetUnknown(REFGUID key, REFIID riid, LPVOID *object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  std::lock_guard lock(m_store.mutex);
  const PROPVARIANT *item = nullptr;
  if (const HRESULT hr = detail::typed(m_store, key, VT_UNKNOWN, &item); FAILED(hr)) return hr;
  // SetUnknown accepts null, so an item can have the right type and still hold no object to query.
  if (item->punkVal == nullptr) return E_NOINTERFACE;
  // QueryInterface takes the caller's reference while the lock still keeps the item from being
  // replaced or deleted.
  return item->punkVal->QueryInterface(riid, object);
}

ZP_ATTR::SetItem(REFGUID key, REFPROPVARIANT value) {
  std::lock_guard lock(m_store.mutex);
  return m_store.set(key, value);
}

ZP_ATTR::DeleteItem(REFGUID key) {
  std::lock_guard lock(m_store.mutex);
  return m_store.erase(key);
}

ZP_ATTR::DeleteAllItems() {
  std::lock_guard lock(m_store.mutex);
  m_store.clear();
  return S_OK;
}

// The temporary only borrows the caller's pointer. It must not go to PropVariantClear, which would
// free or release what the caller owns.
#define ZP_SET(vt_, field_, expr_)  \
  PROPVARIANT v;                    \
  PropVariantInit(&v);              \
  v.vt = vt_;                       \
  v.field_ = expr_;                 \
  std::lock_guard lock(m_store.mutex); \
  return m_store.set(key, v);

ZP_ATTR::SetUINT32(REFGUID key, UINT32 value) { ZP_SET(VT_UI4, ulVal, value) }
ZP_ATTR::SetUINT64(REFGUID key, UINT64 value) { ZP_SET(VT_UI8, uhVal, value) }
ZP_ATTR::SetDouble(REFGUID key, double value) { ZP_SET(VT_R8, dblVal, value) }
// The field wants a non-const pointer; the cast only satisfies its type.
ZP_ATTR::SetGUID(REFGUID key, REFGUID value) { ZP_SET(VT_CLSID, puuid, const_cast<GUID *>(&value)) }
ZP_ATTR::SetString(REFGUID key, LPCWSTR value) {
  // Null is refused for strings, while SetUnknown stores it.
  if (value == nullptr) return E_POINTER;
  ZP_SET(VT_LPWSTR, pwszVal, const_cast<LPWSTR>(value))
}
ZP_ATTR::SetUnknown(REFGUID key, IUnknown *value) { ZP_SET(VT_UNKNOWN, punkVal, value) }
#undef ZP_SET

ZP_ATTR::SetBlob(REFGUID key, const UINT8 *buffer, UINT32 size) {
  // A null buffer is fine with size 0 and makes an empty blob.
  if (buffer == nullptr && size > 0) return E_POINTER;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_VECTOR | VT_UI1;
  v.caub.cElems = size;
  v.caub.pElems = const_cast<UINT8 *>(buffer);
  std::lock_guard lock(m_store.mutex);
  return m_store.set(key, v);
}

// The mutex stays held after the return, so calls from other threads wait until UnlockStore. Each
// LockStore needs its own UnlockStore on the same thread.
ZP_ATTR::LockStore() {
  m_store.mutex.lock();
  return S_OK;
}

ZP_ATTR::UnlockStore() {
  m_store.mutex.unlock();
  return S_OK;
}

ZP_ATTR::GetCount(UINT32 *count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  *count = static_cast<UINT32>(m_store.items.size());
  return S_OK;
}

// Indexes follow the order of the items vector and run from 0 to count - 1. One is good only while
// the store is unchanged, since another thread may add or delete between two calls.
ZP_ATTR::GetItemByIndex(UINT32 index, GUID *key, PROPVARIANT *value) {
  if (key == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  if (index >= m_store.items.size()) return E_INVALIDARG;
  *key = m_store.items[index].first;
  // With a null value only the key is returned.
  return value == nullptr ? S_OK : PropVariantCopy(value, &m_store.items[index].second);
}

ZP_ATTR::CopyAllItems(IMFAttributes *dest) {
  if (dest == nullptr) return E_POINTER;
  std::lock_guard lock(m_store.mutex);
  // As on Windows, the destination loses what it held before.
  if (const HRESULT hr = dest->DeleteAllItems(); FAILED(hr)) return hr;
  for (const auto &[key, value] : m_store.items) {
    // The first failure ends the copy, leaving the destination with the items set so far.
    if (const HRESULT hr = dest->SetItem(key, value); FAILED(hr)) return hr;
  }
  return S_OK;
}

#undef ZP_ATTR

}  // namespace zp::platform::mf
