// The changed stretches a commit journals, found a word at a time, against a walk byte by byte:
// random old and new bytes with stretches of differences and of equal bytes of every length
// around the gap, at every alignment, for gaps below, at and above the one commits use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/table/changed_bytes.h"

namespace tovenmarsh::engine {
namespace {

// The end of the stretch starting at the difference `at`, as a walk byte by byte finds it.
int64_t WalkedStretchEnd(const uint8_t* a, const uint8_t* b, int64_t at, int64_t to, int64_t gap) {
  int64_t end = at + 1, same = 0;
  for (int64_t j = at + 1; j < to && same < gap; ++j) {
    if (a[j] == b[j]) {
      ++same;
    } else {
      same = 0;
      end = j + 1;
    }
  }
  return end;
}

TEST(ChangedBytes, StretchesMatchAByteWalk) {
  std::mt19937 random(20261213);
  for (const int64_t gap : {1, 8, 15, 23, 32, 40, 64}) {
    for (int round = 0; round < 4000; ++round) {
      const int64_t size = 1 + static_cast<int64_t>(random() % 400);
      std::vector<uint8_t> oldBytes(static_cast<size_t>(size)), newBytes;
      for (auto& byte : oldBytes) byte = static_cast<uint8_t>(random() % 3);
      newBytes = oldBytes;
      // Alternate runs of equal and of (mostly) changed bytes, their lengths around the gap.
      const unsigned changedShare = random() % 100;
      for (int64_t at = 0; at < size;) {
        const int64_t length = 1 + static_cast<int64_t>(random() % static_cast<unsigned>(2 * gap + 16));
        const bool changed = random() % 100 < changedShare;
        for (int64_t k = at; k < std::min(size, at + length); ++k)
          if (changed && random() % 4 != 0) newBytes[static_cast<size_t>(k)] ^= 1;
        at += length;
      }
      // The same bytes at each alignment of a word.
      const size_t shift = static_cast<size_t>(random() % 8);
      std::vector<uint8_t> a(static_cast<size_t>(size) + 8), b(static_cast<size_t>(size) + 8);
      std::memcpy(a.data() + shift, oldBytes.data(), oldBytes.size());
      std::memcpy(b.data() + shift, newBytes.data(), newBytes.size());
      const uint8_t* x = a.data() + shift;
      const uint8_t* y = b.data() + shift;
      int64_t expectedFirst = 0;
      while (expectedFirst < size && oldBytes[static_cast<size_t>(expectedFirst)] == newBytes[static_cast<size_t>(expectedFirst)])
        ++expectedFirst;
      ASSERT_EQ(FirstDifference(x, y, 0, size), expectedFirst);
      for (int64_t at = 0; at < size; ++at) {
        if (oldBytes[static_cast<size_t>(at)] == newBytes[static_cast<size_t>(at)]) continue;
        ASSERT_EQ(ChangedStretchEnd(x, y, at, size, gap), WalkedStretchEnd(x, y, at, size, gap))
            << "gap " << gap << ", size " << size << ", at " << at << ", shift " << shift;
      }
    }
  }
}

TEST(ChangedBytes, EqualAndWhollyChangedRanges) {
  std::vector<uint8_t> a(100, 7), b(100, 7);
  EXPECT_EQ(FirstDifference(a.data(), b.data(), 0, 100), 100);
  for (auto& byte : b) byte = 9;
  EXPECT_EQ(FirstDifference(a.data(), b.data(), 0, 100), 0);
  EXPECT_EQ(ChangedStretchEnd(a.data(), b.data(), 0, 100, 32), 100);
  // A difference, 31 equal bytes, a difference, then 32 equal: one stretch to the second.
  std::vector<uint8_t> c(100, 0), d(100, 0);
  d[3] = 1;
  d[35] = 1;
  EXPECT_EQ(ChangedStretchEnd(c.data(), d.data(), 3, 100, 32), 36);
  d[68] = 1;  // 32 equal bytes (36 to 67) end the stretch before it
  EXPECT_EQ(ChangedStretchEnd(c.data(), d.data(), 3, 100, 32), 36);
}

}  // namespace
}  // namespace tovenmarsh::engine
