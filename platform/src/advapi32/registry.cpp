#include <algorithm>
#include <cstring>

#include "advapi32/hive.h"
#include "base/fault.h"
#include "base/text.h"
#include "win/advapi32.h"

namespace {

using namespace zp::platform;

constexpr LSTATUS status(DWORD code) { return static_cast<LSTATUS>(code); }

// Rights that the registry checks; the WOW64 view bits (0x100, 0x200) only
// choose a view, and this machine has one.
constexpr REGSAM k_checked_rights = 0xF003F;

std::string value_key(LPCSTR name) { return name == nullptr ? std::string() : ascii_lower(name); }

}  // namespace

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR, DWORD options, REGSAM desired,
                        const LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (auto code = injected_status("RegCreateKeyExA")) return status(*code);
  if (sub_key == nullptr || result == nullptr || reserved != 0) return status(ERROR_INVALID_PARAMETER);
  // A volatile key would vanish at the next boot; this machine never boots
  // again, so both kinds live until sim::reset().
  if (options != REG_OPTION_NON_VOLATILE && options != REG_OPTION_VOLATILE) return status(ERROR_INVALID_PARAMETER);
  const auto components = split_key_path(sub_key);
  if (!components) return status(ERROR_BAD_PATHNAME);

  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto parent = resolve_handle(reg, key);
  if (!parent) return status(ERROR_INVALID_HANDLE);
  // Creating below the handle's own key needs that right on the handle.
  if ((parent->access & KEY_CREATE_SUB_KEY) == 0 && !components->empty() &&
      find_key(parent->key, *components) == nullptr) {
    return status(ERROR_ACCESS_DENIED);
  }
  CreatedKey target;
  if (const LSTATUS s = create_key(parent->key, *components, target); s != 0) return s;
  const REGSAM wanted = desired & k_checked_rights;
  if ((wanted & ~target.key->allowed) != 0) return status(ERROR_ACCESS_DENIED);

  const std::uintptr_t handle = reg.next_handle;
  reg.next_handle += 4;
  reg.handles.emplace(handle, OpenKey{target.key, wanted});
  *result = reinterpret_cast<HKEY>(handle);
  if (disposition != nullptr) *disposition = target.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return status(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size) {
  auto &reg = registry();
  std::function<void()> hook;
  {
    std::lock_guard lock(reg.mutex);
    hook = reg.query_hook;
  }
  if (hook) hook();  // outside the lock: it may change the registry
  if (auto code = injected_status("RegQueryValueExA")) return status(*code);
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) return status(ERROR_INVALID_PARAMETER);

  std::lock_guard lock(reg.mutex);
  const auto open = resolve_handle(reg, key);
  if (!open) return status(ERROR_INVALID_HANDLE);
  if ((open->access & KEY_QUERY_VALUE) == 0) return status(ERROR_ACCESS_DENIED);
  auto it = open->key->values.find(value_key(value_name));
  if (it == open->key->values.end()) return status(ERROR_FILE_NOT_FOUND);
  const RegValue &value = it->second;
  if (type != nullptr) *type = value.type;
  if (data_size == nullptr) return status(ERROR_SUCCESS);
  const auto size = static_cast<DWORD>(value.data.size());
  if (data != nullptr && *data_size < size) {
    *data_size = size;
    return status(ERROR_MORE_DATA);
  }
  if (data != nullptr && size != 0) std::memcpy(data, value.data.data(), size);
  *data_size = size;
  return status(ERROR_SUCCESS);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE *data,
                       DWORD data_size) {
  if (auto code = injected_status("RegSetValueExA")) return status(*code);
  if (reserved != 0 || (data == nullptr && data_size != 0)) return status(ERROR_INVALID_PARAMETER);
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto open = resolve_handle(reg, key);
  if (!open) return status(ERROR_INVALID_HANDLE);
  if ((open->access & KEY_SET_VALUE) == 0) return status(ERROR_ACCESS_DENIED);
  RegValue value;
  value.name = value_name == nullptr ? "" : value_name;
  value.type = type;
  if (data_size != 0) value.data.assign(data, data + data_size);
  open->key->values[value_key(value_name)] = std::move(value);
  return status(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY key) {
  if (auto code = injected_status("RegCloseKey")) return status(*code);
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return status(ERROR_SUCCESS);
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 1 ? status(ERROR_SUCCESS)
                                                                        : status(ERROR_INVALID_HANDLE);
}
