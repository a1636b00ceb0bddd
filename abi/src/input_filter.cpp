#include "input_filter.hpp"

#include "input_record.hpp"

namespace zp::abi {

bool HostInputFilter::allow(StreamId stream_id, std::uint64_t peer_id, const RemoteInput &input,
                            std::string_view text) const {
  auto converted = input_to_c(input);
  // A text the host would read cut short at its NUL never reaches it.
  if (!converted) return false;
  const ZephaneInputFilter &r = record_.get();
  if (r.handler == nullptr) return true;
  const ZephaneInputFilterRecord record{peer_id, stream_id, &(*converted)->record(),
                                        reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
  return filter_answer_passes(r.handler(r.user_data, &record));
}

}  // namespace zp::abi
