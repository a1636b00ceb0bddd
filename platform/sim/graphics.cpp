#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/state.h"
#include "base/text.h"
#include "d3d11/graphics.h"
#include "kernel32/clock.h"
#include "sim/machine.h"
#include "user32/display.h"

namespace sim {

using namespace zp::platform;

namespace {

OutputInfo output_named(const std::string &device_name) {
  for (auto &o : current_outputs()) {
    if (o.device_name == device_name) return o;
  }
  throw std::invalid_argument("no monitor named " + device_name);
}

template <typename Fn>
auto with_desktop(const std::string &device_name, Fn fn) {
  const OutputInfo o = output_named(device_name);
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  return fn(g, desktop_of(g, o.monitor, o.rect));
}

}  // namespace

void set_adapters(std::vector<Adapter> list) {
  for (const auto &a : list) {
    std::string description;
    for (char16_t c : a.description) description += static_cast<char>(c < 0x80 ? c : '?');
    add_display_node({a.instance_id, description, a.luid});
  }
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  g.adapters = std::move(list);
  ++g.adapter_generation;
}

std::vector<Adapter> adapters() {
  return current_adapters();
}

void set_query_pending_polls(int polls) {
  with_lock(graphics_state(), [&](GraphicsState &g) { g.query_pending_polls = polls; });
}

std::size_t live_device_count() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return static_cast<std::size_t>(g.live_devices); });
}

std::size_t live_texture_count() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return g.storages.size(); });
}

std::vector<std::string> graphics_violations() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return g.violations; });
}

std::vector<std::string> abandoned_texture_accesses() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return g.abandoned_accesses; });
}

std::vector<StreamSetting> stream_settings() {
  return with_lock(graphics_state(), [](GraphicsState &g) { return g.stream_settings.copy(); });
}

void draw_desktop(const std::string &device_name, const std::function<void(const BgraTarget &)> &draw) {
  with_desktop(device_name, [&](GraphicsState &, Desktop &d) {
    draw(BgraTarget{d.pixels.data(), d.width * 4u, d.width, d.height});
  });
}

void fill_desktop(const std::string &device_name, std::uint32_t bgra) {
  // The first row pixel by pixel, the others copied from it: the machine's
  // lock is held throughout, and everything else waits on it (a byte loop
  // over a whole display took a third of a second under the sanitizers).
  with_desktop(device_name, [&](GraphicsState &, Desktop &d) {
    const std::size_t row = std::size_t{d.width} * 4;
    if (row == 0 || d.pixels.size() < row) return;
    for (std::size_t i = 0; i < row; ++i) d.pixels[i] = static_cast<std::uint8_t>(bgra >> (8 * (i % 4)));
    for (std::size_t at = row; at + row <= d.pixels.size(); at += row) {
      std::memcpy(d.pixels.data() + at, d.pixels.data(), row);
    }
  });
}

void present_desktop(const std::string &device_name) {
  const std::int64_t now = counter_now();
  with_desktop(device_name, [&](GraphicsState &g, Desktop &d) {
    d.present_time = now;
    ++d.presents;
    g.changed.notify_all();
  });
}

std::vector<std::uint8_t> desktop_pixels(const std::string &device_name) {
  return with_desktop(device_name, [](GraphicsState &, Desktop &d) { return d.pixels; });
}

void set_pointer(const std::string &device_name, POINT position, bool visible, std::optional<PointerShape> shape) {
  if (shape) {
    const bool known_type = shape->type == 1 || shape->type == 2 || shape->type == 4;
    if (!known_type || shape->bytes.size() != static_cast<std::size_t>(shape->pitch) * shape->height) {
      throw std::invalid_argument("a pointer shape is of type 1, 2 or 4 and holds pitch x height bytes");
    }
  }
  const std::int64_t now = counter_now();
  with_desktop(device_name, [&](GraphicsState &g, Desktop &d) {
    d.pointer_position = position;
    d.pointer_visible = visible;
    d.pointer_time = now;
    ++d.pointer_updates;
    if (shape) {
      d.shape = std::move(shape);
      ++d.shape_updates;
    }
    g.changed.notify_all();
  });
}

void lose_duplications(const std::string &device_name) {
  with_desktop(device_name, [](GraphicsState &g, Desktop &d) {
    ++d.losses;
    g.changed.notify_all();
  });
}

bool change_display_mode(const std::string &device_name, std::uint32_t width, std::uint32_t height) {
  output_named(device_name);
  DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  mode.dmPelsWidth = width;
  mode.dmPelsHeight = height;
  const bool changed = ChangeDisplaySettingsExA(device_name.c_str(), &mode, nullptr, 0, nullptr) == DISP_CHANGE_SUCCESSFUL;
  // Waiting duplications look again and find themselves lost.
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  g.changed.notify_all();
  return changed;
}

std::size_t live_duplication_count(const std::string &device_name) {
  return with_desktop(device_name,
                      [](GraphicsState &, Desktop &d) { return static_cast<std::size_t>(d.duplications); });
}

std::uint64_t duplications_made(const std::string &device_name) {
  return with_desktop(device_name, [](GraphicsState &, Desktop &d) { return d.duplications_made; });
}

void set_render_endpoints(std::vector<RenderEndpoint> endpoints) {
  with_audio_endpoints([&](std::vector<AudioEndpoint> &list) {
    std::erase_if(list, [](const AudioEndpoint &e) { return e.flow == AudioFlow::render; });
    for (auto &e : endpoints) {
      list.push_back({std::move(e.id), std::move(e.name), AudioFlow::render, 1, e.is_default,
                                   e.is_default, e.is_default, AudioEndpointFault::none});
    }
  });
}

std::vector<RenderEndpoint> render_endpoints() {
  return with_audio_endpoints([](std::vector<AudioEndpoint> &list) {
    std::vector<RenderEndpoint> out;
    for (const auto &e : list) {
      if (e.flow == AudioFlow::render) out.push_back({e.id, e.name, e.default_console});
    }
    return out;
  });
}

void add_audio_endpoint(AudioEndpoint endpoint) {
  with_audio_endpoints([&](std::vector<AudioEndpoint> &list) {
    for (auto &e : list) {
      if (e.flow != endpoint.flow || iequals(e.id, endpoint.id)) continue;
      if (endpoint.default_console) e.default_console = false;
      if (endpoint.default_multimedia) e.default_multimedia = false;
      if (endpoint.default_communications) e.default_communications = false;
    }
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const AudioEndpoint &e) { return iequals(e.id, endpoint.id); });
    if (same != list.end()) {
      *same = std::move(endpoint);
    } else {
      list.push_back(std::move(endpoint));
    }
  });
}

bool remove_audio_endpoint(const std::string &id) {
  return with_audio_endpoints([&](std::vector<AudioEndpoint> &list) {
    return std::erase_if(list, [&](const AudioEndpoint &e) { return iequals(e.id, id); }) > 0;
  });
}

std::vector<AudioEndpoint> audio_endpoints() {
  return with_audio_endpoints([](std::vector<AudioEndpoint> &list) { return list; });
}

}  // namespace sim
