#pragma once
// The host's input filter record behind the runtime's input filter: the
// adapter between a stream's input path and the host's filter function.
#include "records.hpp"
#include "zp/types/input_filter.hpp"
#include "zephane.h"

namespace zp::abi {

// Whether the filter's one-byte answer lets the input pass: 1 and other odd
// values, and 2, pass; 0 and the other even values block.
constexpr bool filter_answer_passes(std::uint8_t answer) { return (answer & 1) != 0 || answer == 2; }

class HostInputFilter final : public stream::InputFilter {
 public:
  // Takes ownership of the record: its release runs when the last holder of
  // this filter lets it go.
  explicit HostInputFilter(const ZephaneInputFilter &record) : record_(record) {}

  bool allow(StreamId stream_id, std::uint64_t peer_id, const RemoteInput &input,
             std::string_view text) const override;

 private:
  OwnedRecord<ZephaneInputFilter> record_;
};

}  // namespace zp::abi
