#pragma once
// The host's input filter of a stream: sees each input of a joined peer before
// it is injected, and may block it.
#include <cstdint>
#include <string_view>

#include "zp/types/peer_id.hpp"
#include "zp/types/remote_input.hpp"

namespace zp::stream {

class InputFilter {
 public:
  virtual ~InputFilter() = default;
  // True lets the input pass. `text` is a text the stream holds beside it.
  virtual bool allow(StreamId stream_id, std::uint64_t peer_id, const RemoteInput &input,
                     std::string_view text) const = 0;
};

}  // namespace zp::stream
