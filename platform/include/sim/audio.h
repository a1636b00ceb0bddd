#pragma once
// Control face of the audio clients (win/audioclient.h): each endpoint's mix
// format, the sound it plays and what its loopback packets report. Included
// by sim/machine.h; reset() restores the defaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// An endpoint's shared-mode format; GetMixFormat gives it as a
// WAVEFORMATEXTENSIBLE (channel mask 4 for mono, 3 for stereo, 0x3F for six
// channels, 0 otherwise). Default: 48 kHz 32-bit float stereo.
struct AudioMixFormat {
  std::uint32_t samples_per_second = 48000;
  std::uint16_t channels = 2;
  std::uint16_t bits_per_sample = 32;
  bool is_float = true;
  bool operator==(const AudioMixFormat &) const = default;
};
// Kept per endpoint id (any case), whether or not the endpoint exists yet.
// A change invalidates the endpoint's initialised clients, as a format change
// in the sound settings does (AUDCLNT_E_DEVICE_INVALIDATED).
void set_audio_mix_format(const std::string &endpoint_id, AudioMixFormat format);
AudioMixFormat audio_mix_format(const std::string &endpoint_id);

// Every endpoint's device period (GetDevicePeriod's default; its minimum is
// 30,000), 100 ns.
inline constexpr std::int64_t kAudioDevicePeriod = 100000;

// The id of the default render endpoint (console role); empty when none.
std::string default_render_endpoint_id();

// Queues PCM in the endpoint's mix format. Playback runs on the performance
// counter (the manual clock when it is on): from a start with nothing
// playing, each full device period of counter time takes one period of
// frames (rate / 100) from the queue, padding the last with zeros, and gives
// each started loopback client one packet whose QPC position is the
// period's start. While nothing is queued nothing plays: no packets, not
// even silent ones. An unknown endpoint or a partial frame throws
// std::invalid_argument.
void play_audio(const std::string &endpoint_id, const std::vector<std::uint8_t> &pcm);
// Bytes queued and not yet played (as of the counter now).
std::size_t queued_audio_bytes(const std::string &endpoint_id);

// What the next packets report; each applies to the next packet played.
// The next packet carries AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY.
void mark_audio_discontinuity(const std::string &endpoint_id);
// The device position jumps by this many frames before the next packet.
void skip_audio_positions(const std::string &endpoint_id, std::uint64_t frames);
// From the next packet on, QPC positions read this much later (cumulative).
void shift_audio_qpc(const std::string &endpoint_id, std::int64_t hundred_ns);
// The next `count` packets are empty: GetNextPacketSize announces a period,
// GetBuffer then gives 0 frames; their period's sound is lost.
void make_empty_audio_packets(const std::string &endpoint_id, int count);

// Audio clients alive (not yet released by everyone).
std::size_t live_audio_client_count();

}  // namespace sim
