#pragma once
// What every Media Foundation object of the stand-in shares: a reference
// holder, a COM base with an atomic count, and the attribute store.
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "win/mf/mfapi.h"

namespace zp::platform::mf {

// An owning interface pointer.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes a reference the caller already holds.
  static Ref adopt(T *p) {
    Ref r;
    r.m_p = p;
    return r;
  }
  // Adds a reference of its own.
  explicit Ref(T *p) : m_p(p) {
    if (m_p != nullptr) m_p->AddRef();
  }
  Ref(const Ref &o) : Ref(o.m_p) {}
  Ref(Ref &&o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  Ref &operator=(Ref o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (T *p = std::exchange(m_p, nullptr)) p->Release();
  }
  T *get() const { return m_p; }
  T *operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Hands the reference to an out parameter.
  T *detach() { return std::exchange(m_p, nullptr); }
  T **put() {
    reset();
    return &m_p;
  }
  // The reference as an out parameter of type U (a base of T).
  template <typename U>
  void copy_to(U **out) const {
    if (m_p != nullptr) m_p->AddRef();
    *out = m_p;
  }

 private:
  T *m_p = nullptr;
};

template <typename T>
Ref<T> query(IUnknown *object) {
  Ref<T> r;
  if (object != nullptr) object->QueryInterface(uuid_of<T>(), reinterpret_cast<void **>(r.put()));
  return r;
}

// IUnknown for D over its interface bases; D answers find_interface(iid)
// with the pointer for an IID or nullptr.
template <typename D, typename... Bases>
class ComObject : public Bases... {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = static_cast<D *>(this)->find_interface(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete static_cast<D *>(this);
    return left;
  }
  ComObject() = default;
  ComObject(const ComObject &) = delete;
  ComObject &operator=(const ComObject &) = delete;
  virtual ~ComObject() = default;

 protected:
  std::atomic<ULONG> m_references{1};
};

// True when iid names I or one of the interfaces listed after it.
template <typename... Is>
bool is_one_of(REFIID iid) {
  return iid == IID_IUnknown || ((iid == uuid_of<Is>()) || ...);
}

// Creates D and hands its first reference to `out`; E_POINTER for a null
// out, E_OUTOFMEMORY when memory is short.
template <typename D, typename I, typename... Args>
HRESULT make_into(I **out, Args &&...args) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  D *object = new (std::nothrow) D(std::forward<Args>(args)...);
  if (object == nullptr) return E_OUTOFMEMORY;
  *out = static_cast<I *>(object);
  return S_OK;
}

// ---- the attribute store ----

// Items in insertion order; one recursive lock, which LockStore holds until
// UnlockStore.
class AttributeStore {
 public:
  AttributeStore() = default;
  AttributeStore(const AttributeStore &) = delete;
  AttributeStore &operator=(const AttributeStore &) = delete;
  ~AttributeStore();

  std::recursive_mutex mutex;
  std::vector<std::pair<GUID, PROPVARIANT>> items;

  PROPVARIANT *find(REFGUID key);
  // A copy of the value (MF_E_INVALIDTYPE for a type a store cannot hold).
  HRESULT set(REFGUID key, const PROPVARIANT &value);
  HRESULT erase(REFGUID key);
  void clear();
};

// Whether two stored values are equal: same type and content; interfaces by
// identity.
bool values_equal(const PROPVARIANT &a, const PROPVARIANT &b);

// IMFAttributes' thirty methods for an interface Base derived from it.
template <typename Base>
class AttributesImpl : public Base {
 public:
  HRESULT GetItem(REFGUID key, PROPVARIANT *value) override;
  HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE *type) override;
  HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL *result) override;
  HRESULT Compare(IMFAttributes *theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL *result) override;
  HRESULT GetUINT32(REFGUID key, UINT32 *value) override;
  HRESULT GetUINT64(REFGUID key, UINT64 *value) override;
  HRESULT GetDouble(REFGUID key, double *value) override;
  HRESULT GetGUID(REFGUID key, GUID *value) override;
  HRESULT GetStringLength(REFGUID key, UINT32 *length) override;
  HRESULT GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32 *length) override;
  HRESULT GetAllocatedString(REFGUID key, LPWSTR *value, UINT32 *length) override;
  HRESULT GetBlobSize(REFGUID key, UINT32 *size) override;
  HRESULT GetBlob(REFGUID key, UINT8 *buffer, UINT32 size, UINT32 *blob_size) override;
  HRESULT GetAllocatedBlob(REFGUID key, UINT8 **buffer, UINT32 *size) override;
  HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID *object) override;
  HRESULT SetItem(REFGUID key, REFPROPVARIANT value) override;
  HRESULT DeleteItem(REFGUID key) override;
  HRESULT DeleteAllItems() override;
  HRESULT SetUINT32(REFGUID key, UINT32 value) override;
  HRESULT SetUINT64(REFGUID key, UINT64 value) override;
  HRESULT SetDouble(REFGUID key, double value) override;
  HRESULT SetGUID(REFGUID key, REFGUID value) override;
  HRESULT SetString(REFGUID key, LPCWSTR value) override;
  HRESULT SetBlob(REFGUID key, const UINT8 *buffer, UINT32 size) override;
  HRESULT SetUnknown(REFGUID key, IUnknown *value) override;
  HRESULT LockStore() override;
  HRESULT UnlockStore() override;
  HRESULT GetCount(UINT32 *count) override;
  HRESULT GetItemByIndex(UINT32 index, GUID *key, PROPVARIANT *value) override;
  HRESULT CopyAllItems(IMFAttributes *dest) override;

 protected:
  AttributesImpl() = default;
  ~AttributesImpl() = default;
  AttributeStore m_store;
};

// The platform's run state, for the work-queue calls: S_OK while started,
// else MF_E_PLATFORM_NOT_INITIALIZED (never started) or MF_E_SHUTDOWN.
HRESULT platform_state();

// A failure armed with sim::fail_call for an HRESULT function.
std::optional<HRESULT> armed_failure(std::string_view function);

}  // namespace zp::platform::mf

#include "mf/attributes_impl.h"
