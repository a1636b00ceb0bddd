/*
 * Stands in for an encoder's settings interface so a test can compare what was set, and in which
 * order, with a list it expects. SetValue does the work, steered by two public fields the test
 * fills in beforehand: one refuses single properties, the other fails every call. The support
 * queries always agree, and the remaining methods return E_NOTIMPL.
 */
#pragma once
// A recording ICodecAPI: every SetValue in order, with its type and value;
// chosen properties can be refused.
#include <vector>

#include "win/com/implements.h"
#include "win/com/oleauto.h"
#include "win/mf/mftransform.h"

struct RecordingCodecApi : implements<RecordingCodecApi, ICodecAPI> {
  struct Set {
    GUID property;
    VARTYPE vt;
    ULONG value;  // VT_BOOL as 0xFFFF / 0
    bool operator==(const Set &) const = default;
  };
  HRESULT IsSupported(const GUID *) override { return S_OK; }
  HRESULT IsModifiable(const GUID *) override { return S_OK; }
  HRESULT GetParameterRange(const GUID *, VARIANT *, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID *, VARIANT **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID *, VARIANT *) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID *api, VARIANT *value) override {
    // Refusals are looked up before the general answer, and both return before anything is stored,
    // so sets lists accepted calls only.
    for (const GUID &refused : refuse) {
      if (refused == *api) return E_INVALIDARG;
    }
    if (FAILED(answer)) return answer;
    // VARIANT_TRUE is -1 in a 16-bit field; going through USHORT gives 0xFFFF rather than a
    // sign-extended 0xFFFFFFFF. Other types are read through ulVal.
    sets.push_back({*api, value->vt,
                    value->vt == VT_BOOL ? static_cast<ULONG>(static_cast<USHORT>(value->boolVal)) : value->ulVal});
    return S_OK;
  }
  HRESULT RegisterForEvent(const GUID *, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT UnregisterForEvent(const GUID *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT SetValueWithNotify(const GUID *, VARIANT *, GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT SetAllDefaultsWithNotify(GUID **, ULONG *) override { return E_NOTIMPL; }
  HRESULT GetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream *) override { return E_NOTIMPL; }
  HRESULT SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) override { return E_NOTIMPL; }

  std::vector<Set> sets;
  std::vector<GUID> refuse;
  // Only a failure code has an effect; with a success code such as S_FALSE the call is still
  // recorded and returns S_OK.
  HRESULT answer = S_OK;
};
