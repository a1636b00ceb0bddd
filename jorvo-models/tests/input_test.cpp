// Input datagrams and events.
#include <gtest/gtest.h>

#include <set>

#include "support/peer_cases.hpp"

using namespace models::zephane;
using cases::kFromPeer;

TEST(Input, WireCases) {
  // The table's hex starts after the header, which with_header puts in front. The case name is
  // streamed so that a failure tells which row broke.
  for (const auto& c : cases::kInputCases) {
    EXPECT_EQ(cases::outcome<InputDatagram>(cases::with_header(c.hex)), c.outcome) << c.name;
  }
}

// Samples must stay in branch order, because both the variant index and the wire tag are checked
// against the position in the list. Index 0 is the unknown event, hence i + 1.
TEST(Input, EveryEventRoundTrips) {
  const auto samples = cases::input_samples();
  ASSERT_EQ(samples.size(), 12u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const InputDatagram& d = samples[i];
    EXPECT_EQ(d.event.value.index(), i + 1);
    jorvo::Buffer out;
    auto w = d.serialize_into(out);
    ASSERT_TRUE(w.ok());
    // 25 is the 24-byte header plus the one-byte field before the event. The event's own size
    // already counts its 4-byte length and its tag, so the tag lands at offset 24 + 1 + 4 = 29.
    EXPECT_EQ(w.value(), 25 + d.event.serialized_size());
    EXPECT_EQ(out[29], i + 1) << "tag";
    auto r = InputDatagram::deserialize(out);
    ASSERT_TRUE(r.ok()) << jorvo::to_string(r.error());
    EXPECT_EQ(r->consumed, out.size());
    // Comparing bytes and then text catches a field that is lost in only one of the two forms.
    EXPECT_EQ(cases::encode(r->value), out);
    EXPECT_EQ(zp::debug_string(r->value), zp::debug_string(d));
  }
}

// Each event size starts from 5 bytes, a 4-byte length and a tag. Strings and arrays add a 4-byte
// count before their contents: "abc" gives 5 + 4 + 3 = 12, and three touches give 5 + 4 + 48 * 3 =
// 153.
TEST(Input, EventSizes) {
  const TouchAbsolute touches[3] = {};
  EXPECT_EQ(InputEvent{}.serialized_size(), 5u);
  EXPECT_EQ(InputEvent{GamepadReport{}}.serialized_size(), 20u);
  EXPECT_EQ(InputEvent{GamepadRumble{}}.serialized_size(), 10u);
  for (const InputEvent& e : {InputEvent{MouseAbsolute{}}, InputEvent{MouseRelative{}}, InputEvent{MouseClick{}},
                              InputEvent{MouseScroll{}}, InputEvent{KeyboardInput{}}, InputEvent{ViewportResize{}}}) {
    EXPECT_EQ(e.serialized_size(), 13u);
  }
  EXPECT_EQ(InputEvent{LogicalInput{"abc"}}.serialized_size(), 12u);
  EXPECT_EQ(InputEvent{SetClipboardText{"abcd"}}.serialized_size(), 13u);
  EXPECT_EQ(InputEvent{TouchesAbsolute{touches}}.serialized_size(), 9u + 48 * 3);
  EXPECT_EQ(InputEvent{PenAbsolute{}}.serialized_size(), 49u);
  EXPECT_EQ(cases::encode(InputDatagram{kFromPeer, 1, {PenAbsolute{}}}).size(), 74u);
  EXPECT_EQ(TouchAbsolute::min_serialized_size(), 48u);
  EXPECT_EQ(InputDatagram::min_serialized_size(), 30u);
}

TEST(Input, TouchesAreReadInPlace) {
  const TouchAbsolute touches[] = {{{1, 2, PointerFlags{0x5}, 3, 4}, TouchMask{0x1}, 5, 6, 7, 8, 9, 10},
                                   {{11, 12, PointerFlags{0}, -13, -14}, TouchMask{0}, 15, 16, 17, 18, 19, 20}};
  const auto bytes = cases::encode(InputDatagram{kFromPeer, 1, {TouchesAbsolute{touches}}});
  // The 30 bytes are the smallest input datagram, then come the 4-byte element count and two
  // 48-byte touches.
  ASSERT_EQ(bytes.size(), 30u + 4 + 96);
  auto r = InputDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  const auto& view = std::get<TouchesAbsolute>(r->value.event.value).touches;
  // Array views come in a Cooked and a Raw form. The touches are expected in the Cooked one, where
  // elements can be indexed and read field by field.
  EXPECT_EQ(view.form(), jorvo::SliceForm::Cooked);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1].pointer_info.x, -13);
  EXPECT_EQ(view[1].pressure, 20u);
  const auto owned = view.to_vector();
  EXPECT_EQ(owned[0].pointer_info.pointer_flags.bits, 0x5u);

  // One byte short of the second element; the union length still says 100.
  const std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  // The union length covers the count and both elements, 4 + 2 * 48 = 100, but only 99 of those
  // bytes are present.
  EXPECT_EQ(cases::outcome<InputDatagram>(short_bytes), "Deserialization Error, 1 more bytes expected");
  EXPECT_EQ(cases::outcome<TouchAbsolute>(std::vector<std::uint8_t>(47)), "Deserialization Error, 1 more bytes expected");
}

TEST(Input, EveryButtonBitIsKeptAndNamed) {
  const auto bytes = cases::with_header("01 | 0f 00 00 00 | 01 | ff ff ff ff | 10 20 | 01 00 02 00 03 00 04 00 | 05");
  auto r = InputDatagram::deserialize(bytes);
  ASSERT_TRUE(r.ok());
  const auto& pad = std::get<GamepadReport>(r->value.event.value);
  EXPECT_EQ(pad.buttons.bits, 0xFFFFFFFFu);
  // The fifteen named bits make up 0xF7FF. Bit 11 and the upper sixteen have no name, so they are
  // kept and printed as one hex remainder, 0xffff0800.
  EXPECT_EQ(zp::flags_text(pad.buttons),
            "DPAD_UP | DPAD_DOWN | DPAD_LEFT | DPAD_RIGHT | START | BACK | LEFT_STICK | RIGHT_STICK | LEFT_BUMPER | "
            "RIGHT_BUMPER | GUIDE | A | B | X | Y | 0xffff0800");
  EXPECT_EQ(pad.right_thumb_y, 4);
  EXPECT_EQ(pad.slot, 5);
}

TEST(Input, FlagSetTexts) {
  // A name that stands for several bits is printed beside the single ones when all its bits are
  // set. ALL is 0x3F, so it appears here although 0x7F has one bit more.
  EXPECT_EQ(zp::flags_text(InputPermission{0x7F}),
            "GAMEPAD_PORT1 | GAMEPAD_PORT2 | GAMEPAD_PORT3 | GAMEPAD_PORT4 | GAMEPAD | MOUSE | KEYBOARD | CLIPBOARD | ALL");
  EXPECT_EQ(zp::flags_text(InputPermission{0}), "NONE");
  EXPECT_EQ(zp::flags_text(InputPermission{0x30}), "MOUSE | KEYBOARD");
  EXPECT_EQ(InputPermission::ALL, 0x3Fu);
  EXPECT_EQ(zp::flags_text(GamepadButtons{0}), "NONE");
  // Zero prints as NONE for the sets above but as "(empty)" for this type, so the text for no
  // flags depends on the flag type.
  EXPECT_EQ(zp::flags_text(PointerFlags{0}), "(empty)");
  // 0x9 is 0x1 plus 0x8; only the first has a name, and the rest is shown in hex.
  EXPECT_EQ(zp::flags_text(PenFlags{0x9}), "BARREL | 0x8");
  EXPECT_EQ(zp::flags_text(PointerFlags{0x60001}), "NEW | UPDATE | UP");
}

TEST(Input, VirtualKeys) {
  // The values run from 0 to 172 without a gap, so a key's position in the table equals its value.
  // The set of names shows that no two keys share one, and 173 is the first value try_from must
  // refuse.
  const auto& table = jorvo::kEnumTable<VirtualKey>;
  ASSERT_EQ(table.size(), 173u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].value), i);
    names.insert(table[i].name);
  }
  EXPECT_EQ(names.size(), 173u);
  EXPECT_EQ(jorvo::enum_name(VirtualKey::UP), "UP");
  EXPECT_EQ(jorvo::try_from<VirtualKey>(24), VirtualKey::UP);
  EXPECT_EQ(jorvo::try_from<VirtualKey>(172), VirtualKey::DeadCharProcessed);
  EXPECT_EQ(jorvo::try_from<VirtualKey>(173), std::nullopt);
  EXPECT_EQ(jorvo::enum_name(VirtualKey::D0), "D0");
  EXPECT_EQ(jorvo::enum_name(VirtualKey::OemClear), "OemClear");
  EXPECT_EQ(sizeof(VirtualKey), 1u);
}

TEST(Input, DiagnosticForm) {
  EXPECT_EQ(zp::debug_string(InputEvent{KeyboardInput{KeyAction::KeyDown, VirtualKey::UP}}),
            "KeyboardInput { action: KeyDown, keycode: UP }");
  EXPECT_EQ(zp::debug_string(InputEvent{}), "Unknown");
}
