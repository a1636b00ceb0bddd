// The _NewEnum of the engine's COM collections: the items gathered one by one,
// then an IEnumVARIANT that holds its own copy of them.
#pragma once

#include <vector>

#include "DesktopCapture/ComResult.h"
#include "win/atl/atlcom.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

class CCollectionEnumerator {
 public:
  CCollectionEnumerator() = default;
  CCollectionEnumerator(const CCollectionEnumerator &) = delete;
  CCollectionEnumerator &operator=(const CCollectionEnumerator &) = delete;
  // The gathered references go however the scope is left; the enumerator
  // made from them keeps copies.
  ~CCollectionEnumerator() {
    for (auto &item : m_items) VariantClear(&item);
  }

  // Adds a reference of its own to the item.
  void Add(IDispatch *item) {
    VARIANT slot;
    VariantInit(&slot);
    m_items.push_back(slot);  // may raise; nothing is held yet
    m_items.back().vt = VT_DISPATCH;
    m_items.back().pdispVal = item;
    item->AddRef();
  }

  // The enumerator over the items in the order added.
  void Make(IUnknown **enumerator) {
    using Enum = CComEnum<IEnumVARIANT, &IEnumVARIANT::iid, VARIANT, _Copy<VARIANT>>;
    CComObject<Enum> *made = nullptr;
    CheckResult(CComObject<Enum>::CreateInstance(&made));
    CComPtr<IEnumVARIANT> holder(made);
    CheckResult(made->Init(m_items.data(), m_items.data() + m_items.size()));
    *enumerator = holder.Detach();
  }

 private:
  std::vector<VARIANT> m_items;
};

}  // namespace DesktopCapture
