#pragma once
// The capture engine as the runtime's capture module drives it: the encoders
// and audio inputs it offers, one session that is started, stopped, updated
// and restarted, and the site through which the engine hands back its
// encoded samples and state changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "win/types.h"
#include "zp/large_memory.hpp"
#include "zp/result.hpp"
#include "zp/task/broadcast.hpp"

namespace zp::capture {

namespace host {
class SessionHost;
}  // namespace host

enum class CaptureState : std::uint32_t { Inactive = 0, Transition = 1, Active = 2, Failed = 3 };

struct DisplayRect {
  int x;
  int y;
  int width;
  int height;
};

struct DisplayInput {
  DisplayRect rect;
  bool primary;
  HMONITOR monitor = nullptr;
  std::string device_name;  // "\\.\DISPLAY1"
};

struct AudioSource {
  std::string name;
  bool primary = false;
};

struct Encoder {
  std::string name;
  bool no_adapter = false;  // not bound to a display adapter
  // What the engine finds it by among its input's encoders (names may be
  // empty or alike); empty where the engine has one encoder.
  std::string id;
  // The video input (device name) whose encoders listed it: identifiers
  // name an encoder only among one input's.
  std::string video_input;
};

struct EncoderVariant {
  std::string name;
  std::vector<std::uint8_t> codec_data;
};

inline constexpr std::uint32_t kStartVideoBitrate = 8'000'000;
// The audio the engine encodes, as peers are told it comes (Opus, no
// container): format 0 with codec 0 selects raw Opus packets (codec 1
// would put them into WebM).
inline constexpr std::int32_t kAudioFormat = 0;
inline constexpr std::int32_t kAudioCodec = 0;
// Bits per second: stereo Opus at music quality, well inside what the
// encoder takes (500 to 512,000).
inline constexpr std::uint32_t kAudioBitrate = 64'000;

// Why a host-fed start is refused by an engine that cannot take host frames.
inline constexpr char kNoHostFrames[] = "The capture engine cannot take frames from the host application";

// What a session is started with.
struct CaptureConfiguration {
  std::string video_input;  // the display's device name
  std::optional<std::string> audio_input;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;
  std::uint32_t frame_rate_denominator = 1000;
  std::uint32_t mode = 0;
  // Bits per second until the stream loop's first update.
  std::uint32_t video_bitrate = kStartVideoBitrate;
  // With an audio input: how its sound is encoded.
  std::int32_t audio_format = kAudioFormat;
  std::int32_t audio_codec = kAudioCodec;
  std::uint32_t audio_bitrate = kAudioBitrate;  // bits per second
  std::optional<Encoder> encoder;
  std::optional<EncoderVariant> variant;
  std::vector<std::uint32_t> application_mask;
  // Frames and audio come from the host application through it instead of
  // from the display and the audio input. An engine that cannot take them
  // refuses the start (see takes_host_frames).
  std::shared_ptr<host::SessionHost> session_host;
  // What the encoded video is packaged in; peers are told the same.
  models::zephane::VideoContainer video_container = models::zephane::VideoContainer::Raw;
};

// Encoded samples, owned copies of what the engine handed over.
struct VideoData {
  LargeBytes data;
  std::uint64_t delivery_time = 0;
  // Capture time in 100-ns units; 0 when the engine had none.
  std::uint64_t time = 0;
  models::zephane::Rect content;
  std::vector<models::zephane::Rect> masks;
  bool key_frame = false;
};

struct AudioData {
  std::vector<std::uint8_t> data;
  std::uint64_t time = 0;
};

using Pair = std::pair<std::int32_t, std::int32_t>;

struct PointerData {
  std::vector<std::uint8_t> shape;  // PNG
  Pair output_size;
  Pair shape_size;
  Pair hot_spot;
  bool visible = false;
  Pair position;
};

struct CaptureEvent {
  std::variant<VideoData, AudioData, PointerData> value;
};
// Every subscriber gets the same event; copies stay cheap.
using CaptureEventPtr = std::shared_ptr<const CaptureEvent>;

inline constexpr std::size_t kCaptureEventCapacity = 10;

// Where the engine reports. Its calls come from engine threads and never
// block: a sample nobody listens to is dropped.
class EventSite {
 public:
  EventSite() : sender_(std::in_place, kCaptureEventCapacity) {}

  void publish(CaptureEvent event);
  void state_changed(CaptureState old_state, CaptureState new_state, const std::optional<std::string> &error);
  // The engine is done with the site: subscribers see the end of the samples.
  void close();

  // Nothing once closed.
  std::optional<task::Subscriber<CaptureEventPtr>> subscribe() const;
  CaptureState state() const;

 private:
  mutable std::mutex mutex_;
  std::optional<task::BroadcastSender<CaptureEventPtr>> sender_;
  CaptureState state_ = CaptureState::Inactive;
};

// Called from several threads at once (stream loops, input, set-up).
class Engine {
 public:
  virtual ~Engine() = default;

  virtual Result<std::vector<AudioSource>> audio_inputs() = 0;
  // The displays it captures, the primary one flagged. By default the
  // monitors the system lists, its primary monitor as the primary input.
  virtual Result<std::vector<DisplayInput>> video_inputs();
  // Encoders of the display, in the engine's order.
  virtual std::vector<Encoder> encoders(const std::string &video_input) = 0;
  virtual std::vector<EncoderVariant> variants(const Encoder &encoder, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t rate_numerator, std::uint32_t rate_denominator) = 0;

  // Whether a start with `session_host` feeds the session from the host
  // application. An engine that cannot would capture the display instead:
  // it refuses such a start, and the capture object asks here first so that
  // nothing of the display is touched for it.
  virtual bool takes_host_frames() const { return false; }

  // The engine reports through `site` from now on.
  virtual void attach(std::shared_ptr<EventSite> site) = 0;
  virtual CaptureState state() const = 0;
  virtual Result<void> start(const CaptureConfiguration &configuration) = 0;
  virtual Result<void> stop() = 0;
  // The next video frame is a key frame.
  virtual void restart_stream() = 0;
  virtual Result<void> update_bitrate(std::uint32_t bitrate) = 0;
  // The top-level windows of the isolated application's processes.
  virtual Result<std::vector<HWND>> application_windows() = 0;
  // Keeps what the session captures current (the isolated application's
  // windows); the capture object calls it every 100 ms while Active.
  virtual void refresh() {}
};

// What Capture::create builds its engine with. Without a factory it is the
// machine's engine through the capture bridge.
using EngineFactory = std::function<std::unique_ptr<Engine>()>;
void set_engine_factory(EngineFactory factory);
Result<std::unique_ptr<Engine>> make_engine();

}  // namespace zp::capture
