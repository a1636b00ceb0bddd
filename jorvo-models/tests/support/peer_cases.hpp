/*
 * Supplies test data for the peer datagrams in two forms: tables of hand-written bytes paired with
 * the outcome decoding must give, and functions that build filled-in datagram values. A table
 * entry holds a name, the hex text of the body and the expected text, which is either the number
 * of bytes consumed or the exact error. with_header() turns such a body into a whole datagram.
 * Every sample and wire case uses the one kFromPeer header, so they differ only in what follows
 * it. The expected errors depend on the order in which the codecs check things, so a change to
 * field order, field width or an enum's range has to be matched here by hand.
 */
#pragma once

// Wire cases of the peer datagrams. Each hex text is what follows the
// 24-byte header that with_header() puts in front; consumed counts include it.
#include <vector>

#include "models/zephane/chunking.hpp"
#include "models/zephane/input.hpp"
#include "models/zephane/logic.hpp"
#include "models/zephane/media.hpp"
#include "support/cases.hpp"

namespace cases {

// The sixteen bytes of the two ids all differ, so a wrong byte order or an exchange of the ids
// changes the encoded header.
inline constexpr std::uint64_t kPeer = 0x0102030405060708ull;
inline constexpr std::uint64_t kHost = 0x1112131415161718ull;
inline constexpr models::zephane::DatagramHeader kFromPeer{models::zephane::DATAGRAM_MAGIC, 0x1234, kPeer, kHost};

// Encodes the shared header, then appends the body exactly as written. Nothing is adjusted to fit:
// the length inside a body is whatever the text states, which is how a case can claim more or
// fewer bytes than it holds.
inline jorvo::Buffer with_header(std::string_view body_hex) {
  auto bytes = encode(models::zephane::DatagramHeader(kFromPeer));
  const auto body = hex(body_hex);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A body is a u32 branch length, a tag byte and the branch, so the video frame consumes 24 + 5 +
// 0x25 = 66 bytes. Most branches are read field by field and report what the first unreadable
// field lacks: the cut pointer frame reports 1 byte for its missing flag, though 10 of its stated
// 0x26 are absent. The chunk part instead checks its 8 fixed bytes first, so 2 present bytes
// report 6 missing. Tag 5 belongs to no branch and is skipped by its stated length, here 0.
inline constexpr WireCase kMediaCases[] = {
    {"video frame", "25 00 00 00 | 01 | 00 00 00 00 | 05 00 00 00 00 00 00 00 | 01 00 00 00 | 03 |"
     " 00 00 00 00 00 00 00 00 80 07 00 00 38 04 00 00 | 00 00 00 00", "consumed 66"},
    {"video frame kind 3", "25 00 00 00 | 01 | 00 00 00 00 | 05 00 00 00 00 00 00 00 | 03 00 00 00 | 03 |"
     " 00 00 00 00 00 00 00 00 80 07 00 00 38 04 00 00 | 00 00 00 00", "Deserialization Error, Invalid enum discriminator 3"},
    {"mask count past the data", "45 00 00 00 | 01 | 00 00 00 00 | 05 00 00 00 00 00 00 00 | 01 00 00 00 | 03 |"
     " 00 00 00 00 00 00 00 00 80 07 00 00 38 04 00 00 | 02 00 00 00 | 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00",
     "Deserialization Error, 16 more bytes expected"},
    {"audio frame", "0b 00 00 00 | 03 | 02 00 00 00 | aa bb | 01 00 00 00 | 04", "consumed 40"},
    {"audio kind 2", "09 00 00 00 | 03 | 00 00 00 00 | 02 00 00 00 | 04", "Deserialization Error, Invalid enum discriminator 2"},
    {"pointer frame ending before visible", "26 00 00 00 | 02 | 00 00 00 00 | 0a 00 00 00 | 0b 00 00 00 |"
     " 01 00 00 00 02 00 00 00 | 03 00 00 00 04 00 00 00", "Deserialization Error, 1 more bytes expected"},
    {"pointer frame", "26 00 00 00 | 02 | 00 00 00 00 | 0a 00 00 00 | 0b 00 00 00 | 01 00 00 00 02 00 00 00 |"
     " 03 00 00 00 04 00 00 00 | 02 | 05 00 00 00 06 00 00 00 | 07", "consumed 67"},
    {"chunk part", "0b 00 00 00 | 04 | 34 12 | 00 | 01 | 03 00 00 00 | 61 62 63", "consumed 40"},
    {"chunk part shorter than its fixed fields", "02 00 00 00 | 04 | 34 12", "Deserialization Error, 6 more bytes expected"},
    {"tag 5", "00 00 00 00 | 05", "consumed 29"},
    {"28 bytes", "00 00 00 00", "Deserialization Error, 1 more bytes expected"},
};

// These bodies hold no union, only a chunk part and a context. The smallest datagram is 24 + 8 + 4
// = 36 bytes and is checked before any field is read, so 35 bytes report 1 missing. In the last
// case that check passes, then the count of 5 takes 61 62 01 00 00 and leaves one byte for a
// four-byte context, hence 3 missing.
inline constexpr WireCase kArbitraryCases[] = {
    {"35 bytes", "34 12 00 01 | 00 00 00 00 | 01 00 00", "Deserialization Error, 1 more bytes expected"},
    {"context 4", "34 12 00 01 | 00 00 00 00 | 04 00 00 00", "Deserialization Error, Invalid enum discriminator 4"},
    {"context 0 decodes", "34 12 00 01 | 00 00 00 00 | 00 00 00 00", "consumed 36"},
    {"piece with data", "34 12 01 02 | 02 00 00 00 | 61 62 | 02 00 00 00", "consumed 38"},
    {"data that leaves too little for the context", "34 12 00 01 | 05 00 00 00 | 61 62 01 00 00 00",
     "Deserialization Error, 3 more bytes expected"},
};

// One byte stands between header and union, so the minimum is 24 + 1 + 5 = 30. A known branch must
// end exactly at its stated length: mouse absolute reads 8 bytes of a stated 9 and is corrupt,
// while tags 0 and 13 have no branch and their 7 bytes are skipped unread. Enum values are
// checked, so key 173 fails where 172 passes, but flag bits are not, so ff ff ff ff decodes. The
// clipboard text has both its counted bytes and fails only in the UTF-8 check that follows.
inline constexpr WireCase kInputCases[] = {
    {"empty logical input", "01 | 04 00 00 00 | 08 | 00 00 00 00", "consumed 34"},
    {"logical input cut to 30 bytes", "01 | 04 00 00 00 | 08", "Deserialization Error, 4 more bytes expected"},
    {"tag 0, length 0", "01 | 00 00 00 00 | 00", "consumed 30"},
    {"tag 13, length 7", "01 | 07 00 00 00 | 0d | 01 02 03 04 05 06 07", "consumed 37"},
    {"tag 0, length 7", "01 | 07 00 00 00 | 00 | 01 02 03 04 05 06 07", "consumed 37"},
    {"mouse absolute with length 9", "01 | 09 00 00 00 | 03 | 01 00 00 00 02 00 00 00 | 00",
     "Deserialization Error, corrupt frame data"},
    {"mouse click action 2", "01 | 08 00 00 00 | 05 | 02 00 00 00 | 00 00 00 00",
     "Deserialization Error, Invalid enum discriminator 2"},
    {"mouse click button 5", "01 | 08 00 00 00 | 05 | 00 00 00 00 | 05 00 00 00",
     "Deserialization Error, Invalid enum discriminator 5"},
    {"key 172", "01 | 08 00 00 00 | 07 | 01 00 00 00 | ac 00 00 00", "consumed 38"},
    {"key 173", "01 | 08 00 00 00 | 07 | 01 00 00 00 | ad 00 00 00", "Deserialization Error, Invalid enum discriminator 173"},
    {"game pad with every button bit", "01 | 0f 00 00 00 | 01 | ff ff ff ff | 10 20 | 01 00 02 00 03 00 04 00 | 05",
     "consumed 45"},
    {"clipboard text that is not UTF-8", "01 | 06 00 00 00 | 0c | 02 00 00 00 | e2 82",
     "Deserialization Error, Utf-8 encoding error: incomplete utf-8 byte sequence from index 0"},
    {"29 bytes", "01 | 00 00 00 00", "Deserialization Error, 1 more bytes expected"},
};

// The huge offer count is 0xee6b2800 = 4,000,000,000 codecs of at least 24 bytes each; less the 2
// bytes present, 95,999,999,998 are missing. The product is taken in 64 bits and tested before
// memory is reserved. A nested codec checks its 24-byte minimum as a whole, so 12 bytes report 12
// missing. Any non-zero is_web byte reads as true. Enums inside arrays are checked while the array
// is read, so audio container 3 fails the decode itself, not a later access to the element.
inline constexpr WireCase kLogicCases[] = {
    {"tag 7", "00 00 00 00 | 07", "consumed 29"},
    {"tag 23", "00 00 00 00 | 17", "consumed 29"},
    {"ping request", "00 00 00 00 | 13", "consumed 29"},
    {"error response 9", "04 00 00 00 | 05 | 09 00 00 00", "consumed 33"},
    {"error response 10", "04 00 00 00 | 05 | 0a 00 00 00", "Deserialization Error, Invalid enum discriminator 10"},
    {"stream response with codec type 7",
     "1c 00 00 00 | 16 | 00 00 00 00 | 80 07 00 00 | 38 04 00 00 | 3c 00 00 00 | 00 00 00 00 | 07 00 00 00 | 00 00 00 00",
     "consumed 57"},
    {"stream response with codec type 3",
     "1c 00 00 00 | 16 | 00 00 00 00 | 80 07 00 00 | 38 04 00 00 | 3c 00 00 00 | 00 00 00 00 | 03 00 00 00 | 00 00 00 00",
     "Deserialization Error, Invalid enum discriminator 3"},
    {"stream response with a codec shorter than 24 bytes", "0c 00 00 00 | 16 | 00 00 00 00 | 80 07 00 00 | 38 04 00 00",
     "Deserialization Error, 12 more bytes expected"},
    {"device info with is_web 2",
     "1d 00 00 00 | 01 | 01 00 00 00 | 00 00 00 00 | 03 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02",
     "consumed 58"},
    {"device info without is_web",
     "1d 00 00 00 | 01 | 01 00 00 00 | 00 00 00 00 | 03 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00",
     "Deserialization Error, 1 more bytes expected"},
    {"stream announcement in a 53-byte union", "31 00 00 00 | 11 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "Deserialization Error, 1 more bytes expected"},
    {"leave stream", "01 00 00 00 | 08 | 03", "consumed 30"},
    {"leave stream with length 2", "02 00 00 00 | 08 | 03 | 00", "Deserialization Error, corrupt frame data"},
    {"capabilities",
     "2f 00 00 00 | 04 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 00 00 00 00 01 00 00 00 | 00 00 00 00 |"
     " 01 00 00 00 | 00 00 00 00 02 00 00 00 | 01 00 01 | 00 00 00 00 | 00 00 00 00",
     "consumed 76"},
    {"capabilities with audio container 3",
     "2f 00 00 00 | 04 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 00 00 00 00 01 00 00 00 | 00 00 00 00 |"
     " 01 00 00 00 | 00 00 00 00 03 00 00 00 | 01 00 01 | 00 00 00 00 | 00 00 00 00",
     "Deserialization Error, Invalid enum discriminator 3"},
    {"capabilities with stream kind 4",
     "2b 00 00 00 | 04 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 00 00 00 00 01 00 00 00 | 01 00 00 00 04 00 00 00 |"
     " 00 00 00 00 | 01 00 01 | 00 00 00 00 | 00 00 00 00",
     "Deserialization Error, Invalid enum discriminator 4"},
    {"capabilities with video container 2",
     "2b 00 00 00 | 04 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 00 00 00 00 01 00 00 00 | 00 00 00 00 |"
     " 00 00 00 00 | 01 00 01 | 00 00 00 00 | 01 00 00 00 02 00 00 00",
     "Deserialization Error, Invalid enum discriminator 2"},
    {"empty stream offer", "04 00 00 00 | 15 | 00 00 00 00", "consumed 33"},
    {"stream offer with a hostile count", "04 00 00 00 | 15 | 00 28 6b ee | 00 00", "Deserialization Error, 95999999998 more bytes expected"},
    {"28 bytes", "00 00 00 00", "Deserialization Error, 1 more bytes expected"},
};

// One datagram of every branch, for round trips and as fuzzing seeds. The
// values borrow static storage.
inline std::vector<models::zephane::MediaDatagram> media_samples() {
  using namespace models::zephane;
  // All four samples use this array, and it must outlive the call because the returned values
  // still refer to it. Its 7 bytes and the two 16-byte masks make the video branch 37 + 7 + 32 =
  // 76 bytes and its datagram 24 + 5 + 76 = 105.
  static const std::uint8_t data[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  // The second rectangle has negative coordinates, so a round trip also covers the sign.
  static const Rect masks[] = {{1, 2, 3, 4}, {-5, -6, 7, 8}};
  return {
      {kFromPeer, {VideoFrame{data, 5000, FrameKind::Key, 3, {0, 0, 1920, 1080}, masks}}},
      {kFromPeer, {PointerFrame{data, 10, -20, {1, 2}, {3, 4}, true, {32, 32}, 3}}},
      {kFromPeer, {AudioFrame{data, AudioKind::Opus, 4}}},
      {kFromPeer, {ChunkPart{0xBEEF, 1, 2, data}}},
  };
}

// One sample carries two data bytes and encodes to 38 bytes; the other has no data and encodes to
// the 36-byte minimum.
inline std::vector<models::zephane::ArbitraryDatagram> arbitrary_samples() {
  using namespace models::zephane;
  static const std::uint8_t data[] = {'h', 'i'};
  return {
      {kFromPeer, ChunkPart{7, 0, 1, data}, ArbitraryContext::Request},
      {kFromPeer, ChunkPart{8, 0, 1, {}}, ArbitraryContext::Standalone},
  };
}

inline std::vector<models::zephane::InputDatagram> input_samples() {
  using namespace models::zephane;
  // Two elements, so that a round trip covers the step from one array element to the next; the
  // second also has negative coordinates.
  static const TouchAbsolute touches[] = {
      {{1, 2, PointerFlags{PointerFlags::NEW | PointerFlags::IN_CONTACT}, 100, 200}, TouchMask{0x7}, 90, 190, 110, 210, 45, 512},
      {{2, 2, PointerFlags{PointerFlags::UP}, -1, -2}, TouchMask{0}, 0, 0, 0, 0, 0, 0},
  };
  const TouchPenPointerInfo pen_pointer{9, 10, PointerFlags{PointerFlags::IN_RANGE}, 300, 400};
  std::vector<InputDatagram> out;
  // Naming the element type lets each braced branch become an InputEvent. The logical input's two
  // characters take 2 + 3 bytes in UTF-8, and its length counts bytes, so that datagram is 24 + 1
  // + 5 + 4 + 5 = 39 bytes.
  for (InputEvent event : std::initializer_list<InputEvent>{
           {GamepadReport{GamepadButtons{GamepadButtons::A | GamepadButtons::DPAD_UP}, 255, 0, -32768, 32767, 1, -1, 2}},
           {GamepadRumble{1, 1000, 65535}},
           {MouseAbsolute{100, 200}},
           {MouseRelative{-3, 4}},
           {MouseClick{MouseButtonAction::ButtonUp, MouseButton::X2}},
           {MouseScroll{ScrollAxis::Horizontal, -120}},
           {KeyboardInput{KeyAction::KeyUp, VirtualKey::DeadCharProcessed}},
           {LogicalInput{"ß漢"}},
           {TouchesAbsolute{touches}},
           {PenAbsolute{pen_pointer, PenFlags{PenFlags::ERASER}, PenMask{0xF}, 1024, 90, -45, 45}},
           {ViewportResize{1280, 720}},
           {SetClipboardText{"copied"}},
       }) {
    // The 3 fills the byte between the header and the union, which is 01 in the wire cases.
    out.push_back({kFromPeer, 3, event});
  }
  return out;
}

// The list below is kept by hand: a branch added to the union without an entry here is left out of
// whatever runs over these samples, and nothing in this function reports it.
inline std::vector<models::zephane::LogicDatagram> logic_samples() {
  using namespace models::zephane;
  // Static like the codecs below, whose first element goes on referring to these bytes.
  static const std::uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F};
  // The codecs vary in size, 24 + 7 + 4 = 35 bytes for the first and 24 + 6 = 30 for the second,
  // which has an empty byte array. The stream offer holding both has a branch of 4 + 35 + 30 = 69
  // bytes.
  static const std::vector<VideoCodec> codecs{{"1080p60", 1920, 1080, 60, sps, VideoCodecKind::High},
                                              {"720p30", 1280, 720, 30, {}, VideoCodecKind::H265}};
  // This array and the next two fill the capabilities sample. That branch takes 39 bytes with its
  // arrays empty, so it comes to 39 + 2 x 4 + 2 x 8 + 1 x 4 = 67 here.
  static const StreamKind kinds[] = {StreamKind::Desktop, StreamKind::Byofb};
  static const AudioConfig audio[] = {{AudioCodec::Opus, Container::WebM}, {AudioCodec::Aac, Container::IsoBMFF}};
  static const VideoContainer containers[] = {VideoContainer::IsoBMFF};
  std::vector<LogicDatagram> out;
  for (LogicBody body : std::initializer_list<LogicBody>{
           {DeviceInfo{DeviceType::Phone, "pixel", Platform::Android, "14", "Pixel 8", "agent/1.0", "id-1", true}},
           {CodecPackRequest{}},
           {CodecPack{codecs}},
           {Capabilities{1, 2, StreamKind::Desktop, {AudioCodec::Opus, Container::Raw}, kinds, audio, true, false, true,
                         VideoContainer::Raw, containers}},
           {ErrorResponse{StreamError::NoAvailableEncoder}},
           {StreamRequest{InputPermission{InputPermission::ALL}, 1920, 1080, 60}},
           {LeaveStream{1}},
           {ReservedStreamId{2}},
           {ForceSegmentRequest{3}},
           {BitrateChangeRequest{4, 8'000'000}},
           {JoinStream{5}},
           {PauseStream{6}},
           {StreamRequestRejected{"not now"}},
           {ReservedStreamValue{7, 70}},
           {ReservedStreamSecondValue{8, 80}},
           {StreamAnnouncement{9, StreamKind::AppIsolated, InputPermission{0x30}, 1.0f, {AudioCodec::Opus, Container::Raw},
                               {codecs[0], VideoContainer::IsoBMFF}}},
           {RequestStreamAnnouncements{}},
           {PingRequest{}},
           {PingResponse{}},
           {StreamOffer{codecs}},
           {StreamResponse{codecs[1], codecs}},
       }) {
    out.push_back({kFromPeer, body});
  }
  return out;
}

}  // namespace cases
