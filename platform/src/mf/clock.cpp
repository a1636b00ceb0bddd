// The system time source, the presentation clock and MFShutdownObject.
#include <vector>

#include "kernel32/clock.h"
#include "mf/object.h"

namespace zp::platform::mf {

namespace {

// The literal does not fit a signed 32-bit HRESULT, so it is cast. The result is negative, which
// is what FAILED tests for.
inline constexpr HRESULT k_no_time_source = static_cast<HRESULT>(0xC00D9C41);  // MF_E_CLOCK_NO_TIME_SOURCE

// A stateless source whose clock time is the system time itself, so it is running from the start
// and needs no lock.
class SystemTimeSource final : public ComObject<SystemTimeSource, IMFPresentationTimeSource> {
 public:
  void *find_interface(REFIID iid) {
    // The result is a raw void pointer, so the cast must pick the right base first. IMFClock is
    // served through IMFPresentationTimeSource, which derives from it.
    return is_one_of<IMFClock, IMFPresentationTimeSource>(iid) ? static_cast<IMFPresentationTimeSource *>(this)
                                                               : nullptr;
  }
  HRESULT GetClockCharacteristics(DWORD *characteristics) override {
    if (characteristics == nullptr) return E_POINTER;
    *characteristics = MFCLOCK_CHARACTERISTICS_FLAG_FREQUENCY_10MHZ | MFCLOCK_CHARACTERISTICS_FLAG_ALWAYS_RUNNING |
                       MFCLOCK_CHARACTERISTICS_FLAG_IS_SYSTEM_CLOCK;
    return S_OK;
  }
  HRESULT GetCorrelatedTime(DWORD, LONGLONG *clock_time, MFTIME *system_time) override {
    // The system time is read once and used for both outputs. Two readings could differ and would
    // show an offset between the clocks that does not exist.
    if (clock_time == nullptr || system_time == nullptr) return E_POINTER;
    *system_time = MFGetSystemTime();
    *clock_time = *system_time;
    return S_OK;
  }
  HRESULT GetContinuityKey(DWORD *key) override {
    if (key == nullptr) return E_POINTER;
    *key = 0;
    return S_OK;
  }
  HRESULT GetState(DWORD, MFCLOCK_STATE *state) override {
    if (state == nullptr) return E_POINTER;
    *state = MFCLOCK_STATE_RUNNING;
    return S_OK;
  }
  HRESULT GetProperties(MFCLOCK_PROPERTIES *properties) override {
    if (properties == nullptr) return E_POINTER;
    *properties = {};
    properties->qwCorrelationRate = 0;
    // Clock times are in 100 ns units, thus 10,000,000 ticks a second, in line with the 10 MHz
    // flag above.
    properties->qwClockFrequency = MFCLOCK_FREQUENCY_HNS;
    return S_OK;
  }
  HRESULT GetUnderlyingClock(IMFClock **clock) override {
    if (clock == nullptr) return E_POINTER;
    *clock = nullptr;
    return MF_E_NO_CLOCK;
  }
};

// Presentation time runs from the start offset with the time source while
// running; Start, Stop and Pause call the sinks on the caller's thread.
class PresentationClock final : public ComObject<PresentationClock, IMFPresentationClock, IMFShutdown> {
 public:
  void *find_interface(REFIID iid) {
    // IMFClock is a base of IMFPresentationClock, so both share one pointer. IMFShutdown is a
    // separate base at another address and needs its own cast.
    if (is_one_of<IMFClock, IMFPresentationClock>(iid)) return static_cast<IMFPresentationClock *>(this);
    if (iid == uuid_of<IMFShutdown>()) return static_cast<IMFShutdown *>(this);
    return nullptr;
  }

  HRESULT GetClockCharacteristics(DWORD *characteristics) override {
    if (characteristics == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    if (!m_source) return k_no_time_source;
    return m_source->GetClockCharacteristics(characteristics);
  }
  HRESULT GetCorrelatedTime(DWORD, LONGLONG *clock_time, MFTIME *system_time) override {
    if (clock_time == nullptr || system_time == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    // A source must be set before there is a time to report, yet the time is worked out from
    // MFGetSystemTime and the source is not asked for it.
    if (!m_source) return k_no_time_source;
    *system_time = MFGetSystemTime();
    *clock_time = time_at(*system_time);
    return S_OK;
  }
  HRESULT GetContinuityKey(DWORD *key) override {
    if (key == nullptr) return E_POINTER;
    *key = 0;
    return S_OK;
  }
  // Works without a time source. Until the first Start, Stop or Pause the state is
  // MFCLOCK_STATE_INVALID.
  HRESULT GetState(DWORD, MFCLOCK_STATE *state) override {
    if (state == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    *state = m_state;
    return S_OK;
  }
  HRESULT GetProperties(MFCLOCK_PROPERTIES *properties) override {
    if (properties == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    if (!m_source) return k_no_time_source;
    return m_source->GetProperties(properties);
  }
  HRESULT SetTimeSource(IMFPresentationTimeSource *source) override {
    if (source == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    // Replacing the source leaves the state, start time and offset as they are, so a running clock
    // goes on without a jump.
    m_source = Ref<IMFPresentationTimeSource>(source);
    return S_OK;
  }
  HRESULT GetTimeSource(IMFPresentationTimeSource **source) override {
    if (source == nullptr) return E_POINTER;
    *source = nullptr;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    if (!m_source) return k_no_time_source;
    m_source.copy_to(source);
    return S_OK;
  }
  HRESULT GetTime(MFTIME *time) override {
    if (time == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    if (!m_source) return k_no_time_source;
    *time = time_at(MFGetSystemTime());
    return S_OK;
  }
  HRESULT AddClockStateSink(IMFClockStateSink *sink) override {
    if (sink == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    for (auto &s : m_sinks) {
      // Refusing a second registration keeps each sink in the list once, so it gets one call for
      // each change.
      if (s.get() == sink) return E_INVALIDARG;
    }
    m_sinks.emplace_back(sink);
    return S_OK;
  }
  HRESULT RemoveClockStateSink(IMFClockStateSink *sink) override {
    if (sink == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_shut) return MF_E_SHUTDOWN;
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
      if (it->get() == sink) {
        // Erasing invalidates the iterator, so the loop must end here. One match is enough because
        // duplicates are refused, and an unknown sink still gives S_OK.
        m_sinks.erase(it);
        break;
      }
    }
    return S_OK;
  }
  // Sets the new state under the lock, then tells a copy of the sink list with the lock released.
  // The mutex is not recursive, so a sink that asks this clock for its time would otherwise
  // deadlock.
  HRESULT Start(LONGLONG start_offset) override {
    std::vector<Ref<IMFClockStateSink>> sinks;
    MFTIME now = 0;
    LONGLONG offset = start_offset;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return MF_E_SHUTDOWN;
      if (!m_source) return k_no_time_source;
      now = MFGetSystemTime();
      // Go on from where the clock stands.
      if (start_offset == PRESENTATION_CURRENT_POSITION) offset = time_at(now);
      m_state = MFCLOCK_STATE_RUNNING;
      m_start_system = now;
      m_start_offset = offset;
      sinks = m_sinks;
    }
    // Sinks get the offset as the caller passed it, so PRESENTATION_CURRENT_POSITION reaches them
    // unresolved. What they return does not affect the result of Start.
    for (auto &s : sinks) s->OnClockStart(now, start_offset);
    return S_OK;
  }
  HRESULT Stop() override {
    std::vector<Ref<IMFClockStateSink>> sinks;
    MFTIME now = 0;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return MF_E_SHUTDOWN;
      if (!m_source) return k_no_time_source;
      now = MFGetSystemTime();
      m_state = MFCLOCK_STATE_STOPPED;
      // A stopped clock shows its offset, so this puts the time back to 0, and a later start from
      // the current position begins there.
      m_start_offset = 0;
      sinks = m_sinks;
    }
    for (auto &s : sinks) s->OnClockStop(now);
    return S_OK;
  }
  HRESULT Pause() override {
    std::vector<Ref<IMFClockStateSink>> sinks;
    MFTIME now = 0;
    {
      std::lock_guard lock(m_mutex);
      if (m_shut) return MF_E_SHUTDOWN;
      if (!m_source) return k_no_time_source;
      now = MFGetSystemTime();
      // The time has to be frozen while the state is still running. With the state set first,
      // time_at would return the old start offset and lose the time played since.
      m_start_offset = time_at(now);
      m_state = MFCLOCK_STATE_PAUSED;
      sinks = m_sinks;
    }
    for (auto &s : sinks) s->OnClockPause(now);
    return S_OK;
  }

  // Calls after this get MF_E_SHUTDOWN wherever the flag is tested. Sinks are dropped without a
  // stop notice, and a second call succeeds again.
  HRESULT Shutdown() override {
    std::vector<Ref<IMFClockStateSink>> sinks;
    Ref<IMFPresentationTimeSource> source;
    {
      std::lock_guard lock(m_mutex);
      m_shut = true;
      // The references move into locals declared outside the locked block. They are released on
      // return, after the mutex is free, so a destructor that calls back into the clock does not
      // deadlock.
      sinks.swap(m_sinks);
      source = std::move(m_source);
    }
    return S_OK;
  }
  HRESULT GetShutdownStatus(MFSHUTDOWN_STATUS *status) override {
    if (status == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // Asking before Shutdown is an error, not a status. Shutdown does its work in one call, so the
    // status is at once complete.
    if (!m_shut) return MF_E_INVALIDREQUEST;
    *status = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

 private:
  // Lock held.
  LONGLONG time_at(MFTIME system_time) const {
    // While running, the offset plus the system time passed since the start: offset 200, started
    // at 1000, read at 1300 gives 500. In other states the offset alone is the time.
    if (m_state == MFCLOCK_STATE_RUNNING) return m_start_offset + (system_time - m_start_system);
    return m_start_offset;
  }

  std::mutex m_mutex;
  Ref<IMFPresentationTimeSource> m_source;
  std::vector<Ref<IMFClockStateSink>> m_sinks;
  MFCLOCK_STATE m_state = MFCLOCK_STATE_INVALID;
  // System time of the last Start; time_at uses it only while running.
  MFTIME m_start_system = 0;
  // Presentation time at m_start_system while running, or the standing time when paused or
  // stopped.
  LONGLONG m_start_offset = 0;
  bool m_shut = false;
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

// The common time base for the source and the presentation clock above, which is why their values
// can be subtracted directly.
MFTIME MFGetSystemTime() {
  // The performance counter runs at 10 MHz: its ticks are 100 ns already.
  return zp::platform::counter_now();
}

HRESULT MFCreateSystemTimeSource(IMFPresentationTimeSource **source) {
  if (auto hr = armed_failure("MFCreateSystemTimeSource")) return *hr;
  return make_into<SystemTimeSource>(source);
}

HRESULT MFCreatePresentationClock(IMFPresentationClock **clock) {
  if (auto hr = armed_failure("MFCreatePresentationClock")) return *hr;
  return make_into<PresentationClock>(clock);
}

// Of the two classes above, PresentationClock answers IMFShutdown and is shut down, while
// SystemTimeSource does not and yields S_OK.
HRESULT MFShutdownObject(IUnknown *object) {
  if (object == nullptr) return E_POINTER;
  auto shutdown = query<IMFShutdown>(object);
  // Objects without IMFShutdown have nothing to shut down.
  return shutdown ? shutdown->Shutdown() : S_OK;
}
