// The allocator's release settings: the threshold is checked, and the free holes left between
// blocks in use go back to the system when asked (seen in the process's resident size).
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/allocator_arenas.h"

namespace tovenmarsh::platform {
namespace {

#if defined(__GLIBC__)

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TM_SANITIZER_ALLOCATOR 1
#endif
#endif

// Under a sanitizer every block comes from the sanitizer's own allocator, which takes no such
// settings and holds no C library heap to give back.
#if defined(TM_SANITIZER_ALLOCATOR)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator replaces the C library's"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Resident bytes of this process.
long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(AllocatorRelease, ThresholdOutsideTheAllocatorsRangeIsRefused) {
  SKIP_UNDER_SANITIZER();
  EXPECT_FALSE(FixAllocatorReleaseThreshold(0));
  EXPECT_FALSE(FixAllocatorReleaseThreshold(size_t{1} << 40));
  EXPECT_TRUE(FixAllocatorReleaseThreshold(128 * 1024));
}

TEST(AllocatorRelease, FreeHolesBetweenBlocksInUseGoBack) {
  SKIP_UNDER_SANITIZER();
  ASSERT_TRUE(FixAllocatorReleaseThreshold(128 * 1024));
  constexpr size_t kBlock = 64 * 1024;  // under the threshold: taken from the heap
  constexpr size_t kBlocks = 512;       // 32 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    std::memset(blocks.back().get(), 1, kBlock);
  }
  // The last block stays in use, so the heap cannot simply shrink from its top.
  for (size_t i = 0; i + 1 < kBlocks; ++i) blocks[i].reset();
  const long long before = ResidentBytes();
  EXPECT_TRUE(ReleaseFreeMemory());
  const long long after = ResidentBytes();
  EXPECT_GT(before - after, static_cast<long long>(kBlock * kBlocks / 2)) << before << " " << after;
  EXPECT_EQ(blocks.back()[kBlock - 1], 1) << "the block in use keeps its bytes";
}

#endif

}  // namespace
}  // namespace tovenmarsh::platform
