/*
 * Reads environment variables as UTF-8 and decides from the Windows version whether start-up may
 * go on. The check looks for the override variable first; only without it does it load ntdll.dll
 * from under SYSTEMROOT and ask it for the version. An unreadable version and an unsupported one
 * both end in refusal.
 */
#include "os.hpp"

#include <vector>

#include "zp/log.hpp"
#include "system/library.hpp"
#include "zp/text.hpp"
#include "win/ntdll.h"
#include "win/processenv.h"

namespace zp {

namespace {
constexpr char kOsTarget[] = "runtime::runtime";
constexpr DWORD kMinimumBuild = 16299;
}  // namespace

std::optional<std::string> env_var(const char *name) {
  const std::u16string wide_name = text::utf8_to_utf16(name);
  std::vector<WCHAR> buffer(256);
  for (;;) {
    // An empty value also returns 0, so a stale ERROR_ENVVAR_NOT_FOUND left here would make a set
    // variable look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty value
    }
    // On success n leaves out the terminator; otherwise it is the size needed with it. A
    // 300-character value gives 301, and the next pass fits.
    if (n < buffer.size()) return text::utf16_to_utf8(std::u16string_view(buffer.data(), n));
    buffer.resize(n);
  }
}

std::optional<bool> is_os_supported() {
  const auto root = env_var("SYSTEMROOT");
  if (!root) return std::nullopt;
  auto loaded = system::Library::load(*root + "\\System32\\ntdll.dll");
  if (!loaded) return std::nullopt;
  auto get = loaded->function<RtlGetNtVersionNumbersFn>("RtlGetNtVersionNumbers");
  if (!get) return std::nullopt;
  DWORD major = 0, minor = 0, build = 0;
  (*get)(&major, &minor, &build);
  // The upper 16 bits of the build number carry flags, not the build.
  return major >= 10 && (build & 0xFFFF) >= kMinimumBuild;
}

bool check_os_supported() {
  if (env_var(kOverrideUnsupportedOs)) {
    ZP_LOG_WARN(kOsTarget, "{} is set, ignoring incompatible os version.", kOverrideUnsupportedOs);
    return true;
  }
  const auto supported = is_os_supported();
  if (!supported) return false;  // the version could not be read: not logged
  if (!*supported) {
    ZP_LOG_ERROR(kOsTarget, "Unsupported OS detected, cowardly refusing to operate.");
    return false;
  }
  return true;
}

}  // namespace zp
