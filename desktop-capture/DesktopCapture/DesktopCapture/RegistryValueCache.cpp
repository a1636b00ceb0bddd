#include "DesktopCapture/RegistryValueCache.h"

#include <cstdlib>

#include "DesktopCapture/Module.h"

namespace DesktopCapture {

// Nothing in the engine moves the generation: every value is read once.
std::atomic<LONG> CRegistryValueCache::s_generation{1};

const DWORD &CRegistryValueCache::Get(Record &record) {
  const LONG generation = s_generation.load();
  if (std::abs(record.stamp.load()) == generation) return record.value;

  CModuleLockGuard lock;
  // Another thread may have read it while this one waited for the lock.
  if (std::abs(record.stamp.load()) == generation) return record.value;
  LONG stamp = -generation;
  DWORD value = record.default_value;
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(record.root, record.sub_key, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
  } else {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    status = RegQueryValueExW(key, record.value_name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size);
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data) {
      value = data;
      stamp = generation;
    } else {
      SetLastError(status != ERROR_SUCCESS ? static_cast<DWORD>(status) : ERROR_INVALID_DATA);
    }
    RegCloseKey(key);
  }
  // The value is in place before the stamp lets readers past the lock.
  record.value = value;
  record.stamp.store(stamp);
  return record.value;
}

}  // namespace DesktopCapture
