// Logic datagrams.
#include <gtest/gtest.h>

#include "support/peer_cases.hpp"

using namespace models::zephane;
using cases::kFromPeer;

TEST(Logic, WireCases) {
  // As with the other peer tables, each row holds only what follows the 24-byte header.
  for (const auto& c : cases::kLogicCases) {
    EXPECT_EQ(cases::outcome<LogicDatagram>(cases::with_header(c.hex)), c.outcome) << c.name;
  }
}

// Samples must be listed in branch order, since the position gives both the variant index and the
// tag.
TEST(Logic, EveryBranchRoundTripsOnItsTag) {
  const auto samples = cases::logic_samples();
  ASSERT_EQ(samples.size(), 21u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const LogicDatagram& d = samples[i];
    jorvo::Buffer out;
    auto w = d.serialize_into(out);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), 24 + d.body.serialized_size());
    // The tag follows the 24-byte header and the 4-byte body length, at offset 28. Tag 7 is not
    // used by a sample: branch 5 has tag 6, branch 6 has tag 8, and the last, branch 20, has tag
    // 22. The variant index has no such gap, so index and tag differ by one from there on.
    EXPECT_EQ(out[28], i < 6 ? i + 1 : i + 2) << "tag of branch " << i;
    auto r = LogicDatagram::deserialize(out);
    ASSERT_TRUE(r.ok()) << jorvo::to_string(r.error());
    EXPECT_EQ(r->consumed, out.size());
    EXPECT_EQ(r->value.body.value.index(), i + 1);
    EXPECT_EQ(cases::encode(r->value), out);
  }
}

TEST(Logic, BodySizes) {
  const std::uint8_t data[5] = {};
  // The 24 fixed bytes are two 4-byte lengths, for name and data, and four 4-byte values. The pair
  // a and b lets the table tell a filled codec (32) from an empty one (24).
  const VideoCodec a{"abc", 1, 2, 3, data, VideoCodecKind::Main};  // 24 + 3 + 5
  const VideoCodec b{"", 1, 2, 3, {}, VideoCodecKind::Main};       // 24
  const StreamKind kinds[2] = {};
  const AudioConfig audio[3] = {};
  const VideoContainer containers[1] = {};
  struct Case {
    LogicBody body;
    std::uint64_t size;
  };
  // Sizes include the 5 bytes of length and tag. A list adds a 4-byte count, so a pack of a and b
  // takes 5 + 4 + 32 + 24 = 65. In the device info the strings are one to five bytes long, which
  // adds 15 to the 34 fixed bytes.
  const Case table[] = {
      {{}, 5},
      {{CodecPackRequest{}}, 5},
      {{RequestStreamAnnouncements{}}, 5},
      {{PingRequest{}}, 5},
      {{PingResponse{}}, 5},
      {{LeaveStream{}}, 6},
      {{ReservedStreamId{}}, 6},
      {{ForceSegmentRequest{}}, 6},
      {{JoinStream{}}, 6},
      {{PauseStream{}}, 6},
      {{ErrorResponse{}}, 9},
      {{BitrateChangeRequest{}}, 10},
      {{ReservedStreamValue{}}, 10},
      {{ReservedStreamSecondValue{}}, 10},
      {{StreamRequest{}}, 21},
      {{StreamRequestRejected{"four"}}, 9 + 4},
      {{DeviceInfo{{}, "a", {}, "bb", "ccc", "dddd", "eeeee"}}, 34 + 15},
      {{Capabilities{0, 0, {}, {}, kinds, audio, false, false, false, {}, containers}}, 44 + 4 * 2 + 8 * 3 + 4 * 1},
      {{CodecPack{{a, b}}}, 9 + 32 + 24},
      {{StreamOffer{{a}}}, 9 + 32},
      {{StreamResponse{b, {a, a}}}, 9 + 24 + 64},
      {{StreamAnnouncement{0, {}, {}, 1.0f, {}, {a, {}}}}, 54 + 8},
  };
  for (const auto& c : table) EXPECT_EQ(c.body.serialized_size(), c.size) << zp::debug_string(c.body);
  EXPECT_EQ(LogicDatagram::min_serialized_size(), 29u);
  EXPECT_EQ(VideoCodec::min_serialized_size(), 24u);
  EXPECT_EQ(VideoConfig::min_serialized_size(), 28u);
}

TEST(Logic, EmptyStreamOfferIsNineUnionBytes) {
  const auto bytes = cases::encode(LogicDatagram{kFromPeer, {StreamOffer{}}});
  // The length of 4 covers only the branch, here an element count of zero. It leaves out itself
  // and the tag, 0x15, which is why nine bytes are written.
  EXPECT_EQ(jorvo::Buffer(bytes.begin() + 24, bytes.end()), hex("04 00 00 00 | 15 | 00 00 00 00"));
}

TEST(Logic, PingIsAnsweredWithTheSameSyncKey) {
  auto request = LogicDatagram::deserialize_checked(cases::with_header("00 00 00 00 | 13"), cases::kPeer, cases::kHost);
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(std::holds_alternative<PingRequest>(request->body.value));
  // The answer's header is made from the request's, with source and destination exchanged. The
  // second decode therefore expects the host as source and the peer as destination, and would fail
  // if they were copied unchanged.
  const LogicDatagram answer{answer_header(request->header), {PingResponse{}}};
  const auto bytes = cases::encode(answer);
  ASSERT_EQ(bytes.size(), 29u);
  auto back = LogicDatagram::deserialize_checked(bytes, cases::kHost, cases::kPeer);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->header.sync_key, 0x1234u);
  EXPECT_TRUE(std::holds_alternative<PingResponse>(back->body.value));
}

TEST(Logic, StreamAnnouncementFields) {
  const LogicDatagram d{kFromPeer,
                        {StreamAnnouncement{4, StreamKind::Byofb, InputPermission{0x3F}, 1.0f,
                                            {AudioCodec::Opus, Container::Raw},
                                            {{"", 640, 480, 30, {}, VideoCodecKind::H264}, VideoContainer::Raw}}}};
  const auto bytes = cases::encode(d);
  // The 54 bytes are 5 for length and tag, 1 for the stream id, 4 each for kind, input level and
  // scale, 8 for the audio config and 28 for the video config. The first field thus starts at 24 +
  // 5 = 29.
  ASSERT_EQ(bytes.size(), 24u + 54);
  // stream id, kind, input level, then the f32 1.0 in its little-endian bytes.
  EXPECT_EQ(jorvo::Buffer(bytes.begin() + 29, bytes.begin() + 42), hex("04 | 03 00 00 00 | 3f 00 00 00 | 00 00 80 3f"));
  auto r = LogicDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  const auto& a = std::get<StreamAnnouncement>(r->value.body.value);
  EXPECT_EQ(a.temporal_scale_factor, 1.0f);
  EXPECT_EQ(a.chosen_video_config.codec.width, 640u);
}

TEST(Logic, DeviceInfoBoolIsWrittenAsOne) {
  // The bool, the last byte, is 02. Reading accepts it as true and writing gives 1, so this input
  // does not round-trip byte for byte.
  const auto bytes = cases::with_header(
      "1d 00 00 00 | 01 | 01 00 00 00 | 00 00 00 00 | 03 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02");
  auto r = LogicDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::get<DeviceInfo>(r->value.body.value).is_web);
  const auto again = cases::encode(r->value);
  EXPECT_EQ(again.back(), 1);
  EXPECT_EQ(zp::debug_string(r->value.body),
            "DeviceInfo { form_factor: Phone, device_name: \"\", device_os: Android, device_os_version: \"\", "
            "device_model: \"\", user_agent: \"\", device_id: \"\", is_web: true }");
}

TEST(Logic, CapabilitiesArraysAreCheckedViews) {
  // Sample 3 is the capabilities branch; reordering the samples would make the std::get below
  // throw.
  const auto samples = cases::logic_samples();
  const auto bytes = cases::encode(samples[3]);
  auto r = LogicDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  const auto& caps = std::get<Capabilities>(r->value.body.value);
  // The two enum arrays are held as Raw bytes and the array of structs as Cooked elements.
  // to_vector and map give typed values from either form, while the debug text of a Raw view shows
  // its bytes, 1 and 3 for Desktop and Byofb.
  EXPECT_EQ(caps.stream_kinds.form(), jorvo::SliceForm::Raw);
  EXPECT_EQ(caps.audio_configs.form(), jorvo::SliceForm::Cooked);
  EXPECT_EQ(caps.video_containers.form(), jorvo::SliceForm::Raw);
  EXPECT_EQ(caps.stream_kinds.to_vector(), (std::vector{StreamKind::Desktop, StreamKind::Byofb}));
  const auto containers = caps.audio_configs.map([](const AudioConfig& c) { return c.container; });
  EXPECT_EQ(containers, (std::vector{Container::WebM, Container::IsoBMFF}));
  EXPECT_TRUE(caps.supports_app_isolation);
  EXPECT_EQ(zp::debug_string(caps.stream_kinds), "Raw([1, 0, 0, 0, 3, 0, 0, 0])");
  EXPECT_EQ(zp::debug_string(caps.audio_config), "AudioConfig { codec: Opus, container: Raw }");
}

TEST(Logic, VideoCodecOwnedCopy) {
  const auto bytes = cases::encode(cases::logic_samples()[20]);
  // The decode reads from this separate buffer so that it can be overwritten later, while the
  // value is still in scope.
  jorvo::Buffer copy = bytes;
  auto r = LogicDatagram::deserialize(copy);
  ASSERT_TRUE(r.ok());
  // The owned copy has to be taken before the buffer is cleared. Its name and data must not point
  // into the received bytes, or the checks below would see zeros.
  const OwnedVideoCodec owned = std::get<StreamResponse>(r->value.body.value).codec.to_owned();
  std::fill(copy.begin(), copy.end(), 0);  // the received bytes go away
  EXPECT_EQ(owned.friendly_name, "720p30");
  EXPECT_EQ(owned.codec_type, VideoCodecKind::H265);
  EXPECT_EQ(zp::debug_string(owned),
            "VideoCodec { friendly_name: \"720p30\", width: 1280, height: 720, refresh_rate: 30, data: [], "
            "codec_type: H265 }");
  // 24 fixed bytes plus the six letters of "720p30"; the data is empty.
  EXPECT_EQ(jorvo::serialized_size(owned.view()), 30u);
}
