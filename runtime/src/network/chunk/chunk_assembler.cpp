/*
 * Gathers the pieces of split messages by chunk id and returns a message, joined in index order,
 * when its last missing piece arrives. Stored bytes are counted twice, per group and in bytes_, so
 * a path that removes or resets a group must first subtract the group's share. When a limit is
 * passed, the group with the oldest last_update goes first; sweep() uses the same time stamp to
 * age groups out. Nothing here locks, so the owner must not let calls overlap.
 */
#include "network/chunk/chunk_assembler.hpp"

#include <utility>

#include "zp/log.hpp"

namespace zp::network::chunk {

namespace {
constexpr char kChunkAssemblerTarget[] = "runtime::network::chunk";
}

MonotonicClock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

ChunkAssembler::ChunkAssembler(MonotonicClock clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits), last_sweep_(clock_()) {}

ChunkAssembler::Group ChunkAssembler::fresh_group(std::uint8_t count) {
  Group group;
  group.last_update = clock_();
  group.created = next_created_++;
  group.count = count;
  group.parts.resize(count);
  return group;
}

// The subtraction comes first because erasing ends the group that holds the number.
void ChunkAssembler::drop(std::unordered_map<std::uint16_t, Group>::iterator it) {
  bytes_ -= it->second.bytes;
  groups_.erase(it);
}

bool ChunkAssembler::drop_oldest(std::uint16_t keep) {
  auto oldest = groups_.end();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == groups_.end() || it->second.last_update < oldest->second.last_update ||
        (it->second.last_update == oldest->second.last_update && it->second.created < oldest->second.created)) {
      oldest = it;
    }
  }
  if (oldest == groups_.end()) return false;
  drop(oldest);
  return true;
}

std::optional<ChunkAssembler::Message> ChunkAssembler::add(std::uint16_t chunk_id, std::uint8_t index,
                                                           std::uint8_t count, std::span<const std::uint8_t> data) {
  // A sender never makes such pieces; storing them would let one peer grow the
  // store without bound (or keep a group that can never complete).
  if (data.size() > kMaxPieceSize) {
    ZP_LOG_WARN(kChunkAssemblerTarget,
                "Dropped a piece of {} bytes for chunk group {}: pieces hold at most {} bytes", data.size(),
                chunk_id, kMaxPieceSize);
    return std::nullopt;
  }
  if (count == 0) {
    ZP_LOG_WARN(kChunkAssemblerTarget, "Dropped a piece with a count of 0 for chunk group {}", chunk_id);
    return std::nullopt;
  }

  auto it = groups_.find(chunk_id);
  // One id with two counts cannot be one message, so the stored pieces go. With 2 of 3 pieces
  // held, a piece with a count of 5 leaves a group holding 1 of 5.
  if (it != groups_.end() && it->second.count != count) {
    ZP_LOG_WARN(kChunkAssemblerTarget,
                "Expected chunk count varies for group {}, implies a duplicated chunk id or corrupt message.",
                chunk_id);
    bytes_ -= it->second.bytes;
    it->second = fresh_group(count);
  } else if (it == groups_.end()) {
    if (groups_.size() >= limits_.max_groups && drop_oldest(chunk_id)) {
      ZP_LOG_WARN(kChunkAssemblerTarget,
                  "Too many incomplete chunk groups ({}); dropped the oldest", limits_.max_groups);
    }
    it = groups_.emplace(chunk_id, fresh_group(count)).first;
  }

  Group &group = it->second;
  if (index >= group.count) return std::nullopt;
  auto &part = group.parts[index];
  // Returns before last_update is set, so repeats do not keep a stalled group young.
  if (part) return std::nullopt;  // a duplicate

  // Erasing other groups leaves `it`, `group` and `part` valid, as unordered_map keeps references
  // to the remaining elements.
  while (bytes_ + data.size() > limits_.max_bytes) {
    if (!drop_oldest(chunk_id)) {
      // This group alone would pass the limit (only with limits below one
      // whole message): it cannot complete, so it goes.
      ZP_LOG_WARN(kChunkAssemblerTarget, "Chunk group {} alone exceeds {} bytes; dropped", chunk_id, limits_.max_bytes);
      drop(it);
      return std::nullopt;
    }
    ZP_LOG_WARN(kChunkAssemblerTarget,
                "Incomplete chunk groups exceed {} bytes; dropped the oldest", limits_.max_bytes);
  }

  part.emplace(data.begin(), data.end());
  group.bytes += data.size();
  bytes_ += data.size();
  // Duplicates never get here, so received equals count only when every slot is filled, and each p
  // can be dereferenced. An empty piece fills its slot too.
  if (++group.received == group.count) {
    Message whole;
    whole.reserve(group.bytes);
    for (const auto &p : group.parts) whole.insert(whole.end(), p->begin(), p->end());
    drop(it);
    return whole;
  }
  group.last_update = clock_();
  return std::nullopt;
}

std::size_t ChunkAssembler::sweep() {
  const auto now = clock_();
  if (now - last_sweep_ < kMaxAge) return 0;
  last_sweep_ = now;
  std::size_t dropped = 0;
  for (auto it = groups_.begin(); it != groups_.end();) {
    // A group last touched at 1 s is 239 s old in a sweep at 240 s and stays until the next one,
    // at 480 s or later.
    if (now - it->second.last_update > kMaxAge) {
      bytes_ -= it->second.bytes;
      it = groups_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace zp::network::chunk
