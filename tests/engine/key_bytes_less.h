// Orders test models' keys byte by byte, as std::vector's own ordering would: an optimised
// g++ 12 build warns falsely (-Wstringop-overread) on the memcmp inside that ordering, which
// stops a Release build with warnings as errors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovenmarsh::engine {

struct KeyBytesLess {
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

}  // namespace tovenmarsh::engine
