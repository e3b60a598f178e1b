// A commit's held writes against two models: a byte per offset (the last write of each byte
// wins) and a map of ranges merged as overlapping writes must be (touching ranges stay apart:
// the journal names each as it was held). Random writes in the orders commits make them (in
// file order, scattered, rewrites of a header and pages): the ranges checked after every write,
// the bytes after every sixteenth; then cleared and used again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "engine/table/held_writes.h"

namespace tovenmarsh::engine {
namespace {

// The ranges a map of overlapping-merged writes keeps, as (offset, length).
void ModelHold(std::map<int64_t, int64_t>& ranges, int64_t offset, int64_t count) {
  int64_t start = offset, end = offset + count;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->first + std::prev(it)->second > start) it = std::prev(it);
  while (it != ranges.end() && it->first < end) {
    start = std::min(start, it->first);
    end = std::max(end, it->first + it->second);
    it = ranges.erase(it);
  }
  ranges[start] = end - start;
}

struct TOrder {
  const char* Name;
  int64_t (*Offset)(std::mt19937&, int64_t step);
};

const TOrder kOrders[] = {
    {"file order", [](std::mt19937& r, int64_t step) { return step * 48 + static_cast<int64_t>(r() % 3) * 48; }},
    {"scattered", [](std::mt19937& r, int64_t) { return static_cast<int64_t>(r() % 20000); }},
    {"pages and a header", [](std::mt19937& r, int64_t step) {
       return r() % 5 == 0 ? 0 : static_cast<int64_t>((step + r() % 4) % 64) * 4096;
     }},
};

TEST(HeldWritesTest, HoldsTheLastBytesOfEveryOffsetInMergedRanges) {
  for (const TOrder& order : kOrders) {
    for (uint32_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(testing::Message() << order.Name << ", seed " << seed);
      std::mt19937 random(seed);
      THeldWrites held;
      for (int round = 0; round < 3; ++round) {
        std::map<int64_t, uint8_t> bytes;
        std::map<int64_t, int64_t> ranges;
        int64_t total = 0;
        for (int64_t step = 0; step < 320; ++step) {
          const int64_t offset = order.Offset(random, step);
          const int64_t count = 1 + static_cast<int64_t>(random() % (random() % 4 == 0 ? 4096 : 64));
          std::vector<uint8_t> data(static_cast<size_t>(count));
          for (auto& b : data) b = static_cast<uint8_t>(random());
          total += held.Hold(offset, data.data(), count);
          for (int64_t i = 0; i < count; ++i) bytes[offset + i] = data[static_cast<size_t>(i)];
          ModelHold(ranges, offset, count);

          const auto& got = held.Ranges();
          ASSERT_EQ(got.size(), ranges.size()) << "after the write at " << offset;
          int64_t sum = 0;
          auto model = ranges.begin();
          for (const THeldWrites::TRange& r : got) {
            ASSERT_EQ(r.At, model->first);
            ASSERT_EQ(r.Length, model->second);
            if (step % 16 == 15) {
              for (int64_t i = 0; i < r.Length; ++i) ASSERT_EQ(held.Bytes(r)[i], bytes.at(r.At + i)) << "offset " << r.At + i;
            }
            sum += r.Length;
            ++model;
          }
          ASSERT_EQ(sum, static_cast<int64_t>(bytes.size()));
          ASSERT_EQ(total, sum) << "the changes answered add up to the bytes held";
        }
        held.Clear();
        ASSERT_TRUE(held.Empty());
      }
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
