#pragma once
// Object pools for the engine's short-lived per-frame objects. An item is
// an ordinary reference-counted engine object whose Release, when only its
// pool still holds it, resets the item, marks it free and tells the pool.
// The strategy decides what an acquirer does when no item is free:
//   CDynamicPoolStrategy         creates one more item (never blocks);
//   CStaticPoolStrategy          waits until an item comes back;
//   CSetEventStaticPoolStrategy  as static, but every return sets the pool's
//                                event, which its owner waits on itself
//                                (taking items with TryAcquire).
// Lock order: the pool's lock before an item's; an item's return path takes
// no pool lock. A pool and its items hold each other until the owner calls
// ReleaseItemResources.
#include "DesktopCapture/Module.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlcom.h"
#include "win/kernel32/synch.h"

namespace DesktopCapture {

// IUnknown only: E_INVALIDARG for a null object, E_POINTER for a null out
// pointer, E_NOINTERFACE (out pointer cleared) for any other IID.
HRESULT QueryInterfaceUnknownOnly(IUnknown *object, REFIID iid, void **out);

struct IPool : IUnknown {
  // Called by an item after it reset itself and cleared its in-use flag;
  // never blocks.
  virtual void NotifyItemReturned(IUnknown *item) = 0;

 protected:
  ~IPool() = default;
};

struct CDynamicPoolStrategy {
  static constexpr bool kGrows = true;
  static constexpr bool kAlwaysSetEvent = false;
};
struct CStaticPoolStrategy {
  static constexpr bool kGrows = false;
  static constexpr bool kAlwaysSetEvent = false;
};
struct CSetEventStaticPoolStrategy {
  static constexpr bool kGrows = false;
  static constexpr bool kAlwaysSetEvent = true;
};

// The base of every pooled item type Item (which derives from it and from
// its own interfaces, and is made as CComObject<Item>). Item may define
// `void ResetPoolItem()`, run on return with no lock held.
template <typename Item>
class CPoolItemT : public CComObjectRootEx<CComMultiThreadModelNoCS> {
 public:
  // A new detached item: reference count 0, no pool, not in use. Item
  // types whose construction can fail give their own.
  static HRESULT CreateInstance(CComObject<Item> **out) {
    GetModule();  // CComObject counts the item in the module
    return CComObject<Item>::CreateInstance(out);
  }

  // What CComObject<Item>::Release calls: at 1 the item goes back to its
  // pool; at 0 CComObject destroys it.
  ULONG InternalRelease() {
    using Root = CComObjectRootEx<CComMultiThreadModelNoCS>;
    // The release that would leave one reference (the pool's) keeps its own
    // until the return is over: the pool's teardown may drop the pool's
    // reference at any moment, and the item must outlive this path. Any
    // other release just counts down.
    for (;;) {
      const LONG count = InterlockedCompareExchange(&this->m_dwRef, 0, 0);
      if (count == 2) break;
      if (InterlockedCompareExchange(&this->m_dwRef, count - 1, count) == count) return static_cast<ULONG>(count - 1);
    }
    AcquireSRWLockShared(&m_item_lock);
    IPool *pool = m_pool;
    if (pool != nullptr) pool->AddRef();
    ReleaseSRWLockShared(&m_item_lock);
    if (pool == nullptr) return Root::InternalRelease();  // detached: nothing else happens
    // The reset may let go of the last hold on whatever owns the pool, whose
    // teardown releases the pool's items, this one included.
    static_cast<Item *>(this)->ResetPoolItem();
    AcquireSRWLockExclusive(&m_item_lock);
    m_in_use = 0;
    ReleaseSRWLockExclusive(&m_item_lock);
    pool->NotifyItemReturned(static_cast<IUnknown *>(static_cast<Item *>(this)));
    const ULONG left = Root::InternalRelease();  // 0: the pool dropped the item meanwhile
    pool->Release();
    return left;
  }

  void ResetPoolItem() {}

  // Used by the pool only.
  void AttachToPool(IPool *pool) {
    if (pool != nullptr) pool->AddRef();
    AcquireSRWLockExclusive(&m_item_lock);
    IPool *old = m_pool;
    m_pool = pool;
    m_in_use = 0;
    ReleaseSRWLockExclusive(&m_item_lock);
    if (old != nullptr) old->Release();
  }
  void DetachFromPool() {
    AcquireSRWLockExclusive(&m_item_lock);
    IPool *old = m_pool;
    m_pool = nullptr;
    ReleaseSRWLockExclusive(&m_item_lock);
    if (old != nullptr) old->Release();
  }
  bool TryMarkInUse() {
    AcquireSRWLockExclusive(&m_item_lock);
    const bool taken = m_in_use == 0;
    if (taken) m_in_use = 1;
    ReleaseSRWLockExclusive(&m_item_lock);
    return taken;
  }
  void MarkInUse() {
    AcquireSRWLockExclusive(&m_item_lock);
    m_in_use = 1;
    ReleaseSRWLockExclusive(&m_item_lock);
  }
  bool InUse() {
    AcquireSRWLockShared(&m_item_lock);
    const bool in_use = m_in_use != 0;
    ReleaseSRWLockShared(&m_item_lock);
    return in_use;
  }

 protected:
  ~CPoolItemT() {
    if (m_pool != nullptr) m_pool->Release();
  }

 private:
  SRWLOCK m_item_lock = SRWLOCK_INIT;
  IPool *m_pool = nullptr;
  LONG m_in_use = 0;
};

template <typename Item, typename Strategy>
class CPoolT : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IPool {
 public:
  using ItemObject = CComObject<Item>;

  // A new empty pool (no items, no event, reference count 0); the creator
  // takes the first reference and calls Initialize before anything else.
  static HRESULT CreateInstance(CComObject<CPoolT> **out) {
    GetModule();  // CComObject counts the pool in the module
    return CComObject<CPoolT>::CreateInstance(out);
  }

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(static_cast<IPool *>(this)), iid, out);
  }

  // The event and the initial items; throws the last error's HRESULT when
  // the event cannot be made, an item's failure unchanged, E_OUTOFMEMORY
  // when the array cannot grow (items made so far stay in the pool).
  void Initialize(std::size_t count) {
    AcquireSRWLockExclusive(&m_pool_lock);
    try {
      m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (m_event == nullptr) AtlThrowLastWin32();
      InterlockedExchange(&m_waiting, 0);
      m_items.SetCount(m_items.GetCount(), static_cast<int>(count));
      for (std::size_t i = 0; i < count; ++i) Append();
    } catch (...) {
      ReleaseSRWLockExclusive(&m_pool_lock);
      throw;
    }
    ReleaseSRWLockExclusive(&m_pool_lock);
  }

  // Hands out the earliest-made free item. A dynamic pool makes one when
  // none is free (or throws); a static pool waits for a return, and gives
  // false only when that wait fails.
  bool Acquire(CComPtr<ItemObject> &out) {
    for (;;) {
      if (Scan(out)) return true;
      if (InterlockedIncrement(&m_waiting) == 1 && Scan(out)) {
        // The only acquirer in the slow path looks once more: an item may
        // have come back in between.
        InterlockedDecrement(&m_waiting);
        return true;
      }
      if constexpr (Strategy::kGrows) {
        InterlockedDecrement(&m_waiting);
        Grow(out);
        return true;
      } else {
        const DWORD wait = WaitForSingleObject(m_event, INFINITE);
        InterlockedDecrement(&m_waiting);
        if (wait != WAIT_OBJECT_0) return false;
        if (Scan(out)) {
          // One set of the auto-reset event releases one waiter even when
          // several items came back; pass the wake on while others wait.
          if (InterlockedCompareExchange(&m_waiting, 0, 0) != 0) SetEvent(m_event);
          return true;
        }
      }
    }
  }

  // One scan: never makes an item, never waits.
  bool TryAcquire(CComPtr<ItemObject> &out) { return Scan(out); }

  HANDLE ItemReturnedEvent() const { return m_event; }

  void NotifyItemReturned(IUnknown *) override {
    if (Strategy::kAlwaysSetEvent || InterlockedCompareExchange(&m_waiting, 0, 0) != 0) SetEvent(m_event);
  }

  // Detaches and releases every item: items nobody holds are destroyed now,
  // items still handed out when their last user lets go, without a reset.
  void ReleaseItemResources() {
    CComPtr<IPool> keep(this);
    AcquireSRWLockExclusive(&m_pool_lock);
    for (std::size_t i = 0; i < m_items.GetCount(); ++i) m_items[i]->DetachFromPool();
    CAtlArray<CComPtr<ItemObject>> items;
    std::swap(items, m_items);
    m_items.RemoveAll();
    ReleaseSRWLockExclusive(&m_pool_lock);
    // The items go after the lock: a destructor may be long.
    items.RemoveAll();
  }

  // The pool's items in pool order, each with a new reference.
  void CopyItems(CAtlArray<CComPtr<ItemObject>> &out) {
    AcquireSRWLockShared(&m_pool_lock);
    out.RemoveAll();
    try {
      for (std::size_t i = 0; i < m_items.GetCount(); ++i) out.Add(m_items[i]);
    } catch (...) {
      ReleaseSRWLockShared(&m_pool_lock);
      throw;
    }
    ReleaseSRWLockShared(&m_pool_lock);
  }

  // For tests.
  std::size_t ItemCount() {
    AcquireSRWLockShared(&m_pool_lock);
    const std::size_t count = m_items.GetCount();
    ReleaseSRWLockShared(&m_pool_lock);
    return count;
  }
  LONG WaitingCount() { return InterlockedCompareExchange(&m_waiting, 0, 0); }
  int GrowBy() const { return m_items.GetGrowBy(); }

 protected:
  CPoolT() = default;
  ~CPoolT() {
    if (m_event != nullptr) CloseHandle(m_event);
  }

 private:
  // Makes one item, points it at the pool and appends it; the array holds
  // its only reference (count 1: free in the pool). Called under the pool
  // lock held exclusively.
  ItemObject *Append() {
    ItemObject *item = nullptr;
    if (const HRESULT hr = Item::CreateInstance(&item); FAILED(hr)) AtlThrow(hr);
    item->AttachToPool(this);
    try {
      m_items.Add();
    } catch (...) {
      item->AddRef();
      item->Release();  // count 0: destroyed, giving the pool back
      throw;
    }
    item->AddRef();
    m_items[m_items.GetCount() - 1].Attach(item);
    return item;
  }

  bool Scan(CComPtr<ItemObject> &out) {
    AcquireSRWLockShared(&m_pool_lock);
    for (std::size_t i = 0; i < m_items.GetCount(); ++i) {
      if (m_items[i]->TryMarkInUse()) {
        out = m_items[i];
        ReleaseSRWLockShared(&m_pool_lock);
        return true;
      }
    }
    ReleaseSRWLockShared(&m_pool_lock);
    return false;
  }

  void Grow(CComPtr<ItemObject> &out) {
    AcquireSRWLockExclusive(&m_pool_lock);
    try {
      ItemObject *item = Append();
      item->MarkInUse();
      out = item;
    } catch (...) {
      ReleaseSRWLockExclusive(&m_pool_lock);
      throw;
    }
    ReleaseSRWLockExclusive(&m_pool_lock);
  }

  SRWLOCK m_pool_lock = SRWLOCK_INIT;
  CAtlArray<CComPtr<ItemObject>> m_items;
  HANDLE m_event = nullptr;
  LONG m_waiting = 0;
};

}  // namespace DesktopCapture
