#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

// How schema types describe themselves to the codec and to the debug printer.
//
// A record lists its fields in wire order with JORVO_RECORD (or, for types
// that are only printed, JORVO_DEBUG_RECORD / JORVO_DEBUG_TUPLE). A union is a
// struct whose one member `value` is a std::variant with jorvo::Unknown first,
// declared with JORVO_UNION and its wire tags. Enumerations and flag sets are
// declared with JORVO_ENUM and JORVO_FLAGS from an X-macro list.

namespace jorvo {

// How a type is measured, written and read; specialised in codec.hpp.
template <class T>
struct Codec;

// Appends the diagnostic form of a value; defined in debug.hpp.
template <class T>
void debug_write(std::string& out, const T& value);

template <class T, class M>
struct Field {
  using type = M;
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  T::jorvo_fields();
  T::jorvo_name;
};

// A std::variant wrapper printed as the alternative it holds.
template <class T>
concept VariantWrapper = requires(const T& t) {
  T::jorvo_variant;
  t.value.index();
};

template <class T>
concept Union = VariantWrapper<T> && requires { T::jorvo_tags; };

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T e) { jorvo_enum_table(e); };

struct FlagEntry {
  std::uint32_t bits;
  std::string_view name;
};

template <class T>
concept FlagSet = requires(T f) {
  jorvo_flag_table(f);
  jorvo_flag_zero_name(f);
  { f.bits } -> std::convertible_to<std::uint32_t>;
};

// The variant a reader produces for a union tag it does not know.
struct Unknown {
  static constexpr std::string_view jorvo_name = "Unknown";
  static constexpr auto jorvo_fields() { return std::tuple<>{}; }
};

template <Enumeration E>
inline constexpr auto kEnumTable = jorvo_enum_table(E{});

// True when the values run 0, 1, 2, ... in table order, so a lookup is an index.
template <Enumeration E>
inline constexpr bool kDenseEnum = [] {
  std::uint32_t i = 0;
  for (const auto& entry : kEnumTable<E>) {
    if (static_cast<std::uint32_t>(entry.value) != i++) return false;
  }
  return true;
}();

// The declared value with this number, if any.
template <Enumeration E>
constexpr std::optional<E> try_from(std::uint32_t value) {
  if constexpr (kDenseEnum<E>) {
    if (value < kEnumTable<E>.size()) return kEnumTable<E>[value].value;
  } else {
    for (const auto& entry : kEnumTable<E>) {
      if (static_cast<std::uint32_t>(entry.value) == value) return entry.value;
    }
  }
  return std::nullopt;
}

template <Enumeration E>
constexpr std::optional<std::string_view> enum_name(E value) {
  for (const auto& entry : kEnumTable<E>) {
    if (entry.value == value) return entry.name;
  }
  return std::nullopt;
}

}  // namespace jorvo

#define JORVO_FIELD(name) ::jorvo::field(#name, &jorvo_self::name)

// A record printed under another name than its type's.
#define JORVO_DEBUG_RECORD_AS(Type, Name, ...)          \
  using jorvo_self = Type;                              \
  static constexpr std::string_view jorvo_name = Name;  \
  static constexpr auto jorvo_fields() { return std::make_tuple(__VA_ARGS__); }

#define JORVO_DEBUG_RECORD(Type, ...) JORVO_DEBUG_RECORD_AS(Type, #Type, __VA_ARGS__)

// Printed as Name(a, b) instead of Name { a: .., b: .. }.
#define JORVO_DEBUG_TUPLE(Type, ...)  \
  JORVO_DEBUG_RECORD(Type, __VA_ARGS__) \
  static constexpr bool jorvo_tuple = true;

#define JORVO_DEBUG_VARIANT() static constexpr bool jorvo_variant = true;

#define JORVO_ENUM_VALUE_(name, number) name = number,
#define JORVO_ENUM_ENTRY_(name, number) ::jorvo::EnumEntry<jorvo_enum_>{jorvo_enum_::name, #name},

// enum class Type : Underlying, with its value names for try_from and printing.
#define JORVO_ENUM(Type, Underlying, LIST)                  \
  enum class Type : Underlying { LIST(JORVO_ENUM_VALUE_) }; \
  constexpr auto jorvo_enum_table(Type) {                   \
    using jorvo_enum_ = Type;                               \
    return std::array{LIST(JORVO_ENUM_ENTRY_)};             \
  }

#define JORVO_FLAG_CONST_(name, bits) static constexpr std::uint32_t name = bits;
#define JORVO_FLAG_ENTRY_(name, bits) ::jorvo::FlagEntry{bits, #name},

// A u32 flag set; every bit pattern is kept, named or not.
#define JORVO_FLAGS(Type, ZERO_NAME, LIST)                                             \
  struct Type {                                                                        \
    std::uint32_t bits = 0;                                                            \
    LIST(JORVO_FLAG_CONST_)                                                            \
    constexpr bool contains(std::uint32_t other) const { return (bits & other) == other; } \
    constexpr bool operator==(const Type&) const = default;                            \
  };                                                                                   \
  constexpr auto jorvo_flag_table(Type) { return std::array{LIST(JORVO_FLAG_ENTRY_)}; } \
  constexpr std::string_view jorvo_flag_zero_name(Type) { return ZERO_NAME; }
