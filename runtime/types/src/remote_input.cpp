#include "zp/types/remote_input.hpp"

#include <type_traits>

namespace zp {

std::optional<RemoteInput> to_remote_input(const models::zephane::InputEvent& event) {
  namespace wire = models::zephane;
  return std::visit(
      [](const auto& e) -> std::optional<RemoteInput> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, jorvo::Unknown>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, wire::LogicalInput>) {
          return RemoteInput{remote_input::LogicalInput{std::string(e.input_string)}};
        } else if constexpr (std::is_same_v<E, wire::SetClipboardText>) {
          return RemoteInput{remote_input::SetClipboardText{std::string(e.text)}};
        } else if constexpr (std::is_same_v<E, wire::TouchesAbsolute>) {
          return RemoteInput{remote_input::TouchesAbsolute{e.touches.to_vector()}};
        } else {
          return RemoteInput{e};  // plain values, copied as they are
        }
      },
      event.value);
}

}  // namespace zp
