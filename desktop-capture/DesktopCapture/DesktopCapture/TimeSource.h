#pragma once
// Engine time: a signed count of 100-ns units on the FILETIME scale that
// advances with the performance counter and is steered towards the system
// clock once every 1200 s of counter ticks, by at most 12.5 % either way.
#include "win/kernel32/synch.h"

namespace DesktopCapture {

class CTimeSource {
 public:
  // Calibrates against the counter and the system time now.
  CTimeSource();
  CTimeSource(const CTimeSource &) = delete;
  CTimeSource &operator=(const CTimeSource &) = delete;

  LONGLONG GetTraceTime();

  LONGLONG NominalFrequency() const { return m_nominal_frequency; }
  // Counter ticks per second used for conversion now.
  LONGLONG CurrentFrequency();

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  LONGLONG m_nominal_frequency = 0;
  LONGLONG m_current_frequency = 0;
  LONGLONG m_base_counter = 0;
  LONGLONG m_base_time = 0;
};

// The process's time source, built at load (see Module.cpp).
CTimeSource &GetTimeSource();

// GetTraceTime of the process's time source.
LONGLONG GetTraceTime();

// GetSystemTimeAsFileTime as one 64-bit count of 100-ns units.
LONGLONG GetSystemTimeAsInt64();

}  // namespace DesktopCapture
