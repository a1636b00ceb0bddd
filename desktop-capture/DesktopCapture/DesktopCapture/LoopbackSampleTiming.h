#pragma once
// CLoopbackTimestampTracker: the time line of the audio output loopback's
// stream, in 100-ns units. It follows the device positions of the captured
// packets, starts at 0, and is repaired after discontinuities, gaps and
// drift between the device's capture times and the performance counter, so
// that the encoder downstream gets gap-free samples whose times never go
// back. Silence of one device period fills in once the capture has been dry
// for two periods; every silent sample moves the resync time, so late
// packets are dropped until they fit after the silence already sent.
//
// The caller reads the clocks (performance counter, tick count) and holds
// the stream's lock; the tracker does no I/O.
#include <optional>

#include "win/mf/mfobjects.h"
#include "win/types.h"

namespace DesktopCapture {

class CLoopbackTimestampTracker {
 public:
  static constexpr LONGLONG kUnitsPerSecond = 10'000'000;
  // A device period that was never read (the device set-up failed early)
  // counts as the usual shared-mode period, so silence keeps a cadence.
  static constexpr LONGLONG kFallbackPeriod = 100'000;
  // A marked packet further than this past the previous one keeps its gap.
  static constexpr LONGLONG kGapThreshold = 40'000;
  // Drift between device and counter that makes the time line resynchronise.
  static constexpr LONGLONG kDriftLimit = kUnitsPerSecond;
  // Headroom of a resynchronisation past the elapsed wall time.
  static constexpr LONGLONG kResyncHeadroom = 250'000;

  enum class Decision { kAccept, kDrop };

  struct Silence {
    LONGLONG time;
    LONGLONG duration;
    bool discontinuity;
  };

  // At the first start: the media type's rate and the counter's frequency;
  // no time line yet.
  void Reset(UINT32 rate, LONGLONG clock_frequency);
  // Once the device period is known (0: never read), at counter time `now`.
  void SetPeriod(LONGLONG period, LONGLONG now);

  // Counter reading to 100 ns.
  LONGLONG Now(LONGLONG counter) const;

  // Places a packet (device position in frames, capture time in 100 ns) on
  // the time line or drops it; may set the discontinuity mark. `now` is the
  // counter time (100 ns), `tick_ms` GetTickCount64. A first packet without
  // the mark starts the time line as a marked one would.
  Decision UpdateTimestamps(bool &discontinuity, UINT64 device_position, LONGLONG capture_time, UINT32 frames,
                            LONGLONG now, ULONGLONG tick_ms);

  // A silent sample when the capture has been dry for two periods.
  std::optional<Silence> ComposeSilence(LONGLONG now);

  // Bytes of one period of silence (whole frames).
  static DWORD SilenceBytes(LONGLONG period, UINT32 rate, UINT32 block_alignment);

  LONGLONG LastSampleTime() const { return m_lastSampleTime; }
  LONGLONG LastDuration() const { return m_lastDuration; }
  LONGLONG Period() const { return m_period; }
  UINT32 Rate() const { return m_rate; }

 private:
  UINT32 m_rate = 0;
  UINT64 m_lastDevicePosition = 0;
  LONGLONG m_lastCaptureTime = 0;
  std::optional<LONGLONG> m_origin;
  ULONGLONG m_startTick = 0;
  LONGLONG m_period = 0;
  LONGLONG m_clockFrequency = kUnitsPerSecond;
  LONGLONG m_lastNow = 0;
  LONGLONG m_offset = 0;
  LONGLONG m_lastSampleTime = 0;
  LONGLONG m_lastDuration = 0;
  std::optional<LONGLONG> m_resync;
};

}  // namespace DesktopCapture
