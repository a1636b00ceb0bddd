#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

// How a type describes itself, once, to everything that walks its fields:
// the debug printer here and the serialization format's codec.
//
// A record lists its fields in order (ZP_DEBUG_RECORD, or the serialization
// format's JORVO_RECORD, which also gives the wire order). A std::variant
// wrapper (member `value`) declares ZP_DEBUG_VARIANT. Enumerations and flag
// sets are declared with ZP_ENUM and ZP_FLAGS from an X-macro list.

namespace zp {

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
  T::zp_fields();
  T::zp_name;
};

// A std::variant wrapper printed as the alternative it holds.
template <class T>
concept VariantWrapper = requires(const T& t) {
  T::zp_variant;
  t.value.index();
};

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T e) { zp_enum_table(e); };

struct FlagEntry {
  std::uint32_t bits;
  std::string_view name;
};

template <class T>
concept FlagSet = requires(T f) {
  zp_flag_table(f);
  zp_flag_zero_name(f);
  { f.bits } -> std::convertible_to<std::uint32_t>;
};

template <Enumeration E>
inline constexpr auto kEnumTable = zp_enum_table(E{});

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

}  // namespace zp

#define ZP_FIELD(name) ::zp::field(#name, &zp_self::name)

// A record printed under another name than its type's.
#define ZP_DEBUG_RECORD_AS(Type, Name, ...)          \
  using zp_self = Type;                              \
  static constexpr std::string_view zp_name = Name;  \
  static constexpr auto zp_fields() { return std::make_tuple(__VA_ARGS__); }

#define ZP_DEBUG_RECORD(Type, ...) ZP_DEBUG_RECORD_AS(Type, #Type, __VA_ARGS__)

// Printed as Name(a, b) instead of Name { a: .., b: .. }.
#define ZP_DEBUG_TUPLE(Type, ...)  \
  ZP_DEBUG_RECORD(Type, __VA_ARGS__) \
  static constexpr bool zp_tuple = true;

#define ZP_DEBUG_VARIANT() static constexpr bool zp_variant = true;

#define ZP_ENUM_VALUE_(name, number) name = number,
#define ZP_ENUM_ENTRY_(name, number) ::zp::EnumEntry<zp_enum_>{zp_enum_::name, #name},

// enum class Type : Underlying, with its value names for try_from and printing.
#define ZP_ENUM(Type, Underlying, LIST)                  \
  enum class Type : Underlying { LIST(ZP_ENUM_VALUE_) }; \
  constexpr auto zp_enum_table(Type) {                   \
    using zp_enum_ = Type;                               \
    return std::array{LIST(ZP_ENUM_ENTRY_)};             \
  }

#define ZP_FLAG_CONST_(name, bits) static constexpr std::uint32_t name = bits;
#define ZP_FLAG_ENTRY_(name, bits) ::zp::FlagEntry{bits, #name},

// A u32 flag set; every bit pattern is kept, named or not.
#define ZP_FLAGS(Type, ZERO_NAME, LIST)                                                    \
  struct Type {                                                                            \
    std::uint32_t bits = 0;                                                                \
    LIST(ZP_FLAG_CONST_)                                                                   \
    constexpr bool contains(std::uint32_t other) const { return (bits & other) == other; } \
    constexpr bool operator==(const Type&) const = default;                                \
  };                                                                                       \
  constexpr auto zp_flag_table(Type) { return std::array{LIST(ZP_FLAG_ENTRY_)}; }          \
  constexpr std::string_view zp_flag_zero_name(Type) { return ZERO_NAME; }
