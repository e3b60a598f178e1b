// How many separate heaps the C library's allocator keeps for the process's threads, and when
// it hands memory back to the system.
#pragma once

#include <cstddef>

namespace tovenmarsh::platform {

// Limits the allocator to at most count heaps (arenas), to be called at the start, before any
// other thread runs. By default each of the many short-lived and worker threads may get a heap
// of its own, each keeping its freed memory for later, so that a server which passes large
// messages between threads holds several copies of its peak. False where the C library offers
// no such limit.
bool LimitAllocatorArenas(int count);

// Blocks of at least bytes get memory of their own from the system, which goes back to it as
// soon as they are freed, and free memory at the top of a heap beyond bytes is given back too.
// Fixed: by default the allocator raises both bounds after a large block is freed, so that
// the buffers of one round of large messages stay in the heaps for good. To be called at the
// start, like LimitAllocatorArenas. False where the C library offers no such setting.
bool FixAllocatorReleaseThreshold(size_t bytes);

// Gives the free memory of every heap back to the system, the holes between blocks in use
// included; false when there was none to give or the C library cannot. Takes each heap's lock
// in turn while it walks it: for quiet moments.
bool ReleaseFreeMemory();

}  // namespace tovenmarsh::platform
