/*
 * Reads zip archives held in memory. open walks the central directory and notes each entry's
 * metadata and a span of its compressed bytes; read later unpacks one entry and checks its size
 * and CRC. The entries point into the caller's bytes, which must therefore outlive the archive.
 * Reader's accessors do no bounds checks, so offsets taken from the archive go through has first.
 */
#include "system/windows/driver/zip.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "zp/large_memory.hpp"

namespace zp::system::driver {

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kBzip2 = 12;
// Far above anything embedded: a bigger claim is a broken archive.
constexpr std::uint32_t kMaxEntrySize = 64u << 20;

Error bad(std::string what) { return Error(ErrorKind::InvalidInput, "Malformed zip archive: " + what); }

// bzip2's decoding tables are megabytes: they come from the allocator of
// large blocks, which maps them apart from the heap. Freed to glibc, a block
// that size would raise its mapping threshold for the whole process, and
// every thread's arena would then keep megabytes for good.
void *allocate_bzip2_block(void *, int count, int size) {
  // A negative value would turn into a huge size_t in the casts below. Returning null makes bzip2
  // report that it is out of memory.
  if (count < 0 || size < 0) return nullptr;
  const auto n = static_cast<std::size_t>(count);
  const auto each = static_cast<std::size_t>(size);
  // Tests by division because the product itself could wrap to a small size.
  if (each != 0 && n > SIZE_MAX / each) return nullptr;
  return large_memory::allocate_unsized(n * each);
}

void free_bzip2_block(void *, void *p) { large_memory::deallocate_unsized(p); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Compares by subtraction so that at + n cannot wrap. With 100 bytes, at 90 admits n = 10 but
  // not 11, and at 100 admits only 0.
  bool has(std::size_t at, std::size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  // Zip numbers are little-endian: the bytes 50 4B 05 06 read through u32 as 0x06054b50, whatever
  // the host's byte order.
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  }
  std::span<const std::uint8_t> span(std::size_t at, std::size_t n) const { return bytes_.subspan(at, n); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  const Reader r(bytes);
  // Also keeps the subtraction below from wrapping.
  if (r.size() < 22) return bad("too short");
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  std::size_t end = r.size() - 22;
  // For 100000 bytes the search runs from 99978 down to 34443; for a file shorter than the longest
  // comment it stops at 0.
  const std::size_t lowest = r.size() > 22 + 0xFFFF ? r.size() - 22 - 0xFFFF : 0;
  // Searching backwards takes the last signature in the file. end never exceeds size - 22, so the
  // four bytes read are in bounds.
  while (r.u32(end) != kEndOfDirectory) {
    if (end == lowest) return bad("no end of central directory");
    --end;
  }
  const std::uint16_t count = r.u16(end + 10);
  const std::uint32_t directory_size = r.u32(end + 12);
  const std::uint32_t directory_at = r.u32(end + 16);
  // The directory must also end at or before the end record, not merely inside the file.
  if (!r.has(directory_at, directory_size) ||
      static_cast<std::size_t>(directory_at) + directory_size > end) {
    return bad("central directory out of bounds");
  }

  ZipArchive archive;
  std::size_t at = directory_at;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!r.has(at, 46) || r.u32(at) != kDirectoryEntry) return bad("broken directory entry");
    const std::uint16_t flags = r.u16(at + 8);
    ZipEntry entry;
    entry.method = r.u16(at + 10);
    entry.crc32 = r.u32(at + 16);
    const std::uint32_t compressed_size = r.u32(at + 20);
    entry.size = r.u32(at + 24);
    const std::uint16_t name_length = r.u16(at + 28);
    // Fixed part plus name, extra field and comment: an 11-byte name with neither of the others
    // gives 57. Checking this whole length covers the name read below.
    const std::size_t skip = 46u + name_length + r.u16(at + 30) + r.u16(at + 32);
    const std::uint32_t local_at = r.u32(at + 42);
    if (!r.has(at, skip)) return bad("directory entry out of bounds");
    const auto name = r.span(at + 46, name_length);
    entry.name.assign(name.begin(), name.end());
    if (flags & 0x1) return bad("encrypted entry " + entry.name);
    // All ones means that the real size is in a zip64 extra field, which is not parsed here.
    if (compressed_size == 0xFFFFFFFF || entry.size == 0xFFFFFFFF) return bad("zip64 entry " + entry.name);
    // Checked here because read allocates entry.size bytes before it unpacks anything.
    if (entry.size > kMaxEntrySize) return bad("entry too large " + entry.name);
    if (!r.has(local_at, 30) || r.u32(local_at) != kLocalHeader) return bad("broken local header");
    // The local header has its own name and extra lengths, which may differ from the directory's,
    // so the data's start is computed from these.
    const std::size_t data_at = local_at + 30u + r.u16(local_at + 26) + r.u16(local_at + 28);
    if (!r.has(data_at, compressed_size)) return bad("entry data out of bounds");
    entry.compressed = r.span(data_at, compressed_size);
    archive.entries_.push_back(std::move(entry));
    at += skip;
  }
  return archive;
}

Result<std::vector<std::uint8_t>> ZipArchive::read(const ZipEntry &entry) const {
  std::vector<std::uint8_t> out(entry.size);
  switch (entry.method) {
    case kStored:
      if (entry.compressed.size() != entry.size) return bad("stored size mismatch in " + entry.name);
      std::copy(entry.compressed.begin(), entry.compressed.end(), out.begin());
      break;
    case kDeflated: {
      z_stream stream{};
      // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Error("Unable to start inflating");
      stream.next_in = const_cast<Bytef *>(entry.compressed.data());
      stream.avail_in = static_cast<uInt>(entry.compressed.size());
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      // All input and the whole output buffer are given at once, so one call must reach the end.
      // Truncated data, or data longer than the declared size, does not give Z_STREAM_END.
      const int rc = inflate(&stream, Z_FINISH);
      const auto produced = stream.total_out;
      // Released before the result is judged, so the error return does not leak the state; the
      // total is read beforehand.
      inflateEnd(&stream);
      if (rc != Z_STREAM_END || produced != entry.size) return bad("bad deflate data in " + entry.name);
      break;
    }
    case kBzip2: {
      bz_stream stream{};
      stream.bzalloc = &allocate_bzip2_block;
      stream.bzfree = &free_bzip2_block;
      if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return Error("Unable to start decompressing bzip2");
      // bzip2 wants a non-null destination even for an empty entry.
      std::uint8_t empty = 0;
      stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(entry.compressed.data()));
      stream.avail_in = static_cast<unsigned int>(entry.compressed.size());
      stream.next_out = reinterpret_cast<char *>(out.empty() ? &empty : out.data());
      stream.avail_out = static_cast<unsigned int>(out.size());
      // One call here too: anything but BZ_STREAM_END means that the data is cut short, damaged or
      // larger than declared.
      const int rc = BZ2_bzDecompress(&stream);
      const std::uint64_t produced = (std::uint64_t{stream.total_out_hi32} << 32) | stream.total_out_lo32;
      BZ2_bzDecompressEnd(&stream);
      if (rc != BZ_STREAM_END || produced != entry.size) return bad("bad bzip2 data in " + entry.name);
      break;
    }
    default:
      return bad(fmt::format("unsupported method {} in {}", entry.method, entry.name));
  }
  // Taken over the unpacked bytes, so it covers all three methods. An empty entry gives 0.
  const auto crc = crc32(0L, out.data(), static_cast<uInt>(out.size()));
  if (crc != entry.crc32) return bad("CRC mismatch in " + entry.name);
  return out;
}

}  // namespace zp::system::driver
