/*
 * Lets a COM object answer attribute calls itself while a separate store keeps the values. A call
 * takes the object's lock, checks the store pointer and hands back the store's own HRESULT. The
 * lock is borrowed from the object and the store is held by a reference; both are private, so a
 * derived class works with the store through the protected accessors. A store has to be set before
 * attribute calls can succeed.
 */
#pragma once
// MF::Private::CAttributesT: the 30 IMFAttributes slots of an object
// (Interface: IMFAttributes or one derived from it, such as IMFActivate),
// each forwarding to an inner attribute store under the object's lock,
// E_NOINTERFACE while there is no store. The object hands over its lock at
// construction and sets the store (usually MFCreateAttributes in its final
// construction).
#include "DesktopCapture/MfCriticalSectionTraits.h"
#include "win/atl/atlbase.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture::MF::Private {

template <typename Interface, typename Traits>
class CAttributesT : public Interface {
 public:
  using CriticalSection = typename Traits::CriticalSection;

// Expands to a whole method body. The guard outlives the forwarded call, so another thread cannot
// swap the store through SetAttributeStore halfway. The critical section is recursive, so a thread
// already holding the object's lock may call these methods too. Without a store the out parameters
// stay untouched.
#define ZP_FORWARD(call)                        \
  {                                             \
    CLockGuard<CriticalSection> lock(*m_lock);  \
    if (!m_attributes) return E_NOINTERFACE;    \
    return m_attributes->call;                  \
  }
  // Arguments pass through unchecked, so a null pointer or an absent key gets whatever answer the
  // store gives.
  HRESULT GetItem(REFGUID key, PROPVARIANT *value) override ZP_FORWARD(GetItem(key, value))
  HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE *type) override ZP_FORWARD(GetItemType(key, type))
  HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL *result) override
      ZP_FORWARD(CompareItem(key, value, result))
  HRESULT Compare(IMFAttributes *theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL *result) override
      ZP_FORWARD(Compare(theirs, match, result))
  HRESULT GetUINT32(REFGUID key, UINT32 *value) override ZP_FORWARD(GetUINT32(key, value))
  HRESULT GetUINT64(REFGUID key, UINT64 *value) override ZP_FORWARD(GetUINT64(key, value))
  HRESULT GetDouble(REFGUID key, double *value) override ZP_FORWARD(GetDouble(key, value))
  HRESULT GetGUID(REFGUID key, GUID *value) override ZP_FORWARD(GetGUID(key, value))
  HRESULT GetStringLength(REFGUID key, UINT32 *length) override ZP_FORWARD(GetStringLength(key, length))
  HRESULT GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32 *length) override
      ZP_FORWARD(GetString(key, value, size, length))
  HRESULT GetAllocatedString(REFGUID key, LPWSTR *value, UINT32 *length) override
      ZP_FORWARD(GetAllocatedString(key, value, length))
  HRESULT GetBlobSize(REFGUID key, UINT32 *size) override ZP_FORWARD(GetBlobSize(key, size))
  HRESULT GetBlob(REFGUID key, UINT8 *buffer, UINT32 size, UINT32 *blob_size) override
      ZP_FORWARD(GetBlob(key, buffer, size, blob_size))
  HRESULT GetAllocatedBlob(REFGUID key, UINT8 **buffer, UINT32 *size) override
      ZP_FORWARD(GetAllocatedBlob(key, buffer, size))
  HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID *object) override ZP_FORWARD(GetUnknown(key, riid, object))
  HRESULT SetItem(REFGUID key, REFPROPVARIANT value) override ZP_FORWARD(SetItem(key, value))
  HRESULT DeleteItem(REFGUID key) override ZP_FORWARD(DeleteItem(key))
  HRESULT DeleteAllItems() override ZP_FORWARD(DeleteAllItems())
  HRESULT SetUINT32(REFGUID key, UINT32 value) override ZP_FORWARD(SetUINT32(key, value))
  HRESULT SetUINT64(REFGUID key, UINT64 value) override ZP_FORWARD(SetUINT64(key, value))
  HRESULT SetDouble(REFGUID key, double value) override ZP_FORWARD(SetDouble(key, value))
  HRESULT SetGUID(REFGUID key, REFGUID value) override ZP_FORWARD(SetGUID(key, value))
  HRESULT SetString(REFGUID key, LPCWSTR value) override ZP_FORWARD(SetString(key, value))
  HRESULT SetBlob(REFGUID key, const UINT8 *buffer, UINT32 size) override ZP_FORWARD(SetBlob(key, buffer, size))
  HRESULT SetUnknown(REFGUID key, IUnknown *value) override ZP_FORWARD(SetUnknown(key, value))
  HRESULT LockStore() override ZP_FORWARD(LockStore())
  HRESULT UnlockStore() override ZP_FORWARD(UnlockStore())
  HRESULT GetCount(UINT32 *count) override ZP_FORWARD(GetCount(count))
  HRESULT GetItemByIndex(UINT32 index, GUID *key, PROPVARIANT *value) override
      ZP_FORWARD(GetItemByIndex(index, key, value))
  HRESULT CopyAllItems(IMFAttributes *dest) override ZP_FORWARD(CopyAllItems(dest))
#undef ZP_FORWARD

 protected:
  // Keeps only the address and locks nothing here; the lock must outlive the last attribute call.
  explicit CAttributesT(CriticalSection *lock) : m_lock(lock) {}
  // Protected, so outside code cannot delete the object through this base.
  ~CAttributesT() = default;

  // Replaces the store (a reference taken on the new one).
  void SetAttributeStore(IMFAttributes *attributes) {
    // The old store is released while the lock is held. Passing null brings back the E_NOINTERFACE
    // answers.
    CLockGuard<CriticalSection> lock(*m_lock);
    m_attributes = attributes;
  }
  // Takes neither the lock nor a reference: the pointer is good only while nobody replaces the
  // store.
  IMFAttributes *GetAttributeStore() const { return m_attributes; }

 private:
  // Borrowed and never checked for null before it is locked.
  CriticalSection *m_lock;
  // Null until the first SetAttributeStore.
  CComPtr<IMFAttributes> m_attributes;
};

}  // namespace DesktopCapture::MF::Private
