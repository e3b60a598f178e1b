// The record lock sets against std::set: random inserts, erases, bulk erases and range walks in
// the orders a table's locks meet (ascending runs of a statement, scattered single rows, a
// descending walk), with the answers of every call and the contents compared after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "engine/table/record_number_set.h"

namespace tovenmarsh::engine {
namespace {

void ExpectSame(const TRecordNumberSet& set, const std::set<uint32_t>& model) {
  ASSERT_EQ(set.Size(), model.size());
  ASSERT_EQ(set.Empty(), model.empty());
  ASSERT_TRUE(std::equal(set.begin(), set.end(), model.begin(), model.end()));
}

struct TPattern {
  const char* Name;
  uint32_t (*Next)(std::mt19937&, uint32_t step);
};

const TPattern kPatterns[] = {
    {"ascending run", [](std::mt19937& r, uint32_t step) -> uint32_t { return 1 + step * (1 + r() % 3); }},
    {"descending walk", [](std::mt19937& r, uint32_t step) -> uint32_t { return 100000 - step * (1 + r() % 2); }},
    {"scattered", [](std::mt19937& r, uint32_t) -> uint32_t { return 1 + static_cast<uint32_t>(r() % 5000); }},
    {"mostly ascending", [](std::mt19937& r, uint32_t step) -> uint32_t {
       return r() % 8 == 0 ? 1 + static_cast<uint32_t>(r() % (step + 1)) : step + 1;
     }},
};

TEST(RecordNumberSetTest, AgreesWithStdSetOverRandomOperations) {
  for (const TPattern& pattern : kPatterns) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << pattern.Name << ", seed " << seed);
      std::mt19937 random(seed);
      TRecordNumberSet set;
      std::set<uint32_t> model;
      uint32_t step = 0;
      for (int op = 0; op < 20000; ++op) {
        const uint32_t choice = random() % 100;
        if (choice < 55) {
          const uint32_t n = pattern.Next(random, step++);
          ASSERT_EQ(set.Insert(n), model.insert(n).second) << "insert " << n;
        } else if (choice < 75) {
          // An erase of a held number (the last one often, as a statement's unlock) or of any.
          uint32_t n = pattern.Next(random, step);
          if (!model.empty() && random() % 2 == 0) n = random() % 3 == 0 ? *model.rbegin() : *model.begin();
          ASSERT_EQ(set.Erase(n), model.erase(n) == 1) << "erase " << n;
        } else if (choice < 95) {
          const uint32_t n = pattern.Next(random, step);
          ASSERT_EQ(set.Contains(n), model.count(n) == 1) << "contains " << n;
          const auto it = set.LowerBound(n);
          const auto mt = model.lower_bound(n);
          ASSERT_EQ(it == set.end(), mt == model.end());
          if (mt != model.end()) {
            ASSERT_EQ(*it, *mt);
          }
        } else if (choice < 99) {
          // A bulk erase of some held numbers and some not held, as a commit releases its locks.
          std::vector<uint32_t> drop;
          for (uint32_t n : model)
            if (random() % 3 == 0) drop.push_back(n);
          for (int extra = 0; extra < 20; ++extra) drop.push_back(pattern.Next(random, step));
          std::sort(drop.begin(), drop.end());
          drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
          set.EraseAll(drop);
          for (uint32_t n : drop) model.erase(n);
        } else {
          set.Clear();
          model.clear();
        }
        ExpectSame(set, model);
      }
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
