// The module object, the registry value cache and the time source.
#include <cstdint>
#include <string>
#include <vector>

#include "DesktopCapture/Module.h"
#include "DesktopCapture/RegistryValueCache.h"
#include "DesktopCapture/TimeSource.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;
using ModuleTest = Engine;

constexpr const char *kKey = "SOFTWARE\\Zephane\\Server\\DesktopCapture";
constexpr LONGLONG kFrequency = 10'000'000;

std::vector<BYTE> Dword(DWORD value, std::size_t size = 4) {
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
  return bytes;
}

TEST_F(ModuleTest, ModuleIsTheProcessModuleFromLoad) {
  // Set by the module's constructor, which ran before main.
  EXPECT_EQ(_pAtlModule, static_cast<CAtlModule *>(&GetModule()));
  EXPECT_FALSE(GetModule().m_bInitFailed);
}

TEST_F(ModuleTest, RegistryValueTakesOnlyAFourByteDword) {
  struct Case {
    const char *name;
    std::optional<sim::RegistryValue> stored;
    DWORD expected;
    DWORD last_error;  // when the default stands in
  };
  const Case cases[] = {
      {"missing", std::nullopt, 2, ERROR_FILE_NOT_FOUND},
      {"text", sim::RegistryValue{REG_SZ, {'1', 0, 0, 0}}, 2, ERROR_INVALID_DATA},
      {"three bytes", sim::RegistryValue{REG_DWORD, Dword(7, 3)}, 2, ERROR_INVALID_DATA},
      {"zero", sim::RegistryValue{REG_DWORD, Dword(0)}, 0, 0},
      {"five", sim::RegistryValue{REG_DWORD, Dword(5)}, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    // The key exists, so a missing value is the value's absence.
    sim::set_registry_value(sim::RegistryRoot::LocalMachine, kKey, "Other", {REG_DWORD, Dword(1)});
    if (c.stored) sim::set_registry_value(sim::RegistryRoot::LocalMachine, kKey, "Flush Mode", *c.stored);
    CRegistryValueCache::Record record(kFlushModeValue, kFlushModeDefault);
    SetLastError(0);
    EXPECT_EQ(CRegistryValueCache::Get(record), c.expected);
    if (c.last_error != 0) {
      EXPECT_EQ(GetLastError(), c.last_error);
    }
  }
}

TEST_F(ModuleTest, RegistryValueIsReadOncePerRecord) {
  CRegistryValueCache::Record missing_key(kOverlayTexturePoolModeValue, kOverlayTexturePoolModeDefault);
  SetLastError(0);
  EXPECT_EQ(CRegistryValueCache::Get(missing_key), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  CRegistryValueCache::Record record(kFlushModeValue, kFlushModeDefault);
  EXPECT_EQ(CRegistryValueCache::Get(record), 2u);
  // Values added after the first read are not seen until the process starts again.
  sim::set_registry_value(sim::RegistryRoot::LocalMachine, kKey, "Flush Mode", {REG_DWORD, Dword(1)});
  sim::set_registry_value(sim::RegistryRoot::LocalMachine, kKey, "Overlay Texture Pool Mode", {REG_DWORD, Dword(1)});
  EXPECT_EQ(CRegistryValueCache::Get(record), 2u);
  EXPECT_EQ(CRegistryValueCache::Get(missing_key), 0u);
  // A record read for the first time now sees it.
  CRegistryValueCache::Record fresh(kFlushModeValue, kFlushModeDefault);
  EXPECT_EQ(CRegistryValueCache::Get(fresh), 1u);
  EXPECT_EQ(sim::open_registry_key_count(), 0u);
}

// The time source on the manual clock: counter and system time moved apart.
class TimeSourceTest : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::set_manual_clock(true);
    sim::set_system_time(kStart);
  }
  static constexpr std::uint64_t kStart = 133'000'000'000'000'000;  // a day in 2022
};

TEST_F(TimeSourceTest, FollowsTheCounterFromTheSystemTimeAtStart) {
  CTimeSource source;
  EXPECT_EQ(source.NominalFrequency(), kFrequency);
  EXPECT_EQ(source.GetTraceTime(), static_cast<LONGLONG>(kStart));
  sim::advance_counter(3 * kFrequency + 7);
  sim::advance_system_time(-5'000'000);  // the system clock does not steer it between calibrations
  EXPECT_EQ(source.GetTraceTime(), static_cast<LONGLONG>(kStart) + 3 * kFrequency + 7);
  EXPECT_EQ(GetSystemTimeAsInt64(), static_cast<LONGLONG>(kStart) - 5'000'000);
}

TEST_F(TimeSourceTest, CalibrationAfter1200SecondsSteersTheRateWithinBounds) {
  constexpr LONGLONG kTicks = 1200 * kFrequency;
  struct Case {
    const char *name;
    LONGLONG system_elapsed;  // 100-ns units while the counter moved kTicks
    LONGLONG frequency;       // current frequency afterwards
  };
  const Case cases[] = {
      // The counter runs 1 % fast: ratio 129 lies within 116..140.
      {"1% fast", kTicks * 100 / 101, kTicks * kFrequency / (kTicks * 100 / 101)},
      {"8% slow (ratio 117)", kTicks * 100 / 92, kTicks * kFrequency / (kTicks * 100 / 92)},
      {"half the nominal rate", kTicks * 2, kFrequency * 112 / 128},
      {"twice the nominal rate", kTicks / 2, kFrequency * 144 / 128},
      {"system time stood still", 0, kFrequency * 144 / 128},
      {"system time set back", -kFrequency, kFrequency * 144 / 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::set_system_time(kStart);
    CTimeSource source;
    sim::advance_counter(kTicks - 1);
    sim::advance_system_time(c.system_elapsed);
    const LONGLONG before = source.GetTraceTime();
    EXPECT_EQ(source.CurrentFrequency(), kFrequency);  // not yet 1200 s
    sim::advance_counter(1);
    // The calibrating call moves on by the ticks alone: no jump.
    const LONGLONG at = source.GetTraceTime();
    EXPECT_EQ(at, before + 1);
    EXPECT_EQ(source.CurrentFrequency(), c.frequency);
    // Afterwards the time advances at the new rate.
    sim::advance_counter(c.frequency);
    EXPECT_EQ(source.GetTraceTime(), at + kFrequency);
  }
}

TEST_F(TimeSourceTest, LongPauseDoesNotOverflowTheConversion) {
  CTimeSource source;
  // 30 days of ticks: ticks x 10,000,000 exceeds 64 bits.
  constexpr LONGLONG kTicks = 30LL * 24 * 3600 * kFrequency;
  sim::advance_counter(kTicks);
  sim::advance_system_time(kTicks);
  EXPECT_EQ(source.GetTraceTime(), static_cast<LONGLONG>(kStart) + kTicks);
  EXPECT_EQ(source.CurrentFrequency(), kFrequency);
}

TEST_F(ModuleTest, ProcessTimeSourceExistsFromLoad) {
  const LONGLONG a = GetTraceTime();
  const LONGLONG b = GetTraceTime();
  EXPECT_LE(a, b);
  EXPECT_EQ(GetTimeSource().NominalFrequency(), kFrequency);
}

}  // namespace
