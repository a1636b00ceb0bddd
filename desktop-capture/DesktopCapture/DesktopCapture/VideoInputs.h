#pragma once
// Video inputs: one per output (display) of each graphics adapter, in DXGI's
// enumeration order. CVideoInputs is the machine's collection, enumerated
// once at creation; CVideoInput one input, made at first use and then kept.
// The collection also reads and writes this application's GPU preference in
// the user's registry.
#include <memory>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlcoll.h"
#include "win/atl/atlcom.h"
#include "win/d3d/dxgi.h"

namespace DesktopCapture {

// The input's encoder collection (VideoInputEncoders.h).
struct IVideoInputEncoders;
class CVideoInputEncoders;
struct CEnumerationContext;

struct IVideoInput : IDispatch {
  static constexpr IID iid = IID_IVideoInput;
  virtual HRESULT get_AdapterDescription(BSTR *text) = 0;
  virtual HRESULT get_Name(BSTR *text) = 0;
  virtual HRESULT get_AdapterIdentifier(BSTR *text) = 0;
  virtual HRESULT get_CanCreateDevice(VARIANT_BOOL *can) = 0;
  virtual HRESULT get_VendorId(LONG *vendor) = 0;
  virtual HRESULT get_Encoders(IVideoInputEncoders **encoders) = 0;
  virtual HRESULT get_Adapter(IUnknown **adapter) = 0;
  virtual HRESULT get_Reserved(IUnknown **reserved) = 0;
  virtual HRESULT get_AdapterPreference(LONG *preference) = 0;
  virtual HRESULT get_CanDuplicateOutput(VARIANT_BOOL *can) = 0;
  virtual HRESULT GetSize(LONG *width, LONG *height) = 0;
  virtual HRESULT get_Monitor(HMONITOR *monitor) = 0;

 protected:
  ~IVideoInput() = default;
};

struct IVideoInputs : IDispatch {
  static constexpr IID iid = IID_IVideoInputs;
  virtual HRESULT get__NewEnum(IUnknown **enumerator) = 0;
  virtual HRESULT get_Item(VARIANT index, IVideoInput **input) = 0;
  virtual HRESULT get_Count(LONG *count) = 0;
  virtual HRESULT GetAdapterInstanceId(BSTR adapter_identifier, BSTR *instance_id) = 0;
  virtual HRESULT GetAdapterIdentifier(BSTR instance_id, BSTR *adapter_identifier) = 0;
  virtual HRESULT get_Primary(IVideoInput **input) = 0;
  virtual HRESULT GetGpuPreference(LONG *preference) = 0;
  virtual HRESULT SetGpuPreference(LONG preference) = 0;

 protected:
  ~IVideoInputs() = default;
};

// One video input as enumerated. Copies hold their own references.
struct CVideoInputDescription {
  CComPtr<IDXGIFactory2> factory;
  CComPtr<IDXGIAdapter1> adapter;
  DXGI_ADAPTER_DESC1 adapter_desc{};
  // 1: the minimum-power adapter, 2: the high-performance one, 0: neither,
  // or both are the same adapter.
  DWORD adapter_preference = 0;
  CComPtr<IDXGIOutput> output;
  DXGI_OUTPUT_DESC output_desc{};
  CStringW name;

  // Adapter "<description>", LUID <id>, Output "<device name now>"; the
  // output's GetDesc failure is raised.
  CStringW Format() const;
};

// No adapter identifier of the form "<high>.0x<low>".
inline constexpr HRESULT kBadAdapterIdentifier = EngineFailure(0x0C02);
// The media platform cannot be loaded or started.
inline constexpr HRESULT kMediaPlatformUnusable = static_cast<HRESULT>(0x92500004);

class CVideoInput : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                    public IDispatchImpl<IVideoInput, &IID_IVideoInput>,
                    public IProvideClassInfo2Impl<&CLSID_VideoInput, nullptr>,
                    public CSimpleSupportErrorInfoT<CVideoInput, IVideoInput> {
 public:
  static HRESULT CreateInstance(CComObject<CVideoInput> **out);

  // Its own class identifier answers with the object itself, so engine code
  // can reach the implementation behind any of its interfaces.
  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get_AdapterDescription(BSTR *text) override;
  HRESULT get_Name(BSTR *text) override;
  HRESULT get_AdapterIdentifier(BSTR *text) override;
  HRESULT get_CanCreateDevice(VARIANT_BOOL *can) override;
  HRESULT get_VendorId(LONG *vendor) override;
  // Discovers the encoders at the first call; the same collection while
  // anyone holds it.
  HRESULT get_Encoders(IVideoInputEncoders **encoders) override;
  HRESULT get_Adapter(IUnknown **adapter) override;
  HRESULT get_Reserved(IUnknown **reserved) override;
  HRESULT get_AdapterPreference(LONG *preference) override;
  HRESULT get_CanDuplicateOutput(VARIANT_BOOL *can) override;
  HRESULT GetSize(LONG *width, LONG *height) override;
  HRESULT get_Monitor(HMONITOR *monitor) override;

  // Starts the media platform (kMediaPlatformUnusable when it cannot be
  // loaded; MFStartup's failure raised as it is) and takes the description.
  void Initialize(const CVideoInputDescription &description);
  CVideoInputDescription GetDescription();
  // The collection's final release: it is no longer handed out.
  void ForgetEncoders(CVideoInputEncoders *encoders);

 protected:
  CVideoInput() = default;
  ~CVideoInput();

 private:
  CComAutoCriticalSection m_lock;
  HRESULT m_startup = E_PENDING;
  HMODULE m_mfplat = nullptr;
  CVideoInputDescription m_description;
  bool m_duplication_probed = false;
  HRESULT m_duplication_result = S_OK;
  // The collection holds this input, so the input only remembers it: a
  // reference back would keep both alive for ever.
  CVideoInputEncoders *m_encoders = nullptr;
  std::shared_ptr<CEnumerationContext> m_encoder_context;
};

class CVideoInputs : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                     public IDispatchImpl<IVideoInputs, &IID_IVideoInputs>,
                     public IProvideClassInfo2Impl<&CLSID_VideoInputs, nullptr>,
                     public CSimpleSupportErrorInfoT<CVideoInputs, IVideoInputs> {
 public:
  // A new collection, enumerated; an unloadable media platform leaves it
  // empty, a failed start or enumeration fails the creation.
  static HRESULT CreateInstance(CComObject<CVideoInputs> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **object);

  HRESULT get__NewEnum(IUnknown **enumerator) override;
  HRESULT get_Item(VARIANT index, IVideoInput **input) override;
  HRESULT get_Count(LONG *count) override;
  HRESULT GetAdapterInstanceId(BSTR adapter_identifier, BSTR *instance_id) override;
  HRESULT GetAdapterIdentifier(BSTR instance_id, BSTR *adapter_identifier) override;
  HRESULT get_Primary(IVideoInput **input) override;
  HRESULT GetGpuPreference(LONG *preference) override;
  HRESULT SetGpuPreference(LONG preference) override;

  void Enumerate();
  // The first entry's description whose adapter has the LUID.
  bool LookupItemByAdapterIdentifier(const LUID &luid, CVideoInputDescription &description);

 protected:
  CVideoInputs() = default;
  ~CVideoInputs();

 private:
  struct Entry {
    CVideoInputDescription description;
    CComPtr<IVideoInput> input;  // made at first use
  };

  void Start();
  // The entry's input, made at first use; under the lock.
  CComPtr<IVideoInput> InputOf(Entry &entry);
  void BuildAdapterList();

  CComAutoCriticalSection m_lock;
  HRESULT m_startup = E_PENDING;
  HMODULE m_mfplat = nullptr;
  CAtlList<Entry> m_entries;
  CAdapterNameList m_adapters;
  bool m_adapters_built = false;
};

// The adapter of an engine video input (E_NOINTERFACE for anything else).
HRESULT GetVideoInputAdapter(IUnknown *object, IDXGIAdapter1 **adapter);

// Every video input of the machine, formatted and joined with "; ", from a
// collection made for the purpose.
CStringW FormatVideoInputsContext();

// This application's GPU preference (0, 1 or 2) in the user's registry.
LONG ReadGpuPreference();
// Writes (1, 2) or removes (0) it; E_INVALIDARG for other values; a failed
// write or removal as its Windows error.
HRESULT WriteGpuPreference(LONG preference);

}  // namespace DesktopCapture
