#pragma once
// Display adapters as the engine names them (the LUID as "%d.0x%08X"),
// device managers on a chosen adapter, the display-adapter device nodes with
// their instance identifiers, and the hardware video encoders of an adapter.
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/MfUtilities.h"
#include "win/atl/atlcoll.h"
#include "win/d3d/d3d11.h"
#include "win/d3d/dxgi.h"
#include "win/setupapi.h"

namespace DesktopCapture {

// No present adapter has the LUID asked for.
inline constexpr HRESULT kAdapterNotFound = EngineFailure(0x05F1);

struct CAdapterName {
  CStringW instance_id;
  CStringW description;
  LUID luid{};
};
using CAdapterNameList = CAtlList<CAdapterName>;

// "0.0x0000C3A1" -> {LowPart 0xC3A1, HighPart 0}; false when it is not one.
bool ParseAdapterLuid(const WCHAR *text, LUID *luid);
// The identifier text of a LUID.
CStringW FormatAdapterLuid(const LUID &luid);

// The feature levels the engine's devices ask for, highest first.
inline constexpr D3D_FEATURE_LEVEL kDeviceFeatureLevels[] = {
    D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
    D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1,
};

// A new multithread-protected device on the adapter for a vendor probe;
// false when none can be made, E_NOINTERFACE raised when it lacks the
// multithread interface.
bool CreateProbeDevice(IDXGIAdapter1 *adapter, CComPtr<ID3D11Device> &device);

// A new manager holding a new multithread-protected device on the adapter.
bool CreateDeviceManagerForAdapter(IDXGIAdapter1 *adapter, CDeviceManagerHolder &holder);
// As above on the adapter with the LUID; kAdapterNotFound when none has it.
bool CreateDeviceManagerForLuid(const LUID &luid, CDeviceManagerHolder &holder);
// The manager's device and its adapter; false on any failure.
bool GetDeviceManagerAdapter(const CDeviceManagerHolder &holder, CComPtr<ID3D11Device> &device,
                             CComPtr<IDXGIAdapter> &adapter);
bool GetDeviceManagerAdapter1(const CDeviceManagerHolder &holder, CComPtr<IDXGIAdapter1> &adapter);

// The present display device nodes with an instance identifier, a
// description and an adapter LUID, in enumeration order; then one entry
// "dxgi:[VEN_...]" per hardware adapter no node has.
void EnumerateAdapters(CAdapterNameList &list);
void EnumerateAdapterNames(CAdapterNameList &list, const CInterfaceArray<IDXGIAdapter1> &adapters);
bool GetDeviceStringProperty(HDEVINFO set, SP_DEVINFO_DATA *device, const DEVPROPKEY &key, CStringW &text);

// Appends the adapter's hardware encoders for the output type; true when at
// least one was appended. Never throws.
bool EnumHardwareVideoEncoders(const MFT_REGISTER_TYPE_INFO &output_type, const LUID *luid,
                               CInterfaceArray<IMFActivate> &activates);

}  // namespace DesktopCapture
