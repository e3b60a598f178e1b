// Record sort: sort keys, the in-memory sort of a fully cached table, the external sort by
// runs in temporary files merged through a heap, and the writing of the sorted records with
// the distinct and grouping options. Works on the data file through its public calls only.
#include "engine/table/record_sort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <queue>
#include <string_view>

#include "engine/store/data_file.h"
#include "engine/base/engine_error.h"
#include "engine/base/engine_locale.h"
#include "engine/io/file_list.h"
#include "engine/store/index_file.h"
#include "engine/format/key_encoding.h"

namespace tovenmarsh::engine {

using namespace data_format;

namespace {

// The writer flushes its buffer once one more record would take it past this many bytes, and a run
// of the external sort is read back in chunks of as many whole records as fit here (at least one).
constexpr size_t kChunkBytes = 65535;

// A key is one slot per sort field (a leading byte, then PhysicalSize bytes of encoding) followed
// by the 4-byte record id; for fields of 4 and 10 bytes the fields take 5 + 11 = 16 bytes and
// Size() is 20.
class TSortKeys {
 public:
  TSortKeys(const TSortOptions& options, uint16_t language, uint16_t sort)
      : options_(options), language_(language), sort_(sort) {
    for (const FieldDesc& f : options.Fields) fieldsSize_ += f.PhysicalSize + 1u;
  }
  size_t Size() const { return fieldsSize_ + 4; }

  void Build(const uint8_t* record, uint8_t* key) const {
    // Zeroed first so that any byte BuildFieldKey does not write holds the same value in every
    // key, which the bytewise comparison of whole keys relies on.
    std::memset(key, 0, Size());
    size_t at = 0;
    for (const FieldDesc& f : options_.Fields) {
      const uint8_t* value;
      // An auto-increment field is marked present with 1 and takes its value from the record id;
      // any other field copies the record's byte before the value, whose bytes start one past the
      // field's offset.
      if (f.IsAutoInc()) {
        key[at] = 1;
        value = record + kRecId.Offset;
      } else {
        key[at] = record[f.Offset];
        value = record + f.Offset + 1;
      }
      BuildFieldKey(f, value, key + at, language_, sort_, f.Descending, options_.CaseInsensitive);
      at += f.PhysicalSize + 1u;
    }
    // The id is encoded into the last 4 bytes; ids differ between records, so two full keys never
    // compare equal and ties of the sort fields keep record order.
    EncodeIntegerKey(static_cast<int32_t>(GetU32(record, kRecId)), key + at);
  }

  // Negative, 0 or positive; the record id decides last unless left out.
  int Compare(const uint8_t* a, const uint8_t* b, bool withId) const {
    // Without a language the keys are plain bytes: one memcmp covers all fields, and `withId` only
    // decides whether the trailing 4 id bytes take part.
    if (language_ == 0) {
      const int c = std::memcmp(a, b, withId ? Size() : fieldsSize_);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    size_t at = 0;
    for (const FieldDesc& f : options_.Fields) {
      const size_t width = f.PhysicalSize + 1u;
      int c;
      // A string field whose leading bytes match is compared as text under the table's language,
      // read after the leading byte and cut at its terminator or at PhysicalSize - 1 characters
      // (10 for an 11-byte field); any other field compares its whole slot as bytes.
      if (f.FieldType == fldZString && a[at] == b[at]) {
        auto text = [&](const uint8_t* k) {
          const char* s = reinterpret_cast<const char*>(k + at + 1);
          return std::string_view(s, strnlen(s, f.PhysicalSize > 0 ? f.PhysicalSize - 1u : 0));
        };
        c = LocaleCompareStr(language_, sort_, text(a), options_.CaseInsensitive, 0, text(b));
      } else {
        c = std::memcmp(a + at, b + at, width);
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      // Descending reverses the field's outcome in both branches, and the first field that differs
      // settles the result.
      if (f.Descending) c = -c;
      if (c != 0) return c;
      at += width;
    }
    // Equal sort fields without the id count as equal; the writer uses this to find duplicates for
    // distinct and grouping.
    if (!withId) return 0;
    const int c = std::memcmp(a + at, b + at, 4);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

 private:
  const TSortOptions& options_;
  uint16_t language_;
  uint16_t sort_;
  size_t fieldsSize_ = 0;
};

// Writes the sorted records from the start of the records, renumbered, applying distinct and
// grouping; the last output record is held back so that a group can still add to it.
class TSortWriter {
 public:
  // Keeps references only: the options and keys must outlive the writer.
  TSortWriter(TDataFile& file, const TSortOptions& options, const TSortKeys& keys)
      : file_(file), options_(options), keys_(keys), recordSize_(file.RecordSize()) {}

  void Add(const uint8_t* record, const uint8_t* key) {
    const bool grouping = static_cast<bool>(options_.Group);
    // A record whose sort fields match the key last stored is not written; previousKey_ is not
    // replaced here, so the whole group is compared against its first record.
    if (havePrevious_ && (options_.Distinct || grouping) && keys_.Compare(previousKey_.data(), key, false) == 0) {
      if (grouping && havePending_) {
        // The group callbacks get a copy in scratch_, so the caller's record buffer is never
        // handed to them.
        scratch_.assign(record, record + recordSize_);
        options_.Group(0, scratch_.data(), pending_.data());
      }
      return;
    }
    // A new key ends the held record (FinishPending) before pending_ is overwritten with this one.
    previousKey_.assign(key, key + keys_.Size());
    havePrevious_ = true;
    FinishPending();
    pending_.assign(record, record + recordSize_);
    havePending_ = true;
    if (grouping) {
      scratch_.assign(record, record + recordSize_);
      options_.Group(1, scratch_.data(), pending_.data());
    }
  }

  // The held last record is finished before the final flush, so a group still open at the end is
  // written too.
  uint32_t Finish() {
    FinishPending();
    FlushBuffer();
    return written_;
  }

 private:
  void FinishPending() {
    if (!havePending_) return;
    havePending_ = false;
    // Finish runs before Filter, so Filter sees the completed group; a filtered-out record takes
    // no number, and the next kept record gets the number instead.
    if (options_.Finish) options_.Finish(pending_.data());
    if (options_.Filter && !options_.Filter(pending_.data())) return;
    ++written_;
    // The id is read after Finish ran, before the link field is replaced by the new number.
    if (ids_ != nullptr) ids_->push_back(GetU32(pending_.data(), kRecId));
    pending_[kRecStatus.Offset] = kStatusLive;
    PutU32(pending_.data(), kRecLink, written_);
    const size_t at = buffer_.size();
    buffer_.insert(buffer_.end(), pending_.begin(), pending_.end());
    // Only the copy in the buffer is encrypted; pending_ stays plain.
    if (file_.Encrypted()) EncryptBlock(buffer_.data() + at, static_cast<uint16_t>(recordSize_), kRecordKey1, kRecordKey2);
    // With 1000-byte records the buffer is flushed at 65 records: 65000 + 1000 exceeds 65535 while
    // 64000 + 1000 does not.
    if (buffer_.size() + recordSize_ > kChunkBytes) FlushBuffer();
  }

  void FlushBuffer() {
    if (buffer_.empty()) return;
    TFileAccess access(file_);
    // Output always starts at record 1 and follows on, so flushed_ + 1 is the record number of the
    // buffer's first record.
    file_.Seek(RecordOffset(file_.FieldCount(), recordSize_, flushed_ + 1));
    file_.Write(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    flushed_ += static_cast<uint32_t>(buffer_.size() / recordSize_);
    buffer_.clear();
  }

  TDataFile& file_;
  const TSortOptions& options_;
  const TSortKeys& keys_;
  size_t recordSize_;
  std::vector<uint8_t> previousKey_;
  bool havePrevious_ = false;
  std::vector<uint8_t> pending_;
  bool havePending_ = false;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> buffer_;
  uint32_t written_ = 0;
  uint32_t flushed_ = 0;

 public:
  // The ids of the records written, in their order (when set).
  std::vector<uint32_t>* ids_ = nullptr;
};

// Sorts order (positions of keys in allKeys) by the keys, the record id last. Keys of a table
// without a language compare as bytes: their first eight bytes as one number settle most pairs
// without a call to compare the whole keys.
void SortKeyOrder(const TSortKeys& keys, const std::vector<uint8_t>& allKeys, bool bytewise,
                  std::vector<uint32_t>& order) {
  const size_t keySize = keys.Size();
  auto before = [&](uint32_t a, uint32_t b) {
    return keys.Compare(allKeys.data() + size_t{a} * keySize, allKeys.data() + size_t{b} * keySize, true) < 0;
  };
  // The prefix shortcut needs bytewise keys of at least 8 bytes; a key of no sort fields is 4
  // bytes and falls back to the full comparison.
  if (!bytewise || keySize < 8) {
    std::sort(order.begin(), order.end(), before);
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> prefixed(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    uint64_t prefix = 0;
    const uint8_t* key = allKeys.data() + size_t{order[i]} * keySize;
    // The first 8 key bytes packed high byte first, so comparing prefixes as numbers gives the
    // order memcmp gives those bytes; equal prefixes fall back to comparing whole keys.
    for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | key[b];
    prefixed[i] = {prefix, order[i]};
  }
  std::sort(prefixed.begin(), prefixed.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : before(a.second, b.second);
  });
  for (size_t i = 0; i < order.size(); ++i) order[i] = prefixed[i].second;
}

// One run of the external sort in its temporary file, read back a chunk at a time.
struct TRun {
  // Count is the records the run holds, Read how many have been made Head so far; Chunk holds
  // ChunkRecords records of which ChunkAt is the next to take.
  std::unique_ptr<TFileHandler> File;
  uint32_t Count = 0;
  uint32_t Read = 0;
  std::vector<uint8_t> Chunk;
  size_t ChunkAt = 0;
  size_t ChunkRecords = 0;
  std::vector<uint8_t> Head;  // current record
  std::vector<uint8_t> Key;
};

}  // namespace

uint32_t SortRecords(TDataFile& file, const TSortOptions& options, const std::string& tempDirectory,
                     TIndexFile* index) {
  const size_t recordSize = file.RecordSize();
  // A record shorter than its fixed prefix cannot hold the status and id the sort reads.
  if (recordSize < kRecordPrefixSize) file.RaiseCode(kErrRecordBuffersCorrupt);
  // Counts every record slot, deleted ones included; only live records are written.
  const uint32_t total = file.NextRecord() - 1;
  const TSortKeys keys(options, file.LanguageId(), file.SortId());
  const size_t keySize = keys.Size();
  TSortWriter writer(file, options, keys);
  const bool encrypted = file.Encrypted();

  // allKeys is sized for every record, deleted ones included, though only the live ones are given
  // keys (packed at the front).
  if (file.CachedRecords() == total) {
    // Everything is cached: sort the cached records.
    std::vector<TRecord*> cached, records;
    std::vector<uint8_t> allKeys(static_cast<size_t>(total) * keySize);
    file.CachedInOrder(cached);
    for (TRecord* r : cached) {
      if (r->Status() != kStatusLive) continue;
      keys.Build(r->Buffer.data(), allKeys.data() + records.size() * keySize);
      records.push_back(r);
    }
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0u);
    SortKeyOrder(keys, allKeys, file.LanguageId() == 0, order);
    for (uint32_t i : order) writer.Add(records[i]->Buffer.data(), allKeys.data() + i * keySize);
  } else {
    // Changes still in the cache are written first so that the runs read from the file see them,
    // and the cache is dropped so that none of it is written back later over the sorted records.
    file.WriteChangedRecords();
    file.DropRecords();
    // By default as many records as fit in 2097120 bytes, at most 8191 and at least 1: 100-byte
    // records give 8191, 512-byte records 4096.
    const uint32_t runSize = options.RunSize ? options.RunSize
                                             : static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(8191, 2097120 / recordSize)));
    std::vector<TRun> runs;
    // Each run's file is closed and deleted; an engine error on one run does not stop the others.
    auto cleanup = [&] {
      for (TRun& run : runs) {
        if (!run.File) continue;
        try {
          run.File->Close();
          run.File->DeleteFile();
        } catch (const EFenEngineError&) {
          // Already gone: a temporary file may vanish at its last close.
        }
      }
    };
    try {
      // Sorted runs.
      std::vector<uint8_t> block, runKeys, out;
      for (uint32_t start = 1; start <= total; start += runSize) {
        // With 10 records and a run size of 4, runs start at 1, 5 and 9, the last holding 2.
        const uint32_t n = std::min(runSize, total - start + 1);
        block.resize(static_cast<size_t>(n) * recordSize);
        {
          TFileAccess access(file);
          file.Seek(RecordOffset(file.FieldCount(), static_cast<uint32_t>(recordSize), start));
          file.Read(block.data(), static_cast<int64_t>(block.size()));
        }
        std::vector<uint32_t> live;
        runKeys.resize(static_cast<size_t>(n) * keySize);
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t* rec = block.data() + static_cast<size_t>(i) * recordSize;
          // Decrypted before the status is read, since the status byte is part of the encrypted
          // record.
          if (encrypted) DecryptBlock(rec, static_cast<uint16_t>(recordSize), kRecordKey1, kRecordKey2);
          if (rec[kRecStatus.Offset] != kStatusLive) continue;
          keys.Build(rec, runKeys.data() + static_cast<size_t>(i) * keySize);
          live.push_back(i);
        }
        // A run with no live record makes no temporary file.
        if (live.empty()) continue;
        std::sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) {
          // Keys sit at their record's position in the block, not packed, so both vectors are
          // indexed by the record's place in the run.
          return keys.Compare(runKeys.data() + a * keySize, runKeys.data() + b * keySize, true) < 0;
        });
        out.resize(live.size() * recordSize);
        for (size_t i = 0; i < live.size(); ++i) {
          uint8_t* to = out.data() + i * recordSize;
          std::memcpy(to, block.data() + static_cast<size_t>(live[i]) * recordSize, recordSize);
          if (encrypted) EncryptBlock(to, static_cast<uint16_t>(recordSize), kRecordKey1, kRecordKey2);
        }
        TRun run;
        run.File = std::make_unique<TFileHandler>(MakeUniqueFileName(tempDirectory, ".TMP", file.Memory()),
                                                  file.Memory());
        run.File->SetExclusive(true);
        run.File->CreateFile();
        // The run is added before its file is written so that cleanup deletes the file if the
        // write throws.
        runs.push_back(std::move(run));
        runs.back().File->Write(out.data(), static_cast<int64_t>(out.size()));
        runs.back().Count = static_cast<uint32_t>(live.size());
      }
      // Merge through a heap of the run heads (keys are unique by record id).
      const size_t chunkRecords = std::max<size_t>(1, kChunkBytes / recordSize);
      // Refills the chunk from the file whenever it is used up, then decrypts the next record into
      // Head and builds its key; false once all Count records have been taken.
      auto advance = [&](TRun& run) {
        if (run.Read == run.Count) return false;
        if (run.ChunkAt == run.ChunkRecords) {
          run.ChunkRecords = std::min<size_t>(chunkRecords, run.Count - run.Read);
          run.Chunk.resize(run.ChunkRecords * recordSize);
          run.File->Read(run.Chunk.data(), static_cast<int64_t>(run.Chunk.size()));
          run.ChunkAt = 0;
        }
        run.Head.assign(run.Chunk.begin() + static_cast<ptrdiff_t>(run.ChunkAt * recordSize),
                        run.Chunk.begin() + static_cast<ptrdiff_t>((run.ChunkAt + 1) * recordSize));
        if (encrypted) DecryptBlock(run.Head.data(), static_cast<uint16_t>(recordSize), kRecordKey1, kRecordKey2);
        run.Key.resize(keySize);
        keys.Build(run.Head.data(), run.Key.data());
        ++run.ChunkAt;
        ++run.Read;
        return true;
      };
      // priority_queue puts its greatest element on top, so ordering by "later" keeps the run
      // whose head key is smallest on top.
      auto later = [&](size_t a, size_t b) { return keys.Compare(runs[a].Key.data(), runs[b].Key.data(), true) > 0; };
      std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
      for (size_t i = 0; i < runs.size(); ++i) {
        // Back to the start of each run's file, where its sorted records were written.
        runs[i].File->Seek(0);
        if (advance(runs[i])) heads.push(i);
      }
      while (!heads.empty()) {
        const size_t i = heads.top();
        heads.pop();
        writer.Add(runs[i].Head.data(), runs[i].Key.data());
        if (advance(runs[i])) heads.push(i);
      }
    } catch (...) {
      // The temporary files go on failure as well as on success, and the error is passed on.
      cleanup();
      throw;
    }
    cleanup();
  }

  // The last held record is written before the file is cut to the count.
  const uint32_t written = writer.Finish();
  file.FinishRewrite(written);
  if (index) index->SetRecordCount(static_cast<int32_t>(written));
  return written;
}

uint32_t WriteSortedRecords(TDataFile& file, const TSortOptions& options, const std::vector<uint8_t>& records,
                            TIndexFile* index, std::vector<uint32_t>* ids) {
  const size_t recordSize = file.RecordSize();
  // The buffer must be whole records: a remainder would mean a record cut short.
  if (recordSize < kRecordPrefixSize || records.size() % recordSize != 0) file.RaiseCode(kErrRecordBuffersCorrupt);
  const size_t total = records.size() / recordSize;
  const TSortKeys keys(options, file.LanguageId(), file.SortId());
  const size_t keySize = keys.Size();
  TSortWriter writer(file, options, keys);
  writer.ids_ = ids;
  // Whatever the cache holds is replaced: nothing of it may be written back over the new records.
  file.DropRecords();
  std::vector<uint8_t> allKeys(total * keySize);
  for (size_t i = 0; i < total; ++i) keys.Build(records.data() + i * recordSize, allKeys.data() + i * keySize);
  std::vector<uint32_t> order(total);
  std::iota(order.begin(), order.end(), 0u);
  // Without sort fields the records keep the order given.
  if (!options.Fields.empty()) SortKeyOrder(keys, allKeys, file.LanguageId() == 0, order);
  for (uint32_t i : order) writer.Add(records.data() + size_t{i} * recordSize, allKeys.data() + size_t{i} * keySize);
  const uint32_t written = writer.Finish();
  file.FinishRewrite(written);
  if (index) index->SetRecordCount(static_cast<int32_t>(written));
  return written;
}

}  // namespace tovenmarsh::engine
