// Tick count and clocks from the system's monotonic and wall clocks.
#include "platform/tick.h"

#include <chrono>
#include <thread>

namespace tovenmarsh::platform {

// Reads the steady clock, so the time points never go back when the wall clock is set.
std::chrono::steady_clock::time_point MonotonicNow() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point WallClockNow() { return std::chrono::system_clock::now(); }

uint64_t GetTickCount64() {
  using namespace std::chrono;
  // Whole milliseconds of the steady clock since its epoch; duration_cast truncates, so 1999.9 ms
  // reads as 1999.
  return static_cast<uint64_t>(duration_cast<milliseconds>(MonotonicNow().time_since_epoch()).count());
}

// Keeps the low 32 bits, so the value wraps to 0 every 2^32 ms (about 49.7 days).
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t ms) {
  // A zero sleep yields the processor instead of sleeping.
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace tovenmarsh::platform
