// Decoded input events become the runtime's owned RemoteInput.
#include <gtest/gtest.h>

#include "support/peer_cases.hpp"
#include "zp/debug.hpp"
#include "zp/types/remote_input.hpp"

using namespace zp;

// Each sample is encoded, decoded and converted in turn, so a kind missing from the samples goes
// unchecked here. The ASSERT lines stop the test before an empty result is dereferenced.
TEST(RemoteInput, EveryKindIsCopiedUnderItsTag) {
  for (const auto& sample : cases::input_samples()) {
    // Decode from a buffer that is gone before the copy is used.
    auto bytes = std::make_unique<jorvo::Buffer>(cases::encode(sample));
    auto decoded = models::zephane::InputDatagram::deserialize(*bytes);
    ASSERT_TRUE(decoded.ok());
    // Rendered while the buffer still exists, since the decoded event may refer to its bytes.
    const std::string wire_form = debug_string(decoded->value.event);
    auto input = to_remote_input(decoded->value.event);
    bytes.reset();
    ASSERT_TRUE(input.has_value());
    // The tag has to equal the index of the sample's wire variant, so the order of both must
    // change together.
    EXPECT_EQ(input->tag(), sample.event.value.index());
    if (std::holds_alternative<remote_input::TouchesAbsolute>(input->value)) {
      const auto& touches = std::get<remote_input::TouchesAbsolute>(input->value).touches;
      ASSERT_EQ(touches.size(), 2u);
      EXPECT_EQ(touches[0].pressure, 512u);
      EXPECT_EQ(touches[1].pointer_info.y, -2);
    } else {
      // Same names and fields as the wire event.
      EXPECT_EQ(debug_string(*input), wire_form);
    }
  }
}

TEST(RemoteInput, UnknownKindIsDropped) {
  EXPECT_FALSE(to_remote_input(models::zephane::InputEvent{}).has_value());
}

TEST(RemoteInput, KeyIsHeldInOneByte) {
  const auto input = to_remote_input({models::zephane::KeyboardInput{models::zephane::KeyAction::KeyDown,
                                                                     models::zephane::VirtualKey::UP}});
  ASSERT_TRUE(input.has_value());
  // sizeof does not evaluate its operand; only the type of the field is measured.
  EXPECT_EQ(sizeof(std::get<remote_input::KeyboardInput>(input->value).keycode), 1u);
  // The narrowed key must still print by name.
  EXPECT_EQ(debug_string(*input), "KeyboardInput { action: KeyDown, keycode: UP }");
}
