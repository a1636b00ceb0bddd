// Exported calls on outbound streams.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "globals.hpp"
#include "win/d3d/d3d11.h"
#include "input_filter.hpp"
#include "stream_registry.hpp"

namespace zp::abi {
namespace {

constexpr std::uint32_t kPermissionLimit = 0x80;  // bits above CLIPBOARD are no permission
constexpr std::uint64_t kMostFrameBytes = 0xFFFF;
constexpr std::uint64_t kMostBytesPerSecond = 0xFFFFFFFF;

// Common opening: the globals and the stream, or the logged failure code.
struct StreamLookup {
  // Declared first, so destroyed last: the entry's references go while the slot is still locked
  // for reading.
  std::optional<SlotReadGuard> globals;
  std::optional<StreamEntry> entry;
  Result failure = Result::Success;
};

// Callers test `failure` alone: Success means that both optionals are filled. The entry is a copy,
// so the stream and its handlers live until the caller is done, even when another thread closes
// the stream in between.
StreamLookup lookup_stream(std::uint32_t stream_id) {
  StreamLookup l{instance_or_log(), std::nullopt};
  if (!l.globals) {
    l.failure = Result::RuntimeNotInitialized;
    return l;
  }
  l.entry = (*l.globals)->outbound_stream(stream_id);
  if (!l.entry) {
    log_absent(kTarget, "runtime.outbound_stream(stream_id)");
    l.failure = Result::NoSuchStream;
  }
  return l;
}

// Owns the record as soon as it is not null: a failed lookup releases it here, otherwise set()
// receives it, so the host must not release it again after an error code. The member pointer picks
// the handler slot, which lets one body serve the join, leave, close and input setters. A null
// record is refused before the lookup and so gives InvalidParameter even for an unknown stream.
template <typename CRecord, typename Slot>
Result set_stream_handler(std::uint32_t stream_id, const CRecord *record, Slot StreamHandlers::*slot) {
  if (record == nullptr) return Result::InvalidParameter;
  auto l = lookup_stream(stream_id);
  if (l.failure != Result::Success) {
    release_record(*record);
    return l.failure;
  }
  (l.entry->handlers.get()->*slot).set(*record);
  return Result::Success;
}


}  // namespace
}  // namespace zp::abi

using namespace zp::abi;

// The stream is looked up before the options are checked, so an unknown id gives NoSuchStream even
// with null options. The reference on the texture is taken only once both checks have passed; no
// early return has one to give back.
extern "C" ZephaneResult zephane_outbound_stream_submit_video(uint32_t stream_id,
                                                             const ZephaneVideoSubmitOptions *options) {
  return guarded("zephane_outbound_stream_submit_video", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    if (options == nullptr || options->texture == nullptr) return Result::InvalidParameter;
    // The host keeps its own reference; this one is the submission's.
    auto *texture = static_cast<ID3D11Texture2D *>(options->texture);
    texture->AddRef();
    auto answer = l.entry->stream->submit_video(texture);
    // No answer at all differs from a bad one: it becomes NotByofb, while Failed becomes a plain
    // Failure.
    if (!answer) return Result::NotByofb;
    // Without a default label a compiler can warn about an answer added later; an unhandled one
    // would drop out of the switch and be reported as Success.
    switch (*answer) {
      case zp::capture::HostTextureAnswer::NotReady:
        return Result::ByofbSessionNotReady;
      case zp::capture::HostTextureAnswer::FormatMismatch:
        return Result::InvalidTextureFormat;
      case zp::capture::HostTextureAnswer::Copied:
        break;
      case zp::capture::HostTextureAnswer::Failed:
        return Result::Failure;
    }
    return Result::Success;
  });
}

// Checks run from the plain to the derived: zero fields, null samples, the format's limits, then
// the size of the whole buffer. The stream sees only values that passed them all.
extern "C" ZephaneResult zephane_outbound_stream_submit_audio(uint32_t stream_id,
                                                             const ZephaneAudioSubmitOptions *options) {
  return guarded("zephane_outbound_stream_submit_audio", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    // A rate of 0 describes no sound, as 0 frames do; the engine's audio
    // source would divide by it.
    if (options == nullptr || options->frames == 0 || options->channels == 0 || options->sample_rate == 0)
      return Result::InvalidParameter;
    if (options->samples == nullptr) {
      log_absent(kStreamTarget, "buffer.as_ref()");
      return Result::InvalidParameter;
    }
    // Any non-zero kind means 4-byte samples. The same test is handed to submit_audio below, and
    // the two must stay in step or the sizes checked here would not be those of the buffer.
    const std::size_t sample_size = options->sample_kind != 0 ? 4 : 2;
    // The engine takes the format as a WAVEFORMATEX: a frame's bytes
    // (channels x sample size) in 16 bits, a second's in 32.
    const std::uint64_t frame_bytes = std::uint64_t{options->channels} * sample_size;
    // Two channels of 4-byte samples at 48000 Hz make 8 bytes a frame and 384000 a second, so they
    // pass; 16384 such channels make 65536 bytes a frame, one over the limit. The frame test comes
    // first, so the product for a second is formed only from a frame size of at most 0xFFFF.
    if (frame_bytes > kMostFrameBytes || frame_bytes * options->sample_rate > kMostBytesPerSecond) {
      ZP_LOG_ERROR(kStreamTarget,
                   "audio format of {} channels x {} bytes at {} Hz is too large: a frame holds at most {} bytes, "
                   "a second at most {}",
                   options->channels, sample_size, options->sample_rate, kMostFrameBytes, kMostBytesPerSecond);
      return Result::InvalidParameter;
    }
    // Sizes come from the host: a product that overflows is no buffer.
    std::size_t count = 0;
    // Worked out only to prove that the buffer's size fits a size_t; the stream is given `count`,
    // the samples of all channels together. 480 frames of 2 channels give a count of 960, and 3840
    // bytes at 4 bytes a sample.
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(options->frames, std::size_t{options->channels}, &count) ||
        __builtin_mul_overflow(count, sample_size, &bytes)) {
      ZP_LOG_ERROR(kStreamTarget, "audio buffer of {} frames x {} channels is too large", options->frames,
                   options->channels);
      return Result::InvalidParameter;
    }
    const auto answer = l.entry->stream->submit_audio(options->samples, count, options->sample_kind != 0,
                                                      options->sample_rate, options->channels);
    if (!answer) return Result::NotByofb;
    // Audio before the engine's audio production is dropped without error.
    return *answer == zp::capture::HostAudioAnswer::Refused ? Result::Failure : Result::Success;
  });
}

// This setter and the next three differ only in the slot they name; the null check, the record's
// ownership and the result codes are those of set_stream_handler.
extern "C" ZephaneResult zephane_outbound_stream_set_peer_join_handler(uint32_t stream_id,
                                                                      const ZephanePeerHandler *handler) {
  return guarded("zephane_outbound_stream_set_peer_join_handler",
                 [&] { return set_stream_handler(stream_id, handler, &StreamHandlers::join); });
}

extern "C" ZephaneResult zephane_outbound_stream_set_peer_leave_handler(uint32_t stream_id,
                                                                       const ZephanePeerHandler *handler) {
  return guarded("zephane_outbound_stream_set_peer_leave_handler",
                 [&] { return set_stream_handler(stream_id, handler, &StreamHandlers::leave); });
}

extern "C" ZephaneResult zephane_outbound_stream_set_close_handler(uint32_t stream_id,
                                                                  const ZephaneCloseHandler *handler) {
  return guarded("zephane_outbound_stream_set_close_handler",
                 [&] { return set_stream_handler(stream_id, handler, &StreamHandlers::close); });
}

extern "C" ZephaneResult zephane_outbound_stream_set_input_handler(uint32_t stream_id,
                                                                  const ZephaneInputHandler *handler) {
  return guarded("zephane_outbound_stream_set_input_handler",
                 [&] { return set_stream_handler(stream_id, handler, &StreamHandlers::input); });
}

// The filter goes to the stream itself, not into the entry's handlers, so this repeats the
// ownership rule of set_stream_handler: a failed lookup releases the record.
extern "C" ZephaneResult zephane_outbound_stream_set_input_filter(uint32_t stream_id,
                                                                 const ZephaneInputFilter *filter) {
  return guarded("zephane_outbound_stream_set_input_filter", [&] {
    if (filter == nullptr) return Result::InvalidParameter;
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) {
      release_record(*filter);
      return l.failure;
    }
    // From here the HostInputFilter owns the record. One whose `handler` is null still becomes a
    // filter; it passes each input that converts to the C form.
    l.entry->stream->set_input_filter(std::make_shared<HostInputFilter>(*filter));
    return Result::Success;
  });
}

// `*out` is written only on success; on an error code the host's variable keeps its old value.
extern "C" ZephaneResult zephane_outbound_stream_get_peer_default_permissions(uint32_t stream_id,
                                                                             uint32_t *out) {
  return guarded("zephane_outbound_stream_get_peer_default_permissions", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    if (out == nullptr) {
      log_absent(kTarget, "permissions.map(|mut permissions| unsafe { permissions.as_mut() })");
      return Result::InvalidParameter;
    }
    *out = l.entry->stream->default_permissions();
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_outbound_stream_set_peer_default_permissions(uint32_t stream_id,
                                                                             uint32_t permissions) {
  return guarded("zephane_outbound_stream_set_peer_default_permissions", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    // 0 to 0x7F pass. A larger value is refused as a whole, not masked, and the stream keeps the
    // permissions it had.
    if (permissions >= kPermissionLimit) return Result::InvalidParameter;
    l.entry->stream->set_default_permissions(permissions);
    return Result::Success;
  });
}

extern "C" ZephaneResult zephane_outbound_stream_get_peer_permissions(uint32_t stream_id, uint64_t peer_id,
                                                                     uint32_t *out) {
  return guarded("zephane_outbound_stream_get_peer_permissions", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    if (out == nullptr) {
      log_absent(kTarget, "permissions.map(|mut permissions| unsafe { permissions.as_mut() })");
      return Result::InvalidParameter;
    }
    // Presence and value come from one call, so the answer cannot mix two moments. For an absent
    // peer `*out` stays untouched.
    auto [present, permissions] = l.entry->stream->peer_permissions(peer_id);
    if (!present) {
      log_absent(kTarget, "stream.stream.input_level(&peer_id.into())");
      return Result::NoSuchPeer;
    }
    *out = permissions;
    return Result::Success;
  });
}

// Unlike the getter, it does not report an unknown peer: Success says that the stream was handed
// the value.
extern "C" ZephaneResult zephane_outbound_stream_set_peer_permissions(uint32_t stream_id, uint64_t peer_id,
                                                                     uint32_t permissions) {
  return guarded("zephane_outbound_stream_set_peer_permissions", [&] {
    auto l = lookup_stream(stream_id);
    if (l.failure != Result::Success) return l.failure;
    if (permissions >= kPermissionLimit) return Result::InvalidParameter;
    l.entry->stream->set_peer_permissions(peer_id, permissions);
    return Result::Success;
  });
}

// Takes the entry out of the map instead of copying it through lookup_stream, so of two closes at
// the same time one gets the node and the other NoSuchStream.
extern "C" ZephaneResult zephane_outbound_stream_close(uint32_t stream_id) {
  return guarded("zephane_outbound_stream_close", [&] {
    auto g = instance_or_log();
    if (!g) return Result::RuntimeNotInitialized;
    // Declared outside the locked block, so that the extracted node outlives the map lock.
    decltype((*g)->streams)::node_type removed;
    {
      std::unique_lock lock((*g)->streams_mutex);
      // Masked as the header describes: 0x105 names stream 5.
      removed = (*g)->streams.extract(static_cast<zp::StreamId>(stream_id & 0xFF));
    }
    if (removed.empty()) return Result::NoSuchStream;
    // Released outside the map lock: the handler records run host code.
    removed.mapped().stream->close();
    // Emptied only after close() has returned. A call on another thread that copied the entry
    // earlier still keeps the stream and its handlers alive until it ends.
    removed = {};
    return Result::Success;
  });
}
