// Diagnostic forms of the runtime's events and commands.
#include <gtest/gtest.h>

#include "zp/types/connection_events.hpp"
#include "zp/debug.hpp"
#include "zp/types/peer_events.hpp"
#include "zp/types/relay_command.hpp"
#include "zp/types/stream_events.hpp"

using namespace zp;

TEST(RuntimeTypes, SmallValues) {
  EXPECT_EQ(debug_string(PeerId{42}), "PeerId(42)");
  EXPECT_EQ(debug_string(PeerId{0xFFFFFFFFFFFFFFFEull}), "PeerId(-2)");
  EXPECT_EQ(to_string(PeerId{0xFFFFFFFFFFFFFFFEull}), "18446744073709551614");
  EXPECT_EQ(debug_string(ExternalId{"host \"a\""}), "ExternalId(\"host \\\"a\\\"\")");
  ConnectionRequestId id;
  for (int i = 0; i < 16; ++i) id.guid.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(debug_string(id), "CRID(03020100-0504-0706-0809-0a0b0c0d0e0f)");
  std::string out;
  debug_tuple(out, "StreamEnd", StreamId{3});
  EXPECT_EQ(out, "StreamEnd(3)");
}

TEST(RuntimeTypes, MessageContext) {
  EXPECT_EQ(debug_string(MessageContext{MessageContext::Request{7}}), "Request { sync_key: 7 }");
  EXPECT_EQ(debug_string(MessageContext{MessageContext::Standalone{}}), "Standalone");
  const auto response = MessageContext::from_kind(3, 9);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(debug_string(*response), "Response { sync_key: 9 }");
  EXPECT_EQ(response->kind(), 3u);
  EXPECT_EQ(response->sync_key(), 9u);
  EXPECT_EQ(MessageContext::from_kind(1, 9)->sync_key(), 0u);
  EXPECT_FALSE(MessageContext::from_kind(0, 0).has_value());
  EXPECT_FALSE(MessageContext::from_kind(4, 0).has_value());
}

TEST(RuntimeTypes, ConnectionEventsAndAnswers) {
  EXPECT_EQ(debug_string(PeerConfig{}), "PeerConfig { ports: None }");
  EXPECT_EQ(debug_string(PeerConfig{PortRange{5000, 5010}}), "PeerConfig { ports: Some(5000..5010) }");
  EXPECT_EQ(debug_string(RequestResponse{RequestResponse::Accept{PeerConfig{}}}), "Accept(PeerConfig { ports: None })");
  EXPECT_EQ(debug_string(RequestResponse{RequestResponse::Reject{"busy"}}), "Reject { reason: \"busy\" }");
  EXPECT_EQ(debug_string(ConnectionEvent{ConnectionEvent::Join{PeerId{~0ull}}}), "Join(PeerId(-1))");
  EXPECT_EQ(debug_string(ConnectionEvent{ConnectionEvent::ConnectionLost{StreamError::DisplaysMissing}}),
            "ConnectionLost(DisplaysMissing)");

  auto [respond, answer] = task::oneshot<RequestResponse>();
  const ConnectionEvent request{
      ConnectionEvent::Request{IncomingConnectionRequest{PeerId{5}, ExternalId{"x"}, {}, std::move(respond)}}};
  EXPECT_EQ(debug_string(request),
            "Request(IncomingConnectionRequest { their_peer_id: PeerId(5), their_external_id: ExternalId(\"x\"), "
            "connection_request_id: CRID(00000000-0000-0000-0000-000000000000), respond: Sender { inner: Some(State { "
            "complete: false, closed: false }) } })");
  EXPECT_EQ(debug_string(TheirConnectionResponse{TheirConnectionResponse::Rejected{"no"}}), "Rejected { reason: \"no\" }");
}

TEST(RuntimeTypes, RelayCommands) {
  const RelayCommand info{RelayCommand::SendPeerInformation{{}, PeerId{2}, {SignalingPayload::Candidate{"c"}}}};
  EXPECT_EQ(debug_string(info),
            "SendPeerInformation { connection_request_id: CRID(00000000-0000-0000-0000-000000000000), peer_id: "
            "PeerId(2), peer_information: Candidate { ice_string: \"c\" } }");
  // A Connect that names a still undeclared outcome type prints and drops without it.
  const RelayCommand connect{RelayCommand::Connect{PeerId{3}, {}}};
  EXPECT_EQ(debug_string(connect), "Connect { peer_id: PeerId(3), send_result: Sender { inner: None } }");
  EXPECT_EQ(info.value.index(), 2u);
}

TEST(RuntimeTypes, PeerEvents) {
  EXPECT_EQ(debug_string(PeerEvent{PeerEvent::DataChannel{"chat", ChannelReliability::Unreliable}}),
            "DataChannel(\"chat\", Unreliable)");
  EXPECT_EQ(debug_string(PeerEvent{PeerEvent::StateChange{ConnectionState::Connected}}), "StateChange(Connected)");
  EXPECT_EQ(debug_string(PeerEvent{PeerEvent::Message{"chat", {1, 2}, {MessageContext::Response{4}}}}),
            "Message { channel_name: \"chat\", data: [1, 2], context: Response { sync_key: 4 } }");
  const PeerEvent request{PeerEvent::StreamRequest{
      IncomingStreamRequest{PeerId{1}, ExternalId{"p"}, InputPermission{0x30}, true, {}}}};
  EXPECT_EQ(debug_string(request),
            "StreamRequest(IncomingStreamRequest { their_peer_id: PeerId(1), their_external_id: ExternalId(\"p\"), "
            "requested_input_level: MOUSE | KEYBOARD, supports_app_isolation: true, respond: Sender { inner: None } })");
  const PeerEvent announcement{PeerEvent::StreamAnnouncement{
      2, InputPermission{0}, 1.0f, {}, {{"720p", 1280, 720, 30, {}, models::zephane::VideoCodecKind::H264}, {}}}};
  EXPECT_EQ(debug_string(announcement),
            "StreamAnnouncement { stream_id: 2, input_level: NONE, temporal_scale_factor: 1.0, chosen_audio_config: "
            "AudioConfig { codec: Opus, container: Raw }, chosen_video_config: VideoConfig { codec: VideoCodec { "
            "friendly_name: \"720p\", width: 1280, height: 720, refresh_rate: 30, data: [], codec_type: H264 }, "
            "container: Raw } }");
}

TEST(RuntimeTypes, StreamEventsAndControls) {
  EXPECT_EQ(debug_string(OutboundStreamEvent{OutboundStreamEvent::Close{}}), "Close(None)");
  EXPECT_EQ(debug_string(OutboundStreamEvent{OutboundStreamEvent::Close{PeerId{1}}}), "Close(Some(PeerId(1)))");
  EXPECT_EQ(debug_string(OutboundStreamEvent{OutboundStreamEvent::ByofbInput{
                PeerId{1}, RemoteInput{remote_input::MouseRelative{-1, 2}}}}),
            "ByofbInput(PeerId(1), MouseRelative { dx: -1, dy: 2 })");
  EXPECT_EQ(debug_string(StreamControl{StreamControl::Pause{}}), "Pause");
  EXPECT_EQ(debug_string(StreamControl{StreamControl::BitrateChange{5000}}), "BitrateChange(5000)");
  EXPECT_EQ(StreamControl{StreamControl::BitrateChange{}}.value.index(), 4u);
  EXPECT_EQ(debug_string(BitrateChangeSide::Theirs), "Theirs");
  EXPECT_EQ(debug_string(WidthHeightFps{1920, 1080, 60, std::nullopt}),
            "WidthHeightFps { width: 1920, height: 1080, fps: 60, source_codec: None }");
}
