#pragma once
// One outbound stream of the host: who has joined, with which input
// permissions. Capture and the stream loops come with the streaming work.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zp/runtime/host_media.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/types/input_filter.hpp"
#include "zp/types/runtime_event.hpp"
#include "zp/types/stream_events.hpp"

namespace zp::capture {
class HostState;
}

namespace zp::stream {

// Room for a burst of joins, leaves and host-fed input while the C
// interface's event task catches up.
inline constexpr std::size_t kStreamEventCapacity = 1000;

struct MemberEntry {
  bool present = false;
  std::uint32_t permissions = 0;
};

class OutboundStream {
 public:
  // `host_fed`: the stream takes its frames and samples from the host
  // application instead of capturing the desktop.
  explicit OutboundStream(StreamId id, bool host_fed = false);
  ~OutboundStream();
  OutboundStream(const OutboundStream &) = delete;
  OutboundStream &operator=(const OutboundStream &) = delete;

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
  // Asks the input filter, if any, whether a peer's input may be injected.
  // Called without the filter mutex held, so a filter may replace itself.
  bool filter_allows(std::uint64_t peer_id, const RemoteInput &input, std::string_view text) const;

  // The receiving end of the stream's events; there is one, taken once.
  std::optional<task::Receiver<OutboundStreamEvent>> take_event_receiver();
  // Where the stream's own code reports its events.
  task::Sender<OutboundStreamEvent> event_sender() const { return events_; }

  // Frames submitted by the host application feed this stream.
  bool host_fed() const { return host_fed_; }
  // The shared frame texture (a reference is taken), the engine's device and
  // the host audio input, as the stream's capture provides them at start.
  void attach_host_capture(ID3D11Texture2D *shared_texture, std::shared_ptr<capture::HostFrameDevice> device,
                           std::shared_ptr<capture::HostAudioInput> audio);
  // One host frame; releases `texture` in every case. Nothing when the stream
  // is not host-fed.
  std::optional<capture::HostTextureAnswer> submit_video(ID3D11Texture2D *texture);
  // Copies `count` interleaved samples (4 bytes each when `four_byte`, else
  // 16-bit) and hands them on; false when the stream is not host-fed. The
  // caller has checked that count x the sample size fits in memory.
  bool submit_audio(const void *samples, std::size_t count, bool four_byte, std::uint32_t sample_rate,
                    std::uint16_t channels);

  // Stops the stream and closes the peers that joined it.
  void close();

 private:
  const StreamId id_;
  const bool host_fed_;
  mutable std::shared_mutex members_mutex_;
  std::unordered_map<std::uint64_t, MemberEntry> members_;
  mutable std::mutex default_mutex_;
  std::uint32_t default_permissions_ = 0;
  mutable std::mutex filter_mutex_;
  std::shared_ptr<InputFilter> filter_;
  task::Sender<OutboundStreamEvent> events_;
  std::mutex receiver_mutex_;
  std::optional<task::Receiver<OutboundStreamEvent>> receiver_;
  std::mutex host_mutex_;
  std::unique_ptr<capture::HostState> host_;
};

}  // namespace zp::stream
