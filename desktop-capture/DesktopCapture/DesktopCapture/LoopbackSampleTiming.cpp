#include "DesktopCapture/LoopbackSampleTiming.h"

#include <cstdlib>

#include "win/mf/mfapi.h"

namespace DesktopCapture {

void CLoopbackTimestampTracker::Reset(UINT32 rate, LONGLONG clock_frequency) {
  m_rate = rate;
  m_origin.reset();
  m_resync.reset();
  m_clockFrequency = clock_frequency > 0 ? clock_frequency : kUnitsPerSecond;
  m_offset = 0;
}

void CLoopbackTimestampTracker::SetPeriod(LONGLONG period, LONGLONG now) {
  m_period = period > 0 ? period : kFallbackPeriod;
  m_lastNow = now;
  m_lastDuration = 0;
}

LONGLONG CLoopbackTimestampTracker::Now(LONGLONG counter) const {
  return MFllMulDiv(counter, kUnitsPerSecond, m_clockFrequency, 0);
}

CLoopbackTimestampTracker::Decision CLoopbackTimestampTracker::UpdateTimestamps(bool &discontinuity,
                                                                                UINT64 device_position,
                                                                                LONGLONG capture_time, UINT32 frames,
                                                                                LONGLONG now, ULONGLONG tick_ms) {
  // A zero rate would divide by zero below; such a packet has no time.
  if (m_rate == 0) return Decision::kDrop;
  const LONGLONG position_time = MFllMulDiv(static_cast<LONGLONG>(device_position), kUnitsPerSecond, m_rate, 0);
  bool started_line = false;
  if (m_resync && m_lastDuration == 0) {
    // Interrupted by silence or a resynchronisation: resume where the
    // silence left off, shifted by how late this packet was captured.
    m_origin = position_time - ((m_offset - m_lastNow) + capture_time + *m_resync);
    discontinuity = true;
  } else if (discontinuity || !m_origin) {
    if (m_origin) {
      LONGLONG gap = capture_time - m_lastCaptureTime;
      if (gap - m_lastDuration < kGapThreshold) gap = m_lastDuration;
      m_origin = position_time - gap - m_lastSampleTime;
    } else {
      m_origin = position_time;
      started_line = true;
    }
  }
  const LONGLONG sample_time = position_time - *m_origin;
  if (m_resync) {
    if (sample_time < *m_resync) return Decision::kDrop;
    discontinuity = true;
    m_resync.reset();
  }
  m_lastSampleTime = sample_time;
  m_lastDevicePosition = device_position;
  m_lastCaptureTime = capture_time;
  m_lastNow = now;
  m_lastDuration = (static_cast<LONGLONG>(frames) * kUnitsPerSecond + m_rate / 2) / m_rate;
  if (started_line) {
    m_offset = now - capture_time;
    m_startTick = tick_ms;
  }
  const LONGLONG drift = (now - capture_time) - m_offset;
  if (std::llabs(drift) < kDriftLimit) return Decision::kAccept;
  // Device and counter went apart: restart from the elapsed wall time and
  // let silence carry the stream until packets reach it.
  const LONGLONG elapsed = static_cast<LONGLONG>(tick_ms - m_startTick) * 10'000;
  m_lastDuration = 0;
  m_origin = position_time - elapsed;
  m_resync = elapsed + kResyncHeadroom;
  return Decision::kDrop;
}

std::optional<CLoopbackTimestampTracker::Silence> CLoopbackTimestampTracker::ComposeSilence(LONGLONG now) {
  if (now - m_lastNow < 2 * m_period) return std::nullopt;
  Silence silence{0, m_period, false};
  if (m_resync) {
    silence.time = *m_resync;
  } else if (m_lastDuration != 0) {
    silence.time = m_lastSampleTime + m_lastDuration;
  } else {
    silence.discontinuity = true;
  }
  m_lastNow += m_period;
  m_lastDuration = 0;
  m_resync = silence.time + m_period;
  return silence;
}

DWORD CLoopbackTimestampTracker::SilenceBytes(LONGLONG period, UINT32 rate, UINT32 block_alignment) {
  const LONGLONG frames = period * static_cast<LONGLONG>(rate) / kUnitsPerSecond;
  return static_cast<DWORD>(frames) * block_alignment;
}

}  // namespace DesktopCapture
