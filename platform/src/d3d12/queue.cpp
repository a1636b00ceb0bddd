// Command allocators, lists and queues: lists record copies, checked as
// recorded; each queue's worker runs what it is given, in order, and sets the
// fences it is asked to signal.
#include <string>

#include "base/fault.h"
#include "d3d12/objects.h"

namespace zp::platform::d3d12 {

namespace {

// Takes the graphics lock, so it must not be called with that lock held. Recording methods call it
// under their list's mutex, which fixes the order: list first, then graphics.
void violation(std::string what) {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  record_violation(g, std::move(what));
}

// Whether a footprint's format suits a plane of this texel size and parent format.
bool footprint_format_fits(DXGI_FORMAT format, const PlaneShape &plane, DXGI_FORMAT parent) {
  // For the chroma plane of an NV12 texture this accepts R8G8_TYPELESS, the parent's NV12 and
  // R8G8_UNORM.
  return format == plane.footprint_format || format == parent ||
         (plane.texel == 1 && format == DXGI_FORMAT_R8_UNORM) || (plane.texel == 2 && format == DXGI_FORMAT_R8G8_UNORM);
}

// Whether a footprint region [x, x + width) x [y, y + height) lies inside the
// footprint and the footprint inside its buffer.
bool footprint_fits(const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &layout, UINT64 buffer_bytes, UINT texel, UINT x,
                    UINT y, UINT width, UINT height) {
  const auto &f = layout.Footprint;
  // The pitch must be a multiple of 256 and hold a full row: 100 texels of 4 bytes need 400, so
  // 512 is the smallest. The offset must be a multiple of 512.
  if (f.Width == 0 || f.Height == 0 || f.Depth != 1 || f.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT != 0 ||
      static_cast<UINT64>(f.RowPitch) < static_cast<UINT64>(f.Width) * texel ||
      layout.Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT != 0) {
    return false;
  }
  // The sums are widened to 64 bits so that a huge x or y cannot wrap and pass. Once this holds,
  // the 32-bit y + height below cannot wrap either.
  if (static_cast<UINT64>(x) + width > f.Width || static_cast<UINT64>(y) + height > f.Height) return false;
  // Counts up to the last texel used, not a full last row: 2 rows of 16 texels of 4 bytes at pitch
  // 256 need 256 + 64 = 320 bytes. Height must be at least 1, which the caller's box check
  // ensures.
  const UINT64 end = layout.Offset + static_cast<UINT64>(f.RowPitch) * (y + height - 1) +
                     (static_cast<UINT64>(x) + width) * texel;
  return end <= buffer_bytes;
}

}  // namespace

// ---- allocators ----

Allocator::Allocator(Device *device, D3D12_COMMAND_LIST_TYPE type)
    : Child(device), state_(std::make_shared<AllocatorState>()) {
  state_->type = type;
  state_->device = device->id();
}

// Frees nothing, since the commands live in the lists. It only answers whether reuse is allowed
// now.
HRESULT Allocator::Reset() {
  if (injected_failure("ID3D12CommandAllocator::Reset")) return HRESULT_FROM_WIN32(GetLastError());
  if (state_->recording) return E_FAIL;
  // Raised by CommandList::take for each submission and lowered by the queue's worker after the
  // copies, or by the queue's destructor for work it drops.
  if (state_->pending > 0) {
    // On Windows the memory would be reused under the GPU's feet.
    violation("ID3D12CommandAllocator::Reset while work recorded with it is pending");
    return E_FAIL;
  }
  return S_OK;
}

// ---- lists ----

CommandList::CommandList(Device *device, D3D12_COMMAND_LIST_TYPE type, std::shared_ptr<AllocatorState> allocator)
    : Child(device), type_(type), allocator_(std::move(allocator)) {}

CommandList::~CommandList() {
  // A closed list has already given the allocator back, and another list may be recording with it,
  // so the flag is cleared only if this one still records.
  if (recording_) allocator_->recording = false;
}

// Called with mutex_ held. The command is left out, but the list goes on recording.
void CommandList::refuse(const std::string &what) {
  refused_ = true;
  violation(what);
}

Resource *CommandList::own(ID3D12Resource *resource) const {
  // The cast gives null for a null pointer as well as for a foreign object, so callers need one
  // test for both.
  auto *ours = dynamic_cast<Resource *>(resource);
  return ours != nullptr && ours->device() == device() ? ours : nullptr;
}

HRESULT CommandList::Close() {
  if (injected_failure("ID3D12GraphicsCommandList::Close")) return HRESULT_FROM_WIN32(GetLastError());
  std::lock_guard lock(mutex_);
  if (!recording_) return E_FAIL;
  // Recording ends and the allocator is given back even when commands were refused, so after
  // E_INVALIDARG the list can be Reset but not closed again.
  recording_ = false;
  allocator_->recording = false;
  return refused_ ? E_INVALIDARG : S_OK;
}

HRESULT CommandList::Reset(ID3D12CommandAllocator *allocator, ID3D12PipelineState *initial_state) {
  if (injected_failure("ID3D12GraphicsCommandList::Reset")) return HRESULT_FROM_WIN32(GetLastError());
  auto *ours = dynamic_cast<Allocator *>(allocator);
  // Pipeline states are not supported, so a non-null one is refused along with a foreign allocator
  // or one of another type.
  if (ours == nullptr || ours->device() != device() || ours->allocator()->type != type_ || initial_state != nullptr) {
    return E_INVALIDARG;
  }
  std::lock_guard lock(mutex_);
  if (recording_) return E_FAIL;
  bool idle = false;
  // Claims the allocator in one atomic step, so of two lists resetting with it at once only one
  // succeeds. It comes after the recording_ test so that a failed Reset does not leave the
  // allocator claimed.
  if (!ours->allocator()->recording.compare_exchange_strong(idle, true)) return E_INVALIDARG;
  allocator_ = ours->allocator();
  // Earlier submissions are not affected, because take copied the commands into the work item.
  commands_.clear();
  refused_ = false;
  recording_ = true;
  return S_OK;
}

void CommandList::CopyResource(ID3D12Resource *destination, ID3D12Resource *source) {
  std::lock_guard lock(mutex_);
  // A call on a closed list is logged without setting refused_, so what was recorded before can
  // still run.
  if (!recording_) return violation("CopyResource on a closed command list");
  Resource *to = own(destination);
  Resource *from = own(source);
  // Compares the backings, not the interface pointers, so two Resource objects over one backing
  // count as the same resource.
  if (to == nullptr || from == nullptr || to->backing() == from->backing()) {
    return refuse("CopyResource without two distinct resources of the list's device");
  }
  const auto &a = to->backing()->desc;
  const auto &b = from->backing()->desc;
  // Equal descriptions are what lets run_copy use the destination's size and subresource count for
  // both sides.
  const bool buffers = a.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER && b.Dimension == a.Dimension && a.Width == b.Width;
  const bool textures = a.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && b.Dimension == a.Dimension &&
                        a.Format == b.Format && a.Width == b.Width && a.Height == b.Height &&
                        a.DepthOrArraySize == b.DepthOrArraySize && a.MipLevels == b.MipLevels;
  if (!buffers && !textures) return refuse("CopyResource between resources of other kinds, sizes or formats");
  CopyCommand c;
  c.whole_resource = true;
  c.destination = to->backing();
  c.source = from->backing();
  commands_.push_back(std::move(c));
}

void CommandList::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *destination, UINT x, UINT y, UINT z,
                                    const D3D12_TEXTURE_COPY_LOCATION *source, const D3D12_BOX *box) {
  // Every check is made before the command is stored, so a refused call adds nothing. Each refusal
  // also makes Close fail.
  std::lock_guard lock(mutex_);
  if (!recording_) return violation("CopyTextureRegion on a closed command list");
  if (destination == nullptr || source == nullptr) return refuse("CopyTextureRegion without both locations");
  Resource *to = own(destination->pResource);
  Resource *from = own(source->pResource);
  const auto kind_ok = [](D3D12_TEXTURE_COPY_TYPE t) {
    return t == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX || t == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  };
  if (to == nullptr || from == nullptr || !kind_ok(destination->Type) || !kind_ok(source->Type)) {
    return refuse("CopyTextureRegion with a resource not of the list's device or an unknown location type");
  }
  CopyCommand c;
  c.destination = to->backing();
  c.source = from->backing();
  c.destination_footprint = destination->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  c.source_footprint = source->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  if (c.destination_footprint && c.source_footprint) return refuse("CopyTextureRegion from a footprint to a footprint");
  const auto &dd = c.destination->desc;
  const auto &sd = c.source->desc;
  // Each side: a texture's subresource, or a footprint in a buffer.
  const auto side_ok = [](const D3D12_TEXTURE_COPY_LOCATION &at, const D3D12_RESOURCE_DESC &desc, bool footprint) {
    // The index and the footprint share a union in the location, so the index is read only when
    // the type says it is there.
    if (footprint) return desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
    return desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && at.SubresourceIndex < subresource_count(desc);
  };
  if (!side_ok(*destination, dd, c.destination_footprint) || !side_ok(*source, sd, c.source_footprint)) {
    return refuse("CopyTextureRegion with a subresource the texture lacks or a footprint not in a buffer");
  }
  // The shapes are computed after the subresource indices have been checked. The side that is a
  // footprint keeps an empty shape.
  PlaneShape from_shape{}, to_shape{};
  if (c.source_footprint) {
    c.source_layout = source->PlacedFootprint;
  } else {
    c.source_index = source->SubresourceIndex;
    from_shape = plane_shape(sd, c.source_index);
  }
  if (c.destination_footprint) {
    c.destination_layout = destination->PlacedFootprint;
  } else {
    c.destination_index = destination->SubresourceIndex;
    to_shape = plane_shape(dd, c.destination_index);
  }
  // With footprint to footprint refused above, this is a real texture plane, and its texel size
  // applies to both sides.
  const PlaneShape &texture_side = c.source_footprint ? to_shape : from_shape;
  const DXGI_FORMAT texture_format = c.source_footprint ? dd.Format : sd.Format;
  // Tells NV12 planes apart: luma is R8_TYPELESS and chroma R8G8_TYPELESS, so luma copies to luma
  // but not to chroma. Equal formats also mean equal texel sizes, which copy_rows relies on.
  if (!c.source_footprint && !c.destination_footprint && from_shape.footprint_format != to_shape.footprint_format) {
    return refuse("CopyTextureRegion between subresources of other formats");
  }
  const UINT texel = texture_side.texel;
  const UINT source_width = c.source_footprint ? c.source_layout.Footprint.Width : from_shape.width;
  const UINT source_height = c.source_footprint ? c.source_layout.Footprint.Height : from_shape.height;
  // Without a box the whole source is copied; a 64x32 source gives left 0, top 0, right 64, bottom
  // 32.
  c.box = box != nullptr ? *box : D3D12_BOX{0, 0, 0, source_width, source_height, 1};
  const auto &b = c.box;
  // Right and bottom are exclusive, so a box from 8 to 24 is 16 wide. Refusing empty boxes here
  // keeps the subtractions below from wrapping. Front, back and z allow a single depth slice.
  if (b.right <= b.left || b.bottom <= b.top || b.front != 0 || b.back != 1 || b.right > source_width ||
      b.bottom > source_height || z != 0) {
    return refuse("CopyTextureRegion with a box outside the source or an empty one");
  }
  const UINT width = b.right - b.left;
  const UINT height = b.bottom - b.top;
  c.x = x;
  c.y = y;
  // A source footprint is read at the box's corner, while a destination footprint is written at x
  // and y, hence the different positions passed in the two checks.
  if (c.source_footprint &&
      (!footprint_format_fits(c.source_layout.Footprint.Format, texture_side, texture_format) ||
       !footprint_fits(c.source_layout, sd.Width, texel, b.left, b.top, width, height))) {
    return refuse("CopyTextureRegion from a footprint of another format or outside its buffer");
  }
  if (c.destination_footprint &&
      (!footprint_format_fits(c.destination_layout.Footprint.Format, texture_side, texture_format) ||
       !footprint_fits(c.destination_layout, dd.Width, texel, x, y, width, height))) {
    return refuse("CopyTextureRegion to a footprint of another format or outside its buffer");
  }
  // A texture source was already bounded by the box check, so only a texture destination is left.
  // The sums are 64-bit so that a large x or y cannot wrap.
  if (!c.destination_footprint &&
      (static_cast<UINT64>(x) + width > to_shape.width || static_cast<UINT64>(y) + height > to_shape.height)) {
    return refuse("CopyTextureRegion to a region outside the destination subresource");
  }
  commands_.push_back(std::move(c));
}

// The strings are literals that the caller need not free; ExecuteCommandLists builds its message
// from them.
const char *CommandList::cannot_run(const Device *queue_device, D3D12_COMMAND_LIST_TYPE queue_type) {
  std::lock_guard lock(mutex_);
  if (device() != queue_device) return "a command list of another device";
  if (type_ != queue_type) return "a command list of another type than the queue";
  if (recording_) return "a command list still recording";
  if (refused_) return "a command list whose commands were refused";
  return nullptr;
}

void CommandList::take(WorkItem &item) {
  std::lock_guard lock(mutex_);
  // Copies instead of moving, so a closed list can be submitted again. Submitting it twice raises
  // pending to 2, and each finished item takes one off.
  item.commands.insert(item.commands.end(), commands_.begin(), commands_.end());
  ++allocator_->pending;
  item.allocators.push_back(allocator_);
}

// ---- queues ----

Queue::Queue(Device *device, const D3D12_COMMAND_QUEUE_DESC &desc) : Child(device), desc_(desc) {
  // Filled in before the queue is inserted below, since from then on other threads can see it
  // through the shared state.
  queue_.adapter = device->adapter().luid;
  queue_.type = desc.Type;
  {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.queues.insert(&queue_);
  }
  // Comes last, so the worker finds the queue complete and registered.
  worker_ = std::thread([this] { run(); });
}

Queue::~Queue() {
  auto &s = state();
  {
    std::lock_guard lock(s.mutex);
    // Set under the lock, so the worker cannot test the condition, miss the change and then sleep
    // through the notification.
    queue_.stop = true;
    s.changed.notify_all();
  }
  // The lock must be free here, because the worker needs it to finish. Work that can run is still
  // run before the thread ends.
  worker_.join();
  // Declared outside the locked block so that the items are destroyed after the lock is released;
  // freeing a texture's storage takes the graphics lock.
  std::deque<WorkItem> dropped;
  {
    std::lock_guard lock(s.mutex);
    // Work still held dies with its queue; its fences are never signalled.
    dropped.swap(queue_.work);
    for (auto &item : dropped) {
      // Without this, an allocator used by dropped work would count as pending for good and refuse
      // Reset.
      for (auto &a : item.allocators) --a->pending;
    }
    // The shared set holds a pointer to queue_, which would dangle once this object is gone.
    s.queues.erase(&queue_);
    s.changed.notify_all();
  }
}

void Queue::run() {
  auto &s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    const auto runnable = [&] { return !queue_.work.empty() && !held(s, queue_); };
    // Stopping also wakes the worker, but runnable work goes first: the loop ends only when
    // nothing is left or the front is held.
    s.changed.wait(lock, [&] { return runnable() || queue_.stop; });
    if (!runnable()) return;  // stopping; held work stays behind
    // Held in an optional so that the reset below can destroy it at a chosen point, with the lock
    // released.
    std::optional<WorkItem> item(std::move(queue_.work.front()));
    queue_.work.pop_front();
    // The item has left the deque, so without this flag an empty deque would look like a finished
    // queue. It is cleared after the fence has moved and the memory is released.
    queue_.running = true;
    // Copies run without this lock, so other threads can go on submitting, and the graphics lock
    // taken in run_copies is not nested inside it.
    lock.unlock();
    run_copies(item->commands);
    lock.lock();
    // The allocators are free and the log written before anyone can see the fence move.
    for (auto &a : item->allocators) --a->pending;
    if (item->fence != nullptr) {
      s.signals.push_back({queue_.adapter, queue_kind(queue_.type), item->value,
                           (item->fence->flags & D3D12_FENCE_FLAG_SHARED) != 0});
    }
    lock.unlock();
    // The copies of earlier items are done by now, because one worker takes the items in order.
    if (item->fence != nullptr) set_fence_value(*item->fence, item->value);
    item.reset();  // releases memory (a texture's storage takes the graphics lock) outside our lock
    lock.lock();
    queue_.running = false;
    s.changed.notify_all();
  }
}

void Queue::enqueue(WorkItem item) {
  auto &s = state();
  std::lock_guard lock(s.mutex);
  queue_.work.push_back(std::move(item));
  // The condition variable is shared by the workers of the queues, so waking a single waiter could
  // pick the wrong one.
  s.changed.notify_all();
}

void Queue::ExecuteCommandLists(UINT count, ID3D12CommandList *const *lists) {
  if (count == 0) return;
  if (lists == nullptr) return violation("ExecuteCommandLists without lists");
  // Each list is checked before the first is taken, so one bad list stops the whole call and
  // leaves no allocator counted as pending.
  for (UINT i = 0; i < count; ++i) {
    auto *list = dynamic_cast<CommandList *>(lists[i]);
    const char *why = list == nullptr ? "a list that is not ours" : list->cannot_run(device(), desc_.Type);
    if (why != nullptr) return violation(std::string("ExecuteCommandLists with ") + why + ": nothing ran");
  }
  WorkItem item;
  // The casts cannot give null here, since the loop above returned for such lists. The commands of
  // all lists go into one item in list order, so they run as one batch.
  for (UINT i = 0; i < count; ++i) dynamic_cast<CommandList *>(lists[i])->take(item);
  enqueue(std::move(item));
}

HRESULT Queue::Signal(ID3D12Fence *fence, UINT64 value) {
  if (injected_failure("ID3D12CommandQueue::Signal")) return HRESULT_FROM_WIN32(GetLastError());
  auto *ours = dynamic_cast<Fence *>(fence);
  if (ours == nullptr || ours->device() != device()) return E_INVALIDARG;
  // An item without commands: the worker skips the copying and only moves the fence, after the
  // work queued before it. S_OK means the signal was queued, not that the fence has reached the
  // value.
  WorkItem item;
  item.fence = ours->fence();
  item.value = value;
  enqueue(std::move(item));
  return S_OK;
}

}  // namespace zp::platform::d3d12
