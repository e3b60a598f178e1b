// A set of record numbers kept as one sorted array: the record locks a table holds and those
// whose release waits for the commit. A statement changing rows locks them in record order, so
// a number goes in at the end (no search) and a commit releases them in one pass; a tree of
// nodes would cost an allocation and a walk of scattered memory for each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovenmarsh::engine {

class TRecordNumberSet {
 public:
  using const_iterator = std::vector<uint32_t>::const_iterator;

  bool Contains(uint32_t n) const {
    if (numbers_.empty() || n > numbers_.back()) return false;
    return std::binary_search(numbers_.begin(), numbers_.end(), n);
  }
  // True when it was not there yet.
  bool Insert(uint32_t n) {
    if (numbers_.empty() || n > numbers_.back()) {
      numbers_.push_back(n);
      return true;
    }
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    if (it != numbers_.end() && *it == n) return false;
    numbers_.insert(it, n);
    return true;
  }
  // True when it was there.
  bool Erase(uint32_t n) {
    if (numbers_.empty() || n > numbers_.back()) return false;
    if (n == numbers_.back()) {
      numbers_.pop_back();
      return true;
    }
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), n);
    if (it == numbers_.end() || *it != n) return false;
    numbers_.erase(it);
    return true;
  }
  // Removes the numbers of `sorted` (ascending) in one walk of both.
  void EraseAll(const std::vector<uint32_t>& sorted) {
    auto drop = sorted.begin();
    auto out = numbers_.begin();
    for (auto in = numbers_.begin(); in != numbers_.end(); ++in) {
      while (drop != sorted.end() && *drop < *in) ++drop;
      if (drop != sorted.end() && *drop == *in) continue;
      *out++ = *in;
    }
    numbers_.erase(out, numbers_.end());
  }
  // The first number not below n.
  const_iterator LowerBound(uint32_t n) const { return std::lower_bound(numbers_.begin(), numbers_.end(), n); }
  const_iterator begin() const { return numbers_.begin(); }
  const_iterator end() const { return numbers_.end(); }
  bool Empty() const { return numbers_.empty(); }
  size_t Size() const { return numbers_.size(); }
  void Clear() { numbers_.clear(); }

 private:
  std::vector<uint32_t> numbers_;  // ascending, each once
};

}  // namespace tovenmarsh::engine
