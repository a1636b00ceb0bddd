/*
 * Builds a capture object around one engine and runs its session. Creation obtains the engine,
 * records its inputs and attaches the event site, through which samples and state reports flow
 * back to subscribers. A start switches the display if needed, starts the engine and spawns a
 * refresh task; a stop ends that task before it reaches the engine. The object, the task and the
 * engine's threads meet in shared state, so the refresh switch, the saved display mode, the
 * candidate list and the site each have their own mutex.
 */
#include "capture/capture.hpp"

#include "capture/bridge_engine.hpp"

#include <fmt/format.h>

#include <cstring>

#include "zp/debug.hpp"
#include "zp/log.hpp"
#include "zp/task/spawn.hpp"

#ifdef ZEPHANE_SYNTHETIC_CAPTURE
#include "capture/synthetic_engine.hpp"
#endif

#include "win/user32.h"

namespace zp::capture {

namespace {

// Runs once for each monitor inside EnumDisplayMonitors; `data` carries the address of the
// caller's vector. A monitor whose details cannot be read is left out, and returning TRUE even
// then keeps the enumeration going to the next one.
BOOL collect_monitor(HMONITOR monitor, HDC, RECT *, LPARAM data) {
  auto *out = reinterpret_cast<std::vector<DisplayInput> *>(data);
  MONITORINFOEXA info{};
  // Must be set before the call: the size tells GetMonitorInfoA that this is the extended
  // structure, with room for the device name.
  info.cbSize = sizeof(info);
  if (GetMonitorInfoA(monitor, &info)) {
    const RECT &r = info.rcMonitor;
    // Windows gives edges, the runtime keeps position and size: a monitor from left 1920 to right
    // 4480 becomes x 1920, width 2560. strnlen stops at the end of the array should the name fill
    // it without a terminator.
    out->push_back({{r.left, r.top, r.right - r.left, r.bottom - r.top},
                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0, monitor,
                    std::string(info.szDevice, strnlen(info.szDevice, sizeof(info.szDevice)))});
  }
  return TRUE;
}

constexpr char kCaptureTarget[] = "runtime::capture";
constexpr auto kRefreshPeriod = std::chrono::milliseconds(100);
constexpr input::DisplaySetting kFallbackMode{1920, 1080, 60, 32, false};

std::mutex factory_mutex;
EngineFactory engine_factory;

// The first refresh comes at once, then one a period while the session stays
// Active; the first time it is not, or once stopped, the task ends. It holds
// the engine only while it refreshes: the capture object's end must end the
// engine at once, not when this task next wakes on a worker, which may be
// after the process's statics the engine uses are gone.
boost::asio::awaitable<void> refresh_task(std::weak_ptr<Engine> weak_engine, std::shared_ptr<Capture::RefreshSwitch> on,
                                          std::shared_ptr<task::Clock> clock) {
  for (;;) {
    {
      // Held across the state check and the refresh, so whoever sets `ended` under this mutex
      // waits out a running refresh and sees no later one. `engine` is declared after the lock and
      // so released before it: once the mutex is free, this task holds no reference to the engine.
      std::lock_guard lock(on->mutex);
      if (on->ended) co_return;
      const auto engine = weak_engine.lock();
      if (!engine || engine->state() != CaptureState::Active) co_return;
      engine->refresh();
    }
    // Outside the block on purpose: the coroutine may resume on another thread, and a std::mutex
    // has to be unlocked by the thread that locked it.
    co_await clock->sleep(kRefreshPeriod);
  }
}

std::string mode_text(const input::DisplaySetting &m) {
  return fmt::format("{}x{}@{}", m.width, m.height, m.refresh_rate);
}

}  // namespace

// The event is allocated once, before the lock, and subscribers share it. After close there is no
// sender, and the event is dropped.
void EventSite::publish(CaptureEvent event) {
  auto shared = std::make_shared<const CaptureEvent>(std::move(event));
  std::lock_guard lock(mutex_);
  if (sender_) sender_->send(std::move(shared));
}

// An error is logged in any case, but the state moves only when the report starts from the state
// held now. With Inactive held, a report of Transition to Active changes nothing, while Inactive
// to Transition is taken.
void EventSite::state_changed(CaptureState old_state, CaptureState new_state,
                                const std::optional<std::string> &error) {
  if (error) ZP_LOG_WARN(kCaptureTarget, "handle_state_change reporter an error: {}", *error);
  std::lock_guard lock(mutex_);
  if (state_ == old_state) state_ = new_state;
}

void EventSite::close() {
  // Declared before the lock, so it is destroyed after the unlock: the sender's end runs without
  // the site's mutex held. A second close swaps two empty values and does nothing.
  std::optional<task::BroadcastSender<CaptureEventPtr>> sender;
  std::lock_guard lock(mutex_);
  sender.swap(sender_);
}

std::optional<task::Subscriber<CaptureEventPtr>> EventSite::subscribe() const {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::nullopt;
  return sender_->subscribe();
}

CaptureState EventSite::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Result<std::vector<DisplayInput>> Engine::video_inputs() {
  std::vector<DisplayInput> out;
  // The callback runs on this thread before the call returns, so handing it the address of a local
  // vector is sound.
  if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out))) {
    // Read before anything else is called, since a later system call could overwrite the thread's
    // last error.
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, fmt::format("Couldn't list the video inputs (os error {})", code), code);
  }
  return out;
}

void set_engine_factory(EngineFactory factory) {
  std::lock_guard lock(factory_mutex);
  engine_factory = std::move(factory);
}

Result<std::unique_ptr<Engine>> make_engine() {
  EngineFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    // Copied out so that the factory runs without the lock; a factory that itself called
    // set_engine_factory would otherwise deadlock.
    factory = engine_factory;
  }
  // A factory that returns null counts as no factory, and the choice falls through to the engines
  // below.
  std::unique_ptr<Engine> engine = factory ? factory() : nullptr;
#ifdef ZEPHANE_SYNTHETIC_CAPTURE
  // Test builds only: a whole host process can stream made-up samples.
  if (!engine) engine = synthetic_engine_from_environment();
#endif
  if (engine) return engine;
  auto bridge = bridge_engine();
#ifdef ZEPHANE_SYNTHETIC_CAPTURE
  // Test builds only: another process can know what the display showed.
  if (bridge) return painted_desktop_from_environment(std::move(bridge).value());
#endif
  return bridge;
}

std::uint32_t h264_profile_class(std::span<const std::uint8_t> data) {
  // A sequence parameter set behind a four-byte start code: NAL type 7 in
  // the fifth byte, the profile in the sixth.
  if (data.size() < 8 || (data[4] & 0x1F) != 7) return 1;
  // For 00 00 00 01 67 64 00 28 the fifth byte gives 0x67 & 0x1F = 7, and the sixth, 0x64 = 100,
  // gives class 4. A parameter set with a profile not listed here, such as Baseline (66), gets 1,
  // the same as data that is no parameter set.
  switch (data[5]) {
    case 77:
    case 88:
      return 2;
    case 100:
    case 110:
    case 116:
    case 122:
      return 4;
    default:
      return 1;
  }
}

Result<std::shared_ptr<Capture>> Capture::create() {
  // Plain `new`, because std::make_shared cannot reach the private constructor. An early return
  // below destroys the half-built object, so the destructor has to cope with a missing engine or
  // site.
  std::shared_ptr<Capture> capture(new Capture());
  auto engine = make_engine();
  if (!engine) return std::move(engine).error();
  capture->engine_ = std::move(engine).value();
  auto audio = capture->engine_->audio_inputs();
  if (!audio) return std::move(audio).error();
  capture->audio_inputs_ = std::move(audio).value();
  for (const auto &input : capture->audio_inputs_) {
    if (input.primary) {
      capture->primary_audio_ = input;
      break;
    }
  }
  auto video = capture->engine_->video_inputs();
  if (!video) return std::move(video).error();
  capture->video_inputs_ = std::move(video).value();
  bool found = false;
  for (std::size_t i = 0; i < capture->video_inputs_.size() && !found; ++i) {
    if (capture->video_inputs_[i].primary) {
      capture->primary_video_ = i;
      found = true;
    }
  }
  // primary_video_input() indexes the list unchecked; refusing here is what keeps that index valid
  // for the object's whole life.
  if (!found) return Error(ErrorKind::NotFound, "No primary video input");
  capture->site_ = std::make_shared<EventSite>();
  capture->engine_->attach(capture->site_);
  return capture;
}

Capture::~Capture() {
  {
    // Ending the task first waits for a refresh in progress. The task then holds no reference that
    // could keep the engine alive past the reset below.
    std::lock_guard lock(refresh_mutex_);
    end_refresh_locked();
  }
  // The engine goes first, so no engine thread reports into a dead site.
  engine_.reset();
  if (site_) site_->close();
}

CaptureConfiguration Capture::video_only_configuration(const WidthHeightFps &mode) const {
  CaptureConfiguration c;
  c.video_input = primary_video_input().device_name;
  c.width = mode.width;
  c.height = mode.height;
  // The rate is passed as a fraction over 1000: 60 frames per second become 60000/1000.
  c.frame_rate_numerator = mode.fps * 1000;
  c.frame_rate_denominator = 1000;
  return c;
}

CaptureConfiguration Capture::configuration(const WidthHeightFps &mode) const {
  CaptureConfiguration c = video_only_configuration(mode);
  c.mode = 1;
  if (primary_audio_) {
    c.audio_input = primary_audio_->name;
  } else {
    ZP_LOG_WARN(kCaptureTarget, "Streaming without audio because no primary audio input was found.");
  }
  return c;
}

Result<std::pair<Encoder, EncoderVariant>> Capture::pick_encoder_variant(const WidthHeightFps &mode) const {
  for (const auto &encoder : engine_->encoders(primary_video_input().device_name)) {
    if (encoder.no_adapter) continue;
    auto variants = engine_->variants(encoder, mode.width, mode.height, mode.fps * 1000, 1000);
    if (!variants.empty()) return std::make_pair(encoder, std::move(variants.front()));
    // Only the first adapter-bound encoder is asked. If it has no variant for the mode the search
    // ends in NotFound, and later encoders are not tried.
    break;
  }
  ZP_LOG_ERROR(kCaptureTarget, "No Encoder variant is available to start a stream with");
  return Error(ErrorKind::NotFound, "No encoder variant is currently available");
}

Result<input::DisplayInfo> Capture::display() const {
  const auto &input = primary_video_input();
  // The name reaches C APIs: a NUL inside would silently shorten it.
  if (input.device_name.find('\0') != std::string::npos) {
    return Error(ErrorKind::InvalidInput, "Display name holds a NUL byte");
  }
  return input::DisplayInfo::for_monitor(input.monitor, input.device_name);
}

Result<input::DisplaySetting> Capture::current_display_mode() const {
  return input::current_display_setting(primary_video_input().device_name);
}

// The branches run in order, and the first that applies settles the mode. A failed display lookup
// or a policy error leaves the fallback. A policy that succeeds without a value means the current
// mode is kept, so that mode is read, with the fallback again if reading fails.
std::vector<EncoderCandidate> Capture::select_display_setting(const input::DisplaySettingPolicy &policy,
                                                              const WidthHeightFps &requested) {
  const std::string &device = primary_video_input().device_name;
  input::DisplaySetting mode = kFallbackMode;
  if (auto info = display(); !info) {
    ZP_LOG_WARN(kCaptureTarget, "Failed to get display, falling back to : {}: {}", mode_text(kFallbackMode),
                info.error().display());
  } else if (auto chosen = policy.choose(requested, input::display_settings(device)); !chosen) {
    ZP_LOG_WARN(kCaptureTarget, "Failed to pick a setting, falling back to {}: {}", mode_text(kFallbackMode),
                chosen.error().display());
  } else if (chosen->has_value()) {
    mode = **chosen;
  } else if (auto current = input::current_display_setting(device); current) {
    mode = *current;
  } else {
    ZP_LOG_WARN(kCaptureTarget, "Failed to get current setting, falling back to {}: {}", mode_text(kFallbackMode),
                current.error().display());
  }

  return candidates_for({mode.width, mode.height, mode.refresh_rate, std::nullopt});
}

std::vector<EncoderCandidate> Capture::candidates_for(const WidthHeightFps &mode) {
  std::vector<EncoderCandidate> out;
  for (const auto &encoder : engine_->encoders(primary_video_input().device_name)) {
    for (auto &variant : engine_->variants(encoder, mode.width, mode.height, mode.fps * 1000, 1000)) {
      // Worked out before the next statement moves the codec data out of the variant.
      const std::uint32_t profile = h264_profile_class(variant.codec_data);
      out.push_back({{std::move(variant.name), mode.width, mode.height, mode.fps, std::move(variant.codec_data),
                      models::zephane::VideoCodecKind::H264},
                     profile});
    }
  }
  // Taken only now, so the engine calls above do not hold up readers of the candidates. The new
  // list replaces the old one whole, even when it is empty.
  std::lock_guard lock(candidates_mutex_);
  candidates_ = out;
  return out;
}

std::vector<EncoderCandidate> Capture::candidates() const {
  std::lock_guard lock(candidates_mutex_);
  return candidates_;
}

Result<void> Capture::switch_display(const WidthHeightFps &mode) {
  auto info = display();
  if (!info) return std::move(info).error();
  const std::string &device = info->device_name;
  auto current = input::current_display_setting(device);
  if (!current) return std::move(current).error();
  // Already in the mode (a restart after a display change, or a stream that
  // keeps the host's mode): nothing to switch or save.
  const bool same = current->width == mode.width && current->height == mode.height &&
                    current->refresh_rate == mode.fps;
  if (!same) {
    // Looked up before anything is saved, so a mode the display does not offer leaves both the
    // display and the saved mode as they were.
    auto wanted = input::find_display_setting(device, mode);
    if (!wanted) return std::move(wanted).error();
    {
      // The first mode replaced is the host's own; later switches keep it.
      std::lock_guard lock(display_mutex_);
      // Saved before the switch, so that a failed switch can be undone through restore_display.
      // With a host at 2560x1440 and streams at 1920x1080 and then 1280x720, the saved mode stays
      // 2560x1440.
      if (!saved_mode_) saved_mode_ = *current;
    }
    if (auto applied = input::apply_display_setting(device, *wanted); !applied) {
      restore_display();
      return std::move(applied).error();
    }
  }
  return {};
}

Result<void> Capture::start(const CaptureConfiguration &configuration, const WidthHeightFps &mode) {
  if (engine_->state() == CaptureState::Active) {
    ZP_LOG_WARN(kCaptureTarget, "Capture got start() but session is already active.");
    return Error(ErrorKind::Failure, "Session already active");
  }
  // Refused before the display is touched: a host-fed stream must never
  // switch the host's display mode nor capture it.
  if (configuration.session_host && !engine_->takes_host_frames()) {
    ZP_LOG_ERROR(kCaptureTarget, "Cannot start a host-fed stream: {}", kNoHostFrames);
    return Error(ErrorKind::Unsupported, kNoHostFrames);
  }
  // A host-fed stream captures no display: its mode is neither looked up,
  // switched nor saved, and the stream's size need not be one it lists.
  if (!configuration.session_host) {
    if (auto switched = switch_display(mode); !switched) return switched;
  }
  if (auto started = engine_->start(configuration); !started) {
    if (!configuration.session_host) restore_display();
    return started;
  }
  std::lock_guard lock(refresh_mutex_);
  end_refresh_locked();
  // Each task gets a switch of its own. Clearing the flag on a shared one could revive an old task
  // still asleep in its period, and two would then refresh the engine.
  refresh_ = std::make_shared<RefreshSwitch>();
  task::spawn(refresh_task(engine_, refresh_, clock_), "capture_refresh");
  return {};
}

// Blocks until a running refresh returns, then drops the switch; the task keeps its own reference
// and ends at its next wake. An engine's refresh must therefore not call the capture object's
// start or stop on its own thread, as it would wait for itself.
void Capture::end_refresh_locked() {
  if (!refresh_) return;
  {
    std::lock_guard lock(refresh_->mutex);
    refresh_->ended = true;
  }
  refresh_.reset();
}

// A running task keeps the clock it was given. The clock must not be null, as the task calls it
// without a check.
void Capture::set_clock(std::shared_ptr<task::Clock> clock) {
  std::lock_guard lock(refresh_mutex_);
  clock_ = std::move(clock);
}

Result<void> Capture::stop() {
  {
    std::lock_guard lock(refresh_mutex_);
    // Done before the state is looked at, so the task ends even when the session has already
    // failed or stopped by itself.
    end_refresh_locked();
  }
  if (engine_->state() != CaptureState::Active) {
    ZP_LOG_WARN(kCaptureTarget, "Capture got stop() but session is not active.");
    return {};
  }
  return engine_->stop();
}

void Capture::restore_display() {
  std::optional<input::DisplaySetting> previous;
  {
    std::lock_guard lock(display_mutex_);
    // Taking the mode out makes a second call do nothing and lets the next switch save the host's
    // mode afresh. The slot is emptied even if the display then refuses the mode, so there is no
    // second try.
    previous = std::exchange(saved_mode_, std::nullopt);
  }
  if (!previous) return;
  if (auto r = input::apply_display_setting(primary_video_input().device_name, *previous); !r) {
    ZP_LOG_WARN(kCaptureTarget, "Failed to reset to original display setting: {}", r.error().display());
  }
}

Result<void> Capture::stop_and_restore_display() {
  // The display goes back before the session is stopped. A failure here is only logged, so the
  // result tells of the stop alone.
  restore_display();
  return stop();
}

void Capture::update_bitrate(std::uint32_t bitrate) {
  if (engine_->state() != CaptureState::Active) return;
  (void)engine_->update_bitrate(bitrate);
}

}  // namespace zp::capture
