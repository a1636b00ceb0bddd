#pragma once
// Files embedded in the library at build time, each with the SHA-256 the
// build computed, so a caller can check the bytes before trusting them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zp::system::driver {

using Sha256 = std::array<std::uint8_t, 32>;

struct EmbeddedFile {
  std::span<const std::uint8_t> data;
  Sha256 sha256;           // as the build computed it
  std::int64_t modified;   // seconds since 1970, UTC
};

class EmbeddedAssets {
 public:
  // "\" counts as "/"; nullopt for a name not embedded.
  static std::optional<EmbeddedFile> get(std::string_view path);
};

// Whether `file`'s bytes still have the hash the build gave them.
bool verify(const EmbeddedFile &file);
Sha256 sha256(std::span<const std::uint8_t> data);

namespace generated {
struct EmbeddedRecord {
  const char *name;
  const unsigned char *data;
  std::size_t size;
  Sha256 sha256;
  std::int64_t modified;
};
extern const EmbeddedRecord kEmbedded[];
extern const std::size_t kEmbeddedCount;
}  // namespace generated

}  // namespace zp::system::driver
