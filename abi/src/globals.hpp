#pragma once
// The global runtime slot: the runtime and the C interface's maps of
// connections and streams, behind a reader-writer lock that every exported
// call holds for reading for its whole duration.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "checks.hpp"
#include "zp/runtime/connection.hpp"
#include "zp/runtime/runtime.hpp"
#include "stream_handlers.hpp"
#include "stream_holds.hpp"

namespace zp::abi {

class ConnectionHandlers;

struct ConnectionEntry {
  ConnectionHandle connection;
  std::shared_ptr<ConnectionHandlers> handlers;
};

struct StreamEntry {
  std::shared_ptr<stream::OutboundStream> stream;
  std::shared_ptr<StreamHandlers> handlers;
};

struct RuntimeGlobals {
  explicit RuntimeGlobals(std::shared_ptr<ZephaneRuntime> rt) : runtime(std::move(rt)) {}

  std::shared_ptr<ZephaneRuntime> runtime;

  mutable std::shared_mutex connections_mutex;
  std::unordered_map<std::uint64_t, ConnectionEntry> connections;

  mutable std::shared_mutex streams_mutex;
  std::unordered_map<StreamId, StreamEntry> streams;
  // Under streams_mutex: the last stream whose entry was made under each id.
  // An entry is made once per stream, so a stream the host closed is not
  // brought back by a late announcement.
  std::array<std::weak_ptr<stream::OutboundStream>, 256> adopted;
  // Shared with the acceptances in flight, which hold their new stream's id.
  std::shared_ptr<StreamHolds> stream_holds = std::make_shared<StreamHolds>();

  // Copies of the entries, so no map lock is held while the caller works.
  std::optional<ConnectionEntry> connection(std::uint64_t id) const;
  // Only the low 8 bits of the C interface's u32 name the stream.
  std::optional<StreamEntry> outbound_stream(std::uint32_t stream_id) const;
};

class GlobalSlot;

// Holds the slot's read lock. Re-entrant on one thread: host code that runs
// inside an export (a release, an immediate handler call) may call exports.
class SlotReadGuard {
 public:
  SlotReadGuard(SlotReadGuard &&o) noexcept;
  SlotReadGuard(const SlotReadGuard &) = delete;
  SlotReadGuard &operator=(const SlotReadGuard &) = delete;
  SlotReadGuard &operator=(SlotReadGuard &&) = delete;
  ~SlotReadGuard();

  RuntimeGlobals &operator*() const { return *globals_; }
  RuntimeGlobals *operator->() const { return globals_; }

 private:
  friend class GlobalSlot;
  SlotReadGuard(GlobalSlot *slot, RuntimeGlobals *g) : slot_(slot), globals_(g) {}
  GlobalSlot *slot_;
  RuntimeGlobals *globals_;
};

class GlobalSlot {
 public:
  static GlobalSlot &get();

  // The globals under the read lock, or nothing (lock already released).
  std::optional<SlotReadGuard> read();
  // Stores new globals; false when the slot already held some.
  bool store(std::unique_ptr<RuntimeGlobals> globals);
  // Empties the slot and hands back what it held, once every reader is done.
  std::unique_ptr<RuntimeGlobals> take();
  // True while the calling thread holds the read lock (it must not write).
  static bool held_by_this_thread();

 private:
  friend class SlotReadGuard;
  void lock_read();
  void unlock_read();
  void lock_write();
  void unlock_write();

  // A reader-writer lock of our own: a waiting writer holds off new readers
  // (std::shared_mutex lets them overtake, so with enough host threads
  // calling in, shut-down would never get its turn). Reads nested on one
  // thread never wait, so an export called from host code inside another
  // export cannot deadlock against a waiting writer.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writing_ = false;
  std::unique_ptr<RuntimeGlobals> globals_;
};

// The common opening of an export: the globals, or the logged failure line
// under `target` and RuntimeNotInitialized.
std::optional<SlotReadGuard> instance_or_log(std::string_view target = kTarget);

}  // namespace zp::abi
