#pragma once
// Reassembly of user messages that arrive as numbered pieces (at most 255 of
// at most 16,000 bytes each) on one user channel. Pieces may come out of
// order, twice, or never: on unreliable channels the owner sweeps groups that
// have not moved for 240 seconds.
//
// A remote peer chooses every value here, so the store is bounded: oversized
// pieces and pieces with a count of 0 are dropped at once, and a channel keeps
// at most `max_groups` open groups holding at most `max_bytes`; beyond that the
// least recently touched group goes, with a warning.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zp::network::chunk {

// The monotonic time the assembler ages its groups by; tests replace it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock steady_clock();

inline constexpr std::size_t kMaxPieceSize = 16'000;
inline constexpr std::chrono::seconds kMaxAge{240};

struct Limits {
  std::size_t max_groups = 256;
  // Well above one whole message of 255 full pieces (4,080,000 bytes).
  std::size_t max_bytes = std::size_t{64} << 20;
};

class ChunkAssembler {
 public:
  using Message = std::vector<std::uint8_t>;

  explicit ChunkAssembler(MonotonicClock clock = steady_clock(), Limits limits = {});

  // Stores one piece. Gives the whole message when this piece completed it.
  std::optional<Message> add(std::uint16_t chunk_id, std::uint8_t index, std::uint8_t count,
                             std::span<const std::uint8_t> data);

  // At most once per kMaxAge: drops every group untouched for longer than
  // kMaxAge and says how many went.
  std::size_t sweep();

  std::size_t open_groups() const { return groups_.size(); }
  std::size_t stored_bytes() const { return bytes_; }

 private:
  struct Group {
    std::chrono::steady_clock::time_point last_update;
    std::uint64_t created = 0;  // breaks ties between equally old groups
    std::size_t received = 0;
    std::size_t bytes = 0;
    std::uint8_t count = 0;
    std::vector<std::optional<Message>> parts;
  };

  Group fresh_group(std::uint8_t count);
  void drop(std::unordered_map<std::uint16_t, Group>::iterator it);
  // Drops the least recently touched group other than `keep`; false when
  // there is none.
  bool drop_oldest(std::uint16_t keep);

  MonotonicClock clock_;
  Limits limits_;
  std::unordered_map<std::uint16_t, Group> groups_;
  std::size_t bytes_ = 0;
  std::uint64_t next_created_ = 0;
  std::chrono::steady_clock::time_point last_sweep_;
};

}  // namespace zp::network::chunk
