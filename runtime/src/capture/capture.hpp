#pragma once
// The runtime's capture object: the machine's video inputs (displays) and
// audio inputs with the primary ones a stream starts from, and one capture
// session on the engine whose encoded samples go out on a broadcast.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/engine.hpp"
#include "input/display.hpp"
#include "models/zephane/logic.hpp"
#include "win/types.h"
#include "zp/result.hpp"
#include "zp/task/clock.hpp"

namespace zp::capture {

// An encoder variant offered for the chosen mode.
struct EncoderCandidate {
  models::zephane::OwnedVideoCodec codec;
  std::uint32_t profile_class = 1;
};

// 1 for data that is no H.264 sequence parameter set (or too short); 2 for
// the Main and Extended profiles; 4 for the High profiles.
std::uint32_t h264_profile_class(std::span<const std::uint8_t> codec_data);

class Capture {
 public:
  // A running refresh task's stop switch: once ended under its mutex, the
  // task makes no further refresh call.
  struct RefreshSwitch {
    std::mutex mutex;
    bool ended = false;
  };

  // Reads the video inputs and the engine's audio inputs once; fails when
  // either list cannot be read or there is no primary display.
  static Result<std::shared_ptr<Capture>> create();
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  const std::vector<DisplayInput> &video_inputs() const { return video_inputs_; }
  const DisplayInput &primary_video_input() const { return video_inputs_[primary_video_]; }
  const std::vector<AudioSource> &audio_inputs() const { return audio_inputs_; }
  const std::optional<AudioSource> &primary_audio_input() const { return primary_audio_; }

  // The primary video input and the mode, with the primary audio input when
  // there is one (a warning when not).
  CaptureConfiguration configuration(const WidthHeightFps &mode) const;
  // For frames the host application supplies: no audio.
  CaptureConfiguration video_only_configuration(const WidthHeightFps &mode) const;
  // The first adapter-bound encoder's first variant for the mode.
  Result<std::pair<Encoder, EncoderVariant>> pick_encoder_variant(const WidthHeightFps &mode) const;

  // The geometry of the primary video input's display.
  Result<input::DisplayInfo> display() const;
  // The mode the primary video input's display is in now.
  Result<input::DisplaySetting> current_display_mode() const;

  // Chooses the mode a stream is offered in (the policy's choice, the
  // current mode when it keeps it, 1920x1080 at 60 Hz with a warning when
  // neither can be had) and lists every encoder variant for it. Nothing is
  // applied here: start switches the display.
  std::vector<EncoderCandidate> select_display_setting(const input::DisplaySettingPolicy &policy,
                                                       const WidthHeightFps &requested);
  // Every encoder variant for `mode` itself, as select_display_setting lists
  // them for the mode it chose (kept as its candidates too).
  std::vector<EncoderCandidate> candidates_for(const WidthHeightFps &mode);
  // The candidates of the last select_display_setting.
  std::vector<EncoderCandidate> candidates() const;

  // Switches the display to `mode` (keeping the host's own mode for
  // stop_and_restore_display) and starts the session, then refreshes it at
  // once and every 100 ms while it stays Active (a runtime task, replacing
  // the previous one). Refused while the session is Active, and for a
  // host-fed configuration the engine cannot take (an error line; the
  // display is left alone). A session that fails to start puts the host's
  // mode back. A host-fed configuration (one with a session host) leaves
  // the display alone: no display is captured for it.
  Result<void> start(const CaptureConfiguration &configuration, const WidthHeightFps &mode);
  // Ends the refresh task; stops an Active session, otherwise only warns.
  Result<void> stop();
  // Stops, and puts back the mode start replaced, if it replaced one.
  Result<void> stop_and_restore_display();
  // Only while Active; failures are ignored.
  void update_bitrate(std::uint32_t bitrate);

  CaptureState session_state() const { return engine_->state(); }
  void restart_stream() { engine_->restart_stream(); }
  Result<std::vector<HWND>> application_windows() const { return engine_->application_windows(); }

  // The clock the refresh task waits on (the machine's unless replaced);
  // taken by the next start.
  void set_clock(std::shared_ptr<task::Clock> clock);

  // The encoded samples from now on; nothing once the engine closed them.
  std::optional<task::Subscriber<CaptureEventPtr>> subscribe() const { return site_->subscribe(); }

 private:
  Capture() = default;
  // Puts the capture display into `mode`, keeping the host's own mode.
  Result<void> switch_display(const WidthHeightFps &mode);
  void restore_display();
  // Under refresh_mutex_.
  void end_refresh_locked();

  std::vector<DisplayInput> video_inputs_;
  std::size_t primary_video_ = 0;
  std::vector<AudioSource> audio_inputs_;
  std::optional<AudioSource> primary_audio_;
  std::shared_ptr<EventSite> site_;
  // Shared with the refresh task.
  std::shared_ptr<Engine> engine_;
  std::mutex refresh_mutex_;
  std::shared_ptr<RefreshSwitch> refresh_;
  std::shared_ptr<task::Clock> clock_ = task::Clock::system();
  std::mutex display_mutex_;
  std::optional<input::DisplaySetting> saved_mode_;
  mutable std::mutex candidates_mutex_;
  std::vector<EncoderCandidate> candidates_;
};

}  // namespace zp::capture
