/*
 * Declares the COM objects a caller walks through to reach a monitor: a factory makes adapters, an
 * adapter makes outputs, and an output starts a duplication on a device. Each child holds a
 * counted reference to its parent, so the chain above a live object stays alive. Enumerating makes
 * a new object each time, so identity lies in the adapter index and the monitor value, not in the
 * pointer. Adapter data is copied down the chain, while monitors are looked up again when they are
 * needed.
 */
#pragma once
// DXGI's objects: factory, adapter, output, desktop duplication.
#include <atomic>
#include <vector>

#include "d3d11/objects.h"

namespace zp::platform {

// Top of the chain, so GetParent has nothing to return. Its adapter list is fixed at construction.
class Factory final : public IDXGIFactory6 {
 public:
  Factory();
  virtual ~Factory() = default;
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ZP_COM_REFCOUNT
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override { return private_.set_interface(name, object); }
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT GetParent(REFIID, void **parent) override {
    if (parent != nullptr) *parent = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT EnumAdapters(UINT index, IDXGIAdapter **adapter) override;
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1 **adapter) override;
  BOOL IsCurrent() override;
  HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid, void **adapter) override;

 private:
  std::atomic<ULONG> refs_{1};
  // Never refreshed; a position in this list is the index given to each Adapter.
  std::vector<sim::Adapter> adapters_;
  // The state IsCurrent compares with the present one.
  std::vector<std::uint64_t> topology_;
  PrivateData private_;
};

// Describes itself from its own copy of the simulated adapter, so later changes to the machine's
// list do not reach it.
class Adapter final : public IDXGIAdapter1 {
 public:
  Adapter(Factory *factory, std::size_t index, sim::Adapter adapter);
  virtual ~Adapter();
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ZP_COM_REFCOUNT
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override { return private_.set_interface(name, object); }
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT GetParent(REFIID riid, void **parent) override;
  HRESULT EnumOutputs(UINT index, IDXGIOutput **output) override;
  HRESULT GetDesc(DXGI_ADAPTER_DESC *desc) override;
  HRESULT CheckInterfaceSupport(REFGUID name, LARGE_INTEGER *version) override;
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1 *desc) override;

  const sim::Adapter &adapter() const { return adapter_; }
  std::size_t index() const { return index_; }

 private:
  std::atomic<ULONG> refs_{1};
  Factory *factory_;  // a reference held; nullptr for a device's adapter
  // Compared with each monitor's adapter number to find this adapter's outputs.
  std::size_t index_;
  sim::Adapter adapter_;
  PrivateData private_;
};

class Output final : public IDXGIOutput1 {
 public:
  Output(Adapter *adapter, std::uintptr_t monitor);
  virtual ~Output();
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ZP_COM_REFCOUNT
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override { return private_.set_interface(name, object); }
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT GetParent(REFIID riid, void **parent) override;
  HRESULT GetDesc(DXGI_OUTPUT_DESC *desc) override;
  HRESULT DuplicateOutput(IUnknown *device, IDXGIOutputDuplication **duplication) override;

 private:
  std::atomic<ULONG> refs_{1};
  Adapter *adapter_;
  // The HMONITOR value, kept as a key and not as a pointer: the monitor may disappear while this
  // object lives, and lookups then find nothing.
  std::uintptr_t monitor_;
  PrivateData private_;
};

}  // namespace zp::platform
