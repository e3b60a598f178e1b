// Tick count, clocks and sleeping: a monotonic millisecond counter that never goes back with the
// wall clock, the monotonic and wall clocks as std::chrono time points, and a sleep of the calling
// thread. The rest of the program reads the time only through these.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovenmarsh::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
uint32_t GetTickCount();
// The same counter without wrapping.
uint64_t GetTickCount64();
// Suspends the calling thread for at least ms milliseconds (0 yields).
void Sleep(uint32_t ms);

// Now on the monotonic clock: for intervals and deadlines; never goes back.
std::chrono::steady_clock::time_point MonotonicNow();
// Now on the wall clock (UTC since the Unix epoch): may jump when the clock is set.
std::chrono::system_clock::time_point WallClockNow();

}  // namespace tovenmarsh::platform
