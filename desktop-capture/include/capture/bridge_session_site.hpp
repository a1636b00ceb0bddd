#pragma once
// The session site the runtime gives a bridge session: each report goes to
// one of four runtime functions together with the runtime's own data. The
// functions run synchronously on the reporting thread (engine threads for
// the records) and must not block; the records' bytes are valid only
// during the call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/session_site.hpp"

namespace zp::capture::bridge {

// A video record as the runtime receives it: the delivery time 0 when the
// data was not stamped, the rectangles in a list the record owns.
struct RuntimeVideoRecord {
  const std::uint8_t *data = nullptr;
  std::uint64_t length = 0;
  std::uint64_t delivery_time = 0;
  std::uint64_t time = 0;
  std::uint8_t key_frame = 0;
  VideoRect content;
  std::vector<VideoRect> masks;
};

struct RuntimeCallbacks {
  void *user_data = nullptr;
  // The failure's text, always UTF-8, or none.
  void (*state_changed)(void *user_data, std::uint32_t old_state, std::uint32_t new_state,
                        const std::optional<std::string> &error) = nullptr;
  void (*video)(void *user_data, const RuntimeVideoRecord &record) = nullptr;
  void (*pointer)(void *user_data, const PointerRecord &record) = nullptr;
  void (*audio)(void *user_data, const AudioRecord &record) = nullptr;
};

// What the runtime receives in place of a failure text that is not UTF-8.
inline constexpr char kUndecodableErrorText[] = "The capture engine reported an error whose text is not valid UTF-8";

class SessionSite final : public capture::SessionSite {
 public:
  static std::shared_ptr<SessionSite> create(const RuntimeCallbacks &callbacks) {
    return std::shared_ptr<SessionSite>(new SessionSite(callbacks));
  }

  // A missing function drops its reports.
  void state_changed(SessionState old_state, SessionState new_state, const std::exception *error) override;
  void video(const VideoRecord &record) override;
  void pointer(const PointerRecord &record) override;
  void audio(const AudioRecord &record) override;

 private:
  explicit SessionSite(const RuntimeCallbacks &callbacks) : callbacks_(callbacks) {}
  RuntimeCallbacks callbacks_;
};

}  // namespace zp::capture::bridge
