// Where a commit's new bytes differ from the file's: the stretches it journals and writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovenmarsh::engine {

// The first position in [from, to) where a and b differ (to when none), eight bytes at a time:
// a commit compares every byte it writes with the file's.
inline int64_t FirstDifference(const uint8_t* a, const uint8_t* b, int64_t from, int64_t to) {
  int64_t i = from;
  for (; i + 8 <= to; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) break;
  }
  for (; i < to; ++i)
    if (a[i] != b[i]) return i;
  return to;
}

inline bool SameWord(const uint8_t* a, const uint8_t* b, int64_t at) {
  uint64_t x, y;
  std::memcpy(&x, a + at, sizeof x);
  std::memcpy(&y, b + at, sizeof y);
  return x == y;
}

// The end of the changed stretch that begins with the difference at `at`: the byte after its
// last difference that `gap` equal bytes follow, or that `to` follows unchanged. A new record
// differs nearly everywhere: words are compared, and bytes only where enough equal words in a
// row (every run of `gap` equal bytes holds (gap - 7) / 8 whole aligned ones) may end it.
inline int64_t ChangedStretchEnd(const uint8_t* a, const uint8_t* b, int64_t at, int64_t to, int64_t gap) {
  const int64_t needed = (gap - 7) / 8;
  int64_t end = at + 1;
  for (;;) {
    int64_t from = end;
    if (needed >= 1) {
      int64_t w = (end + 7) / 8 * 8, runStart = w, equal = 0;
      for (; w + 8 <= to && equal < needed; w += 8) {
        if (!SameWord(a, b, w)) {
          equal = 0;
        } else if (equal++ == 0) {
          runStart = w;
        }
      }
      // No run of `gap` equal bytes starts before from - 8: the last difference before `from`
      // is where a walk byte by byte would stand.
      from = equal == needed ? runStart : std::min(w, to);
      for (int64_t j = from - 1; j >= end; --j) {
        if (a[j] != b[j]) {
          end = j + 1;
          break;
        }
      }
    }
    const int64_t next = FirstDifference(a, b, end, to);
    if (next >= to || next - end >= gap) return end;
    end = next + 1;
  }
}

}  // namespace tovenmarsh::engine
