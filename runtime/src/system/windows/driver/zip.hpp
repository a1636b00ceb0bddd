#pragma once
// A reader for the plain zip archives the library embeds: stored, deflated
// and bzip2 entries, no encryption, no zip64. Every offset and size is
// checked against the archive's bytes, and each entry's CRC-32 on reading.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zp/result.hpp"

namespace zp::system::driver {

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::span<const std::uint8_t> compressed;
  std::uint32_t size = 0;  // uncompressed
};

class ZipArchive {
 public:
  // Entries in the order of the central directory. The archive's bytes must
  // outlive it.
  static Result<ZipArchive> open(std::span<const std::uint8_t> bytes);

  const std::vector<ZipEntry> &entries() const { return entries_; }
  Result<std::vector<std::uint8_t>> read(const ZipEntry &entry) const;

 private:
  std::vector<ZipEntry> entries_;
};

}  // namespace zp::system::driver
