// Validated, cached reads of the pair-signature file.
#include "fulltext/phrase_reader.h"

#include <algorithm>
#include <cstring>

#include "fulltext/pair_signature.h"
#include "fulltext/phrase_file_format.h"
#include "platform/file.h"
#include "platform/file_map.h"
#include "platform/file_system.h"

namespace tovenmarsh::fulltext {

namespace pf = phrase_format;

namespace {

// Wraps an open OS file. Map maps again only when nothing is mapped yet or the asked size differs
// from the mapped length, so a repeat call with the same size returns the same pointer.
class TFilePhraseSource : public TPhraseSource {
 public:
  TFilePhraseSource(platform::TOsFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override { return file_.ReadAt(buffer, count, offset); }
  int64_t Size() override { return file_.Size(); }
  // Delegates the check that the path still names the file held open to
  // platform::DescriptorAtPath.
  bool Current() override { return platform::DescriptorAtPath(file_.Descriptor(), path_); }
  const uint8_t* Map(int64_t size) override {
    if (map_.Data() == nullptr || map_.Length() != size) map_.Map(file_.Descriptor(), size);
    return map_.Data();
  }

 private:
  platform::TFileMap map_;
  platform::TOsFile file_;
  std::string path_;
};

}  // namespace

// A negative offset or count fails with -1, an offset at or past the end reads 0, and a read
// running past the end is clamped. For example, 100 bytes read at offset 90 with count 20 gives
// 10.
int64_t TMemoryPhraseSource::ReadAt(void* buffer, int64_t count, int64_t offset) {
  const auto size = static_cast<int64_t>(bytes_.size());
  if (offset < 0 || count < 0) return -1;
  if (offset >= size) return 0;
  const int64_t n = std::min(count, size - offset);
  std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(n));
  return n;
}

TtxPhraseReader::TtxPhraseReader(std::unique_ptr<TPhraseSource> source) : source_(std::move(source)) {}

TtxPhraseReader::~TtxPhraseReader() = default;

// An empty path gives nullptr at once, without calling the platform.
std::unique_ptr<TtxPhraseReader> TtxPhraseReader::OpenFile(const std::string& path) {
  if (path.empty()) return nullptr;
  platform::TOsFile file;
  platform::TOsOpenOptions options;
  // A file that the update engine could not write would keep old documents' signatures.
  if (file.Open(path, options) < 0 || file.ReadOnly()) return nullptr;
  return std::make_unique<TtxPhraseReader>(std::make_unique<TFilePhraseSource>(std::move(file), path));
}

// Pages are only marked empty (number -1) and their buffers are kept, so LoadPage refills them
// without allocating. Forgetting the last record makes Stream fail until the next successful Get.
void TtxPhraseReader::DropCache() {
  for (TPage& page : pages_) page.number = -1;
  checked_.clear();
  streamChecked_.clear();
  lastStream_ = nullptr;
  lastSlot_ = -1;
}

namespace {

// A bit past the vector's end reads as unset, so a slot never checked costs no storage.
bool TestBit(const std::vector<uint64_t>& bits, size_t at) {
  return at / 64 < bits.size() && (bits[at / 64] & (uint64_t{1} << (at % 64))) != 0;
}

// Grows the vector up to the word holding the bit, filling with zeros. The cost is one bit per
// slot up to the highest slot checked.
void SetBit(std::vector<uint64_t>& bits, size_t at) {
  if (at / 64 >= bits.size()) bits.resize(at / 64 + 1, 0);
  bits[at / 64] |= uint64_t{1} << (at % 64);
}

}  // namespace

// The fast path needs the last validation to have succeeded and the size, the 64 header bytes and
// the fingerprint to be unchanged. Updates append records, which changes the size, and a cleared
// slot bumps the header's count. Either one makes every cached page and checksum bit stale.
bool TtxPhraseReader::Validate(uint64_t fingerprint) {
  const int64_t size = source_->Size();
  std::vector<uint8_t> header(static_cast<size_t>(pf::kHeaderSize));
  const bool readable = size >= pf::kDataOffset &&
                        source_->ReadAt(header.data(), pf::kHeaderSize, 0) == pf::kHeaderSize;
  if (readable && valid_ && size == size_ && header == header_ && fingerprint == fingerprint_) return true;
  // Changed (or first use): nothing cached may be trusted any more.
  DropCache();
  valid_ = false;
  mapped_ = nullptr;
  size_ = size;
  header_ = header;
  fingerprint_ = fingerprint;
  // Size and header are already recorded. Because valid_ stays false, the next call takes the slow
  // path again instead of trusting this failure.
  if (!readable) return false;
  const uint8_t* h = header.data();
  if (std::memcmp(h, pf::kMagic, sizeof pf::kMagic) != 0 || pf::Load32(h + pf::kVersionAt) != pf::kVersion ||
      (pf::Load32(h + pf::kFlagsAt) & pf::kFlagFinished) == 0 || pf::Load64(h + pf::kFingerprintAt) != fingerprint ||
      pf::Load64(h + pf::kChecksumAt) != pf::Checksum(h, pf::kHeaderChecked, pf::kHeaderSeed))
    return false;
  base_ = static_cast<int32_t>(pf::Load32(h + pf::kBaseAt));
  std::vector<uint8_t> directory(static_cast<size_t>(pf::kDirectoryEntries * 8));
  if (source_->ReadAt(directory.data(), static_cast<int64_t>(directory.size()), pf::kDirectoryOffset) !=
      static_cast<int64_t>(directory.size()))
    return false;
  directory_.resize(static_cast<size_t>(pf::kDirectoryEntries));
  for (size_t i = 0; i < directory_.size(); ++i) directory_[i] = pf::Load64(directory.data() + i * 8);
  // This may be nullptr for an unmappable source. View and Cached then fall back to the page
  // cache.
  mapped_ = source_->Map(size_);
  valid_ = true;
  return true;
}

// A direct-mapped cache: page n lives in entry n mod kMaxPages, so page 513 evicts page 1. A short
// read near the end keeps its shorter length. A failed read leaves the entry empty. Each entry's
// buffer is allocated once and never zeroed.
const TtxPhraseReader::TPage* TtxPhraseReader::LoadPage(int64_t number) {
  if (pages_.empty()) pages_.resize(kMaxPages);
  TPage& page = pages_[static_cast<size_t>(number % static_cast<int64_t>(kMaxPages))];
  if (page.number != number) {
    if (!page.bytes) page.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kPageSize));
    const int64_t got = source_->ReadAt(page.bytes.get(), kPageSize, number * kPageSize);
    if (got < 0) {
      page.number = -1;
      return nullptr;
    }
    page.number = number;
    page.length = got;
  }
  return &page;
}

// The bounds test is written as count > size_ - offset so it cannot overflow. A span that crosses
// a page boundary, such as 16 bytes at 65530, is copied into scratch_. The next crossing View
// overwrites scratch_.
const uint8_t* TtxPhraseReader::View(int64_t count, int64_t offset) {
  if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) return nullptr;
  if (mapped_ != nullptr) return mapped_ + offset;
  const int64_t number = offset / kPageSize;
  const int64_t within = offset - number * kPageSize;
  if (within + count <= kPageSize) {
    const TPage* page = LoadPage(number);
    // The page can be shorter than kPageSize at the file's end. A span beyond its length gives
    // nullptr rather than unread bytes.
    return page != nullptr && within + count <= page->length ? page->bytes.get() + within : nullptr;
  }
  scratch_.resize(static_cast<size_t>(count));
  return Read(scratch_.data(), count, offset) ? scratch_.data() : nullptr;
}

// Copies page by page. Each loop step takes what remains in the current page, so a long read
// evicts the earlier cache entries it passes through.
bool TtxPhraseReader::Read(void* out, int64_t count, int64_t offset) {
  if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) return false;
  auto* target = static_cast<uint8_t*>(out);
  while (count > 0) {
    const int64_t number = offset / kPageSize;
    const TPage* page = LoadPage(number);
    if (page == nullptr) return false;
    const int64_t within = offset - number * kPageSize;
    const int64_t n = std::min(count, page->length - within);
    if (n <= 0) return false;  // the file shrank under us
    std::memcpy(target, page->bytes.get() + within, static_cast<size_t>(n));
    target += n;
    offset += n;
    count -= n;
  }
  return true;
}

// Never reads or evicts anything, so the const prefetch hints can call it. The -1 from SlotOffset
// fails the first test.
const uint8_t* TtxPhraseReader::Cached(int64_t count, int64_t offset) const {
  if (offset < 0 || count < 0) return nullptr;
  if (mapped_ != nullptr) return offset <= size_ && count <= size_ - offset ? mapped_ + offset : nullptr;
  if (pages_.empty()) return nullptr;
  const int64_t number = offset / kPageSize;
  const TPage& page = pages_[static_cast<size_t>(number % static_cast<int64_t>(kMaxPages))];
  const int64_t within = offset - number * kPageSize;
  return page.number == number && within + count <= page.length ? page.bytes.get() + within : nullptr;
}

// For example, with base 100, value 16484 is slot 16384, which is entry 0 of directory chunk 1.
// The chunk offset must be nonzero, 8-aligned and inside the file. The 4 bytes there are
// bounds-checked later by View or Cached.
int64_t TtxPhraseReader::SlotOffset(int32_t value) const {
  if (!valid_) return -1;
  const int64_t slot = int64_t{value} - base_;
  if (slot < 0 || slot >= pf::kMaxSlots) return -1;
  const uint64_t chunk = directory_[static_cast<size_t>(slot / pf::kSlotsPerChunk)];
  if (chunk == 0 || chunk % 8 != 0 || chunk > static_cast<uint64_t>(size_)) return -1;
  return static_cast<int64_t>(chunk) + (slot % pf::kSlotsPerChunk) * 4;
}

void TtxPhraseReader::PrefetchSlot(int32_t value) const {
  if (const uint8_t* entry = Cached(4, SlotOffset(value))) __builtin_prefetch(entry);
}

void TtxPhraseReader::PrefetchRecord(int32_t value) const {
  const uint8_t* entry = Cached(4, SlotOffset(value));
  if (entry == nullptr) return;
  // Slots store the record offset divided by 8.
  const int64_t record = int64_t{pf::Load32(entry)} * 8;
  // The header and the lines after it: most signatures are a few lines long.
  for (int64_t line = 0; line < 256; line += 64)
    if (const uint8_t* at = Cached(1, record + line)) __builtin_prefetch(at);
}

// The last stream is cleared first, so Stream after a failed Get answers false.
bool TtxPhraseReader::Get(int32_t value, const uint8_t*& bits, size_t& size) {
  lastStream_ = nullptr;
  lastSlot_ = -1;
  const int64_t slotAt = SlotOffset(value);
  if (slotAt < 0) return false;
  const int64_t slot = int64_t{value} - base_;
  const uint8_t* entry = View(4, slotAt);
  if (entry == nullptr) return false;
  // An entry of 0 means the slot has no record.
  const int64_t record = int64_t{pf::Load32(entry)} * 8;
  const uint8_t* view = record == 0 ? nullptr : View(pf::kRecordHeaderSize, record);
  if (view == nullptr) return false;
  static_assert(sizeof lastHead_ == pf::kRecordHeaderSize);
  // The header is copied out because the next View may overwrite scratch_ or evict the page it
  // lies in. Stream later needs the header for the stream checksum.
  uint8_t* head = lastHead_;
  std::memcpy(head, view, sizeof lastHead_);
  const uint32_t length = pf::Load32(head + pf::kSignatureBytesAt);
  const uint32_t streamBytes = pf::Load32(head + pf::kStreamBytesAt);
  // The stored value must equal the asked one, so a slot pointing at another document's record is
  // refused. The sizes are bounded before any view is made from them.
  if (static_cast<int32_t>(pf::Load32(head)) != value || length == 0 || length % 8 != 0 ||
      length > TPairSignature::kMaxBytes || streamBytes > TPairSignature::kMaxStreamBytes)
    return false;
  // The signature and the stream after it in one view: the stream's bytes are not copied
  // twice when the record crosses a page.
  const int64_t padded = pf::Align8(streamBytes);
  const uint8_t* signature = View(length + padded, record + pf::kRecordHeaderSize);
  if (signature == nullptr) return false;
  const auto at = static_cast<size_t>(slot);
  // A slot's checksum is verified once until DropCache clears the bit. After that, Get trusts the
  // bytes, which are unchanged as long as Validate found the file unchanged.
  if (!TestBit(checked_, at)) {
    if (pf::Load64(head + pf::kRecordSumAt) != pf::RecordChecksum(head, signature, length)) return false;
    SetBit(checked_, at);
  }
  bits = signature;
  size = length;
  if (streamBytes > 0) {
    lastStream_ = signature + length;
    lastStreamBytes_ = streamBytes;
    lastSlot_ = slot;
  }
  return true;
}

// Works only on what the last Get left in lastHead_ and lastStream_. Any View in between may
// invalidate that pointer.
bool TtxPhraseReader::Stream(const uint8_t*& stream, size_t& size) {
  if (lastStream_ == nullptr) return false;
  const auto at = static_cast<size_t>(lastSlot_);
  if (!TestBit(streamChecked_, at)) {
    const auto padded = static_cast<size_t>(pf::Align8(static_cast<int64_t>(lastStreamBytes_)));
    // The checksum covers the padded length, but the size handed out is the unpadded one.
    if (pf::Load64(lastHead_ + pf::kStreamSumAt) != pf::StreamChecksum(lastHead_, lastStream_, padded)) return false;
    SetBit(streamChecked_, at);
  }
  stream = lastStream_;
  size = lastStreamBytes_;
  return true;
}

// A damaged list is remembered as bad too: it is not read again until the header names another
// place or size. DropCache leaves this state alone.
const TPhraseWords* TtxPhraseReader::Words() {
  if (!valid_) return nullptr;
  const auto at = static_cast<int64_t>(pf::Load64(header_.data() + pf::kWordsAt));
  const auto bytes = static_cast<int64_t>(pf::Load64(header_.data() + pf::kWordsBytesAt));
  // Updates append records but never touch the list: it is read once per file and place.
  if (wordsRead_ && at == wordsAt_ && bytes == wordsBytes_) return wordsGood_ ? &words_ : nullptr;
  wordsRead_ = true;
  wordsGood_ = false;
  wordsAt_ = at;
  wordsBytes_ = bytes;
  words_.Clear();
  const auto most = static_cast<int64_t>(TPhraseWords::kMaxBytes + size_t{TPhraseWords::kMaxWords} * 2 + 16);
  // The list must lie in the data area, be 8-aligned, and hold at least 8 bytes of content plus
  // its 8-byte trailing checksum. It is capped by the largest list TPhraseWords can hold.
  if (at < pf::kDataOffset || at % 8 != 0 || bytes < 16 || bytes % 8 != 0 || bytes > most || at > size_ ||
      bytes > size_ - at)
    return nullptr;
  std::vector<uint8_t> list(static_cast<size_t>(bytes));
  if (source_->ReadAt(list.data(), bytes, at) != bytes) return nullptr;
  const size_t length = list.size() - 8;
  if (pf::Load64(list.data() + length) != pf::Checksum(list.data(), length, pf::kWordsSeed)) return nullptr;
  wordsGood_ = words_.Load(list.data(), length);
  return wordsGood_ ? &words_ : nullptr;
}

// A copying form of Get: the vector survives later calls, unlike the view.
bool TtxPhraseReader::Get(int32_t value, std::vector<uint8_t>& signature) {
  const uint8_t* bits = nullptr;
  size_t size = 0;
  if (!Get(value, bits, size)) return false;
  signature.assign(bits, bits + size);
  return true;
}

}  // namespace tovenmarsh::fulltext
