#include "capture/synthetic_engine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "sim/machine.h"
#include "zp/log.hpp"

namespace zp::capture {

namespace {

constexpr char kSyntheticEngineTarget[] = "runtime::capture::synthetic";
constexpr auto kTick = std::chrono::milliseconds(30);
constexpr std::uint64_t kTickIn100ns = 300'000;
constexpr std::size_t kAudioSize = 160;
constexpr char kPainterTarget[] = "runtime::capture::painter";
constexpr auto kFlatPaintPeriod = std::chrono::milliseconds(40);
constexpr auto kPatternPaintPeriod = std::chrono::milliseconds(33);
// An SPS of the High profile behind a start code.
const std::vector<std::uint8_t> kSps{0, 0, 0, 1, 0x67, 100, 0, 0x1F};

// What the stand-in's injection record held at the last report; shared by
// every engine of the process, so each injection is logged once.
std::mutex injections_mutex;
std::size_t mouse_reported = 0;
std::size_t keyboard_reported = 0;

void report_injections() {
  std::lock_guard lock(injections_mutex);
  const auto mouse = sim::mouse_injections();
  for (; mouse_reported < mouse.size(); ++mouse_reported) {
    for (const auto &m : mouse[mouse_reported]) {
      ZP_LOG_INFO(kSyntheticEngineTarget,
                  "injected mouse options=0x{:x} dx={} dy={} data={}", m.MouseOptions, m.DeltaX, m.DeltaY,
                  m.MouseData);
    }
  }
  const auto keys = sim::keyboard_injections();
  for (; keyboard_reported < keys.size(); ++keyboard_reported) {
    for (const auto &k : keys[keyboard_reported]) {
      ZP_LOG_INFO(kSyntheticEngineTarget, "injected key vk=0x{:x} options=0x{:x}", k.VirtualKey, k.KeyOptions);
    }
  }
}

class SyntheticEngine final : public Engine {
 public:
  SyntheticEngine() : thread_([this] { run(); }) {}
  ~SyntheticEngine() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  Result<std::vector<AudioSource>> audio_inputs() override { return std::vector<AudioSource>{{"Synthetic audio", true}}; }
  std::vector<Encoder> encoders(const std::string &) override { return {{"Synthetic H264", false}}; }
  std::vector<EncoderVariant> variants(const Encoder &, std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::uint32_t) override {
    return {{"H264 High", kSps}};
  }
  void attach(std::shared_ptr<EventSite> site) override {
    std::lock_guard lock(mutex_);
    site_ = std::move(site);
  }
  CaptureState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Result<void> start(const CaptureConfiguration &configuration) override {
    // Its made-up frames are not the host's own.
    if (configuration.session_host) return Error(ErrorKind::Unsupported, kNoHostFrames);
    std::lock_guard lock(mutex_);
    ZP_LOG_INFO(kSyntheticEngineTarget,
                "session started on {} at {}x{}", configuration.video_input, configuration.width,
                configuration.height);
    state_ = CaptureState::Active;
    key_next_ = true;
    return {};
  }
  Result<void> stop() override {
    std::lock_guard lock(mutex_);
    state_ = CaptureState::Inactive;
    return {};
  }
  void restart_stream() override {
    std::lock_guard lock(mutex_);
    key_next_ = true;
  }
  Result<void> update_bitrate(std::uint32_t bitrate) override {
    ZP_LOG_INFO(kSyntheticEngineTarget, "bitrate {}", bitrate);
    return {};
  }
  Result<std::vector<HWND>> application_windows() override { return std::vector<HWND>{}; }

 private:
  void run() {
    std::uint64_t tick = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kTick, [this] { return ending_; })) {
      ++tick;
      if (state_ != CaptureState::Active || !site_) {
        lock.unlock();
        report_injections();
        lock.lock();
        continue;
      }
      auto site = site_;
      const bool key = std::exchange(key_next_, false);
      lock.unlock();
      VideoData video;
      video.data.resize(kSyntheticFrameSize);
      for (std::size_t i = 0; i < video.data.size(); ++i) video.data[i] = static_cast<std::uint8_t>(i % 251);
      video.time = tick * kTickIn100ns;
      video.key_frame = key;
      video.content = {0, 0, 1920, 1080};
      site->publish({std::move(video)});
      AudioData audio;
      audio.data.assign(kAudioSize, static_cast<std::uint8_t>(tick));
      audio.time = tick * kTickIn100ns;
      site->publish({std::move(audio)});
      report_injections();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  CaptureState state_ = CaptureState::Inactive;
  bool key_next_ = true;
  std::shared_ptr<EventSite> site_;
  std::thread thread_;  // last: it starts once everything else is set
};

// Paints the display on its own thread; one per process at a time, shared by
// the engines alive (the runtime's and each stream's).
class DesktopPainter {
 public:
  enum class Paint { flat, pattern };

  DesktopPainter(std::string device, Paint kind) : device_(std::move(device)), paint_(kind) {
    ZP_LOG_INFO(kPainterTarget, "painting {} with {}", device_,
                paint_ == Paint::flat ? "flat colours" : "the numbered pattern");
    paint();
    thread_ = std::thread([this] { run(); });
  }
  ~DesktopPainter() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The painter alive, or a new one on the primary display (nullptr when
  // the machine has none).
  static std::shared_ptr<DesktopPainter> shared(Paint kind) {
    static std::mutex mutex;
    static std::weak_ptr<DesktopPainter> current;
    std::lock_guard lock(mutex);
    if (auto painter = current.lock()) return painter;
    for (const auto &monitor : sim::monitors()) {
      if (!monitor.primary) continue;
      auto painter = std::make_shared<DesktopPainter>(monitor.device_name, kind);
      current = painter;
      return painter;
    }
    return nullptr;
  }

 private:
  // The wait only spaces the images out; nothing waits for them.
  void run() {
    std::unique_lock lock(mutex_);
    const auto period = paint_ == Paint::flat ? kFlatPaintPeriod : kPatternPaintPeriod;
    while (!wake_.wait_for(lock, period, [this] { return ending_; })) {
      lock.unlock();
      paint();
      lock.lock();
    }
  }

  void paint() {
    // Process-wide, so a painter made after another goes on with its sequence.
    static std::atomic<std::uint32_t> next{1};
    const std::uint32_t k = next.fetch_add(1);
    try {
      if (paint_ == Paint::flat) {
        sim::fill_desktop(device_, painted_colour(k));
      } else {
        // At the display's size of the moment: a stream may have switched its mode.
        sim::draw_desktop(device_, [k](const sim::BgraTarget &target) { sim::draw_desktop_pattern(target, k); });
      }
      sim::present_desktop(device_);
    } catch (const std::exception &e) {
      // The display went away (the machine was reconfigured): nothing to paint.
      if (!failed_) ZP_LOG_WARN(kPainterTarget, "cannot paint {}: {}", device_, e.what());
      failed_ = true;
    }
  }

  const std::string device_;
  const Paint paint_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  bool failed_ = false;  // painting thread only
  std::thread thread_;
};

// The real engine, unchanged, while the painter it holds keeps painting.
class PaintedDesktopEngine final : public Engine {
 public:
  PaintedDesktopEngine(std::unique_ptr<Engine> engine, std::shared_ptr<DesktopPainter> painter)
      : painter_(std::move(painter)), engine_(std::move(engine)) {}

  Result<std::vector<AudioSource>> audio_inputs() override { return engine_->audio_inputs(); }
  Result<std::vector<DisplayInput>> video_inputs() override { return engine_->video_inputs(); }
  std::vector<Encoder> encoders(const std::string &video_input) override { return engine_->encoders(video_input); }
  std::vector<EncoderVariant> variants(const Encoder &encoder, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t rate_numerator, std::uint32_t rate_denominator) override {
    return engine_->variants(encoder, width, height, rate_numerator, rate_denominator);
  }
  void attach(std::shared_ptr<EventSite> site) override { engine_->attach(std::move(site)); }
  CaptureState state() const override { return engine_->state(); }
  bool takes_host_frames() const override { return engine_->takes_host_frames(); }
  Result<void> start(const CaptureConfiguration &configuration) override { return engine_->start(configuration); }
  Result<void> stop() override { return engine_->stop(); }
  void restart_stream() override { engine_->restart_stream(); }
  Result<void> update_bitrate(std::uint32_t bitrate) override { return engine_->update_bitrate(bitrate); }
  Result<std::vector<HWND>> application_windows() override { return engine_->application_windows(); }
  void refresh() override { engine_->refresh(); }

 private:
  std::shared_ptr<DesktopPainter> painter_;  // outlives the engine
  std::unique_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<Engine> painted_desktop_from_environment(std::unique_ptr<Engine> engine) {
  const char *wanted = std::getenv("ZP_TEST_DESKTOP_PAINT");
  if (wanted == nullptr || !engine) return engine;
  DesktopPainter::Paint paint;
  if (std::strcmp(wanted, "1") == 0) {
    paint = DesktopPainter::Paint::flat;
  } else if (std::strcmp(wanted, "pattern") == 0) {
    paint = DesktopPainter::Paint::pattern;
  } else {
    return engine;
  }
  auto painter = DesktopPainter::shared(paint);
  if (!painter) {
    ZP_LOG_WARN(kPainterTarget, "no primary display to paint");
    return engine;
  }
  return std::make_unique<PaintedDesktopEngine>(std::move(engine), std::move(painter));
}

std::unique_ptr<Engine> synthetic_engine_from_environment() {
  const char *wanted = std::getenv("ZP_SYNTHETIC_CAPTURE");
  if (wanted == nullptr || std::strcmp(wanted, "1") != 0) return nullptr;
  return std::make_unique<SyntheticEngine>();
}

}  // namespace zp::capture
