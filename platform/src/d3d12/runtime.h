#pragma once
// The simulated Direct3D 12 runtime: devices on the d3d11 family's adapters,
// memory (heaps in CPU memory, or a Direct3D 11 texture's storage), queues
// whose workers run the recorded copies in order, fences and the control
// face's state. Pixels are touched only under the graphics lock of the d3d11
// family, which also guards its textures: copies between the two families
// then need no other ordering.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "d3d11/objects.h"
#include "sim/d3d12.h"
#include "win/d3d/d3d12.h"

namespace zp::platform::d3d12 {

class Device;

// A heap's memory, one for every device that opened the heap.
struct HeapMemory {
  D3D12_HEAP_DESC desc;
  LUID adapter;                     // where it was made
  std::vector<std::uint8_t> bytes;  // under the graphics lock
};

// What a resource reads and writes: a range of a heap (buffers, row-major
// textures) or a Direct3D 11 texture's storage.
struct Backing {
  D3D12_RESOURCE_DESC desc;
  std::shared_ptr<HeapMemory> heap;
  UINT64 offset = 0;
  UINT row_pitch = 0;  // row-major textures
  std::shared_ptr<Storage> storage;
};

// One plane of one subresource, or a footprint in a buffer. Lock held while
// `bytes` is used.
struct Plane {
  std::uint8_t *bytes = nullptr;
  std::size_t size = 0;  // bytes from `bytes` to the end of the memory
  UINT row_pitch = 0;
  UINT width = 0;
  UINT height = 0;
  UINT texel = 0;  // bytes per texel
};

// Subresources of a texture description: planes x array slices (mips are 1).
UINT subresource_count(const D3D12_RESOURCE_DESC &desc);
// The texel size and size of subresource `index` of a texture description.
struct PlaneShape {
  UINT width;
  UINT height;
  UINT texel;
  DXGI_FORMAT footprint_format;
};
PlaneShape plane_shape(const D3D12_RESOURCE_DESC &desc, UINT index);
// A texture subresource's memory. nullopt when it lies outside (never for
// resources this family made). Graphics lock held.
std::optional<Plane> subresource_plane(const Backing &backing, UINT index);

struct FenceState {
  std::mutex mutex;
  std::condition_variable reached;
  UINT64 value = 0;
  D3D12_FENCE_FLAGS flags = D3D12_FENCE_FLAG_NONE;
  LUID adapter{};
  std::vector<std::pair<UINT64, HANDLE>> events;  // set when the value reaches theirs
};
// Sets the value and the events it reaches (outside every lock but the fence's own, taken here).
void set_fence_value(FenceState &fence, UINT64 value);

struct AllocatorState {
  D3D12_COMMAND_LIST_TYPE type;
  std::uint64_t device;
  std::atomic<int> pending{0};        // executed lists recorded on it, not yet run
  std::atomic<bool> recording{false};  // a list records on it
};

struct CopyCommand {
  bool whole_resource = false;
  std::shared_ptr<Backing> destination, source;
  // Region copies: each side a subresource (index) or a footprint.
  bool destination_footprint = false, source_footprint = false;
  UINT destination_index = 0, source_index = 0;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT destination_layout{}, source_layout{};
  UINT x = 0, y = 0;
  D3D12_BOX box{};
};

struct WorkItem {
  std::vector<CopyCommand> commands;
  std::vector<std::shared_ptr<AllocatorState>> allocators;
  std::shared_ptr<FenceState> fence;  // a signal
  UINT64 value = 0;
};

struct QueueState {
  LUID adapter;
  D3D12_COMMAND_LIST_TYPE type;
  std::deque<WorkItem> work;
  bool running = false;
  bool stop = false;
};

struct D3d12State {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::pair<std::uint64_t, int>> holds;  // (LUID as 64 bits, queue type)
  std::set<QueueState *> queues;
  std::vector<sim::D3d12Signal> signals;
  std::atomic<std::size_t> live_objects{0};
  std::uint64_t next_device_id = 1;  // never reset
  void restore_defaults();
};
D3d12State &state();

std::uint64_t luid_key(LUID luid);
sim::D3d12QueueType queue_kind(D3D12_COMMAND_LIST_TYPE type);
// Lock held.
bool held(const D3d12State &s, const QueueState &q);

// Runs one work item's copies (takes the graphics lock).
void run_copies(const std::vector<CopyCommand> &commands);

// Counts a live object for the control face.
struct Counted {
  Counted() { ++state().live_objects; }
  ~Counted() { --state().live_objects; }
  Counted(const Counted &) = delete;
  Counted &operator=(const Counted &) = delete;
};

}  // namespace zp::platform::d3d12
