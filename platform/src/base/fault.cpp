/*
 * Decides, each time a function asks by name, whether that call is to fail and with which error.
 * The armed entries sit in one process-wide table behind a mutex, and asking uses them up.
 * injected_status does the lookup and the counting; injected_failure builds on it for functions
 * that report through the thread's last error. The list of names is fixed data that only can_fail
 * reads, so the lookup does not consult it: an entry takes effect when its key equals the text the
 * asking function passes.
 */
#include "base/fault.h"

#include <algorithm>
#include <iterator>

#include "base/state.h"

namespace zp::platform {

namespace {

// Every function of the Windows-shaped face that has a failure value.
constexpr std::string_view k_failable[] = {
    "LoadLibraryExW",
    "GetProcAddress",
    "FreeLibrary",
    "GetModuleHandleA",
    "GetModuleHandleExA",
    "GetEnvironmentVariableW",
    "SetPriorityClass",
    "GetPriorityClass",
    "SetThreadExecutionState",
    "SetProcessDpiAwarenessContext",
    "SystemParametersInfoW",
    "EnumDisplayMonitors",
    "GetMonitorInfoW",
    "GetMonitorInfoA",
    "GetDpiForMonitor",
    "EnumDisplaySettingsA",
    "ChangeDisplaySettingsExA",
    "RegisterClassExA",
    "UnregisterClassA",
    "CreateWindowExA",
    "DestroyWindow",
    "PostMessageA",
    "MsgWaitForMultipleObjectsEx",
    "AddClipboardFormatListener",
    "RemoveClipboardFormatListener",
    "OpenClipboard",
    "EmptyClipboard",
    "GetClipboardData",
    "SetClipboardData",
    "GlobalAlloc",
    "WTSRegisterSessionNotification",
    "WTSUnRegisterSessionNotification",
    "SetupDiBuildClassInfoList",
    "SetupDiGetClassDevsA",
    "SetupDiGetClassDevsW",
    "SetupDiEnumDeviceInfo",
    "SetupDiGetDeviceInstanceIdW",
    "SetupDiGetDevicePropertyW",
    "SetupDiEnumDeviceInterfaces",
    "SetupDiGetDeviceInterfaceDetailA",
    "SetupDiCreateDeviceInfoList",
    "SetupDiCreateDeviceInfoA",
    "SetupDiSetDeviceRegistryPropertyA",
    "SetupDiCallClassInstaller",
    "DiInstallDriverA",
    "CreateFileA",
    "DeviceIoControl",
    "InjectMouseInput",
    "InjectKeyboardInput",
    "InitializePointerDeviceInjection",
    "InjectPointerInput",
    "GetCursorPos",
    "ClipCursor",
    "SetWindowPos",
    "EnumWindows",
    "GetWindowRect",
    "SetForegroundWindow",
    "GetWindowPlacement",
    "SetWindowPlacement",
    "SetWinEventHook",
    "OpenProcess",
    "NtQueryInformationProcess",
    "RegCreateKeyExA",
    "RegQueryValueExA",
    "RegSetValueExA",
    "RegCloseKey",
    "RegDeleteValueW",
    "RegCreateKeyExW",
    "RegOpenKeyExA",
    "RegOpenKeyExW",
    "RegQueryValueExW",
    "RegSetValueExW",
    // kernel objects, threads and locks
    "CloseHandle",
    "WaitForSingleObject",
    "WaitForMultipleObjects",
    "CreateEventW",
    "SetEvent",
    "ResetEvent",
    "CreateWaitableTimerW",
    "SetWaitableTimer",
    "CancelWaitableTimer",
    "_beginthreadex",
    "GetExitCodeThread",
    "TerminateThread",
    "InitializeCriticalSectionAndSpinCount",
    "InitializeCriticalSectionEx",
    "QueryPerformanceCounter",
    "QueryPerformanceFrequency",
    "FileTimeToSystemTime",
    "SystemTimeToFileTime",
    "GetDateFormatW",
    "GetTimeFormatW",
    "LocalAlloc",
    "GetModuleHandleExW",
    "GetModuleFileNameW",
    "FormatMessageW",
    "GetFileVersionInfoSizeW",
    "GetFileVersionInfoW",
    "OpenInputDesktop",
    "SetThreadDesktop",
    "CloseDesktop",
    "AvSetMmThreadCharacteristicsW",
    "AvSetMmThreadPriority",
    "AvRevertMmThreadCharacteristics",
    // COM
    "CoInitializeEx",
    "CoCreateInstance",
    "CoTaskMemAlloc",
    "CoTaskMemRealloc",
    "SysAllocStringLen",
    "SafeArrayCreateVector",
    "CreateErrorInfo",
    "PropVariantChangeType",
    // Media Foundation
    "MFStartup",
    "MFCreateAttributes",
    "MFCreateMediaType",
    "MFCreateAudioMediaType",
    "MFCreateSample",
    "MFCreateMemoryBuffer",
    "MFCreateTrackedSample",
    "MFCreateEventQueue",
    "MFCreateAsyncResult",
    "MFPutWorkItem",
    "MFPutWorkItemEx",
    "MFAllocateWorkQueue",
    "MFAllocateSerialWorkQueue",
    "MFLockSharedWorkQueue",
    "MFPutWaitingWorkItem",
    "MFScheduleWorkItem",
    "MFScheduleWorkItemEx",
    "MFCreateSystemTimeSource",
    "MFCreatePresentationClock",
    "MFCreateTopology",
    "MFCreateTopologyNode",
    "MFCreateCollection",
    "MFCreateStreamDescriptor",
    "MFCreatePresentationDescriptor",
    "MFCreateSimpleTypeHandler",
    "MFTEnum2",
    "MFEnumDeviceSources",
    "MFCreateDXGISurfaceBuffer",
    // graphics (DXGI, Direct3D 11, the DXGI device manager)
    "CreateDXGIFactory1",
    "CreateDXGIFactory2",
    "IDXGIFactory1::EnumAdapters1",
    "IDXGIFactory6::EnumAdapterByGpuPreference",
    "IDXGIAdapter::EnumOutputs",
    "IDXGIAdapter1::GetDesc1",
    "IDXGIOutput::GetDesc",
    "IDXGIOutput1::DuplicateOutput",
    "IDXGIOutputDuplication::AcquireNextFrame",
    "IDXGIOutputDuplication::GetFramePointerShape",
    "IDXGIOutputDuplication::ReleaseFrame",
    "IDXGIResource::GetSharedHandle",
    "IDXGIResource1::CreateSharedHandle",
    "IDXGIKeyedMutex::AcquireSync",
    "IDXGIKeyedMutex::ReleaseSync",
    "D3D11CreateDevice",
    "ID3D11Device::CreateTexture2D",
    "ID3D11Device::CreateQuery",
    "ID3D11Device::OpenSharedResource",
    "ID3D11Device1::OpenSharedResource1",
    "ID3D11Device::CheckFormatSupport",
    "ID3D11DeviceContext::Map",
    "ID3D11DeviceContext::GetData",
    "ID3D11VideoDevice::CreateVideoProcessorEnumerator",
    "ID3D11VideoDevice::CreateVideoProcessor",
    "ID3D11VideoDevice::CreateVideoProcessorInputView",
    "ID3D11VideoDevice::CreateVideoProcessorOutputView",
    "ID3D11VideoContext::VideoProcessorBlt",
    "MFCreateDXGIDeviceManager",
    "IMFDXGIDeviceManager::GetVideoService",
    "IMFDXGIDeviceManager::OpenDeviceHandle",
    "IMFDXGIDeviceManager::ResetDevice",
    // the NVIDIA encoder runtime: the export and every entry of its table
    // (the armed value is the NVENCSTATUS the entry returns)
    "NvEncodeAPICreateInstance",
    "nvEncOpenEncodeSessionEx",
    "nvEncGetEncodeGUIDCount",
    "nvEncGetEncodeGUIDs",
    "nvEncGetEncodeProfileGUIDCount",
    "nvEncGetEncodeProfileGUIDs",
    "nvEncGetInputFormatCount",
    "nvEncGetInputFormats",
    "nvEncGetEncodeCaps",
    "nvEncGetEncodePresetCount",
    "nvEncGetEncodePresetGUIDs",
    "nvEncGetEncodePresetConfig",
    "nvEncInitializeEncoder",
    "nvEncReconfigureEncoder",
    "nvEncCreateInputBuffer",
    "nvEncDestroyInputBuffer",
    "nvEncLockInputBuffer",
    "nvEncUnlockInputBuffer",
    "nvEncCreateBitstreamBuffer",
    "nvEncDestroyBitstreamBuffer",
    "nvEncRegisterAsyncEvent",
    "nvEncUnregisterAsyncEvent",
    "nvEncRegisterResource",
    "nvEncUnregisterResource",
    "nvEncMapInputResource",
    "nvEncUnmapInputResource",
    "nvEncEncodePicture",
    "nvEncLockBitstream",
    "nvEncUnlockBitstream",
    "nvEncGetSequenceParams",
    "nvEncDestroyEncoder",
    // the AMD encoder runtime: its exports and the calls of its objects (the
    // armed value is the AMF_RESULT the call answers)
    "AMFInit",
    "AMFQueryVersion",
    "AMFFactory::CreateContext",
    "AMFFactory::CreateComponent",
    "AMFFactory::GetTrace",
    "AMFContext::InitDX11",
    "AMFContext::CreateSurfaceFromDX11Native",
    "AMFComponent::Init",
    "AMFComponent::SubmitInput",
    "AMFComponent::QueryOutput",
    "AMFComponent::Drain",
    "AMFComponent::SetProperty",
    "AMFComponent::GetProperty",
};

}  // namespace

// The table is made empty on first use and never destroyed, so the reference stays good even for
// threads that outlive main. No lock is taken here: whoever reads or changes `armed` must hold the
// table's mutex.
FailureTable &failure_table() { return machine_state<FailureTable>(); }

// Compares the whole name, case included: "CreateFileA" is found, "CreateFile" is not, and an
// interface's method needs its prefix, as in "IDXGIOutput::GetDesc". It says nothing about whether
// a failure is armed at the moment. The list is constant, so no lock is needed.
bool can_fail(std::string_view function) {
  return std::find(std::begin(k_failable), std::end(k_failable), function) != std::end(k_failable);
}

// Asking is not a mere look: it may use up a pass or a failure, so a function should ask once per
// call and keep the answer. An empty result means that the call goes ahead as usual.
std::optional<DWORD> injected_status(std::string_view function) {
  auto &table = failure_table();
  // Held from the lookup to the erase, so that two threads asking for the same function cannot
  // both take its last failure.
  std::lock_guard lock(table.mutex);
  // The map's std::less<> lets it search by string_view without building a std::string for each
  // call.
  auto it = table.armed.find(function);
  if (it == table.armed.end()) return std::nullopt;
  // Calls to let through come first, and they leave `remaining` alone. With pass 2 and remaining
  // 1, the first two calls get nothing, the third gets the error, and the fourth finds no entry.
  if (it->second.pass > 0) {
    --it->second.pass;
    return std::nullopt;
  }
  // Copied out first, because the erase below destroys the entry that holds it.
  const DWORD error = it->second.error;
  // Counts this failure before testing: with remaining 2, the first failure leaves 1 and the entry
  // stays, the second leaves 0 and removes it. An entry whose count starts at 0 or less still
  // fails one call.
  if (--it->second.remaining <= 0) table.armed.erase(it);
  return error;
}

// Uses up the entry just as injected_status does, so a function must call one or the other, not
// both. When nothing is armed, the thread's last error is left untouched.
bool injected_failure(std::string_view function) {
  const auto error = injected_status(function);
  // Tests whether there is a value, not what it is: an armed error of 0 still makes the call fail.
  if (!error) return false;
  // The table's mutex is already free here, and the last error belongs to the calling thread, so
  // other threads do not see it change.
  SetLastError(*error);
  return true;
}

}  // namespace zp::platform
