/*
 * Turns read and write errors into one-line texts. Both overloads visit the variant, pick the text
 * by the type of the cause and put a prefix in front that tells reading from writing. The tests
 * compare these texts word for word, so a changed wording must be changed there too.
 */
#include "jorvo/error.hpp"

#include <string>
#include <type_traits>

namespace jorvo {

std::string to_string(const DeserializationError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        const std::string prefix = "Deserialization Error, ";
        if constexpr (std::is_same_v<E, MissingBytes>) {
          return prefix + std::to_string(e.count) + " more bytes expected";
        } else if constexpr (std::is_same_v<E, CorruptFrame>) {
          return prefix + "corrupt frame data";
        } else if constexpr (std::is_same_v<E, InvalidUtf8>) {
          // This inner call takes the Utf8Error overload that error.hpp brings in from zp.
          return prefix + "Utf-8 encoding error: " + to_string(e.error);
        } else if constexpr (std::is_same_v<E, InvalidEnumValue>) {
          return prefix + "Invalid enum discriminator " + std::to_string(e.value);
        } else {
          // The last branch tests no type and stands for DuplicateField; a cause added to the
          // variant without its own branch would get this text.
          return prefix + "duplicate message field encountered";
        }
      },
      error.kind);
}

std::string to_string(const SerializationError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        const std::string prefix = "Serialization Error, ";
        if constexpr (std::is_same_v<E, IoError>) {
          return prefix + "IO Error: " + e.code.message();
        } else if constexpr (std::is_same_v<E, LengthTooLarge>) {
          return prefix + "length value does not fit within 32 bits";
        } else {
          // Reached for UnknownUnion, again by elimination.
          return prefix + "cannot write unknown union value";
        }
      },
      error.kind);
}

}  // namespace jorvo
