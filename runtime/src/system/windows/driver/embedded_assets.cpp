/*
 * Finds files compiled into the library by name and checks their bytes against the SHA-256 stored
 * with them. get does not check anything itself, so a caller that relies on the bytes calls verify
 * first.
 */
#include "system/windows/driver/embedded_assets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace zp::system::driver {

std::optional<EmbeddedFile> EmbeddedAssets::get(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  for (std::size_t i = 0; i < generated::kEmbeddedCount; ++i) {
    const auto &record = generated::kEmbedded[i];
    if (name == record.name) {
      // The span points at the embedded array, so the file's bytes are not copied.
      return EmbeddedFile{{record.data, record.size}, record.sha256, record.modified};
    }
  }
  return std::nullopt;
}

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    out.fill(0);  // never equal to a real digest of the archive
  }
  return out;
}

bool verify(const EmbeddedFile &file) { return sha256(file.data) == file.sha256; }

}  // namespace zp::system::driver
