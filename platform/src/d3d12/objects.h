/*
 * Runs Direct3D 12 copy work on the CPU behind the usual COM interfaces. Heaps, resources, fences
 * and allocators are thin shells round shared state, so recorded commands and queued work can keep
 * that state alive after the application releases the interface. A list records against an
 * allocator, must be closed, and is then handed to a queue, which copies its commands into a work
 * item. The queue's own thread runs the items in order and moves the fences, so submitting returns
 * without waiting for the copies.
 */
#pragma once
// The COM objects of the Direct3D 12 runtime. Every object but the device is
// a child holding a reference to its device; families and the lists reach
// the concrete object behind an interface pointer with dynamic_cast.
#include <atomic>
#include <thread>

#include "d3d12/runtime.h"

namespace zp::platform::d3d12 {

// Hands out `riid` of a new object and drops the creation reference (a
// refused interface deletes the object).
template <typename T>
HRESULT hand_out(T *object, REFIID riid, void **out) {
  // On success the count goes from 1 to 2 and back to 1, leaving the caller's reference. On
  // refusal it goes from 1 to 0, so `object` must not be touched after Release.
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

// Children hold references to the device, so it lives until the last of them is gone, even when
// the application has let go of it earlier. It keeps its own copy of the adapter, so the reference
// from adapter() lasts as long as the device.
class Device final : public ID3D12Device {
 public:
  explicit Device(const sim::Adapter &adapter);
  virtual ~Device() = default;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Device, IUnknown, ID3D12Object, ID3D12Device>(this, riid, out);
  }
  ZP_COM_REFCOUNT
  HRESULT SetName(LPCWSTR) override { return S_OK; }
  UINT GetNodeCount() override { return 1; }
  HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *desc, REFIID riid, void **queue) override;
  HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void **allocator) override;
  HRESULT CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator *allocator,
                            ID3D12PipelineState *initial_state, REFIID riid, void **list) override;
  HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void *data, UINT size) override;
  D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT visible_mask, UINT count,
                                                           const D3D12_RESOURCE_DESC *descs) override;
  HRESULT CreateHeap(const D3D12_HEAP_DESC *desc, REFIID riid, void **heap) override;
  HRESULT CreatePlacedResource(ID3D12Heap *heap, UINT64 offset, const D3D12_RESOURCE_DESC *desc,
                               D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE *clear_value, REFIID riid,
                               void **resource) override;
  HRESULT CreateSharedHandle(ID3D12DeviceChild *object, const SECURITY_ATTRIBUTES *attributes, DWORD access,
                             LPCWSTR name, HANDLE *handle) override;
  HRESULT OpenSharedHandle(HANDLE handle, REFIID riid, void **object) override;
  HRESULT CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid, void **fence) override;
  // Device removal is not modelled: callers that poll this after a failure get S_OK.
  HRESULT GetDeviceRemovedReason() override { return S_OK; }
  void GetCopyableFootprints(const D3D12_RESOURCE_DESC *desc, UINT first_subresource, UINT count,
                             UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT *layouts, UINT *rows,
                             UINT64 *row_sizes, UINT64 *total_bytes) override;
  LUID GetAdapterLuid() override { return adapter_.luid; }

  // Allocator state records this number instead of a pointer, so it can name its device without
  // holding a reference to it.
  std::uint64_t id() const { return id_; }
  const sim::Adapter &adapter() const { return adapter_; }
  // Whether a description is one this device can make or lay out (placed:
  // as a resource in a heap, not only as a description).
  bool valid_desc(const D3D12_RESOURCE_DESC &desc, bool placed) const;
  // Bytes of a resource laid out on this device (UINT64_MAX when invalid).
  UINT64 resource_size(const D3D12_RESOURCE_DESC &desc);
  // The adapter's row pitch alignment (256 unless the control face set a larger power of two).
  UINT pitch_alignment() const;

 private:
  // Starts at 1 for the creator, the reference that hand_out drops.
  std::atomic<ULONG> refs_{1};
  std::uint64_t id_;
  sim::Adapter adapter_;
  Counted counted_;
};

// Reference counting and device ownership shared by the objects below. The destructor is virtual
// because Release deletes through this class, and the derived one must run: a queue's joins its
// thread there.
template <typename Interface>
class Child : public Interface {
 public:
  // Needs a non-null device. The matching Release is in this base destructor, which runs after the
  // derived destructor and members, so those can still use the device.
  explicit Child(Device *device) : device_(device) { device_->AddRef(); }
  virtual ~Child() { device_->Release(); }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ is gone once the object deletes itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT SetName(LPCWSTR) override { return S_OK; }
  HRESULT GetDevice(REFIID riid, void **device) override {
    if (device == nullptr) return E_POINTER;
    // QueryInterface adds a reference, which the caller has to release.
    return device_->QueryInterface(riid, device);
  }
  // Borrowed: no reference is added. Lists and queues compare this pointer to refuse objects of
  // another device.
  Device *device() const { return device_; }

 private:
  std::atomic<ULONG> refs_{1};
  Device *device_;
  Counted counted_;
};

// The memory is shared, and GetDesc answers from it, so the description is kept in one place.
class Heap final : public Child<ID3D12Heap> {
 public:
  Heap(Device *device, std::shared_ptr<HeapMemory> memory) : Child(device), memory_(std::move(memory)) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Heap, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Heap>(this, riid,
                                                                                                       out);
  }
  D3D12_HEAP_DESC GetDesc() override { return memory_->desc; }
  const std::shared_ptr<HeapMemory> &memory() const { return memory_; }

 private:
  std::shared_ptr<HeapMemory> memory_;
};

// Recorded copies hold the backing and not this object, so the application may release the
// interface while a copy is still queued.
class Resource final : public Child<ID3D12Resource> {
 public:
  Resource(Device *device, std::shared_ptr<Backing> backing) : Child(device), backing_(std::move(backing)) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Resource, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Resource>(
        this, riid, out);
  }
  D3D12_RESOURCE_DESC GetDesc() override { return backing_->desc; }
  const std::shared_ptr<Backing> &backing() const { return backing_; }

 private:
  std::shared_ptr<Backing> backing_;
};

// A queued signal holds the FenceState, so releasing the interface before the worker reaches the
// signal leaves it a valid target.
class Fence final : public Child<ID3D12Fence> {
 public:
  Fence(Device *device, std::shared_ptr<FenceState> fence) : Child(device), fence_(std::move(fence)) {}
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Fence, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Fence>(this, riid,
                                                                                                         out);
  }
  UINT64 GetCompletedValue() override;
  HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override;
  HRESULT Signal(UINT64 value) override;
  const std::shared_ptr<FenceState> &fence() const { return fence_; }

 private:
  std::shared_ptr<FenceState> fence_;
};

// The state carries a recording flag, which keeps the allocator to one list at a time, and a count
// of pending submissions. Lists and queued work share it, so it can outlive this object.
class Allocator final : public Child<ID3D12CommandAllocator> {
 public:
  Allocator(Device *device, D3D12_COMMAND_LIST_TYPE type);
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Allocator, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable,
                            ID3D12CommandAllocator>(this, riid, out);
  }
  HRESULT Reset() override;
  const std::shared_ptr<AllocatorState> &allocator() const { return state_; }

 private:
  std::shared_ptr<AllocatorState> state_;
};

// A list goes from recording to closed with Close and back with Reset. While closed it can be
// submitted repeatedly. Recording calls return nothing, so their errors surface at Close. Barriers
// are accepted and have no effect.
class CommandList final : public Child<ID3D12GraphicsCommandList> {
 public:
  // The list starts out recording but does not set the allocator's recording flag here, so the
  // creator has to have claimed it first.
  CommandList(Device *device, D3D12_COMMAND_LIST_TYPE type, std::shared_ptr<AllocatorState> allocator);
  ~CommandList() override;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<CommandList, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12CommandList,
                            ID3D12GraphicsCommandList>(this, riid, out);
  }
  D3D12_COMMAND_LIST_TYPE GetType() override { return type_; }
  HRESULT Close() override;
  HRESULT Reset(ID3D12CommandAllocator *allocator, ID3D12PipelineState *initial_state) override;
  void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *destination, UINT x, UINT y, UINT z,
                         const D3D12_TEXTURE_COPY_LOCATION *source, const D3D12_BOX *box) override;
  void CopyResource(ID3D12Resource *destination, ID3D12Resource *source) override;
  void ResourceBarrier(UINT, const D3D12_RESOURCE_BARRIER *) override {}

  // For ExecuteCommandLists: why the list cannot run on such a queue (null
  // when it can), then its commands and allocator appended to the work.
  const char *cannot_run(const Device *queue_device, D3D12_COMMAND_LIST_TYPE queue_type);
  // Call it after cannot_run has returned null: it does not repeat those checks.
  void take(WorkItem &item);

 private:
  // A refused command: Close then answers E_INVALIDARG.
  void refuse(const std::string &what);
  // The resource behind an interface pointer when it is ours and of this device.
  Resource *own(ID3D12Resource *resource) const;

  // Guards the recording state, the commands and the allocator pointer between threads that
  // record, reset and submit.
  std::mutex mutex_;
  D3D12_COMMAND_LIST_TYPE type_;
  // Kept after Close, because each submission is counted as pending on it.
  std::shared_ptr<AllocatorState> allocator_;
  bool recording_ = true;
  // Stays set until a successful Reset, so one bad command bars the whole recording from running.
  bool refused_ = false;
  std::vector<CopyCommand> commands_;
};

// Each queue owns one worker thread. The shared state holds the address of queue_, so the object
// must stay in place until its destructor has removed that entry.
class Queue final : public Child<ID3D12CommandQueue> {
 public:
  Queue(Device *device, const D3D12_COMMAND_QUEUE_DESC &desc);
  ~Queue() override;
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Queue, IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12CommandQueue>(
        this, riid, out);
  }
  void ExecuteCommandLists(UINT count, ID3D12CommandList *const *lists) override;
  HRESULT Signal(ID3D12Fence *fence, UINT64 value) override;
  D3D12_COMMAND_QUEUE_DESC GetDesc() override { return desc_; }

 private:
  void run();
  void enqueue(WorkItem item);

  D3D12_COMMAND_QUEUE_DESC desc_;
  // Guarded by the mutex of the shared state, not by one of its own, since its worker and other
  // threads reach it there.
  QueueState queue_;
  // Started at the end of the constructor and joined in the destructor.
  std::thread worker_;
};

}  // namespace zp::platform::d3d12
