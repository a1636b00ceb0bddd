#pragma once
// Events that the runtime's tasks pass to each other and to the C interface.
#include <cstdint>
#include <string>

#include "zp/debug.hpp"

namespace zp {

using StreamId = std::uint8_t;

// Announcements of outbound streams coming and going.
struct RuntimeEvent {
  enum class Kind : std::uint8_t { StreamStart = 0, StreamEnd = 1 };
  Kind kind;
  StreamId stream_id;
  // Which stream under the id ended (OutboundStream::serial), 0 when not
  // known: ids come back for newer streams, and the end of an older one must
  // not take a newer one out of the registry.
  std::uint64_t serial = 0;

  static RuntimeEvent stream_start(StreamId id) { return {Kind::StreamStart, id}; }
  static RuntimeEvent stream_end(StreamId id, std::uint64_t serial = 0) { return {Kind::StreamEnd, id, serial}; }
  bool operator==(const RuntimeEvent &) const = default;
};

// StreamStart(3), StreamEnd(3)
inline void zp_debug(std::string &out, const RuntimeEvent &e) {
  debug_tuple(out, e.kind == RuntimeEvent::Kind::StreamStart ? "StreamStart" : "StreamEnd", e.stream_id);
}

// Changes of the machine that the notification window hears about.
enum class SystemEvent : std::uint8_t { DisplayChanged = 0, ClipboardChanged = 1 };

inline void zp_debug(std::string &out, SystemEvent e) {
  out += e == SystemEvent::DisplayChanged ? "DisplayChanged" : "ClipboardChanged";
}

inline constexpr std::size_t kRuntimeEventCapacity = 1000;
inline constexpr std::size_t kSystemEventCapacity = 100;

}  // namespace zp
