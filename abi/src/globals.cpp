/*
 * Holds the process's single runtime state behind a read-write lock. Exported calls and tasks read
 * it through guards, while store and take replace it under the write lock. A thread-local depth
 * lets one thread nest reads and count as one reader.
 */
#include "globals.hpp"

#include <mutex>

namespace zp::abi {

namespace {
thread_local int t_read_depth = 0;
}  // namespace

std::optional<ConnectionEntry> RuntimeGlobals::connection(std::uint64_t id) const {
  std::shared_lock lock(connections_mutex);
  auto it = connections.find(id);
  if (it == connections.end()) return std::nullopt;
  return it->second;
}

std::optional<StreamEntry> RuntimeGlobals::outbound_stream(std::uint32_t stream_id) const {
  std::shared_lock lock(streams_mutex);
  // Only the low byte selects the stream: 0x105 finds stream 5.
  auto it = streams.find(static_cast<StreamId>(stream_id & 0xFF));
  if (it == streams.end()) return std::nullopt;
  return it->second;
}

SlotReadGuard::SlotReadGuard(SlotReadGuard &&o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), globals_(o.globals_) {}

SlotReadGuard::~SlotReadGuard() {
  if (slot_ != nullptr) slot_->unlock_read();
}

GlobalSlot &GlobalSlot::get() {
  static GlobalSlot *slot = new GlobalSlot();  // never destroyed: workers may outlive exit
  return *slot;
}

bool GlobalSlot::held_by_this_thread() { return t_read_depth > 0; }

void GlobalSlot::lock_read() {
  std::unique_lock lock(mutex_);
  // New readers also yield to waiting writers, so steady reads cannot starve them. Nested reads
  // skip this wait; otherwise a thread could block behind a writer that waits for it.
  changed_.wait(lock, [&] { return !writing_ && writers_waiting_ == 0; });
  ++readers_;
}

void GlobalSlot::unlock_read() {
  if (--t_read_depth != 0) return;
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && writers_waiting_ > 0) changed_.notify_all();
}

void GlobalSlot::lock_write() {
  std::unique_lock lock(mutex_);
  ++writers_waiting_;
  changed_.wait(lock, [&] { return !writing_ && readers_ == 0; });
  --writers_waiting_;
  writing_ = true;
}

void GlobalSlot::unlock_write() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  changed_.notify_all();
}

std::optional<SlotReadGuard> GlobalSlot::read() {
  if (t_read_depth == 0) lock_read();
  ++t_read_depth;
  // Written only under the write lock, which no reader overlaps.
  if (!globals_) {
    // Undoes the depth and the lock, as no guard will.
    unlock_read();
    return std::nullopt;
  }
  return SlotReadGuard(this, globals_.get());
}

bool GlobalSlot::store(std::unique_ptr<RuntimeGlobals> globals) {
  lock_write();
  const bool stored = !globals_;
  if (stored) globals_ = std::move(globals);
  unlock_write();
  return stored;
}

// The state is returned so that its destruction happens outside the lock; later reads find
// nothing.
std::unique_ptr<RuntimeGlobals> GlobalSlot::take() {
  lock_write();
  auto taken = std::move(globals_);
  unlock_write();
  return taken;
}

std::optional<SlotReadGuard> instance_or_log(std::string_view target) {
  auto g = GlobalSlot::get().read();
  if (!g) log_failed(target, "ZephaneRuntime::instance()", "RuntimeNotInitialized");
  return g;
}

}  // namespace zp::abi
