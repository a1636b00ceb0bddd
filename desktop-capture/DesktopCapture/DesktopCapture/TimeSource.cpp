#include "DesktopCapture/TimeSource.h"

namespace DesktopCapture {

namespace {

// 128-bit intermediates for the conversions (a GCC extension -Wpedantic
// accepts only when marked).
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

constexpr Int128 kUnitsPerSecond = 10'000'000;
// Seconds of nominal ticks between calibrations.
constexpr LONGLONG kCalibrationSeconds = 1200;

LONGLONG ReadCounter() {
  LARGE_INTEGER value{};
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

}  // namespace

LONGLONG GetSystemTimeAsInt64() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

CTimeSource::CTimeSource() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  m_nominal_frequency = frequency.QuadPart;
  m_current_frequency = m_nominal_frequency;
  m_base_counter = ReadCounter();
  m_base_time = GetSystemTimeAsInt64();
}

LONGLONG CTimeSource::CurrentFrequency() {
  AcquireSRWLockShared(&m_lock);
  const LONGLONG frequency = m_current_frequency;
  ReleaseSRWLockShared(&m_lock);
  return frequency;
}

LONGLONG CTimeSource::GetTraceTime() {
  const LONGLONG counter = ReadCounter();
  AcquireSRWLockShared(&m_lock);
  const LONGLONG elapsed = counter - m_base_counter;
  // 128-bit product: a long pause between calls cannot overflow it.
  const LONGLONG time =
      static_cast<LONGLONG>(static_cast<Int128>(elapsed) * kUnitsPerSecond / m_current_frequency) + m_base_time;
  ReleaseSRWLockShared(&m_lock);
  if (elapsed < m_nominal_frequency * kCalibrationSeconds) return time;

  const LONGLONG system_time = GetSystemTimeAsInt64();
  AcquireSRWLockExclusive(&m_lock);
  const LONGLONG nominal = m_nominal_frequency;
  const LONGLONG lower = (nominal * 112) >> 7;
  const LONGLONG upper = (nominal * 144) >> 7;
  const LONGLONG system_elapsed = system_time - m_base_time;
  LONGLONG measured = upper;  // the clock was set back: out of range
  if (system_elapsed > 0) {
    measured = static_cast<LONGLONG>(static_cast<Int128>(elapsed) * kUnitsPerSecond / system_elapsed);
    const UInt128 ratio =
        static_cast<UInt128>(static_cast<Int128>(measured) * 128) / static_cast<ULONGLONG>(nominal);
    if (measured < 0 || ratio < 116 || ratio > 140) {
      measured = measured < lower ? lower : (measured > upper ? upper : measured);
    }
  }
  m_base_counter = counter;
  m_base_time = time;  // the engine time never jumps at a calibration
  m_current_frequency = measured;
  ReleaseSRWLockExclusive(&m_lock);
  return time;
}

CTimeSource &GetTimeSource() {
  static CTimeSource source;
  return source;
}

LONGLONG GetTraceTime() { return GetTimeSource().GetTraceTime(); }

}  // namespace DesktopCapture
