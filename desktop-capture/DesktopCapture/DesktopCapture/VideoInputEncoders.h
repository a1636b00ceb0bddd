#pragma once
// The encoders a video input can use: the engine's own hardware encoders on
// its adapter and on the other adapters, the hardware transforms Media
// Foundation lists per adapter, and the system's software H.264 encoder.
// Discovery fills an enumeration context once and turns it into an ordered
// list of entries; the collection, encoder, mode and codec data variant
// objects show that list to callers.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/VideoInputs.h"
#include "win/atl/atlcom.h"
#include "win/d3d/d3d11.h"
#include "win/d3d/dxgi.h"
#include "win/kernel32/synch.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

struct IVideoInputEncoder;
struct IVideoInputEncoderMode;

struct GuidLess {
  bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
// Media type attributes of a codec data variant.
using CAttributeMap = std::map<GUID, PROPVARIANT, GuidLess>;
struct IVideoInputEncoderCodecDataVariant;

struct IVideoInputEncoders : IDispatch {
  static constexpr IID iid = IID_IVideoInputEncoders;
  virtual HRESULT get__NewEnum(IUnknown **enumerator) = 0;
  virtual HRESULT get_Item(VARIANT index, IVideoInputEncoder **encoder) = 0;
  virtual HRESULT get_Count(LONG *count) = 0;
  virtual HRESULT get_VideoInput(IVideoInput **input) = 0;
  virtual HRESULT ProbeCrossAdapter() = 0;
  virtual HRESULT FindEncoder(BSTR class_identifier, BSTR instance_identifier, IVideoInputEncoder **encoder) = 0;
  virtual HRESULT get_IncludeEnumeratedTransforms(VARIANT_BOOL *include) = 0;
  virtual HRESULT put_IncludeEnumeratedTransforms(VARIANT_BOOL include) = 0;
  virtual HRESULT get_ExcludeHevc(VARIANT_BOOL *exclude) = 0;
  virtual HRESULT put_ExcludeHevc(VARIANT_BOOL exclude) = 0;

 protected:
  ~IVideoInputEncoders() = default;
};

struct IVideoInputEncoder : IDispatch {
  static constexpr IID iid = IID_IVideoInputEncoder;
  virtual HRESULT get_VideoInput(IVideoInput **input) = 0;
  virtual HRESULT get_IsSoftware(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_IsEngineEncoder(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_IsCrossAdapter(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_FriendlyName(BSTR *text) = 0;
  virtual HRESULT get_DisplayName(BSTR *text) = 0;
  virtual HRESULT get_VendorId(ULONG *vendor) = 0;
  virtual HRESULT get_ClassIdentifier(BSTR *text) = 0;
  virtual HRESULT get_EncoderAdapterIdentifier(BSTR *text) = 0;
  virtual HRESULT get_EncoderInstanceIdentifier(BSTR *text) = 0;
  virtual HRESULT get_EncoderAdapterDescription(BSTR *text) = 0;
  virtual HRESULT ProbeCrossAdapter() = 0;
  virtual HRESULT get_CrossAdapterMode(ULONG *mode) = 0;
  virtual HRESULT get_IsEnumeratedTransform(VARIANT_BOOL *value) = 0;
  virtual HRESULT get_OutputSubtype(BSTR *text) = 0;
  virtual HRESULT get_ProbeIdentifier(ULONG *identifier) = 0;
  virtual HRESULT CreateMode(IVideoInputEncoderMode **mode) = 0;
  virtual HRESULT GetCodecDataVariants(IUnknown *mode, VARIANT *variants) = 0;

 protected:
  ~IVideoInputEncoder() = default;
};

struct IVideoInputEncoderMode : IDispatch {
  static constexpr IID iid = IID_IVideoInputEncoderMode;
  virtual HRESULT get_Width(LONG *width) = 0;
  virtual HRESULT put_Width(LONG width) = 0;
  virtual HRESULT get_Height(LONG *height) = 0;
  virtual HRESULT put_Height(LONG height) = 0;
  virtual HRESULT get_FrameRate(double *rate) = 0;
  virtual HRESULT put_FrameRate(double rate) = 0;

 protected:
  ~IVideoInputEncoderMode() = default;
};

struct IVideoInputEncoderCodecDataVariant : IDispatch {
  static constexpr IID iid = IID_IVideoInputEncoderCodecDataVariant;
  virtual HRESULT get_Name(BSTR *name) = 0;
  virtual HRESULT get_CodecData(VARIANT *data) = 0;
  virtual HRESULT get_Mode(IVideoInputEncoderMode **mode) = 0;
  virtual HRESULT get_Index(ULONG *index) = 0;

 protected:
  ~IVideoInputEncoderCodecDataVariant() = default;
};

// The software encoder every input lists.
inline constexpr GUID CLSID_MicrosoftSoftwareH264Encoder = CLSID_CMSH264EncoderMFT;
inline constexpr const WCHAR *kSoftwareEncoderName = u"Microsoft Software H.264 Video Encoder MFT";

inline ULONGLONG LuidValue(const LUID &luid) {
  return (static_cast<ULONGLONG>(static_cast<DWORD>(luid.HighPart)) << 32) | luid.LowPart;
}

// One encoder as seen from one video input.
struct VideoEncoderItem {
  LUID source_adapter{};  // the input's adapter; zero for the software encoder
  DWORD kind = 0;         // 1 engine encoder, 0 enumerated or software
  CStringW friendly_name;
  GUID class_identifier = GUID_NULL;
  CComPtr<IMFActivate> activate;  // empty for the software encoder
  GUID output_subtype = GUID_NULL;
  LUID m_EncoderAdapterIdentifier{};
  CStringW instance_identifier;  // of the source adapter, for a cross-adapter entry
  CComPtr<IDXGIAdapter1> encoder_adapter;
  DWORD cross_adapter_mode = 0;  // 0 unknown, 1 no cross-device copy, 2 it works
  DWORD probe_identifier = 0;

  bool IsCrossAdapter() const {
    return LuidValue(m_EncoderAdapterIdentifier) != 0 &&
           LuidValue(m_EncoderAdapterIdentifier) != LuidValue(source_adapter);
  }
  // Lines for an error context: the identifiers, the name, the mode.
  void Trace(CStringW &text) const;
};

// What discovery learns once per video input.
struct CEnumerationContext {
  CComPtr<IDXGIFactory2> factory;
  std::vector<CComPtr<IDXGIAdapter1>> adapters;
  // Adapter LUID to the transforms Media Foundation listed for it: the
  // H.264 pass's first, then the HEVC pass's.
  std::vector<std::pair<ULONGLONG, std::vector<CComPtr<IMFActivate>>>> transforms;
  CAdapterNameList display_devices;
  DWORD probe_counter = 0;
};

// The engine's vendor encoder probes: each tests its runtime on a device of
// the adapter and may set the entry's activation object; a missing probe
// reports false.
struct CVendorProbes {
  using Probe = std::function<bool(IDXGIAdapter1 *adapter, ID3D11Device *device, VideoEncoderItem &entry)>;
  Probe nvenc_h264;
  Probe nvenc_hevc;
  Probe amf_h264;
  Probe amf_hevc;
  Probe intel_h264;
  static CVendorProbes Default();
};

// Fills the context: factory, adapters, the hardware transforms per adapter
// and the display device list. Failures are raised.
void EnumerateAdapterEncoders(CEnumerationContext &context);
// The ordered entries for a video input on `adapter`.
std::vector<VideoEncoderItem> ProbeVendorEncoders(CEnumerationContext &context, IDXGIAdapter1 *adapter,
                                                  const CVendorProbes &probes);

// Sets MF_MT_MPEG2_PROFILE on the type when the variant's attributes hold it.
void ApplyCodecDataVariantProfile(const CAttributeMap &attributes, IMFMediaType *type);

class CVideoInputEncoder;

class CVideoInputEncoders : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                            public IDispatchImpl<IVideoInputEncoders, &IID_IVideoInputEncoders>,
                            public CSimpleSupportErrorInfoT<CVideoInputEncoders, IVideoInputEncoders> {
 public:
  static HRESULT CreateInstance(CComObject<CVideoInputEncoders> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get__NewEnum(IUnknown **enumerator) override;
  HRESULT get_Item(VARIANT index, IVideoInputEncoder **encoder) override;
  HRESULT get_Count(LONG *count) override;
  HRESULT get_VideoInput(IVideoInput **input) override;
  HRESULT ProbeCrossAdapter() override;
  HRESULT FindEncoder(BSTR class_identifier, BSTR instance_identifier, IVideoInputEncoder **encoder) override;
  HRESULT get_IncludeEnumeratedTransforms(VARIANT_BOOL *include) override;
  HRESULT put_IncludeEnumeratedTransforms(VARIANT_BOOL include) override;
  HRESULT get_ExcludeHevc(VARIANT_BOOL *exclude) override;
  HRESULT put_ExcludeHevc(VARIANT_BOOL exclude) override;

  // One encoder object per entry, in order.
  void Populate(IVideoInput *input, const std::vector<VideoEncoderItem> &entries);
  // The encoder at an index of the full list (E_INVALIDARG past the end).
  CComPtr<IVideoInputEncoder> GetItemByIndex(std::size_t index);
  // A copy of the record of the encoder at an index of the full list.
  VideoEncoderItem FindItem(std::size_t index);
  // The length of the full list (hidden entries included).
  std::size_t GetItemCount();

  // The input that remembers this collection, told at the final release.
  void SetOwner(CVideoInput *owner) { m_owner = owner; }
  // A reference, unless the last one is already gone.
  bool TryAddRef();
  void FinalRelease();

 protected:
  CVideoInputEncoders() = default;
  ~CVideoInputEncoders() = default;

 private:
  std::vector<CComObject<CVideoInputEncoder> *> Visible();

  CComAutoCriticalSection m_lock;
  CComPtr<IVideoInput> m_input;
  CVideoInput *m_owner = nullptr;  // held through m_input
  bool m_include_enumerated = false;
  bool m_exclude_hevc = true;
  std::vector<CComPtr<IVideoInputEncoder>> m_encoders;
};

class CVideoInputEncoder : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                           public IDispatchImpl<IVideoInputEncoder, &IID_IVideoInputEncoder>,
                           public CSimpleSupportErrorInfoT<CVideoInputEncoder, IVideoInputEncoder> {
 public:
  class CMode;
  class CCodecDataVariant;

  static HRESULT CreateInstance(CComObject<CVideoInputEncoder> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_VideoInput(IVideoInput **input) override;
  HRESULT get_IsSoftware(VARIANT_BOOL *value) override;
  HRESULT get_IsEngineEncoder(VARIANT_BOOL *value) override;
  HRESULT get_IsCrossAdapter(VARIANT_BOOL *value) override;
  HRESULT get_FriendlyName(BSTR *text) override;
  HRESULT get_DisplayName(BSTR *text) override;
  HRESULT get_VendorId(ULONG *vendor) override;
  HRESULT get_ClassIdentifier(BSTR *text) override;
  HRESULT get_EncoderAdapterIdentifier(BSTR *text) override;
  HRESULT get_EncoderInstanceIdentifier(BSTR *text) override;
  HRESULT get_EncoderAdapterDescription(BSTR *text) override;
  HRESULT ProbeCrossAdapter() override;
  HRESULT get_CrossAdapterMode(ULONG *mode) override;
  HRESULT get_IsEnumeratedTransform(VARIANT_BOOL *value) override;
  HRESULT get_OutputSubtype(BSTR *text) override;
  HRESULT get_ProbeIdentifier(ULONG *identifier) override;
  HRESULT CreateMode(IVideoInputEncoderMode **mode) override;
  HRESULT GetCodecDataVariants(IUnknown *mode, VARIANT *variants) override;

  void Initialize(IVideoInput *input, const VideoEncoderItem &item);
  VideoEncoderItem GetItem();
  bool IsHevc();

 protected:
  CVideoInputEncoder() = default;
  ~CVideoInputEncoder() = default;

 private:
  CComAutoCriticalSection m_lock;
  CComPtr<IVideoInput> m_input;
  VideoEncoderItem m_item;
};

class CVideoInputEncoder::CMode : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                  public IDispatchImpl<IVideoInputEncoderMode, &IID_IVideoInputEncoderMode> {
 public:
  static HRESULT CreateInstance(CComObject<CMode> **out);
  // Its own class identifier answers with the object itself.
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_Width(LONG *width) override;
  HRESULT put_Width(LONG width) override;
  HRESULT get_Height(LONG *height) override;
  HRESULT put_Height(LONG height) override;
  HRESULT get_FrameRate(double *rate) override;
  HRESULT put_FrameRate(double rate) override;

  // Freezes the mode and reads it.
  void Freeze(LONG &width, LONG &height, double &rate);

 protected:
  CMode() = default;
  ~CMode() = default;

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  bool m_frozen = false;
  LONG m_width = 0;
  LONG m_height = 0;
  double m_rate = 0;
};

class CVideoInputEncoder::CCodecDataVariant
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public IDispatchImpl<IVideoInputEncoderCodecDataVariant, &IID_IVideoInputEncoderCodecDataVariant> {
 public:
  static HRESULT CreateInstance(CComObject<CCodecDataVariant> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_Name(BSTR *name) override;
  HRESULT get_CodecData(VARIANT *data) override;
  HRESULT get_Mode(IVideoInputEncoderMode **mode) override;
  HRESULT get_Index(ULONG *index) override;

  // Set once, before the variant is handed out.
  void Initialize(IVideoInputEncoderMode *mode, const CStringW &name, const CAttributeMap &attributes,
                  std::vector<BYTE> codec_data);
  const CAttributeMap &Attributes() const { return m_attributes; }

 protected:
  CCodecDataVariant() = default;
  ~CCodecDataVariant();

 private:
  CComPtr<IVideoInputEncoderMode> m_mode;
  ULONG m_index = 0;
  CStringW m_name;
  CAttributeMap m_attributes;
  std::vector<BYTE> m_codec_data;
};

// The process-wide variant counter's next value (the first is 1).
ULONG NextCodecDataVariantIndex();

}  // namespace DesktopCapture
