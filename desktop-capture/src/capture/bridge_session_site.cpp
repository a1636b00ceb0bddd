/*
 * Forwards a session's reports to a table of runtime callbacks, passing the table's user_data each
 * time and dropping a report whose entry is null. States become their numbers, an exception
 * becomes text and the video record is repacked, while pointer and audio records pass through
 * unchanged.
 */
#include "capture/bridge_session_site.hpp"

#include <span>

#include "capture/input_calls.hpp"
#include "zp/utf8.hpp"

namespace zp::capture::bridge {

void SessionSite::state_changed(SessionState old_state, SessionState new_state, const std::exception *error) {
  if (callbacks_.state_changed == nullptr) return;
  std::optional<std::string> text;
  if (error != nullptr) {
    text = failure_text(*error);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text->data());
    // A truthy answer means the bytes were rejected; the whole text is then replaced, not
    // repaired. Without an error the text stays an empty optional.
    if (validate_utf8(std::span(bytes, text->size()))) text = kUndecodableErrorText;
  }
  callbacks_.state_changed(callbacks_.user_data, static_cast<std::uint32_t>(old_state),
                           static_cast<std::uint32_t>(new_state), text);
}

void SessionSite::video(const VideoRecord &record) {
  if (callbacks_.video == nullptr) return;
  // A missing delivery time becomes 0, the value `time` also has when the data was not stamped.
  const RuntimeVideoRecord handed{record.data,      record.length,  record.delivery_time.value_or(0),
                                  record.time,      record.key_frame ? std::uint8_t{1} : std::uint8_t{0},
                                  record.content,   record.masks};
  callbacks_.video(callbacks_.user_data, handed);
}

void SessionSite::pointer(const PointerRecord &record) {
  if (callbacks_.pointer != nullptr) callbacks_.pointer(callbacks_.user_data, record);
}

void SessionSite::audio(const AudioRecord &record) {
  if (callbacks_.audio != nullptr) callbacks_.audio(callbacks_.user_data, record);
}

}  // namespace zp::capture::bridge
