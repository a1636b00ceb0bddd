/*
 * Drives the process calls as a program would and compares their results with what the sim::
 * accessors report. Each test starts from the default settings, then checks that accepted calls
 * change the state and refused ones set the right error and leave it alone.
 */
#include "win/process.h"

#include <vector>

#include "fixture.h"

namespace {

using Process = Machine;

TEST_F(Process, PriorityClassIsRecorded) {
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  EXPECT_EQ(sim::priority_class(), HIGH_PRIORITY_CLASS);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), HIGH_PRIORITY_CLASS);

  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The class is valid this time, so only the null handle can cause the error.
  EXPECT_FALSE(SetPriorityClass(nullptr, NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(sim::priority_class(), HIGH_PRIORITY_CLASS);
}

TEST_F(Process, DpiAwarenessIsSetOnce) {
  EXPECT_EQ(sim::dpi_awareness_context(), 0u);
  // A refused value must not use up the single chance to set the context; the valid call after it
  // still succeeds.
  EXPECT_FALSE(SetProcessDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(7)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  const auto v2 = reinterpret_cast<std::uintptr_t>(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  EXPECT_EQ(sim::dpi_awareness_context(), v2);
  for (auto again : {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, DPI_AWARENESS_CONTEXT_UNAWARE}) {
    // Cleared so that the error checked below comes from this call and not from the previous
    // round.
    SetLastError(0);
    EXPECT_FALSE(SetProcessDpiAwarenessContext(again));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(sim::dpi_awareness_context(), v2);
}

TEST_F(Process, ExecutionStateStandsUntilReplaced) {
  const EXECUTION_STATE keep_awake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED;
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS);
  EXPECT_EQ(SetThreadExecutionState(keep_awake), ES_CONTINUOUS);
  EXPECT_EQ(sim::execution_state(), keep_awake);
  // Without ES_CONTINUOUS the request is a one-off; the standing one stays.
  EXPECT_EQ(SetThreadExecutionState(ES_DISPLAY_REQUIRED), keep_awake);
  EXPECT_EQ(sim::execution_state(), keep_awake);
  EXPECT_EQ(SetThreadExecutionState(0x4), 0u);  // not a valid flag
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), keep_awake);
  EXPECT_EQ(sim::execution_state(), ES_CONTINUOUS);
  // The log holds the refused 0x4 too, because flags are recorded before they are checked.
  EXPECT_EQ(sim::execution_state_calls(),
            (std::vector<EXECUTION_STATE>{keep_awake, ES_DISPLAY_REQUIRED, 0x4, ES_CONTINUOUS}));
  sim::reset();
  EXPECT_TRUE(sim::execution_state_calls().empty());
}

}  // namespace
