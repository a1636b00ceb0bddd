#pragma once
// CPropertyMap: the engine's property bag, names (exact, case-sensitive) to
// VARIANT values. The pipeline's texts list the entries in the bag's
// iteration order, so the layout is fixed: bins visited in ascending order,
// bin = (h = h * 33 + c over the name's UTF-16 units, from 0) mod bin count,
// 17 bins at first; inside a bin the newest entry comes first. The bins grow
// when the entries exceed 2.25 per bin, to the smallest size of a fixed
// prime ladder that keeps the load at or below 0.75.
#include <functional>
#include <memory>
#include <vector>

#include "win/atl/atlbase.h"
#include "win/atl/atlstr.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

class CPropertyMap {
 public:
  CPropertyMap();
  ~CPropertyMap();
  CPropertyMap(const CPropertyMap &) = delete;
  CPropertyMap &operator=(const CPropertyMap &) = delete;

  // Inserts or replaces (VariantCopy); a failed copy is thrown and leaves the
  // map as it was.
  void SetValue(const WCHAR *name, const VARIANT &value);
  // Values cleared, names released, back to 17 bins.
  void RemoveAll();
  std::size_t GetCount() const { return count_; }
  // Every entry in iteration order.
  void ForEach(const std::function<void(const CStringW &name, const VARIANT &value)> &visit) const;

  // The readers: a null name throws E_FAIL; an absent name gives false.
  // A copy into `value` that fails leaves it VT_ERROR with the HRESULT, and
  // throws it.
  bool GetValue(const WCHAR *name, VARIANT *value) const;
  // Converted to VT_I4 (VariantChangeType, flags 0); a failed conversion is
  // thrown.
  bool GetInt32(const WCHAR *name, LONG *value) const;
  bool GetVideoTimeScaleFactor(double *value) const;
  // Converted to VT_BSTR; false also when it does not convert.
  bool GetString(const WCHAR *name, CStringW *value) const;
  // The VT_I4 value, or the default when the name is absent.
  LONG GetInt32OrDefault(const WCHAR *name, LONG default_value) const;

  std::size_t GetBinCount() const { return bins_.size(); }

 private:
  struct Entry {
    CStringW name;
    VARIANT value;
    std::unique_ptr<Entry> next;
  };
  static ULONG Hash(const WCHAR *name);
  const Entry *Find(const WCHAR *name) const;
  bool Convert(const WCHAR *name, VARTYPE type, VARIANT *out) const;
  void Rehash(std::size_t bins);

  std::vector<std::unique_ptr<Entry>> bins_;
  std::size_t count_ = 0;
};

}  // namespace DesktopCapture
