#pragma once
// One outbound stream of the host: who has joined, with which input
// permissions. Capture and the stream loops come with the streaming work.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "zp/types/runtime_event.hpp"

namespace zp::stream {

// The host's input filter of a stream, called for each input of a joined
// peer before it is injected.
class InputFilter {
 public:
  virtual ~InputFilter() = default;
};

struct MemberEntry {
  bool present = false;
  std::uint32_t permissions = 0;
};

class OutboundStream {
 public:
  explicit OutboundStream(StreamId id) : id_(id) {}

  StreamId id() const { return id_; }

  // (present flag, permissions) of the peer; the flag is false without entry.
  std::pair<bool, std::uint32_t> peer_permissions(std::uint64_t peer_id) const;
  // A peer joins with the given permissions.
  void add_member(std::uint64_t peer_id, std::uint32_t permissions);
  // Changes the permissions of a peer that has an entry; others stay absent.
  void set_peer_permissions(std::uint64_t peer_id, std::uint32_t permissions);
  std::uint32_t default_permissions() const;
  void set_default_permissions(std::uint32_t permissions);

  // The filter it replaces goes when its last holder lets go of it.
  void set_input_filter(std::shared_ptr<InputFilter> filter);
  std::shared_ptr<InputFilter> input_filter() const;

  // Frames submitted by the host application feed this stream.
  bool host_fed() const { return false; }

  // Stops the stream and closes the peers that joined it.
  void close();

 private:
  const StreamId id_;
  mutable std::shared_mutex members_mutex_;
  std::unordered_map<std::uint64_t, MemberEntry> members_;
  mutable std::mutex default_mutex_;
  std::uint32_t default_permissions_ = 0;
  mutable std::mutex filter_mutex_;
  std::shared_ptr<InputFilter> filter_;
};

}  // namespace zp::stream
