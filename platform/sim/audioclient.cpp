// Control face of the audio clients: mix formats, the sound played and the
// packets' marks (sim/audio.h).
#include <algorithm>
#include <stdexcept>

#include "audioclient/audio.h"
#include "base/text.h"
#include "sim/machine.h"

namespace sim {

namespace audio = zp::platform::audio;

namespace {

// Playback of a known endpoint, advanced to now, with the lock held.
template <typename Fn>
auto with_audio_endpoint(const std::string &id, Fn fn) {
  // Checked before the lock is taken, so an unknown id throws without creating or advancing any
  // playback state.
  if (!audio::endpoint_present(id)) throw std::invalid_argument("no audio endpoint has the id " + id);
  const LONGLONG now = audio::counter_now();
  std::lock_guard lock(audio::audio_state().mutex);
  audio::EndpointAudio &e = audio::endpoint_audio(audio::audio_state(), id);
  // Playback is brought up to the present first, so fn sees the queue as it stands now and not as
  // the previous call left it.
  audio::advance(e, now);
  return fn(e, now);
}

}  // namespace

// Makes no presence check, unlike the functions built on with_audio_endpoint.
void set_audio_mix_format(const std::string &endpoint_id, AudioMixFormat format) {
  // Bits must be a nonzero multiple of 8: 16 and 24 pass, while 12 is refused because 12 % 8 is 4.
  if (format.channels == 0 || format.samples_per_second == 0 || format.bits_per_sample == 0 ||
      format.bits_per_sample % 8 != 0) {
    throw std::invalid_argument("an audio mix format needs channels, a rate and whole bytes per sample");
  }
  std::lock_guard lock(audio::audio_state().mutex);
  audio::EndpointAudio &e = audio::endpoint_audio(audio::audio_state(), endpoint_id);
  // Setting the same format again keeps the queued sound and leaves the generation unchanged.
  if (e.format == format) return;
  e.format = format;
  ++e.format_generation;
  // What was queued is in the old format.
  e.pcm.clear();
  // With this cleared, the next play_audio starts a new period at its own time.
  e.playing = false;
}

AudioMixFormat audio_mix_format(const std::string &endpoint_id) {
  std::lock_guard lock(audio::audio_state().mutex);
  return audio::endpoint_audio(audio::audio_state(), endpoint_id).format;
}

// Returns the first render endpoint marked as console default, or an empty string when there is
// none.
std::string default_render_endpoint_id() {
  for (const auto &e : audio_endpoints()) {
    if (e.flow == AudioFlow::render && e.default_console) return e.id;
  }
  return {};
}

void play_audio(const std::string &endpoint_id, const std::vector<std::uint8_t> &pcm) {
  with_audio_endpoint(endpoint_id, [&](audio::EndpointAudio &e, LONGLONG now) {
    // With a block alignment of 4, 8 bytes are accepted and 10 throw, since 10 % 4 is 2.
    if (pcm.size() % audio::block_align(e.format) != 0) {
      throw std::invalid_argument("audio to play must hold whole frames");
    }
    if (pcm.empty()) return;
    // Only the step from idle to playing sets period_start. Sound added during playback joins the
    // end of the queue and leaves the running period alone.
    if (!e.playing) {
      e.playing = true;
      e.period_start = now;
    }
    e.pcm.insert(e.pcm.end(), pcm.begin(), pcm.end());
  });
}

std::size_t queued_audio_bytes(const std::string &endpoint_id) {
  return with_audio_endpoint(endpoint_id, [](audio::EndpointAudio &e, LONGLONG) { return e.pcm.size(); });
}

void mark_audio_discontinuity(const std::string &endpoint_id) {
  with_audio_endpoint(endpoint_id, [](audio::EndpointAudio &e, LONGLONG) { e.discontinuity = true; });
}

void skip_audio_positions(const std::string &endpoint_id, std::uint64_t frames) {
  with_audio_endpoint(endpoint_id, [&](audio::EndpointAudio &e, LONGLONG) { e.skip += frames; });
}

void shift_audio_qpc(const std::string &endpoint_id, std::int64_t hundred_ns) {
  with_audio_endpoint(endpoint_id, [&](audio::EndpointAudio &e, LONGLONG) { e.qpc_shift += hundred_ns; });
}

// A negative count is treated as 0, so a call can add empty packets but not take pending ones
// away.
void make_empty_audio_packets(const std::string &endpoint_id, int count) {
  with_audio_endpoint(endpoint_id, [&](audio::EndpointAudio &e, LONGLONG) { e.empty_packets += std::max(count, 0); });
}

std::size_t live_audio_client_count() { return audio::live_clients(); }

}  // namespace sim
