#pragma once
// What a bridge session reports: its state changes and, from the engine's
// threads, the encoded video, the pointer shapes and the encoded audio as
// records whose bytes belong to the engine and are valid only during the
// call.
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace zp::capture {

enum class SessionState : std::uint32_t { Inactive = 0, Transition = 1, Active = 2, Failed = 3 };

struct VideoRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VideoRect &) const = default;
};

struct VideoRecord {
  const std::uint8_t *data = nullptr;
  std::uint64_t length = 0;
  // 100-ns units from the performance counter when the data was stamped.
  std::optional<std::uint64_t> delivery_time;
  std::uint64_t time = 0;  // the same value; 0 when not stamped
  bool key_frame = false;
  // The captured output on the desktop; zeros when the frame had no
  // description.
  VideoRect content;
  // The application mask's visible rectangles.
  std::vector<VideoRect> masks;
};

struct PointerRecord {
  std::int32_t output_width = 0;  // of the captured output
  std::int32_t output_height = 0;
  const std::uint8_t *shape = nullptr;  // PNG; null when the shape did not change
  std::uint64_t shape_length = 0;
  std::int32_t shape_width = 0;
  std::int32_t shape_height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  bool visible = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct AudioRecord {
  const std::uint8_t *data = nullptr;
  std::uint64_t length = 0;
  std::uint64_t time = 0;  // the engine gives none
};

// The receiver of one bridge session's reports.
class SessionSite {
 public:
  virtual ~SessionSite() = default;
  // `error`, when given, is the failure behind the report; old and new are
  // equal when a failure changed nothing. Called outside the session's
  // state lock; must not call back into start, stop or update (the session
  // refuses that).
  virtual void state_changed(SessionState old_state, SessionState new_state, const std::exception *error) = 0;
  // Engine threads; must not block.
  virtual void video(const VideoRecord &record) = 0;
  virtual void pointer(const PointerRecord &record) = 0;
  virtual void audio(const AudioRecord &record) = 0;
};

}  // namespace zp::capture
