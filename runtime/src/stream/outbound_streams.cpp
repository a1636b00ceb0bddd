#include "zp/runtime/outbound_streams.hpp"

#include <mutex>

namespace zp::stream {

std::shared_ptr<OutboundStream> OutboundStreams::get(StreamId id) const {
  std::shared_lock lock(mutex_);
  return streams_[id].lock();
}

void OutboundStreams::insert(StreamId id, const std::shared_ptr<OutboundStream> &stream) {
  std::unique_lock lock(mutex_);
  streams_[id] = stream;
}

void OutboundStreams::remove(StreamId id) {
  std::unique_lock lock(mutex_);
  streams_[id].reset();
}

}  // namespace zp::stream
