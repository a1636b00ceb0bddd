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

std::optional<SlotReadGuard> GlobalSlot::read() {
  if (t_read_depth == 0) mutex_.lock_shared();
  ++t_read_depth;
  if (!globals_) {
    unlock_read();
    return std::nullopt;
  }
  return SlotReadGuard(this, globals_.get());
}

void GlobalSlot::unlock_read() {
  if (--t_read_depth == 0) mutex_.unlock_shared();
}

bool GlobalSlot::store(std::unique_ptr<RuntimeGlobals> globals) {
  std::unique_lock lock(mutex_);
  if (globals_) return false;
  globals_ = std::move(globals);
  return true;
}

std::unique_ptr<RuntimeGlobals> GlobalSlot::take() {
  std::unique_lock lock(mutex_);
  return std::move(globals_);
}

std::optional<SlotReadGuard> instance_or_log(std::string_view target) {
  auto g = GlobalSlot::get().read();
  if (!g) log_failed(target, "ZephaneRuntime::instance()", "RuntimeNotInitialized");
  return g;
}

}  // namespace zp::abi
