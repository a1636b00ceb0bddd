#pragma once
// The codec-API values of the engine's encoder transforms: ICodecAPI
// (CEncoderTransformCodecApiT) stores them, the encoder bodies read them when
// they configure the encoder, on every input sample (a forced key frame) and
// on MEEncodingParameters. Every access happens under the transform's object
// lock; the store itself has none.
#include <optional>
#include <unordered_map>

#include "win/atl/atlbase.h"
#include "win/com/oleauto.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

// GetValue of a property that was never set (or was removed).
inline constexpr HRESULT VFW_E_CODECAPI_NO_CURRENT_VALUE = static_cast<HRESULT>(0x80040314);

// The four 32-bit words of a GUID combined by exclusive or.
struct CCodecApiKeyHash {
  std::size_t operator()(const GUID &key) const noexcept;
};

class CCodecApiStore {
 public:
  CCodecApiStore() = default;
  CCodecApiStore(const CCodecApiStore &) = delete;
  CCodecApiStore &operator=(const CCodecApiStore &) = delete;
  ~CCodecApiStore();

  // The ICodecAPI slots. GetValue: E_INVALIDARG for a null api, E_POINTER
  // for a null value; an unknown api leaves the value VT_EMPTY.
  HRESULT GetValue(const GUID *api, VARIANT *value) const;
  // A copy of value replaces the stored one; a null value removes the api.
  HRESULT SetValue(const GUID *api, const VARIANT *value);

  // The bodies' reads; failures are thrown.
  // The stored value copied into value (a failed copy marks it VT_ERROR with
  // the code before the throw); false when nothing is stored.
  bool LookupValue(REFGUID api, VARIANT &value) const;
  // Present and VT_UI4 or convertible to it: value set, true. Otherwise the
  // optional stays as it was and the answer is false.
  bool LookupUInt32(REFGUID api, std::optional<UINT32> *value = nullptr) const;
  // Stores VT_UI4 number under api.
  void SetUInt32(REFGUID api, UINT32 number);

  std::size_t GetCount() const { return m_values.size(); }

 private:
  std::unordered_map<GUID, VARIANT, CCodecApiKeyHash> m_values;
};

// ICodecAPI of an encoder transform T over its store, under T's object lock.
// T provides CLock, GetCriticalSection() and CodecApiStore().
template <typename T>
class CEncoderTransformCodecApiT : public ICodecAPI {
 public:
  HRESULT IsSupported(const GUID *) override { return S_FALSE; }
  HRESULT IsModifiable(const GUID *) override { return S_FALSE; }
  HRESULT GetParameterRange(const GUID *, VARIANT *, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID *, VARIANT **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID *api, VARIANT *value) override {
    if (api == nullptr) return E_INVALIDARG;
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    typename T::CLock lock(Owner()->GetCriticalSection());
    return Owner()->CodecApiStore().GetValue(api, value);
  }
  HRESULT SetValue(const GUID *api, VARIANT *value) override {
    if (api == nullptr) return E_INVALIDARG;
    typename T::CLock lock(Owner()->GetCriticalSection());
    return Owner()->CodecApiStore().SetValue(api, value);
  }
  HRESULT RegisterForEvent(const GUID *, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT UnregisterForEvent(const GUID *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT SetValueWithNotify(const GUID *, VARIANT *, GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaultsWithNotify(GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) override { return E_NOTIMPL; }

 protected:
  CEncoderTransformCodecApiT() = default;
  ~CEncoderTransformCodecApiT() = default;

 private:
  T *Owner() { return static_cast<T *>(this); }
};

}  // namespace DesktopCapture
