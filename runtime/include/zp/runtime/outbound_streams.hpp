#pragma once
// The runtime's registry of outbound streams: stream id to a weak reference,
// so a registry entry never keeps a finished stream alive.
#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "zp/types/runtime_event.hpp"
#include "zp/runtime/outbound_stream.hpp"

namespace zp::stream {

class OutboundStreams : public std::enable_shared_from_this<OutboundStreams> {
 public:
  // An id that one stream set-up holds from choosing it until its stream is
  // registered or the set-up gives up: set-ups running at the same time never
  // choose the same id. Released when dropped.
  class Reservation {
   public:
    Reservation(Reservation &&o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    Reservation &operator=(Reservation &&) = delete;
    ~Reservation();
    StreamId id() const { return id_; }

   private:
    friend class OutboundStreams;
    Reservation(std::shared_ptr<OutboundStreams> owner, StreamId id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<OutboundStreams> owner_;
    StreamId id_;
  };

  // The stream, while it still exists.
  std::shared_ptr<OutboundStream> get(StreamId id) const;
  void insert(StreamId id, const std::shared_ptr<OutboundStream> &stream);
  void remove(StreamId id);
  // Every registered stream that still exists, by id.
  std::vector<std::shared_ptr<OutboundStream>> live() const;
  // The smallest id with no entry and no reservation; nothing when all 256
  // are taken. The registry must be held by a shared_ptr.
  std::optional<Reservation> reserve();

 private:
  mutable std::shared_mutex mutex_;
  std::array<std::weak_ptr<OutboundStream>, 256> streams_;
  std::bitset<256> reserved_;
  std::bitset<256> entries_;  // inserted and not yet removed
};

}  // namespace zp::stream
