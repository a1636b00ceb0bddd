#include "DesktopCapture/Adapters.h"

#include <cstring>

#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/FormatString.h"
#include "win/com/combase.h"
#include "win/d3d/d3d11.h"
#include "win/kernel32/text.h"
#include "win/libloader.h"

namespace DesktopCapture {
namespace {

// The display device setup class.
constexpr GUID kDisplayClass = {0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool SameLuid(const LUID &a, const LUID &b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

void CollectAdapters(CInterfaceArray<IDXGIAdapter1> &adapters) {
  CComPtr<IDXGIFactory2> factory;
  CheckResult(CreateDXGIFactory2(0, uuid_of<IDXGIFactory2>(), reinterpret_cast<void **>(&factory)));
  for (UINT i = 0;; ++i) {
    CComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(i, &adapter))) break;
    adapters.Add(adapter.p);
    adapter.Detach();
  }
}

// Releases the array's references however the scope is left.
struct CAdapterArray {
  CInterfaceArray<IDXGIAdapter1> items;
  ~CAdapterArray() { ReleaseInterfaceArray(items); }
};

}  // namespace

bool ParseAdapterLuid(const WCHAR *text, LUID *luid) {
  if (text == nullptr || luid == nullptr) return false;
  const std::u16string_view all(text);
  const auto at = all.find(u".0x");
  if (at == std::u16string_view::npos) return false;
  const std::u16string high_text(all.substr(0, at));
  int high = 0, low = 0;
  if (!StrToIntExW(high_text.c_str(), STIF_SUPPORT_HEX, &high)) return false;
  if (!StrToIntExW(text + at + 1, STIF_SUPPORT_HEX, &low)) return false;
  luid->HighPart = high;
  luid->LowPart = static_cast<DWORD>(low);
  return true;
}

CStringW FormatAdapterLuid(const LUID &luid) { return FormatString(u"%d.0x%08X", luid.HighPart, luid.LowPart); }

bool CreateProbeDevice(IDXGIAdapter1 *adapter, CComPtr<ID3D11Device> &device) {
  if (FAILED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, kDeviceFeatureLevels,
                               static_cast<UINT>(std::size(kDeviceFeatureLevels)), D3D11_SDK_VERSION, &device, nullptr,
                               nullptr))) {
    return false;
  }
  CComPtr<ID3D10Multithread> multithread;
  if (FAILED(device->QueryInterface(uuid_of<ID3D10Multithread>(), reinterpret_cast<void **>(&multithread)))) {
    AtlThrow(E_NOINTERFACE);
  }
  multithread->SetMultithreadProtected(TRUE);
  return true;
}

bool CreateDeviceManagerForAdapter(IDXGIAdapter1 *adapter, CDeviceManagerHolder &holder) {
  DXGI_ADAPTER_DESC1 desc{};
  CheckResult(adapter->GetDesc1(&desc));
  holder.manager.Release();
  CheckResult(MFCreateDXGIDeviceManager(&holder.token, &holder.manager));
  CComPtr<ID3D11Device> device;
  CComPtr<ID3D11DeviceContext> context;
  CheckResult(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                kDeviceFeatureLevels, static_cast<UINT>(std::size(kDeviceFeatureLevels)), D3D11_SDK_VERSION,
                                &device, nullptr, &context));
  CComPtr<ID3D10Multithread> multithread;
  if (FAILED(device->QueryInterface(uuid_of<ID3D10Multithread>(), reinterpret_cast<void **>(&multithread)))) {
    AtlThrow(E_NOINTERFACE);
  }
  multithread->SetMultithreadProtected(TRUE);
  CheckResult(holder.manager->ResetDevice(device, holder.token));
  return true;
}

bool CreateDeviceManagerForLuid(const LUID &luid, CDeviceManagerHolder &holder) {
  CAdapterArray adapters;
  CollectAdapters(adapters.items);
  for (std::size_t i = 0; i < adapters.items.GetCount(); ++i) {
    DXGI_ADAPTER_DESC1 desc{};
    CheckResult(adapters.items[i]->GetDesc1(&desc));
    if (SameLuid(desc.AdapterLuid, luid)) return CreateDeviceManagerForAdapter(adapters.items[i], holder);
  }
  AtlThrow(kAdapterNotFound);
}

bool GetDeviceManagerAdapter(const CDeviceManagerHolder &holder, CComPtr<ID3D11Device> &device,
                             CComPtr<IDXGIAdapter> &adapter) {
  if (!holder.manager) return false;
  try {
    GetD3D11DeviceFromManager(holder, device);
    CComPtr<IDXGIDevice> dxgi;
    CheckResult(device->QueryInterface(uuid_of<IDXGIDevice>(), reinterpret_cast<void **>(&dxgi)));
    adapter.Release();
    CheckResult(dxgi->GetAdapter(&adapter));
  } catch (const CAtlException &) {
    return false;
  }
  return true;
}

bool GetDeviceManagerAdapter1(const CDeviceManagerHolder &holder, CComPtr<IDXGIAdapter1> &adapter) {
  CComPtr<ID3D11Device> device;
  CComPtr<IDXGIAdapter> plain;
  if (GetDeviceManagerAdapter(holder, device, plain)) {
    adapter.Release();
    plain->QueryInterface(uuid_of<IDXGIAdapter1>(), reinterpret_cast<void **>(&adapter));
  }
  return static_cast<bool>(adapter.p);
}

void EnumerateAdapters(CAdapterNameList &list) {
  CAdapterArray adapters;
  CollectAdapters(adapters.items);
  EnumerateAdapterNames(list, adapters.items);
}

bool GetDeviceStringProperty(HDEVINFO set, SP_DEVINFO_DATA *device, const DEVPROPKEY &key, CStringW &text) {
  DEVPROPTYPE type = 0;
  DWORD required = 0;
  SetupDiGetDevicePropertyW(set, device, &key, &type, nullptr, 0, &required, 0);
  const DWORD size = required + 2;
  ByteBuffer buffer;
  BYTE *bytes = buffer.Reserve(size);
  std::memset(bytes, 0, size);
  if (!SetupDiGetDevicePropertyW(set, device, &key, &type, bytes, size, &required, 0)) return false;
  if ((type & DEVPROP_MASK_TYPE) != DEVPROP_TYPE_STRING) return false;
  // Up to the NUL; the two extra zero bytes end a text that lacks one.
  std::u16string value;
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c;
    std::memcpy(&c, bytes + i, 2);
    if (c == 0) break;
    value.push_back(c);
  }
  text = CStringW(std::move(value));
  return true;
}

void EnumerateAdapterNames(CAdapterNameList &list, const CInterfaceArray<IDXGIAdapter1> &adapters) {
  list.RemoveAll();
  HDEVINFO set = SetupDiGetClassDevsW(&kDisplayClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set != INVALID_HANDLE_VALUE) {
    try {
      for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
        WCHAR id[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr) || id[0] == 0) continue;
        CAdapterName entry;
        entry.instance_id = CStringW(id);
        if (!GetDeviceStringProperty(set, &device, DEVPKEY_Device_DeviceDesc, entry.description)) continue;
        DEVPROPTYPE type = 0;
        BYTE luid[8] = {};
        if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_AdapterLuid, &type, luid, sizeof(luid), nullptr,
                                       0) ||
            type != DEVPROP_TYPE_UINT64) {
          continue;
        }
        std::memcpy(&entry.luid.LowPart, luid, 4);
        std::memcpy(&entry.luid.HighPart, luid + 4, 4);
        list.AddTail(entry);
      }
    } catch (...) {
      SetupDiDestroyDeviceInfoList(set);
      throw;
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  // Hardware adapters without a device node still get a name to go by.
  for (std::size_t i = 0; i < adapters.GetCount(); ++i) {
    DXGI_ADAPTER_DESC1 desc{};
    CheckResult(adapters[i]->GetDesc1(&desc));
    if ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
    bool listed = false;
    for (POSITION at = list.GetHeadPosition(); at != nullptr && !listed;) {
      listed = SameLuid(list.GetNext(at).luid, desc.AdapterLuid);
    }
    if (listed) continue;
    CAdapterName entry;
    entry.instance_id = FormatString(u"dxgi:[VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%04X]", desc.VendorId, desc.DeviceId,
                                     desc.SubSysId, desc.Revision);
    entry.description = CStringW(desc.Description);
    entry.luid = desc.AdapterLuid;
    list.AddTail(entry);
  }
}

bool EnumHardwareVideoEncoders(const MFT_REGISTER_TYPE_INFO &output_type, const LUID *luid,
                               CInterfaceArray<IMFActivate> &activates) {
  HMODULE module = LoadLibraryW(u"mfplat.dll");
  if (module == nullptr) return false;
  bool appended = false;
  if (GetProcAddress(module, "MFTEnum2") != nullptr) {
    IMFActivate **found = nullptr;
    UINT32 count = 0;
    try {
      CComPtr<IMFAttributes> attributes;
      CheckResult(MFCreateAttributes(&attributes, 1));
      CheckResult(attributes->SetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8 *>(luid), sizeof(LUID)));
      CheckResult(MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr,
                           &output_type, attributes, &found, &count));
      if (count > 0) {
        // The array adopts one reference per element, so on a growth failure
        // the ones not yet adopted are released below.
        for (UINT32 i = 0; i < count; ++i) {
          activates.Add(found[i]);
          found[i] = nullptr;
          appended = true;
        }
      }
    } catch (const CAtlException &) {
    }
    if (found != nullptr) {
      for (UINT32 i = 0; i < count; ++i) {
        if (found[i] != nullptr) found[i]->Release();
      }
    }
    CoTaskMemFree(found);
  }
  FreeLibrary(module);
  return appended;
}

}  // namespace DesktopCapture
