#pragma once
// implements<D, I...>: IUnknown for a class D implementing the interfaces
// I... (IUnknown is the first one), with an atomic reference count; the
// object deletes itself at 0.
#include <atomic>
#include <new>
#include <utility>

#include "win/com/unknown.h"

template <typename D, typename First, typename... Rest>
class implements : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == uuid_of<First>()) {
      *object = static_cast<First *>(this);
    } else {
      ((*object == nullptr && iid == uuid_of<Rest>() ? (*object = static_cast<Rest *>(this), 0) : 0), ...);
    }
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

 protected:
  implements() = default;
  virtual ~implements() = default;

 private:
  std::atomic<ULONG> m_references{1};
};

// A new D with one reference held by the caller; null when memory is short.
template <typename D, typename... Args>
D *zp_make(Args &&...args) {
  return new (std::nothrow) D(std::forward<Args>(args)...);
}
