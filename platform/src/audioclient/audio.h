#pragma once
// The audio clients' part of the machine: per endpoint its mix format, the
// sound queued to play and the loopback captures it feeds. Playback is
// advanced lazily, to the performance counter of whoever looks.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/audio.h"
#include "win/mf/mfobjects.h"
#include "win/types.h"

namespace zp::platform::audio {

struct Packet {
  std::vector<BYTE> bytes;
  UINT32 frames = 0;
  UINT32 announced = 0;  // GetNextPacketSize: a period even for an empty packet
  DWORD flags = 0;
  UINT64 position = 0;
  UINT64 qpc = 0;
};

// One client's capture stream; guarded by the state's mutex.
struct Capture {
  std::deque<Packet> packets;
  UINT64 position = 0;
  bool started = false;
  bool held = false;  // GetBuffer handed out the oldest packet
};

struct EndpointAudio {
  sim::AudioMixFormat format;
  std::uint64_t format_generation = 0;  // moves with every format change
  std::deque<BYTE> pcm;
  bool playing = false;
  LONGLONG period_start = 0;
  bool discontinuity = false;
  UINT64 skip = 0;
  LONGLONG qpc_shift = 0;
  int empty_packets = 0;
  std::vector<std::weak_ptr<Capture>> captures;
};

struct AudioState {
  std::mutex mutex;
  std::map<std::string, EndpointAudio> endpoints;  // by folded id
  void restore_defaults() { endpoints.clear(); }
};

AudioState &audio_state();
// The endpoint's record, made with the defaults on first use (lock held).
EndpointAudio &endpoint_audio(AudioState &state, const std::string &id);
// Plays every device period that ended by `now` (lock held).
void advance(EndpointAudio &endpoint, LONGLONG now);
UINT32 block_align(const sim::AudioMixFormat &format);
UINT32 period_frames(const sim::AudioMixFormat &format);
// The performance counter now, in 100 ns (it ticks at 10 MHz).
LONGLONG counter_now();
bool endpoint_present(const std::string &id);
std::size_t live_clients();

// IMMDevice::Activate's audio client for the endpoint.
HRESULT activate_audio_client(const std::string &endpoint_id, bool render, const GUID &iid, void **object);

}  // namespace zp::platform::audio
