#pragma once

// What every reader must hold on any input: it never reads past the data
// (AddressSanitizer watches), consumes no more than it was given, and what it
// read writes back to the size it states and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jorvo/jorvo.hpp"

template <class T>
void check_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto r = T::deserialize(bytes);
  if (!r.ok()) {
    (void)jorvo::to_string(r.error());
    return;
  }
  if (r->consumed > size) std::abort();
  (void)zp::debug_string(r->value);

  jorvo::Buffer out;
  auto w = r->value.serialize_into(out);
  if (!w.ok()) return;  // an Unknown branch cannot be written
  if (w.value() != out.size() || w.value() != r->value.serialized_size()) std::abort();
  auto again = T::deserialize(out);
  if (!again.ok() || again->consumed != out.size()) std::abort();
  jorvo::Buffer out2;
  if (!again->value.serialize_into(out2).ok() || out2 != out) std::abort();
}
