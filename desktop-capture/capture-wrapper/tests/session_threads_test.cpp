// The bridge session against a scripted engine whose capture thread is a
// thread of its own, as the engine's is: the multiplexer's start races
// start's return and the runtime's updates.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/input_calls.hpp"
#include "emulation/session.hpp"
#include "fixture.h"
#include "session_fakes.h"

using namespace zp::capture;

namespace {

using Report = std::tuple<SessionState, SessionState, std::optional<std::string>>;

class PlainVideoInput : public VideoInput {
 public:
  void update() override {}
  HMONITOR monitor() override { return nullptr; }
  std::string name() const override { return "plain"; }
  bool primary() const override { return true; }
  std::vector<std::shared_ptr<VideoInputEncoder>> encoders() const override { return {}; }
};

// Reports come from the runtime's thread and the capture thread.
class WaitableSite : public SessionSite {
 public:
  void state_changed(SessionState old_state, SessionState new_state, const std::exception *error) override {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(old_state, new_state,
                          error == nullptr ? std::nullopt : std::optional<std::string>(error->what()));
    changed_.notify_all();
  }
  void video(const VideoRecord &) override {}
  void pointer(const PointerRecord &) override {}
  void audio(const AudioRecord &) override {}

  // The reports so far, once one of them is a change to `state` (the wait
  // is a safety net, not a pace).
  std::vector<Report> TakeOnce(SessionState state) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto &report : reports_)
        if (std::get<1>(report) == state) return true;
      return false;
    });
    EXPECT_TRUE(seen) << "no change to state " << static_cast<int>(state);
    return std::exchange(reports_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

class BridgeSessionThreads : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    engine_.capture_thread = true;
    session_ = emulation::Session::create(site_, fakes::FactoryOver(engine_));
  }
  void TearDown() override {
    session_.reset();
    EXPECT_EQ(engine_.live, 0);
    Machine::TearDown();
  }

  SessionConfiguration Configuration() const {
    return SessionConfigurationBuilder()
        .set_video_input(std::make_shared<PlainVideoInput>())
        .set_resolution(640, 480)
        .set_frame_rate(30, 1)
        .set_video_bitrate(8'000'000)
        .build();
  }

  fakes::Engine engine_;
  std::shared_ptr<WaitableSite> site_ = std::make_shared<WaitableSite>();
  std::shared_ptr<emulation::Session> session_;
};

TEST_F(BridgeSessionThreads, AFailedMultiplexerStartEndsFailedWhicheverWayTheRaceGoes) {
  const std::string expected = "capture-wrapper\\emulation(1049): 0x80004005";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    engine_.SetFailures({{"BeginWrite", E_FAIL}});
    std::optional<std::string> thrown;
    try {
      session_->start(Configuration());
    } catch (const std::exception &failure) {
      thrown = failure_text(failure);
    }
    const auto reports = site_->TakeOnce(SessionState::Failed);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<1>(reports.front()), SessionState::Transition);
    // Either start saw the failure and threw it, or it had already reported
    // Active and the capture thread fails the session afterwards.
    const SessionState before_failed = thrown ? SessionState::Transition : SessionState::Active;
    EXPECT_EQ(reports.back(), (Report{before_failed, SessionState::Failed, expected}));
    EXPECT_EQ(reports.size(), thrown ? 2u : 3u);
    EXPECT_EQ(thrown.value_or(expected), expected);
    EXPECT_EQ(session_->state(), SessionState::Failed);
  }
  engine_.SetFailures({});
  session_->start(Configuration());
  session_->stop();
  site_->TakeOnce(SessionState::Inactive);
  EXPECT_EQ(engine_.sessions_made, 21);
}

TEST_F(BridgeSessionThreads, AnUpdateRacingTheMultiplexerStartIsNotLost) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    session_->start(Configuration());
    const std::int32_t wanted = 1'000'000 + round;
    session_->update(SessionConfigurationUpdateBuilder().set_bitrate(wanted).build());
    session_->stop();  // joins the capture thread
    std::optional<std::string> last;
    for (const auto &call : engine_.Take())
      if (call.rfind("AVEncCommonMeanBitRate=", 0) == 0) last = call;
    EXPECT_EQ(last, "AVEncCommonMeanBitRate=" + std::to_string(wanted));
    site_->TakeOnce(SessionState::Inactive);
  }
}

}  // namespace
