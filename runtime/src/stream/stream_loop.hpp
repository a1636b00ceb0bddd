#pragma once
// The task that feeds one outbound stream to one joined peer: encoded
// samples out as media datagrams (long video frames in chunk parts), the
// peer's stream-control commands, the machine's display and clipboard
// changes, and the stream's own stop signal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/engine.hpp"
#include "zp/result.hpp"
#include "zp/runtime/outbound_stream.hpp"
#include "zp/task/bounded_queue.hpp"
#include "zp/task/broadcast.hpp"
#include "zp/task/clock.hpp"
#include "zp/types/peer_id.hpp"
#include "zp/types/runtime_event.hpp"
#include "zp/types/stream_events.hpp"

namespace zp {
class EventualChannel;
}

namespace zp::stream {

inline constexpr std::size_t kStreamControlCapacity = 10;

// The peer's ZP_Video, ZP_Audio and ZP_Input channels as the loop sends on them.
class PeerMediaChannels {
 public:
  enum class Channel : std::uint8_t { Video, Audio, Input };
  virtual ~PeerMediaChannels() = default;
  virtual Result<void> send(Channel channel, std::span<const std::uint8_t> datagram) = 0;
  // Bytes the channel still takes before a send is refused for want of
  // room; nothing when it never refuses for that reason.
  virtual std::optional<std::uint64_t> send_room(Channel) { return std::nullopt; }
  // `wake` runs, on any thread, whenever the channel's send buffer drained,
  // for as long as the caller holds it.
  virtual void on_drained(Channel, std::weak_ptr<const std::function<void()>> wake) { (void)wake; }
};

// Over the peer's eventual channels.
std::shared_ptr<PeerMediaChannels> eventual_media_channels(std::shared_ptr<EventualChannel> video,
                                                           std::shared_ptr<EventualChannel> audio,
                                                           std::shared_ptr<EventualChannel> input);

// The host's clipboard text, if it has text that is UTF-8 (warnings else).
std::optional<std::string> read_clipboard();

struct StreamLoopArgs {
  PeerId our_peer_id;
  PeerId their_peer_id;
  std::shared_ptr<OutboundStream> stream;
  // The token OutboundStream::join gave this peer's member.
  std::uint64_t member_token = 0;
  task::Subscriber<capture::CaptureEventPtr> samples;
  // Nothing when the runtime has no system events to give.
  std::optional<task::Subscriber<SystemEvent>> system_events;
  task::Receiver<StreamControl> controls;
  task::Receiver<StreamStopSignal> peer_control;
  std::shared_ptr<PeerMediaChannels> channels;
  task::Sender<RuntimeEvent> runtime_events;
  // Reads the host's clipboard; read_clipboard when empty.
  std::function<std::optional<std::string>()> clipboard;
  // Called after each item the loop handled; lets a test follow the loop.
  std::function<void()> after_item;
  // Times the wait for room for a large video frame; the system clock when
  // empty.
  std::shared_ptr<task::Clock> clock;
};

// Runs until the peer leaves or the stream closes.
boost::asio::awaitable<void> stream_loop(StreamLoopArgs args);

}  // namespace zp::stream
