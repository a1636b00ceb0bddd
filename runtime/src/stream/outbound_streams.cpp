#include "zp/runtime/outbound_streams.hpp"

#include <mutex>

namespace zp::stream {

OutboundStreams::Reservation::~Reservation() {
  if (!owner_) return;
  std::unique_lock lock(owner_->mutex_);
  owner_->reserved_.reset(id_);
}

std::shared_ptr<OutboundStream> OutboundStreams::get(StreamId id) const {
  std::shared_lock lock(mutex_);
  return streams_[id].lock();
}

void OutboundStreams::insert(StreamId id, const std::shared_ptr<OutboundStream> &stream) {
  std::unique_lock lock(mutex_);
  streams_[id] = stream;
  entries_.set(id);
}

void OutboundStreams::remove(StreamId id) {
  std::unique_lock lock(mutex_);
  streams_[id].reset();
  entries_.reset(id);
}

std::vector<std::shared_ptr<OutboundStream>> OutboundStreams::live() const {
  std::vector<std::shared_ptr<OutboundStream>> out;
  std::shared_lock lock(mutex_);
  for (const auto &entry : streams_) {
    if (auto s = entry.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<OutboundStreams::Reservation> OutboundStreams::reserve() {
  // Chosen and marked under the write lock, so two set-ups cannot both see
  // an id free before either has registered its stream.
  std::unique_lock lock(mutex_);
  for (std::size_t id = 0; id < streams_.size(); ++id) {
    // An id stays taken while its entry does, also after its stream is
    // gone: the entry goes when the stream's end is handled, and a new
    // stream under the same id before that would be removed in its place.
    if (reserved_.test(id) || entries_.test(id)) continue;
    reserved_.set(id);
    return Reservation(shared_from_this(), static_cast<StreamId>(id));
  }
  // Every id has an entry: one whose stream is gone is taken rather than
  // failing (a stream that ended without its end being handled).
  for (std::size_t id = 0; id < streams_.size(); ++id) {
    if (reserved_.test(id) || !streams_[id].expired()) continue;
    reserved_.set(id);
    return Reservation(shared_from_this(), static_cast<StreamId>(id));
  }
  return std::nullopt;
}

}  // namespace zp::stream
