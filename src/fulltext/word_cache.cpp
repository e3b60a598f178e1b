// Word cache: dictionary, stamps, budget with aging, free-list allocator and the writers.
#include "fulltext/word_cache.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fulltext/cl_errors.h"
#include "fulltext/match_bits.h"
#include "fulltext/message_pump.h"
#include "fulltext/tx_bits.h"
#include "fulltext/tx_engine.h"
#include "fulltext/tx_links.h"
#include "fulltext/tx_utils.h"

namespace tovenmarsh::fulltext {
namespace {

// The list record's fields after the stamp, count and size.
constexpr size_t kListLastAt = 12;
// List record layout: the last bit appended is at 12, the capacity at 16, and the gap bytes start
// at 20. A new list gets 32 bytes, which leaves room for 12 gap bytes.
constexpr size_t kListCapacityAt = 16;
constexpr size_t kListDataAt = 20;
constexpr size_t kListFirstCapacity = 32;

// A size of 0 is treated as 1, so no block is ever allocated with zero bytes.
size_t Rounded(size_t size) { return static_cast<size_t>(RoundUp16(static_cast<int64_t>(size == 0 ? 1 : size))); }

// Raises txeWordsLinkNotAssigned when the engine's words link is absent or is not a
// TtxWordsRowLink.
TtxWordsRowLink& RowLinkOf(TtxEngine& engine) {
  auto* link = dynamic_cast<TtxWordsRowLink*>(engine.WordsLink());
  if (link == nullptr) RaiseTextIndex(txeWordsLinkNotAssigned);
  return *link;
}

// Packs a record (raw ones through the bits object) into the engine's work buffer; returns the
// packed size.
int32_t PackIntoWork(TtxEngine& engine, uint8_t* record) {
  // List records are decoded to bit numbers and packed by PackList, and their stamp is then copied
  // into the packed result. Packed records are copied unchanged. Raw ones go through Pack. The
  // work buffer is grown first: to MaxPackedSize for packing, or to the record's own size for a
  // copy.
  const size_t need = static_cast<size_t>(engine.Bits().MaxPackedSize());
  const size_t have = TtxCache::RecordBytes(record);
  if (TtxCache::IsListRecord(record)) {
    std::vector<int32_t> bits;
    TtxCache::ListBits(record, bits);
    if (engine.WorkBufferSize() < need) engine.SetWorkBufferSize(need);
    const int32_t size = engine.Bits().PackList(bits.data(), static_cast<int32_t>(bits.size()), engine.WorkBuffer(),
                                                engine.WorkBufferSize());
    PutRecordInt(engine.WorkBuffer(), kRecStampAt, GetRecordInt(record, kRecStampAt));
    return size;
  }
  if (IsPackedRecord(record, have)) {
    if (engine.WorkBufferSize() < have) engine.SetWorkBufferSize(have);
    std::memcpy(engine.WorkBuffer(), record, have);
    return static_cast<int32_t>(have);
  }
  if (engine.WorkBufferSize() < need) engine.SetWorkBufferSize(need);
  return engine.Bits().Pack(record, have, engine.WorkBuffer(), engine.WorkBufferSize());
}

// Stores the packed work buffer in the word's row (locating it first when asked).
void WriteRow(TtxEngine& engine, const std::string& word, int32_t size, bool locate) {
  // With locate, the row of this word in the current segment is edited. When it is not found, or
  // locate is false, a new row is inserted with its like key, segment and word.
  TtxWordsRowLink& link = RowLinkOf(engine);
  if (locate && link.Locate(word, engine.CurrentSegment(), false)) {
    link.Edit();
  } else {
    link.Insert();
    link.SetLike(LikeKey(word));
    link.SetSegment(engine.CurrentSegment());
    link.SetWord(word);
  }
  link.WriteBits(engine.WorkBuffer(), static_cast<size_t>(size));
  link.Post();
}

// Whether a node's name is name. Words are short and compared for every lookup: blocks of 8 or
// 4 bytes (the last one overlapping) in place of a call to memcmp.
bool SameName(const std::string& node, std::string_view name) {
  // The lengths are compared first. From 8 bytes up, 8-byte blocks are compared while a full block
  // fits before the end, and then the last 8 bytes. For 13 bytes that compares bytes 0–7 and then
  // 5–12. From 4 to 7 bytes the first and last 4 are compared, and shorter names byte by byte.
  const size_t n = node.size();
  if (n != name.size()) return false;
  const char* a = node.data();
  const char* b = name.data();
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// The top nibble is folded into bits 4–7 and then cleared, so h always stays below 2^28 before the
// next shift.
uint32_t TtaDictionary::HashValue(std::string_view name) {
  // Five bytes fill at most 25 bits and a sixth can first reach the top nibble the loop folds:
  // the first six go in without the fold, which is then done once, a shorter chain of steps.
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t plain = name.size() < 6 ? name.size() : 6;
  uint32_t h = 0;
  for (size_t i = 0; i < plain; ++i) h = (h << 4) + p[i];
  const uint32_t top = h & 0xF0000000u;
  h ^= top >> 24;
  h &= ~top;
  for (unsigned char c : name.substr(plain)) {
    h = (h << 4) + c;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TtaDictionary::TtaDictionary(int32_t hashSize) : TClDictionary(hashSize) {
  // Buckets come from ElfHash modulo the bucket count. Equal gives a three-way, bytewise
  // comparison.
  Hash = [](std::string_view name, uint32_t size) { return ElfHash(name, size); };
  Equal = [](std::string_view a, std::string_view b) { return a == b ? 0 : (a < b ? -1 : 1); };
}

// A hash size of 0 gives bucket 0 instead of dividing by zero.
uint32_t TtaDictionary::ElfHash(std::string_view name, uint32_t hashSize) {
  const uint32_t h = HashValue(name);
  return hashSize == 0 ? 0 : h % hashSize;
}

// Either way the node found is moved to the front of its bucket, so a word looked up again is
// matched at the first step. Without OnEqual, names are matched with SameName.
TClDictNode* TtaDictionary::Find(std::string_view name, uint32_t hash) {
  if (OnEqual) {
    Found found = Lookup(name);
    if (found.link == nullptr) return nullptr;
    MoveToFront(found);
    return found.link->get();
  }
  std::unique_ptr<TClDictNode>& front = buckets_[BucketFor(hash)];
  for (std::unique_ptr<TClDictNode>* link = &front; *link; link = &(*link)->Next) {
    if (!SameName((*link)->Name, name)) continue;
    if (link != &front) {
      std::unique_ptr<TClDictNode> node = std::move(*link);
      *link = std::move(node->Next);
      node->Next = std::move(front);
      front = std::move(node);
    }
    return front.get();
  }
  return nullptr;
}

// The reciprocal, ceil(2^64/size), is recomputed only when the bucket count changes. For size 3
// and h = 7, low is (2^64+14)/3, and low*3 shifted right by 64 gives 1, which is 7 mod 3.
size_t TtaDictionary::BucketFor(uint32_t h) const {
  const auto size = static_cast<uint32_t>(buckets_.size());
  if (size != divisor_) {
    divisor_ = size;
    reciprocal_ = UINT64_MAX / size + 1;
  }
  // The exact remainder of a 32-bit value by a 32-bit divisor (Lemire's fastmod).
  const uint64_t low = reciprocal_ * h;
  return static_cast<size_t>((static_cast<unsigned __int128>(low) * size) >> 64);
}

// The table doubles once the entries exceed three per bucket, never past MaxHashSize. With 10000
// buckets, the 30001st entry grows it to 20000.
void TtaDictionary::Insert(std::string_view name, TClData data) {
  Add(name, data);
  const int64_t size = HashSize();
  if (Count() > 3 * size && size < MaxHashSize) {
    const int64_t grown = size * 2 > MaxHashSize ? MaxHashSize : size * 2;
    SetHashSize(static_cast<int32_t>(grown));
  }
}

// The esCollecting bit is added so the cache also hears that state. Whenever the dictionary
// disposes of an entry it releases the record, while omit words (null data) have nothing to
// release.
TtxCache::TtxCache() {
  stateMask_ |= StateOf(esCollecting);
  dictionary_.DisposeData = [this](TClData data) {
    if (data != nullptr) Release(static_cast<uint8_t*>(data));
  };
}

TtxCache::~TtxCache() { ClearAll(); }

// The dictionary is cleared first, so its disposal releases the records; clearing live_ then frees
// any blocks still tracked.
void TtxCache::ClearAll() {
  dictionary_.Clear();
  live_.clear();
  freeLists_.clear();
  inUse_ = free_ = 0;
}

// Turning the free lists off frees the blocks they still hold; turning them on starts with none.
void TtxCache::SetAltMemMgr(bool on) {
  if (!on && altMemMgr_) ReleaseFree();
  altMemMgr_ = on;
}

// List records store their used size negated, hence the absolute value.
size_t TtxCache::RecordBytes(const uint8_t* record) {
  const int64_t size = GetRecordInt(record, kRecSizeAt);
  return static_cast<size_t>(size < 0 ? -size : size);
}

// The sign of the stamp is the dirty flag: a negative stamp marks a record not yet written.
bool TtxCache::IsDirty(const uint8_t* record) { return GetRecordInt(record, kRecStampAt) < 0; }

void TtxCache::MarkDirty(uint8_t* record, bool dirty) {
  const int32_t stamp = GetRecordInt(record, kRecStampAt);
  const int32_t positive = stamp < 0 ? -stamp : stamp;
  PutRecordInt(record, kRecStampAt, dirty ? -positive : positive);
}

// Each lookup takes the next sequence number. It sticks at INT32_MAX, so from then on every record
// gets the same age.
int32_t TtxCache::NextStamp(const uint8_t* previous) {
  ++sequence_;
  if (sequence_ > INT32_MAX) sequence_ = INT32_MAX;  // stamps are 32-bit; aging stops there
  const auto stamp = static_cast<int32_t>(sequence_);
  // A dirty record stays dirty when it is used again: only a writer may clean it.
  return previous != nullptr && IsDirty(previous) ? -stamp : stamp;
}

// A reused block is zeroed, and a new one is zeroed by make_unique, so callers always receive
// zeroed memory. The size field gets the requested size, not the rounded one. The peak counts
// free-list bytes as well as those in use.
uint8_t* TtxCache::Allocate(size_t size) {
  const size_t rounded = Rounded(size);
  std::unique_ptr<uint8_t[]> block;
  if (altMemMgr_) {
    auto it = freeLists_.find(rounded);
    if (it != freeLists_.end() && !it->second.empty()) {
      block = std::move(it->second.back());
      it->second.pop_back();
      free_ -= static_cast<int64_t>(rounded);
      std::memset(block.get(), 0, rounded);
    }
  }
  if (!block) block = std::make_unique<uint8_t[]>(rounded);
  uint8_t* record = block.get();
  live_.emplace(record, TBlock{rounded, std::move(block)});
  inUse_ += static_cast<int64_t>(rounded);
  if (inUse_ + free_ > peak_) peak_ = inUse_ + free_;
  PutRecordInt(record, kRecSizeAt, static_cast<int32_t>(size));
  return record;
}

// With the free lists off, the block is freed when it goes out of scope at the end of this call.
void TtxCache::Release(uint8_t* record) {
  auto it = live_.find(record);
  if (it == live_.end()) return;  // not ours: never free a foreign block
  // The block's real size is what was allocated, whatever its size field says now.
  const size_t rounded = it->second.size;
  std::unique_ptr<uint8_t[]> block = std::move(it->second.memory);
  live_.erase(it);
  const auto allocated = static_cast<int64_t>(rounded);
  inUse_ -= allocated;
  if (altMemMgr_) {
    freeLists_[rounded].push_back(std::move(block));
    free_ += allocated;
  }
}

// Messages are processed after each size class's blocks are freed.
void TtxCache::ReleaseFree() {
  for (auto& [size, list] : freeLists_) {
    list.clear();
    ProcessMessages();
  }
  freeLists_.clear();
  free_ = 0;
}

// Returns whether the word has an entry. Omit words and records stamped above stampLimit return
// true with both pointers null. A raw record of the current size is changed in place. Anything
// else gets a fresh raw record stored in the dictionary, and found points to the old record. Every
// path advances the sequence exactly once.
bool TtxCache::GetRecord(const std::string& word, uint8_t*& found, bool create, int64_t stampLimit,
                         uint8_t*& record) {
  found = nullptr;
  record = nullptr;
  if (TClDictNode* node = dictionary_.Find(word)) {
    ++Found;
    auto* current = static_cast<uint8_t*>(node->Data);
    if (current == nullptr) {  // omit word
      ++sequence_;
      return true;
    }
    const int64_t stamp = std::abs(int64_t{GetRecordInt(current, kRecStampAt)});
    if (stamp > stampLimit) {
      ++sequence_;
      return true;
    }
    if (IsListRecord(current)) current = ListToRaw(word, current);
    const size_t bytes = RecordBytes(current);
    if (!IsPackedRecord(current, bytes) && bytes == recordSize_) {
      found = record = current;  // changed in place
    } else {
      found = current;
      record = Allocate(recordSize_);
      dictionary_.Update(word, record);
    }
    PutRecordInt(record, kRecStampAt, NextStamp(current));
    return true;
  }
  if (create) {
    record = Allocate(recordSize_);
    dictionary_.Insert(word, record);
    ++Inserted;
    PutRecordInt(record, kRecStampAt, NextStamp(nullptr));
  } else {
    ++sequence_;
  }
  return false;
}

// This is the build's fast path. apNotList sends the caller to GetRecord; that happens when the
// word has a usable record that is not a list, or when bit does not exceed the list's last bit.
// apSkipped covers omit words and records stamped above stampLimit.
TtxCache::TAppendResult TtxCache::AppendBit(const std::string& word, uint32_t wordHash, int64_t stampLimit,
                                            int32_t bit) {
  uint8_t* record = nullptr;
  int32_t stamp = 0;
  if (TClDictNode* node = dictionary_.Find(word, wordHash)) {
    auto* current = static_cast<uint8_t*>(node->Data);
    if (current != nullptr && std::abs(int64_t{GetRecordInt(current, kRecStampAt)}) <= stampLimit &&
        (!IsListRecord(current) || bit <= GetRecordInt(current, kListLastAt)))
      return apNotList;  // GetRecord counts this lookup
    ++Found;
    if (current == nullptr || std::abs(int64_t{GetRecordInt(current, kRecStampAt)}) > stampLimit) {
      ++sequence_;
      return apSkipped;
    }
    stamp = NextStamp(current);
    record = current;
    const auto used = static_cast<size_t>(-int64_t{GetRecordInt(current, kRecSizeAt)});
    const auto capacity = static_cast<size_t>(GetRecordInt(current, kListCapacityAt));
    // Five bytes are the longest gap a 32-bit value can need. Capacity 32 with 28 bytes used gives
    // 33 > 32, so the list moves to a 64-byte block.
    if (used + 5 > capacity) {
      const size_t grown = capacity * 2;
      record = Allocate(grown);
      std::memcpy(record, current, used);
      PutRecordInt(record, kListCapacityAt, static_cast<int32_t>(grown));
      node->Data = record;
      Release(current);
    }
  } else {
    record = Allocate(kListFirstCapacity);
    dictionary_.Insert(word, record);
    ++Inserted;
    stamp = NextStamp(nullptr);
    PutRecordInt(record, kRecCountAt, 0);
    PutRecordInt(record, kRecSizeAt, -static_cast<int32_t>(kListDataAt));
    PutRecordInt(record, kListLastAt, -1);
    PutRecordInt(record, kListCapacityAt, static_cast<int32_t>(kListFirstCapacity));
  }
  // A gap is stored 7 bits per byte, low bits first, with the high bit set on every byte but the
  // last. A list starts with last -1, so bit 0 gives a gap of 1. Bit 300 after bit 100 gives the
  // gap 200, stored as 0xC8 0x01.
  auto at = static_cast<size_t>(-int64_t{GetRecordInt(record, kRecSizeAt)});
  auto gap = static_cast<uint32_t>(int64_t{bit} - GetRecordInt(record, kListLastAt));
  while (gap >= 0x80) {
    record[at++] = static_cast<uint8_t>(gap | 0x80);
    gap >>= 7;
  }
  record[at++] = static_cast<uint8_t>(gap);
  PutRecordInt(record, kRecCountAt, GetRecordInt(record, kRecCountAt) + 1);
  PutRecordInt(record, kRecSizeAt, -static_cast<int32_t>(at));
  PutRecordInt(record, kListLastAt, bit);
  PutRecordInt(record, kRecStampAt, stamp);
  return apAdded;
}

// Only the front node of the bucket is prefetched, which is where Find moves every word it
// matches.
void TtxCache::Prefetch(uint32_t wordHash, bool record) const {
  const TClDictNode* node = dictionary_.Front(wordHash);
  if (node == nullptr) return;
  if (!record) {
    __builtin_prefetch(node);
    return;
  }
  // Another word's record at worst: a wasted load, never a wrong answer.
  if (node->Data != nullptr) __builtin_prefetch(node->Data);
}

// Only AppendBit writes a negative size field, and each list gets its first bit in the same call
// that creates it.
bool TtxCache::IsListRecord(const uint8_t* record) {
  return GetRecordInt(record, kRecCountAt) > 0 && GetRecordInt(record, kRecSizeAt) < 0;
}

// Decoding starts at -1 and adds each gap, mirroring AppendBit.
void TtxCache::ListBits(const uint8_t* record, std::vector<int32_t>& bits) {
  bits.clear();
  const auto used = static_cast<size_t>(-int64_t{GetRecordInt(record, kRecSizeAt)});
  bits.reserve(static_cast<size_t>(GetRecordInt(record, kRecCountAt)));
  int64_t bit = -1;
  for (size_t at = kListDataAt; at < used;) {
    uint32_t gap = 0;
    for (int shift = 0; at < used; shift += 7) {
      const uint8_t byte = record[at++];
      gap |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    bit += gap;
    bits.push_back(static_cast<int32_t>(bit));
  }
}

// Raises txeDecompressBufferTooSmall when the highest bit lies beyond the raw bitmap's
// (recordSize_ − kRawBitsAt) × 8 bits. The stamp, dirty sign included, carries over, and the list
// is released only after the dictionary points to the raw record.
uint8_t* TtxCache::ListToRaw(const std::string& word, uint8_t* list) {
  std::vector<int32_t> bits;
  ListBits(list, bits);
  const int64_t room = (static_cast<int64_t>(recordSize_) - static_cast<int64_t>(kRawBitsAt)) * 8;
  if (!bits.empty() && int64_t{bits.back()} >= room) RaiseTextIndex(txeDecompressBufferTooSmall);
  uint8_t* raw = Allocate(recordSize_);
  for (const int32_t bit : bits) raw[kRawBitsAt + static_cast<size_t>(bit) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  PutRecordInt(raw, kRecCountAt, static_cast<int32_t>(bits.size()));
  PutRecordInt(raw, kRecStampAt, GetRecordInt(list, kRecStampAt));
  dictionary_.Update(word, raw);
  Release(list);
  return raw;
}

// A null record marks the word as an omit word.
void TtxCache::AddEntry(const std::string& word, int32_t* stamp) {
  dictionary_.Insert(word, nullptr);
  if (stamp != nullptr) *stamp = NextStamp(nullptr);
}

// The entry is checked first, so a word that is not present is not counted as removed.
void TtxCache::Remove(const std::string& word) {
  TClData data = nullptr;
  if (!dictionary_.Exists(word, data)) return;
  dictionary_.Delete(word);  // releases the record
  ++Removed;
}

int32_t TtxCache::Count() const { return const_cast<TtaDictionary&>(dictionary_).Count(); }

int32_t TtxCache::DirtyCount() {
  int32_t dirty = 0;
  dictionary_.Iterate(
      [&dirty](TClDictionary&, TClDictNode& node, void*) {
        if (node.Data != nullptr && IsDirty(static_cast<uint8_t*>(node.Data))) ++dirty;
        return true;
      },
      nullptr);
  return dirty;
}

// The writer may replace the record, and the node takes whatever it leaves. A false return stops
// the walk. Entries marked for removal are deleted after the walk, and also when the writer
// throws, before the exception is rethrown.
void TtxCache::Flush(bool freeAll, bool reset, const TtxCacheWriter& writer, TtxEngine& engine) {
  std::vector<std::string> removed;
  auto finish = [&]() {
    for (const std::string& word : removed) {
      TClData data = nullptr;
      if (dictionary_.Exists(word, data)) dictionary_.Delete(word);
    }
  };
  try {
    dictionary_.Iterate(
        [&](TClDictionary&, TClDictNode& node, void*) {
          auto* record = static_cast<uint8_t*>(node.Data);
          bool remove = false;
          const bool go = writer ? writer(engine, *this, node.Name, record, remove) : true;
          node.Data = record;
          if (remove) removed.push_back(node.Name);
          return go;
        },
        nullptr);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  // Omit words, which have no record, stay in the dictionary.
  if (freeAll && !reset) {
    // A released record's entry goes too: an entry without a record would read as an omit word.
    std::vector<std::string> words;
    dictionary_.Iterate(
        [&words](TClDictionary&, TClDictNode& node, void*) {
          if (node.Data != nullptr) words.push_back(node.Name);
          return true;
        },
        nullptr);
    for (const std::string& word : words) dictionary_.Delete(word);  // releases the record
  }
  // A reset empties the dictionary and the free lists and restarts the sequence and both marks at
  // 0.
  if (reset) {
    dictionary_.Clear();
    ReleaseFree();
    sequence_ = oldMark_ = flushMark_ = 0;
  }
}

// The old mark moves halfway to the sequence on each call. With mark 0 and sequence 1000 it
// becomes 500, and with sequence 1400 next time it becomes 950. Unpacked records stamped at or
// below the mark are packed into smaller blocks.
void TtxCache::Trim(TtxEngine& engine, bool writeOld) {
  if (memoryLimit_ <= 0 || inUse_ <= memoryLimit_) return;
  oldMark_ += (sequence_ - oldMark_) / 2;
  const int64_t before = inUse_;
  const int64_t mark = oldMark_;
  const bool collecting = (engine.State() & StateOf(esCollecting)) != 0;
  dictionary_.Iterate(
      [&](TClDictionary&, TClDictNode& node, void*) {
        auto* record = static_cast<uint8_t*>(node.Data);
        if (record == nullptr) return true;
        const size_t bytes = RecordBytes(record);
        if (IsPackedRecord(record, bytes) || std::abs(int64_t{GetRecordInt(record, kRecStampAt)}) > mark) return true;
        // A build's lists stay: they grow with their documents only, and packing them would
        // bring back the unpacking on the word's next document.
        if (collecting && IsListRecord(record)) return true;
        const int32_t packed = PackIntoWork(engine, record);
        uint8_t* smaller = Allocate(static_cast<size_t>(packed));
        std::memcpy(smaller, engine.WorkBuffer(), static_cast<size_t>(packed));
        PutRecordInt(smaller, kRecStampAt, GetRecordInt(record, kRecStampAt));
        Release(record);
        node.Data = smaller;
        return true;
      },
      nullptr);
  // While collecting, when a trim frees less than 1,000,000 bytes the limit is raised by that
  // amount.
  if (collecting) {
    if (before - inUse_ < 1000000) memoryLimit_ += 1000000;
    return;
  }
  const int64_t c = flushMark_;
  // Old records are written out once the old mark has passed three quarters of the way from the
  // flush mark to the sequence. With flush mark 0, sequence 1000 and old mark 800, 800 > 750
  // holds, and the flush mark becomes 250.
  if (writeOld && static_cast<double>(oldMark_ - c) > static_cast<double>(sequence_ - c) * 0.75) {
    flushMark_ = std::llround(0.25 * static_cast<double>(sequence_ - c) + static_cast<double>(c));
    const int64_t flushMark = flushMark_;
    Flush(false, false,
          [flushMark](TtxEngine& e, TtxCache& cache, const std::string& word, uint8_t*& record, bool& remove) {
            if (record == nullptr) return true;
            if (std::abs(int64_t{GetRecordInt(record, kRecStampAt)}) > flushMark) return true;
            CacheWriteDirty(e, cache, word, record, remove);
            cache.Release(record);
            record = nullptr;
            remove = true;
            return true;
          },
          engine);
  }
}

// A build always starts at 10000 buckets. An update resizes only an empty dictionary. Both allow
// up to 50000 buckets.
void TtxCache::StateEntered(TtxEngine& engine, int bit) {
  if (bit == esBuilding) {
    dictionary_.MaxHashSize = 50000;
    dictionary_.SetHashSize(10000);
  } else if (bit == esUpdating) {
    dictionary_.MaxHashSize = 50000;
    if (dictionary_.Count() == 0) dictionary_.SetHashSize(5000);
  }
  // The raw record size follows the bits object at the start of each build, update or search.
  if (bit == esBuilding || bit == esUpdating || bit == esSearching)
    recordSize_ = static_cast<size_t>(engine.Bits().RawSize());
}

void TtxCache::StateLeft(TtxEngine& /*engine*/, int bit) {
  if (bit == esCollecting) ReleaseFree();
}

// Every record is inserted as a new row without a lookup. Writing is skipped when the engine is
// writing and has been aborted. During a build the record is then released and its entry removed.
bool CacheWriteNew(TtxEngine& engine, TtxCache& cache, const std::string& word, uint8_t*& record, bool& remove) {
  if (record == nullptr) return true;  // omit word
  const bool skip = (engine.State() & StateOf(esWriting)) != 0 && engine.Aborted();
  if (!skip) {
    const int32_t size = PackIntoWork(engine, record);
    WriteRow(engine, word, size, false);
  }
  if ((engine.State() & StateOf(esBuilding)) != 0) {
    cache.Release(record);
    record = nullptr;
    remove = true;
  }
  return true;
}

// Only dirty records are written, into the word's existing row when one is found, and the record
// is marked clean afterwards.
bool CacheWriteDirty(TtxEngine& engine, TtxCache& /*cache*/, const std::string& word, uint8_t*& record,
                     bool& /*remove*/) {
  if (record == nullptr || !TtxCache::IsDirty(record)) return true;
  const int32_t size = PackIntoWork(engine, record);
  WriteRow(engine, word, size, true);
  TtxCache::MarkDirty(record, false);
  return true;
}

// After writing, every record is released and its entry removed, whether or not it was dirty.
bool CacheWriteDirtyRelease(TtxEngine& engine, TtxCache& cache, const std::string& word, uint8_t*& record,
                            bool& remove) {
  CacheWriteDirty(engine, cache, word, record, remove);
  if (record != nullptr) {
    cache.Release(record);
    record = nullptr;
    remove = true;
  }
  return true;
}

}  // namespace tovenmarsh::fulltext
