// The allocator's heap count and release thresholds through the GNU C library's mallopt.
#include "platform/allocator_arenas.h"

#include <climits>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace tovenmarsh::platform {

bool LimitAllocatorArenas(int count) {
#if defined(M_ARENA_MAX)
  return count > 0 && mallopt(M_ARENA_MAX, count) == 1;
#else
  (void)count;
  return false;
#endif
}

bool FixAllocatorReleaseThreshold(size_t bytes) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  if (bytes == 0 || bytes > static_cast<size_t>(INT_MAX)) return false;
  // Setting either one also stops the allocator from moving both of them later.
  const int value = static_cast<int>(bytes);
  return mallopt(M_MMAP_THRESHOLD, value) == 1 && mallopt(M_TRIM_THRESHOLD, value) == 1;
#else
  (void)bytes;
  return false;
#endif
}

bool ReleaseFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace tovenmarsh::platform
