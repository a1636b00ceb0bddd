/*
 * Looks up environment variables with Windows rules on top of the Linux environment. A name is
 * converted to UTF-8, sought in the real environment and then among the machine's defaults, and
 * the value found is widened again for GetEnvironmentVariableW.
 */
#include "processenv/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fault.h"
#include "base/state.h"
#include "base/text.h"
#include "win/processenv.h"

namespace zp::platform {

namespace {

std::optional<std::string> real_environment_value(const std::string &name) {
  // The exact spelling goes first, so it wins when two Linux names differ only in case.
  if (const char *value = std::getenv(name.c_str())) return value;
  // Windows names ignore case; Linux ones do not, so look further.
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const char *equals = std::strchr(*entry, '=');
    if (equals && iequals(std::string_view(*entry, equals - *entry), name)) return equals + 1;
  }
  return std::nullopt;
}

std::optional<std::string> default_value(const std::string &name) {
  auto &defaults = environment_defaults();
  std::lock_guard lock(defaults.mutex);
  auto it = std::find_if(defaults.values.begin(), defaults.values.end(),
                         [&](const auto &entry) { return iequals(entry.first, name); });
  if (it == defaults.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void EnvironmentDefaults::restore_defaults() {
  values = {{"SYSTEMROOT", "C:\\Windows"}, {"WINDIR", "C:\\Windows"}};
}

EnvironmentDefaults &environment_defaults() { return machine_state<EnvironmentDefaults>(); }

std::optional<std::u16string> environment_value(std::u16string_view name) {
  const auto utf8_name = narrow(name);
  // Entries split at their first '=', so no variable name can contain one; such a name counts as
  // not found, like an empty one.
  if (!utf8_name || utf8_name->empty() || utf8_name->find('=') != std::string::npos) {
    return std::nullopt;
  }
  auto value = real_environment_value(*utf8_name);
  // Defaults only fill gaps: a real variable set to an empty value still hides its default.
  if (!value) value = default_value(*utf8_name);
  if (!value) return std::nullopt;
  return widen(*value);
}

}  // namespace zp::platform

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  using namespace zp::platform;
  if (injected_failure("GetEnvironmentVariableW")) return 0;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto value = environment_value(wide_view(name));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const auto length = static_cast<DWORD>(value->size());
  // The size needed includes the terminator, the length returned on success does not. For
  // C:\Windows, 10 characters, a size of 10 returns 11 and writes nothing, while 11 copies the
  // value and returns 10.
  if (buffer == nullptr || size <= length) return length + 1;
  std::copy(value->begin(), value->end(), buffer);
  buffer[length] = u'\0';
  // An empty value also returns 0; the cleared last error tells it from "unset".
  SetLastError(ERROR_SUCCESS);
  return length;
}
