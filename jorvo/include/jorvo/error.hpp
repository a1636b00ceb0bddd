/*
 * Carries read and write failures as values that callers pass up. Each cause is a small struct,
 * and DeserializationError and SerializationError each hold one cause in a variant. Status wraps
 * such an error, or nothing when the step succeeded. JORVO_TRY returns a failing Status from the
 * enclosing function, so the first error ends the work and to_string can later turn it into text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "zp/utf8.hpp"

namespace jorvo {

using zp::Utf8Error;
using zp::to_string;

struct MissingBytes {
  // The shortfall, not the size asked for: needing 8 bytes with 3 left gives 5.
  std::uint64_t count = 0;
  bool operator==(const MissingBytes&) const = default;
};
struct CorruptFrame {
  bool operator==(const CorruptFrame&) const = default;
};
struct InvalidUtf8 {
  Utf8Error error;
  bool operator==(const InvalidUtf8&) const = default;
};
struct InvalidEnumValue {
  // Signed 64 bits hold both a negative value and a full u32, so 0xFFFFFFFF is reported as
  // 4294967295 and not as -1.
  std::int64_t value = 0;
  bool operator==(const InvalidEnumValue&) const = default;
};
struct DuplicateField {
  bool operator==(const DuplicateField&) const = default;
};

struct DeserializationError {
  std::variant<MissingBytes, CorruptFrame, InvalidUtf8, InvalidEnumValue, DuplicateField> kind;
  bool operator==(const DeserializationError&) const = default;
};
std::string to_string(const DeserializationError& error);

// Output failures carry the system's error code; writers into a byte buffer never fail this way.
struct IoError {
  std::error_code code;
  bool operator==(const IoError&) const = default;
};
struct LengthTooLarge {
  bool operator==(const LengthTooLarge&) const = default;
};
struct UnknownUnion {
  bool operator==(const UnknownUnion&) const = default;
};

struct SerializationError {
  std::variant<IoError, LengthTooLarge, UnknownUnion> kind;
  bool operator==(const SerializationError&) const = default;
};
std::string to_string(const SerializationError& error);

// Outcome of one read or write step: nothing, or the error that ended it.
template <class E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(E error) : error_(std::move(error)) {}
  // Lets a step return a bare cause, as Reader::need does with MissingBytes, without naming the
  // error type around it.
  template <class K>
    requires std::is_constructible_v<decltype(E::kind), K&&>
  Status(K&& kind) : error_(E{std::forward<K>(kind)}) {}

  bool ok() const { return !error_.has_value(); }
  // Only after ok() returned false: with no error stored, the dereference is undefined.
  const E& error() const { return *error_; }
  // Has the same precondition as error(). The optional stays engaged after the move, so ok() still
  // returns false.
  E take() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using ReadStatus = Status<DeserializationError>;
using WriteStatus = Status<SerializationError>;

}  // namespace jorvo

// Returns from the enclosing function when a step fails.
#define JORVO_TRY(expr)                                  \
  do {                                                   \
    if (auto jorvo_status_ = (expr); !jorvo_status_.ok()) \
      return jorvo_status_;                              \
  } while (0)
