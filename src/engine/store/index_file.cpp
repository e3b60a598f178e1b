// Index file: header and slots, per-index page caches with pinning and recency, page
// allocation through per-index free lists, flushing in runs, and the region and user-byte locks.
#include "engine/store/index_file.h"

#include <algorithm>
#include <cstring>

#include "engine/base/engine_error.h"
#include "engine/base/engine_strings.h"
#include "engine/format/key_encoding.h"
#include "engine/store/shared_table_locks.h"

namespace tovenmarsh::engine {

using namespace index_format;

namespace {


// Strips only the space character at both ends, not tabs or other whitespace; an empty or
// all-space name gives an empty string. For "  Ab " the first non-space is at 2 and the last at 3,
// so the result is the two characters from 2.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

// Hands out a kept spare page when there is one, else a newly allocated page, so cache churn
// reuses page objects instead of allocating each time.
std::unique_ptr<TPage> TPageStack::Take() {
  if (spares_.empty()) return std::make_unique<TPage>();
  std::unique_ptr<TPage> page = std::move(spares_.back());
  spares_.pop_back();
  return page;
}

// Keeps at most kCapacity spares; a page given beyond that is simply destroyed as the unique_ptr
// goes out of scope. Recycle runs before the page is kept, so Take never returns stale contents.
void TPageStack::Give(std::unique_ptr<TPage> page) {
  if (spares_.size() >= kCapacity) return;
  page->Recycle();
  spares_.push_back(std::move(page));
}

// ---- the tree's view of one index ----

TPage* TIndexPageStore::FetchPage(uint32_t offset) { return file_.FetchPage(slot_, offset); }
// Passes `passing` through to ReadPageBytes, which turns it into the same read flag FetchPage uses
// for a transaction's own appended pages, so the bytes are not kept a second time in the file's
// shared page cache.
TPage* TIndexPageStore::FetchPassing(uint32_t offset) { return file_.FetchPage(slot_, offset, false, false, true); }
// Each store only binds its slot number; the file does all the work for every index.
TPageStore::TInPlace TIndexPageStore::SearchInPlace(uint32_t offset, const uint8_t* key, bool after,
                                                    const TKeyOrder& order, TTreePosition* position,
                                                    TInPlaceStep* step) {
  return file_.SearchInPlace(slot_, offset, key, after, order, position, step);
}
void TIndexPageStore::ReleasePage(TPage* page) { file_.ReleasePage(page); }
TPage* TIndexPageStore::NewPage() { return file_.NewPage(slot_); }
void TIndexPageStore::FreePage(TPage* page) { file_.FreePage(slot_, page); }
uint32_t TIndexPageStore::RootOffset() { return file_.Root(slot_); }
void TIndexPageStore::SetRootOffset(uint32_t offset) { file_.SetRoot(slot_, offset); }
// Rebuilt from the header on every call because the slot's bytes can change (replace, drop, move);
// the returned reference stays valid only until the next call.
const TIndexShape& TIndexPageStore::Shape() {
  shape_ = file_.SlotShape(slot_);
  return shape_;
}
// Index pages that fail their checks all surface as the same corrupt-page code from the file.
void TIndexPageStore::RaiseCorrupt() { file_.RaiseCode(kErrIndexPageCorrupt); }

// ---- the file ----

TIndexFile::TIndexFile(TTableFilesOwner* owner, std::string fileName, bool memory, TFileList* list)
    : TFileHandler(std::move(fileName), memory, list),
      owner_(owner),
      header_(*this, kHeaderSize, kHeaderModified, kIndexKey1, kIndexKey2) {
  // One store per slot, each bound to this file, and a new header from the start, so a file that
  // is created rather than opened already has a consistent header in memory.
  for (uint8_t s = 0; s < kSlotCount; ++s) stores_[s] = std::make_unique<TIndexPageStore>(*this, s);
  MakeNewHeader(header_.data());
}

// Pinned pages are moved to detached_ rather than destroyed; nothing is written here.
TIndexFile::~TIndexFile() {
  for (uint8_t s = 0; s < kSlotCount; ++s) DropSlotPages(s);
}

void TIndexFile::RaiseCode(uint16_t code) const { RaiseEngineError(code, FileName()); }

// A second Open is a no-op. If the header cannot be read, or claims more secondary slots than
// exist, the handle is closed again before rethrowing, so the caller never holds a half-open file;
// statistics reset only on success.
void TIndexFile::Open() {
  if (IsOpen()) return;
  TFileHandler::Open();
  try {
    ReadHeader();
    if (SecondaryCount() > kMaxSecondary) RaiseCode(kErrHeaderCorrupt);
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
  stats_ = {};
}

// DropSlotPages writes nothing, so any dirty page must have been flushed before Close or its
// changes are gone.
void TIndexFile::Close() {
  for (uint8_t s = 0; s < kSlotCount; ++s) DropSlotPages(s);
  stats_ = {};
  TFileHandler::Close();
}

// The caches are emptied before the new file exists, so no page of an older file can later be
// written into it.
void TIndexFile::CreateFile() {
  for (uint8_t s = 0; s < kSlotCount; ++s) DropSlotPages(s);
  TFileHandler::CreateFile();
  MakeNewHeader(header_.data());
  header_.WriteAsIs(Encrypted());
}

// Without an owner the file is always treated as plain.
bool TIndexFile::Encrypted() const { return owner_ && owner_->Encrypted(); }

void TIndexFile::ReadHeader() { header_.Read(Encrypted()); }

// The owner hears of a write only when the header object reports that it actually wrote.
void TIndexFile::WriteHeader(bool force) {
  if (header_.Write(force, Encrypted()) && owner_) owner_->MarkFilesWritten();
}

bool TIndexFile::HeaderChanged() { return header_.Changed(Encrypted()); }

// Unlike SetModified, this counts the change in the header object and notifies the owner at once.
void TIndexFile::MarkChanged() {
  header_.CountChange();
  if (owner_) owner_->MarkFilesWritten();
}

// Cached pages go first so no dirty page is written later over the emptied file; then a
// zero-length write is placed at the header's end.
void TIndexFile::Empty() {
  for (uint8_t s = 0; s < kSlotCount; ++s) DropSlotPages(s);
  {
    TFileAccess access(*this);
    Seek(kHeaderSize);
    Write(nullptr, 0);
  }
  // The header counts restart: end offset at the header size means the next appended page lands
  // right after the header.
  PutU8(header_.data(), kFileVersion, kVersion);
  PutU32(header_.data(), kEndOffset, kHeaderSize);
  SetRecordCount(0);
  // Every slot, used or not: a dropped index's free list would otherwise point past the end.
  for (uint8_t s = 0; s < kSlotCount; ++s) {
    PutU32(Slot(s), kSlotRoot, 0);
    PutU32(Slot(s), kSlotFreeHead, 0);
  }
  // All the header changes above are marked at once; the header itself is written later through
  // WriteHeader.
  SetModified();
}

// ---- header fields ----

uint32_t TIndexFile::EndOffset() const { return GetU32(header_.data(), kEndOffset); }
// Number of secondary slots in use; they always occupy slots 1..count contiguously.
uint8_t TIndexFile::SecondaryCount() const { return GetU8(header_.data(), kSecondaryCount); }
void TIndexFile::SetRecordCount(int32_t count) {
  PutI32(header_.data(), kRecordCount, count);
  SetModified();
}
// A root of 0 means the index has no pages yet (Verify skips such references).
uint32_t TIndexFile::Root(uint8_t slot) const { return GetU32(Slot(slot), kSlotRoot); }
void TIndexFile::SetRoot(uint8_t slot, uint32_t offset) {
  PutU32(Slot(slot), kSlotRoot, offset);
  SetModified();
}
uint32_t TIndexFile::FreeHead(uint8_t slot) const { return GetU32(Slot(slot), kSlotFreeHead); }
void TIndexFile::SetFreeHead(uint8_t slot, uint32_t offset) {
  PutU32(Slot(slot), kSlotFreeHead, offset);
  SetModified();
}
bool TIndexFile::NoPrimary() const { return GetU8(header_.data(), kNoPrimary) != 0; }
void TIndexFile::SetNoPrimary(bool flag) {
  PutU8(header_.data(), kNoPrimary, flag ? 1 : 0);
  SetModified();
}
bool TIndexFile::HeaderModified() const { return GetU8(header_.data(), kHeaderModified) != 0; }
// Only sets the header's modified byte; nothing reaches the file until the header is written.
void TIndexFile::SetModified() { PutU8(header_.data(), kHeaderModified, 1); }

// A copy of a slot's raw bytes, used by DropSlot to move a slot whole, root and free head
// included.
std::array<uint8_t, kSlotSize> TIndexFile::SlotBytes(uint8_t slot) const {
  std::array<uint8_t, kSlotSize> bytes;
  std::memcpy(bytes.data(), Slot(slot), kSlotSize);
  return bytes;
}

IndexDesc TIndexFile::SlotDesc(uint8_t slot) const {
  const uint8_t* s = Slot(slot);
  IndexDesc d;
  d.Name = GetShortString(s, kSlotName);
  d.KeySize = GetI16(s, kSlotKeySize);
  d.Descending = GetU8(s, kSlotDescending) != 0;
  d.CaseInsensitive = GetU8(s, kSlotCaseInsensitive) != 0;
  d.Unique = GetU8(s, kSlotUnique) != 0;
  d.Compression = GetU8(s, kSlotCompression);
  d.FieldCount = GetU8(s, kSlotFieldCount);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    d.FieldDescending[i] = GetU8(s, kSlotFieldDescending.Offset + i);
    d.FieldNumbers[i] = GetU16(s, kSlotFieldNumbers.Offset + 2 * i);
  }
  return d;
}

uint8_t TIndexFile::SlotCompression(uint8_t slot) const { return GetU8(Slot(slot), kSlotCompression); }

// Slot 0 and the status slot are unique regardless of the stored flag; the status slot is also
// always plain, ignoring its stored compression byte. Secondary slots take both from the header.
TIndexShape TIndexFile::SlotShape(uint8_t slot) const {
  const uint8_t* s = Slot(slot);
  TIndexShape shape;
  shape.KeySize = GetU16(s, kSlotKeySize);
  shape.IndexNumber = slot;
  shape.Descending = GetU8(s, kSlotDescending) != 0;
  if (slot == kStatusSlot || slot == 0) {
    shape.Unique = true;
    shape.Compression = slot == kStatusSlot ? kPackPlain : GetU8(s, kSlotCompression);
  } else {
    shape.Unique = GetU8(s, kSlotUnique) != 0;
    shape.Compression = GetU8(s, kSlotCompression);
  }
  return shape;
}

// ---- definitions ----

void TIndexFile::WriteSlotDesc(uint8_t slot, const IndexDesc& desc, uint8_t compression, bool unique) {
  // The free head survives the memset so pages freed by an earlier index in this slot stay
  // reachable for reuse; the root, by contrast, comes out zeroed.
  uint8_t* s = Slot(slot);
  const uint32_t freeHead = GetU32(s, kSlotFreeHead);
  std::memset(s, 0, kSlotSize);
  PutShortString(s, kSlotName, desc.Name);
  PutI16(s, kSlotKeySize, desc.KeySize);
  PutU8(s, kSlotDescending, desc.Descending ? 1 : 0);
  PutU8(s, kSlotCaseInsensitive, desc.CaseInsensitive ? 1 : 0);
  PutU8(s, kSlotUnique, unique ? 1 : 0);
  PutU8(s, kSlotCompression, compression);
  PutU8(s, kSlotFieldCount, desc.FieldCount);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    PutU8(s, kSlotFieldDescending.Offset + i, desc.FieldDescending[i]);
    PutU16(s, kSlotFieldNumbers.Offset + 2 * i, desc.FieldNumbers[i]);
  }
  PutU32(s, kSlotFreeHead, freeHead);
  SetModified();
}

void TIndexFile::CheckIndexFields(const IndexDesc& desc, const std::vector<FieldDesc>& fields,
                                  const std::string& name) {
  // Each key field costs its physical size plus one byte: fields of 4 and 10 bytes sum to 16,
  // which must not exceed kMaxKeySum. Field numbers are 1-based, hence `f - 1`.
  int sum = 0;
  for (int i = 0; i < desc.FieldCount; ++i) {
    const uint16_t f = desc.FieldNumbers[i];
    if (f == 0 || f > fields.size())
      RaiseEngineError(kErrInvalidIndexFieldNumber, FileName(), std::to_string(f), {}, name);
    if (fields[f - 1].IsBlob()) RaiseEngineError(kErrInvalidIndexFieldType, FileName(), {}, {}, name);
    sum += fields[f - 1].PhysicalSize + 1;
  }
  if (sum > static_cast<int>(kMaxKeySum)) RaiseEngineError(kErrInvalidKeySize, FileName(), {}, {}, name);
}

void TIndexFile::AddPrimaryIndex(const IndexDesc& desc, const std::vector<FieldDesc>& fields, uint8_t compression) {
  // kCompressionOfDesc means "use the descriptor's own compression".
  if (compression == kCompressionOfDesc) compression = desc.Compression;
  // A nonzero key size in slot 0 is what marks a primary index as present.
  if (GetI16(Slot(0), kSlotKeySize) != 0) RaiseCode(kErrPrimaryIndexExists);
  if (desc.FieldCount > kMaxKeyFields) RaiseCode(kErrIndexLimits);
  if (compression > kPackBoth) RaiseCode(kErrHeaderCorrupt);
  // A primary with no fields is recorded as "no primary": the slot is cleared except for its free
  // head and the NoPrimary flag is set.
  if (desc.FieldCount == 0) {
    const uint32_t freeHead = FreeHead(0);
    std::memset(Slot(0), 0, kSlotSize);
    PutU32(Slot(0), kSlotFreeHead, freeHead);
    SetNoPrimary(true);
    return;
  }
  CheckIndexFields(desc, fields, "Primary");
  IndexDesc d = desc;
  d.Name.clear();
  d.Unique = true;
  std::vector<const FieldDesc*> keyFields;
  for (int i = 0; i < d.FieldCount; ++i) keyFields.push_back(&fields[d.FieldNumbers[i] - 1]);
  // The primary is always unique, so IndexKeySize is asked for a unique key.
  d.KeySize = static_cast<int16_t>(IndexKeySize(keyFields, true));
  WriteSlotDesc(0, d, compression, true);
  PutU32(Slot(0), kSlotRoot, 0);
  SetNoPrimary(false);
}

uint8_t TIndexFile::AddSecondaryIndex(const IndexDesc& desc, const std::vector<FieldDesc>& fields,
                                      uint8_t compression) {
  // Limits are checked before the name, so a full header reports kErrIndexLimits even for a bad
  // name.
  if (compression == kCompressionOfDesc) compression = desc.Compression;
  const uint8_t count = SecondaryCount();
  if (count >= kMaxSecondary || desc.FieldCount > kMaxKeyFields || desc.FieldCount == 0) RaiseCode(kErrIndexLimits);
  // The trimmed name must start with an identifier character, be at most 30 characters, and differ
  // from every existing secondary name by SameEngineName's comparison.
  const std::string name = Trim(desc.Name);
  if (name.empty()) RaiseCode(kErrSecondaryIndexNameMissing);
  if (!IsIdentStartChar(name[0]) || name.size() > 30)
    RaiseEngineError(kErrInvalidSecondaryIndexName, FileName(), {}, {}, desc.Name);
  for (uint8_t s = 1; s <= count; ++s)
    if (SameEngineName(GetShortString(Slot(s), kSlotName), name))
      RaiseEngineError(kErrSecondaryIndexExists, FileName(), {}, {}, desc.Name);
  if (compression > kPackBoth) RaiseCode(kErrHeaderCorrupt);
  CheckIndexFields(desc, fields, name);
  IndexDesc d = desc;
  d.Name = name;
  std::vector<const FieldDesc*> keyFields;
  for (int i = 0; i < d.FieldCount; ++i) keyFields.push_back(&fields[d.FieldNumbers[i] - 1]);
  // Key size follows uniqueness; Verify later expects a non-unique secondary's key to be its field
  // sum plus 4.
  d.KeySize = static_cast<int16_t>(IndexKeySize(keyFields, d.Unique));
  // New secondaries always take the slot just after the last one, keeping slots 1..count
  // contiguous.
  const uint8_t slot = count + 1;
  WriteSlotDesc(slot, d, compression, d.Unique);  // keeps a free list left by a dropped index
  PutU32(Slot(slot), kSlotRoot, 0);
  // WriteSlotDesc has already set the modified byte, so raising the count needs no separate
  // SetModified.
  PutU8(header_.data(), kSecondaryCount, slot);
  return slot;
}

// Unlike the Add methods, no field or name checks are made here. The root is reset, so the index
// starts empty while its free list is kept; slot 0 stays unique.
void TIndexFile::ReplaceSlot(uint8_t slot, const IndexDesc& desc, uint8_t compression) {
  if (compression == kCompressionOfDesc) compression = desc.Compression;
  if (compression > kPackBoth) RaiseCode(kErrHeaderCorrupt);
  WriteSlotDesc(slot, desc, compression, slot == 0 ? true : desc.Unique);
  PutU32(Slot(slot), kSlotRoot, 0);
}

// Only the name and field numbers change; key size, flags, root and free list are kept.
void TIndexFile::RenameSlot(uint8_t slot, const std::string& name, const std::array<uint16_t, 16>& fieldNumbers) {
  PutShortString(Slot(slot), kSlotName, name);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) PutU16(Slot(slot), kSlotFieldNumbers.Offset + 2 * i, fieldNumbers[i]);
  SetModified();
}

void TIndexFile::DropSlot(uint8_t slot, bool move) {
  // Dropping the primary clears slot 0 as AddPrimaryIndex does for zero fields: the free head is
  // kept and NoPrimary is set.
  if (slot == 0) {
    const uint32_t freeHead = FreeHead(0);
    std::memset(Slot(0), 0, kSlotSize);
    PutU32(Slot(0), kSlotFreeHead, freeHead);
    SetNoPrimary(true);
    return;
  }
  const uint8_t count = SecondaryCount();
  // A slot beyond the secondary count is ignored.
  if (slot > count) return;
  if (!move) {
    // The slot goes without its pages: they stay unreferenced in the file, and the slots behind
    // shift down as with a move, since the secondary slots must stay contiguous.
    DropSlotPages(slot);
    // The last slot is zeroed, free head included, so its free list is no longer referenced from
    // the header.
    for (uint8_t s = slot; s < count; ++s) std::memcpy(Slot(s), Slot(s + 1), kSlotSize);
    std::memset(Slot(count), 0, kSlotSize);
    std::rotate(caches_.begin() + slot, caches_.begin() + slot + 1, caches_.begin() + count + 1);
    PutU8(header_.data(), kSecondaryCount, count - 1);
    SetModified();
    return;
  }
  // The slot moves with its free list, and its cached pages (dirty ones among them: the freed
  // pages of the dropped index) move with it so that they are still written.
  std::array<uint8_t, kSlotSize> saved = SlotBytes(slot);
  for (uint8_t s = slot; s < count; ++s) std::memcpy(Slot(s), Slot(s + 1), kSlotSize);
  std::memcpy(Slot(count), saved.data(), kSlotSize);
  std::rotate(caches_.begin() + slot, caches_.begin() + slot + 1, caches_.begin() + count + 1);
  PutU8(header_.data(), kSecondaryCount, count - 1);
  SetModified();
}

void TIndexFile::Verify(const std::vector<FieldDesc>& fields) const {
  // Checks slot 0, the secondaries 1..count and the status slot; unused slots beyond the count are
  // not examined.
  if (GetU8(header_.data(), kFileVersion) != kVersion) RaiseCode(kErrWrongVersion);
  const uint8_t count = SecondaryCount();
  const uint32_t end = EndOffset();
  if (count > kMaxSecondary || end < kHeaderSize || end % kPageSize != 0) RaiseCode(kErrHeaderCorrupt);
  const bool noPrimary = NoPrimary();
  std::vector<uint8_t> slots{0};
  for (uint8_t s = 1; s <= count; ++s) slots.push_back(s);
  slots.push_back(static_cast<uint8_t>(kStatusSlot));
  for (uint8_t s : slots) {
    const uint8_t* p = Slot(s);
    const std::string name = GetShortString(p, kSlotName);
    const bool absentPrimary = s == 0 && noPrimary;
    // Slot 0 must be nameless and, when a primary exists, unique.
    if (s == 0 && (!name.empty() || (!noPrimary && GetU8(p, kSlotUnique) == 0))) RaiseCode(kErrHeaderCorrupt);
    if (s >= 1 && s <= count) {
      if (name.empty() || !IsIdentStartChar(name[0])) RaiseCode(kErrHeaderCorrupt);
      for (uint8_t t = 1; t < s; ++t)
        if (SameEngineName(GetShortString(Slot(t), kSlotName), name)) RaiseCode(kErrHeaderCorrupt);
    }
    const uint8_t fieldCount = GetU8(p, kSlotFieldCount);
    if (fieldCount > kMaxKeyFields || GetU8(p, kSlotCompression) > kPackBoth) RaiseCode(kErrHeaderCorrupt);
    int sum = 0;
    for (uint8_t i = 0; i < fieldCount; ++i) {
      const uint16_t f = GetU16(p, kSlotFieldNumbers.Offset + 2 * i);
      if (f == 0 || f > fields.size() || fields[f - 1].IsBlob()) RaiseCode(kErrHeaderCorrupt);
      sum += fields[f - 1].PhysicalSize + 1;
    }
    const int keySize = GetI16(p, kSlotKeySize);
    if (sum > static_cast<int>(kMaxKeySum)) RaiseCode(kErrHeaderCorrupt);
    if (!absentPrimary) {
      if (keySize <= 0 || keySize > static_cast<int>(index_format::kMaxKeySize)) RaiseCode(kErrHeaderCorrupt);
      // The status slot's key size is fixed; slot 0 and unique secondaries must equal the field
      // sum, and non-unique secondaries the sum plus 4.
      if (s == kStatusSlot ? keySize != static_cast<int>(kStatusKeySize)
                           : keySize != sum + ((s == 0 || GetU8(p, kSlotUnique)) ? 0 : 4))
        RaiseCode(kErrHeaderCorrupt);
      if (s != kStatusSlot && fieldCount == 0) RaiseCode(kErrHeaderCorrupt);
    }
    for (uint32_t ref : {GetU32(p, kSlotRoot), GetU32(p, kSlotFreeHead)}) {
      if (ref == 0) continue;
      // A root or free head must be a page-aligned offset from the header up to the last page.
      // With the end at the header plus 3 pages, valid references are the header offset, +1 page
      // and +2 pages; an empty file (end equal to header size) allows none.
      if (end == kHeaderSize || ref < kHeaderSize || ref > end - kPageSize || ref % kPageSize != 0)
        RaiseCode(kErrHeaderCorrupt);
    }
  }
}

// ---- page cache ----

bool TIndexFile::IsPageOffset(uint32_t offset) const {
  // True only for page-aligned offsets between the header and the current end, so appended pages
  // count once EndOffset has grown.
  return offset >= kHeaderSize && offset % kPageSize == 0 && offset < EndOffset();
}

// The list runs from Newest through Older links to Oldest; a page at either end moves that end
// pointer.
void TIndexFile::Unlink(TSlotCache& cache, TPage* page) {
  if (page->Newer) page->Newer->Older = page->Older;
  else cache.Newest = page->Older;
  if (page->Older) page->Older->Newer = page->Newer;
  else cache.Oldest = page->Newer;
  page->Newer = page->Older = nullptr;
}

void TIndexFile::PushFront(TSlotCache& cache, TPage* page) {
  page->Older = cache.Newest;
  page->Newer = nullptr;
  if (cache.Newest) cache.Newest->Newer = page;
  cache.Newest = page;
  if (!cache.Oldest) cache.Oldest = page;
}

// Removal swaps the last page into the hole, keeping Pages dense in O(1); the moved page's Place
// is corrected. Pins and contents are left as they are.
std::unique_ptr<TPage> TIndexFile::TakeOut(TSlotCache& cache, TPage* page) {
  Unlink(cache, page);
  cache.ByOffset.Remove(page->Offset);
  const size_t at = page->Place;
  std::unique_ptr<TPage> taken = std::move(cache.Pages[at]);
  if (at + 1 != cache.Pages.size()) {
    cache.Pages[at] = std::move(cache.Pages.back());
    cache.Pages[at]->Place = at;
  }
  cache.Pages.pop_back();
  --cachedPages_;
  return taken;
}

// Used comes from one counter shared by all slots, so ShrinkAppended can compare recency across
// indexes.
TPage* TIndexFile::Insert(uint8_t slot, std::unique_ptr<TPage> page) {
  TSlotCache& cache = caches_[slot];
  TPage* raw = page.get();
  // Unordered: a sorted list cost a search and a shift of half of it at every page loaded.
  raw->Place = cache.Pages.size();
  cache.Pages.push_back(std::move(page));
  ++cachedPages_;
  cache.ByOffset.Add(raw->Offset, raw);
  PushFront(cache, raw);
  raw->Used = ++fetches_;
  return raw;
}

// Order of attempts: a new page while below capacity; else the oldest clean unpinned page; if none
// and not in a transaction, flush every dirty unpinned page and search once more; otherwise the
// capacity grows. For example, 200 cached pages, all dirty, grow the capacity by 100.
std::unique_ptr<TPage> TIndexFile::MakeRoom(uint8_t slot) {
  TSlotCache& cache = caches_[slot];
  if (cache.Pages.size() < cache.Capacity) return stack_.Take();
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (TPage* p = cache.Oldest; p; p = p->Newer) {
      if (p->Dirty || p->Pins > 0) continue;
      std::unique_ptr<TPage> taken = TakeOut(cache, p);
      taken->Recycle();
      return taken;
    }
    if (attempt == 0 && !(owner_ && owner_->InTransaction())) FlushPages();
    else break;
  }
  // Everything is dirty inside a transaction, or pinned by the operation in progress: grow, by
  // half at least, so that a large transaction walks its ever longer list of dirty pages only
  // a few times instead of once every 64 new pages.
  cache.Capacity += std::max<size_t>(64, cache.Pages.size() / 2);
  return stack_.Take();
}

// Decryption happens in place on the caller's buffer; each call counts as one disk read.
void TIndexFile::ReadPageBytes(uint32_t offset, uint8_t* out, bool passing) {
  ReadAt(offset, out, kPageSize, false, !passing);
  if (Encrypted()) DecryptBlock(out, kPageSize, kIndexKey1, kIndexKey2);
  ++stats_.DiskReads;
  ++stats_.PagesRead;
}

TPage* TIndexFile::FetchPage(uint8_t slot, uint32_t offset, bool fresh, bool append, bool passing) {
  // The slot's stored shape is checked before any page is built, so a damaged header cannot
  // produce oversized or impossible pages.
  if (slot >= kSlotCount || offset == 0) RaiseCode(kErrIndexPageCorrupt);
  const TIndexShape shape = SlotShape(slot);
  if (shape.KeySize == 0 || shape.KeySize > index_format::kMaxKeySize || shape.Compression > kPackBoth ||
      (!shape.Unique && shape.KeySize <= kRecordIdSuffix))
    RaiseCode(kErrIndexPageCorrupt);
  TSlotCache& cache = caches_[slot];
  // Appending is allowed only exactly at the current end: the new page starts dirty and pinned,
  // the end grows by one page, and the header is marked modified.
  if (append && offset == EndOffset()) {
    if (static_cast<int64_t>(EndOffset()) >= kMaxEndOffset) RaiseCode(kErrTableFull);
    if (cache.ByOffset.Find(offset)) RaiseCode(kErrIndexPageCorrupt);
    std::unique_ptr<TPage> page = MakeRoom(slot);
    page->Setup(shape);
    page->Offset = offset;
    page->Dirty = true;
    page->Pins = 1;
    PutU32(header_.data(), kEndOffset, EndOffset() + kPageSize);
    SetModified();
    return Insert(slot, std::move(page));
  }
  if (!IsPageOffset(offset)) RaiseCode(kErrIndexPageCorrupt);
  TPage* hit = nullptr;
  // The newest and second-newest pages are checked before the index lookup, since a tree walk
  // tends to fetch the same one or two pages again.
  if (cache.Newest && cache.Newest->Offset == offset) hit = cache.Newest;
  else if (cache.Newest && cache.Newest->Older && cache.Newest->Older->Offset == offset) hit = cache.Newest->Older;
  else hit = cache.ByOffset.Find(offset);
  // Hits are returned pinned like loaded pages; each fetch must be paired with ReleasePage.
  if (hit) {
    if (hit != cache.Newest) {
      Unlink(cache, hit);
      PushFront(cache, hit);
    }
    ++hit->Pins;
    hit->Used = ++fetches_;
    ++stats_.CacheHits;
    return hit;
  }
  // nullptr means "retry": the table changed on disk, and without the write lock or strict
  // detection the cached view would mix with newer bytes.
  if (owner_ && !owner_->StrictChangeDetection() && !owner_->HoldsWriteLock() && owner_->ChangedOnDisk())
    return nullptr;
  // Room first: making room may flush, which uses the I/O buffer.
  std::unique_ptr<TPage> page = MakeRoom(slot);
  ioBuffer_.resize(kPageSize);
  // A page the transaction wrote out beyond the committed end is its own: no other user reads
  // it, and the shared page cache would only hold a second copy of it.
  ReadPageBytes(offset, ioBuffer_.data(), passing || (offset >= ownFrom_ && owner_ && owner_->InTransaction()));
  page->Setup(shape);
  // With `fresh` the stored bytes are read but not unpacked, leaving the page as Setup made it; a
  // page that fails to unpack goes back to the spares before the error.
  if (!fresh && !page->Unpack(ioBuffer_.data())) {
    stack_.Give(std::move(page));
    RaiseCode(kErrIndexPageCorrupt);
  }
  page->Offset = offset;
  page->Pins = 1;
  return Insert(slot, std::move(page));
}

TPageStore::TInPlace TIndexFile::SearchInPlace(uint8_t slot, uint32_t offset, const uint8_t* key, bool after,
                                               const TKeyOrder& order, TTreePosition* position,
                                               TPageStore::TInPlaceStep* step) {
  // Declines (kInPlaceNo) for encrypted files, since the stored bytes would need decrypting, and
  // for cached pages. The caller then fetches normally.
  if (slot >= kSlotCount || !IsPageOffset(offset) || Encrypted()) return TPageStore::kInPlaceNo;
  // A loaded page is searched there: it may hold changes the file does not have yet.
  const TSlotCache& cache = caches_[slot];
  if ((cache.Newest && cache.Newest->Offset == offset) || cache.ByOffset.Find(offset)) return TPageStore::kInPlaceNo;
  // As a fetch that misses: the bytes are read for the table as it is now.
  if (owner_ && !owner_->StrictChangeDetection() && !owner_->HoldsWriteLock() && owner_->ChangedOnDisk())
    return TPageStore::kInPlaceRetry;
  const TIndexShape shape = SlotShape(slot);
  struct TSearch {
    const TIndexShape& Shape;
    const uint8_t* Key;
    bool After;
    const TKeyOrder& Order;
    bool Counted;
    TStoredHit Hit;
    bool Found = false;
    std::array<uint8_t, index_format::kMaxKeySize> FoundKey;
  } search{shape, key, after, order, step->Counted, {}, false, {}};
  // The found key is copied inside the callback so the leaf built below does not rely on the
  // visited bytes afterwards.
  auto visit = [](void* context, const uint8_t* bytes) {
    auto& s = *static_cast<TSearch*>(context);
    s.Found = SearchStoredPage(bytes, s.Shape, s.Key, s.After, s.Order, &s.Hit, s.Counted);
    if (s.Found && s.Hit.Leaf) std::memcpy(s.FoundKey.data(), s.Hit.Key, s.Shape.KeySize);
  };
  if (!VisitPage(offset, visit, &search) || !search.Found) return TPageStore::kInPlaceNo;
  ++stats_.CacheHits;
  if (!search.Hit.Leaf) {
    step->Child = search.Hit.Reference;
    step->Before = search.Hit.Before;
    return TPageStore::kInPlaceNode;
  }
  // The leaf handed back is a one-entry page outside every cache, with no pins, so it must not be
  // passed to ReleasePage.
  TPage& leaf = position->Leaf;
  leaf.Setup(shape);
  leaf.InsertEntry(1, search.FoundKey.data(), search.Hit.Reference, 0);
  leaf.Type = search.Hit.Type;
  leaf.Prev = search.Hit.Prev;
  leaf.Next = search.Hit.Next;
  leaf.Offset = offset;
  leaf.Newer = leaf.Older = nullptr;
  leaf.Pins = 0;
  position->Pos = 1;
  position->Entry = search.Hit.Pos;
  return TPageStore::kInPlaceLeaf;
}

// Pins never drop below zero. A page dropped while pinned is freed when its last pin goes; the
// search through detached_ is linear.
void TIndexFile::ReleasePage(TPage* page) {
  if (page->Pins > 0) --page->Pins;
  if (page->Detached && page->Pins == 0) {
    // Dropped while pinned: it belongs to nobody now.
    auto it = std::find_if(detached_.begin(), detached_.end(),
                           [page](const std::unique_ptr<TPage>& p) { return p.get() == page; });
    if (it != detached_.end()) {
      stack_.Give(std::move(*it));
      detached_.erase(it);
    }
  }
}

// Takes the slot's free-list head, or appends at the end when the list is empty. A reused page
// must be marked Free with a valid Next, which becomes the new head; the page is then reset and
// returned dirty and pinned.
TPage* TIndexFile::NewPage(uint8_t slot) {
  const uint32_t head = FreeHead(slot);
  TPage* page = FetchPage(slot, head != 0 ? head : EndOffset(), false, head == 0);
  if (!page) RaiseCode(kErrIndexPageCorrupt);  // no retry under the writer lock
  if (head != 0) {
    if (!page->Free || (page->Next != 0 && !IsPageOffset(page->Next))) {
      ReleasePage(page);
      RaiseCode(kErrIndexPageCorrupt);
    }
    SetFreeHead(slot, page->Next);
  }
  page->Setup(SlotShape(slot));
  page->Dirty = true;
  return page;
}

// Pushes the page onto the slot's free list; its contents are replaced by the free marker. The
// caller still holds its pin and must release it.
void TIndexFile::FreePage(uint8_t slot, TPage* page) {
  page->Setup(SlotShape(slot));
  page->Free = true;
  page->Next = FreeHead(slot);
  page->Dirty = true;
  SetFreeHead(slot, page->Offset);
}

// Pinned dirty pages count here, although FlushPages skips them.
bool TIndexFile::HasDirtyPages() const {
  for (const TSlotCache& cache : caches_)
    for (const auto& p : cache.Pages)
      if (p->Dirty) return true;
  return false;
}

// Pinned dirty pages stay dirty and are written by a later flush.
void TIndexFile::FlushPages() {
  // Every slot, not only the used ones: a dropped index's freed pages must still be written.
  std::vector<TPage*> dirty;
  for (const TSlotCache& cache : caches_)
    for (const auto& p : cache.Pages)
      if (p->Dirty && p->Pins == 0) dirty.push_back(p.get());
  WritePages(dirty);
  ownFrom_ = UINT32_MAX;  // written at a commit: from now on other users read these pages too
}

size_t TIndexFile::CachedPageCount() const { return cachedPages_; }

// Inside a transaction: pages at or beyond `from` are the transaction's own appended ones and may
// be written early. ownFrom_ makes later misses on them read with the passing flag.
void TIndexFile::ShrinkAppended(uint32_t from, size_t keep) {
  const size_t total = CachedPageCount();
  if (total <= keep) return;
  ownFrom_ = from;
  // The coldest pages of all slots go first, whichever index they belong to: the pages an
  // index filled in key order (a counter's) are never come back to, while one that takes keys
  // all over (a name's) needs as many of its pages as it can keep. Clean pages, and changed
  // ones at or beyond `from`, may go; pinned ones and changed ones before `from` stay.
  struct TCandidate {
    uint64_t Used;
    TPage* Page;
    uint8_t Slot;
  };
  std::vector<TCandidate> candidates;
  candidates.reserve(total);
  for (uint8_t slot = 0; slot < kSlotCount; ++slot)
    for (const auto& p : caches_[slot].Pages)
      if (p->Pins == 0 && (!p->Dirty || p->Offset >= from)) candidates.push_back({p->Used, p.get(), slot});
  // For example, 5000 cached pages with keep 2000 give an excess of 3000, taken from the
  // candidates with the smallest Used stamps; if fewer are candidates, all of them go.
  const size_t excess = std::min(total - keep, candidates.size());
  if (excess == 0) return;
  if (excess < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(excess), candidates.end(),
                     [](const TCandidate& a, const TCandidate& b) { return a.Used < b.Used; });
    candidates.resize(excess);
  }
  // Written in file order, all slots in one pass (a run of neighbouring pages in one write).
  std::vector<TPage*> dirty;
  for (const TCandidate& c : candidates)
    if (c.Page->Dirty) dirty.push_back(c.Page);
  WritePages(dirty);
  std::array<bool, kSlotCount> shrunk{};
  for (const TCandidate& c : candidates) {
    stack_.Give(TakeOut(caches_[c.Slot], c.Page));
    shrunk[c.Slot] = true;
  }
  for (uint8_t slot = 0; slot < kSlotCount; ++slot) {
    if (!shrunk[slot]) continue;
    TSlotCache& cache = caches_[slot];
    // Room to grow again without a search for a victim at every new page: the transaction's
    // next shrink, not the capacity, bounds the cache.
    cache.Capacity = std::max(kSlotCacheCapacity, 2 * cache.Pages.size());
    cache.ByOffset.Fit();
  }
}

// Pages are sorted by offset and written in runs of up to 16 neighbours per write: offsets P, P+1,
// P+2 and P+4 pages give a 3-page write and a 1-page write. Dirty flags clear only after their run
// is written; a Pack failure raises with earlier runs already written.
void TIndexFile::WritePages(std::vector<TPage*>& dirty) {
  if (dirty.empty()) return;
  std::sort(dirty.begin(), dirty.end(), [](const TPage* a, const TPage* b) { return a->Offset < b->Offset; });
  const bool encrypted = owner_ && owner_->Encrypted();
  size_t i = 0;
  while (i < dirty.size()) {
    size_t j = i + 1;
    while (j < dirty.size() && dirty[j]->Offset == dirty[j - 1]->Offset + kPageSize && j - i < 16) ++j;
    ioBuffer_.assign((j - i) * kPageSize, 0);
    for (size_t k = i; k < j; ++k) {
      uint8_t* out = ioBuffer_.data() + (k - i) * kPageSize;
      if (!dirty[k]->Pack(out)) RaiseCode(kErrIndexPageCorrupt);
      if (encrypted) EncryptBlock(out, kPageSize, kIndexKey1, kIndexKey2);
    }
    {
      TFileAccess access(*this);
      Seek(dirty[i]->Offset);
      Write(ioBuffer_.data(), static_cast<int64_t>(ioBuffer_.size()));
    }
    for (size_t k = i; k < j; ++k) dirty[k]->Dirty = false;
    ++stats_.DiskWrites;
    i = j;
  }
  if (owner_) owner_->MarkFilesWritten();
}

// Pinned pages are flagged Detached and kept in detached_ until ReleasePage frees them; the others
// go to the spares. Nothing is written.
void TIndexFile::DropSlotPages(uint8_t slot) {
  TSlotCache& cache = caches_[slot];
  for (auto& p : cache.Pages) {
    p->Newer = p->Older = nullptr;
    if (p->Pins > 0) {
      p->Detached = true;
      detached_.push_back(std::move(p));
    } else {
      stack_.Give(std::move(p));
    }
  }
  cachedPages_ -= cache.Pages.size();
  cache.Pages.clear();
  cache.ByOffset.Clear();
  cache.Newest = cache.Oldest = nullptr;
}

// ownFrom_ is reset so later misses read normally again.
void TIndexFile::DropPages(bool withStatusSlot) {
  ownFrom_ = UINT32_MAX;
  for (uint8_t s = 0; s < kSlotCount; ++s)
    if (withStatusSlot || s != kStatusSlot) DropSlotPages(s);
}

// Down to kSlotCacheCapacity per slot, highest offsets first; dirty and pinned pages stay, so a
// slot may remain above it. For example, 30 pages over with 20 free drops those 20. The capacity
// is then reset to at least the pages left.
void TIndexFile::TrimCaches(bool withStatusSlot) {
  for (uint8_t slot = 0; slot < kSlotCount; ++slot) {
    if (!withStatusSlot && slot == kStatusSlot) continue;
    TSlotCache& cache = caches_[slot];
    if (cache.Pages.size() > kSlotCacheCapacity) {
      // Highest offsets first; changed or pinned pages are never dropped.
      std::vector<TPage*> free;
      for (const auto& p : cache.Pages)
        if (!p->Dirty && p->Pins == 0) free.push_back(p.get());
      const size_t excess = std::min(cache.Pages.size() - kSlotCacheCapacity, free.size());
      if (excess < free.size())
        std::nth_element(free.begin(), free.begin() + static_cast<ptrdiff_t>(excess), free.end(),
                         [](const TPage* a, const TPage* b) { return a->Offset > b->Offset; });
      for (size_t i = 0; i < excess; ++i) stack_.Give(TakeOut(cache, free[i]));
    }
    cache.Capacity = std::max(kSlotCacheCapacity, cache.Pages.size());
    cache.ByOffset.Fit();
  }
}

// ---- locks ----

bool TIndexFile::LockRegion(const std::vector<uint16_t>& ownIds) { return LockFileRegion(*this, ownIds, lockRetries_); }
// The region and user-byte locks are the shared lock helpers applied to this file, retrying
// lockRetries_ times where they retry.
bool TIndexFile::UnlockRegion(const std::vector<uint16_t>& ownIds) { return UnlockFileRegion(*this, ownIds); }
// The helper fills `id` with the user byte it locked, skipping those listed in `avoid`.
bool TIndexFile::LockUserByte(uint16_t* id, const std::vector<uint16_t>& avoid) {
  return LockFileUserByte(*this, id, lockRetries_, avoid);
}
// Releases the user byte taken under `id`.
bool TIndexFile::UnlockUserByte(uint16_t id) { return UnlockFileUserByte(*this, id); }

}  // namespace tovenmarsh::engine
