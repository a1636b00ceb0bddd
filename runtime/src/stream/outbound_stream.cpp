#include "zp/runtime/outbound_stream.hpp"

#include "capture/host_media.hpp"

namespace zp::stream {

namespace {
struct EventQueue {
  task::Sender<OutboundStreamEvent> sender;
  task::Receiver<OutboundStreamEvent> receiver;
};
EventQueue make_event_queue() {
  auto [tx, rx] = task::bounded<OutboundStreamEvent>(kStreamEventCapacity);
  return {std::move(tx), std::move(rx)};
}
}  // namespace

OutboundStream::OutboundStream(StreamId id, bool host_fed)
    : id_(id), host_fed_(host_fed), host_(std::make_unique<capture::HostState>()) {
  auto queue = make_event_queue();
  events_ = std::move(queue.sender);
  receiver_.emplace(std::move(queue.receiver));
}

OutboundStream::~OutboundStream() = default;

std::optional<task::Receiver<OutboundStreamEvent>> OutboundStream::take_event_receiver() {
  std::lock_guard lock(receiver_mutex_);
  return std::exchange(receiver_, std::nullopt);
}

bool OutboundStream::filter_allows(std::uint64_t peer_id, const RemoteInput &input, std::string_view text) const {
  auto filter = input_filter();
  return filter == nullptr || filter->allow(id_, peer_id, input, text);
}

void OutboundStream::attach_host_capture(ID3D11Texture2D *shared_texture,
                                         std::shared_ptr<capture::HostFrameDevice> device,
                                         std::shared_ptr<capture::HostAudioInput> audio) {
  std::lock_guard lock(host_mutex_);
  host_->attach(shared_texture, std::move(device), std::move(audio));
}

std::optional<capture::HostTextureAnswer> OutboundStream::submit_video(ID3D11Texture2D *texture) {
  if (!host_fed_) {
    texture->Release();
    return std::nullopt;
  }
  std::lock_guard lock(host_mutex_);
  return capture::HostTexture::submit(*host_, texture);
}

bool OutboundStream::submit_audio(const void *samples, std::size_t count, bool four_byte, std::uint32_t sample_rate,
                                  std::uint16_t channels) {
  auto buffer = four_byte ? capture::OutboundAudioBuffer::four_byte(samples, count, sample_rate, channels)
                          : capture::OutboundAudioBuffer::int16(samples, count, sample_rate, channels);
  if (!host_fed_) return false;
  std::lock_guard lock(host_mutex_);
  capture::OutboundBuffer::submit(*host_, buffer);
  return true;
}

std::pair<bool, std::uint32_t> OutboundStream::peer_permissions(std::uint64_t peer_id) const {
  std::shared_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  if (it == members_.end()) return {false, 0};
  return {it->second.present, it->second.permissions};
}

void OutboundStream::add_member(std::uint64_t peer_id, std::uint32_t permissions) {
  std::unique_lock lock(members_mutex_);
  members_[peer_id] = {true, permissions};
}

void OutboundStream::set_peer_permissions(std::uint64_t peer_id, std::uint32_t permissions) {
  std::unique_lock lock(members_mutex_);
  auto it = members_.find(peer_id);
  if (it != members_.end()) it->second = {true, permissions};
}

void OutboundStream::set_input_filter(std::shared_ptr<InputFilter> filter) {
  std::shared_ptr<InputFilter> old;
  {
    std::lock_guard lock(filter_mutex_);
    old = std::exchange(filter_, std::move(filter));
  }
}

std::shared_ptr<InputFilter> OutboundStream::input_filter() const {
  std::lock_guard lock(filter_mutex_);
  return filter_;
}

std::uint32_t OutboundStream::default_permissions() const {
  std::lock_guard lock(default_mutex_);
  return default_permissions_;
}

void OutboundStream::set_default_permissions(std::uint32_t permissions) {
  std::lock_guard lock(default_mutex_);
  default_permissions_ = permissions;
}

void OutboundStream::close() {
  // No capture session or peer loops exist yet; nothing to stop.
}

}  // namespace zp::stream
