// The process-wide page cache (see page_cache.h).
#include "engine/io/page_cache.h"

#include <algorithm>
#include <cstring>

namespace tovenmarsh::engine {

// ---- the table of pieces ----

size_t TPageCache::TTable::SlotOf(uint64_t key) const {
  size_t i = Home(key);
  while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask_;
  return i;
}

TPageCache::TPiece* TPageCache::TTable::Find(uint64_t key) const {
  if (count_ == 0) return nullptr;
  const TSlot& slot = slots_[SlotOf(key)];
  return slot.key == key ? slot.piece.get() : nullptr;
}

void TPageCache::TTable::Prefetch(uint64_t key) const {
  if (count_ != 0) __builtin_prefetch(&slots_[Home(key)]);
}

void TPageCache::TTable::Grow() {
  std::vector<TSlot> old = std::move(slots_);
  const size_t size = old.empty() ? 64 : 2 * old.size();
  slots_ = std::vector<TSlot>(size);
  mask_ = size - 1;
  shift_ = 64;
  for (size_t s = size; s > 1; s >>= 1) --shift_;
  for (TSlot& slot : old) {
    if (slot.key == 0) continue;
    TSlot& to = slots_[SlotOf(slot.key)];
    to.key = slot.key;
    to.piece = std::move(slot.piece);
  }
}

void TPageCache::TTable::Insert(uint64_t key, std::unique_ptr<TPiece> piece) {
  if (2 * (count_ + 1) > slots_.size()) Grow();
  TSlot& slot = slots_[SlotOf(key)];
  slot.key = key;
  slot.piece = std::move(piece);
  ++count_;
}

std::unique_ptr<TPageCache::TPiece> TPageCache::TTable::Take(uint64_t key) {
  size_t i = SlotOf(key);
  std::unique_ptr<TPiece> piece = std::move(slots_[i].piece);
  slots_[i].key = 0;
  --count_;
  // Later keys of the run move back into the hole when their home lies at or before it, so
  // that every lookup still finds its key before a free slot.
  for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].key);
    if (((j - home) & mask_) < ((j - i) & mask_)) continue;  // its home lies after the hole
    slots_[i].key = slots_[j].key;
    slots_[i].piece = std::move(slots_[j].piece);
    slots_[j].key = 0;
    i = j;
  }
  return piece;
}

// ---- the cache ----

TPageCache::TPageCache(int64_t budget)
    : budget_(std::clamp<int64_t>(budget, 0, kMaxBudget)), enabled_(budget_ >= kPieceCharge) {}

TPageCache::~TPageCache() = default;

void TPageCache::SetBudget(int64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  budget_ = std::clamp<int64_t>(bytes, 0, kMaxBudget);
  enabled_.store(budget_ >= kPieceCharge, std::memory_order_relaxed);
  EvictTo(budget_);
  if (budget_ < kPieceCharge) spare_.reset();
}

int64_t TPageCache::Budget() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return budget_;
}

bool TPageCache::Enabled() const { return enabled_.load(std::memory_order_relaxed); }

int64_t TPageCache::Bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int64_t>(pieces_.Size()) * kPieceCharge;
}

size_t TPageCache::Pieces() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pieces_.Size();
}

uint32_t TPageCache::NewFileId() {
  std::lock_guard<std::mutex> guard(mutex_);
  // 0 is never handed out; a wrap (four billion opened files) would only share identities with
  // files long gone, whose pieces were dropped at their close.
  if (nextFileId_ == 0) nextFileId_ = 1;
  return nextFileId_++;
}

TPageCache::TStats TPageCache::Stats() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stats_;
}

void TPageCache::Unlink(TPiece* p) {
  if (p->newer) p->newer->older = p->older;
  else newest_ = p->older;
  if (p->older) p->older->newer = p->newer;
  else oldest_ = p->newer;
  p->newer = p->older = nullptr;
}

void TPageCache::Hit(TPiece* p) {
  p->round = round_;
  if (newest_ != p) {
    Unlink(p);
    PushFront(p);
  }
  ++stats_.hits;
}

void TPageCache::PushFront(TPiece* p) {
  p->older = newest_;
  p->newer = nullptr;
  if (newest_) newest_->newer = p;
  newest_ = p;
  if (!oldest_) oldest_ = p;
}

void TPageCache::Remove(TPiece* p) {
  Unlink(p);
  if (p->prevOfFile) {
    p->prevOfFile->nextOfFile = p->nextOfFile;
  } else if (p->nextOfFile) {
    perFile_[p->file] = p->nextOfFile;
  } else {
    perFile_.erase(p->file);
  }
  if (p->nextOfFile) p->nextOfFile->prevOfFile = p->prevOfFile;
  std::unique_ptr<TPiece> owned = pieces_.Take(Key(p->file, p->number));
  // The last evicted piece is kept for the next Put: a full cache that keeps reading evicts one
  // piece per new one, and freeing and allocating 4 KiB each time showed in every long scan.
  if (!spare_) spare_ = std::move(owned);
}

void TPageCache::EvictTo(int64_t budget) {
  while (oldest_ && static_cast<int64_t>(pieces_.Size()) * kPieceCharge > budget) {
    Remove(oldest_);
    ++stats_.evictions;
  }
}

bool TPageCache::Get(uint32_t file, uint32_t piece, int64_t at, void* out, int64_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  TPiece* p = pieces_.Find(Key(file, piece));
  if (!p) {
    ++stats_.misses;
    return false;
  }
  std::memcpy(out, p->bytes + at, static_cast<size_t>(count));
  Hit(p);
  return true;
}

bool TPageCache::GetAll(uint32_t file, int64_t offset, void* out, int64_t count) {
  if (offset < 0 || count <= 0) return false;
  const int64_t first = offset / kPieceSize, last = (offset + count - 1) / kPieceSize;
  if (last > UINT32_MAX) return false;
  // Reads that the cache keeps are shorter than 8 pieces, so span at most 9.
  constexpr int64_t kMaxPieces = 9;
  if (last - first >= kMaxPieces) return false;
  TPiece* found[kMaxPieces];
  std::lock_guard<std::mutex> guard(mutex_);
  for (int64_t n = first; n <= last; ++n) {
    found[n - first] = pieces_.Find(Key(file, static_cast<uint32_t>(n)));
    if (found[n - first] == nullptr) return false;
  }
  auto* to = static_cast<uint8_t*>(out);
  for (int64_t n = first, at = offset % kPieceSize; n <= last; ++n, at = 0) {
    TPiece* p = found[n - first];
    const int64_t want = std::min(count, kPieceSize - at);
    std::memcpy(to, p->bytes + at, static_cast<size_t>(want));
    to += want;
    count -= want;
    Hit(p);
  }
  return true;
}

size_t TPageCache::GetMany(uint32_t file, TRead* reads, size_t count) {
  // In groups: the group's slots are asked for first, then its pieces (found from the slots)
  // and their neighbours in the recency list, and only then is anything copied or relinked.
  // The misses of a group overlap instead of following one another.
  constexpr size_t kGroup = 16;
  std::lock_guard<std::mutex> guard(mutex_);
  size_t served = 0;
  TPiece* found[kGroup];
  for (size_t from = 0; from < count; from += kGroup) {
    const size_t n = std::min(kGroup, count - from);
    TRead* group = reads + from;
    for (size_t i = 0; i < n; ++i) pieces_.Prefetch(Key(file, group[i].Piece));
    for (size_t i = 0; i < n; ++i) {
      found[i] = pieces_.Find(Key(file, group[i].Piece));
      if (found[i] == nullptr) continue;
      __builtin_prefetch(found[i]);
      __builtin_prefetch(found[i]->bytes + group[i].At);
      __builtin_prefetch(found[i]->bytes + group[i].At + group[i].Count - 1);
    }
    for (size_t i = 0; i < n; ++i) {
      if (found[i] == nullptr) continue;
      if (found[i]->newer) __builtin_prefetch(found[i]->newer);
      if (found[i]->older) __builtin_prefetch(found[i]->older);
    }
    for (size_t i = 0; i < n; ++i) {
      TPiece* p = found[i];
      if (p == nullptr) {
        ++stats_.misses;
        continue;
      }
      std::memcpy(group[i].Out, p->bytes + group[i].At, group[i].Count);
      group[i].Done = true;
      ++served;
      Hit(p);
    }
  }
  return served;
}

bool TPageCache::Visit(uint32_t file, uint32_t piece, TVisit visit, void* context) {
  std::lock_guard<std::mutex> guard(mutex_);
  TPiece* p = pieces_.Find(Key(file, piece));
  if (!p) return false;  // the read that follows counts the miss
  visit(context, p->bytes);
  Hit(p);
  return true;
}

void TPageCache::Put(uint32_t file, uint32_t piece, const void* bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (budget_ < kPieceCharge) return;
  if (TPiece* p = pieces_.Find(Key(file, piece))) {
    std::memcpy(p->bytes, bytes, kPieceSize);
    p->round = round_;
    Unlink(p);
    PushFront(p);
    return;
  }
  EvictTo(budget_ - kPieceCharge);
  std::unique_ptr<TPiece> owned = spare_ ? std::move(spare_) : std::make_unique_for_overwrite<TPiece>();
  TPiece* p = owned.get();
  p->newer = p->older = p->nextOfFile = p->prevOfFile = nullptr;  // its bytes are copied in below
  p->file = file;
  p->number = piece;
  p->round = round_;
  std::memcpy(p->bytes, bytes, kPieceSize);
  pieces_.Insert(Key(file, piece), std::move(owned));
  PushFront(p);
  TPiece*& first = perFile_[file];
  p->nextOfFile = first;
  if (first) first->prevOfFile = p;
  first = p;
}

void TPageCache::Update(uint32_t file, uint32_t piece, int64_t at, const void* bytes, int64_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  TPiece* p = pieces_.Find(Key(file, piece));
  if (!p) return;
  std::memcpy(p->bytes + at, bytes, static_cast<size_t>(count));
}

void TPageCache::DropFile(uint32_t file) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = perFile_.find(file);
  if (it == perFile_.end()) return;
  TPiece* p = it->second;
  perFile_.erase(it);
  while (p) {
    TPiece* next = p->nextOfFile;
    Unlink(p);
    (void)pieces_.Take(Key(p->file, p->number));
    p = next;
  }
}

size_t TPageCache::DropIdle() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Every use puts a piece at the newest end, so the pieces of earlier rounds are the oldest.
  size_t dropped = 0;
  while (oldest_ && oldest_->round != round_) {
    Remove(oldest_);
    ++dropped;
  }
  spare_.reset();
  ++round_;
  return dropped;
}

}  // namespace tovenmarsh::engine
