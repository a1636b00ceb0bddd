// The capture object over the machine's real engine (capture session,
// multiplexer and NVENC through the capture bridge) on the simulated
// machine: what the display shows arrives as decodable video events, what
// the default endpoint plays as Opus audio events.
// GCC 12 sees the broadcast's received variant as maybe uninitialised
// (a false positive at -O2 with sanitizers).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OpusToneCheck.h"
#include "capture/bridge_engine.hpp"
#include "capture/capture.hpp"
#include "capture/host_media.hpp"
#include "capture/input_calls.hpp"
#include "fixture.h"
#include "h264_decoder.h"
#include "log_capture.hpp"
#include "sim/audio.h"
#include "sim/machine.h"
#include "sim/nvenc.h"
#include "sim/pixels.h"
#include "sim/windows.h"
#include "win/atl/atlbase.h"
#include "win/d3d/d3d11.h"
#include "win/mf/mfapi.h"

namespace zp::capture {
namespace {

const std::string kDevice = "\\\\.\\DISPLAY1";
const WidthHeightFps kMode{320, 240, 60};

struct Drawn {
  std::uint32_t colour;  // BGRA as the desktop is filled
};

// One 640x480 output of the NVIDIA adapter whose driver also lists 320x240.
class CaptureEngine : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    set_engine_factory(nullptr);
    sim::Monitor monitor{{0, 0, 640, 480}, true};
    monitor.modes = {{640, 480}, {320, 240}, {640, 480}};
    monitor.current = sim::DisplayMode{640, 480};
    sim::set_monitors({monitor});
    log_.take();
  }
  // The engine's root object lives on between captures; each machine gets
  // its own.
  void TearDown() override {
    release_engine_root();
    Machine::TearDown();
  }

  // The next event, waited for until the safety limit; nullopt when none came.
  static std::optional<CaptureEventPtr> next_event(task::Subscriber<CaptureEventPtr> &events,
                                                   std::chrono::milliseconds limit) {
    auto received = events.blocking_recv_for(limit);
    if (!received) return std::nullopt;
    if (auto *event = std::get_if<CaptureEventPtr>(&*received)) return *event;
    ADD_FAILURE() << "the broadcast lagged or closed";
    return std::nullopt;
  }

  // Draws new desktop images until a video event arrives.
  std::optional<VideoData> draw_until_video(task::Subscriber<CaptureEventPtr> &events) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const std::uint32_t colour = 0xFF000000 | ((next_colour_++ * 0x0B1D07) & 0xFFFFFF);
      drawn_.push_back(colour);
      sim::fill_desktop(kDevice.c_str(), colour);
      sim::present_desktop(kDevice.c_str());
      if (auto event = next_event(events, std::chrono::milliseconds(100))) {
        if (auto *video = std::get_if<VideoData>(&(*event)->value)) return *video;
      }
    }
    return std::nullopt;
  }

  static Result<CaptureConfiguration> configured(Capture &capture) {
    auto configuration = capture.video_only_configuration(kMode);
    auto picked = capture.pick_encoder_variant(kMode);
    if (!picked) return std::move(picked).error();
    configuration.encoder = picked->first;
    configuration.variant = picked->second;
    return configuration;
  }

  // The videos' access units decoded, without a complaint, one picture each.
  static codec_test::Decoded decoded(const std::vector<VideoData> &videos) {
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto &video : videos) units.push_back(codec_test::annex_b(video.data));
    auto pictures = codec_test::decode_h264(units);
    EXPECT_TRUE(pictures.complaints.empty());
    EXPECT_EQ(pictures.pictures.size(), videos.size());
    return pictures;
  }
  std::set<std::uint8_t> drawn_lumas() const;

  testing::LogRecord &log_ = testing::LogRecord::install();
  std::vector<std::uint32_t> drawn_;
  std::uint32_t next_colour_ = 1;
};

std::uint8_t luma_of(std::uint32_t bgra) {
  return sim::luma709(static_cast<int>((bgra >> 16) & 0xFF), static_cast<int>((bgra >> 8) & 0xFF),
                      static_cast<int>(bgra & 0xFF));
}

std::set<std::uint8_t> CaptureEngine::drawn_lumas() const {
  std::set<std::uint8_t> lumas;
  for (std::uint32_t colour : drawn_) lumas.insert(luma_of(colour));
  return lumas;
}

TEST_F(CaptureEngine, DisplayedFramesArriveAsDecodableVideoEvents) {
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  // The displays are the engine's video inputs.
  ASSERT_EQ(capture.video_inputs().size(), 1u);
  const DisplayInput &display = capture.primary_video_input();
  EXPECT_EQ(display.device_name, kDevice);
  EXPECT_TRUE(display.primary);
  EXPECT_NE(display.monitor, nullptr);
  EXPECT_EQ(std::vector<int>({display.rect.x, display.rect.y, display.rect.width, display.rect.height}),
            std::vector<int>({0, 0, 640, 480}));

  auto picked = capture.pick_encoder_variant(kMode);
  ASSERT_TRUE(picked) << picked.error().display();
  EXPECT_EQ(picked->second.name, "H.264 High");

  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  auto configuration = configured(capture);
  ASSERT_TRUE(configuration);
  const auto started = capture.start(*configuration, kMode);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(capture.session_state(), CaptureState::Active);
  EXPECT_EQ(sim::monitors()[0].current, (sim::DisplayMode{320, 240}));

  std::vector<VideoData> videos;
  for (int i = 0; i < 4; ++i) {
    auto video = draw_until_video(*events);
    ASSERT_TRUE(video) << "no video event arrived";
    videos.push_back(std::move(*video));
  }
  EXPECT_TRUE(videos.front().key_frame);
  const auto &content = videos.front().content;
  EXPECT_EQ(std::vector<int>({content.x, content.y, content.width, content.height}),
            std::vector<int>({0, 0, 320, 240}));

  capture.update_bitrate(2'000'000);
  capture.restart_stream();
  // Frames already on their way may come first; a key frame follows at once.
  bool keyed = false;
  for (int i = 0; i < 4 && !keyed; ++i) {
    auto video = draw_until_video(*events);
    ASSERT_TRUE(video);
    keyed = video->key_frame;
    videos.push_back(std::move(*video));
  }
  EXPECT_TRUE(keyed) << "no key frame after the restart";

  ASSERT_TRUE(capture.stop_and_restore_display());
  EXPECT_EQ(capture.session_state(), CaptureState::Inactive);
  EXPECT_EQ(sim::monitors()[0].current, (sim::DisplayMode{640, 480}));

  std::vector<std::uint32_t> bitrates;
  for (const sim::NvencEncoder &encoder : sim::nvenc_encoders())
    for (const sim::NvencCall &call : encoder.calls)
      if (call.entry == "nvEncReconfigureEncoder" && call.config) bitrates.push_back(call.config->rcParams.averageBitRate);
  EXPECT_NE(std::find(bitrates.begin(), bitrates.end(), 2'000'000u), bitrates.end());

  // Every picture is one of the drawn images (a flat desktop decodes to a
  // flat luma plane of that colour).
  const auto pictures = decoded(videos);
  ASSERT_EQ(pictures.pictures.size(), videos.size());
  const std::set<std::uint8_t> lumas = drawn_lumas();
  for (const auto &picture : pictures.pictures) {
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    const std::uint8_t centre = picture.y[120 * 320 + 160];
    EXPECT_TRUE(lumas.count(centre)) << "luma " << int(centre) << " was never drawn";
    EXPECT_EQ(std::count(picture.y.begin(), picture.y.end(), centre), 320 * 240);
  }
}

// The engine's own encoders have no names: with a second NVIDIA adapter the
// display's input lists two nameless NVENC encoders, told apart by their
// identifiers, and each is probed on its own adapter.
TEST_F(CaptureEngine, NamelessEncodersAreProbedOnTheirOwnAdapters) {
  sim::Adapter second = sim::default_adapter();
  second.luid = {0x0000D4B2, 0};
  second.instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0010";
  sim::set_adapters({sim::default_adapter(), second});
  auto engine = bridge_engine();
  ASSERT_TRUE(engine) << engine.error().display();
  std::vector<Encoder> hardware;
  for (auto &encoder : (*engine)->encoders(kDevice))
    if (!encoder.no_adapter) hardware.push_back(std::move(encoder));
  ASSERT_EQ(hardware.size(), 2u);
  EXPECT_EQ(hardware[0].name, hardware[1].name);
  for (std::size_t adapter : {1u, 0u}) {
    SCOPED_TRACE(adapter);
    const std::size_t opened = sim::nvenc_encoders().size();
    EXPECT_FALSE((*engine)->variants(hardware[adapter], kMode.width, kMode.height, kMode.fps, 1).empty());
    const auto encoders = sim::nvenc_encoders();
    ASSERT_GT(encoders.size(), opened) << "no encoder was probed";
    for (std::size_t i = opened; i < encoders.size(); ++i) EXPECT_EQ(encoders[i].adapter, adapter);
  }
}

// A second display on a second NVIDIA adapter lists its own encoders, and
// their identifiers name them among that display's only: the same NVENC
// class on the primary display's adapter has the same one. Each display's
// encoder is probed, and a start encodes, on that display's adapter, whichever
// display was asked about last.
TEST_F(CaptureEngine, EachDisplaysEncodersAreFoundAmongItsOwn) {
  sim::Adapter second = sim::default_adapter();
  second.luid = {0x0000D4B2, 0};
  second.instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0010";
  sim::set_adapters({sim::default_adapter(), second});
  sim::Monitor primary{{0, 0, 640, 480}, true};
  primary.modes = {{640, 480}, {320, 240}};
  // Already in the mode a start asks for: the engine switches no mode.
  sim::Monitor other{{640, 0, 320, 240}, false};
  other.modes = {{320, 240}};
  other.adapter = 1;
  sim::set_monitors({primary, other});
  const std::string kOther = "\\\\.\\DISPLAY2";
  auto engine = bridge_engine();
  ASSERT_TRUE(engine) << engine.error().display();
  const auto own = [&](const std::string &display) {
    std::vector<Encoder> hardware;
    for (auto &encoder : (*engine)->encoders(display))
      if (!encoder.no_adapter && encoder.id.find(' ') == std::string::npos) hardware.push_back(std::move(encoder));
    return hardware;
  };
  const auto on_primary = own(kDevice), on_other = own(kOther);
  ASSERT_EQ(on_primary.size(), 1u);
  ASSERT_EQ(on_other.size(), 1u) << "the second display lists no encoder of its own adapter";
  ASSERT_EQ(on_other[0].id, on_primary[0].id);
  // Probes whose encoders opened on `adapter` only.
  const auto probed_on = [&](const Encoder &encoder, std::size_t adapter) {
    SCOPED_TRACE(encoder.video_input);
    const std::size_t opened = sim::nvenc_encoders().size();
    EXPECT_FALSE((*engine)->variants(encoder, kMode.width, kMode.height, kMode.fps, 1).empty());
    const auto encoders = sim::nvenc_encoders();
    ASSERT_GT(encoders.size(), opened) << "no encoder was probed";
    for (std::size_t i = opened; i < encoders.size(); ++i) EXPECT_EQ(encoders[i].adapter, adapter);
  };
  probed_on(on_other[0], 1);
  probed_on(on_primary[0], 0);

  // The variants listed last are the primary display's: a start on the
  // second display takes its own.
  CaptureConfiguration configuration;
  configuration.video_input = kOther;
  configuration.width = kMode.width;
  configuration.height = kMode.height;
  configuration.frame_rate_numerator = kMode.fps;
  configuration.frame_rate_denominator = 1;
  configuration.encoder = on_other[0];
  configuration.variant = (*engine)->variants(on_other[0], kMode.width, kMode.height, kMode.fps, 1).front();
  probed_on(on_primary[0], 0);
  const std::size_t opened = sim::nvenc_encoders().size();
  const auto started = (*engine)->start(configuration);
  ASSERT_TRUE(started) << started.error().display();
  const auto encoders = sim::nvenc_encoders();
  ASSERT_GT(encoders.size(), opened) << "the start opened no encoder";
  for (std::size_t i = opened; i < encoders.size(); ++i) EXPECT_EQ(encoders[i].adapter, 1u);
  EXPECT_TRUE((*engine)->stop());
}

// The primary audio input in a start's configuration (pointer mode 0): the
// endpoint's sound arrives as audio events, each a raw 10-ms stereo Opus
// packet, so the engine was given a codec and a bitrate it encodes with; a
// decoder other than the encoder's own turns them back into the played tone.
TEST_F(CaptureEngine, ThePrimaryAudioInputPublishesAudioEvents) {
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  ASSERT_TRUE(capture.primary_audio_input()) << "the simulated machine has speakers";
  auto configuration = configured(capture);
  ASSERT_TRUE(configuration);
  configuration->audio_input = capture.primary_audio_input()->name;
  ASSERT_EQ(configuration->mode, 0u);
  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  const auto started = capture.start(*configuration, kMode);
  ASSERT_TRUE(started) << started.error().display();

  // Three seconds of the tone, played on the machine's (real) clock: twice
  // the packets the check below gathers, so that some lost on the way still
  // leave enough.
  sim::play_audio(sim::default_render_endpoint_id(), opus_tone_check::Tone(3.0));

  // Events come faster than a loaded machine may read them: those lost to
  // the broadcast's lag are no failure here; what arrives is counted.
  constexpr std::size_t kPackets = 150;
  std::vector<AudioData> audio;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (audio.size() < kPackets && std::chrono::steady_clock::now() < limit) {
    if (auto received = events->try_recv()) {
      if (auto *event = std::get_if<CaptureEventPtr>(&*received)) {
        if (auto *data = std::get_if<AudioData>(&(*event)->value)) audio.push_back(*data);
      }
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(capture.stop_and_restore_display());
  ASSERT_GE(audio.size(), kPackets) << "audio events";
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto &packet : audio) {
    ASSERT_FALSE(packet.data.empty());
    EXPECT_NE(packet.data[0] & 0x04, 0) << "a stereo packet";
    // The TOC configurations of one 10-ms frame (SILK, hybrid, CELT).
    const int config = packet.data[0] >> 3;
    EXPECT_EQ((std::set<int>{0, 4, 8, 12, 14, 18, 22, 26, 30}.count(config)), 1u) << config;
    EXPECT_EQ(packet.data[0] & 0x03, 0) << "one frame";
    EXPECT_EQ(packet.time, 0u) << "the engine stamps no audio time";
    packets.push_back(packet.data);
  }

  // An independent decoder hears the tone: a second of it after its first
  // tenth (a packet lost to the lag is a click, not another pitch).
  if (!opus_tone_check::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing (package ffmpeg)";
  const std::string path = opus_tone_check::WriteFile("capture_engine_tone.ogg", opus_tone_check::OggOpus(packets));
  const std::vector<std::int16_t> samples = opus_tone_check::DecodedByFfmpegOpus(path);
  std::remove(path.c_str());
  ASSERT_GE(samples.size(), std::size_t{48000 + 4800}) << "decoded samples";
  const std::vector<std::int16_t> second(samples.begin() + 4800, samples.begin() + 4800 + 48000);
  EXPECT_NEAR(opus_tone_check::DominantFrequency(second), 1000.0, 5.0);
}

// An application-isolated start, configured as the runtime configures one
// (the full configuration with the process list as the mask): the engine
// lists the window of the listed process, and the pictures show the desktop
// inside that window only, black around it; a foreign process's window stays
// black too.
TEST_F(CaptureEngine, AnApplicationMaskShowsOnlyTheListedProcessWindow) {
  constexpr DWORD kApplication = 4100;
  constexpr DWORD kForeign = 4200;
  sim::add_process({kApplication, 4});
  sim::add_process({kForeign, 4});
  // In the coordinates of the 320 x 240 mode the start switches to; on
  // 16-pixel edges, so no block of the picture straddles the mask's edge.
  const RECT shown{64, 48, 224, 176};
  const HWND window = sim::create_window({kApplication, shown});
  sim::create_window({kForeign, {240, 16, 304, 64}});
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  auto configuration = capture.configuration(kMode);
  auto picked = capture.pick_encoder_variant(kMode);
  ASSERT_TRUE(picked) << picked.error().display();
  configuration.encoder = picked->first;
  configuration.variant = picked->second;
  configuration.application_mask = {kApplication};
  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  const auto started = capture.start(configuration, kMode);
  ASSERT_TRUE(started) << started.error().display();

  const auto windows = capture.application_windows();
  ASSERT_TRUE(windows) << windows.error().display();
  EXPECT_EQ(*windows, std::vector<HWND>{window});

  std::vector<VideoData> videos;
  for (int i = 0; i < 3; ++i) {
    auto video = draw_until_video(*events);
    ASSERT_TRUE(video) << "no video event arrived";
    videos.push_back(std::move(*video));
  }
  ASSERT_TRUE(capture.stop_and_restore_display());

  const auto pictures = decoded(videos);
  ASSERT_EQ(pictures.pictures.size(), videos.size());
  const std::set<std::uint8_t> lumas = drawn_lumas();
  const std::uint8_t black = luma_of(0xFF000000);
  for (const auto &picture : pictures.pictures) {
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    const std::uint8_t inside = picture.y[112 * 320 + 144];
    EXPECT_TRUE(lumas.count(inside)) << "luma " << int(inside) << " was never drawn";
    int wrong = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        const bool in = x >= shown.left && x < shown.right && y >= shown.top && y < shown.bottom;
        if (picture.y[static_cast<std::size_t>(y) * 320 + x] != (in ? inside : black)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels neither the window's colour inside it nor black outside";
  }
}

TEST_F(CaptureEngine, NoDisplayFailsCreation) {
  sim::set_monitors({});
  EXPECT_FALSE(Capture::create());
}

// A failing encoder is reported through the state report with the engine's
// text, and the capture object logs it.
TEST_F(CaptureEngine, EncoderFailureWhileCapturingIsLogged) {
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  auto configuration = configured(capture);
  ASSERT_TRUE(configuration);
  sim::fail_call("nvEncEncodePicture", NV_ENC_ERR_GENERIC);
  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  ASSERT_TRUE(capture.start(*configuration, kMode));

  const std::string prefix = "handle_state_change reporter an error: ";
  std::vector<std::string> reported;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reported.empty() && std::chrono::steady_clock::now() < limit) {
    sim::fill_desktop(kDevice.c_str(), 0xFF000000 | next_colour_++);
    sim::present_desktop(kDevice.c_str());
    (void)next_event(*events, std::chrono::milliseconds(100));
    for (const auto &line : log_.take_warnings()) {
      if (line.target == "runtime::capture" && line.message.rfind(prefix, 0) == 0) reported.push_back(line.message);
    }
  }
  ASSERT_FALSE(reported.empty());
  EXPECT_GT(reported[0].size(), prefix.size());
  (void)capture.stop_and_restore_display();
}

// An encoder that cannot be initialised when the capture thread starts the
// pipeline: the session ends Failed (nothing would flow) whether or not the
// start call was still running, the engine's text is logged, and the host's
// display mode comes back with stop_and_restore_display.
TEST_F(CaptureEngine, EncoderFailureAtInitialisationEndsInFailed) {
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  auto configuration = configured(capture);
  ASSERT_TRUE(configuration);
  // Every initialisation fails, the start's encoder probe's included.
  sim::fail_call("nvEncInitializeEncoder", NV_ENC_ERR_GENERIC, 1000);
  (void)capture.start(*configuration, kMode);

  // The report comes from the capture thread (or from the start itself when
  // the thread was quicker).
  const std::string prefix = "handle_state_change reporter an error: ";
  std::vector<std::string> reported;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reported.empty() && std::chrono::steady_clock::now() < limit) {
    for (const auto &line : log_.take_warnings()) {
      if (line.target == "runtime::capture" && line.message.rfind(prefix, 0) == 0) reported.push_back(line.message);
    }
    std::this_thread::yield();
  }
  ASSERT_FALSE(reported.empty());
  EXPECT_GT(reported.back().size(), prefix.size());
  EXPECT_EQ(capture.session_state(), CaptureState::Failed);
  EXPECT_TRUE(capture.stop_and_restore_display());
  EXPECT_EQ(sim::monitors()[0].current, (sim::DisplayMode{640, 480}));

  // Once the encoder works, the next start makes the engine objects anew
  // and runs.
  sim::fail_call("nvEncInitializeEncoder", NV_ENC_ERR_GENERIC, 0);
  auto again = capture.start(*configuration, kMode);
  ASSERT_TRUE(again) << again.error().display();
  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  auto video = draw_until_video(*events);
  ASSERT_TRUE(video) << "no video after the new start";
  EXPECT_TRUE(video->key_frame);
  EXPECT_TRUE(capture.stop_and_restore_display());
}


// ------------------------------------------------------------- host-fed

constexpr WidthHeightFps kHostMode{344, 232, 30};  // a size the display does not list

// Frame `i`: every pixel differs from frame i - 1's, so each is a wholly
// changed picture for the encoder.
std::vector<std::uint8_t> host_picture(int i) {
  std::vector<std::uint8_t> bgra(std::size_t{kHostMode.width} * kHostMode.height * 4);
  for (std::uint32_t y = 0; y < kHostMode.height; ++y) {
    for (std::uint32_t x = 0; x < kHostMode.width; ++x) {
      std::uint8_t *p = &bgra[(std::size_t{y} * kHostMode.width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + 9 * i);
      p[1] = static_cast<std::uint8_t>(y + 13 * i);
      p[2] = static_cast<std::uint8_t>((x ^ y) + 29 * i);
      p[3] = 0xFF;
    }
  }
  return bgra;
}

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  bool operator==(const Planes &) const = default;
};

// What the simulated adapter's conversion makes of the picture.
Planes converted(const std::vector<std::uint8_t> &bgra) {
  const std::uint32_t w = kHostMode.width, h = kHostMode.height;
  std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
  EXPECT_TRUE(sim::bgra_to_nv12({bgra.data(), w * 4, w, h}, {y.data(), w, uv.data(), w, w, h}));
  Planes out{std::move(y), {}, {}};
  for (std::size_t i = 0; i < uv.size(); i += 2) {
    out.u.push_back(uv[i]);
    out.v.push_back(uv[i + 1]);
  }
  return out;
}

// The host application's side: a device of its own on the adapter.
struct HostDevice {
  CComPtr<ID3D11Device> device;
  HostDevice() {
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, nullptr),
              S_OK);
  }
  CComPtr<ID3D11Texture2D> texture(const std::vector<std::uint8_t> &bgra) const {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = kHostMode.width;
    d.Height = kHostMode.height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc = {1, 0};
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    const D3D11_SUBRESOURCE_DATA initial{bgra.data(), kHostMode.width * 4, 0};
    CComPtr<ID3D11Texture2D> made;
    EXPECT_EQ(device->CreateTexture2D(&d, &initial, &made), S_OK);
    return made;
  }
};

// A host-fed capture at a size no display lists: the display is neither
// captured nor switched. Every frame a second device submits arrives, in
// order, decoding to exactly the adapter's conversion of it; the host's
// 32-bit tone is heard at its pitch; a format the engine's resampler refuses
// fails that submission only.
TEST_F(CaptureEngine, AHostFedCaptureStreamsTheHostsFramesAndTone) {
  auto created = Capture::create();
  ASSERT_TRUE(created) << created.error().display();
  auto &capture = **created;
  auto configuration = capture.video_only_configuration(kHostMode);
  auto picked = capture.pick_encoder_variant(kHostMode);
  ASSERT_TRUE(picked) << picked.error().display();
  configuration.encoder = picked->first;
  configuration.variant = picked->second;
  auto state = std::make_shared<HostState>();
  state->set_size(static_cast<std::int32_t>(kHostMode.width), static_cast<std::int32_t>(kHostMode.height));
  configuration.session_host = SessionHost::create(state);
  auto events = capture.subscribe();
  ASSERT_TRUE(events);
  const auto started = capture.start(configuration, kHostMode);
  ASSERT_TRUE(started) << started.error().display();

  // The engine's first picture is the host texture as made; then each
  // submission is awaited until its wholly changed picture comes out.
  std::vector<VideoData> videos;
  auto until_video = [&](std::size_t at_least) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      auto event = next_event(*events, std::chrono::milliseconds(100));
      if (!event) continue;
      if (auto *video = std::get_if<VideoData>(&(*event)->value)) {
        videos.push_back(*video);
        if (video->data.size() >= at_least) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(until_video(0)) << "no video from the host texture";
  const HostDevice host;
  constexpr int kFrames = 30;
  // A changed picture is I_PCM throughout: at least its luma's bytes.
  const std::size_t changed = std::size_t{kHostMode.width} * kHostMode.height;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(HostTexture::submit(*state, host.texture(host_picture(i)).Detach()), HostTextureAnswer::Copied) << i;
    ASSERT_TRUE(until_video(changed)) << "frame " << i << " did not arrive";
  }

  // The host's tone: 32-bit integer samples, stereo at 48 kHz, half scale.
  constexpr int kBlock = 480;  // 10 ms
  auto tone_block = [](int block) {
    std::vector<std::int32_t> pcm(kBlock * 2);
    for (int i = 0; i < kBlock; ++i) {
      const double n = block * kBlock + i;
      const double v = 0.5 * 2147483647.0 * std::sin(2 * M_PI * 1000 * n / 48000);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int32_t>(v);
    }
    return OutboundAudioBuffer::four_byte(pcm.data(), pcm.size(), 48000, 2);
  };
  // The packets read since the last gap. A reader that falls more than the
  // broadcast's capacity behind is told how many events it missed: what it
  // read is then no longer one unbroken stream, so collecting starts again.
  std::vector<AudioData> audio;
  std::uint64_t seen = 0;  // audio packets read plus events missed
  std::uint64_t block = 1;
  auto take = [&](const task::BroadcastRecv<CaptureEventPtr> &received) {
    if (auto *event = std::get_if<CaptureEventPtr>(&received)) {
      if (auto *data = std::get_if<AudioData>(&(*event)->value)) {
        audio.push_back(*data);
        ++seen;
      }
    } else if (auto *lagged = std::get_if<task::Lagged>(&received)) {
      seen += lagged->missed;
      audio.clear();
    }
  };
  // The multiplexer starts its audio production with the pipeline.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (OutboundBuffer::submit(*state, tone_block(0)) == HostAudioAnswer::Dropped &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  // A format the resampler refuses fails that submission; the next good
  // buffer is taken.
  log_.take();
  sim::refuse_transform_input(CLSID_CResamplerMediaObject, MFAudioFormat_PCM);
  const std::int16_t other[] = {1, 2, 3, 4};
  EXPECT_EQ(OutboundBuffer::submit(*state, OutboundAudioBuffer::int16(other, 4, 44100, 2)), HostAudioAnswer::Refused);
  bool logged = false;
  for (const auto &line : log_.take()) logged |= line.target == "runtime::capture" && line.level == log::Level::Error;
  EXPECT_TRUE(logged);
  // The engine encodes a packet as soon as a block comes, so the tone is fed
  // no more than four blocks ahead of the packets read, or one block more
  // whenever nothing came for 100 ms: a reader on a starved CPU then still
  // keeps up with it.
  constexpr std::uint64_t kAhead = 4;
  bool idle = false;
  while (audio.size() < 150 && std::chrono::steady_clock::now() < limit) {
    if (idle || block < seen + kAhead) {
      ASSERT_EQ(OutboundBuffer::submit(*state, tone_block(static_cast<int>(block))), HostAudioAnswer::Taken) << block;
      ++block;
    }
    // Asleep until the next event: woken, the reader comes before busy threads.
    auto received = events->blocking_recv_for(std::chrono::milliseconds(block < seen + kAhead ? 0 : 100));
    idle = !received && block >= seen + kAhead;
    if (received) take(*received);
  }
  ASSERT_TRUE(capture.stop_and_restore_display());
  EXPECT_TRUE(sim::mode_changes().empty());
  EXPECT_EQ(sim::monitors()[0].current, (sim::DisplayMode{640, 480}));
  EXPECT_EQ(sim::duplications_made(kDevice), 0u);

  // The decoded pictures, repeats of one submission taken together: the
  // texture as made, then every submitted frame in order.
  std::vector<std::vector<std::uint8_t>> units;
  for (const auto &video : videos) units.push_back(codec_test::annex_b(video.data));
  const auto decoded = codec_test::decode_h264(units);
  EXPECT_TRUE(decoded.complaints.empty());
  std::vector<Planes> distinct;
  for (const auto &picture : decoded.pictures) {
    ASSERT_EQ(picture.width, static_cast<int>(kHostMode.width));
    ASSERT_EQ(picture.height, static_cast<int>(kHostMode.height));
    Planes planes{picture.y, picture.u, picture.v};
    if (distinct.empty() || !(distinct.back() == planes)) distinct.push_back(std::move(planes));
  }
  ASSERT_EQ(distinct.size(), std::size_t{kFrames} + 1);
  for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(distinct[i + 1] == converted(host_picture(i))) << "frame " << i;

  ASSERT_GE(audio.size(), 150u);
  if (!opus_tone_check::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing (package ffmpeg)";
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto &packet : audio) packets.push_back(packet.data);
  const std::string path = opus_tone_check::WriteFile("host_fed_tone.ogg", opus_tone_check::OggOpus(packets));
  const std::vector<std::int16_t> samples = opus_tone_check::DecodedByFfmpegOpus(path);
  std::remove(path.c_str());
  ASSERT_GE(samples.size(), std::size_t{48000 + 4800});
  const std::vector<std::int16_t> second(samples.begin() + 4800, samples.begin() + 4800 + 48000);
  EXPECT_NEAR(opus_tone_check::DominantFrequency(second), 1000.0, 5.0);
}

}  // namespace
}  // namespace zp::capture
