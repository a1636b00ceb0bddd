#pragma once

#include <tuple>

#include "zp/describe.hpp"

// How schema types describe themselves to the codec. Records, enumerations
// and flag sets use the shared descriptions (zp/describe.hpp); a union is a
// struct whose one member `value` is a std::variant with jorvo::Unknown first,
// declared with JORVO_UNION and its wire tags.

namespace jorvo {

// How a type is measured, written and read; specialised in codec.hpp.
template <class T>
struct Codec;

using zp::Enumeration;
using zp::EnumEntry;
using zp::FlagEntry;
using zp::FlagSet;
using zp::Record;
using zp::VariantWrapper;
using zp::enum_name;
using zp::kEnumTable;
using zp::try_from;

template <class T>
concept Union = VariantWrapper<T> && requires { T::jorvo_tags; };

// The variant a reader produces for a union tag it does not know.
struct Unknown {
  static constexpr std::string_view zp_name = "Unknown";
  static constexpr auto zp_fields() { return std::tuple<>{}; }
};

}  // namespace jorvo
