// D3D11On12CreateDevice: a Direct3D 11 device of this family on the adapter
// of a Direct3D 12 device. It needs only the D3D12 device's published
// methods (its LUID, its queues' type and device), so this family does not
// link the d3d12 one.
#include <algorithm>
#include <iterator>
#include <optional>

#include "base/fault.h"
#include "d3d11/objects.h"
#include "win/d3d/d3d11on12.h"

namespace {

// Whether `queue` is a DIRECT queue of `device`.
bool direct_queue_of(IUnknown *queue, ID3D12Device *device) {
  // A null queue in the array makes the whole call invalid; it is not skipped.
  if (queue == nullptr) return false;
  ID3D12CommandQueue *q = nullptr;
  if (FAILED(queue->QueryInterface(ID3D12CommandQueue::iid, reinterpret_cast<void **>(&q)))) return false;
  ID3D12Device *owner = nullptr;
  // The type is checked first, so for a queue of another type GetDevice is not called and owner
  // stays null, hence the test before its Release.
  const bool ok = q->GetDesc().Type == D3D12_COMMAND_LIST_TYPE_DIRECT &&
                  SUCCEEDED(q->GetDevice(ID3D12Device::iid, reinterpret_cast<void **>(&owner))) && owner == device;
  if (owner != nullptr) owner->Release();
  q->Release();
  return ok;
}

}  // namespace

HRESULT D3D11On12CreateDevice(IUnknown *device, UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count,
                              IUnknown *const *queues, UINT queue_count, UINT node_mask, ID3D11Device **d3d11_device,
                              ID3D11DeviceContext **context, D3D_FEATURE_LEVEL *chosen_level) {
  using namespace zp::platform;
  if (d3d11_device != nullptr) *d3d11_device = nullptr;
  // Both outputs are cleared before the first possible return, so a failure leaves no stale
  // pointer.
  if (context != nullptr) *context = nullptr;
  if (injected_failure("D3D11On12CreateDevice")) return HRESULT_FROM_WIN32(GetLastError());
  constexpr UINT known = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_BGRA_SUPPORT |
                         D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
  // A node mask of 0 or 1 is accepted. The last test refuses a level list without a count and a
  // count without a list.
  if (device == nullptr || (flags & ~known) != 0 || node_mask > 1 || queues == nullptr || queue_count == 0 ||
      (levels == nullptr) != (level_count == 0)) {
    return E_INVALIDARG;
  }
  ID3D12Device *d3d12 = nullptr;
  if (FAILED(device->QueryInterface(ID3D12Device::iid, reinterpret_cast<void **>(&d3d12)))) return E_INVALIDARG;
  const LUID luid = d3d12->GetAdapterLuid();
  bool queues_ok = true;
  for (UINT i = 0; i < queue_count && queues_ok; ++i) queues_ok = direct_queue_of(queues[i], d3d12);
  // Only the LUID is needed from here on, so the returns below have no D3D12 reference to give
  // back.
  d3d12->Release();
  if (!queues_ok) return E_INVALIDARG;

  const auto all = current_adapters();
  const auto it = std::find_if(all.begin(), all.end(), [&](const sim::Adapter &a) { return a.luid == luid; });
  if (it == all.end()) return DXGI_ERROR_DEVICE_REMOVED;  // the adapter left the machine
  const sim::Adapter &chosen = *it;
  static constexpr D3D_FEATURE_LEVEL k_known[] = {D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0,
                                                  D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                  D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                                  D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                                  D3D_FEATURE_LEVEL_9_1};
  // Without a list, the D3D12 device's own level: the highest the adapter reaches.
  const D3D_FEATURE_LEVEL *list = levels != nullptr ? levels : k_known;
  const UINT count = levels != nullptr ? level_count : static_cast<UINT>(std::size(k_known));
  std::optional<D3D_FEATURE_LEVEL> picked;
  for (UINT i = 0; i < count; ++i) {
    // The loop goes on after a level is picked, so the rest of the list is still checked: a valid
    // 11_0 followed by an unknown value gives E_INVALIDARG.
    if (std::find(std::begin(k_known), std::end(k_known), list[i]) == std::end(k_known)) return E_INVALIDARG;
    // The caller's order decides, not the height: {10_0, 11_0} on an adapter that reaches 11_0
    // gives 10_0.
    if (!picked && list[i] <= chosen.feature_level) picked = list[i];
  }
  if (!picked) return DXGI_ERROR_UNSUPPORTED;
  if ((flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) != 0 && !chosen.video_processor) return DXGI_ERROR_UNSUPPORTED;
  // Written before the next return, so a caller that passes no device and no context pointer still
  // learns the level, along with S_FALSE.
  if (chosen_level != nullptr) *chosen_level = *picked;
  if (d3d11_device == nullptr && context == nullptr) return S_FALSE;
  auto *made = new Device(chosen, static_cast<std::size_t>(it - all.begin()), flags, *picked);
  // Must come before the Release below. The context's reference counts on the device, so when only
  // the context is wanted, dropping the creation reference leaves the device alive through it; the
  // other order would delete it first.
  if (context != nullptr) made->GetImmediateContext(context);
  if (d3d11_device != nullptr) {
    *d3d11_device = made;
  } else {
    made->Release();
  }
  return S_OK;
}
