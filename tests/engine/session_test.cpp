// Sessions, directories and shared tables: directory identity and references, table opening
// rules, a recreated index file, and two sessions of one process coordinating through the lock
// bytes as two processes would (record locks, the write byte, seeing each other's changes,
// rollback and commit).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/io/file_list.h"
#include "engine/table/session.h"
#include "support/raised.h"

namespace tovenmarsh::engine {
namespace {

using namespace data_format;

// Binds the support helper that runs a callable and gives back the code of the EFenEngineError it
// raises, so tests can compare it with the kErr constants.
constexpr auto& ErrorCode = test_support::CodeRaised<EFenEngineError>;

// A definition used by every table here: a 20-byte zero-terminated Name, an Int32 Count and a memo
// blob, with one index whose only key is field number 2.
TTableDefinition People() {
  TTableDefinition d;
  FieldDesc name;
  name.Name = "Name";
  name.FieldType = fldZString;
  name.Size = 20;
  FieldDesc count;
  count.Name = "Count";
  count.FieldType = fldInt32;
  FieldDesc memo;
  memo.Name = "Memo";
  memo.FieldType = fldBlob;
  memo.SubType = fldstMemo;
  d.Data.Fields = {name, count, memo};
  IndexDesc primary;
  primary.FieldCount = 1;
  primary.FieldNumbers[0] = 2;
  d.Indexes = {primary};
  return d;
}

class SessionTest : public ::testing::Test {
 protected:
  // Each session gets 3 lock retries with a wait of 10 between them, so contended locks give up
  // quickly; the record-lock test checks that giving up takes at least 3 × 10 ms.
  void SetUp() override {
    EngineStart();
    for (TDataSession** s : {&a, &b}) {
      *s = CreateEngineSession();
      (*s)->LockRetryCount = 3;
      (*s)->LockWaitTime = 10;
      (*s)->TableLockRetries = 3;
    }
  }
  // Both sessions are freed before EngineStop, the reverse of the order in SetUp.
  void TearDown() override {
    FreeEngineSession(a);
    FreeEngineSession(b);
    EngineStop();
  }

  // What a cursor does to append a record outside a transaction: writer lock, write, unlock.
  static uint32_t Append(TDataTable& t, char letter) {
    TTableGuard guard(t);
    // The write lock spans everything from taking the record through WriteCaches; only after
    // WriteUnlock does the other session's Read see the new record.
    t.WriteLock();
    TRecord* r = t.Data().TakeFreeRecord();
    t.Data().InitRecord(*r, true);
    r->Buffer[9] = 1;
    // Byte 10 carries the letter that Read returns and Change overwrites; marking the record
    // changed is what makes WriteCaches write it.
    r->Buffer[10] = static_cast<uint8_t>(letter);
    r->Changed = true;
    // The number is copied while r is still held, since r is not used after ReleaseRecord.
    const uint32_t n = r->Number;
    t.Data().ReleaseRecord(r);
    // The record count is raised by hand here; ChangesOfOneSessionAreSeenByTheOther expects 2
    // after one append from each session.
    t.Index().IncrementRecordCount();
    t.WriteCaches(true, false, true);
    t.WriteUnlock();
    return n;
  }
  // Takes no lock and writes nothing: callers either wrap it in WriteLock and WriteCaches, or run
  // it inside a transaction, where commit or rollback decides whether the letter reaches the file.
  static void Change(TDataTable& t, uint32_t n, char letter) {
    TTableGuard guard(t);
    TRecord* r = t.Data().GetRecord(n);
    r->Buffer[10] = static_cast<uint8_t>(letter);
    r->Changed = true;
    t.Data().ReleaseRecord(r);
  }
  static char Read(TDataTable& t, uint32_t n) {
    TTableGuard guard(t);
    // Reading under the reader lock is how one session sees the letters the other session wrote
    // and unlocked.
    t.ReadLock();
    TRecord* r = t.Data().GetRecord(n);
    const char c = static_cast<char>(r->Buffer[10]);
    t.Data().ReleaseRecord(r);
    t.ReadUnlock();
    return c;
  }

  // Two separate sessions of the same process; the tests use them as two users of one directory or
  // table.
  TDataSession* a = nullptr;
  TDataSession* b = nullptr;
};

TEST_F(SessionTest, DirectoriesAreSharedByUniversalPathAndCounted) {
  TDataDirectory* m1 = a->OpenDirectory("memory", "");
  TDataDirectory* m2 = a->OpenDirectory("MEMORY", "somewhere");
  EXPECT_EQ(m1, m2);
  // The memory directory is found by name without regard to case and its path is ignored, so both
  // opens return one object with two references.
  EXPECT_EQ(m1->References, 2);
  EXPECT_EQ(m1->Name(), "memory");
  // A disk directory is matched by its path, not by its name.
  TDataDirectory* disk = a->OpenDirectory("db", "/tmp/");
  EXPECT_NE(disk, m1);
  EXPECT_EQ(a->OpenDirectory("other", " /tmp "), disk);  // trimmed, separator added
  // Each close drops one reference; the third close finds none left and is refused with
  // -kErrAccessDenied.
  EXPECT_EQ(a->CloseDirectory(m1), 0);
  EXPECT_EQ(a->CloseDirectory(m1), 0);
  EXPECT_EQ(a->CloseDirectory(m1), -kErrAccessDenied);
  EXPECT_EQ(b->CloseDirectory(disk), -kErrAccessDenied);  // not b's
}

TEST_F(SessionTest, APathSpelledAnotherWayOpensTheSameDirectory) {
  TDataDirectory* disk = a->OpenDirectory("db", "/tmp/Fen Data/");
  TDataDirectory* memory = a->OpenDirectory("MEMORY", "");
  struct TSpelling {
    const char* Name;
    const char* Path;
    bool Same;
  };
  // Case, slash direction, a trailing separator and surrounding blanks make no difference; a
  // changed, dropped or doubled character does, and so does the name " memory ", which picks the
  // memory directory.
  const TSpelling spellings[] = {
      {"", "/tmp/Fen Data/", true},      {"", "/tmp/Fen Data", true},
      {"", "/TMP/fen data/", true},      {"", "\\tmp\\Fen Data\\", true},
      {"", "  /tmp/Fen Data  ", true},   {"x", "/tmp/Fen Data\\", true},
      {"", "/tmp/Fen Data2/", false},    {"", "/tmp/Fen Dat/", false},
      {"", "/tmp/Fen  Data/", false},    {"", "/tmp/Fen_Data/", false},
      {" memory ", "/tmp/Fen Data/", false},
  };
  for (const TSpelling& s : spellings) {
    SCOPED_TRACE(std::string("'") + s.Name + "' '" + s.Path + "'");
    TDataDirectory* d = a->OpenDirectory(s.Name, s.Path);
    if (s.Same) {
      EXPECT_EQ(d, disk);
    } else {
      EXPECT_NE(d, disk);
    }
    // Every spelling is opened once and closed once, so each directory ends with only the
    // reference taken before the loop.
    EXPECT_EQ(a->CloseDirectory(d), 0);
  }
  // " memory " is the memory directory: blanks around the name do not count.
  EXPECT_EQ(memory->References, 1);
  EXPECT_EQ(disk->References, 1);
  EXPECT_EQ(a->CloseDirectory(disk), 0);
  EXPECT_EQ(a->CloseDirectory(memory), 0);
}

TEST_F(SessionTest, PrivateDirAndPasswords) {
  // The private directory starts out as the working directory, which ends with a backslash.
  EXPECT_EQ(a->GetPrivateDir(), a->WorkingDir());
  EXPECT_EQ(a->WorkingDir().back(), '\\');
  // Setting trims the blanks and appends a backslash; the empty path below leaves the setting as
  // it was.
  a->SetPrivateDir(" /var/tmp ");
  EXPECT_EQ(a->GetPrivateDir(), "/var/tmp\\");
  a->SetPrivateDir("");
  EXPECT_EQ(a->GetPrivateDir(), "/var/tmp\\");
  // Passwords are compared with case, so "Secret" and "secret" are two entries, and adding
  // "Secret" twice does not keep it alive after a single removal.
  a->AddPassword("Secret");
  a->AddPassword("secret");
  a->AddPassword("Secret");
  EXPECT_TRUE(a->HasPassword("secret"));
  a->RemovePassword("Secret");
  EXPECT_FALSE(a->HasPassword("Secret"));
  EXPECT_TRUE(a->HasPassword("secret"));
}

TEST_F(SessionTest, TableOpeningRules) {
  TDataDirectory* d = a->OpenDirectory("MEMORY", "");
  // A name made only of blanks is refused before anything is created.
  EXPECT_EQ(d->CreateTable("  ", true, false, People()), -kErrInvalidPath);
  TDataTable* t = nullptr;
  ASSERT_EQ(d->CreateTable("people", true, false, People(), &t), 0);
  EXPECT_EQ(t->Name(), "people.DAT");
  // The same table, named in another case and with its extension, is refused while the created
  // table is still open.
  EXPECT_EQ(d->CreateTable("PEOPLE.dat", true, false, People()), -kErrAccessDenied);  // in use
  TDataTable* again = nullptr;
  EXPECT_EQ(d->OpenTable("people", &again, TOpenOptions{true}), -kErrAccessDenied);  // created exclusive
  TOpenOptions share{true};
  share.ShareExclusive = true;
  // ShareExclusive lets the same session reopen the exclusively created table; it gets the same
  // object, and the reference count rises to 2.
  EXPECT_EQ(d->OpenTable("people", &again, share), 0);
  EXPECT_EQ(again, t);
  EXPECT_EQ(t->References, 2);
  EXPECT_EQ(d->CloseTable(t), 0);
  EXPECT_EQ(d->CloseTable(t), 0);
  // After two closes no table stays open, but its files remain: TableExists with true finds it
  // under another case, while with false the test expects false.
  EXPECT_EQ(d->TableCount(), 0u);
  EXPECT_TRUE(d->TableExists("People", true));
  EXPECT_FALSE(d->TableExists("People", false));
  const std::string unique = d->UniqueTableName(true);
  // The unique name is at most ten characters long and names no existing table.
  EXPECT_LE(unique.size(), 5u + 1u + 4u);
  EXPECT_FALSE(d->TableExists(unique, true));
  // A third close of the same table is refused with -kErrInvalidPath.
  EXPECT_EQ(d->CloseTable(t), -kErrInvalidPath);
  EXPECT_EQ(d->RenameTable("people", "folk", false, true), 0);
  EXPECT_TRUE(d->TableExists("folk", true));
  EXPECT_EQ(d->DeleteTable("folk", true), 0);
  EXPECT_FALSE(d->TableExists("folk", true));
}

TEST_F(SessionTest, MissingIndexFileIsMadeAnewInPhysicalOrder) {
  // The process id keeps this directory apart from other runs of the test.
  const std::string dir = testing::TempDir() + "storage_missing_idx_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  TDataDirectory* d = a->OpenDirectory("db", dir);
  TDataTable* t = nullptr;
  ASSERT_EQ(d->CreateTable("items", false, false, People(), &t), 0);
  Append(*t, 'x');
  EXPECT_EQ(d->CloseTable(t), 0);
  // Only the index file is deleted; the data file with its one record stays.
  std::filesystem::remove(dir + "/items.idx");
  ASSERT_EQ(d->OpenTable("items", &t, TOpenOptions{}), 0);
  // The reopened table reports that its index must be rebuilt and that its definitions are gone,
  // yet the fresh index verifies and record 1 can still be read.
  EXPECT_TRUE(t->IndexRebuildNeeded());
  EXPECT_TRUE(t->IndexDefinitionsLost());
  EXPECT_TRUE(t->Index().NoPrimary());  // not an empty "primary" index
  EXPECT_NO_THROW(t->Index().Verify(t->Data().Fields()));
  EXPECT_EQ(Read(*t, 1), 'x');
  EXPECT_EQ(d->CloseTable(t), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(SessionTest, BackupRenameEmptyAndTemporaryTables) {
  const std::string dir = testing::TempDir() + "storage_table_ops_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  TDataDirectory* d = a->OpenDirectory("db", dir);
  TDataTable* t = nullptr;
  ASSERT_EQ(d->CreateTable("items", false, false, People(), &t), 0);
  Append(*t, 'x');
  // Index backup and restore around a change of the index file.
  t->BackupIndex();
  EXPECT_TRUE(std::filesystem::exists(dir + "/items.ibk"));
  const int32_t count = t->Index().RecordCount();
  t->Index().SetRecordCount(99);
  t->WriteCaches(true, false, true);
  // The restore brings back the old count and removes the backup file.
  t->RestoreIndex(false, true);
  EXPECT_EQ(t->Index().RecordCount(), count);
  EXPECT_FALSE(std::filesystem::exists(dir + "/items.ibk"));
  // Emptying leaves a table that verifies and holds nothing.
  t->EmptyTable();
  // An emptied table numbers from record 1 again, its index ends at 4096, and all three files
  // still verify.
  EXPECT_EQ(t->Data().NextRecord(), 1u);
  EXPECT_EQ(t->Index().RecordCount(), 0);
  EXPECT_EQ(t->Index().EndOffset(), 4096u);
  EXPECT_NO_THROW(t->Data().VerifyHeader());
  EXPECT_NO_THROW(t->Index().Verify(t->Data().Fields()));
  EXPECT_NO_THROW(t->Blob()->Verify());
  // This record, appended after emptying, is the one the renamed copy must read back as record 1.
  Append(*t, 'y');
  EXPECT_EQ(d->CloseTable(t), 0);
  // Renaming to a backup name and back.
  EXPECT_EQ(d->RenameTable("items", "items", true, false), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/items.dbk"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/items.bbk"));
  EXPECT_FALSE(d->TableExists("items", false));
  // Giving the three backup files the table extensions turns them into a table named back, which
  // opens and holds the 'y' record.
  std::filesystem::rename(dir + "/items.dbk", dir + "/back.dat");
  std::filesystem::rename(dir + "/items.ibk", dir + "/back.idx");
  std::filesystem::rename(dir + "/items.bbk", dir + "/back.blb");
  ASSERT_EQ(d->OpenTable("back", &t, TOpenOptions{}), 0);
  EXPECT_EQ(Read(*t, 1), 'y');
  EXPECT_EQ(d->CloseTable(t), 0);
  EXPECT_EQ(d->DeleteTable("back", false), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/back.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/back.blb"));
  // An exclusive temporary table closed with "drop" discards its cached changes and its files.
  ASSERT_EQ(d->CreateTable("scratch", true, true, People(), &t), 0);
  {
    TTableGuard guard(*t);
    TRecord* r = t->Data().TakeFreeRecord();
    t->Data().InitRecord(*r, true);
    r->Changed = true;
    t->Data().ReleaseRecord(r);
  }
  // Closing with false drops the temporary table, so neither its cached record nor its files
  // survive.
  EXPECT_EQ(d->CloseTable(t, false), 0);
  EXPECT_FALSE(d->TableExists("scratch", true));
  std::filesystem::remove_all(dir);
}

class TwoSessions : public SessionTest {
 protected:
  void SetUp() override {
    // One session creates the table exclusively and closes it; then each session opens it shared
    // and gets a table object of its own, and record first already holds 'a'.
    SessionTest::SetUp();
    da = a->OpenDirectory("MEMORY", "");
    db = b->OpenDirectory("MEMORY", "");
    TDataTable* created = nullptr;
    ASSERT_EQ(da->CreateTable("shared", true, false, People(), &created), 0);
    ASSERT_EQ(da->CloseTable(created), 0);
    ASSERT_EQ(da->OpenTable("shared", &ta, TOpenOptions{true}), 0);
    ASSERT_EQ(db->OpenTable("shared", &tb, TOpenOptions{true}), 0);
    ASSERT_NE(ta, tb);
    first = Append(*ta, 'a');
  }
  void TearDown() override {
    // Only tables still open are closed, before SessionTest::TearDown frees the sessions.
    if (ta) da->CloseTable(ta);
    if (tb) db->CloseTable(tb);
    SessionTest::TearDown();
  }
  TDataDirectory* da = nullptr;
  TDataDirectory* db = nullptr;
  TDataTable* ta = nullptr;
  TDataTable* tb = nullptr;
  uint32_t first = 0;
};

TEST_F(TwoSessions, ChangesOfOneSessionAreSeenByTheOther) {
  EXPECT_EQ(Read(*tb, first), 'a');
  const uint32_t second = Append(*tb, 'b');
  // Each Append writes and unlocks before it returns, so the other session can read the record at
  // once.
  EXPECT_EQ(Read(*ta, second), 'b');
  {
    TTableGuard guard(*ta);
    ta->WriteLock();
    // A change made outside a transaction reaches the other session only through WriteCaches under
    // the write lock.
    Change(*ta, first, 'z');
    ta->WriteCaches(true, false, true);
    ta->WriteUnlock();
  }
  EXPECT_EQ(Read(*tb, first), 'z');
  // b's count includes a's append and its own, because the record count is shared through the
  // file.
  EXPECT_EQ(tb->Index().RecordCount(), 2);
}

TEST_F(TwoSessions, AHeldRecordLockGives10258AfterTheRetries) {
  // a's lock on the record succeeds; b then tries 3 times, waiting 10 between tries, before
  // raising kErrRecordInUse.
  EXPECT_FALSE(ta->LockRecord(first));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorCode([&] { tb->LockRecord(first); }), kErrRecordInUse);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 10));
  ta->UnlockRecord(first);
  EXPECT_NO_THROW(tb->LockRecord(first));
  // A record lock can be released only by the session that holds it.
  EXPECT_EQ(ErrorCode([&] { ta->UnlockRecord(first); }), kErrCannotUnlock);  // not held by a
  tb->UnlockRecord(first);
  // Record number 0 is refused with the same code as a held record.
  EXPECT_EQ(ErrorCode([&] { ta->LockRecord(0); }), kErrRecordInUse);
}

TEST_F(TwoSessions, AHeldWriteByteMakesStartTransactionFail) {
  // a's transaction holds the write byte, so b cannot start one, and after the failure b is left
  // outside any transaction.
  ta->StartTransaction();
  EXPECT_EQ(ErrorCode([&] { tb->StartTransaction(); }), kErrGeneralLock);
  EXPECT_FALSE(tb->InTransactionNow());
  // A directory transaction over a failing table raises and leaves every table outside.
  EXPECT_EQ(ErrorCode([&] { db->StartTransaction(); }), kErrGeneralLock);
  EXPECT_FALSE(db->InTransaction());
  // Writers outside the transaction wait for the byte, then give up.
  EXPECT_EQ(ErrorCode([&] { tb->WriteLock(); }), kErrGeneralLock);
  // Rolling back frees a's write byte, after which b's transaction can start.
  ta->Rollback();
  EXPECT_NO_THROW(tb->StartTransaction());
  tb->Rollback();
}

TEST_F(TwoSessions, RollbackDiscardsAndCommitPublishes) {
  da->StartTransaction();
  ASSERT_TRUE(ta->InTransactionNow());
  Change(*ta, first, 'q');
  {
    TTableGuard guard(*ta);
    TRecord* r = ta->Data().TakeFreeRecord();
    ta->Data().InitRecord(*r, true);
    r->Buffer[10] = 'n';
    r->Changed = true;
    ta->Data().ReleaseRecord(r);
  }
  ta->WriteCaches(false, false, true);  // in a transaction: nothing reaches the file
  // b still reads the old letter and still sees 2 as the next record number, so neither the change
  // nor the new record has left a.
  EXPECT_EQ(Read(*tb, first), 'a');
  EXPECT_EQ(tb->Data().NextRecord(), 2u);
  // The rollback discards both, for a as well.
  da->Rollback();
  EXPECT_EQ(Read(*ta, first), 'a');
  EXPECT_EQ(ta->Data().NextRecord(), 2u);
  da->StartTransaction();
  Change(*ta, first, 'c');
  ta->LockRecord(first);
  ta->UnlockRecord(first);  // deferred until the end of the transaction
  // The lock stays held until the commit, which releases it and publishes the change to b.
  EXPECT_TRUE(ta->HoldsRecordLock(first));
  da->Commit(true);
  EXPECT_FALSE(ta->HoldsRecordLock(first));
  EXPECT_EQ(Read(*tb, first), 'c');
}

// A table whose commit fails (another user's reader byte keeps out its writer region) fails the
// directory's commit; the tables not yet committed roll back and free their write bytes.
TEST_F(TwoSessions, AFailedCommitRollsBackTheOtherTablesAndRaises) {
  TDataTable* created = nullptr;
  ASSERT_EQ(da->CreateTable("other", true, false, People(), &created), 0);
  ASSERT_EQ(da->CloseTable(created), 0);
  TDataTable* oa = nullptr;
  TDataTable* ob = nullptr;
  ASSERT_EQ(da->OpenTable("other", &oa, TOpenOptions{true}), 0);  // listed after "shared": commits first
  ASSERT_EQ(db->OpenTable("other", &ob, TOpenOptions{true}), 0);
  da->StartTransaction();
  Change(*ta, first, 'q');
  // b's reader byte on "other" keeps a from taking that table's writer region; because "other"
  // commits first, "shared" is still uncommitted, so it rolls back and both sessions read 'a'
  // again.
  ob->ReadLock();
  EXPECT_EQ(ErrorCode([&] { da->Commit(true); }), kErrGeneralLock);
  EXPECT_FALSE(da->InTransaction());
  EXPECT_FALSE(ta->InTransactionNow());
  EXPECT_FALSE(oa->InTransactionNow());
  EXPECT_EQ(Read(*tb, first), 'a');
  EXPECT_EQ(Read(*ta, first), 'a');
  EXPECT_NO_THROW(tb->StartTransaction());  // no write byte left behind
  tb->Rollback();
  ob->ReadUnlock();
  EXPECT_EQ(da->CloseTable(oa), 0);
  EXPECT_EQ(db->CloseTable(ob), 0);
}

TEST_F(TwoSessions, ATableHoldingItsTableLockCanStillWrite) {
  // a's table lock holds its reader byte, which does not stop a's own write lock but does stop b's
  // until UnlockTable.
  ta->LockTable();
  EXPECT_NO_THROW(ta->WriteLock());  // its own reader byte does not block it
  ta->WriteUnlock();
  EXPECT_EQ(ErrorCode([&] { tb->WriteLock(); }), kErrGeneralLock);  // another user's does
  ta->UnlockTable();
  EXPECT_NO_THROW(tb->WriteLock());
  tb->WriteUnlock();
}

}  // namespace
}  // namespace tovenmarsh::engine
