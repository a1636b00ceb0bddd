// Session configurations: what a builder leaves unset, which
// configurations can start a session and the values the engine receives
// for the members that are mapped rather than passed on.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/session_configuration.hpp"
#include "emulation/inputs.hpp"
#include "emulation/instance.hpp"
#include "fixture.h"

using namespace zp::capture;
namespace impl = zp::capture::emulation::implementation;

namespace {

// A video input handle that is not the engine's: enough for the rules.
class PlainVideoInput : public VideoInput {
 public:
  void update() override {}
  HMONITOR monitor() override { return nullptr; }
  std::string name() const override { return "plain"; }
  bool primary() const override { return true; }
  std::vector<std::shared_ptr<VideoInputEncoder>> encoders() const override { return {}; }
};

class Configuration : public Machine {
 protected:
  // The engine instance may hold objects of the simulated machine, so it is released before the
  // base class takes the machine down.
  void TearDown() override {
    emulation::release_desktop_capture_instance();
    Machine::TearDown();
  }

  // The simulated machine's one audio endpoint, as the engine lists it.
  static std::shared_ptr<AudioInput> SomeAudioInput() {
    // The result is null when the list is empty, which the caller has to check. The shared pointer
    // keeps the input alive after the list itself is gone.
    auto inputs = impl::AudioInputs::create();
    inputs->update();
    return inputs->vector.empty() ? nullptr : inputs->vector.front();
  }
};

TEST_F(Configuration, BuilderKeepsDefaultsForWhatWasNotSet) {
  auto video = std::make_shared<PlainVideoInput>();
  const SessionConfiguration built =
      SessionConfigurationBuilder().set_video_input(video).set_resolution(1920, 1080).set_frame_rate(60, 1).build();
  EXPECT_EQ(built.video_input, video);
  EXPECT_EQ(built.width, 1920);
  EXPECT_EQ(built.height, 1080);
  EXPECT_EQ(built.frame_rate_numerator, 60u);
  EXPECT_EQ(built.frame_rate_denominator, 1u);
  EXPECT_EQ(built.video_container, 0);
  EXPECT_EQ(built.video_bitrate, 0);
  EXPECT_EQ(built.audio_bitrate, 0u);
  EXPECT_EQ(built.mode, 0);
  EXPECT_FALSE(built.audio_input);
  EXPECT_FALSE(built.time_scale_factor);
  // Absent is not the same as empty: the next test stores a mask without entries and expects it to
  // be present.
  EXPECT_FALSE(built.application_mask);
  EXPECT_FALSE(built.encoder);
  EXPECT_FALSE(built.session_host);
}

TEST_F(Configuration, MasksAreWidenedInOrderAndAnEmptyMaskIsPresent) {
  SessionConfigurationBuilder builder;
  // Comparing an optional with a vector also tests for presence, since an empty optional equals no
  // vector. A builder that dropped the empty list would fail here.
  EXPECT_EQ(builder.set_application_mask({}).build().application_mask, std::vector<std::uint64_t>{});
  // A later call replaces the earlier value.
  EXPECT_EQ(builder.set_application_mask({7, 0xFFFFFFFFu, 3}).build().application_mask,
            (std::vector<std::uint64_t>{7, 0xFFFFFFFFu, 3}));

  const SessionConfigurationUpdate update =
      SessionConfigurationUpdateBuilder().set_bitrate(5'000'000).set_application_mask({}).build();
  EXPECT_EQ(update.bitrate, 5'000'000);
  EXPECT_EQ(update.application_mask, std::vector<std::uint64_t>{});
  // Members not set in an update stay absent, so they can be told apart from a new value.
  EXPECT_FALSE(update.resolution);
  EXPECT_FALSE(update.frame_rate);
}

TEST_F(Configuration, ValidationRules) {
  const auto audio = SomeAudioInput();
  ASSERT_TRUE(audio);
  const auto video = std::make_shared<PlainVideoInput>();
  struct Case {
    bool video;
    bool audio;
    std::int32_t container;
    std::uint32_t denominator;
    const char *refusal;  // null: accepted
  };
  // The rows also fix the order of the checks. With no inputs and a zero denominator the refusal
  // names the inputs, so they are looked at before the frame rate. A zero denominator is refused
  // for audio alone as well, although a container of 5 is accepted there.
  const Case cases[] = {
      {true, false, 0, 1, nullptr},
      {true, true, 1, 1001, nullptr},
      {true, false, 2, 1, texts::kUnsupportedContainer},
      {true, false, 1000, 1, texts::kUnsupportedContainer},
      {true, false, -1, 1, nullptr},  // only 2 and above are refused
      // Without video the container says nothing.
      {false, true, 5, 1, nullptr},
      {false, false, 0, 1, texts::kNoInputs},
      {false, false, 0, 0, texts::kNoInputs},
      {true, false, 0, 0, texts::kInvalidFrameRate},
      {false, true, 0, 0, texts::kInvalidFrameRate},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "video " << c.video << ", audio " << c.audio << ", container " << c.container
                                    << ", denominator " << c.denominator);
    SessionConfigurationBuilder builder;
    if (c.video) builder.set_video_input(video);
    if (c.audio) builder.set_audio_input(audio);
    builder.set_container(c.container).set_frame_rate(60, c.denominator);
    // An empty optional means that validate returned normally, so acceptance cannot be confused
    // with a refusal whose text is empty.
    std::optional<std::string> refused;
    try {
      validate(builder.build());
    } catch (const SessionException &failure) {
      refused = failure.what();
    }
    if (c.refusal == nullptr) {
      // The text is read only when the check fails, and then the optional holds one.
      EXPECT_FALSE(refused) << *refused;
    } else {
      // The comparison also fails if nothing was thrown, because an empty optional equals no text.
      EXPECT_EQ(refused, c.refusal);
    }
  }
}

TEST_F(Configuration, MappedValues) {
  // Pointer modes 0, 1, 2 become 1, 2, 3; anything else 0.
  const std::pair<std::int32_t, std::int32_t> modes[] = {{-1, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 0}};
  for (const auto &[mode, expected] : modes) EXPECT_EQ(pointer_mode(mode), expected) << mode;

  // Whole frames per second, truncated, held to the int range.
  EXPECT_EQ(whole_frame_rate(30000, 1001), 29);
  EXPECT_EQ(whole_frame_rate(60000, 1000), 60);
  // A rate below one frame per second truncates to 0, so a caller that divides by the result has
  // to allow for it.
  EXPECT_EQ(whole_frame_rate(999, 1000), 0);
  // 4'294'967'295 does not fit in a signed 32-bit result, so it is held at 2'147'483'647; a plain
  // cast would turn it negative.
  EXPECT_EQ(whole_frame_rate(std::numeric_limits<std::uint32_t>::max(), 1), std::numeric_limits<std::int32_t>::max());

  // Of the three pairs tried only 0 with 1 gives "Opus"; changing either value alone gives "Raw
  // Opus".
  EXPECT_EQ(audio_mode(0, 1), u"Opus");
  EXPECT_EQ(audio_mode(0, 0), u"Raw Opus");
  EXPECT_EQ(audio_mode(1, 1), u"Raw Opus");

  // Bits become bytes by a division by 8 that rounds down: 128'000 / 8 is 16'000 and 7 / 8 is 0.
  // The largest input gives 0x1FFFFFFF, which still fits in a signed 32-bit value, so no clamp is
  // needed.
  EXPECT_EQ(audio_bytes_per_second(128'000), 16'000);
  EXPECT_EQ(audio_bytes_per_second(7), 0);
  EXPECT_EQ(audio_bytes_per_second(std::numeric_limits<std::uint32_t>::max()), 0x1FFFFFFF);
}

}  // namespace
