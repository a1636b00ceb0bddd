#pragma once
// The runtime's registry of outbound streams: stream id to a weak reference,
// so a registry entry never keeps a finished stream alive.
#include <array>
#include <memory>
#include <shared_mutex>

#include "zp/types/runtime_event.hpp"
#include "zp/runtime/outbound_stream.hpp"

namespace zp::stream {

class OutboundStreams {
 public:
  // The stream, while it still exists.
  std::shared_ptr<OutboundStream> get(StreamId id) const;
  void insert(StreamId id, const std::shared_ptr<OutboundStream> &stream);
  void remove(StreamId id);

 private:
  mutable std::shared_mutex mutex_;
  std::array<std::weak_ptr<OutboundStream>, 256> streams_;
};

}  // namespace zp::stream
