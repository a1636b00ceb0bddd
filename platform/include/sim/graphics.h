#pragma once
// Control face of the simulated graphics machine: adapters (DXGI, Direct3D
// 11), the desktop image and pointer of each output (desktop duplication),
// render endpoints, and the misuse the adapter saw. Included by
// sim/machine.h; reset() restores the default.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/pixels.h"
#include "win/types.h"

namespace sim {

// ---- graphics adapters ----
// There is no GPU: textures are CPU memory, copies and conversions are done
// at once on the calling thread, and every query is done after the polls
// set_query_pending_polls asks for.
struct Adapter {
  std::u16string description = u"Simulated NVIDIA Adapter";
  UINT vendor_id = 0x10DE;
  UINT device_id = 0x2484;
  UINT subsys_id = 0x146B10DE;
  UINT revision = 0xA1;
  LUID luid = {0x0000C3A1, 0};
  std::uint64_t dedicated_video_memory = 8ull << 30;
  bool software = false;
  UINT feature_level = 0xc100;   // the highest D3D_FEATURE_LEVEL it reaches
  bool video_processor = true;   // ID3D11VideoDevice and the video-processor format bits
  bool nvenc = true;             // the vendor encoder runtime serves it
  bool amf_encoder = false;      // the AMD encoder runtime serves it
  bool media_sdk = false;        // the Intel Media SDK runtime serves it
  // D3D11CreateDevice on this adapter fails with it (0: succeeds).
  HRESULT device_creation_failure = 0;
  // Direct3D 12 (sim/d3d12.h): CrossAdapterRowMajorTextureSupported, and the
  // alignment of row pitches in copyable footprints and row-major textures
  // (a power of two, at least 256).
  bool d3d12_cross_adapter_row_major = true;
  UINT d3d12_pitch_alignment = 256;
  // The SetupAPI display node of the adapter (set_adapters adds it).
  std::string instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0008";
};
// The default: the one adapter above.
Adapter default_adapter();
// Replaces the adapters (DXGI enumerates them in this order) and adds each
// one's display node (sim::add_display_node: description and LUID). Monitors
// name their adapter by index. Factories made before report !IsCurrent.
void set_adapters(std::vector<Adapter> adapters);
std::vector<Adapter> adapters();

// D3D11 event queries answer S_FALSE this many GetData calls after each End.
void set_query_pending_polls(int polls);
// Devices alive (not yet released by everyone).
std::size_t live_device_count();
// Textures alive (one per storage, however many devices share it).
std::size_t live_texture_count();

// Misuse our code must never commit: a keyed-mutex texture touched by a
// device not holding it, a context without multithread protection used by
// two threads at once, mismatched copies, Map misuse. Each entry says what.
std::vector<std::string> graphics_violations();
// Accesses to a texture whose keyed mutex was abandoned (allowed, recorded
// apart).
std::vector<std::string> abandoned_texture_accesses();

// Video processor stream settings as set, in order; the latest 1024.
struct StreamSetting {
  std::string what;  // "source rect", "dest rect", "alpha", "frame format", "color space", "output rate", "output target rect"
  UINT stream;
  bool enable;
  RECT rect;
  float alpha;
  UINT value;
};
std::vector<StreamSetting> stream_settings();

// ---- desktops (one per monitor) ----
// A monitor by its device name ("\\.\DISPLAY1"); unknown names throw
// std::invalid_argument. Drawing changes the image; present makes it the
// next duplicated frame (LastPresentTime: the performance counter now).
void draw_desktop(const std::string &device_name, const std::function<void(const BgraTarget &)> &draw);
void fill_desktop(const std::string &device_name, std::uint32_t bgra);
void present_desktop(const std::string &device_name);
// The image as it is now, B8G8R8A8, width * 4 per row.
std::vector<std::uint8_t> desktop_pixels(const std::string &device_name);

struct PointerShape {
  UINT type;    // 1 monochrome, 2 colour, 4 masked colour
  UINT width;
  UINT height;  // monochrome: twice the pointer's height (AND then XOR mask)
  UINT pitch;
  POINT hot_spot;
  std::vector<BYTE> bytes;
  bool operator==(const PointerShape &) const = default;
};
// Moves or shows/hides the pointer (position: the shape's top-left, as DXGI
// reports it); with a shape, the shape changes too (a type other than 1, 2
// or 4, or bytes other than pitch x height, throw std::invalid_argument). A pointer change wakes a
// duplication without a present (LastPresentTime 0).
void set_pointer(const std::string &device_name, POINT position, bool visible,
                 std::optional<PointerShape> shape = std::nullopt);
// Every duplication of the output reads ACCESS_LOST until made anew.
void lose_duplications(const std::string &device_name);
// A display mode change, as ChangeDisplaySettingsExA makes it: the monitor
// and its desktop take the size (black), the output's duplications are lost.
// The mode must be one the monitor lists (false otherwise).
bool change_display_mode(const std::string &device_name, std::uint32_t width, std::uint32_t height);
std::size_t live_duplication_count(const std::string &device_name);
// Every duplication of the output made since the last reset, live or not.
std::uint64_t duplications_made(const std::string &device_name);

// ---- audio endpoints (the Core Audio face, win/mmdeviceapi.h, reads them) ----
// The render endpoints' short form: each is active, and `is_default` makes it
// the default render endpoint for every role.
struct RenderEndpoint {
  std::string id;
  std::string name;
  bool is_default;
  bool operator==(const RenderEndpoint &) const = default;
};
// Default: one, "Speakers (Simulated Audio)", the default endpoint.
// Replaces the render endpoints; capture endpoints stay.
void set_render_endpoints(std::vector<RenderEndpoint> endpoints);
std::vector<RenderEndpoint> render_endpoints();

enum class AudioFlow { render, capture };
// What reading the endpoint's properties answers instead of its name.
enum class AudioEndpointFault {
  none,
  no_property_store,  // OpenPropertyStore: 0x80070002
  no_friendly_name,   // GetValue(PKEY_Device_FriendlyName): 0xE000020B
  name_not_text,      // the friendly name is a VT_UI4, not a VT_LPWSTR
};
struct AudioEndpoint {
  std::string id;    // UTF-8, as GetId gives it
  std::string name;  // the friendly name, UTF-8
  AudioFlow flow;
  std::uint32_t state;  // DEVICE_STATE_* bits: 1 active, 2 disabled, 4 not present, 8 unplugged
  // The default endpoint of its flow for the console, multimedia and
  // communications roles (whatever its state).
  bool default_console;
  bool default_multimedia;
  bool default_communications;
  AudioEndpointFault fault;
  bool operator==(const AudioEndpoint &) const = default;
};
// Appends an endpoint, or replaces the one with the same id (compared without
// regard to case) in its place. A role it is default for is taken from every
// other endpoint of its flow.
void add_audio_endpoint(AudioEndpoint endpoint);
// False when no endpoint has the id. Device objects already handed out stay
// valid: their state reads DEVICE_STATE_NOTPRESENT, their property store
// 0x80070002.
bool remove_audio_endpoint(const std::string &id);
// Render and capture endpoints in the order the enumerator lists them.
std::vector<AudioEndpoint> audio_endpoints();

}  // namespace sim
