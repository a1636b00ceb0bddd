#pragma once

// Wire cases shared by the table tests and the fuzzers' seed corpus.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "jorvo/jorvo.hpp"

namespace cases {

struct WireCase {
  std::string_view name;
  std::string_view hex;      // "|" and spaces only for reading
  std::string_view outcome;  // "consumed N" or the error's display text
};

// What reading T from bytes gives, in the form WireCase::outcome states it.
template <class T>
std::string outcome(std::span<const std::uint8_t> bytes) {
  auto r = T::deserialize(bytes);
  return r.ok() ? "consumed " + std::to_string(r->consumed) : jorvo::to_string(r.error());
}

template <class T>
jorvo::Buffer encode(const T& value) {
  jorvo::Buffer out;
  (void)value.serialize_into(out);
  return out;
}

}  // namespace cases
