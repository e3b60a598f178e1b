// Index pages: entry editing, capacities, searches, and the stored form with its four leaf
// packings. Unpack trusts nothing it reads: every length is checked against the bytes that are
// left before it is used.
#include "engine/store/index_page.h"

#include <algorithm>

namespace tovenmarsh::engine {

using namespace index_format;

namespace {

// Copies a key of k bytes (k >= 1) in fixed-size moves, overlapping at the end: a memcpy of a
// length known only at run time becomes "rep movs" here, whose start-up cost per key was most of
// the time spent unpacking a leaf.
inline void CopyKeyBytes(uint8_t* to, const uint8_t* from, uint32_t k) {
  // Keys of 16 bytes or more go in whole 16-byte moves, then one 16-byte move that ends exactly at
  // k and rewrites bytes already copied; for k = 20 this copies bytes 0..15, then 4..19.
  if (k >= 16) {
    uint32_t i = 0;
    for (; i + 16 <= k; i += 16) std::memcpy(to + i, from + i, 16);
    if (i < k) std::memcpy(to + k - 16, from + k - 16, 16);
  } else if (k >= 8) {
    // For k from 8 to 15, two 8-byte moves cover the first and last eight bytes and overlap in
    // between; for k = 9 they copy bytes 0..7 and 1..8.
    std::memcpy(to, from, 8);
    std::memcpy(to + k - 8, from + k - 8, 8);
  } else if (k >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + k - 4, from + k - 4, 4);
  } else {
    // Keys of 1 to 3 bytes are too short for any fixed-size move, so they are copied byte by byte.
    for (uint32_t i = 0; i < k; ++i) to[i] = from[i];
  }
}

}  // namespace

// The context is not used; memcmp's result is reduced to -1, 0 or 1.
int CompareKeyBytesPlain(const void*, const uint8_t* a, const uint8_t* b, uint32_t length) {
  const int c = std::memcmp(a, b, length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void TPage::Setup(const TIndexShape& shape) {
  shape_ = shape;
  // Clearing after taking the shape ensures no entry sized for an earlier key size stays behind.
  Clear();
}

void TPage::Clear() {
  keys_.clear();
  refs_.clear();
  counts_.clear();
  Type = kRootLeaf;
  Prev = Next = 0;
  Free = false;
  Parent = 0;
  PosA = PosB = 0;
}

// std::vector::clear keeps each buffer's capacity, so the entry memory stays for the page's next
// use.
void TPage::Recycle() {
  shape_ = TIndexShape();
  Clear();
  Offset = 0;
  Dirty = Detached = false;
  Pins = 0;
  Newer = Older = nullptr;
  Used = 0;
}

void TPage::InsertEntry(int at, const uint8_t* key, uint32_t ref, int32_t count) {
  const size_t k = shape_.KeySize;
  if (refs_.size() == refs_.capacity()) {
    // A page changed in a transaction stays in memory until the commit: its buffers grow by half
    // up to the page's capacity (one entry more splits it), not by doubling, which would leave a
    // page filled to two thirds (keys added at random) with room for a whole one. A compressed
    // leaf may hold more; beyond the capacity the buffers double.
    const size_t size = refs_.size(), capacity = Capacity() + 1;
    // For example, with Capacity() at 100 the limit is 101: a size of 0 grows to 16, 16 grows to
    // 24, 80 stops at 101, and 101 or more doubles to 202.
    const size_t room = size < capacity ? std::min(capacity, std::max<size_t>(size + size / 2, 16)) : size * 2;
    keys_.reserve(room * k);
    refs_.reserve(room);
    // Counts are reserved only when the page already holds them; HoldCounts reserves them when it
    // first creates them.
    if (!counts_.empty()) counts_.reserve(room);
  }
  // A nonzero count makes the page start holding counts, and once it holds them every insert adds
  // one, so counts_ keeps one count per entry.
  const bool withCount = count != 0 || !counts_.empty();
  if (withCount) HoldCounts();
  // Positions are 1-based, so entry `at` starts at byte (at - 1) * k.
  keys_.insert(keys_.begin() + static_cast<ptrdiff_t>((at - 1) * k), key, key + k);
  refs_.insert(refs_.begin() + (at - 1), ref);
  if (withCount) counts_.insert(counts_.begin() + (at - 1), count);
}

void TPage::HoldCounts() {
  if (counts_.empty()) {
    // The count buffer gets the reference buffer's capacity so the two grow together, and each
    // existing entry gets a count of 0.
    counts_.reserve(refs_.capacity());
    counts_.assign(refs_.size(), 0);
  }
}

void TPage::SetEntryCount(int i, int32_t count) {
  // A count of 0 is what EntryCount already returns without counts_, so no buffer is made for it.
  if (count == 0 && counts_.empty()) return;
  HoldCounts();
  counts_[i - 1] = count;
}

void TPage::DeleteEntry(int at) {
  const size_t k = shape_.KeySize;
  keys_.erase(keys_.begin() + static_cast<ptrdiff_t>((at - 1) * k),
              keys_.begin() + static_cast<ptrdiff_t>(at * k));
  refs_.erase(refs_.begin() + (at - 1));
  if (!counts_.empty()) counts_.erase(counts_.begin() + (at - 1));
}

void TPage::DeleteEntries(const std::vector<int>& places) {
  const size_t k = shape_.KeySize;
  // Compaction starts at the first place to delete, and the entries before it stay where they are;
  // with no places, `to` starts at Count() and nothing moves.
  size_t to = static_cast<size_t>(places.empty() ? Count() : places.front() - 1);
  size_t next = 0;
  for (size_t from = to; from < refs_.size(); ++from) {
    // Places are matched in order as the scan passes them. For Count() 5 and places {2, 4},
    // entries 3 and 5 move to slots 2 and 3 and three entries remain.
    if (next < places.size() && from + 1 == static_cast<size_t>(places[next])) {
      ++next;
      continue;
    }
    if (to != from) {
      // `to` lies below `from` here, so an entry only ever moves towards the front of the same
      // buffer.
      std::memmove(keys_.data() + to * k, keys_.data() + from * k, k);
      refs_[to] = refs_[from];
      if (!counts_.empty()) counts_[to] = counts_[from];
    }
    ++to;
  }
  keys_.resize(to * k);
  refs_.resize(to);
  if (!counts_.empty()) counts_.resize(to);
}

void TPage::MoveTailTo(int from, TPage& to) {
  const size_t k = shape_.KeySize;
  // If either page holds counts, both are made to hold them, so the moved entries and the
  // receiving page keep one count per entry.
  if (!counts_.empty() || !to.counts_.empty()) {
    HoldCounts();
    to.HoldCounts();
  }
  const auto keyStart = keys_.begin() + static_cast<ptrdiff_t>((from - 1) * k);
  // The moved entries go in front of `to`'s own entries, in their order.
  to.keys_.insert(to.keys_.begin(), keyStart, keys_.end());
  to.refs_.insert(to.refs_.begin(), refs_.begin() + (from - 1), refs_.end());
  if (!counts_.empty()) to.counts_.insert(to.counts_.begin(), counts_.begin() + (from - 1), counts_.end());
  keys_.erase(keyStart, keys_.end());
  refs_.erase(refs_.begin() + (from - 1), refs_.end());
  if (!counts_.empty()) counts_.erase(counts_.begin() + (from - 1), counts_.end());
}

void TPage::MoveHeadTo(int n, TPage& to) {
  const size_t k = shape_.KeySize;
  if (!counts_.empty() || !to.counts_.empty()) {
    HoldCounts();
    to.HoldCounts();
  }
  const auto keyEnd = keys_.begin() + static_cast<ptrdiff_t>(n * k);
  // The first n entries are added after `to`'s last entry.
  to.keys_.insert(to.keys_.end(), keys_.begin(), keyEnd);
  to.refs_.insert(to.refs_.end(), refs_.begin(), refs_.begin() + n);
  if (!counts_.empty()) to.counts_.insert(to.counts_.end(), counts_.begin(), counts_.begin() + n);
  keys_.erase(keys_.begin(), keyEnd);
  refs_.erase(refs_.begin(), refs_.begin() + n);
  if (!counts_.empty()) counts_.erase(counts_.begin(), counts_.begin() + n);
}

void TPage::FitEntries() {
  // shrink_to_fit is only a request, and the standard library may keep the capacity.
  keys_.shrink_to_fit();
  refs_.shrink_to_fit();
  counts_.shrink_to_fit();
}

int64_t TPage::RecordCount() const {
  if (IsLeaf()) return Count();
  int64_t sum = 0;
  // A node that holds no counts adds up to 0.
  for (int32_t c : counts_) sum += c;
  return sum;
}

uint32_t TPage::Room() const {
  // A packed leaf's fill depends on its key bytes rather than its entry count, so it never reports
  // room to append.
  if (IsCompressedLeaf()) return 0;
  const uint32_t capacity = Capacity();
  // A page that has grown past its capacity before a split reports 0 instead of wrapping around
  // below zero.
  return static_cast<uint32_t>(Count()) < capacity ? capacity - static_cast<uint32_t>(Count()) : 0;
}

void TPage::AppendEntries(const uint8_t* keys, size_t stride, const uint32_t* refs, size_t count) {
  const size_t k = shape_.KeySize;
  // The page is filled to its capacity: room for that much at once, as InsertEntry would grow.
  const size_t room = static_cast<size_t>(Capacity()) + 1;
  if (refs_.capacity() < room) {
    keys_.reserve(room * k);
    refs_.reserve(room);
  }
  size_t at = keys_.size();
  keys_.resize(at + count * k);
  // When the keys lie side by side, a single copy moves all of them.
  if (stride == k) {
    std::memcpy(keys_.data() + at, keys, count * k);  // a batch's keys lie side by side
  } else {
    for (size_t i = 0; i < count; ++i, at += k) std::memcpy(keys_.data() + at, keys + i * stride, k);
  }
  refs_.insert(refs_.end(), refs, refs + count);
  // Appended entries get a count of 0 only when the page already holds counts.
  if (!counts_.empty()) counts_.resize(refs_.size(), 0);
}

uint32_t TPage::Capacity() const {
  return IsLeaf() ? LeafCapacity(shape_.KeySize) : NodeCapacity(shape_.KeySize);
}

uint32_t TPage::PrefixAgainstPrevious(int i) const {
  // The first entry has nothing before it, and Unpack refuses a stored first entry with a prefix.
  if (i <= 1) return 0;
  const uint32_t k = shape_.KeySize;
  const uint8_t* b = keys_.data() + static_cast<size_t>(i - 1) * k;
  const uint8_t* a = b - k;
  uint32_t n = 0;
  while (n < k && a[n] == b[n]) ++n;
  return n;
}

// Zero bytes at the end of key i's bytes [from, end of the compressible part).
uint32_t TPage::TrailingZeros(int i, uint32_t from) const {
  // A non-unique key's record-id suffix is always stored whole, so zeros are counted only before
  // it. The scan stops at `from` so that the trailing zeros never overlap a shared prefix.
  const uint32_t end = shape_.Unique ? shape_.KeySize : shape_.KeySize - kRecordIdSuffix;
  const uint8_t* key = keys_.data() + static_cast<size_t>(i - 1) * shape_.KeySize;
  uint32_t last = end;
  while (last > from && key[last - 1] == 0) --last;
  return end - last;
}

// Each packed entry is a 2-byte header, the key bytes still stored, and a 4-byte reference. For
// example, packing both ways with a non-unique k = 12 (end 8), a prefix of 5 and zeros in bytes 6
// and 7 gives p 5 and t 2, so 2 + 1 + 4 + 4 = 11 bytes instead of 16.
uint32_t TPage::EntryPackedSize(int i, uint32_t* prefix, uint32_t* trailing) const {
  const uint32_t k = shape_.KeySize;
  const uint32_t suffix = shape_.Unique ? 0 : kRecordIdSuffix;
  const uint32_t end = k - suffix;
  uint32_t p = 0, t = 0, size = 0;
  switch (shape_.Compression) {
    case kPackLeading:
      p = PrefixAgainstPrevious(i);
      size = 2 + (k - p) + 4;
      break;
    case kPackTrailing:
      t = TrailingZeros(i, 0);
      size = 2 + (end - t) + suffix + 4;
      break;
    case kPackBoth:
      // Packing both ways gives p and t one byte each, so each is capped at 255, and p is also
      // capped at `end` so the suffix is always stored.
      p = std::min<uint32_t>(PrefixAgainstPrevious(i), 255);
      p = std::min(p, end);
      t = (!shape_.Unique && k - p < 5) ? 0 : std::min<uint32_t>(TrailingZeros(i, p), 255);
      size = 2 + (end - p - t) + suffix + 4;
      break;
    default:
      // Plain leaves have no header: the key and then the reference.
      size = k + 4;
      break;
  }
  if (prefix) *prefix = p;
  if (trailing) *trailing = t;
  return size;
}

uint32_t TPage::PackedSize() const {
  // A node entry is the key, the child offset and the count; a plain leaf entry is the key and the
  // record number.
  if (!IsLeaf()) return static_cast<uint32_t>(Count()) * (shape_.KeySize + 8u);
  if (shape_.Compression == kPackPlain) return static_cast<uint32_t>(Count()) * (shape_.KeySize + 4u);
  uint32_t total = 0;
  // In a compressed leaf each entry's size depends on the key before it, so the sizes are added up
  // one entry at a time.
  for (int i = 1; i <= Count(); ++i) total += EntryPackedSize(i, nullptr, nullptr);
  return total;
}

void TPage::EntryPackedSizes(std::vector<uint32_t>& sizes) const {
  sizes.resize(static_cast<size_t>(Count()));
  for (int i = 1; i <= Count(); ++i) sizes[i - 1] = EntryPackedSize(i, nullptr, nullptr);
}

uint32_t TPage::PackedSizeAsFirst(int i) const {
  // Only a prefix depends on the previous key, so a page's first entry differs only in packings
  // that use prefixes: leading and both.
  if (!IsCompressedLeaf() || shape_.Compression == kPackTrailing) return EntryPackedSize(i, nullptr, nullptr);
  // No prefix: the size with P = 0.
  const uint32_t k = shape_.KeySize;
  const uint32_t suffix = shape_.Unique ? 0 : kRecordIdSuffix;
  if (shape_.Compression == kPackLeading) return 2 + k + 4;
  const uint32_t end = k - suffix;
  // With p = 0, EntryPackedSize's test k - p < 5 becomes k < 5.
  const uint32_t t = (!shape_.Unique && k < 5) ? 0 : std::min<uint32_t>(TrailingZeros(i, 0), 255);
  return 2 + (end - t) + suffix + 4;
}

bool TPage::Overflows() const {
  // A compressed leaf overflows by bytes, not by its number of entries.
  if (IsCompressedLeaf()) return PackedSize() > kEntryArea;
  return static_cast<uint32_t>(Count()) > Capacity();
}

int TPage::LastNotGreater(const uint8_t* key, const TKeyOrder& order) const {
  int lo = 1, hi = Count();  // answer in [0, Count()]
  // Keys mostly arrive in ascending order (record ids, appended rows): the last entry answers
  // those with one comparison instead of a whole search.
  if (hi > 0 && order(Key(hi), key, shape_.KeySize) <= 0) return hi;
  int ans = 0;
  // The search keeps the last midpoint that is not greater than the key, so a run of equal keys
  // answers with its last entry: for keys 10, 20, 20, 30 and key 20 it returns 3.
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (order(Key(mid), key, shape_.KeySize) <= 0) {
      ans = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return ans;
}

int TPage::LastNotGreaterNear(const uint8_t* key, const TKeyOrder& order, int guess) const {
  const int n = Count();
  // A guess outside [0, n] falls back to the full search.
  if (guess < 0 || guess > n) return LastNotGreater(key, order);
  auto notGreater = [&](int i) { return order(Key(i), key, shape_.KeySize) <= 0; };
  // The answer lies in [lo, hi]: gallop away from the guess until it is bracketed.
  int lo = 0, hi = n;
  // `lo` always stays at an entry known to be not greater than the key (or at 0), and the probes
  // move away from it in steps of 1, 2, 4 and so on until one is greater.
  if (guess == 0 || notGreater(guess)) {
    lo = guess;
    for (int step = 1;; step *= 2) {
      const int probe = lo + step;
      if (probe > n) break;
      if (!notGreater(probe)) {
        hi = probe - 1;
        break;
      }
      lo = probe;
    }
  } else {
    // The guessed entry is above the key, so the answer lies before it; if no probe down to entry
    // 1 succeeds, `lo` stays 0.
    hi = guess - 1;
    for (int step = 1;; step *= 2) {
      const int probe = guess - step;
      if (probe < 1) break;
      if (notGreater(probe)) {
        lo = probe;
        break;
      }
      hi = probe - 1;
    }
  }
  while (lo < hi) {
    // Rounding the midpoint up ensures that `lo = mid` always makes progress; the loop ends when
    // lo equals hi.
    const int mid = lo + (hi - lo + 1) / 2;
    if (notGreater(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

int TPage::FirstNotBelow(const uint8_t* key, const TKeyOrder& order) const {
  int lo = 1, hi = Count();
  // The search keeps the last midpoint that is not below the key, so a run of equal keys answers
  // with its first entry, and Count() + 1 means every entry is below the key.
  int ans = Count() + 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (order(Key(mid), key, shape_.KeySize) >= 0) {
      ans = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return ans;
}

bool SearchStoredPage(const uint8_t* page, const TIndexShape& shape, const uint8_t* key, bool after,
                      const TKeyOrder& order, TStoredHit* hit, bool counted) {
  const uint32_t k = shape.KeySize;
  // The shape is checked first, so the stride below and the suffix arithmetic stay within bounds.
  if (k == 0 || k > kMaxKeySize || (!shape.Unique && k < kRecordIdSuffix)) return false;
  const uint8_t type = GetU8(page, kPageType);
  const uint32_t count = GetU16(page, kPageCount);
  const uint32_t prev = GetU32(page, kPagePrev);
  const uint32_t next = GetU32(page, kPageNext);
  const bool leaf = type == kLeaf || type == kRootLeaf;
  // A count of 0 marks a free page, and the links must be page-aligned offsets.
  if (type > kRootLeaf || count == 0 || prev % kPageSize != 0 || next % kPageSize != 0) return false;
  // Only fixed-stride pages can be searched in place, and the capacity bound keeps every entry
  // inside the page.
  if (leaf ? shape.Compression != kPackPlain || count > LeafCapacity(k) : count > NodeCapacity(k)) return false;
  const uint8_t* area = page + kPageEntries.Offset;
  const uint32_t stride = leaf ? k + 4 : k + 8;
  // The first entry whose key is above (after) or not below the key.
  int lo = 1, hi = static_cast<int>(count), wanted = static_cast<int>(count) + 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = order(area + static_cast<size_t>(mid - 1) * stride, key, k);
    if (after ? c > 0 : c >= 0) {
      wanted = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  int64_t before = 0;
  if (leaf) {
    if (wanted > static_cast<int>(count)) return false;
  } else {
    // Equal keys may continue from the child before the first one wanted.
    wanted = std::max(1, wanted - 1);
    for (int i = 1; counted && i < wanted; ++i) {
      const int32_t n = GetI32(area, static_cast<size_t>(i - 1) * stride + k + 4);
      // A negative count means the stored bytes are damaged.
      if (n < 0) return false;
      before += n;
    }
  }
  const uint8_t* entry = area + static_cast<size_t>(wanted - 1) * stride;
  const uint32_t reference = GetU32(entry, k);
  // A reference of 0 is never valid; a node's child must also be page-aligned, and its count must
  // not be negative.
  if (reference == 0 || (!leaf && (reference % kPageSize != 0 || GetI32(entry, k + 4) < 0))) return false;
  hit->Leaf = leaf;
  hit->Pos = wanted;
  hit->Count = static_cast<int>(count);
  hit->Type = type;
  hit->Prev = prev;
  hit->Next = next;
  hit->Key = entry;
  hit->Reference = reference;
  hit->Before = before;
  return true;
}

void TPage::SearchNearest(const uint8_t* key, bool after, const TKeyOrder& order, int64_t& sequence) {
  // With `after`, the last entry not greater than the key plus one is the first entry above it.
  const int wanted = after ? LastNotGreater(key, order) + 1 : FirstNotBelow(key, order);
  if (IsLeaf()) {
    PosB = wanted;
    // In a leaf, every entry before PosB is one record.
    sequence += wanted - 1;
    return;
  }
  // A node takes the entry before the first one wanted, as SearchStoredPage does.
  PosB = std::max(1, wanted - 1);
  for (int i = 1; i < PosB; ++i) sequence += EntryCount(i);
}

bool TPage::StepB(int direction, const TRecordsBitmap& visible, const uint8_t* bound, const TKeyOrder& order) {
  for (;;) {
    // Position B moves before the test, so the entry it starts on is never returned again.
    PosB += direction > 0 ? 1 : -1;
    if (PosB < 1 || PosB > Count()) return false;
    if (bound) {
      const int c = order(Key(PosB), bound, shape_.KeySize);
      // The bound is checked before visibility, so the walk stops at the bound even when no
      // visible entry comes before it.
      if (direction > 0 ? c > 0 : c < 0) return false;
    }
    const uint32_t n = Reference(PosB);
    // Record numbers are 1-based: a 0, or a number past the bitmap's size, is skipped.
    if (n >= 1 && n <= visible.Size() && visible.IsSet(n)) return true;
  }
}

void TPage::MarkRecords(int from, int to, TRecordsBitmap& bitmap) const {
  // The range is clamped to [1, Count()], and a range where `from` is above `to` marks nothing.
  for (int i = std::max(1, from); i <= std::min(to, Count()); ++i) {
    const uint32_t n = Reference(i);
    if (n >= 1 && n <= bitmap.Size()) bitmap.SetBit(n);
  }
}

int TPage::CountRuns(int from, int to) const {
  int runs = 0;
  for (int i = std::max(1, from); i <= std::min(to, Count()); ++i)
    if (i == std::max(1, from) || Reference(i) != Reference(i - 1) + 1) ++runs;
  return runs;
}

bool TPage::Pack(uint8_t* out) const {
  // The page is zero-filled first, so every byte that no entry writes is 0.
  std::memset(out, 0, kPageSize);
  PutU8(out, kPageType, Type);
  // A free page is stored with Prev 0 and a count of 0, and the count of 0 is what makes Unpack
  // read it as free.
  PutU32(out, kPagePrev, Free ? 0 : Prev);
  PutU32(out, kPageNext, Next);
  if (Free) return true;
  // The stored count field has 16 bits.
  if (Count() > 0xFFFF) return false;
  PutU16(out, kPageCount, static_cast<uint16_t>(Count()));
  const uint32_t k = shape_.KeySize;
  const uint32_t suffix = shape_.Unique ? 0 : kRecordIdSuffix;
  const uint32_t end = k - suffix;
  uint8_t* area = out + kPageEntries.Offset;
  uint32_t at = 0;
  if (!IsLeaf()) {
    if (PackedSize() > kEntryArea) return false;
    for (int i = 1; i <= Count(); ++i) {
      CopyKeyBytes(area + at, Key(i), k);
      PutU32(area, at + k, Reference(i));
      PutI32(area, at + k + 4, EntryCount(i));
      at += k + 8;
    }
    return true;
  }
  if (shape_.Compression == kPackPlain) {
    if (PackedSize() > kEntryArea) return false;
    for (int i = 1; i <= Count(); ++i) {
      CopyKeyBytes(area + at, Key(i), k);
      PutU32(area, at + k, Reference(i));
      at += k + 4;
    }
    return true;
  }
  for (int i = 1; i <= Count(); ++i) {
    uint32_t p = 0, t = 0;
    const uint32_t size = EntryPackedSize(i, &p, &t);
    // Each entry's size is checked before it is written, so nothing is written past the entry
    // area.
    if (at + size > kEntryArea) return false;
    const uint8_t* key = Key(i);
    switch (shape_.Compression) {
      case kPackLeading:
        // The leading packing stores p in 16 bits, followed by all k - p key bytes after the
        // prefix, suffix included.
        PutU16(area, at, static_cast<uint16_t>(p));
        std::memcpy(area + at + 2, key + p, k - p);
        break;
      case kPackTrailing:
        // The trailing packing stores t, then the bytes before the zeros, then the suffix.
        PutU16(area, at, static_cast<uint16_t>(t));
        std::memcpy(area + at + 2, key, end - t);
        std::memcpy(area + at + 2 + (end - t), key + end, suffix);
        break;
      default:  // both
        area[at] = static_cast<uint8_t>(p);
        area[at + 1] = static_cast<uint8_t>(t);
        std::memcpy(area + at + 2, key + p, end - p - t);
        std::memcpy(area + at + 2 + (end - p - t), key + end, suffix);
        break;
    }
    // The reference always takes an entry's last four bytes.
    PutU32(area, at + size - 4, Reference(i));
    at += size;
  }
  // The total of packed bytes is stored so that Unpack can check that its walk ends exactly there.
  PutU16(out, kPagePacked, static_cast<uint16_t>(at));
  return true;
}

bool TPage::Unpack(const uint8_t* in) {
  // Clearing first, and clearing again on each failure, leaves a refused page with no entries.
  Clear();
  const uint32_t k = shape_.KeySize;
  const uint32_t suffix = shape_.Unique ? 0 : kRecordIdSuffix;
  auto fail = [this] {
    Clear();
    return false;
  };
  // A key shorter than its suffix would make `end` wrap around below zero.
  if (k == 0 || k > kMaxKeySize || k < suffix) return fail();
  const uint8_t type = GetU8(in, kPageType);
  const uint32_t count = GetU16(in, kPageCount);
  const uint32_t prev = GetU32(in, kPagePrev);
  const uint32_t next = GetU32(in, kPageNext);
  if (type > kRootLeaf || prev % kPageSize != 0 || next % kPageSize != 0) return fail();
  Type = type;
  Prev = prev;
  Next = next;
  // A count of 0 marks a free page; Prev is dropped, as Pack writes it.
  if (count == 0) {
    Free = true;
    Prev = 0;
    return true;
  }
  const uint8_t* area = in + kPageEntries.Offset;
  const uint32_t end = k - suffix;
  keys_.resize(static_cast<size_t>(count) * k);
  refs_.resize(count);
  counts_.clear();
  if (!IsLeaf()) {
    counts_.resize(count);
    // The capacity bound keeps every fixed-stride read inside the page's entry area.
    if (count > NodeCapacity(k)) return fail();
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = area + i * (k + 8);
      const uint32_t child = GetU32(e, k);
      const int32_t n = GetI32(e, k + 4);
      if (child == 0 || child % kPageSize != 0 || n < 0) return fail();
      CopyKeyBytes(keys_.data() + static_cast<size_t>(i) * k, e, k);
      refs_[i] = child;
      counts_[i] = n;
    }
    return true;
  }
  if (shape_.Compression == kPackPlain) {
    if (count > LeafCapacity(k)) return fail();
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = area + i * (k + 4);
      const uint32_t rec = GetU32(e, k);
      if (rec == 0) return fail();
      CopyKeyBytes(keys_.data() + static_cast<size_t>(i) * k, e, k);
      refs_[i] = rec;
    }
    return true;
  }
  const uint32_t packed = GetU16(in, kPagePacked);
  // Bounding the packed length by the entry area keeps every read below `packed` inside the page.
  // Each step checks the bytes left before it advances, so `at` never passes `packed` and the
  // unsigned subtractions below never wrap.
  if (packed > kEntryArea) return fail();
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* key = keys_.data() + static_cast<size_t>(i) * k;
    if (packed - at < 2) return fail();
    uint32_t p = 0, t = 0;
    if (shape_.Compression == kPackLeading) {
      p = GetU16(area, at);
    } else if (shape_.Compression == kPackTrailing) {
      t = GetU16(area, at);
    } else {
      p = area[at];
      t = area[at + 1];
    }
    at += 2;
    // The first key has no earlier key to take a prefix from.
    if (i == 0 && p != 0) return fail();
    uint32_t stored;  // key bytes present in the entry
    if (shape_.Compression == kPackLeading) {
      if (p > k) return fail();
      stored = k - p;
    } else {
      // The prefix and the trailing zeros together must fit in the compressible part of the key.
      if (p + t > end) return fail();
      stored = end - p - t + suffix;
    }
    if (packed - at < stored + 4) return fail();
    // The prefix is copied from the key rebuilt just before this one, which is already in keys_.
    if (p > 0) std::memcpy(key, key - k, p);
    if (shape_.Compression == kPackLeading) {
      std::memcpy(key + p, area + at, stored);
    } else {
      std::memcpy(key + p, area + at, end - p - t);
      // The zeros dropped from the end of the compressible part are written back before the
      // suffix.
      std::memset(key + end - t, 0, t);
      std::memcpy(key + end, area + at + (end - p - t), suffix);
    }
    at += stored;
    const uint32_t rec = GetU32(area, at);
    at += 4;
    if (rec == 0) return fail();
    refs_[i] = rec;
  }
  // The entries must use exactly the stored packed length; any extra or missing bytes mark the
  // page as damaged.
  if (at != packed) return fail();
  return true;
}

}  // namespace tovenmarsh::engine
