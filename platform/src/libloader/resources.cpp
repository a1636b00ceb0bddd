// Message tables, string resources and version resources of the simulated
// modules.
#include <cstring>
#include <string>

#include "base/fault.h"
#include "base/text.h"
#include "libloader/modules.h"
#include "win/kernel32/text.h"
#include "win/libloader.h"
#include "win/version.h"

namespace {

using namespace zp::platform;

// An HRESULT whose upper half is 0x8007 wraps a Win32 code in its lower 16 bits. FormatMessageW
// compares against this value to unwrap such ids before the system lookup.
constexpr DWORD k_win32_facility = 0x80070000;

// Returns a copy, so FormatMessageW can go on using the text after it has let go of the table's
// mutex. Call it with that mutex held.
std::optional<std::u16string> message_in(const SystemModule &module, DWORD id) {
  auto it = module.messages.find(id);
  if (it == module.messages.end()) return std::nullopt;
  return it->second;
}

// ---- version blocks ----
// Layout: magic, total size, VS_FIXEDFILEINFO, translation, string count,
// then per string: name length, name, value length (with its NUL), value.
constexpr DWORD k_block_magic = 0x4256505A;  // "ZPVB"

void append(std::string &out, const void *data, std::size_t size) {
  out.append(static_cast<const char *>(data), size);
}
void append_dword(std::string &out, DWORD value) { append(out, &value, sizeof value); }

// The writer's half of the format that VerQueryValueW walks, so a change to the order or width of
// a field has to be made in both. Names are stored without a terminator, which leaves later DWORDs
// at offsets that need not be multiples of four.
std::string version_block(const VersionInfo &info) {
  std::string out;
  append_dword(out, k_block_magic);
  append_dword(out, 0);  // total size, filled below
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwStrucVersion = 0x00010000;
  // The upper half goes to MS and the lower to LS: 0x001F0000000F1234 gives 0x001F0000 and
  // 0x000F1234.
  fixed.dwFileVersionMS = static_cast<DWORD>(info.file_version >> 32);
  fixed.dwFileVersionLS = static_cast<DWORD>(info.file_version);
  fixed.dwProductVersionMS = static_cast<DWORD>(info.product_version >> 32);
  fixed.dwProductVersionLS = static_cast<DWORD>(info.product_version);
  fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  fixed.dwFileType = 2;         // VFT_DLL
  append(out, &fixed, sizeof fixed);
  append_dword(out, info.translation);
  append_dword(out, static_cast<DWORD>(info.strings.size()));
  for (const auto &[name, value] : info.strings) {
    append_dword(out, static_cast<DWORD>(name.size()));
    append(out, name.data(), name.size() * sizeof(WCHAR));
    // The count is in characters and takes in the NUL, so a query can hand out a pointer to the
    // value as a finished C string.
    append_dword(out, static_cast<DWORD>(value.size() + 1));
    append(out, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  }
  // The total is known only once the strings are in, so it is patched over the zero that follows
  // the four-byte magic.
  const auto size = static_cast<DWORD>(out.size());
  std::memcpy(out.data() + 4, &size, sizeof size);
  return out;
}

// A null path, a path that narrow rejects and a file with no version all give nullopt, which
// callers report as one error. The block is built under the lock because info points into the
// shared table.
std::optional<std::string> block_for(LPCWSTR path) {
  if (path == nullptr) return std::nullopt;
  const auto utf8 = narrow(wide_view(path));
  if (!utf8) return std::nullopt;
  auto &table = module_table();
  std::lock_guard lock(table.mutex);
  const VersionInfo *info = version_of(table, *utf8);
  if (info == nullptr) return std::nullopt;
  return version_block(*info);
}

// Goes through memcpy because the address may not be aligned for a DWORD.
DWORD read_dword(const BYTE *at) {
  DWORD value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Folds the ASCII letters A to Z only; other characters have to match exactly.
bool iequal16(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto f = [](WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c + 32) : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

// Starts at the top four bits and keeps leading zeros, so 0x040904B0 becomes "040904b0".
std::u16string hex8(DWORD value) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::u16string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<WCHAR>(k_hex[(value >> (4 * i)) & 0xF]));
  return out;
}

}  // namespace

// Looks in the given module's table first, then in the system's if the flags ask for it. Returns
// the length in characters without the NUL, or 0 on failure.
DWORD FormatMessageW(DWORD flags, const void *source, DWORD message_id, DWORD, LPWSTR buffer, DWORD size, void *) {
  if (injected_failure("FormatMessageW")) return 0;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::u16string> text;
  {
    auto &table = module_table();
    std::lock_guard lock(table.mutex);
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
      auto *module = system_module_at(table, static_cast<HMODULE>(const_cast<void *>(source)));
      // An unknown handle is an error only when the system table may not be tried instead.
      if (module == nullptr && !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
      }
      if (module != nullptr) text = message_in(*module, message_id);
    }
    if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
      auto *system = system_module_named(table, "kernel32");
      // 0x80070057 is looked up as 0x57, which is 87; an id with another upper half, such as
      // 0x887A0005, is looked up whole.
      const DWORD code = (message_id & 0xFFFF0000) == k_win32_facility ? (message_id & 0xFFFF) : message_id;
      if (system != nullptr) text = message_in(*system, code);
    }
  }
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const auto length = static_cast<DWORD>(text->size());
  // In this mode buffer is really the address of the caller's pointer and size is not consulted.
  // The caller owns the new block and frees it with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto *out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (std::size_t{length} + 1) * sizeof(WCHAR)));
    if (out == nullptr) return 0;
    std::memcpy(out, text->c_str(), (std::size_t{length} + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR *>(buffer) = out;
    return length;
  }
  // size has to leave room for the NUL: a text of 3 characters needs 4. Nothing is written when it
  // does not fit.
  if (size <= length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text->c_str(), (std::size_t{length} + 1) * sizeof(WCHAR));
  return length;
}

int LoadStringW(HINSTANCE, UINT, LPWSTR buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return 0;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (injected_failure("GetFileVersionInfoSizeW")) return 0;
  if (handle != nullptr) *handle = 0;
  const auto block = block_for(path);
  if (!block) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(block->size());
}

// Builds the block afresh instead of keeping the one that was measured, so the size is checked
// again here in case the registered version has changed since.
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  if (injected_failure("GetFileVersionInfoW")) return FALSE;
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto block = block_for(path);
  if (!block) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  if (size < block->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block->data(), block->size());
  return TRUE;
}

// Results point into the caller's block and last only as long as it does. The length is in bytes
// for the fixed info and the translation, but in characters for a string.
BOOL VerQueryValueW(const void *block, LPCWSTR sub_block, LPVOID *value, UINT *length) {
  if (block == nullptr || sub_block == nullptr || value == nullptr || length == nullptr) return FALSE;
  const auto *b = static_cast<const BYTE *>(block);
  if (read_dword(b) != k_block_magic) return FALSE;
  const std::u16string_view query(sub_block);
  constexpr std::size_t k_fixed = 8;
  constexpr std::size_t k_translation = k_fixed + sizeof(VS_FIXEDFILEINFO);
  if (query == u"\\" || query.empty()) {
    *value = const_cast<BYTE *>(b + k_fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (iequal16(query, u"\\VarFileInfo\\Translation")) {
    *value = const_cast<BYTE *>(b + k_translation);
    *length = sizeof(DWORD);
    return TRUE;
  }
  constexpr std::u16string_view k_strings = u"\\StringFileInfo\\";
  // The 9 is the eight hex digits and the backslash after them. Using <= also turns away an empty
  // name, and the test must come before the indexing below.
  if (query.size() <= k_strings.size() + 9 || !iequal16(query.substr(0, k_strings.size()), k_strings)) return FALSE;
  // With 0x04B00409 the halves swap to 0x040904B0, so the query must carry "040904b0" in either
  // case.
  const DWORD translation = read_dword(b + k_translation);
  // The block key is the language, then the code page, as 8 hex digits.
  const DWORD key = (translation & 0xFFFF) << 16 | translation >> 16;
  if (!iequal16(query.substr(k_strings.size(), 8), hex8(key)) || query[k_strings.size() + 8] != u'\\') return FALSE;
  const auto name = query.substr(k_strings.size() + 9);
  std::size_t at = k_translation + 4;
  const DWORD count = read_dword(b + at);
  at += 4;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD name_length = read_dword(b + at);
    at += 4;
    std::u16string entry(name_length, u'\0');
    std::memcpy(entry.data(), b + at, name_length * sizeof(WCHAR));
    at += name_length * sizeof(WCHAR);
    const DWORD value_length = read_dword(b + at);
    at += 4;
    if (iequal16(entry, name)) {
      *value = const_cast<BYTE *>(b + at);
      *length = value_length;
      return TRUE;
    }
    // The length includes the NUL, so this lands on the next string's name length.
    at += value_length * sizeof(WCHAR);
  }
  return FALSE;
}
