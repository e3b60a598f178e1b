// Rollback journal: old bytes and sizes come back after a rollback, a torn record is ignored,
// a failed operation's eviction writes are undone, a change larger than the writes held for its
// commit keeps every write in place, and a table killed at every write, or at every file sync
// of a session that forces buffer flushes (inserts with page splits, a BLOB rewrite, a
// transaction commit; driven directly and through a shared cursor, whose changes journal
// everything in one go; long values, whose appended blocks are synced ahead of the journal
// instead of going into it; a sample of the writes under the sanitizers) reopens verified in the
// state before or after the interrupted operation, and a crash of the system that loses unsynced
// writes leaves a table the journal makes whole.
#include "engine/store/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/io/file_handler.h"
#include "engine/io/file_list.h"
#include "engine/format/key_encoding.h"
#include "engine/table/session.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "traced_child.h"

namespace tovenmarsh::engine {
namespace {

namespace fs = std::filesystem;
using testing::WaitChild;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStart();
    dir = ::testing::TempDir() + "storage_journal_" + std::to_string(getpid()) + "/";
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    EngineStop();
  }
  std::string dir;
};

TEST_F(JournalTest, RollbackRestoresOldBytesAndSizes) {
  TFileHandler a(dir + "a.dat"), b(dir + "a.idx");
  a.CreateFile();
  b.CreateFile();
  const std::string before = "0123456789";
  a.Write(before.data(), 10);
  b.Write(before.data(), 4);
  TTableJournal j(dir + "a.JNL");
  auto write = [&](TFileHandler& f, int file, int64_t at, const std::string& s) {
    f.Seek(at);
    j.BeforeWrite(file, f, static_cast<int64_t>(s.size()));
    f.Write(s.data(), static_cast<int64_t>(s.size()));
  };
  write(a, 0, 2, "abc");
  write(a, 0, 3, "XYZW");      // overlaps what is saved already
  write(a, 0, 8, "tail+more");  // beyond the old end
  write(b, 1, 0, "");           // a truncation
  EXPECT_TRUE(j.Exists());
  EXPECT_TRUE(j.Rollback({&a, &b, nullptr}));
  EXPECT_FALSE(j.Exists());
  auto content = [](TFileHandler& f) {
    std::string s(static_cast<size_t>(f.GetSize()), '\0');
    f.Seek(0);
    f.Read(s.data(), static_cast<int64_t>(s.size()));
    return s;
  };
  EXPECT_EQ(content(a), before);
  EXPECT_EQ(content(b), "0123");
  // Committing forgets the old bytes.
  write(a, 0, 0, "new");
  j.Commit({&a, &b, nullptr});
  EXPECT_FALSE(j.Exists());
  EXPECT_EQ(content(a).substr(0, 3), "new");
  EXPECT_FALSE(j.Rollback({&a, &b, nullptr}));
}

// What a change saves ahead (one sync) needs no journaling when written; a commit leaves an
// empty journal, which holds nothing to undo, for the next change.
TEST_F(JournalTest, SavedAheadNeedsNoMoreAndACommitLeavesAnEmptyJournal) {
  TFileHandler a(dir + "s.dat");
  a.CreateFile();
  const std::string before = "0123456789abcdef";
  a.Write(before.data(), static_cast<int64_t>(before.size()));
  TTableJournal j(dir + "s.JNL");
  const std::string path = platform::ResolveFilePath(dir + "s.JNL");
  {
    TFileAccess access(a);
    j.Save(0, a, 2, 6);
    j.Save(0, a, 12, 10);  // partly beyond the end: only the old bytes are kept
  }
  j.Sync();
  const auto synced = fs::file_size(path);
  auto write = [&](int64_t at, const std::string& text) {
    a.Seek(at);
    j.BeforeWrite(0, a, static_cast<int64_t>(text.size()));
    a.Write(text.data(), static_cast<int64_t>(text.size()));
  };
  write(3, "XYZ");
  write(12, "TAIL-BEYOND");
  EXPECT_EQ(fs::file_size(path), synced) << "saved ranges were journaled again";
  write(0, "h");
  EXPECT_GT(fs::file_size(path), synced);
  EXPECT_TRUE(TTableJournal(dir + "s.JNL").Exists());
  EXPECT_TRUE(j.Rollback({&a, nullptr, nullptr}));
  std::string back(static_cast<size_t>(a.GetSize()), '\0');
  a.Seek(0);
  a.Read(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, before);

  // Committed: the file stays, empty, and nothing is undone.
  TTableJournal k(dir + "s.JNL");
  write(0, "new");  // a fresh journal: the rollback deleted the last one
  j.Commit({&a, nullptr, nullptr});
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(j.Exists());
  EXPECT_FALSE(k.Rollback({&a, nullptr, nullptr}));
  a.Seek(0);
  a.Read(back.data(), 3);
  EXPECT_EQ(back.substr(0, 3), "new");
  // The next change reuses it.
  write(5, "again");
  EXPECT_TRUE(j.Exists());
  j.Commit({&a, nullptr, nullptr});
  EXPECT_FALSE(j.Exists());
  j.Remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(JournalTest, ATornLastRecordIsIgnored) {
  TFileHandler a(dir + "t.dat");
  a.CreateFile();
  a.Write("abcdef", 6);
  TTableJournal j(dir + "t.JNL");
  a.Seek(0);
  j.BeforeWrite(0, a, 2);
  a.Write("XY", 2);
  a.Seek(4);
  j.BeforeWrite(0, a, 2);  // this record will be torn: its write never happened
  const std::string path = platform::ResolveFilePath(dir + "t.JNL");
  fs::resize_file(path, fs::file_size(path) - 3);
  TTableJournal again(dir + "t.JNL");
  EXPECT_TRUE(again.Rollback({&a, nullptr, nullptr}));
  std::string s(6, '\0');
  a.Seek(0);
  a.Read(s.data(), 6);
  EXPECT_EQ(s, "abcdef");
}

// ---- a small table driven the way a cursor drives it ----

constexpr int kNameSize = 200;

TTableDefinition CrashTable() {
  TTableDefinition d;
  FieldDesc name;
  name.Name = "Name";
  name.FieldType = fldZString;
  name.Size = kNameSize;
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
  IndexDesc byName;
  byName.Name = "ByName";
  byName.FieldCount = 1;
  byName.FieldNumbers[0] = 1;
  d.Indexes = {primary, byName};
  d.Data.BlobBlockSize = 128;
  return d;
}

struct TRow {
  std::string Name;
  int32_t Count;
  std::string Memo;
  friend bool operator==(const TRow&, const TRow&) = default;
  friend void PrintTo(const TRow& r, std::ostream* os) {
    *os << r.Name << "/" << r.Count << "/" << r.Memo.size() << (r.Memo.empty() ? ' ' : r.Memo[0]);
  }
};
using TState = std::map<uint32_t, TRow>;  // by record number

class TCrashTable {
 public:
  explicit TCrashTable(TDataTable& t) : t_(t) {}

  std::vector<uint8_t> PrimaryKey(const uint8_t* rec) {
    std::vector<uint8_t> k(5, 0);
    k[0] = 1;
    EncodeIntegerKey(GetI32(rec, CountAt() + 1), k.data() + 1);
    return k;
  }
  std::vector<uint8_t> NameKey(const uint8_t* rec) {
    std::vector<uint8_t> k(t_.Index().SlotShape(1).KeySize, 0);
    k[0] = rec[9];
    std::memcpy(k.data() + 1, rec + 10, kNameSize + 1);
    EncodeIntegerKey(static_cast<int32_t>(GetU32(rec, 5)), k.data() + k.size() - 4);
    return k;
  }
  size_t CountAt() const { return 9 + kNameSize + 2; }
  size_t MemoAt() const { return CountAt() + 5; }

  void Insert(const TRow& row) {
    Write([&] {
      TRecord* r = t_.Data().TakeFreeRecord();
      t_.Data().InitRecord(*r, true);
      Fill(*r, row);
      r->Changed = true;
      TBTree(t_.Index().Store(0), TKeyOrder{}).Insert(PrimaryKey(r->Buffer.data()).data(), r->Number);
      TBTree(t_.Index().Store(1), TKeyOrder{}).Insert(NameKey(r->Buffer.data()).data(), r->Number);
      t_.Index().IncrementRecordCount();
      t_.Data().ReleaseRecord(r);
    });
  }
  void Update(uint32_t n, const TRow& row) {
    Write([&] { UpdateLocked(n, row); });
  }
  void UpdateLocked(uint32_t n, const TRow& row) {
    TRecord* r = t_.Data().GetRecord(n);
    TBTree(t_.Index().Store(0), TKeyOrder{}).Delete(PrimaryKey(r->Buffer.data()).data());
    TBTree(t_.Index().Store(1), TKeyOrder{}).Delete(NameKey(r->Buffer.data()).data());
    Fill(*r, row);
    r->Changed = true;
    TBTree(t_.Index().Store(0), TKeyOrder{}).Insert(PrimaryKey(r->Buffer.data()).data(), n);
    TBTree(t_.Index().Store(1), TKeyOrder{}).Insert(NameKey(r->Buffer.data()).data(), n);
    t_.Data().ReleaseRecord(r);
  }
  void DeleteLocked(uint32_t n) {
    TRecord* r = t_.Data().GetRecord(n);
    TBTree(t_.Index().Store(0), TKeyOrder{}).Delete(PrimaryKey(r->Buffer.data()).data());
    TBTree(t_.Index().Store(1), TKeyOrder{}).Delete(NameKey(r->Buffer.data()).data());
    t_.Blob()->WriteValue(GetU32(r->Buffer.data(), MemoAt() + 1), 0, nullptr, 0);
    t_.Data().DeleteRecord(*r);
    t_.Index().DecrementRecordCount();
    t_.Data().ReleaseRecord(r);
  }

  TState Read() {
    TTableGuard guard(t_);
    TState state;
    for (uint32_t n = 1; n < t_.Data().NextRecord(); ++n) {
      TRecord* r = t_.Data().GetRecord(n);
      if (r->Status() == data_format::kStatusLive) {
        TRow row;
        row.Name = reinterpret_cast<const char*>(r->Buffer.data() + 10);
        row.Count = GetI32(r->Buffer.data(), CountAt() + 1);
        std::vector<uint8_t> memo;
        t_.Blob()->ReadValue(GetU32(r->Buffer.data(), MemoAt() + 1), GetU32(r->Buffer.data(), MemoAt() + 5), memo);
        row.Memo.assign(memo.begin(), memo.end());
        state[n] = row;
      }
      t_.Data().ReleaseRecord(r);
    }
    return state;
  }

  template <class F>
  void Write(F&& f) {
    TTableGuard guard(t_);
    t_.WriteLock();
    try {
      f();
      t_.WriteCaches(true, true, true);
    } catch (...) {
      t_.DiscardCaches(true, true);
      t_.WriteUnlock();
      throw;
    }
    t_.WriteUnlock();
  }

 private:
  void Fill(TRecord& r, const TRow& row) {
    uint8_t* b = r.Buffer.data();
    std::memset(b + 9, 0, r.Buffer.size() - 9);
    b[9] = 1;
    std::memcpy(b + 10, row.Name.data(), std::min<size_t>(row.Name.size(), kNameSize));
    b[CountAt()] = 1;
    PutI32(b, CountAt() + 1, row.Count);
    const uint32_t old = GetU32(b, MemoAt() + 1);
    const uint32_t owner = t_.Data().NextBlobStamp();
    const uint32_t first = t_.Blob()->WriteValue(old, owner, reinterpret_cast<const uint8_t*>(row.Memo.data()),
                                                 row.Memo.size());
    b[MemoAt()] = first ? 1 : 0;
    PutU32(b, MemoAt() + 1, first);
    PutU32(b, MemoAt() + 5, owner);
  }
  TDataTable& t_;
};

std::string Memo(int i, size_t n) { return std::string(n, static_cast<char>('a' + i % 26)); }

// The operations, each atomic; `after` sees the state after each one.
void RunScript(TDataTable& t, const std::function<void()>& after) {
  TCrashTable c(t);
  for (int i = 0; i < 24; ++i) {
    c.Insert(TRow{"name" + std::to_string((i * 7) % 24), 1000 - i, Memo(i, 50 + i * 20)});
    after();
  }
  c.Update(1, TRow{"rewritten", 5000, Memo(99, 3000)});
  after();
  c.Update(1, TRow{"rewritten", 5000, Memo(98, 100)});
  after();
  t.StartTransaction();
  for (uint32_t n = 2; n <= 5; ++n) c.UpdateLocked(n, TRow{"changed" + std::to_string(n), 7000 + static_cast<int>(n), Memo(3, 700)});
  c.DeleteLocked(6);
  t.WriteCaches(false, true, true);
  t.Commit(true);
  after();
}

// Long values, whose blocks a commit appends to the BLOB file without journaling them: inserts,
// a value rewritten longer (its chain reused and lengthened) and shorter (blocks freed), freed
// blocks reused with more appended, a transaction, and small changes between.
void RunLargeScript(TDataTable& t, const std::function<void()>& after) {
  TCrashTable c(t);
  // Values up to about 110 KB fit the BLOB cache of the table's 128-byte blocks, and are held
  // for the commit; a longer one has blocks written while it is written.
  static_assert(TDataTable::kAppendedUnjournaled <= 70000);
  for (int i = 0; i < 3; ++i) {
    c.Insert(TRow{"large" + std::to_string(i), 2000 + i, Memo(i, 70000 + static_cast<size_t>(i) * 15000)});
    after();
  }
  c.Insert(TRow{"small", 10, Memo(9, 500)});
  after();
  c.Insert(TRow{"longest", 4000, Memo(34, 200000)});
  after();
  c.Update(1, TRow{"longer", 2000, Memo(30, 105000)});
  after();
  c.Update(2, TRow{"shorter", 2001, Memo(31, 300)});
  after();
  c.Insert(TRow{"reuses", 3000, Memo(32, 100000)});
  after();
  t.StartTransaction();
  c.UpdateLocked(3, TRow{"in transaction", 2002, Memo(33, 90000)});
  c.DeleteLocked(4);
  t.WriteCaches(false, true, true);
  t.Commit(true);
  after();
}

// The same kind of work through a shared cursor, as the record-set layer does it: inserts with
// page splits and BLOBs, key and BLOB changes, deletes and reuse, and a transaction. Each change
// is journaled in one go (the pages its keys touch are known before anything is written).
// With `spill`, the transaction at the end also inserts enough rows to split the index pages,
// run where a tiny budget has the transaction write what it appends as it goes.
void RunCursorScript(TDataDirectory* d, const std::function<void(TDataTable&)>& after, bool spill = false) {
  TDataCursor c(d);
  c.SetTableName("crash");
  c.Open();
  std::vector<uint8_t> b(c.GetRecordSize());
  const uint32_t memoField = 3;
  auto fill = [&](const TRow& row) {
    const std::string name = row.Name;
    c.SetFieldData(1, b.data(), name.c_str());
    c.SetFieldData(2, b.data(), &row.Count);
    ASSERT_EQ(c.OpenBlob(memoField, b.data(), 2), 0);
    ASSERT_EQ(c.TruncateBlob(memoField, b.data(), 0), 0);
    ASSERT_EQ(c.WriteBlob(memoField, b.data(), 0, static_cast<uint32_t>(row.Memo.size()),
                          reinterpret_cast<const uint8_t*>(row.Memo.data())),
              0);
    b[c.GetFieldDesc(memoField).Offset] = row.Memo.empty() ? 0 : 1;
  };
  auto insert = [&](const TRow& row) {
    c.InitRecord(b.data());
    fill(row);
    c.InsertRecord(b.data(), false);
    c.CloseAllBlobs();
  };
  auto find = [&](int32_t count) {
    std::vector<uint8_t> key(c.GetRecordSize());
    c.InitRecord(key.data());
    c.SetFieldData(2, key.data(), &count);
    return c.FindKey(key.data(), false, b.data(), 0, false, 0);
  };
  auto modify = [&](int32_t count, const TRow& row) {
    ASSERT_TRUE(find(count));
    fill(row);
    c.ModifyRecord(b.data(), false, true);
    c.CloseAllBlobs();
  };
  auto remove = [&](int32_t count) {
    ASSERT_TRUE(find(count));
    c.DeleteRecord(b.data(), false);
  };
  for (int i = 0; i < 16; ++i) {
    insert(TRow{"name" + std::to_string((i * 7) % 16), 1000 - i, Memo(i, 50 + i * 37)});
    after(*c.Table());
  }
  modify(1000, TRow{"renamed", 1000, Memo(20, 900)});
  after(*c.Table());
  modify(999, TRow{"name7", 5000, Memo(21, 10)});  // the primary key moves too
  after(*c.Table());
  remove(998);
  after(*c.Table());
  remove(990);
  after(*c.Table());
  insert(TRow{"again", 42, Memo(22, 600)});  // reuses a deleted record
  after(*c.Table());
  d->StartTransaction();
  modify(997, TRow{"in transaction", 997, Memo(23, 300)});
  insert(TRow{"new in transaction", 43, Memo(24, 100)});
  if (spill)
    for (int i = 0; i < 400; ++i) insert(TRow{"spilled" + std::to_string((i * 37) % 400), 2000 + i, Memo(i, 8)});
  remove(996);
  d->Commit(true);
  after(*c.Table());
  c.Close();
}

TDataTable* OpenCrashTable(TDataSession* session, const std::string& dir, TDataDirectory** d) {
  *d = session->OpenDirectory("crash", dir);
  TDataTable* t = nullptr;
  TOpenOptions options;
  if ((*d)->OpenTable("crash", &t, options) != 0) return nullptr;
  return t;
}

// The crash table of a folder, open in a session of its own; closed in order by Close or when
// it goes (an assertion that ends a test early leaves nothing open).
struct TOpenCrashTable {
  explicit TOpenCrashTable(const std::string& dir) : s(CreateEngineSession()) { t = OpenCrashTable(s, dir, &d); }
  ~TOpenCrashTable() { Close(); }
  TOpenCrashTable(const TOpenCrashTable&) = delete;
  TOpenCrashTable& operator=(const TOpenCrashTable&) = delete;
  void Close() {
    if (t) d->CloseTable(t);
    if (d) s->CloseDirectory(d);
    if (s) FreeEngineSession(s);
    t = nullptr;
    d = nullptr;
    s = nullptr;
  }
  TDataSession* s;
  TDataDirectory* d = nullptr;
  TDataTable* t = nullptr;
};

// Inserts a row into the crash table of a folder and answers its rows after.
TState InsertAndRead(const std::string& dir, const TRow& row) {
  TOpenCrashTable open(dir);
  EXPECT_NE(open.t, nullptr);
  if (!open.t) return {};
  TCrashTable c(*open.t);
  c.Insert(row);
  return c.Read();
}

// Opens, verifies every structure, and reads the rows; `blobTail` gets the BLOB file's bytes
// beyond the end its header counts.
TState VerifyAndRead(const std::string& dir, int64_t* blobTail = nullptr) {
  TDataSession* s = CreateEngineSession();
  TDataDirectory* d = nullptr;
  TDataTable* t = OpenCrashTable(s, dir, &d);
  EXPECT_NE(t, nullptr);
  TState state;
  if (t) {
    t->Data().VerifyHeader();
    t->Index().Verify(t->Data().Fields());
    t->Blob()->Verify();
    // Blocks beyond the counted end (appended by a commit a crash cut short) are nobody's; the
    // file is never shorter than the end.
    EXPECT_GE(t->Blob()->GetSize(), static_cast<int64_t>(t->Blob()->EndOffset()));
    if (blobTail) *blobTail = t->Blob()->GetSize() - t->Blob()->EndOffset();
    state = TCrashTable(*t).Read();
    for (uint8_t slot : {0, 1}) {
      std::vector<uint32_t> pages;
      int64_t records = 0;
      EXPECT_EQ(TBTree(t->Index().Store(slot), TKeyOrder{}).Verify(&pages, &records), "") << "slot " << int(slot);
      EXPECT_EQ(records, static_cast<int64_t>(state.size()));
    }
    EXPECT_EQ(t->Index().RecordCount(), static_cast<int32_t>(state.size()));
    EXPECT_FALSE(t->Journal()->Exists());
    d->CloseTable(t);
  }
  s->CloseDirectory(d);
  FreeEngineSession(s);
  return state;
}

void CreateBase(const std::string& dir) {
  TDataSession* s = CreateEngineSession();
  TDataDirectory* d = s->OpenDirectory("crash", dir);
  TDataTable* t = nullptr;
  ASSERT_EQ(d->CreateTable("crash", false, false, CrashTable(), &t), 0);
  ASSERT_EQ(d->CloseTable(t), 0);
  s->CloseDirectory(d);
  FreeEngineSession(s);
}

TEST_F(JournalTest, TheLastUserClosingRemovesTheJournalOfFinishedOperations) {
  CreateBase(dir);
  for (bool exclusive : {false, true}) {
    TDataSession* s = CreateEngineSession();
    TDataDirectory* d = s->OpenDirectory("crash", dir);
    TDataTable* t = nullptr;
    TOpenOptions options;
    options.Exclusive = exclusive;
    ASSERT_EQ(d->OpenTable("crash", &t, options), 0);
    TCrashTable(*t).Insert(TRow{"row", exclusive ? 2 : 1, Memo(1, 300)});
    const std::string path = platform::ResolveFilePath(t->Journal()->Path());
    // The insert stands through its journal, which holds nothing to repair.
    EXPECT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << exclusive;
    EXPECT_TRUE(t->Journal()->HasContent());
    EXPECT_FALSE(t->Journal()->Exists());
    d->CloseTable(t);
    EXPECT_FALSE(fs::exists(path)) << exclusive;
    s->CloseDirectory(d);
    FreeEngineSession(s);
  }
  EXPECT_EQ(VerifyAndRead(dir).size(), 2u);
}

TEST_F(JournalTest, AFailedOperationLeavesNothingBehind) {
  CreateBase(dir);
  TDataSession* s = CreateEngineSession();
  TDataDirectory* d = nullptr;
  TDataTable* t = OpenCrashTable(s, dir, &d);
  ASSERT_NE(t, nullptr);
  TCrashTable c(*t);
  for (int i = 0; i < 5; ++i) c.Insert(TRow{"row" + std::to_string(i), i, Memo(i, 300)});
  const TState before = c.Read();
  t->Data().SetNormalCapacity(2);  // changed records are written while the operation runs
  EXPECT_THROW(c.Write([&] {
    for (uint32_t n = 1; n <= 5; ++n) c.UpdateLocked(n, TRow{"lost", 100 + static_cast<int>(n), Memo(7, 900)});
    for (int i = 0; i < 5; ++i) {
      TRecord* r = t->Data().TakeFreeRecord();
      t->Data().InitRecord(*r, true);
      r->Changed = true;
      t->Data().ReleaseRecord(r);
    }
    RaiseEngineError(kErrTableFull, "crash.DAT");  // as a full disk or table would
  }),
               EFenEngineError);
  EXPECT_EQ(c.Read(), before);
  EXPECT_EQ(t->Data().NextRecord(), 6u);
  d->CloseTable(t);
  s->CloseDirectory(d);
  FreeEngineSession(s);
  EXPECT_EQ(VerifyAndRead(dir), before);
}

// A crash of the whole system loses the writes that were never synced: each block of a table
// file may hold its content from the last sync or a later write, and the file any size between.
// The journal, synced at every commit, makes every finished operation again: reopened after any
// such loss, the table is whole and in its last state.
TEST_F(JournalTest, WritesLostInASystemCrashAreMadeAgainFromTheJournal) {
  std::mt19937 random(7);
  auto isJournal = [](const fs::path& p) { return p.extension() == ".jnl" || p.extension() == ".JNL"; };
  auto readBytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A session that forces buffer flushes counts on the journal alike: its table files are not
  // written through, so their writes since the last checkpoint may be lost too.
  for (const std::string kind : {"table", "cursor", "table-forced", "cursor-forced", "large", "large-forced"}) {
    SCOPED_TRACE(kind);
    const bool forced = kind.find("-forced") != std::string::npos;
    const std::string work = dir + kind + "/";
    const std::string synced = dir + kind + "-synced/";
    const std::string lost = dir + kind + "-lost/";
    fs::create_directories(work);
    CreateBase(work);
    auto copyFiles = [&](const std::string& to) {
      fs::remove_all(to);
      fs::create_directories(to);
      for (const auto& e : fs::directory_iterator(work)) fs::copy_file(e.path(), to + e.path().filename().string());
    };
    auto journalSize = [&](const std::string& in) {
      for (const auto& e : fs::directory_iterator(in))
        if (isJournal(e.path())) return static_cast<int64_t>(e.file_size());
      return int64_t{0};
    };
    // After each operation, with the table still open: the files as last synced (when the
    // journal is empty every operation before is on disk), and as written.
    copyFiles(synced);
    TState expected;
    // A commit that appends long values to the BLOB file syncs them before its journal: the
    // appended bytes are on disk as last written, whatever else a crash loses.
    auto isBlob = [](const fs::path& p) { return p.extension() == ".blb" || p.extension() == ".BLB"; };
    auto blobName = [&] {
      for (const auto& e : fs::directory_iterator(work))
        if (isBlob(e.path())) return e.path().filename().string();
      return std::string();
    };
    int64_t blobSize = static_cast<int64_t>(fs::file_size(work + blobName()));
    auto after = [&](TDataTable& t) {
      expected = TCrashTable(t).Read();
      const std::string name = blobName();
      const std::string now = readBytes(work + name);
      const int64_t size = static_cast<int64_t>(now.size());
      if (journalSize(work) == 0) {
        copyFiles(synced);
      } else if (size - blobSize >= TDataTable::kAppendedUnjournaled) {
        std::string older = readBytes(synced + name);
        if (static_cast<int64_t>(older.size()) < blobSize) older.resize(static_cast<size_t>(blobSize), '\0');
        older.replace(static_cast<size_t>(blobSize), std::string::npos, now, static_cast<size_t>(blobSize));
        std::ofstream(synced + name, std::ios::binary | std::ios::trunc) << older;
      }
      blobSize = size;
      copyFiles(lost);
    };
    TDataSession* s = CreateEngineSession();
    s->ForceBufferFlush = forced;
    TDataDirectory* d = nullptr;
    if (kind.rfind("cursor", 0) == 0) {
      d = s->OpenDirectory("crash", work);
      RunCursorScript(d, after);
    } else {
      TDataTable* t = OpenCrashTable(s, work, &d);
      ASSERT_NE(t, nullptr);
      if (kind.rfind("large", 0) == 0) RunLargeScript(*t, [&] { after(*t); });
      else RunScript(*t, [&] { after(*t); });
      d->CloseTable(t);
    }
    s->CloseDirectory(d);
    FreeEngineSession(s);
    ASSERT_GT(journalSize(lost), 0) << "nothing left to make again";
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string crashed = dir + kind + "-crashed/";
      fs::remove_all(crashed);
      fs::create_directories(crashed);
      for (const auto& e : fs::directory_iterator(lost)) {
        const std::string name = e.path().filename().string();
        std::string bytes = readBytes(e.path().string());
        if (!isJournal(e.path())) {
          const std::string older = fs::exists(synced + name) ? readBytes(synced + name) : std::string();
          constexpr size_t kBlock = 512;
          std::string mixed(random() % 2 ? bytes.size() : older.size(), '\0');
          for (size_t at = 0; at < mixed.size(); at += kBlock) {
            const std::string& from = random() % 2 ? older : bytes;
            const size_t n = std::min(kBlock, mixed.size() - at);
            // A block the source holds only in part keeps that part: the synced tail of a file
            // survives its growth being lost.
            if (at < from.size()) mixed.replace(at, std::min(n, from.size() - at), from, at, std::min(n, from.size() - at));
          }
          bytes = mixed;
        }
        std::ofstream(crashed + name, std::ios::binary) << bytes;
      }
      platform::SimulateNewBoot();
      int64_t tail = -1;
      EXPECT_EQ(VerifyAndRead(crashed, &tail), expected);
      EXPECT_EQ(tail, 0) << "the repair leaves no blocks beyond the BLOB file's end";
      if (HasFailure()) return;
    }
  }
}

// A writer in another process dies in the middle of an update and leaves its journal. A table
// opened before that neither reads the half-done update nor has its own commit undone by the
// stale journal.
TEST_F(JournalTest, AWriterThatDiedIsUndoneBeforeReadsAndTransactions) {
  CreateBase(dir);
  TDataSession* s = CreateEngineSession();
  TDataDirectory* d = nullptr;
  TDataTable* t = OpenCrashTable(s, dir, &d);
  ASSERT_NE(t, nullptr);
  TCrashTable c(*t);
  for (int i = 0; i < 3; ++i) c.Insert(TRow{"row" + std::to_string(i), i, Memo(i, 300)});
  const TState before = c.Read();
  // Another process starts an update, writes part of it and dies before its headers.
  auto writerDies = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      TDataSession* cs = CreateEngineSession();
      TDataDirectory* cd = nullptr;
      TDataTable* ct = OpenCrashTable(cs, dir, &cd);
      if (!ct) _exit(2);
      TTableGuard guard(*ct);
      ct->WriteLock();
      TCrashTable(*ct).UpdateLocked(1, TRow{"half", 99, Memo(5, 900)});
      ct->Data().WriteChangedRecords();
      ct->Index().FlushPages();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(t->Journal()->Exists());
  };
  // A reader never sees the half-done update: taking the reader lock repairs the files first.
  writerDies();
  t->DiscardCaches(true, true);
  {
    TTableGuard guard(*t);
    t->ReadLock();
    EXPECT_FALSE(t->Journal()->Exists());
    TState seen;
    EXPECT_NO_THROW(seen = c.Read());
    EXPECT_EQ(seen, before);
    t->ReadUnlock();
  }
  // A transaction repairs them when it starts, not at its commit.
  writerDies();
  const TRow committed{"committed", 42, Memo(9, 200)};
  {
    TTableGuard guard(*t);
    t->StartTransaction();
    EXPECT_FALSE(t->Journal()->Exists());
    c.UpdateLocked(2, committed);
    t->WriteCaches(false, true, true);
    t->Commit(true);
  }
  TState expected = before;
  expected[2] = committed;
  EXPECT_EQ(c.Read(), expected);
  d->CloseTable(t);
  s->CloseDirectory(d);
  FreeEngineSession(s);
  EXPECT_EQ(VerifyAndRead(dir), expected);
}

// A change larger than the writes a table holds in memory for its commit (1 MiB) sends the held
// ones out when it overflows, in the middle of a file's writes: the write under way must still
// land where its caller put it. Every other row of a table changes in one transaction, so an
// overflowing record write is not the one right after the last held; the sizes put the
// overflow in the BLOB file's run or among the scattered records.
TEST_F(JournalTest, AChangeLargerThanTheHeldWritesKeepsEveryWriteInPlace) {
  for (const uint32_t rows : {4000u, 6000u, 8000u, 20000u}) {
    SCOPED_TRACE(rows);
    const std::string work = dir + std::to_string(rows) + "/";
    fs::create_directories(work);
    CreateBase(work);
    TOpenCrashTable open(work);
    ASSERT_NE(open.t, nullptr);
    TDataTable* t = open.t;
    TCrashTable c(*t);
    TState expected;
    auto transaction = [&](uint32_t first, uint32_t step, const std::function<TRow(uint32_t)>& row) {
      TTableGuard guard(*t);
      t->StartTransaction();
      for (uint32_t n = first; n <= rows; n += step) {
        expected[n] = row(n);
        if (step == 1) c.Insert(expected[n]);
        else c.UpdateLocked(n, expected[n]);
      }
      t->WriteCaches(false, true, true);
      t->Commit(true);
    };
    transaction(1, 1, [](uint32_t n) { return TRow{"row" + std::to_string(n), static_cast<int32_t>(n), Memo(1, 4)}; });
    transaction(2, 2, [&](uint32_t n) {
      return TRow{"changed" + std::to_string(n), static_cast<int32_t>(rows + n), Memo(2, 4)};
    });
    EXPECT_EQ(c.Read(), expected);
    open.Close();
    EXPECT_EQ(VerifyAndRead(work), expected);
  }
}

// A long value's appended blocks go to the BLOB file, synced, ahead of the journal, which holds
// none of them: a commit of a 100 KB value journals a few KB. A short one still journals its
// blocks, under the journal's one sync.
TEST_F(JournalTest, ALongValueIsWrittenOnceAndAShortOneOnlyThroughTheJournal) {
  CreateBase(dir);
  TOpenCrashTable open(dir);
  ASSERT_NE(open.t, nullptr);
  TDataTable* t = open.t;
  TCrashTable c(*t);
  c.Insert(TRow{"first", -1, Memo(0, 10)});  // the journal made
  const std::string path = platform::ResolveFilePath(t->Journal()->Path());
  struct TCase {
    size_t memo;
    bool journaled;  // the value's bytes went through the journal
    int64_t syncs;   // file syncs of the commit (-1: a value larger than the BLOB cache, whose
                     // blocks go out while it is written, and the files are synced at its end)
  };
  int32_t count = 0;
  for (const TCase& k : {TCase{100000, false, 2}, TCase{3000, true, 1}, TCase{70000, false, 2}, TCase{20000, true, 1},
                        TCase{200000, false, -1}}) {
    SCOPED_TRACE(k.memo);
    const int64_t journalBefore = fs::exists(path) ? static_cast<int64_t>(fs::file_size(path)) : 0;
    const int64_t syncsBefore = platform::FileOperationCount(platform::TFileFault::FileSync);
    c.Insert(TRow{"row" + std::to_string(count), count, Memo(count, k.memo)});
    ++count;
    const int64_t grown = static_cast<int64_t>(fs::file_size(path)) - journalBefore;
    EXPECT_EQ(grown >= static_cast<int64_t>(k.memo), k.journaled) << grown;
    if (k.syncs >= 0) {
      EXPECT_EQ(platform::FileOperationCount(platform::TFileFault::FileSync) - syncsBefore, k.syncs);
    }
  }
  const TState state = c.Read();
  open.Close();
  EXPECT_EQ(VerifyAndRead(dir), state);
}

// A commit of a long value that fails at any of its writes or syncs (the appended blocks, their
// sync, the journal's, the files' after it) leaves the table as before, with its appended blocks
// cut off, and a later commit appends its own.
TEST_F(JournalTest, ALongValueCommitFailingAtAnyWriteOrSyncLeavesTheTableAsBefore) {
  for (const auto kind : {platform::TFileFault::Write, platform::TFileFault::FileSync}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " skipping " + std::to_string(skip));
      const std::string work = dir + "fault/";
      fs::remove_all(work);
      fs::create_directories(work);
      CreateBase(work);
      TOpenCrashTable open(work);
      ASSERT_NE(open.t, nullptr);
      TCrashTable c(*open.t);
      c.Insert(TRow{"first", 1, Memo(1, 90000)});
      const TState before = c.Read();
      const int64_t faults = platform::InjectedFileFaults(kind);
      platform::InjectFileFault(kind, 1, skip, work);
      bool failed = false;
      try {
        c.Insert(TRow{"second", 2, Memo(2, 100000)});
      } catch (const EFenEngineError&) {
        failed = true;
      }
      platform::InjectFileFault(kind, 0);
      const bool hit = platform::InjectedFileFaults(kind) > faults;
      EXPECT_EQ(failed, hit);
      TState expected = c.Read();
      // A failure after the commit point (syncing the files to empty the journal) may leave the
      // value in place: reported failed, but never half there.
      if (failed && expected != before) {
        EXPECT_EQ(expected.size(), 2u);
      }
      open.Close();
      int64_t tail = -1;
      EXPECT_EQ(VerifyAndRead(work, &tail), expected);
      EXPECT_EQ(tail, 0) << "the failed commit's blocks are cut off";
      // The next user's long value goes after them.
      expected = InsertAndRead(work, TRow{"third", 3, Memo(3, 120000)});
      EXPECT_EQ(VerifyAndRead(work), expected);
      if (!hit || HasFailure()) break;
    }
  }
}

// The child: runs the script ($TM_STORAGE_CRASH_KIND "table" or "cursor", "-forced-fdatasync"
// with a session that forces buffer flushes) on the table in $TM_STORAGE_CRASH_DIR (under
// strace, which kills it at one of its writes or syncs).
TEST(JournalCrashChild, Run) {
  const char* dir = std::getenv("TM_STORAGE_CRASH_DIR");
  const char* kind = std::getenv("TM_STORAGE_CRASH_KIND");
  if (!dir || !kind) GTEST_SKIP() << "run by JournalTest.KilledAtAnyWrite";
  EngineStart();
  TDataSession* s = CreateEngineSession();
  s->ForceBufferFlush = std::string(kind).find("forced") != std::string::npos;
  TDataDirectory* d = nullptr;
  if (std::string(kind).rfind("cursor", 0) == 0) {
    d = s->OpenDirectory("crash", dir);
    const bool spill = std::string(kind).find("spill") != std::string::npos;
    // "-partial": a budget that keeps a few pages and records, so that each write-out leaves
    // the most recently used ones in memory and the next changes read back ones written before.
    const bool partial = std::string(kind).find("partial") != std::string::npos;
    if (spill) TDataTable::SetHeldChangesBudget(partial ? 8192 : 1);
    RunCursorScript(d, [](TDataTable&) {}, spill);
  } else {
    TDataTable* t = OpenCrashTable(s, dir, &d);
    ASSERT_NE(t, nullptr);
    if (std::string(kind).rfind("large", 0) == 0) RunLargeScript(*t, [] {});
    else RunScript(*t, [] {});
    d->CloseTable(t);
  }
  s->CloseDirectory(d);
  FreeEngineSession(s);
  EngineStop();
}

std::string crashKind = "table";  // the script the children run

// The call the children are killed at: a write, or (the "-fdatasync" scripts) a file's sync,
// where the table files of a session that forces buffer flushes are synced side by side.
std::string KillCall() { return crashKind.find("-fdatasync") != std::string::npos ? "fdatasync" : "pwrite64"; }

// Kills at the `killAt`-th call (0: none; the calls are then listed in `countFile`).
pid_t StartChild(const std::string& dir, int killAt, const std::string& countFile) {
  const testing::TTracedChild child{"JournalCrashChild.Run",
                                    {{"TM_STORAGE_CRASH_DIR", dir}, {"TM_STORAGE_CRASH_KIND", crashKind}}};
  return testing::StartTracedChild(child, KillCall(), killAt, KillCall(), countFile);
}

int RunChild(const std::string& dir, int killAt, const std::string& countFile) {
  return WaitChild(StartChild(dir, killAt, countFile));
}

// Every write is a kill point in the plain build; the sanitizer builds, several times slower
// per child, kill at a sample (every write near the end, where the transaction commits).
// TM_CRASH_SWEEP=full or =sample chooses either way.
bool SampledSweep() {
  if (const char* env = std::getenv("TM_CRASH_SWEEP")) return std::string(env) != "full";
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

class JournalCrashTest : public JournalTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(JournalCrashTest, KilledAtAnyWriteReopensInTheStateBeforeOrAfter) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  crashKind = GetParam();
  const std::string base = dir + "base/";
  fs::create_directories(base);
  CreateBase(base);
  // The states after each operation, from an uninterrupted run.
  std::vector<TState> states;
  {
    const std::string model = dir + "model/";
    fs::copy(base, model);
    TDataSession* s = CreateEngineSession();
    TDataDirectory* d = nullptr;
    TDataTable* t = OpenCrashTable(s, model, &d);
    ASSERT_NE(t, nullptr);
    states.push_back(TCrashTable(*t).Read());
    if (crashKind.rfind("cursor", 0) == 0) {
      RunCursorScript(d, [&](TDataTable& table) { states.push_back(TCrashTable(table).Read()); },
                      crashKind.find("spill") != std::string::npos);
    } else if (crashKind.rfind("large", 0) == 0) {
      RunLargeScript(*t, [&] { states.push_back(TCrashTable(*t).Read()); });
    } else {
      RunScript(*t, [&] { states.push_back(TCrashTable(*t).Read()); });
    }
    d->CloseTable(t);
    s->CloseDirectory(d);
    FreeEngineSession(s);
  }
  // How many writes an uninterrupted child makes.
  const std::string counted = dir + "counted/";
  fs::copy(base, counted);
  const std::string trace = dir + "trace.txt";
  ASSERT_EQ(RunChild(counted, 0, trace), 0);
  int writes = 0;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
      if (line.find(KillCall() + "(") != std::string::npos) ++writes;
  }
  ASSERT_GT(writes, KillCall() == "pwrite64" ? 50 : 10);
  std::printf("an uninterrupted run makes %d writes\n", writes);
  EXPECT_EQ(VerifyAndRead(counted), states.back());
  std::vector<int> killPoints;
  const int step = SampledSweep() ? std::max(1, writes / 40) : 1;
  for (int n = 1; n <= writes; n += (n > writes - 48 ? 1 : step)) killPoints.push_back(n);
  // The children mostly wait for their syncs: a few run at once, checked in order afterwards.
  constexpr size_t kParallel = 4;
  size_t lastState = 0;
  for (size_t first = 0; first < killPoints.size() && !::testing::Test::HasFailure(); first += kParallel) {
    const size_t last = std::min(killPoints.size(), first + kParallel);
    std::vector<pid_t> children;
    for (size_t i = first; i < last; ++i) {
      const std::string work = dir + "run" + std::to_string(killPoints[i]) + "/";
      fs::copy(base, work);
      children.push_back(StartChild(work, killPoints[i], ""));
    }
    std::vector<int> statuses;
    for (pid_t pid : children) statuses.push_back(WaitChild(pid));
    for (size_t i = first; i < last && !::testing::Test::HasFailure(); ++i) {
      const int n = killPoints[i];
      const int status = statuses[i - first];
      ASSERT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << n;
      const std::string work = dir + "run" + std::to_string(n) + "/";
      const TState state = VerifyAndRead(work);
      const auto it = std::find(states.begin(), states.end(), state);
      ASSERT_NE(it, states.end()) << "killed at write " << n << ": a state no operation left";
      const size_t index = static_cast<size_t>(it - states.begin());
      ASSERT_GE(index, lastState) << "killed at write " << n;
      lastState = index;
      if (crashKind.rfind("large", 0) == 0) {
        // Blocks a killed commit appended beyond the BLOB file's end are written over by the
        // next one, which journals what it overwrites there.
        const TState next = InsertAndRead(work, TRow{"after the kill", 9000, Memo(40, 150000)});
        ASSERT_EQ(VerifyAndRead(work), next) << "killed at write " << n;
      }
      fs::remove_all(work);
    }
  }
  std::printf("killed at %zu of %d writes\n", killPoints.size(), writes);
}

INSTANTIATE_TEST_SUITE_P(Scripts, JournalCrashTest,
                         ::testing::Values("table", "cursor", "table-forced-fdatasync", "cursor-forced-fdatasync", "large",
                                           "large-fdatasync", "large-forced-fdatasync", "cursor-spill",
                                           "cursor-spill-fdatasync", "cursor-spill-partial",
                                           "cursor-spill-partial-fdatasync"));

}  // namespace
}  // namespace tovenmarsh::engine

