#pragma once
// The simulated graphics adapters and desktop: adapters, the image and
// pointer of each output, the keyed-mutex and duplication waits, and the
// misuse record. One lock for all of it: a texture copy, a keyed-mutex hand
// over and a duplication wait all touch the same storages.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/state.h"
#include "sim/graphics.h"
#include "win/d3d/d3d11.h"

namespace zp::platform {

struct Storage;

// One output's desktop as tests draw it.
struct Desktop {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // B8G8R8A8, pitch width * 4
  std::int64_t present_time = 0;     // QPC of the last present, 0 before any
  std::uint64_t presents = 0;
  POINT pointer_position{0, 0};
  bool pointer_visible = false;
  std::optional<sim::PointerShape> shape;
  std::int64_t pointer_time = 0;
  std::uint64_t pointer_updates = 0;
  std::uint64_t shape_updates = 0;
  std::uint64_t losses = 0;  // injected losses and secure-desktop switches
  int duplications = 0;      // live duplications of the output
  std::uint64_t duplications_made = 0;
};

struct GraphicsState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<sim::Adapter> adapters;
  std::uint64_t adapter_generation = 0;
  std::map<std::uintptr_t, Desktop> desktops;  // by HMONITOR value
  std::set<Storage *> storages;
  std::map<std::uintptr_t, std::weak_ptr<Storage>> legacy_handles;
  std::uintptr_t next_legacy_handle = 0x40000002;  // never reset
  std::uint64_t next_device_id = 1;               // never reset
  int query_pending_polls = 0;
  std::vector<std::string> violations;
  std::vector<std::string> abandoned_accesses;
  Recent<sim::StreamSetting> stream_settings;
  // Render and capture, in listing order; under audio_mutex, not the graphics
  // lock: the audio clients look their endpoint up on every call, and the
  // graphics lock is held for whole texture copies.
  std::mutex audio_mutex;
  std::vector<sim::AudioEndpoint> audio_endpoints;
  int live_devices = 0;
  void restore_defaults();
};

GraphicsState &graphics_state();

// fn(audio endpoints) with their lock held.
template <typename Fn>
auto with_audio_endpoints(Fn fn) {
  GraphicsState &g = graphics_state();
  std::lock_guard lock(g.audio_mutex);
  return fn(g.audio_endpoints);
}
std::vector<sim::Adapter> current_adapters();

// The kernel's watchdog limit. Takes the kernel's lock: read it before the
// graphics lock (a shared texture's last NT handle drops its storage under
// the kernel's lock, and the storage takes the graphics lock).
std::optional<std::chrono::milliseconds> watchdog_limit();
// With the lock held: waits on `changed` until `ready` or the time-out
// (INFINITE: none); false on time-out. A wait longer than the watchdog's
// limit aborts, naming `what`, as the kernel waits do.
bool graphics_wait(std::unique_lock<std::mutex> &lock, DWORD milliseconds, const std::function<bool()> &ready,
                   const char *what, std::optional<std::chrono::milliseconds> watchdog);

// With the lock held.
void record_violation(GraphicsState &g, std::string what);
// The desktop of a monitor, sized to the monitor's rectangle now (a resize
// leaves it black). Takes the monitor lock: call with the graphics lock held
// (graphics, then monitors; never the other way round).
Desktop &desktop_of(GraphicsState &g, std::uintptr_t monitor, RECT rect);

// The current monitors: id, rectangle, name, adapter, mode generation.
struct OutputInfo {
  std::uintptr_t monitor;
  RECT rect;
  std::string device_name;
  std::size_t adapter;
  std::uint64_t mode_generation;
  std::uint32_t refresh;
};
std::vector<OutputInfo> current_outputs();
std::optional<OutputInfo> output_by_monitor(std::uintptr_t monitor);

// Every duplication of every output reads ACCESS_LOST from now on.
void lose_all_duplications();

}  // namespace zp::platform
