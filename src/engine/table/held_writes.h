// The writes to one table file held back while a commit's journal is made: ranges by offset,
// later bytes over earlier ones where they overlap. A commit writes its records and pages in
// file order, so a range usually goes at the end; its bytes go to one growing buffer, where a
// node and an allocation per range (thousands for a scattered change) would cost more than the
// copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovenmarsh::engine {

class THeldWrites {
 public:
  struct TRange {
    int64_t At = 0;
    int64_t Length = 0;
    size_t Pos = 0;  // where its bytes lie in the buffer
  };

  // Holds `count` bytes (above 0) for `offset`; answers the change in bytes held (a range that
  // overlaps others takes their place with the bytes of all, the new ones on top).
  int64_t Hold(int64_t offset, const uint8_t* bytes, int64_t count) {
    const int64_t end = offset + count;
    if (ranges_.empty() || offset >= ranges_.back().At + ranges_.back().Length) {
      ranges_.push_back({offset, count, Append(bytes, count)});
      return count;
    }
    // The first range ending after the offset: the first that may overlap.
    auto first = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                  [](int64_t at, const TRange& r) { return at < r.At + r.Length; });
    if (first == ranges_.end() || first->At >= end) {
      const size_t pos = Append(bytes, count);
      ranges_.insert(first, {offset, count, pos});
      return count;
    }
    auto last = first;
    int64_t start = std::min(offset, first->At), stop = end, absorbed = 0;
    for (; last != ranges_.end() && last->At < end; ++last) {
      stop = std::max(stop, last->At + last->Length);
      absorbed += last->Length;
    }
    std::vector<uint8_t> merged(static_cast<size_t>(stop - start));
    for (auto r = first; r != last; ++r)
      std::memcpy(merged.data() + (r->At - start), bytes_.data() + r->Pos, static_cast<size_t>(r->Length));
    std::memcpy(merged.data() + (offset - start), bytes, static_cast<size_t>(count));
    // The absorbed ranges' bytes stay in the buffer unused until the next Clear.
    const size_t pos = Append(merged.data(), stop - start);
    first = ranges_.erase(first, last);
    ranges_.insert(first, {start, stop - start, pos});
    return stop - start - absorbed;
  }

  const std::vector<TRange>& Ranges() const { return ranges_; }
  const uint8_t* Bytes(const TRange& r) const { return bytes_.data() + r.Pos; }
  bool Empty() const { return ranges_.empty(); }
  // `keep`: the buffer stays however large (the next commit of a long transaction fills it
  // again, and a buffer given back and taken anew costs a page fault per page it touches).
  void Clear(bool keep = false) {
    ranges_.clear();
    // A large commit's buffer is not kept for the table's life.
    if (!keep && bytes_.capacity() > kKeptBytes) std::vector<uint8_t>().swap(bytes_);
    else bytes_.clear();
  }

 private:
  static constexpr size_t kKeptBytes = 64 * 1024;

  size_t Append(const uint8_t* bytes, int64_t count) {
    const size_t pos = bytes_.size();
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return pos;
  }

  std::vector<TRange> ranges_;  // by offset, none overlapping
  std::vector<uint8_t> bytes_;
};

}  // namespace tovenmarsh::engine
