#include "capture/synthetic_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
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
// The painter's sound and pointer, for a peer to check what the engine sent:
// a 1 kHz tone at half scale, kept this far ahead of the playback by a
// thread of its own (the painting thread waits on the machine's lock behind
// the capture, and a queue run dry is a gap), and a 32 x 32 colour shape
// with its hot spot at (5, 9), set again about once a second so a stream
// joined later still gets it.
constexpr double kToneHz = 1000.0;
constexpr double kToneAheadSeconds = 1.0;
constexpr double kTonePieceSeconds = 0.1;
constexpr auto kTonePeriod = std::chrono::milliseconds(20);
constexpr std::uint32_t kShapeSide = 32;
constexpr POINT kShapeHotSpot{5, 9};
constexpr POINT kPointerPosition{200, 150};
constexpr std::uint32_t kShapeEvery = 25;
// The scripted machine (ZP_TEST_DESKTOP_SCRIPT=SECONDS): each capture start
// begins a cycle of that length, repeated while the painter lives. The tone
// is kToneHz for its first half and kSecondToneHz for the second; the
// pointer goes round an ellipse about kPathCentre once a cycle, its shape
// colour, then monochrome, masked colour, hidden, and colour again, each
// from the cycle's fraction in kScriptSteps.
constexpr double kSecondToneHz = 2000.0;
constexpr POINT kPathCentre{640, 360};
constexpr double kPathRadiusX = 400, kPathRadiusY = 200;
enum class ScriptStep { colour, monochrome, masked_colour, hidden, colour_again };
constexpr struct {
  double from;
  ScriptStep step;
} kScriptSteps[] = {{0.0, ScriptStep::colour},
                    {0.25, ScriptStep::monochrome},
                    {0.5, ScriptStep::masked_colour},
                    {0.7, ScriptStep::hidden},
                    {0.8, ScriptStep::colour_again}};
constexpr POINT kMonochromeHotSpot{0, 0};
constexpr POINT kMaskedHotSpot{16, 16};
// An SPS of the High profile behind a start code.
const std::vector<std::uint8_t> kSps{0, 0, 0, 1, 0x67, 100, 0, 0x1F};

struct ClosePaintLog {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using PaintLog = std::unique_ptr<std::FILE, ClosePaintLog>;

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

  // `script_seconds` 0: the steady tone and shape; else the scripted machine.
  // `period` zero: the kind's own.
  DesktopPainter(std::string device, Paint kind, double script_seconds, std::chrono::milliseconds period)
      : device_(std::move(device)),
        paint_(kind),
        period_(period.count() > 0 ? period : kind == Paint::flat ? kFlatPaintPeriod : kPatternPaintPeriod),
        script_seconds_(script_seconds) {
    ZP_LOG_INFO(kPainterTarget, "painting {} with {}", device_,
                paint_ == Paint::flat ? "flat colours" : "the numbered pattern");
    if (script_seconds_ > 0) {
      ZP_LOG_INFO(kPainterTarget, "the machine's script: {} s a cycle, {} Hz then {} Hz", script_seconds_, kToneHz,
                  kSecondToneHz);
    }
    paint();
    thread_ = std::thread([this] { run(); });
    tone_thread_ = std::thread([this] { run_tone(); });
  }
  ~DesktopPainter() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    tone_thread_.join();
    thread_.join();
  }

  // The painter alive, or a new one on the primary display (nullptr when
  // the machine has none).
  static std::shared_ptr<DesktopPainter> shared(Paint kind, double script_seconds, std::chrono::milliseconds period) {
    static std::mutex mutex;
    static std::weak_ptr<DesktopPainter> current;
    std::lock_guard lock(mutex);
    if (auto painter = current.lock()) return painter;
    for (const auto &monitor : sim::monitors()) {
      if (!monitor.primary) continue;
      auto painter = std::make_shared<DesktopPainter>(monitor.device_name, kind, script_seconds, period);
      current = painter;
      return painter;
    }
    return nullptr;
  }

  // The script's cycle begins again (a capture started): the sound from the
  // sample about to play, the pointer from now.
  void restart_script() {
    if (script_seconds_ > 0) script_epoch_.fetch_add(1);
  }

 private:
  // The wait only spaces the images out; nothing waits for them.
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return ending_; })) {
      lock.unlock();
      paint();
      lock.lock();
    }
  }

  void paint() {
    // Process-wide, so a painter made after another goes on with its sequence.
    static std::atomic<std::uint32_t> next{1};
    const std::uint32_t k = next.fetch_add(1);
    if (script_seconds_ > 0) {
      move_pointer();
    } else if (paints_++ % kShapeEvery == 0) {
      set_shape();
    }
    try {
      if (paint_ == Paint::flat) {
        sim::fill_desktop(device_, painted_colour(k));
      } else {
        // At the display's size of the moment: a stream may have switched its mode.
        sim::draw_desktop(device_, [k](const sim::BgraTarget &target) { sim::draw_desktop_pattern(target, k); });
      }
      sim::present_desktop(device_);
      log_paint(k);
    } catch (const std::exception &e) {
      // The display went away (the machine was reconfigured): nothing to paint.
      if (!failed_) ZP_LOG_WARN(kPainterTarget, "cannot paint {}: {}", device_, e.what());
      failed_ = true;
    }
  }

  static PaintLog open_paint_log() {
    const char *path = std::getenv("ZP_TEST_DESKTOP_PAINT_LOG");
    if (path == nullptr || *path == '\0') return nullptr;
    PaintLog file(std::fopen(path, "a"));
    if (!file) ZP_LOG_WARN(kPainterTarget, "cannot open the paint log {}", path);
    return file;
  }

  // With ZP_TEST_DESKTOP_PAINT_LOG=PATH, each image's number and the moment
  // it was presented (the monotonic clock in 100-ns units, which the
  // platform's performance counter reads) go to PATH, one line each, so a
  // peer can tell how long after its painting it showed a picture.
  void log_paint(std::uint32_t k) {
    if (!paint_log_) return;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count() /
                     100;
    std::fprintf(paint_log_.get(), "%u %lld\n", k, static_cast<long long>(now));
    std::fflush(paint_log_.get());
  }

  void run_tone() {
    std::unique_lock lock(mutex_);
    do {
      lock.unlock();
      play_tone();
      lock.lock();
    } while (!wake_.wait_for(lock, kTonePeriod, [this] { return ending_; }));
  }

  // Tops the default endpoint's queue up to kToneAheadSeconds of the tone,
  // in its mix format, the phase going on from the last piece.
  void play_tone() {
    if (audio_failed_) return;
    try {
      const std::string endpoint = sim::default_render_endpoint_id();
      if (endpoint.empty()) throw std::invalid_argument("no default render endpoint");
      const sim::AudioMixFormat format = sim::audio_mix_format(endpoint);
      const bool float32 = format.is_float && format.bits_per_sample == 32;
      const bool int16 = !format.is_float && format.bits_per_sample == 16;
      if (!(float32 || int16) || format.channels == 0) throw std::invalid_argument("a mix format the tone does not fill");
      const std::size_t frame_bytes = std::size_t{format.channels} * format.bits_per_sample / 8;
      const auto ahead = static_cast<std::size_t>(kToneAheadSeconds * format.samples_per_second) * frame_bytes;
      const std::size_t queued = sim::queued_audio_bytes(endpoint);
      if (queued >= ahead) return;
      const std::size_t frames = (ahead - queued) / frame_bytes;
      if (const auto epoch = script_epoch_.load(); epoch != tone_epoch_) {
        // The queue plays first: the cycle begins with the sample playing now.
        tone_epoch_ = epoch;
        script_origin_ = tone_frames_ - std::min<std::uint64_t>(tone_frames_, queued / frame_bytes);
      }
      const auto cycle = static_cast<std::uint64_t>(script_seconds_ * format.samples_per_second);
      // In pieces below glibc's mapping size: freeing a block it mapped
      // raises that size, and its arenas' kept tops, for the whole process.
      const auto piece =
          std::max<std::size_t>(1, static_cast<std::size_t>(kTonePieceSeconds * format.samples_per_second));
      std::vector<std::uint8_t> pcm;
      for (std::size_t left = frames; left > 0;) {
        const std::size_t n = std::min(left, piece);
        left -= n;
        pcm.resize(n * frame_bytes);
        fill_tone(pcm, format, cycle);
        sim::play_audio(endpoint, pcm);
      }
    } catch (const std::exception &e) {
      ZP_LOG_WARN(kPainterTarget, "cannot play the tone: {}", e.what());
      audio_failed_ = true;
    }
  }

  // The tone's next frames, as many as `pcm` holds, the phase going on.
  void fill_tone(std::vector<std::uint8_t> &pcm, const sim::AudioMixFormat &format, std::uint64_t cycle) {
    const bool float32 = format.is_float;
    const std::size_t frame_bytes = std::size_t{format.channels} * format.bits_per_sample / 8;
    const std::size_t frames = pcm.size() / frame_bytes;
    for (std::size_t i = 0; i < frames; ++i, ++tone_frames_) {
      double hz = kToneHz;
      if (cycle > 0 && (tone_frames_ - script_origin_) % cycle >= cycle / 2) hz = kSecondToneHz;
      // A running phase: a change of frequency leaves no step in the wave.
      const double v = 0.5 * std::sin(2 * std::numbers::pi * tone_phase_);
      tone_phase_ += hz / format.samples_per_second;
      tone_phase_ -= std::floor(tone_phase_);
      for (std::uint16_t c = 0; c < format.channels; ++c) {
        std::uint8_t *at = pcm.data() + i * frame_bytes + std::size_t{c} * format.bits_per_sample / 8;
        if (float32) {
          const auto f = static_cast<float>(v);
          std::memcpy(at, &f, 4);
        } else {
          const auto n = static_cast<std::int16_t>(std::lround(v * 32767));
          std::memcpy(at, &n, 2);
        }
      }
    }
  }

  // A colour shape whose pixels tell rows and columns apart, fully opaque,
  // or with `soft_edge` half transparent in its last four columns (as a
  // shadow is), which a viewer sees only in a colour shape.
  static sim::PointerShape colour_shape(bool soft_edge = false) {
    sim::PointerShape shape{2, kShapeSide, kShapeSide, kShapeSide * 4, kShapeHotSpot, {}};
    shape.bytes.resize(std::size_t{shape.pitch} * shape.height);
    for (std::uint32_t y = 0; y < kShapeSide; ++y) {
      for (std::uint32_t x = 0; x < kShapeSide; ++x) {
        std::uint8_t *p = &shape.bytes[y * shape.pitch + x * 4];
        p[0] = static_cast<std::uint8_t>(x * 8);
        p[1] = static_cast<std::uint8_t>(y * 8);
        p[2] = 0xC0;
        p[3] = soft_edge && x >= kShapeSide - 4 ? 0x80 : 0xFF;
      }
    }
    return shape;
  }

  // An arrow, white inside a black edge, the rest transparent: the AND mask
  // (0 where the arrow is) above the XOR mask (1 where it is white), one bit
  // a pixel, the leftmost in the high bit.
  static sim::PointerShape monochrome_shape() {
    constexpr std::uint32_t pitch = kShapeSide / 8;
    sim::PointerShape shape{1, kShapeSide, kShapeSide * 2, pitch, kMonochromeHotSpot, {}};
    shape.bytes.assign(std::size_t{pitch} * shape.height, 0);
    for (std::uint32_t y = 0; y < kShapeSide; ++y) {
      for (std::uint32_t x = 0; x < kShapeSide; ++x) {
        const bool inside = x <= y / 2 && y < 24;
        const bool edge = inside && (x == 0 || x == y / 2 || y == 23);
        const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
        if (!inside) shape.bytes[y * pitch + x / 8] |= bit;
        if (inside && !edge) shape.bytes[(kShapeSide + y) * pitch + x / 8] |= bit;
      }
    }
    return shape;
  }

  // A masked colour shape: a green square (alpha 0, replacing the screen)
  // inside a frame that inverts it (alpha 0xFF, XOR white); outside the frame
  // XOR black, which leaves the screen as it is.
  static sim::PointerShape masked_colour_shape() {
    sim::PointerShape shape{4, kShapeSide, kShapeSide, kShapeSide * 4, kMaskedHotSpot, {}};
    shape.bytes.resize(std::size_t{shape.pitch} * shape.height);
    for (std::uint32_t y = 0; y < kShapeSide; ++y) {
      for (std::uint32_t x = 0; x < kShapeSide; ++x) {
        std::uint8_t *p = &shape.bytes[y * shape.pitch + x * 4];
        const std::uint32_t ring = std::max(x > 15 ? x - 16 : 15 - x, y > 15 ? y - 16 : 15 - y);
        if (ring < 10) {
          p[0] = 0x20, p[1] = 0xD0, p[2] = 0x20, p[3] = 0x00;
        } else if (ring < 13) {
          p[0] = p[1] = p[2] = p[3] = 0xFF;
        } else {
          p[0] = p[1] = p[2] = 0, p[3] = 0xFF;
        }
      }
    }
    return shape;
  }

  void set_shape() { set_pointer(kPointerPosition, true, colour_shape()); }

  void set_pointer(POINT position, bool visible, std::optional<sim::PointerShape> shape) {
    try {
      sim::set_pointer(device_, position, visible, std::move(shape));
    } catch (const std::exception &e) {
      if (!shape_failed_) ZP_LOG_WARN(kPainterTarget, "cannot set the pointer of {}: {}", device_, e.what());
      shape_failed_ = true;
    }
  }

  // The scripted pointer at this paint: its place on the path, and its shape
  // when the step changed (and now and then, for a stream joined later).
  void move_pointer() {
    const auto now = std::chrono::steady_clock::now();
    if (const auto epoch = script_epoch_.load(); epoch != pointer_epoch_) {
      pointer_epoch_ = epoch;
      script_start_ = now;
      pointer_step_.reset();
    }
    const double elapsed = std::chrono::duration<double>(now - script_start_).count();
    const double f = std::fmod(elapsed, script_seconds_) / script_seconds_;
    ScriptStep step = kScriptSteps[0].step;
    for (const auto &s : kScriptSteps) {
      if (f >= s.from) step = s.step;
    }
    const double angle = 2 * std::numbers::pi * f;
    const POINT at{kPathCentre.x + static_cast<LONG>(std::lround(kPathRadiusX * std::cos(angle))),
                   kPathCentre.y + static_cast<LONG>(std::lround(kPathRadiusY * std::sin(angle)))};
    const bool visible = step != ScriptStep::hidden;
    std::optional<sim::PointerShape> shape;
    if (step != pointer_step_ || paints_ % kShapeEvery == 0) {
      switch (step) {
        case ScriptStep::colour:
        case ScriptStep::colour_again:
          shape = colour_shape(true);
          break;
        case ScriptStep::monochrome:
          shape = monochrome_shape();
          break;
        case ScriptStep::masked_colour:
          shape = masked_colour_shape();
          break;
        case ScriptStep::hidden:
          break;
      }
    }
    ++paints_;
    pointer_step_ = step;
    set_pointer(at, visible, std::move(shape));
  }

  const std::string device_;
  const Paint paint_;
  const std::chrono::milliseconds period_;
  PaintLog paint_log_ = open_paint_log();
  const double script_seconds_;
  // Counted up by each capture start; each thread begins the cycle again
  // when it sees a new count.
  std::atomic<std::uint64_t> script_epoch_{0};
  // The tone's thread only: frames made so far, the frame where the cycle
  // began, the epoch it began in and the wave's phase (in turns).
  std::uint64_t tone_frames_ = 0;
  std::uint64_t script_origin_ = 0;
  std::uint64_t tone_epoch_ = 0;
  double tone_phase_ = 0;
  // The painting thread only: when the cycle began, in which epoch, and the
  // step the pointer shows.
  std::chrono::steady_clock::time_point script_start_ = std::chrono::steady_clock::now();
  std::uint64_t pointer_epoch_ = 0;
  std::optional<ScriptStep> pointer_step_;
  bool audio_failed_ = false;
  std::uint32_t paints_ = 0;  // painting thread only, as the next
  bool shape_failed_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  bool failed_ = false;  // painting thread only
  std::thread thread_;
  std::thread tone_thread_;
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
  Result<void> start(const CaptureConfiguration &configuration) override {
    auto started = engine_->start(configuration);
    if (started) painter_->restart_script();
    return started;
  }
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
  double script_seconds = 0;
  if (const char *script = std::getenv("ZP_TEST_DESKTOP_SCRIPT")) {
    char *end = nullptr;
    script_seconds = std::strtod(script, &end);
    if (end == script || *end != '\0' || !(script_seconds >= 1 && script_seconds <= 3600)) {
      ZP_LOG_WARN(kPainterTarget, "ZP_TEST_DESKTOP_SCRIPT={}: not a length of 1 to 3600 s; no script", script);
      script_seconds = 0;
    }
  }
  // ZP_TEST_DESKTOP_PAINT_RATE=N: N images a second instead (a benchmark's
  // frame rate).
  std::chrono::milliseconds period{0};
  if (const char *rate = std::getenv("ZP_TEST_DESKTOP_PAINT_RATE")) {
    const long n = std::strtol(rate, nullptr, 10);
    if (n >= 1 && n <= 240) {
      period = std::chrono::milliseconds(1000 / n);
    } else {
      ZP_LOG_WARN(kPainterTarget, "ZP_TEST_DESKTOP_PAINT_RATE={}: not 1 to 240 images a second", rate);
    }
  }
  auto painter = DesktopPainter::shared(paint, script_seconds, period);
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
