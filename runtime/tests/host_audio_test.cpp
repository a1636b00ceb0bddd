// The host state's audio side between the host's submitting threads and the
// engine, which calls audio_start and audio_stop holding its audio source's
// lock, the same lock the source takes when a callback reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/host_media.hpp"
#include "log_capture.hpp"

namespace zp::capture {
namespace {

using namespace std::chrono_literals;

const std::int16_t kSamples[8] = {1, -1, 2, -2, 3, -3, 4, -4};

OutboundAudioBuffer block() { return OutboundAudioBuffer::int16(kSamples, 8, 48000, 2); }

// A deadlock cannot be undone: past the safety net the process ends failed.
void within_safety_net(std::future<void> &done, const char *what) {
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << what;
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

TEST(HostAudio, TheEngineStopsAndRestartsAudioWhileASubmissionWaitsForItsSource) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "audio_start" : "audio_stop");
    HostState state;
    std::mutex source;  // the engine's audio source lock
    std::promise<void> in_callback;
    int formats = 0;
    int buffers = 0;
    state.audio_start(
        [&](const bridge::RuntimeAudioFormat &format) {
          EXPECT_EQ(format.bits_per_sample, 16u);
          in_callback.set_value();
          std::lock_guard lock(source);
          formats++;
          return S_OK;
        },
        [&](std::span<const std::uint8_t> bytes) {
          std::lock_guard lock(source);
          EXPECT_EQ(bytes.size(), sizeof kSamples);
          buffers++;
          return S_OK;
        });

    std::unique_lock engine(source);
    HostAudioAnswer answer = HostAudioAnswer::Dropped;
    std::thread host([&] { answer = OutboundBuffer::submit(state, block()); });
    in_callback.get_future().wait();
    // The engine, holding its source, changes the audio production.
    std::future<void> changed = std::async(std::launch::async, [&] {
      if (restart) {
        state.audio_start([](const bridge::RuntimeAudioFormat &) { return S_OK; },
                          [](std::span<const std::uint8_t>) { return E_FAIL; });
      } else {
        state.audio_stop();
      }
    });
    within_safety_net(changed, "the engine's change waited for a submission that waited for the engine");
    engine.unlock();
    host.join();
    // The submission that had begun finishes with the callbacks it began with.
    EXPECT_EQ(answer, HostAudioAnswer::Taken);
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(buffers, 1);
    EXPECT_EQ(OutboundBuffer::submit(state, block()),
              restart ? HostAudioAnswer::Refused : HostAudioAnswer::Dropped);
  }
}

// The engine answers S_FALSE for samples it took by dropping older ones
// from its full queue: the host's submission is taken, and one warning says
// so when such a stall begins, not with every submission.
TEST(HostAudio, AStalledEngineThatDropsOlderAudioIsWarnedOfOncePerStall) {
  testing::LogRecord &log = testing::LogRecord::install();
  HostState state;
  std::vector<HRESULT> script = {S_OK, S_FALSE, S_FALSE, S_FALSE, S_OK, S_FALSE, S_OK};
  std::size_t turn = 0;
  state.audio_start([](const bridge::RuntimeAudioFormat &) { return S_OK; },
                    [&](std::span<const std::uint8_t>) { return script[turn++]; });
  log.take();
  for (std::size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ(OutboundBuffer::submit(state, block()), HostAudioAnswer::Taken) << i;
  }
  const auto warnings = log.take_warnings();
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto &line : warnings) {
    EXPECT_EQ(line.target, "runtime::capture");
    EXPECT_NE(line.message.find("dropped"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace zp::capture
