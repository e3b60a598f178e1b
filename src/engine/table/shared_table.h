// One physical table opened in one database directory, shared by every cursor of that
// directory that opens it: its data, index and BLOB files, the multi-user lock protocol on the
// files' lock bytes, detection of other users' changes, and the table's transaction.
//
// Contract: every operation on the table and its files runs under the table's in-process lock
// (Mutex(), re-entrant; TTableGuard takes it). Between processes, and between sessions of one
// process, tables coordinate only through the lock bytes: a reader holds a user byte of the
// index (and BLOB) file, a writer the data file's write byte and the index (and BLOB) region, a
// transaction the data file's write byte from start to end. Changes of a transaction stay in
// the caches until Commit, which writes them under the writer lock in this order: BLOB blocks
// and header, records and data header, index pages and index header (so a reference never
// reaches the disk before what it refers to). A failed write discards the caches and rereads
// the headers, so nothing half-done is written later. Lock failures: 10249 (table, reader,
// writer, transaction lock), 10258 (record lock), 10242 (unlock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/store/blob_file.h"
#include "engine/store/data_file.h"
#include "engine/store/index_file.h"
#include "engine/store/journal.h"
#include "engine/store/shared_table_context.h"
#include "engine/base/scratch_buffer.h"
#include "engine/table/held_writes.h"
#include "engine/table/record_number_set.h"
#include "engine/table/session_settings.h"

namespace tovenmarsh::engine {

// A new table's definition.
struct TTableDefinition {
  TDataFileDefinition Data;
  // An index with an empty name first is the primary index; the others are secondary.
  std::vector<IndexDesc> Indexes;
  std::vector<uint8_t> Compression;  // per index (missing: the index's own Compression)
};

class TDataTable : public TTableFilesOwner {
 public:
  // `name` is the table name with ".DAT" forced on (a full path or relative to `folder`, the
  // path of its directory); `settings` are the directory's session's (none: the defaults).
  TDataTable(std::string folder, const TSessionSettings* settings, std::string name, bool memory);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  const std::string& Name() const { return name_; }
  bool Memory() const { return memory_; }
  std::recursive_mutex& Mutex() { return mutex_; }

  // Open options (set while closed).
  bool Exclusive = false;
  bool ReadOnly = false;
  bool Temporary = false;
  bool Sequential = false;
  int References = 0;

  bool IsOpen() const { return open_; }
  bool IndexRebuildNeeded() const { return rebuildNeeded_; }
  // The index file was missing and made anew: its definitions are lost, the table reads in
  // physical order until the indexes are defined again.
  bool IndexDefinitionsLost() const { return definitionsLost_; }
  bool InTransactionNow() const { return inTransaction_; }

  TDataFile& Data() { return *data_; }
  TIndexFile& Index() { return *index_; }
  TBlobFile* Blob() { return blob_.get(); }
  bool HasBlobs() const { return data_->BlobFieldCount() > 0; }

  // Full file names.
  std::string FileName(const std::string& extension) const;

  void Open();
  // With stepBack, the last user of a shared disk table leaves its files open, stepped back
  // (TFileList::StepBack), when they can be: SteppedBack() tells. The locks, the journal and
  // the caches are left as a close leaves them.
  void Close(bool dropTemporary = false, bool stepBack = false);
  bool SteppedBack() const { return steppedBack_; }
  // A stepped-back table back for a new user (References 1): false when its files cannot come
  // back unchanged, and the table is then closed. Both run for the table's one owner (the
  // parking lot), without the table's lock.
  bool ComeBack();
  // Closes a stepped-back table.
  void CloseSteppedBack();
  void CreateFiles(const TTableDefinition& definition);
  void DeleteFiles();
  void RenameFiles(const std::string& newName, bool backup);
  void BackupIndex();
  void RestoreIndex(bool skipRestore, bool deleteBackup);
  void EmptyTable();

  // Locks.
  // True when the check for changes (through the reader lock) found changes.
  bool LockRecord(uint32_t number);
  void UnlockRecord(uint32_t number);
  void UnlockAllRecords(bool deferredOnly);
  bool HoldsRecordLock(uint32_t number) const { return locked_.Contains(number); }
  // Inside a transaction: the lock bytes of records first..last in one lock, so that locking
  // many records of the span costs no lock of its own each. Refused (false) when another user,
  // or this one, holds a record lock in the span. Other users cannot lock any record of the
  // span until the transaction commits (an intermediate commit too) or rolls back.
  bool LockRecordSpan(uint32_t first, uint32_t last);
  void ReadLock();
  void ReadUnlock();
  void LockTable();
  void UnlockTable();
  // The writer lock is counted: it is released by the WriteUnlock matching the first WriteLock.
  void WriteLock();
  void WriteUnlock();
  bool CheckForChanges();
  // The same for a caller that holds Mutex() already (a cursor's every operation).
  bool CheckForChangesHeld();
  // Retries of the lock loops (tests shorten the waits).
  void SetLockRetries(int retries);

  // Transactions.
  void StartTransaction();
  // After a change inside a transaction: once the records the cache holds take more than the
  // budget (or the index pages five times as much), those the transaction appended beyond the
  // files' committed ends are written there and leave the caches, so that a long transaction's
  // memory stays bounded. The
  // writes are journaled as a commit's are (the journal's first sync holds the files' sizes,
  // which undo them after a crash or a rollback); readers never look beyond the committed ends,
  // which only the commit's headers move.
  void SpillAppended();
  // The bytes a transaction's cached records may take before SpillAppended writes (for every
  // table of the process; tests make it tiny).
  static void SetHeldChangesBudget(int64_t bytes);
  static int64_t HeldChangesBudget();
  static constexpr int64_t kDefaultHeldChangesBudget = int64_t{32} << 20;
  void Rollback();
  void Commit(bool end);
  // Puts the files' writes on disk; nothing for files written through.
  void Flush();
  void WriteCaches(bool trim, bool header, bool index);
  void DiscardCaches(bool trim, bool reread);

  // The cursor layer's change check for cache misses (nullptr: no check).
  void SetChangeCheck(std::function<bool()> check) { changeCheck_ = std::move(check); }

  // An index page (by offset) that the change in progress modifies, frees or takes: its old
  // content is journaled with everything else before the first write, under one sync. Pages not
  // noted are journaled when written, each with a sync of its own.
  void NotePageChange(uint32_t offset);

  // TTableFilesOwner.
  bool InTransaction() const override { return inTransaction_; }
  bool HoldsWriteLock() const override { return writerLock_ || transactionLock_; }
  bool StrictChangeDetection() const override;
  // The files are opened write-through: the session forces buffer flushes and the table keeps no
  // journal (a journaled table's commit is durable at the journal's sync).
  bool WritesThrough() const;
  bool Encrypted() const override;
  void MarkFilesWritten() override { changesWritten_ = true; }
  bool ChangedOnDisk() override;
  bool BeforeWrite(int file, TFileHandler& handler, const void* bytes, int64_t count) override;
  bool HoldsWrites() const override { return deferring_; }

  // The rollback journal (nullptr for memory and temporary tables).
  TTableJournal* Journal() { return journal_.get(); }
  // A commit that appends at least this many bytes to the BLOB file writes and syncs them before
  // its journal, instead of copying them into it. The extra sync (a device flush, about a
  // millisecond here) costs more than journaling a few blocks, but less than writing a long
  // value a second time when the device's bandwidth is what limits.
  static constexpr int64_t kAppendedUnjournaled = int64_t{64} << 10;

  bool ChangesWritten() const { return changesWritten_; }

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  void ConfigureFiles();
  void WriteEverything(bool trim, bool forceHeader);
  // Journals, with one sync, the old content of everything WriteEverything is about to
  // overwrite that it can name (the rest is journaled as it is written).
  void PrepareJournal(bool forceHeader, const std::vector<TRecord*>& changedRecords, bool sync);
  // WriteEverything's writes, in the order that keeps references valid.
  void WriteFiles(bool forceHeader, std::vector<TRecord*>& changed);
  // Flushes the files written since their last flush.
  void FlushWritten();
  void ReleaseTransactionLock();
  // Another user (a writer or a transaction, of this or another process) holds the write byte.
  bool WriteByteTaken();
  std::array<TFileHandler*, TTableJournal::kFileCount> Files();
  void CommitJournal();
  // Syncs every file and empties the journal of finished operations.
  void CheckpointJournal();
  // Syncs the files of a table that is not open.
  void SyncFilesByName();
  // Repairs the files from the journal: undoes the writes of an unfinished operation (ours, or
  // a crashed process's) and makes those of finished ones again. True when a journal was
  // applied; the headers are then read again.
  bool RollbackJournal();
  void RecoverAtOpen();
  // The files of a table with no user left: stepped back when asked and possible, else closed.
  void ReleaseFiles(bool stepBack);
  bool StepFilesBack();
  std::vector<uint16_t> OwnIndexIds() const;
  std::vector<uint16_t> OwnBlobIds() const;

  std::string folder_;
  const TSessionSettings* settings_;
  std::string name_;
  bool memory_;
  std::recursive_mutex mutex_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBlobFile> blob_;
  std::unique_ptr<TTableJournal> journal_;
  bool journalOn_ = true;  // off while the files are created
  bool open_ = false;
  bool steppedBack_ = false;
  bool openedReadOnly_ = false;
  bool rebuildNeeded_ = false;
  bool definitionsLost_ = false;
  // Set while CreateFiles writes the index and BLOB headers, before the data file tells.
  bool creatingEncrypted_ = false;
  bool inTransaction_ = false;
  bool changesWritten_ = false;
  bool changesSeen_ = false;  // by the last reader-lock check
  TRecordNumberSet locked_;
  // The span of LockRecordSpan, while held (spanFirst_ 0 otherwise).
  uint32_t spanFirst_ = 0, spanLast_ = 0;
  bool InSpan(uint32_t number) const { return spanFirst_ != 0 && number >= spanFirst_ && number <= spanLast_; }
  void ReleaseRecordSpan();
  TRecordNumberSet deferred_;
  bool readerLock_ = false;
  bool tableLock_ = false;
  bool writerLock_ = false;
  int writerDepth_ = 0;  // WriteLock calls not yet matched by WriteUnlock while writerLock_
  bool transactionLock_ = false;
  uint16_t readerIndexId_ = 0, readerBlobId_ = 0;
  uint16_t tableIndexId_ = 0, tableBlobId_ = 0;
  int lockRetries_ = 8192;
  std::function<bool()> changeCheck_;
  std::array<bool, TTableJournal::kFileCount> unflushed_{};  // written since the last flush
  // While WriteEverything writes a change that starts a journal, its writes are held here (per
  // file, by offset, later bytes over earlier ones) and reach the files after the journal.
  bool deferring_ = false;
  std::array<THeldWrites, TTableJournal::kFileCount> held_;
  // Makes the held writes after journaling them: with `complete` their new content ends the
  // journal (which the caller then commits without more writes; BLOB blocks appended beyond the
  // file's end are written and synced before it instead, when there are enough of them),
  // otherwise the journal is only synced and the operation goes on as usual.
  void WriteHeld(bool complete);
  // Held writes beyond this go out at once (the journal synced first, as without holding): a
  // large commit gains nothing from one sync fewer and would pay for the copies.
  static constexpr int64_t kMostHeld = int64_t{1} << 20;
  int64_t heldBytes_ = 0;
  // A transaction's commits keep the buffers their writes go through (the held writes, the
  // journal's, and these scratch ones of WriteHeld and PrepareJournal) until it ends: each
  // commit of a long one fills them again, and memory given back and taken anew costs a page
  // fault for every page touched.
  bool keepBuffers_ = false;
  TScratchBuffer runScratch_, nowScratch_, spanScratch_;
  void KeepBuffers(bool keep);
  void ReleaseScratch();
  // SpillAppended: the data file's next record and the index file's end at the transaction's
  // start (what lies at or beyond them is the transaction's own), and the cached bytes of
  // records and of pages at which it writes next.
  uint32_t appendedRecordsFrom_ = 0;
  uint32_t appendedPagesFrom_ = 0;
  int64_t recordsAt_ = 0;
  int64_t pagesAt_ = 0;
  int64_t RecordBytes() const;
  int64_t PageBytes() const;
  static int64_t PageBudget();
  bool spillFailed_ = false;  // a write of SpillAppended failed: the changes are lost
  std::vector<uint32_t> changedPages_;  // noted index pages (may repeat)
  size_t changedPagesSorted_ = 0;       // size after the last removal of repeats
  uint32_t noteLimit_ = 0;              // the index file's end when the noting began
  bool noteLimitSet_ = false;
};

// Finishes an interrupted renaming of a disk table's files (`base`: the old name's full path
// without extension): before its commit point the files already moved go back to the old name.
// Run before the old name's files are opened, made or renamed; waits while that rename is still
// running (in this or another process). Move failures raise.
void RecoverTableRename(const std::string& base);

// The table's in-process lock for a scope.
class TTableGuard {
 public:
  explicit TTableGuard(TDataTable& table) : lock_(table.Mutex()) {}

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace tovenmarsh::engine
