// One start and stop of a bridge session over the real engine on the
// simulated machine: the capture session, the multiplexer and NVENC encode
// what is drawn, and the runtime-facing site receives it as video records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DesktopCapture/Module.h"
#include "capture/bridge_session_site.hpp"
#include "capture/input_calls.hpp"
#include "capture/session.hpp"
#include "capture/session_calls.hpp"
#include "emulation/inputs.hpp"
#include "emulation/instance.hpp"
#include "fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/nvenc.h"

using namespace zp::capture;
namespace impl = zp::capture::emulation::implementation;

namespace {

struct Video {
  std::vector<std::uint8_t> bytes;
  std::uint64_t delivery_time;
  bool key_frame;
  VideoRect content;
};

// What the runtime's functions received, behind one lock (engine threads).
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>>> states;
  std::vector<Video> videos;

  std::size_t VideoCount() {
    std::lock_guard lock(mutex);
    return videos.size();
  }
  bool WaitForVideos(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return videos.size() >= count; });
  }
};

bridge::RuntimeCallbacks Into(Received &received) {
  bridge::RuntimeCallbacks callbacks;
  callbacks.user_data = &received;
  callbacks.state_changed = [](void *user, std::uint32_t old_state, std::uint32_t new_state,
                               const std::optional<std::string> &error) {
    auto &into = *static_cast<Received *>(user);
    std::lock_guard lock(into.mutex);
    into.states.emplace_back(old_state, new_state, error);
  };
  callbacks.video = [](void *user, const bridge::RuntimeVideoRecord &record) {
    auto &into = *static_cast<Received *>(user);
    std::lock_guard lock(into.mutex);
    into.videos.push_back({std::vector<std::uint8_t>(record.data, record.data + record.length), record.delivery_time,
                           record.key_frame != 0, record.content});
    into.changed.notify_all();
  };
  return callbacks;
}

class EngineSession : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    sim::set_monitors({{.rect = {0, 0, 320, 240}, .primary = true}});
    start_count_ = DesktopCapture::GetModule().GetLockCount();
  }
  void TearDown() override {
    emulation::release_desktop_capture_instance();
    // The engine's own threads may drop their last references just after the
    // stop returned (18 ms on a loaded machine): every object must go, but
    // not necessarily before this line. The deadline only ends a leak's wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DesktopCapture::GetModule().GetLockCount() != start_count_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(DesktopCapture::GetModule().GetLockCount(), start_count_) << "an engine object outlived its test";
    Machine::TearDown();
  }

  // Draws a new desktop image until `count` video records have arrived: the
  // capture only sees changes, and a change drawn while the capture thread
  // is busy may be taken together with the next one.
  static bool PresentUntil(Received &received, std::size_t count) {
    for (std::uint32_t frame = 0; frame < 600; ++frame) {
      sim::fill_desktop("\\\\.\\DISPLAY1", 0xFF000000 | (frame * 0x010203));
      sim::present_desktop("\\\\.\\DISPLAY1");
      if (received.WaitForVideos(count, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }
  // The same until a key frame arrives at or after video `from`.
  static bool PresentUntilKeyFrame(Received &received, std::size_t from) {
    for (std::uint32_t frame = 0; frame < 600; ++frame) {
      sim::fill_desktop("\\\\.\\DISPLAY1", 0xFF000000 | (frame * 0x030201));
      sim::present_desktop("\\\\.\\DISPLAY1");
      std::unique_lock lock(received.mutex);
      if (received.changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
            for (std::size_t at = from; at < received.videos.size(); ++at)
              if (received.videos[at].key_frame) return true;
            return false;
          }))
        return true;
    }
    return false;
  }

 private:
  LONG start_count_ = 0;
};

TEST_F(EngineSession, DrawnFramesArriveAsEncodedVideo) {
  auto inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*inputs));
  const auto input = inputs->primary();
  ASSERT_TRUE(input);
  ASSERT_TRUE(update_encoders(*input));
  const auto encoders = input->encoders();
  ASSERT_FALSE(encoders.empty());
  ASSERT_FALSE(encoders[0]->no_adapter());
  const auto variants = variants_of(*encoders[0], {320, 240, 60000, 1000});
  ASSERT_FALSE(variants.empty());

  Received received;
  std::size_t restarted_at = 0;
  {
    auto session = create_session(bridge::SessionSite::create(Into(received)));
    const auto configuration = SessionConfigurationBuilder()
                                   .set_video_input(input)
                                   .set_resolution(320, 240)
                                   .set_frame_rate(60, 1)
                                   .set_encoder(encoders[0], variants[0])
                                   .set_video_bitrate(1'000'000)
                                   .build();
    const auto started = start_session(*session, configuration);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(PresentUntil(received, 2)) << "no encoded video arrived";

    // A restarted stream starts with a key frame again. Frames the pipeline
    // already held when it was asked for may come out first: how many
    // depends on how busy the machine is, not on the engine.
    ASSERT_TRUE(restart_stream(*session));
    restarted_at = received.VideoCount();
    EXPECT_TRUE(PresentUntilKeyFrame(received, restarted_at)) << "no key frame after the restart";

    // A new bitrate reaches the running encoder.
    ASSERT_TRUE(update_session(*session, SessionConfigurationUpdateBuilder().set_bitrate(2'000'000).build()));
    EXPECT_TRUE(PresentUntil(received, received.VideoCount() + 3));
    const auto stopped = stop_session(*session);
    EXPECT_TRUE(stopped) << stopped.error().message();
    std::weak_ptr<Session> gone = session;
    session.reset();
    EXPECT_TRUE(gone.expired()) << "the bridge session outlived its owner";
  }

  std::lock_guard lock(received.mutex);
  using State = std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>>;
  EXPECT_EQ(received.states, (std::vector<State>{{0, 1, {}}, {1, 2, {}}, {2, 1, {}}, {1, 0, {}}}));
  ASSERT_FALSE(received.videos.empty());
  const Video &first = received.videos.front();
  EXPECT_TRUE(first.key_frame);
  EXPECT_NE(first.delivery_time, 0u);
  EXPECT_FALSE(first.bytes.empty());
  EXPECT_EQ(first.content, (VideoRect{0, 0, 320, 240}));
  // The key frame after the restart is the restart's: the encoder's own
  // period (30 frames) would give the next one only at video 30.
  std::size_t key_at = received.videos.size();
  for (std::size_t at = restarted_at; at < received.videos.size() && key_at == received.videos.size(); ++at)
    if (received.videos[at].key_frame) key_at = at;
  ASSERT_LT(key_at, received.videos.size()) << "no key frame after the restart";
  EXPECT_LT(key_at, 30u) << "the key frame after the restart came with the encoder's period";

  std::vector<std::uint32_t> bitrates;
  for (const sim::NvencEncoder &encoder : sim::nvenc_encoders())
    for (const sim::NvencCall &call : encoder.calls)
      if (call.entry == "nvEncReconfigureEncoder" && call.config) bitrates.push_back(call.config->rcParams.averageBitRate);
  EXPECT_NE(std::find(bitrates.begin(), bitrates.end(), 2'000'000u), bitrates.end());
}

// Container 1: the engine writes fragmented MP4, and the video records
// concatenated are one stream that ffprobe reads.
TEST_F(EngineSession, ContainerOneRecordsReadAsFragmentedMp4) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing (package ffmpeg)";
  auto inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*inputs));
  const auto input = inputs->primary();
  ASSERT_TRUE(input);
  ASSERT_TRUE(update_encoders(*input));
  const auto encoders = input->encoders();
  ASSERT_FALSE(encoders.empty());
  const auto variants = variants_of(*encoders[0], {320, 240, 60000, 1000});
  ASSERT_FALSE(variants.empty());

  Received received;
  {
    auto session = create_session(bridge::SessionSite::create(Into(received)));
    const auto configuration = SessionConfigurationBuilder()
                                   .set_video_input(input)
                                   .set_resolution(320, 240)
                                   .set_frame_rate(60, 1)
                                   .set_encoder(encoders[0], variants[0])
                                   .set_container(1)
                                   .build();
    const auto started = start_session(*session, configuration);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(PresentUntil(received, 5)) << "no fragments arrived";
    const auto stopped = stop_session(*session);
    EXPECT_TRUE(stopped) << stopped.error().message();
  }
  std::vector<std::uint8_t> stream;
  {
    std::lock_guard lock(received.mutex);
    ASSERT_GE(received.videos.size(), 5u);
    for (const Video &video : received.videos) stream.insert(stream.end(), video.bytes.begin(), video.bytes.end());
  }
  ASSERT_GE(stream.size(), 8u);
  EXPECT_EQ(std::string(stream.begin() + 4, stream.begin() + 8), "ftyp");
  const std::string path = ::testing::TempDir() + "bridge_container_one-" + std::to_string(::getpid()) + ".mp4";
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  std::string output;
  const std::string command = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,"
                              "nb_read_frames -of default=noprint_wrappers=1 " + path;
  if (FILE *pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  EXPECT_NE(output.find("codec_name=h264"), std::string::npos) << output;
  EXPECT_NE(output.find("width=320"), std::string::npos) << output;
  EXPECT_NE(output.find("height=240"), std::string::npos) << output;
  EXPECT_EQ(output.find("nb_read_frames=0"), std::string::npos) << output;
  if (!HasFailure()) std::remove(path.c_str());
}

}  // namespace
