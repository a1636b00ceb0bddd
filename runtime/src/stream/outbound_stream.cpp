#include "zp/runtime/outbound_stream.hpp"

namespace zp::stream {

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
