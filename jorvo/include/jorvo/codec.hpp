#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "jorvo/bytes.hpp"
#include "jorvo/copy.hpp"
#include "jorvo/date.hpp"
#include "jorvo/error.hpp"
#include "jorvo/guid.hpp"
#include "jorvo/reader.hpp"
#include "jorvo/result.hpp"
#include "jorvo/slice_wrapper.hpp"
#include "jorvo/traits.hpp"
#include "jorvo/utf8.hpp"

// Every Codec<T> offers:
//   min_size   bytes the smallest encoding takes (its width for fixed kinds)
//   fixed      whether every encoding is min_size bytes
//   size(v)    bytes v's encoding takes
//   write(out, v), read(reader, v)
// Records also offer read_fields, which skips the minimum-size check: a union
// reads its branch field by field, so a short branch reports what its first
// unreadable field misses.

// Sanitized trees are for running the tests, not for speed: there a flattened
// writer of one of the large unions came to hundreds of kilobytes of
// instrumented code in every unit that writes it, about a tenth of those
// trees' compile time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JORVO_FLATTEN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JORVO_FLATTEN
#endif
#endif
#ifndef JORVO_FLATTEN
#define JORVO_FLATTEN [[gnu::flatten]]
#endif

namespace jorvo {

// What the codecs write into: each field is copied straight to the buffer's
// end. Room for small fields is added 64 bytes at a time and the unused rest
// dropped by finish(); a longer byte array goes in whole. With the room
// reserved beforehand nothing reallocates, and a datagram costs one copy of its
// payload and a few stores (the buffer's growth leaves its bytes unset).
class Writer {
 public:
  static constexpr std::size_t kRoom = 64;

  explicit Writer(Buffer& out) : out_(out), end_(out.size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void push_back(std::uint8_t byte) { append(&byte, 1); }
  void append(const std::uint8_t* bytes, std::size_t n) {
    if (n > out_.size() - end_) {
      append_past_room(bytes, n);
      return;
    }
    if (n != 0) std::memcpy(out_.data() + end_, bytes, n);
    end_ += n;
  }
  // Leaves the buffer ending at the last byte written.
  void finish() { out_.resize(end_); }

 private:
  void append_past_room(const std::uint8_t* bytes, std::size_t n) {
    if (n > kRoom) {
      out_.resize(end_ + n);
      copy_bytes(out_.data() + end_, bytes, n);
    } else {
      out_.resize(out_.size() + kRoom);
      std::memcpy(out_.data() + end_, bytes, n);
    }
    end_ += n;
  }

  Buffer& out_;
  std::size_t end_;
};

template <class Int>
void append_le(Writer& out, Int value) {
  std::uint8_t tmp[sizeof(Int)];
  store_le(tmp, value);
  out.append(tmp, sizeof tmp);
}

inline void append_bytes(Writer& out, Bytes bytes) { out.append(bytes.data(), bytes.size()); }

template <std::uint64_t N>
struct FixedWidth {
  static constexpr std::uint64_t min_size = N;
  static constexpr bool fixed = true;
  template <class T>
  static std::uint64_t size(const T&) {
    return N;
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> : FixedWidth<sizeof(T)> {
  static WriteStatus write(Writer& out, T v) {
    append_le(out, v);
    return {};
  }
  static ReadStatus read(Reader& r, T& v) { return r.read_int(v); }
};

template <>
struct Codec<bool> : FixedWidth<1> {
  static WriteStatus write(Writer& out, bool v) {
    out.push_back(v ? 1 : 0);
    return {};
  }
  static ReadStatus read(Reader& r, bool& v) {
    std::uint8_t b = 0;
    JORVO_TRY(r.read_int(b));
    v = b != 0;
    return {};
  }
};

template <>
struct Codec<float> : FixedWidth<4> {
  static WriteStatus write(Writer& out, float v) {
    append_le(out, std::bit_cast<std::uint32_t>(v));
    return {};
  }
  static ReadStatus read(Reader& r, float& v) {
    std::uint32_t bits = 0;
    JORVO_TRY(r.read_int(bits));
    v = std::bit_cast<float>(bits);
    return {};
  }
};

template <>
struct Codec<Guid> : FixedWidth<16> {
  static WriteStatus write(Writer& out, const Guid& v) {
    append_bytes(out, v.bytes);
    return {};
  }
  static ReadStatus read(Reader& r, Guid& v) {
    JORVO_TRY(r.need(16));
    const Bytes b = r.take(16);
    std::copy(b.begin(), b.end(), v.bytes.begin());
    return {};
  }
};

template <>
struct Codec<Date> : FixedWidth<8> {
  static WriteStatus write(Writer& out, const Date& v) {
    append_le(out, v.value & Date::kTimeMask);
    return {};
  }
  static ReadStatus read(Reader& r, Date& v) { return r.read_int(v.value); }
};

template <Enumeration E>
struct Codec<E> : FixedWidth<4> {
  static constexpr bool checked = true;
  static WriteStatus write(Writer& out, E v) {
    append_le(out, static_cast<std::uint32_t>(v));
    return {};
  }
  static ReadStatus read(Reader& r, E& v) {
    std::uint32_t raw = 0;
    JORVO_TRY(r.read_int(raw));
    const auto value = try_from<E>(raw);
    if (!value) return InvalidEnumValue{raw};
    v = *value;
    return {};
  }
};

template <FlagSet F>
struct Codec<F> : FixedWidth<4> {
  static WriteStatus write(Writer& out, const F& v) {
    append_le(out, static_cast<std::uint32_t>(v.bits));
    return {};
  }
  static ReadStatus read(Reader& r, F& v) { return r.read_int(v.bits); }
};

// Whether reading an element can fail for more than missing bytes, so that an
// array of it has to be checked when it is read.
template <class T>
inline constexpr bool kChecked = requires { requires Codec<T>::checked; };

template <class T>
concept FixedSize = Codec<T>::fixed;

inline WriteStatus write_length(Writer& out, std::uint64_t n) {
  if (n > kMaxLength) return LengthTooLarge{};
  append_le(out, static_cast<std::uint32_t>(n));
  return {};
}

// u32 count, then count x element_size bytes taken whole.
inline ReadStatus read_counted(Reader& r, std::uint64_t element_size, Bytes& body) {
  std::uint32_t count = 0;
  JORVO_TRY(r.read_int(count));
  const std::uint64_t n = std::uint64_t{count} * element_size;
  JORVO_TRY(r.need(n));
  body = r.take(n);
  return {};
}

template <>
struct Codec<Bytes> {
  static constexpr std::uint64_t min_size = 4;
  static constexpr bool fixed = false;
  static std::uint64_t size(Bytes v) { return 4 + std::uint64_t{v.size()}; }
  static WriteStatus write(Writer& out, Bytes v) {
    JORVO_TRY(write_length(out, v.size()));
    append_bytes(out, v);
    return {};
  }
  static ReadStatus read(Reader& r, Bytes& v) { return read_counted(r, 1, v); }
};

template <>
struct Codec<std::string_view> {
  static constexpr std::uint64_t min_size = 4;
  static constexpr bool fixed = false;
  static constexpr bool checked = true;
  static Bytes bytes_of(std::string_view v) { return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}; }
  static std::uint64_t size(std::string_view v) { return 4 + std::uint64_t{v.size()}; }
  static WriteStatus write(Writer& out, std::string_view v) { return Codec<Bytes>::write(out, bytes_of(v)); }
  static ReadStatus read(Reader& r, std::string_view& v) {
    Bytes b;
    JORVO_TRY(read_counted(r, 1, b));
    if (auto bad = validate_utf8(b)) return InvalidUtf8{*bad};
    v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
};

template <FixedSize T>
struct Codec<SliceWrapper<T>> {
  static constexpr std::uint64_t min_size = 4;
  static constexpr bool fixed = false;
  static constexpr std::uint64_t s = Codec<T>::min_size;

  static std::uint64_t size(const SliceWrapper<T>& v) { return 4 + std::uint64_t{v.size()} * s; }
  static WriteStatus write(Writer& out, const SliceWrapper<T>& v) {
    JORVO_TRY(write_length(out, v.size()));
    if (v.from_wire()) {
      append_bytes(out, v.wire_bytes());  // already the elements' encoding
      return {};
    }
    for (const T& e : v.elements()) JORVO_TRY(Codec<T>::write(out, e));
    return {};
  }
  static ReadStatus read(Reader& r, SliceWrapper<T>& v) {
    Bytes body;
    JORVO_TRY(read_counted(r, s, body));
    if constexpr (kChecked<T>) {
      // Checked now, so that access to the elements cannot fail later.
      Reader elements(body);
      while (elements.remaining() != 0) {
        T e{};
        JORVO_TRY(Codec<T>::read(elements, e));
      }
    }
    v = SliceWrapper<T>::from_wire(Enumeration<T> ? SliceForm::Raw : SliceForm::Cooked, body);
    return {};
  }
};

// Arrays of variable-size records, read into an owned sequence.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::uint64_t min_size = 4;
  static constexpr bool fixed = false;
  static_assert(Codec<T>::min_size > 0);

  static std::uint64_t size(const std::vector<T>& v) {
    std::uint64_t n = 4;
    for (const T& e : v) n += Codec<T>::size(e);
    return n;
  }
  static WriteStatus write(Writer& out, const std::vector<T>& v) {
    JORVO_TRY(write_length(out, v.size()));
    for (const T& e : v) JORVO_TRY(Codec<T>::write(out, e));
    return {};
  }
  static ReadStatus read(Reader& r, std::vector<T>& v) {
    std::uint32_t count = 0;
    JORVO_TRY(r.read_int(count));
    // A count the remaining bytes cannot hold fails here, before any memory is reserved.
    JORVO_TRY(r.need(std::uint64_t{count} * Codec<T>::min_size));
    v.clear();
    v.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      T e{};
      JORVO_TRY(Codec<T>::read(r, e));
      v.push_back(std::move(e));
    }
    return {};
  }
};

template <FixedSize A, FixedSize B>
struct Codec<std::pair<A, B>> : FixedWidth<Codec<A>::min_size + Codec<B>::min_size> {
  static WriteStatus write(Writer& out, const std::pair<A, B>& v) {
    JORVO_TRY(Codec<A>::write(out, v.first));
    return Codec<B>::write(out, v.second);
  }
  static ReadStatus read(Reader& r, std::pair<A, B>& v) {
    JORVO_TRY(Codec<A>::read(r, v.first));
    return Codec<B>::read(r, v.second);
  }
};

template <class F>
using field_type = typename std::remove_cvref_t<F>::type;

template <Record T>
struct Codec<T> {
  static constexpr auto fields = T::zp_fields();

  static constexpr std::uint64_t min_size = std::apply(
      [](const auto&... f) { return (std::uint64_t{0} + ... + Codec<field_type<decltype(f)>>::min_size); }, fields);
  static constexpr bool fixed =
      std::apply([](const auto&... f) { return (true && ... && Codec<field_type<decltype(f)>>::fixed); }, fields);
  static constexpr bool checked =
      std::apply([](const auto&... f) { return (false || ... || kChecked<field_type<decltype(f)>>); }, fields);

  static std::uint64_t size(const T& v) {
    if constexpr (fixed) {
      return min_size;
    } else {
      return std::apply(
          [&](const auto&... f) {
            return (std::uint64_t{0} + ... + Codec<field_type<decltype(f)>>::size(v.*(f.member)));
          },
          fields);
    }
  }

  static WriteStatus write(Writer& out, const T& v) { return write_from<0>(out, v); }

  // Field by field, returning at the first failure; no status is carried
  // from one field to the next.
  template <std::size_t I>
  static WriteStatus write_from(Writer& out, const T& v) {
    if constexpr (I == std::tuple_size_v<decltype(fields)>) {
      return {};
    } else {
      const auto& f = std::get<I>(fields);
      JORVO_TRY(Codec<field_type<decltype(f)>>::write(out, v.*(f.member)));
      return write_from<I + 1>(out, v);
    }
  }

  static ReadStatus read(Reader& r, T& v) {
    JORVO_TRY(r.need(min_size));
    return read_fields(r, v);
  }

  static ReadStatus read_fields(Reader& r, T& v) {
    ReadStatus status;
    std::apply(
        [&](const auto&... f) {
          (void)((status = Codec<field_type<decltype(f)>>::read(r, v.*(f.member)), status.ok()) && ...);
        },
        fields);
    return status;
  }
};

template <Union U>
struct Codec<U> {
  using V = std::remove_cvref_t<decltype(std::declval<U&>().value)>;
  static constexpr std::size_t kBranches = std::variant_size_v<V> - 1;
  static_assert(std::is_same_v<std::variant_alternative_t<0, V>, Unknown>, "a union's first variant is Unknown");
  static_assert(U::jorvo_tags.size() == kBranches, "one tag per branch");

  static constexpr std::uint64_t min_size = 5;
  static constexpr bool fixed = false;
  static constexpr bool checked = true;

  // Variant index for each tag byte; 0 (Unknown) for tags no branch has.
  static constexpr std::array<std::uint8_t, 256> kIndexOfTag = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < kBranches; ++i) t[U::jorvo_tags[i]] = static_cast<std::uint8_t>(i + 1);
    return t;
  }();
  static_assert(kIndexOfTag[0] == 0, "tag 0 is never a branch");

  static std::uint64_t size(const U& u) {
    return 5 + std::visit(
                   [](const auto& b) -> std::uint64_t {
                     using B = std::remove_cvref_t<decltype(b)>;
                     if constexpr (std::is_same_v<B, Unknown>) {
                       return 0;
                     } else {
                       return Codec<B>::size(b);
                     }
                   },
                   u.value);
  }

  // The length comes from the size, computed before the branch is written, so
  // nothing is patched afterwards.
  static WriteStatus write(Writer& out, const U& u) {
    const std::uint64_t branch = size(u) - 5;
    if (branch > kMaxLength) return LengthTooLarge{};
    append_le(out, static_cast<std::uint32_t>(branch));
    if (u.value.index() == 0) return UnknownUnion{};
    out.push_back(U::jorvo_tags[u.value.index() - 1]);
    return std::visit(
        [&](const auto& b) -> WriteStatus {
          using B = std::remove_cvref_t<decltype(b)>;
          if constexpr (std::is_same_v<B, Unknown>) {
            return {};
          } else {
            return Codec<B>::write(out, b);
          }
        },
        u.value);
  }

  static ReadStatus read(Reader& r, U& u) {
    JORVO_TRY(r.need(5));
    const std::uint64_t length = r.take_int<std::uint32_t>();
    const std::size_t index = kIndexOfTag[r.take_int<std::uint8_t>()];
    if (index == 0) {
      // Skipped unread; the stated length must still lie within the data, so
      // that no caller is told it consumed bytes it was never given.
      JORVO_TRY(r.need(length));
      r.take(length);
      u.value.template emplace<0>();
      return {};
    }
    const std::uint64_t start = r.position();
    JORVO_TRY(kReadBranch[index](r, u));
    if (r.position() - start != length) return CorruptFrame{};
    return {};
  }

 private:
  template <std::size_t I>
  static ReadStatus read_branch(Reader& r, U& u) {
    using B = std::variant_alternative_t<I, V>;
    B& b = u.value.template emplace<I>();
    if constexpr (requires { B::jorvo_checked_branch; }) {
      return Codec<B>::read(r, b);
    } else {
      return Codec<B>::read_fields(r, b);
    }
  }

  using ReadFn = ReadStatus (*)(Reader&, U&);
  static constexpr std::array<ReadFn, kBranches + 1> kReadBranch = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadFn, kBranches + 1>{nullptr, &read_branch<I + 1>...};
  }(std::make_index_sequence<kBranches>{});
};

template <class T>
struct Decoded {
  std::uint64_t consumed = 0;
  T value;
};

using WriteResult = Result<std::uint64_t, SerializationError>;
template <class T>
using ReadResult = Result<Decoded<T>, DeserializationError>;

template <class T>
std::uint64_t serialized_size(const T& value) {
  return Codec<T>::size(value);
}

// Appends the encoding; on failure what was appended stays and the caller
// throws the buffer away. The encoding's size, plus the writer's last step of
// room, is reserved before the first byte, so the buffer grows at most once (a
// size beyond 32 bits is left for the writers to refuse). Flattened: left as
// calls, the codecs' per-field steps made the encoding of a 16,000-byte media
// datagram about a tenth slower (bench/jorvo).
template <class T>
JORVO_FLATTEN WriteResult serialize_into(const T& value, Buffer& out) {
  const std::size_t start = out.size();
  const std::uint64_t size = serialized_size(value);
  if (size <= kMaxLength && out.capacity() - start < size + Writer::kRoom) {
    // At least doubled, so that many values appended to one buffer stay linear.
    out.reserve(start + std::max<std::size_t>(size + Writer::kRoom, start));
  }
  Writer writer(out);
  WriteStatus status = Codec<T>::write(writer, value);
  writer.finish();
  if (!status.ok()) return std::move(status).take();
  return std::uint64_t{out.size() - start};
}

// Reads from the start of bytes; the value borrows them. Bytes after the
// value are not looked at.
template <class T>
ReadResult<T> deserialize(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Decoded<T> out{};
  ReadStatus status = Codec<T>::read(r, out.value);
  if (!status.ok()) return std::move(status).take();
  out.consumed = r.position();
  return out;
}

}  // namespace jorvo

#define JORVO_CODEC_METHODS_(Type)                                                                    \
  std::uint64_t serialized_size() const { return ::jorvo::serialized_size(*this); }                   \
  ::jorvo::WriteResult serialize_into(::jorvo::Buffer& out) const { return ::jorvo::serialize_into(*this, out); } \
  static ::jorvo::ReadResult<Type> deserialize(std::span<const std::uint8_t> bytes) {                 \
    return ::jorvo::deserialize<Type>(bytes);                                                         \
  }

// A schema structure: its fields in wire order.
#define JORVO_RECORD(Type, ...)                                                         \
  ZP_DEBUG_RECORD(Type, __VA_ARGS__)                                                 \
  static constexpr std::uint64_t min_serialized_size() { return ::jorvo::Codec<Type>::min_size; } \
  JORVO_CODEC_METHODS_(Type)

// A schema union over `value`, with the wire tag of each branch in order.
#define JORVO_UNION(Type, ...)                                                       \
  static constexpr std::string_view zp_name = #Type;                              \
  static constexpr bool zp_variant = true;                                        \
  static constexpr auto jorvo_tags = std::to_array<std::uint8_t>({__VA_ARGS__});    \
  JORVO_CODEC_METHODS_(Type)

// A branch that checks its minimum size before its first field.
#define JORVO_CHECKED_BRANCH() static constexpr bool jorvo_checked_branch = true;
