// DXGI factories, adapters and outputs over the simulated adapters and the
// user32 monitors; D3D11CreateDevice.
#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "d3d11/dxgi_objects.h"
#include "d3d11/objects.h"
#include "schedule/schedule.h"

namespace zp::platform {

namespace {

// What a factory saw when it was made: adapters and outputs.
std::vector<std::uint64_t> topology() {
  // Flattened so that two states compare with one `==`: generation 3 with monitors 10 and 11 on
  // adapter 0 gives 3, 10, 0, 11, 0. Rectangles and modes are left out, so a mode change alone
  // does not make a factory stale.
  std::vector<std::uint64_t> t;
  {
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    t.push_back(g.adapter_generation);
  }
  for (const auto &o : current_outputs()) {
    t.push_back(o.monitor);
    t.push_back(o.adapter);
  }
  return t;
}

}  // namespace

// ---- outputs ----

Output::Output(Adapter *adapter, std::uintptr_t monitor) : adapter_(adapter), monitor_(monitor) { adapter_->AddRef(); }
// Completes a chain: an output keeps its adapter alive, and the adapter keeps its factory, so a
// caller may release them in any order.
Output::~Output() { adapter_->Release(); }

HRESULT Output::QueryInterface(REFIID riid, void **out) {
  return query_interfaces<Output, IUnknown, IDXGIObject, IDXGIOutput, IDXGIOutput1>(this, riid, out);
}

HRESULT Output::GetParent(REFIID riid, void **parent) { return adapter_->QueryInterface(riid, parent); }

HRESULT Output::GetDesc(DXGI_OUTPUT_DESC *desc) {
  if (injected_failure("IDXGIOutput::GetDesc")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr) return E_INVALIDARG;
  std::memset(desc, 0, sizeof *desc);
  // Looked up on each call, so the description follows a moved or resized monitor, and an Output
  // that outlives its monitor answers NOT_FOUND.
  const auto info = output_by_monitor(monitor_);
  if (!info) return DXGI_ERROR_NOT_FOUND;
  // DeviceName holds 32 characters; stopping at 31 leaves the zero from memset as terminator.
  // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9, where a signed char would
  // widen to 0xFFE9.
  for (std::size_t i = 0; i < info->device_name.size() && i < 31; ++i) {
    desc->DeviceName[i] = static_cast<WCHAR>(static_cast<unsigned char>(info->device_name[i]));
  }
  desc->DesktopCoordinates = info->rect;
  desc->AttachedToDesktop = TRUE;
  desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
  desc->Monitor = reinterpret_cast<HMONITOR>(monitor_);
  return S_OK;
}

// ---- adapters ----

Adapter::Adapter(Factory *factory, std::size_t index, sim::Adapter adapter)
    : factory_(factory), index_(index), adapter_(std::move(adapter)) {
  // No factory is passed when Device::GetAdapter makes the adapter; the destructor and GetParent
  // test for the same case.
  if (factory_ != nullptr) factory_->AddRef();
}
Adapter::~Adapter() {
  if (factory_ != nullptr) factory_->Release();
}

HRESULT Adapter::QueryInterface(REFIID riid, void **out) {
  return query_interfaces<Adapter, IUnknown, IDXGIObject, IDXGIAdapter, IDXGIAdapter1>(this, riid, out);
}

HRESULT Adapter::GetParent(REFIID riid, void **parent) {
  if (factory_ == nullptr) {
    // An adapter obtained from a device has no factory to return, so the out pointer is cleared
    // and the query fails.
    if (parent != nullptr) *parent = nullptr;
    return E_NOINTERFACE;
  }
  return factory_->QueryInterface(riid, parent);
}

HRESULT Adapter::EnumOutputs(UINT index, IDXGIOutput **output) {
  if (injected_failure("IDXGIAdapter::EnumOutputs")) return HRESULT_FROM_WIN32(GetLastError());
  if (output == nullptr) return E_INVALIDARG;
  *output = nullptr;
  UINT n = 0;
  // `index` counts only this adapter's outputs, since others are skipped before `n` moves. With
  // outputs on adapters 0, 1, 0, index 1 on adapter 0 is the third entry. The list is read afresh
  // on each call, so a monitor change between calls can shift the numbering.
  for (const auto &o : current_outputs()) {
    if (o.adapter != index_) continue;
    if (n++ == index) {
      *output = new Output(this, o.monitor);
      return S_OK;
    }
  }
  return DXGI_ERROR_NOT_FOUND;
}

HRESULT Adapter::GetDesc(DXGI_ADAPTER_DESC *desc) {
  if (desc == nullptr) return E_INVALIDARG;
  DXGI_ADAPTER_DESC1 full;
  GetDesc1(&full);
  *desc = full;
  return S_OK;
}

HRESULT Adapter::GetDesc1(DXGI_ADAPTER_DESC1 *desc) {
  if (injected_failure("IDXGIAdapter1::GetDesc1")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr) return E_INVALIDARG;
  std::memset(desc, 0, sizeof *desc);
  const auto &a = adapter_;
  // Description has room for 128 characters; at most 127 are copied, which leaves the terminating
  // zero from memset in place.
  std::copy_n(a.description.begin(), std::min<std::size_t>(a.description.size(), 127), desc->Description);
  desc->VendorId = a.vendor_id;
  desc->DeviceId = a.device_id;
  desc->SubSysId = a.subsys_id;
  desc->Revision = a.revision;
  desc->DedicatedVideoMemory = a.dedicated_video_memory;
  desc->AdapterLuid = a.luid;
  desc->Flags = a.software ? DXGI_ADAPTER_FLAG_SOFTWARE : DXGI_ADAPTER_FLAG_NONE;
  return S_OK;
}

HRESULT Adapter::CheckInterfaceSupport(REFGUID, LARGE_INTEGER *) { return DXGI_ERROR_UNSUPPORTED; }

// ---- factories ----

Factory::Factory() : adapters_(current_adapters()), topology_(topology()) {}

HRESULT Factory::QueryInterface(REFIID riid, void **out) {
  return query_interfaces<Factory, IUnknown, IDXGIObject, IDXGIFactory, IDXGIFactory1, IDXGIFactory2, IDXGIFactory6>(
      this, riid, out);
}

HRESULT Factory::EnumAdapters(UINT index, IDXGIAdapter **adapter) {
  IDXGIAdapter1 *one = nullptr;
  // Shares the other method's checks, including its injected failure, so a fault set for
  // EnumAdapters1 fails this call too. `one` stays null on failure.
  const HRESULT hr = EnumAdapters1(index, &one);
  if (adapter != nullptr) *adapter = one;
  return hr;
}

HRESULT Factory::EnumAdapters1(UINT index, IDXGIAdapter1 **adapter) {
  if (injected_failure("IDXGIFactory1::EnumAdapters1")) return HRESULT_FROM_WIN32(GetLastError());
  if (adapter == nullptr) return E_INVALIDARG;
  *adapter = nullptr;
  // Walks the list copied when the factory was made, so indices stay steady for its lifetime;
  // adapters changed later are seen only by a new factory. The index passed on is what EnumOutputs
  // matches against each monitor's adapter.
  if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
  *adapter = new Adapter(this, index, adapters_[index]);
  return S_OK;
}

// Compares a fresh topology with the one stored at construction. Once the adapter generation has
// moved on, the result stays FALSE for good, even if the same adapters are put back.
BOOL Factory::IsCurrent() { return topology() == topology_ ? TRUE : FALSE; }

HRESULT Factory::EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid, void **out) {
  if (injected_failure("IDXGIFactory6::EnumAdapterByGpuPreference")) return HRESULT_FROM_WIN32(GetLastError());
  if (out == nullptr || preference > DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) return E_INVALIDARG;
  *out = nullptr;
  // Hardware adapters come first in listing order, reversed for high performance, and software
  // ones follow in listing order whatever the preference. For hardware 0, software 1, hardware 2
  // the order is 0, 2, 1, or 2, 0, 1 for high performance.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    if (!adapters_[i].software) order.push_back(i);
  }
  if (preference == DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) std::reverse(order.begin(), order.end());
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    if (adapters_[i].software) order.push_back(i);
  }
  if (index >= order.size()) return DXGI_ERROR_NOT_FOUND;
  // Built with its position in `adapters_`, not its rank in `order`, because outputs are matched
  // by that position.
  auto *adapter = new Adapter(this, order[index], adapters_[order[index]]);
  const HRESULT hr = adapter->QueryInterface(riid, out);
  // Drops the creation reference. After a successful query the caller's reference keeps the
  // adapter alive; after a failed one this destroys it, so nothing leaks.
  adapter->Release();
  return hr;
}

}  // namespace zp::platform

using namespace zp::platform;

HRESULT CreateDXGIFactory1(REFIID riid, void **factory) {
  if (injected_failure("CreateDXGIFactory1")) return HRESULT_FROM_WIN32(GetLastError());
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  auto *made = new Factory();
  const HRESULT hr = made->QueryInterface(riid, factory);
  // The factory starts with one reference and the query adds the caller's. Releasing the first
  // leaves the caller as sole owner, or frees the factory if the interface was refused.
  made->Release();
  return hr;
}

HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void **factory) {
  if (injected_failure("CreateDXGIFactory2")) return HRESULT_FROM_WIN32(GetLastError());
  // The debug flag is accepted and changes nothing; any other bit is refused.
  if ((flags & ~DXGI_CREATE_FACTORY_DEBUG) != 0) return E_INVALIDARG;
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  auto *made = new Factory();
  const HRESULT hr = made->QueryInterface(riid, factory);
  made->Release();
  return hr;
}

HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL *levels, UINT level_count, UINT sdk_version, ID3D11Device **device,
                          D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context) {
  // Cleared ahead of every check, so each failure path leaves the caller with null pointers.
  if (device != nullptr) *device = nullptr;
  if (context != nullptr) *context = nullptr;
  if (injected_failure("D3D11CreateDevice")) return HRESULT_FROM_WIN32(GetLastError());
  constexpr UINT known = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_BGRA_SUPPORT |
                         D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
  if (sdk_version != D3D11_SDK_VERSION || (flags & ~known) != 0 || software != nullptr) return E_INVALIDARG;
  // The list and its length go together: null with 0 selects the default levels, while null with
  // 3, or a list with 0, is refused.
  if ((levels == nullptr) != (level_count == 0)) return E_INVALIDARG;
  sim::Adapter chosen;
  std::size_t index = 0;
  if (adapter != nullptr) {
    auto *ours = dynamic_cast<Adapter *>(adapter);
    // An explicit adapter requires driver type UNKNOWN and a null adapter requires HARDWARE, so
    // every other driver type is refused on both paths.
    if (ours == nullptr || driver_type != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
    chosen = ours->adapter();
    index = ours->index();
  } else {
    if (driver_type != D3D_DRIVER_TYPE_HARDWARE) return E_INVALIDARG;
    const auto all = current_adapters();
    // Without an adapter, the first one that is not software is used; a machine with software
    // adapters only cannot create a device this way.
    auto it = std::find_if(all.begin(), all.end(), [](const sim::Adapter &a) { return !a.software; });
    if (it == all.end()) return DXGI_ERROR_UNSUPPORTED;
    chosen = *it;
    index = static_cast<std::size_t>(it - all.begin());
  }
  // A result configured on the simulated adapter is returned as it stands, before the feature
  // levels are looked at.
  if (chosen.device_creation_failure != 0) return chosen.device_creation_failure;
  // Starts at 11_0, so a device gets 11_1 or higher only if the caller lists that level.
  static constexpr D3D_FEATURE_LEVEL k_default[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                    D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                    D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
  static constexpr D3D_FEATURE_LEVEL k_known[] = {
      D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
      D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
      D3D_FEATURE_LEVEL_9_1};
  const D3D_FEATURE_LEVEL *list = levels != nullptr ? levels : k_default;
  const UINT count = levels != nullptr ? level_count : static_cast<UINT>(std::size(k_default));
  std::optional<D3D_FEATURE_LEVEL> picked;
  // The caller's order decides, not the highest level: on an 11_0 adapter {12_1, 11_0} picks 11_0,
  // but {10_0, 11_0} picks 10_0. The loop runs on after a pick so that an unknown level later in
  // the list still fails the call.
  for (UINT i = 0; i < count; ++i) {
    if (std::find(std::begin(k_known), std::end(k_known), list[i]) == std::end(k_known)) return E_INVALIDARG;
    if (!picked && list[i] <= chosen.feature_level) picked = list[i];
  }
  if (!picked) return DXGI_ERROR_UNSUPPORTED;
  if ((flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) != 0 && !chosen.video_processor) return DXGI_ERROR_UNSUPPORTED;
  // Written before the early return, so a caller can ask for the level alone: with neither device
  // nor context wanted, the result is S_FALSE and no device is made.
  if (level != nullptr) *level = *picked;
  if (device == nullptr && context == nullptr) return S_FALSE;
  auto *made = new Device(chosen, index, flags, *picked);
  // Fetched while the creation reference is still held. That reference then passes to the caller
  // through `device`, or is dropped if only the context was wanted.
  if (context != nullptr) made->GetImmediateContext(context);
  if (device != nullptr) {
    *device = made;
  } else {
    made->Release();
  }
  return S_OK;
}

namespace zp::platform {

// Makes a new object on every call, so two calls give different pointers for the same adapter. It
// has no factory, hence no parent, but carries the index and can still enumerate outputs.
HRESULT Device::GetAdapter(IDXGIAdapter **adapter) {
  if (adapter == nullptr) return E_INVALIDARG;
  *adapter = new Adapter(nullptr, adapter_index_, adapter_);
  return S_OK;
}

HRESULT Device::GetParent(REFIID riid, void **parent) {
  IDXGIAdapter *adapter = nullptr;
  // The temporary adapter lives on only if the query succeeds and gives the caller a reference;
  // otherwise the Release below destroys it.
  GetAdapter(&adapter);
  const HRESULT hr = adapter->QueryInterface(riid, parent);
  adapter->Release();
  return hr;
}

}  // namespace zp::platform
