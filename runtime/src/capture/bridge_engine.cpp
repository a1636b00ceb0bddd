/*
 * Implements the Engine interface on top of a capture session reached through the bridge.
 * bridge_engine reads the inputs, makes the engine and opens its session, on which the calls that
 * control capture rely. Control goes down from start, stop and update_bitrate to the session
 * calls, while states, frames, pointer shapes and sound come back through callbacks that copy each
 * record and pass it to the event site set by attach. Two mutexes guard separate state: one the
 * event site, the other the encoder lists read and the variants last listed.
 */
#include "capture/bridge_engine.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/bridge_session_site.hpp"
#include "capture/input_calls.hpp"
#include "capture/session.hpp"
#include "capture/session_calls.hpp"
#include "capture/session_configuration.hpp"
#include "win/user32.h"

namespace zp::capture {

namespace {


// The event site the bridge's reports go to; set by attach. The bridge calls
// in from engine threads while the capture object may attach anew.
struct Forward {
  std::mutex mutex;
  std::shared_ptr<EventSite> site;

  // Hands out a copy of the pointer so that the lock is not held while the site runs, and so that
  // the site stays alive for that call even if attach replaces it meanwhile.
  std::shared_ptr<EventSite> get() {
    std::lock_guard lock(mutex);
    return site;
  }
};

models::zephane::Rect rect_of(const VideoRect &r) { return {r.x, r.y, r.width, r.height}; }

bridge::RuntimeCallbacks callbacks_into(Forward &forward) {
  bridge::RuntimeCallbacks callbacks;
  // The callbacks get this address back as user, so forward must not move or end while the session
  // can still report.
  callbacks.user_data = &forward;
  callbacks.state_changed = [](void *user, std::uint32_t old_state, std::uint32_t new_state,
                               const std::optional<std::string> &error) {
    if (auto site = static_cast<Forward *>(user)->get()) {
      // The numbers are cast without a check, so CaptureState has to number its states as the
      // bridge does; state() relies on a like match with the session's states.
      site->state_changed(static_cast<CaptureState>(old_state), static_cast<CaptureState>(new_state), error);
    }
  };
  callbacks.video = [](void *user, const bridge::RuntimeVideoRecord &record) {
    auto site = static_cast<Forward *>(user)->get();
    if (!site) return;
    VideoData video;
    // The bytes are copied into the event, so it does not depend on the record after this call.
    video.data.assign(record.data, record.data + record.length);
    video.delivery_time = record.delivery_time;
    video.time = record.time;
    video.content = rect_of(record.content);
    for (const auto &mask : record.masks) video.masks.push_back(rect_of(mask));
    video.key_frame = record.key_frame != 0;
    site->publish({std::move(video)});
  };
  callbacks.pointer = [](void *user, const PointerRecord &record) {
    auto site = static_cast<Forward *>(user)->get();
    if (!site) return;
    PointerData pointer;
    // A record without a shape still carries position and visibility; its shape stays empty.
    if (record.shape != nullptr) pointer.shape.assign(record.shape, record.shape + record.shape_length);
    pointer.output_size = {record.output_width, record.output_height};
    pointer.shape_size = {record.shape_width, record.shape_height};
    pointer.hot_spot = {record.hot_x, record.hot_y};
    pointer.visible = record.visible;
    pointer.position = {record.x, record.y};
    site->publish({std::move(pointer)});
  };
  callbacks.audio = [](void *user, const AudioRecord &record) {
    auto site = static_cast<Forward *>(user)->get();
    if (!site) return;
    AudioData audio;
    audio.data.assign(record.data, record.data + record.length);
    audio.time = record.time;
    site->publish({std::move(audio)});
  };
  return callbacks;
}

class BridgeEngine final : public Engine {
 public:
  BridgeEngine(std::shared_ptr<capture::AudioInputs> audio, std::shared_ptr<capture::VideoInputs> video)
      : audio_(std::move(audio)), video_(std::move(video)) {}

  ~BridgeEngine() override {
    // No engine thread may report once the engine is gone.
    if (session_ && session_->state() == SessionState::Active) (void)stop_session(*session_);
    // A failed start leaves engine objects that hold the session.
    if (session_) session_->close();
    session_.reset();
  }

  // Runs once the engine is in its final place, because the callbacks store the address of
  // forward_. An exception from creating the session is turned into an error, and session_ then
  // stays null.
  Result<void> open() {
    try {
      session_ = create_session(bridge::SessionSite::create(callbacks_into(forward_)));
    } catch (const std::exception &failure) {
      return Error(ErrorKind::Platform, failure_text(failure));
    }
    return {};
  }

  Result<std::vector<AudioSource>> audio_inputs() override {
    std::vector<AudioSource> out;
    for (const auto &input : audio_->inputs()) out.push_back({name_of(*input), is_primary(*input)});
    return out;
  }

  // The engine's own outputs, its primary input (the first it listed) as
  // the primary one. An input whose monitor cannot be read keeps a null
  // monitor and an empty rectangle; the display calls then fail for it.
  Result<std::vector<DisplayInput>> video_inputs() override {
    std::vector<DisplayInput> out;
    for (const auto &input : video_->inputs()) {
      DisplayInput display{{0, 0, 0, 0}, input->primary(), monitor_of(*input), input->name()};
      MONITORINFO info{};
      info.cbSize = sizeof(info);
      if (display.monitor != nullptr && GetMonitorInfoA(display.monitor, &info)) {
        const RECT &r = info.rcMonitor;
        // Edges become position and size: left 1920 and right 3840 give x 1920 and width 1920.
        display.rect = {r.left, r.top, r.right - r.left, r.bottom - r.top};
      }
      out.push_back(std::move(display));
    }
    return out;
  }

  std::vector<Encoder> encoders(const std::string &video_input) override {
    std::vector<Encoder> out;
    // An unknown input gives an empty list, not an error. Each entry carries the input's name,
    // which variants needs to find the encoder again.
    if (auto input = find_input(video_input)) {
      for (const auto &encoder : encoders_of(*input))
        out.push_back({encoder->friendly_name(), encoder->no_adapter(), encoder->identifier(), video_input});
    }
    return out;
  }

  std::vector<EncoderVariant> variants(const Encoder &encoder, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t rate_numerator, std::uint32_t rate_denominator) override {
    std::vector<EncoderVariant> out;
    // Has to happen before the lock below: find_encoder takes mutex_ itself inside encoders_of,
    // and a std::mutex cannot be locked twice by one thread.
    auto found = find_encoder(encoder.video_input, encoder.id);
    if (!found) return out;
    auto listed = variants_of(*found, {width, height, rate_numerator, rate_denominator});
    for (const auto &variant : listed) out.push_back({variant->name(), variant->codec_data()});
    // A start takes the variant picked from this list without probing the
    // encoder again.
    std::lock_guard lock(mutex_);
    // Only the latest listing is kept; the input, encoder and mode stored with it tell start
    // whether it still fits.
    listed_ = {encoder.video_input, encoder.id, {width, height, rate_numerator, rate_denominator}, std::move(listed)};
    return out;
  }

  void attach(std::shared_ptr<EventSite> site) override {
    // A callback that already has its site finishes with the old one; the next sees the new site,
    // or drops its record when there is none.
    std::lock_guard lock(forward_.mutex);
    forward_.site = std::move(site);
  }

  CaptureState state() const override { return static_cast<CaptureState>(session_->state()); }

  // The session pulls them through the configuration's session host.
  bool takes_host_frames() const override { return true; }

  // Looks up the inputs and encoder the configuration names, builds the session configuration and
  // only then starts, so a missing video input, encoder or variant is reported without touching
  // the session.
  Result<void> start(const CaptureConfiguration &configuration) override {
    auto input = find_input(configuration.video_input);
    if (!input) return Error(ErrorKind::NotFound, "No video input named " + configuration.video_input);
    SessionConfigurationBuilder builder;
    builder.set_time_scale_factor(1.0F)
        .set_container(static_cast<std::int32_t>(configuration.video_container))
        .set_video_bitrate(static_cast<std::int32_t>(configuration.video_bitrate))
        .set_video_input(input)
        .set_resolution(static_cast<std::int32_t>(configuration.width), static_cast<std::int32_t>(configuration.height))
        .set_frame_rate(configuration.frame_rate_numerator, configuration.frame_rate_denominator)
        .set_mode(static_cast<std::int32_t>(configuration.mode))
        .set_audio_format(configuration.audio_format)
        .set_audio_codec(configuration.audio_codec)
        .set_audio_bitrate(configuration.audio_bitrate);
    if (configuration.session_host) builder.set_session_host(configuration.session_host);
    if (configuration.audio_input) {
      for (const auto &audio : audio_->inputs()) {
        if (name_of(*audio) == *configuration.audio_input) {
          builder.set_audio_input(audio);
          break;
        }
      }
    }
    // Both are needed: with only one of them set, the builder is given no encoder at all.
    if (configuration.encoder && configuration.variant) {
      // The encoder of the input this start captures.
      auto encoder = find_encoder(configuration.video_input, configuration.encoder->id);
      if (!encoder) return Error(ErrorKind::NotFound, "No encoder " + configuration.encoder->id);
      const VideoInputMode mode{configuration.width, configuration.height, configuration.frame_rate_numerator,
                                configuration.frame_rate_denominator};
      std::vector<std::shared_ptr<VideoInputEncoder::Variant>> candidates;
      {
        std::lock_guard lock(mutex_);
        // Input, encoder and all four mode numbers must match. Variants listed at 1920 by 1080 and
        // 60/1 are not used for a start at 30/1, nor at 120/2, because the fractions are not
        // reduced.
        if (listed_.input == configuration.video_input && listed_.encoder == configuration.encoder->id &&
            listed_.mode.width == mode.width && listed_.mode.height == mode.height &&
            listed_.mode.numerator == mode.numerator && listed_.mode.denominator == mode.denominator) {
          // Copies the shared pointers, so the search below runs without the lock and its move
          // takes nothing out of listed_.
          candidates = listed_.variants;
        }
      }
      if (candidates.empty()) candidates = variants_of(*encoder, mode);
      std::shared_ptr<VideoInputEncoder::Variant> chosen;
      for (auto &variant : candidates) {
        if (variant->name() == configuration.variant->name) {
          chosen = std::move(variant);
          break;
        }
      }
      if (!chosen) return Error(ErrorKind::NotFound, "No encoder variant named " + configuration.variant->name);
      builder.set_encoder(std::move(encoder), std::move(chosen));
    }
    if (!configuration.application_mask.empty()) builder.set_application_mask(configuration.application_mask);
    SessionConfiguration built;
    // Builder errors arrive as exceptions and leave here as InvalidInput, before the session is
    // started.
    try {
      built = builder.build();
    } catch (const std::exception &failure) {
      return Error(ErrorKind::InvalidInput, failure_text(failure));
    }
    return start_session(*session_, built);
  }

  Result<void> stop() override { return stop_session(*session_); }
  void restart_stream() override { (void)capture::restart_stream(*session_); }

  Result<void> update_bitrate(std::uint32_t bitrate) override {
    SessionConfigurationUpdate update;
    try {
      update = SessionConfigurationUpdateBuilder().set_bitrate(static_cast<std::int32_t>(bitrate)).build();
    } catch (const std::exception &failure) {
      return Error(ErrorKind::InvalidInput, failure_text(failure));
    }
    return update_session(*session_, update);
  }

  Result<std::vector<HWND>> application_windows() override {
    auto windows = capture::application_windows(*session_);
    if (!windows) return std::move(windows).error();
    std::vector<HWND> out;
    out.reserve(windows->size());
    // The session reports window handles as 64-bit numbers; the step through uintptr_t gives them
    // pointer width before the cast.
    for (std::uint64_t window : *windows) out.push_back(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)));
    return out;
  }

  void refresh() override { (void)refresh_session(*session_); }

 private:
  // Names are compared exactly and the first match wins; null means that no input has the name.
  std::shared_ptr<capture::VideoInput> find_input(const std::string &name) const {
    for (auto &input : video_->inputs()) {
      if (input->name() == name) return input;
    }
    return nullptr;
  }
  // An input's encoders; the primary input's were read at creation, any
  // other's are read when first asked for.
  std::vector<std::shared_ptr<VideoInputEncoder>> encoders_of(VideoInput &input) {
    std::lock_guard lock(mutex_);
    // insert reports true just the first time for a name, so each secondary input is read once,
    // and a failed read is not tried again. The list is copied out under the same lock.
    if (!input.primary() && read_inputs_.insert(input.name()).second) (void)update_encoders(input);
    return input.encoders();
  }
  // Identifiers tell encoders apart only among one input's.
  std::shared_ptr<VideoInputEncoder> find_encoder(const std::string &video_input, const std::string &id) {
    auto input = find_input(video_input);
    if (!input) return nullptr;
    for (auto &encoder : encoders_of(*input)) {
      if (encoder->identifier() == id) return encoder;
    }
    return nullptr;
  }

  // Holds what variants was last asked and what it got; the four parts are replaced together under
  // mutex_.
  struct Listed {
    std::string input;
    std::string encoder;
    VideoInputMode mode;
    std::vector<std::shared_ptr<VideoInputEncoder::Variant>> variants;
  };

  std::shared_ptr<capture::AudioInputs> audio_;
  std::shared_ptr<capture::VideoInputs> video_;
  // Over the encoder lists read and the last variants listed.
  std::mutex mutex_;
  std::set<std::string> read_inputs_;
  Listed listed_;
  // Outlives the session, whose site points at it.
  Forward forward_;
  std::shared_ptr<Session> session_;
};

}  // namespace

// Fails when either input list cannot be read or there is no primary display; an engine is made
// only after that. The primary input's encoders are read here because encoders_of does not read
// them.
Result<std::unique_ptr<Engine>> bridge_engine() {
  auto audio = make_audio_inputs();
  if (!update_inputs(*audio)) return Error(ErrorKind::Platform, "Couldn't read the audio inputs");
  auto video = make_video_inputs();
  if (!update_inputs(*video)) return Error(ErrorKind::Platform, "Couldn't read the video inputs");
  auto primary = video->primary();
  if (!primary) return Error(ErrorKind::NotFound, "No primary video input");
  // A display whose encoders cannot be read offers none (the failure is
  // logged); the capture object still comes up.
  (void)update_encoders(*primary);
  auto engine = std::make_unique<BridgeEngine>(std::move(audio), std::move(video));
  if (auto opened = engine->open(); !opened) return std::move(opened).error();
  return std::unique_ptr<Engine>(std::move(engine));
}

}  // namespace zp::capture
