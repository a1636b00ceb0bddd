#pragma once
// Machine-wide engine settings (REG_DWORD values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Zephane\Server\DesktopCapture), each read once
// per process by the record of the code that uses it.
#include <atomic>

#include "win/advapi32.h"

namespace DesktopCapture {

inline constexpr const WCHAR *kEngineRegistryKey = u"SOFTWARE\\Zephane\\Server\\DesktopCapture";

class CRegistryValueCache {
 public:
  // One per value a caller reads, normally a function-local static of that
  // caller. stamp: 0 never read, else the generation of the last read,
  // negated when that read failed.
  struct Record {
    Record(const WCHAR *value_name, DWORD default_value, HKEY root = HKEY_LOCAL_MACHINE,
           const WCHAR *sub_key = kEngineRegistryKey)
        : root(root), sub_key(sub_key), value_name(value_name), default_value(default_value),
          value(default_value) {}
    std::atomic<LONG> stamp{0};
    HKEY root;
    const WCHAR *sub_key;
    const WCHAR *value_name;
    DWORD default_value;
    DWORD value;
  };

  // The record's value, read from the registry when its stamp is not of the
  // current generation. Never fails: a value that cannot be read gives the
  // default, and the thread's last error holds the registry's code.
  static const DWORD &Get(Record &record);

 private:
  static std::atomic<LONG> s_generation;
};

// The engine's settings and their defaults.
inline constexpr const WCHAR *kFlushModeValue = u"Flush Mode";
inline constexpr DWORD kFlushModeDefault = 2;
inline constexpr const WCHAR *kOverlayTexturePoolModeValue = u"Overlay Texture Pool Mode";
inline constexpr DWORD kOverlayTexturePoolModeDefault = 0;

}  // namespace DesktopCapture
