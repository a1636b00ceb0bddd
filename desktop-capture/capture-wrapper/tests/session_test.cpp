// The bridge session over a scripted engine: the state machine and its
// reports, refusals, what each configuration member becomes in the engine,
// engine failures with the lines they are known by, updates, the
// application mask's windows, and the mends: a failed start of the
// multiplexer fails the session, a pipeline error is reported without a
// state change, and a report cannot drive the session it reports on.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DesktopCapture/ExceptionWrap.h"
#include "capture/input_calls.hpp"
#include "capture/session_calls.hpp"
#include "emulation/inputs.hpp"
#include "emulation/instance.hpp"
#include "emulation/session.hpp"
#include "fixture.h"
#include "session_fakes.h"

using namespace zp::capture;
namespace impl = zp::capture::emulation::implementation;

namespace {

using Report = std::tuple<SessionState, SessionState, std::optional<std::string>>;
constexpr auto Inactive = SessionState::Inactive;
constexpr auto Transition = SessionState::Transition;
constexpr auto Active = SessionState::Active;
constexpr auto Failed = SessionState::Failed;

// Records every report; can be told to drive its session from a report.
class RecordingSite : public SessionSite {
 public:
  // The error arrives as a pointer, so its text is copied for checks made after the call. The
  // report is stored before the session is driven, which keeps the list in order even if driving
  // it were to cause another report.
  void state_changed(SessionState old_state, SessionState new_state, const std::exception *error) override {
    reports.emplace_back(old_state, new_state,
                         error == nullptr ? std::nullopt : std::optional<std::string>(error->what()));
    if (session != nullptr) {
      state_inside = session->state();
      if (reenter) reenter(*session);
    }
  }
  // One number of each record is kept, the length or the pointer's x, which is enough to show that
  // the record arrived and from which call.
  void video(const VideoRecord &record) override { videos.push_back(record.length); }
  void pointer(const PointerRecord &record) override { pointers.push_back(record.x); }
  void audio(const AudioRecord &record) override { audios.push_back(record.length); }

  // Leaves the list empty, so the next comparison covers only later reports.
  std::vector<Report> Take() { return std::exchange(reports, {}); }

  std::vector<Report> reports;
  std::vector<std::uint64_t> videos;
  std::vector<std::int32_t> pointers;
  std::vector<std::uint64_t> audios;
  // Null unless a test sets it, and then the reports are only recorded. It is a bare pointer so
  // that the site does not keep its session alive, which TearDown checks for.
  Session *session = nullptr;
  // Overwritten by each report, so it holds the state read inside the latest one.
  std::optional<SessionState> state_inside;
  std::function<void(Session &)> reenter;
};

// Keeps none of the callbacks it is given and delivers nothing; its presence in a configuration is
// what makes the session call SetProduce on the engine objects.
class NoHost : public host::SessionHost {
 public:
  void start(std::shared_ptr<host::windows::Device>, FormatCallback) override {}
  void stop() override {}
  void next(std::uint32_t, std::uint32_t, BufferCallback) override {}
  void audio_start(AudioFormatCallback, AudioBufferCallback) override {}
  void audio_stop() override {}
};

std::string TextOf(const std::exception &failure) { return failure_text(failure); }

// A VT_UI1 array of zeros the test owns.
struct ByteArrayForTest {
  explicit ByteArrayForTest(ULONG count) : array(SafeArrayCreateVector(VT_UI1, 0, count)) {}
  ~ByteArrayForTest() { SafeArrayDestroy(array); }
  SAFEARRAY *array;
};

// Each test gets a session over its own scripted engine, while the input handles come from the
// surroundings that Machine sets up. A test has to leave the engine objects released, usually by
// ending with a stop.
class BridgeSession : public Machine {
 protected:
  // The base goes first because the input lists are filled from what it sets up. A failed ASSERT
  // here makes googletest skip the test's body, so no test runs with null inputs.
  void SetUp() override {
    Machine::SetUp();
    auto video = impl::VideoInputs::create();
    ASSERT_TRUE(update_inputs(*video));
    video_input_ = video->vector.at(0);
    auto audio = impl::AudioInputs::create();
    ASSERT_TRUE(update_inputs(*audio));
    audio_input_ = audio->vector.at(0);
    site_ = std::make_shared<RecordingSite>();
    session_ = emulation::Session::create(site_, fakes::FactoryOver(engine_));
  }

  // The order matters: the session goes first, then the objects are counted, then the inputs and
  // the shared instance are released, and the base comes last.
  void TearDown() override {
    // Every engine object the session made is gone with it.
    std::weak_ptr<emulation::Session> gone = session_;
    session_.reset();
    // An engine object that still holds the session as its site would keep it alive, and this
    // check would catch it.
    EXPECT_TRUE(gone.expired()) << "the session outlived its owner";
    // The root is counted too, so zero also shows that the session let go of the root it held.
    EXPECT_EQ(engine_.live, 0) << "an engine object outlived the session";
    video_input_.reset();
    audio_input_.reset();
    emulation::release_desktop_capture_instance();
    Machine::TearDown();
  }

  // Returns the builder rather than the configuration, so each test adds only what it is about.
  // With no encoder and no audio input set, the engine is given raw video and "InitializeSite"
  // without audio.
  SessionConfigurationBuilder VideoOnly() const {
    SessionConfigurationBuilder builder;
    builder.set_video_input(video_input_).set_resolution(1280, 720).set_frame_rate(60, 1).set_video_bitrate(8'000'000);
    return builder;
  }

  // Runs `call`; the text it failed with, or none.
  template <typename Call>
  static std::optional<std::string> Failure(Call call) {
    // Only exceptions derived from std::exception are turned into text. A call that succeeds gives
    // an empty optional, so comparing the result with an expected text also fails when nothing was
    // thrown.
    try {
      call();
    } catch (const std::exception &failure) {
      return TextOf(failure);
    }
    return std::nullopt;
  }

  // Starts (the engine's faults lifted) and stops, so a test ends with the
  // engine objects released.
  void StartAndStop() {
    // A fault left in the script would make this start fail as well. The start is needed first
    // because a failed session refuses stop.
    engine_.failures.clear();
    session_->start(VideoOnly().build());
    session_->stop();
  }

  // Declared before the session because members are destroyed in reverse order, and the fakes
  // touch the engine in their destructors.
  fakes::Engine engine_;
  std::shared_ptr<VideoInput> video_input_;
  std::shared_ptr<AudioInput> audio_input_;
  std::shared_ptr<RecordingSite> site_;
  std::shared_ptr<emulation::Session> session_;
};

// ------------------------------------------------------------ state machine

TEST_F(BridgeSession, StartThenStopReportsExactlyItsTransitions) {
  // Mode 1 reaches the engine as PointerMode 2; the mapping cases below show the other values.
  session_->start(VideoOnly().set_mode(1).build());
  EXPECT_EQ(session_->state(), Active);
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Inactive, Transition, {}}, {Transition, Active, {}}}));
  // The sites are set before Start because Start calls the site at once. That is also why the
  // multiplexer's setup follows "Start" in the log, with BeginWrite last, when all settings are in
  // place.
  EXPECT_EQ(engine_.Take(), (std::vector<std::string>{
                                "CreateSession", "get_Properties", "multiplexer get_Properties", "put_Site",
                                "put_SiteEx", "SetResolution 1280x720", "FrameRate 60", "PointerMode 2", "Start",
                                // the capture thread's start
                                "InitializeSite", "encoder none", "variant none", "FrameRateTransformTimerMode=1",
                                "AVEncMPVGOPSize=-1", "AVEncCommonRateControlMode=\"CBR\"",
                                "AVEncCommonMeanBitRate=8000000", "KeyValueSeiMessageMode=1", "VideoMode=\"Raw\"",
                                "MF_MT_VIDEO_PROFILE=66", "BeginWrite"}));
  // The engine session is made for the video input's engine object.
  EXPECT_EQ(engine_.created_for, static_cast<IUnknown *>(std::static_pointer_cast<impl::VideoInput>(video_input_)->input.p));

  session_->restart_stream();
  session_->force_key_frame();
  EXPECT_EQ(engine_.Take(), (std::vector<std::string>{"RestartStream", "ForceKeyFrame"}));

  session_->stop();
  EXPECT_EQ(session_->state(), Inactive);
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Active, Transition, {}}, {Transition, Inactive, {}}}));
  // The end of capture is reported inside the engine's Stop, and the multiplexer is closed from
  // there, so EndWrite follows Stop.
  EXPECT_EQ(engine_.Take(), (std::vector<std::string>{"Stop", "EndWrite"}));
  EXPECT_EQ(engine_.live, 1) << "only the root stays after stop";

  // After stop the multiplexer is gone; stop again does nothing.
  EXPECT_EQ(Failure([&] { session_->restart_stream(); }), texts::kWrongState);
  EXPECT_EQ(Failure([&] { session_->force_key_frame(); }), texts::kWrongState);
  // Stopping an inactive session is accepted without a report, whereas stopping a failed one is
  // refused.
  session_->stop();
  EXPECT_TRUE(site_->Take().empty());

  // A second run makes new engine objects.
  session_->start(VideoOnly().build());
  session_->stop();
  EXPECT_EQ(engine_.sessions_made, 2);
}

TEST_F(BridgeSession, RefusedConfigurationsChangeNothing) {
  // One row for each refusal: neither a video nor an audio input, a container value that is not
  // supported, and a frame rate whose denominator is zero.
  const std::pair<SessionConfiguration, const char *> refused[] = {
      {SessionConfigurationBuilder().set_resolution(1, 1).set_frame_rate(60, 1).build(), texts::kNoInputs},
      {VideoOnly().set_container(2).build(), texts::kUnsupportedContainer},
      {VideoOnly().set_frame_rate(60, 0).build(), texts::kInvalidFrameRate},
  };
  for (const auto &[configuration, text] : refused) {
    EXPECT_EQ(Failure([&] { session_->start(configuration); }), text);
    EXPECT_EQ(session_->state(), Inactive);
  }
  // No report shows that the configuration is checked before the session enters Transition, and an
  // empty log shows that the engine was not touched.
  EXPECT_TRUE(site_->Take().empty());
  EXPECT_TRUE(engine_.Take().empty());

  // Nothing was started: nothing to stop, no stream to restart.
  session_->stop();
  EXPECT_EQ(Failure([&] { session_->restart_stream(); }), texts::kWrongState);
  EXPECT_EQ(Failure([&] { session_->force_key_frame(); }), texts::kWrongState);
  EXPECT_TRUE(site_->Take().empty());
}

TEST_F(BridgeSession, EngineFailuresFailTheSessionWithTheirLines) {
  struct Case {
    const char *call;
    // Part of the failure's text, so changing a number in the session's code changes what callers
    // see and breaks its row here.
    unsigned line;
    bool reused;  // the engine objects were all made before the failure
  };
  // The first five rows are the calls that make and connect the engine objects, so a failure there
  // leaves the set incomplete. From SetResolution on, the set is whole and the next start can use
  // it again.
  const Case cases[] = {
      {"CreateSession", 1007, false},  {"get_Properties", 1009, false},
      {"multiplexer get_Properties", 1011, false}, {"put_Site", 1166, false},
      {"put_SiteEx", 1171, false},      {"SetResolution", 818, true},
      {"FrameRate", 819, true},         {"EnableProcessMask", 825, true},
      {"SetProcessMaskProcesses", 841, true}, {"PointerMode", 858, true},
      {"session SetProduce", 864, true}, {"Start", 866, true},
  };
  const HRESULT fault = static_cast<HRESULT>(0x887A0004);
  const std::string expected_code = "0x887A0004";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    // Replaces the whole script, so exactly one call fails in each round.
    engine_.failures = {{c.call, fault}};
    // The mask and the host are there so that EnableProcessMask, SetProcessMaskProcesses and
    // SetProduce are called at all; without them those rows would start without failing.
    const auto configuration =
        VideoOnly().set_application_mask({4, 5}).set_session_host(std::make_shared<NoHost>()).build();
    const auto text = Failure([&] { session_->start(configuration); });
    // For the SetResolution row this gives "capture-wrapper\emulation(818): 0x887A0004".
    const std::string expected = "capture-wrapper\\emulation(" + std::to_string(c.line) + "): " + expected_code;
    EXPECT_EQ(text, expected);
    EXPECT_EQ(session_->state(), Failed);
    // Each round expects to begin in Inactive, which holds because StartAndStop ends the round
    // before it there.
    EXPECT_EQ(site_->Take(), (std::vector<Report>{{Inactive, Transition, {}}, {Transition, Failed, expected}}));

    // Failed is left only by a new start, which reuses the engine objects
    // when they were all made (a half-made set is made anew).
    EXPECT_EQ(Failure([&] { session_->stop(); }), texts::kWrongState);
    EXPECT_EQ(Failure([&] { session_->update({}); }), texts::kUpdateState);
    EXPECT_EQ(session_->state(), Failed);
    // Read after the failed start, so the difference counts only what the retry makes: 0 when the
    // set is reused, 1 when it is made anew.
    const int made_before = engine_.sessions_made;
    StartAndStop();
    EXPECT_EQ(engine_.sessions_made - made_before, c.reused ? 0 : 1);
    // The retry goes from Failed straight to Transition; no Inactive is reported in between.
    EXPECT_EQ(site_->Take(), (std::vector<Report>{{Failed, Transition, {}},
                                                  {Transition, Active, {}},
                                                  {Active, Transition, {}},
                                                  {Transition, Inactive, {}}}));
    engine_.Take();
  }
}

// The owner's close lets the engine objects a failed start kept go (they
// hold the session: without it the session was never freed), and ends a
// running capture without a report.
TEST_F(BridgeSession, CloseReleasesTheEngineObjectsInAnyState) {
  const int idle = engine_.live;  // the engine root the session holds
  // Start is the last of the calls that can fail here, so the full set of engine objects exists
  // and is kept for reuse.
  engine_.failures = {{"Start", static_cast<HRESULT>(0x887A0004)}};
  EXPECT_TRUE(Failure([&] { session_->start(VideoOnly().build()); }));
  EXPECT_GT(engine_.live, idle);
  session_->close();
  EXPECT_EQ(engine_.live, idle);
  // Closing frees the objects but leaves the state as it was, so the failure can still be read.
  EXPECT_EQ(session_->state(), Failed);

  engine_.failures = {};
  site_->Take();
  // A closed session can be started again; it has to make its engine objects anew.
  session_->start(VideoOnly().build());
  EXPECT_EQ(session_->state(), Active);
  site_->Take();
  session_->close();
  EXPECT_EQ(engine_.live, idle);
  // This is the difference from stop, which would have reported Transition and Inactive.
  EXPECT_TRUE(site_->Take().empty());
  engine_.Take();
}

TEST_F(BridgeSession, AFailedStopFailsTheSession) {
  session_->start(VideoOnly().build());
  site_->Take();
  engine_.failures = {{"Stop", E_ACCESSDENIED}};
  // The code is E_ACCESSDENIED written as eight hex digits.
  const std::string expected = "capture-wrapper\\emulation(896): 0x80070005";
  EXPECT_EQ(Failure([&] { session_->stop(); }), expected);
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Active, Transition, {}}, {Transition, Failed, expected}}));
  // A failed stop ends in Failed, so stop cannot simply be repeated; only a new start leads out.
  EXPECT_EQ(Failure([&] { session_->stop(); }), texts::kWrongState);
  // The last stop releases the engine objects, which TearDown's count depends on.
  StartAndStop();
}

TEST_F(BridgeSession, RuntimeCallsAnswerWithTheFailuresText) {
  // These functions return a result in place of throwing. The configuration has no input, so it is
  // refused before the engine is asked.
  const auto refused = start_session(*session_, SessionConfigurationBuilder().set_frame_rate(1, 1).build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), texts::kNoInputs);
  // A refusal by the session itself has no engine result behind it, so the code is empty and only
  // the text tells the reason.
  EXPECT_FALSE(refused.error().code());

  engine_.failures = {{"SetResolution", static_cast<HRESULT>(0x887A0004)}};
  const auto failed = start_session(*session_, VideoOnly().build());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "capture-wrapper\\emulation(818): 0x887A0004");
  // An engine failure carries its HRESULT as a number too, so a caller need not parse it out of
  // the text.
  EXPECT_EQ(failed.error().code(), 0x887A0004);
  EXPECT_EQ(stop_session(*session_).error().message(), texts::kWrongState);
  EXPECT_EQ(update_session(*session_, {}).error().message(), texts::kUpdateState);

  engine_.failures.clear();
  EXPECT_TRUE(start_session(*session_, VideoOnly().build()));
  EXPECT_TRUE(update_session(*session_, SessionConfigurationUpdateBuilder().set_bitrate(3).build()));
  EXPECT_TRUE(restart_stream(*session_));
  EXPECT_TRUE(force_key_frame(*session_));
  EXPECT_TRUE(refresh_session(*session_));
  const auto windows = application_windows(*session_);
  ASSERT_TRUE(windows);
  // Without an application mask the list is empty and the call still succeeds.
  EXPECT_TRUE(windows->empty());
  EXPECT_TRUE(stop_session(*session_));
  EXPECT_EQ(restart_stream(*session_).error().message(), texts::kWrongState);
}

// ------------------------------------------------------------ configuration mapping

TEST_F(BridgeSession, ConfigurationMembersReachTheEngine) {
  auto encoder_inputs = impl::VideoInputs::create();
  ASSERT_TRUE(update_inputs(*encoder_inputs));
  // The same input is later put into the configuration, so the encoder and its variant belong to
  // the input they are used with.
  const auto input = encoder_inputs->vector.at(0);
  ASSERT_TRUE(update_encoders(*input));
  const auto software = input->encoderVector.at(1);
  const auto variants = variants_of(*software, {1280, 720, 60000, 1000});
  ASSERT_FALSE(variants.empty());

  struct Case {
    const char *what;
    SessionConfiguration configuration;
    // Compared after the five creation calls are cut off; the list includes Start itself, which
    // closes this part of the log.
    std::vector<std::string> session;      // the engine session's calls before Start
    std::vector<std::string> multiplexer;  // the capture thread's start
  };
  // The values show the conversions. A rate of 30000/1001 is cut to 29, audio bits become bytes by
  // whole division (128000 gives 16000, 7 gives 0), and modes 2 and 7 become pointer modes 3 and
  // 0. The first case has no "VideoMode" line, as its container is not the raw one. The second
  // sets an audio format without an audio input, so AudioMode is written but InitializeSite gets
  // no audio. In the third, 4000000000 would be logged as -294967296 if the id were treated as
  // signed.
  const std::vector<Case> cases = {
      {"fragmented MP4 with Opus in WebM, a time scale and the pointer as data",
       VideoOnly()
           .set_video_input(input)
           .set_encoder(software, variants[0])
           .set_container(1)
           .set_frame_rate(30000, 1001)
           .set_mode(2)
           .set_time_scale_factor(1.5f)
           .set_audio_input(audio_input_)
           .set_audio_format(0)
           .set_audio_codec(1)
           .set_audio_bitrate(128'000)
           .build(),
       {"SetResolution 1280x720", "FrameRate 29", "PointerMode 3", "Start"},
       {"AudioMode=\"Opus\"", "MF_MT_AUDIO_AVG_BYTES_PER_SECOND=16000", "InitializeSite with audio", "encoder",
        "variant", "FrameRateTransformTimerMode=1", "AVEncMPVGOPSize=-1", "AVEncCommonRateControlMode=\"CBR\"",
        "AVEncCommonMeanBitRate=8000000", "KeyValueSeiMessageMode=1", "session VideoTimeScaleFactor=1.5",
        "BeginWrite"}},
      {"raw video fed by the host, raw Opus, an empty mask, an unknown pointer mode",
       VideoOnly()
           .set_mode(7)
           .set_application_mask({})
           .set_session_host(std::make_shared<NoHost>())
           .set_audio_format(1)
           .set_audio_codec(1)
           .set_audio_bitrate(7)
           .build(),
       {"SetResolution 1280x720", "FrameRate 60", "EnableProcessMask 1", "SetProcessMaskProcesses []",
        "PointerMode 0", "session SetProduce", "Start"},
       {"AudioMode=\"Raw Opus\"", "MF_MT_AUDIO_AVG_BYTES_PER_SECOND=0", "multiplexer SetProduce", "InitializeSite",
        "encoder none", "variant none", "FrameRateTransformTimerMode=1", "AVEncMPVGOPSize=-1",
        "AVEncCommonRateControlMode=\"CBR\"", "AVEncCommonMeanBitRate=8000000", "KeyValueSeiMessageMode=1",
        "VideoMode=\"Raw\"", "MF_MT_VIDEO_PROFILE=66", "BeginWrite"}},
      {"process ids truncated to 32 bits", VideoOnly().set_application_mask({1, 4000000000u}).build(),
       {"SetResolution 1280x720", "FrameRate 60", "EnableProcessMask 1", "SetProcessMaskProcesses [1,4000000000]",
        "PointerMode 1", "Start"},
       {"InitializeSite", "encoder none", "variant none", "FrameRateTransformTimerMode=1", "AVEncMPVGOPSize=-1",
        "AVEncCommonRateControlMode=\"CBR\"", "AVEncCommonMeanBitRate=8000000", "KeyValueSeiMessageMode=1",
        "VideoMode=\"Raw\"", "MF_MT_VIDEO_PROFILE=66", "BeginWrite"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    session_->start(c.configuration);
    auto calls = engine_.Take();
    // The engine objects' creation comes first; it is the same every time.
    ASSERT_GE(calls.size(), 5u);
    // The five are CreateSession, both get_Properties calls, put_Site and put_SiteEx. The size
    // check above keeps the erase within the list.
    calls.erase(calls.begin(), calls.begin() + 5);
    std::vector<std::string> expected = c.session;
    // Joining the two lists is right only because the fake runs the start of capture inside Start,
    // so the multiplexer's calls all come after it.
    expected.insert(expected.end(), c.multiplexer.begin(), c.multiplexer.end());
    EXPECT_EQ(calls, expected);
    session_->stop();
    // Discards the Stop and EndWrite of this case, which would otherwise head the next one's list.
    engine_.Take();
  }
  // The handles' engine objects reached the multiplexer.
  session_->start(cases[0].configuration);
  // The first case is run again because the later ones have no encoder, variant or audio input and
  // overwrote these pointers with null.
  EXPECT_EQ(engine_.encoder, static_cast<IUnknown *>(software->encoder.p));
  EXPECT_EQ(engine_.variant,
            static_cast<IUnknown *>(std::static_pointer_cast<impl::VideoInputEncoder::Variant>(variants[0])->variant.p));
  EXPECT_EQ(engine_.initialized_audio, static_cast<IUnknown *>(audio_input_->input.p));
  session_->stop();
}

// ------------------------------------------------------------ update

TEST_F(BridgeSession, UpdateRules) {
  // A mask is refused first, whatever the state.
  SessionConfigurationUpdateBuilder masked;
  masked.set_application_mask({1}).set_bitrate(1);
  // The session is inactive here, yet the answer is the mask's text and not the one about the
  // state, which shows the order of the checks.
  EXPECT_EQ(Failure([&] { session_->update(masked.build()); }), texts::kMaskUpdate);
  EXPECT_EQ(Failure([&] { session_->update(SessionConfigurationUpdateBuilder().set_bitrate(1).build()); }),
            texts::kUpdateState);

  session_->start(VideoOnly().build());
  engine_.Take();
  struct Case {
    SessionConfigurationUpdate update;
    std::optional<std::string> refusal;
    std::vector<std::string> calls;
  };
  // The rows share one running session and depend on their order, as the bitrate carries over. It
  // starts at 8000000, so the first row sends nothing; 6000000 is sent once and not repeated; then
  // 5 is sent. The refused rows with 9 must leave 5 stored, which the row after them proves by
  // sending nothing.
  const Case cases[] = {
      {SessionConfigurationUpdateBuilder().set_bitrate(8'000'000).build(), {}, {}},
      {SessionConfigurationUpdateBuilder().set_bitrate(6'000'000).build(), {}, {"AVEncCommonMeanBitRate=6000000"}},
      {SessionConfigurationUpdateBuilder().set_bitrate(6'000'000).build(), {}, {}},
      // Repeating the current video settings is accepted.
      {SessionConfigurationUpdateBuilder().set_resolution(1280, 720).set_frame_rate(60, 1).set_bitrate(5).build(),
       {},
       {"AVEncCommonMeanBitRate=5"}},
      // A video change fails before the bitrate is applied.
      {SessionConfigurationUpdateBuilder().set_resolution(1920, 1080).set_bitrate(9).build(), texts::kVideoUpdate, {}},
      {SessionConfigurationUpdateBuilder().set_frame_rate(60, 2).set_bitrate(9).build(), texts::kVideoUpdate, {}},
      {SessionConfigurationUpdateBuilder().set_bitrate(5).build(), {}, {}},
      {masked.build(), texts::kMaskUpdate, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Failure([&] { session_->update(c.update); }), c.refusal);
    EXPECT_EQ(engine_.Take(), c.calls);
  }

  // A refused bitrate keeps the stored one: the same value is tried again.
  engine_.failures = {{"SetProperty AVEncCommonMeanBitRate", E_INVALIDARG}};
  const auto update = SessionConfigurationUpdateBuilder().set_bitrate(7).build();
  // The fault is keyed by the property's full name, so this one setting is refused and nothing
  // else.
  EXPECT_EQ(Failure([&] { session_->update(update); }), "capture-wrapper\\emulation(949): 0x80070057");
  engine_.failures.clear();
  session_->update(update);
  // The log holds refused calls as well, so the first entry is the failed try and the second the
  // retry. Had the failure stored 7, the retry would have been skipped as no change.
  EXPECT_EQ(engine_.Take(), (std::vector<std::string>{"AVEncCommonMeanBitRate=7", "AVEncCommonMeanBitRate=7"}));
  EXPECT_EQ(session_->state(), Active);
  // The two are the reports of the start, which have not been taken until now.
  EXPECT_EQ(site_->Take().size(), 2u) << "updates report nothing";
  session_->stop();
}

// ------------------------------------------------------------ application mask

TEST_F(BridgeSession, ApplicationWindowsGrowTheBufferAsTheEngineAsks) {
  // Without a mask the engine is not asked, nor refreshed.
  session_->start(VideoOnly().build());
  engine_.Take();
  EXPECT_TRUE(session_->application_windows().empty());
  // Without a mask this is accepted and does nothing, so a caller need not know whether one is
  // set.
  session_->refresh();
  EXPECT_TRUE(engine_.Take().empty());
  session_->stop();

  session_->start(VideoOnly().set_application_mask({42}).build());
  engine_.Take();
  session_->refresh();
  EXPECT_EQ(engine_.Take(), std::vector<std::string>{"RefreshProcessMask"});

  engine_.windows = 100;
  // The first buffer of 64 is too small for 100, so the next holds 100 + 12 + 16 = 128, with the
  // eighth rounded down.
  const auto windows = session_->application_windows();
  ASSERT_EQ(windows.size(), 100u);
  EXPECT_EQ(windows.front(), 1000u);
  EXPECT_EQ(windows.back(), 1099u);
  // 64 first, then what the engine reported plus an eighth plus 16.
  EXPECT_EQ(engine_.Take(), (std::vector<std::string>{"ProcessMaskWindows 64", "ProcessMaskWindows 128"}));

  // A desktop that outgrows every buffer: three tries, then too small.
  engine_.windows = 65;
  // The buffers are 64, then 65 + 8 + 16 = 89, then 1065 + 133 + 16 = 1214, while the engine finds
  // 65, 1065 and 2065, so the third try fails too.
  engine_.windows_growth = 1000;
  EXPECT_EQ(Failure([&] { session_->application_windows(); }), "capture-wrapper\\emulation(983): 0x8007007A");
  EXPECT_EQ(engine_.Take().size(), 3u);

  engine_.failures = {{"ProcessMaskWindows", E_ACCESSDENIED}};
  // A failure other than too small has a line of its own, which tells it apart from running out of
  // tries.
  EXPECT_EQ(Failure([&] { session_->application_windows(); }), "capture-wrapper\\emulation(979): 0x80070005");
  engine_.failures.clear();
  // Failing to list windows is the caller's to handle; the capture goes on and the state stays.
  EXPECT_EQ(session_->state(), Active);
  session_->stop();
}

// ------------------------------------------------------------ mends

TEST_F(BridgeSession, AFailedMultiplexerStartFailsTheSession) {
  const std::string expected = "capture-wrapper\\emulation(1049): 0x80004005";

  // The capture thread's start fails while start still runs: start reports
  // it to its caller.
  engine_.failures = {{"BeginWrite", E_FAIL}};
  // The fake's Start drops the site's answer and returns S_OK, so the session can only know of
  // this failure from what its own callback noted.
  EXPECT_EQ(Failure([&] { session_->start(VideoOnly().build()); }), expected);
  EXPECT_EQ(session_->state(), Failed);
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Inactive, Transition, {}}, {Transition, Failed, expected}}));

  // The capture it started is ended and its engine objects let go.
  auto calls = engine_.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"BeginWrite", "Stop", "EndWrite"}));
  // Here the objects are not kept for reuse, unlike after a failure of the engine's Start, because
  // the capture had already begun.
  EXPECT_EQ(engine_.live, 1) << "only the root stays";
  engine_.failures.clear();
  session_->start(VideoOnly().build());
  EXPECT_EQ(engine_.Take().front(), "CreateSession");
  EXPECT_EQ(session_->state(), Active);
  session_->stop();
  site_->Take();

  // The capture thread's start fails after start returned: Active becomes
  // Failed with the failure...
  engine_.capture_on_start = false;
  session_->start(VideoOnly().build());
  // The session counts as active once the engine's Start has returned, though the capture thread
  // has not reported its start yet.
  EXPECT_EQ(session_->state(), Active);
  engine_.failures = {{"InitializeSite", E_FAIL}};
  // The failure is also returned to the engine that made the call, not only reported to the site.
  EXPECT_EQ(engine_.capture_session->CaptureStarted(), E_FAIL);
  EXPECT_EQ(session_->state(), Failed);
  // The last report goes from Active to Failed directly: no call of the owner is under way, so
  // there is no Transition.
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Inactive, Transition, {}},
                                                {Transition, Active, {}},
                                                {Active, Failed, "capture-wrapper\\emulation(1034): 0x80004005"}}));
  // ...and the next start does not reuse the capture session whose thread
  // runs without a multiplexer: it is stopped and made anew.
  engine_.capture_on_start = true;
  engine_.failures.clear();
  engine_.Take();
  session_->start(VideoOnly().build());
  calls = engine_.Take();
  ASSERT_GE(calls.size(), 3u);
  // The old capture is ended only now, by the next start, and before its replacement is made.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"Stop", "EndWrite", "CreateSession"}));
  // One for each start in this test: the failed one, the good one after it, the one with the late
  // failure, and this one.
  EXPECT_EQ(engine_.sessions_made, 4);
  session_->stop();
}

TEST_F(BridgeSession, PipelineErrorsAreReportedWithoutAStateChange) {
  session_->start(VideoOnly().build());
  site_->Take();
  // The fake sets the first pointer when it is made and the second in InitializeSite, so both hold
  // only once the capture has started.
  ASSERT_TRUE(engine_.multiplexer && engine_.multiplexer->site);
  CComObject<DesktopCapture::CExceptionWrap> *made = nullptr;
  ASSERT_EQ(DesktopCapture::CExceptionWrap::CreateInstance(&made), S_OK);
  // CreateInstance hands out an object with no reference yet; this pointer takes the first one and
  // frees the object at the end of the test.
  CComPtr<IUnknown> error(static_cast<DesktopCapture::IExceptionWrap *>(made));
  made->hr = static_cast<HRESULT>(0xC00D36B2);
  made->description = u"The encoder stopped";
  // Old and new state are the same in the report, which marks an error that did not stop the
  // session. The text joins the description and the code in brackets.
  EXPECT_EQ(engine_.multiplexer->site->OnError(nullptr, error), S_OK);
  // An error without an object still has to reach the owner, so it gets a fixed text.
  EXPECT_EQ(engine_.multiplexer->site->OnError(nullptr, nullptr), S_OK);
  EXPECT_EQ(session_->state(), Active);
  EXPECT_EQ(site_->Take(), (std::vector<Report>{{Active, Active, "The encoder stopped (0xC00D36B2)"},
                                                {Active, Active, "The capture pipeline failed"}}));

  // The multiplexer's output reaches the site as records.
  ByteArrayForTest bytes(3);
  // The three calls go to different lists: OnData arrives as video, OnBytes as audio and OnPointer
  // as a pointer, so a mix-up would show. The array has 3 bytes, hence the lengths of 3.
  EXPECT_EQ(engine_.multiplexer->site->OnData(nullptr, bytes.array, 0, 0, 0, nullptr), S_OK);
  EXPECT_EQ(engine_.multiplexer->site->OnBytes(nullptr, bytes.array), S_OK);
  EXPECT_EQ(engine_.multiplexer->site->OnPointer(nullptr, 1, 1, nullptr, 0, 0, 0, 0, VARIANT_TRUE, 77, 0), S_OK);
  EXPECT_EQ(site_->videos, std::vector<std::uint64_t>{3});
  EXPECT_EQ(site_->audios, std::vector<std::uint64_t>{3});
  EXPECT_EQ(site_->pointers, std::vector<std::int32_t>{77});
  session_->stop();
}

TEST_F(BridgeSession, AReportCannotDriveItsSession) {
  site_->session = session_.get();
  std::vector<std::optional<std::string>> refusals;
  // The four calls would be answered differently depending on the state; update, for one, is
  // allowed in Active. Getting the same text from each shows that the check for a running report
  // comes first.
  site_->reenter = [&](Session &session) {
    refusals.push_back(Failure([&] { session.stop(); }));
    refusals.push_back(Failure([&] { session.start(VideoOnly().build()); }));
    refusals.push_back(Failure([&] { session.update({}); }));
    refusals.push_back(Failure([&] { session.restart_stream(); }));
  };
  session_->start(VideoOnly().build());
  // Reports run outside the state lock: the state reads as reported.
  EXPECT_EQ(site_->state_inside, Active);
  // The start makes two reports, to Transition and to Active, and each of them tries four calls.
  ASSERT_EQ(refusals.size(), 8u);
  for (const auto &refusal : refusals) EXPECT_EQ(refusal, "A capture session cannot be driven from its own state report");
  // The function refers to local variables of this test, while the site lives on in the fixture.
  // Clearing it also lets the stop below report without trying the calls again.
  site_->reenter = nullptr;
  session_->stop();
  EXPECT_EQ(site_->state_inside, Inactive);
  // TearDown destroys the session while the site still exists, so the bare pointer is cleared
  // before that.
  site_->session = nullptr;
}

}  // namespace
