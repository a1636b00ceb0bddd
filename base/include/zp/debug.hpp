/*
 * Renders values as text by appending to a caller's string. debug_write picks one form per type at
 * compile time and calls itself again for whatever the value contains, so nested data needs no
 * extra code. The tuple, record and list helpers add the punctuation and hand each element back to
 * debug_write. Output is only appended, so several calls can build one line; debug_string wraps
 * this for callers that want a fresh string.
 */
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "zp/flags.hpp"
#include "zp/describe.hpp"

// The diagnostic (debug) form of values, as log lines show them:
//   unit variant           Name
//   tuple variant          Name(a, b)
//   record                 Name { f: v, g: w }
//   optional               None / Some(x)
//   enumeration            its value's name
//   flag set               A | B | 0x800
//   text                   "quoted"
//   list                   [a, b]
// A type prints itself differently by declaring zp_debug(std::string&, const T&)
// in its own namespace.

namespace zp {

void debug_float(std::string& out, double value);
void debug_quoted(std::string& out, std::string_view text);

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;
// A std::array has a tuple_size but is also a range, so it is excluded here and prints as [a, b],
// while a std::pair prints as (a, b).
template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !std::ranges::range<T>;

template <class Tuple>
void debug_elements(std::string& out, const Tuple& t) {
  std::apply(
      [&](const auto&... v) {
        // The comma fold runs left to right, so the flag is cleared before the second element. For
        // 1 and 2 it appends "", 1, ", ", 2.
        bool first = true;
        ((out += first ? "" : ", ", first = false, debug_write(out, v)), ...);
      },
      t);
}

// Iterates through a const reference, so the range must be iterable when const. An empty one gives
// [].
template <class Range>
void debug_list(std::string& out, const Range& range) {
  out += '[';
  bool first = true;
  for (const auto& v : range) {
    if (!first) out += ", ";
    first = false;
    debug_write(out, v);
  }
  out += ']';
}
}  // namespace detail

// Holds a reference, so it must not outlive the value it names. debug_write builds these inside
// the debug_record call that consumes them.
template <class T>
struct Named {
  std::string_view name;
  const T& value;
};
template <class T>
Named<T> named(std::string_view name, const T& value) {
  return {name, value};
}

// Name(a, b); Name alone without values.
template <class... A>
void debug_tuple(std::string& out, std::string_view name, const A&... values) {
  out += name;
  if constexpr (sizeof...(A) > 0) {
    out += '(';
    // std::tie makes a tuple of references, so the values are not copied.
    detail::debug_elements(out, std::tie(values...));
    out += ')';
  }
}

// Name { f: v, g: w }; Name alone without fields.
template <class... T>
void debug_record(std::string& out, std::string_view name, const Named<T>&... fields) {
  out += name;
  if constexpr (sizeof...(T) > 0) {
    out += " { ";
    bool first = true;
    ((out += first ? "" : ", ", first = false, out += fields.name, out += ": ", debug_write(out, fields.value)), ...);
    out += " }";
  }
}

// The first matching branch wins, so order matters: a type's own zp_debug overrides everything,
// bool precedes the integers it also counts as, and text precedes ranges because a std::string is
// both.
template <class T>
void debug_write(std::string& out, const T& value) {
  if constexpr (requires { zp_debug(out, value); }) {
    zp_debug(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    // A 64-bit integer needs at most 20 characters, sign included, and to_chars adds no
    // terminator, hence the append up to end.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
  } else if constexpr (std::floating_point<T>) {
    debug_float(out, value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    debug_quoted(out, value);
  } else if constexpr (Enumeration<T>) {
    if (auto name = enum_name(value)) {
      out += *name;
    } else {
      // A value without a name prints as its underlying number.
      debug_write(out, static_cast<std::underlying_type_t<T>>(value));
    }
  } else if constexpr (FlagSet<T>) {
    out += flags_text(value);
  } else if constexpr (VariantWrapper<T>) {
    std::visit([&](const auto& v) { debug_write(out, v); }, value.value);
  } else if constexpr (Record<T>) {
    std::apply(
        [&](const auto&... f) {
          if constexpr (requires { T::zp_tuple; }) {
            debug_tuple(out, T::zp_name, value.*(f.member)...);
          } else {
            debug_record(out, T::zp_name, named(f.name, value.*(f.member))...);
          }
        },
        T::zp_fields());
  } else if constexpr (detail::kIsOptional<T>) {
    if (value) {
      // Going through debug_tuple keeps nesting visible: an engaged optional holding an empty one
      // prints Some(None).
      debug_tuple(out, "Some", *value);
    } else {
      out += "None";
    }
  } else if constexpr (detail::kIsVariant<T>) {
    std::visit([&](const auto& v) { debug_write(out, v); }, value);
  } else if constexpr (detail::TupleLike<T>) {
    out += '(';
    detail::debug_elements(out, value);
    out += ')';
  } else if constexpr (std::same_as<T, std::span<const std::uint8_t>>) {
    // A byte array is a Cooked view of bytes.
    out += "Cooked(";
    // Bytes take the integer branch, so 1 and 255 give Cooked([1, 255]).
    detail::debug_list(out, value);
    out += ')';
  } else if constexpr (std::ranges::input_range<T>) {
    detail::debug_list(out, value);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated.
    static_assert(sizeof(T) == 0, "no diagnostic form for this type");
  }
}

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  debug_write(out, value);
  return out;
}

}  // namespace zp
