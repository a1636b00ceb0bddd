#pragma once
// References to engine objects that implement several interfaces: their
// AddRef and Release are ambiguous on the class itself, so such a class
// names its identity with GetIdentity(); a class with one reference count
// in plain sight (an interface, a CComObject) is used directly.
#include "win/com/unknown.h"

namespace DesktopCapture::MF {

template <typename T>
IUnknown *IdentityOf(T *object) {
  if constexpr (requires { object->GetIdentity(); }) {
    return object->GetIdentity();
  } else {
    return static_cast<IUnknown *>(object);
  }
}

template <typename T>
void AddRefObject(T *object) {
  if (object != nullptr) IdentityOf(object)->AddRef();
}

template <typename T>
void ReleaseObject(T *object) {
  if (object != nullptr) IdentityOf(object)->Release();
}

}  // namespace DesktopCapture::MF
