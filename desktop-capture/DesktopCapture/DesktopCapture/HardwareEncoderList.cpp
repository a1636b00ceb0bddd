#include "DesktopCapture/HardwareEncoderList.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AmaApi.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/Inm.h"
#include "DesktopCapture/Nvc.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "win/amf/video_encoder_avc.h"
#include "win/d3d/d3d11.h"

namespace DesktopCapture {

namespace {

constexpr UINT kVendorNvidia = 0x10DE;
constexpr UINT kVendorAmd = 0x1002;
constexpr UINT kVendorIntel = 0x8086;

// An owned VARIANT that moves (VariantCopy does not copy arrays, so
// CComVariant cannot hold the nested lists in a vector).
class CValue {
 public:
  CValue() { VariantInit(&m_value); }
  CValue(CValue &&other) noexcept : m_value(other.m_value) { other.m_value.vt = VT_EMPTY; }
  CValue &operator=(CValue &&) = delete;
  ~CValue() { (void)VariantClear(&m_value); }
  VARIANT &Get() { return m_value; }

 private:
  VARIANT m_value;
};

CValue Text(const WCHAR *text) {
  CValue made;
  made.Get().bstrVal = SysAllocString(text);
  if (made.Get().bstrVal == nullptr) AtlThrow(E_OUTOFMEMORY);
  made.Get().vt = VT_BSTR;
  return made;
}

CValue Text(const CStringW &text) { return Text(text.GetString()); }

// A VT_ARRAY | VT_VARIANT that takes the values over (they are left empty).
CValue MoveIntoArray(std::vector<CValue> &values) {
  SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
  VARIANT *data = nullptr;
  if (const HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void **>(&data)); FAILED(hr)) {
    (void)SafeArrayDestroy(array);
    AtlThrow(hr);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    data[i] = values[i].Get();
    values[i].Get().vt = VT_EMPTY;
  }
  (void)SafeArrayUnaccessData(array);
  CValue made;
  made.Get().vt = VT_ARRAY | VT_VARIANT;
  made.Get().parray = array;
  return made;
}


// Whether NVENC takes NV12 H.264 asynchronously on the device. A session
// that does not open skips the adapter; once it is open, a failing call is
// raised. The session is destroyed in every case.
bool ProbeNvencH264(Nvc::CApi *api, ID3D11Device *device) {
  Nvc::CEncodeSession session;
  if (session.Open(api, device) != NV_ENC_SUCCESS) return false;
  const auto &functions = session.Functions();
  void *encoder = session.GetEncoder();
  const GUID &codec = NV_ENC_CODEC_H264_GUID;
  std::uint32_t profiles = 0;
  Nvc::CheckStatus(functions.nvEncGetEncodeProfileGUIDCount(encoder, codec, &profiles));
  if (profiles == 0) return false;
  std::uint32_t count = 0;
  Nvc::CheckStatus(functions.nvEncGetInputFormatCount(encoder, codec, &count));
  if (count == 0) return false;  // no NV12 among no formats
  std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
  std::uint32_t listed = 0;
  Nvc::CheckStatus(functions.nvEncGetInputFormats(encoder, codec, formats.data(), count, &listed));
  listed = std::min(listed, count);
  if (std::find(formats.begin(), formats.begin() + listed, NV_ENC_BUFFER_FORMAT_NV12) == formats.begin() + listed) {
    return false;
  }
  return session.GetCaps(codec, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT) != 0;
}

// Whether AMF's H.264 encoder can be made on a device of the adapter. A
// failing context creation or Direct3D 11 initialisation is raised; an
// adapter whose component cannot be made is only skipped, so that one such
// adapter does not hide every other vendor's encoders.
bool ProbeAmfAdapter(IDXGIAdapter1 *adapter) {
  amf::AMFFactory *factory = Ama::GetFactory();
  if (factory == nullptr) return false;
  amf::AMFInterfacePtr_T<amf::AMFContext> context;
  Ama::CheckResult(factory->CreateContext(&context));
  CComPtr<ID3D11Device> device;
  if (!CreateProbeDevice(adapter, device)) return false;
  Ama::CheckResult(context->InitDX11(static_cast<ID3D11Device *>(device), amf::AMF_DX11_0));
  amf::AMFInterfacePtr_T<amf::AMFComponent> component;
  return factory->CreateComponent(context, AMFVideoEncoderVCE_AVC, &component) == amf::AMF_OK;
}

// Whether Intel's media runtime opens a session on the device: each adapter
// gets a runtime object of its own.
bool ProbeIntelSession(ID3D11Device *device) {
  CComObject<Inm::CApi> *made = nullptr;
  CheckResult(Inm::CApi::CreateInstance(&made));
  CComPtr<CComObject<Inm::CApi>> api(made);
  return api->Initialize(device);
}

CStringW InstanceIdOf(const CAdapterNameList &devices, const DXGI_ADAPTER_DESC1 &desc) {
  for (POSITION at = devices.GetHeadPosition(); at != nullptr;) {
    const CAdapterName &name = const_cast<CAdapterNameList &>(devices).GetNext(at);
    if (name.luid.LowPart == desc.AdapterLuid.LowPart && name.luid.HighPart == desc.AdapterLuid.HighPart) {
      return name.instance_id;
    }
  }
  return FormatString(u"dxgi:[VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%04X]", desc.VendorId, desc.DeviceId, desc.SubSysId,
                      desc.Revision);
}

CValue AdapterEntry(const CAdapterNameList &devices, const DXGI_ADAPTER_DESC1 &desc) {
  std::vector<CValue> fields;
  fields.push_back(Text(InstanceIdOf(devices, desc)));
  fields.push_back(Text(desc.Description));
  fields.push_back(Text(FormatAdapterLuid(desc.AdapterLuid)));
  return MoveIntoArray(fields);
}

CStringW GuidText(const GUID &guid) {
  return FormatString(u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(guid.Data1),
                      guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// The adapters of one vendor on which its engine transform can run.
std::vector<CValue> VendorEntries(const CEnumerationContext &context, UINT vendor) {
  std::vector<CValue> entries;
  CComPtr<CComObject<Nvc::CApi>> nvenc;
  bool nvenc_tried = false;
  CComPtr<CComObject<Ama::CApi>> amf;
  bool amf_tried = false;
  for (const auto &adapter : context.adapters) {
    DXGI_ADAPTER_DESC1 desc{};
    CheckResult(adapter->GetDesc1(&desc));
    if (desc.VendorId != vendor) continue;
    bool usable = false;
    if (vendor == kVendorNvidia) {
      if (!nvenc_tried) {
        nvenc_tried = true;
        CComObject<Nvc::CApi> *made = nullptr;
        CheckResult(Nvc::CApi::CreateInstance(&made));
        nvenc = made;
        if (!made->Load()) nvenc.Release();
      }
      if (!nvenc) continue;
      CComPtr<ID3D11Device> device;
      if (!CreateProbeDevice(adapter, device)) continue;
      usable = ProbeNvencH264(nvenc, device);
    }
    if (vendor == kVendorAmd) {
      if (!amf_tried) {
        amf_tried = true;
        CComObject<Ama::CApi> *made = nullptr;
        CheckResult(Ama::CApi::CreateInstance(&made));
        amf = made;
        if (!made->Initialize()) amf.Release();
      }
      if (!amf) continue;
      usable = ProbeAmfAdapter(adapter);
    }
    if (vendor == kVendorIntel) {
      CComPtr<ID3D11Device> device;
      if (!CreateProbeDevice(adapter, device)) continue;
      usable = ProbeIntelSession(device);
    }
    if (usable) entries.push_back(AdapterEntry(context.display_devices, desc));
  }
  return entries;
}

}  // namespace

void ListHardwareEncoders(VARIANT *result) {
  CEnumerationContext context;
  EnumerateAdapterEncoders(context);
  struct Vendor {
    UINT id;
    const CLSID *transform;
  };
  const Vendor vendors[] = {
      {kVendorNvidia, &CLSID_CNvcEncoderTransform},
      {kVendorAmd, &CLSID_CAmaEncoderTransform},
      {kVendorIntel, &CLSID_CInmEncoderTransform},
  };
  std::vector<CValue> groups;
  for (const Vendor &vendor : vendors) {
    std::vector<CValue> entries = VendorEntries(context, vendor.id);
    if (entries.empty()) continue;
    std::vector<CValue> group;
    group.push_back(Text(GuidText(*vendor.transform)));
    // The transforms' descriptions would come from string resources the
    // module does not carry.
    group.push_back(Text(u""));
    group.push_back(Text(FormatString(u"VEN_%04X", vendor.id)));
    group.push_back(MoveIntoArray(entries));
    groups.push_back(MoveIntoArray(group));
  }
  if (groups.empty()) return;
  CValue list = MoveIntoArray(groups);
  *result = list.Get();
  list.Get().vt = VT_EMPTY;
}

}  // namespace DesktopCapture
