#pragma once
// Audio inputs: every active render endpoint (captured through its output
// loopback) and, when asked for, the audio capture devices Media Foundation
// lists. CAudioInputs is the collection, listed at its first query and kept
// until the include flag changes; CAudioInput one entry, a snapshot.
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfobjects.h"
#include "win/mmdeviceapi.h"

namespace DesktopCapture {

struct IAudioInput : IDispatch {
  static constexpr IID iid = IID_IAudioInput;
  virtual HRESULT get_Identifier(BSTR *text) = 0;
  virtual HRESULT get_Name(BSTR *text) = 0;
  virtual HRESULT get_IsDefaultOutput(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_IsOutput(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_IsDefaultInput(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_IsDefaultCommunicationsInput(VARIANT_BOOL *value) = 0;

 protected:
  ~IAudioInput() = default;
};

struct IAudioInputEx : IUnknown {
  static constexpr IID iid = IID_IAudioInputEx;
  virtual HRESULT GetFriendlyName(BSTR *text) = 0;
  virtual HRESULT CreateMediaSource(IUnknown **source) = 0;

 protected:
  ~IAudioInputEx() = default;
};

struct IAudioInputs : IDispatch {
  static constexpr IID iid = IID_IAudioInputs;
  virtual HRESULT get__NewEnum(IUnknown **enumerator) = 0;
  virtual HRESULT get_Item(VARIANT index, IAudioInput **input) = 0;
  virtual HRESULT get_Count(LONG *count) = 0;
  virtual HRESULT get_IncludeCaptureDevices(VARIANT_BOOL *include) = 0;
  virtual HRESULT put_IncludeCaptureDevices(VARIANT_BOOL include) = 0;

 protected:
  ~IAudioInputs() = default;
};

// A render endpoint's name that is not a VT_LPWSTR.
inline constexpr HRESULT kEndpointNameNotText = static_cast<HRESULT>(0xA7650572);

struct CAudioInputRecord {
  // Creates the input's media source: a loopback activation for a render
  // endpoint, Media Foundation's for a capture device.
  CComPtr<IUnknown> activation;
  CComPtr<IMMDevice> endpoint;  // render endpoints only
  CStringW identifier;          // endpoint id or symbolic link
  CStringW name;
  bool is_default_input = false;
  bool is_default_communications_input = false;
  bool is_output = false;
  bool is_default_output = false;
};

struct CAudioEndpointEntry {
  CComPtr<IMMDevice> endpoint;
  CStringW identifier;
  CStringW name;
  bool is_default = false;
};

class CAudioInput : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                    public IDispatchImpl<IAudioInput, &IID_IAudioInput>,
                    public IProvideClassInfo2Impl<&CLSID_AudioInput, nullptr>,
                    public CSimpleSupportErrorInfoT<CAudioInput, IAudioInput>,
                    public IAudioInputEx,
                    public IServiceProvider {
 public:
  static HRESULT CreateInstance(const CAudioInputRecord &record, CComObject<CAudioInput> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_Identifier(BSTR *text) override;
  HRESULT get_Name(BSTR *text) override;
  HRESULT get_IsDefaultOutput(VARIANT_BOOL *value) override;
  HRESULT get_IsOutput(VARIANT_BOOL *value) override;
  HRESULT get_IsDefaultInput(VARIANT_BOOL *value) override;
  HRESULT get_IsDefaultCommunicationsInput(VARIANT_BOOL *value) override;
  HRESULT GetFriendlyName(BSTR *text) override;
  HRESULT CreateMediaSource(IUnknown **source) override;
  HRESULT QueryService(REFGUID service, REFIID iid, void **object) override;

 protected:
  CAudioInput() = default;
  ~CAudioInput();

 private:
  CComAutoCriticalSection m_lock;
  HRESULT m_startup = E_PENDING;
  CAudioInputRecord m_record;
};

class CAudioInputs : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                     public IDispatchImpl<IAudioInputs, &IID_IAudioInputs>,
                     public IProvideClassInfo2Impl<&CLSID_AudioInputs, nullptr>,
                     public CSimpleSupportErrorInfoT<CAudioInputs, IAudioInputs> {
 public:
  // A new collection with the media platform started (its failure is
  // returned); nothing is listed before the first query.
  static HRESULT CreateInstance(CComObject<CAudioInputs> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get__NewEnum(IUnknown **enumerator) override;
  HRESULT get_Item(VARIANT index, IAudioInput **input) override;
  HRESULT get_Count(LONG *count) override;
  HRESULT get_IncludeCaptureDevices(VARIANT_BOOL *include) override;
  HRESULT put_IncludeCaptureDevices(VARIANT_BOOL include) override;

  // The active render endpoints; an endpoint that cannot be read is left out.
  static void EnumerateEndpoints(CAtlList<CAudioEndpointEntry> &entries);

 protected:
  CAudioInputs() = default;
  ~CAudioInputs();

 private:
  void Update();
  void BringUpToDate();

  CComAutoCriticalSection m_lock;
  HRESULT m_startup = E_PENDING;
  HMODULE m_mfplat = nullptr;
  bool m_include_capture_devices = false;
  bool m_up_to_date = false;
  CAtlList<CAudioInputRecord> m_inputs;
};

}  // namespace DesktopCapture
