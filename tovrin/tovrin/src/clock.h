// The library's clock.
#pragma once

// Monotonic process clock in milliseconds. Tests may replace it.
double tovrin_now_ms();
using tovrin_clock_fn = double (*)();
void tovrin_set_clock(tovrin_clock_fn fn);  // NULL restores the monotonic clock
