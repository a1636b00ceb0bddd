#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "jorvo/bytes.hpp"
#include "jorvo/reader.hpp"
#include "jorvo/traits.hpp"

namespace jorvo {

enum class SliceForm { Raw, Cooked };

// The value of an array of fixed-size elements.
//
// Read from the wire it stays in the received bytes: Raw (enumeration
// elements, decoded on access) or Cooked (bytes and records). Each element is
// decoded from its own bytes with memcpy-based loads, as received bytes have
// no alignment. Built for sending it is Cooked over the caller's elements.
// Enumeration elements were checked when the array was read, so access never fails.
template <class T>
class SliceWrapper {
 public:
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const SliceWrapper* s, std::size_t i) : s_(s), i_(i) {}
    T operator*() const { return s_->element(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const SliceWrapper* s_ = nullptr;
    std::size_t i_ = 0;
  };

  static constexpr std::uint64_t element_size() { return Codec<T>::min_size; }

  SliceWrapper() = default;
  // Cooked over elements the caller keeps alive while the value is in use.
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, T>
  SliceWrapper(const R& elements) : elements_(std::ranges::data(elements), std::ranges::size(elements)) {}

  // Received elements: n x element_size() bytes.
  static SliceWrapper from_wire(SliceForm form, Bytes wire) {
    SliceWrapper s;
    s.form_ = form;
    s.wire_ = wire;
    s.from_wire_ = true;
    return s;
  }

  SliceForm form() const { return form_; }
  bool from_wire() const { return from_wire_; }
  // The elements' encoding as received (only for a value read from the wire).
  Bytes wire_bytes() const { return wire_; }
  // Elements built for sending (empty for a value read from the wire).
  std::span<const T> elements() const { return elements_; }

  std::size_t size() const { return from_wire_ ? wire_.size() / element_size() : elements_.size(); }
  bool empty() const { return size() == 0; }

  std::optional<T> get(std::size_t i) const {
    if (i >= size()) return std::nullopt;
    return element(i);
  }
  // Precondition: i < size().
  T operator[](std::size_t i) const { return element(i); }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  template <class F>
  auto map(F&& f) const {
    std::vector<std::invoke_result_t<F&, T>> out;
    out.reserve(size());
    for (T v : *this) out.push_back(f(v));
    return out;
  }

 private:
  T element(std::size_t i) const {
    if (!from_wire_) return elements_[i];
    Reader r(wire_.subspan(i * element_size(), element_size()));
    T v{};
    (void)Codec<T>::read(r, v).ok();
    return v;
  }

  SliceForm form_ = SliceForm::Cooked;
  bool from_wire_ = false;
  Bytes wire_;
  std::span<const T> elements_;
};

template <class T>
void zp_debug(std::string& out, const SliceWrapper<T>& s) {
  const bool raw = s.form() == SliceForm::Raw;
  out += raw ? "Raw([" : "Cooked([";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (raw) {
    for (std::uint8_t b : s.wire_bytes()) {
      sep();
      out += std::to_string(b);
    }
  } else {
    for (T v : s) {
      sep();
      zp::debug_write(out, v);
    }
  }
  out += "])";
}

}  // namespace jorvo
