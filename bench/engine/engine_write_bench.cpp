// The write path of our engine against SQLite, side by side in one run on the same file
// system, with matched durability: bulk inserts in one transaction (plain rows, and rows with a
// 1000-byte memo) against one transaction; single-row inserts, updates of an indexed field and
// deletes outside a transaction (our shared-table flush against SQLite's synchronous=FULL), and
// single-row inserts with a 1000-byte and a 100 KB memo.
// Each figure is printed with its ratio to SQLite (ours / SQLite: below 1 is faster).
//
// Usage: bench_engine_engine_write [rows] [singles] [directory] [ours]
//   (defaults 100000, 200, /tmp; a fourth argument "ours" skips SQLite, for profiling)
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/table/session.h"
#include "engine/bench_support.h"

using namespace tovenmarsh::engine;

namespace {

using namespace tovenmarsh::engine::bench;

using Clock = std::chrono::steady_clock;

// Processor time of this process so far (shows our share when the machine is busy).
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One engine table and one SQLite table of the same shape: id primary key, name and val
// secondary indexes, and with `memo` a memo field.
struct TPair {
  TDataCursor* Cursor = nullptr;
  sqlite3* Db = nullptr;
  std::vector<uint8_t> Record;
};

// Fills a record for row i: InitRecord clears it first, so every other field starts at its initial
// value; then fields 1 to 3 get Id = i, Name = NameOf(i) and the caller's val. It never touches
// the memo field, so memo callers fill that themselves after this call.
void Fill(TDataCursor& cursor, uint8_t* record, uint32_t i, int32_t val) {
  cursor.InitRecord(record);
  const int32_t id = static_cast<int32_t>(i);
  const std::string name = NameOf(i);
  cursor.SetFieldData(1, record, &id);
  cursor.SetFieldData(2, record, name.c_str());
  cursor.SetFieldData(3, record, &val);
}

// Looks row i up by Id alone: a scratch record of the cursor's record size holds only field 1 as
// the key. On success FindKey leaves the found row in record, which the update and delete loops
// then edit or delete. A new key buffer is allocated on every call.
bool Find(TDataCursor& cursor, uint8_t* record, uint32_t i) {
  std::vector<uint8_t> key(cursor.GetRecordSize());
  cursor.InitRecord(key.data());
  const int32_t id = static_cast<int32_t>(i);
  cursor.SetFieldData(1, key.data(), &id);
  return cursor.FindKey(key.data(), false, record, 0, false, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // std::atol gives 0 for text that is not a number, so a bad argument becomes 0 rows or 0 singles
  // rather than an error.
  const uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 100000u;
  const uint32_t singles = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 200u;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  // Only a fourth argument spelled exactly "ours" skips SQLite; any other fourth argument keeps
  // it.
  const bool withSqlite = !(argc > 4 && std::strcmp(argv[4], "ours") == 0);
  std::string dir = base + "/tm_engine_write_bench_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so dir holds the real folder
  // name afterwards; on failure the program returns 1 without a message.
  if (!mkdtemp(dir.data())) return 1;
  // One tenth of the plain rows get a memo, e.g. 100000 rows give 10000 memo rows.
  const uint32_t memoRows = rows / 10;
  const std::string memo(1000, 'm');
  std::printf("rows %u, singles %u, memo rows %u, directory %s\n", rows, singles, memoRows, dir.c_str());

  EngineStart();
  TDataSession* session = CreateEngineSession();
  TDataDirectory* directory = session->OpenDirectory("bench", dir);
  sqlite3* db = nullptr;
  if (withSqlite) {
    // Opened with the default rollback journal; only synchronous is raised to FULL, so each commit
    // outside BEGIN/COMMIT is synced before it returns.
    sqlite3_open((dir + "/bench.sqlite").c_str(), &db);
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, val INTEGER)");
    Exec(db, "CREATE INDEX t_name ON t(name)");
    Exec(db, "CREATE INDEX t_val ON t(val)");
    Exec(db, "CREATE TABLE m(id INTEGER PRIMARY KEY, name TEXT, val INTEGER, memo TEXT)");
    Exec(db, "CREATE INDEX m_name ON m(name)");
    Exec(db, "CREATE INDEX m_val ON m(val)");
  }
  // Times only the step loop, not the prepare, for ids from to to inclusive; nothing runs when to
  // < from. Without SQLite it returns 0.0, which Report then receives as SQLite's time. Any step
  // that does not end in SQLITE_DONE ends the whole process.
  auto sqliteTime = [&](const char* sql, uint32_t from, uint32_t to, auto bind) {
    if (!withSqlite) return 0.0;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    const auto t0 = Clock::now();
    for (uint32_t i = from; i <= to; ++i) {
      bind(statement, i);
      if (sqlite3_step(statement) != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return Seconds(t0);
  };
  // Binds the same id, name and val (i % 10000) that Fill gets for the engine, so both tables hold
  // the same rows. SQLITE_TRANSIENT is needed because name is destroyed when the lambda returns.
  auto bindRow = [](sqlite3_stmt* s, uint32_t i) {
    const std::string name = NameOf(i);
    sqlite3_bind_int(s, 1, static_cast<int>(i));
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, static_cast<int>(i % 10000));
  };

  try {
    // Each table is created through a short-lived exclusive cursor; "memos" gets a fourth field,
    // Memo, which is why memoField below is 4.
    for (const char* name : {"bench", "memos"}) {
      TDataCursor create(directory);
      create.SetTableName(name);
      create.SetExclusive(true);
      std::vector<FieldDesc> fields = {Field("Id", fldInt32), Field("Name", fldZString, 16), Field("Val", fldInt32)};
      if (std::strcmp(name, "memos") == 0) fields.push_back(Field("Memo", fldBlob, 0, fldstMemo));
      create.CreateTable({}, false, {Index("", 1, true), Index("ByName", 2, false), Index("ByVal", 3, false)},
                         fields);
    }
    TDataCursor cursor(directory);
    cursor.SetTableName("bench");
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());

    // Bulk insert, one transaction each.
    const double cpu0 = CpuSeconds();
    // ours spans StartTransaction to the end of Commit; commit is the Commit call alone, and
    // oursCpu is the processor time of the same stretch.
    auto t0 = Clock::now();
    directory->StartTransaction();
    for (uint32_t i = 1; i <= rows; ++i) {
      Fill(cursor, record.data(), i, static_cast<int32_t>(i % 10000));
      cursor.InsertRecord(record.data(), false);
    }
    const auto c0 = Clock::now();
    directory->Commit(true);
    const double commit = Seconds(c0);
    double ours = Seconds(t0);
    const double oursCpu = CpuSeconds() - cpu0;
    double theirs = 0;
    // The SQLite time also includes BEGIN and COMMIT, so both figures cover a whole transaction;
    // sqliteTime's own result, which excludes them, is discarded.
    if (withSqlite) {
      const auto s0 = Clock::now();
      Exec(db, "BEGIN");
      sqliteTime("INSERT INTO t VALUES(?,?,?)", 1, rows, bindRow);
      Exec(db, "COMMIT");
      theirs = Seconds(s0);
    }
    Report("bulk insert, one transaction", ours, theirs);
    std::printf("  (ours: commit %.3f s, processor time %.3f s)\n", commit, oursCpu);

    // Single-row inserts, each durable on its own.
    t0 = Clock::now();
    // Ids continue after the bulk rows, so none collides with an existing key, and each insert
    // runs outside a transaction.
    for (uint32_t i = rows + 1; i <= rows + singles; ++i) {
      Fill(cursor, record.data(), i, static_cast<int32_t>(i % 10000));
      cursor.InsertRecord(record.data(), false);
    }
    ours = Seconds(t0);
    Report("single-row inserts outside a transaction", ours,
           sqliteTime("INSERT INTO t VALUES(?,?,?)", rows + 1, rows + singles, bindRow));

    // Single-row updates of an indexed field, spread over the table.
    const uint32_t step = std::max<uint32_t>(1, (rows + singles) / singles);
    t0 = Clock::now();
    for (uint32_t k = 0; k < singles; ++k) {
      const uint32_t i = 1 + k * step;
      if (!Find(cursor, record.data(), i)) {
        std::fprintf(stderr, "row %u missing\n", i);
        return 1;
      }
      // Adding 20000 moves val out of the 0 to 9999 range the bulk rows use, so every update must
      // move the row's entry in the ByVal index. SQLite's statement binds the same value.
      const int32_t val = static_cast<int32_t>(i % 10000) + 20000;
      cursor.SetFieldData(3, record.data(), &val);
      cursor.ModifyRecord(record.data(), false, true);
    }
    ours = Seconds(t0);
    Report("single-row updates of an indexed field", ours,
           sqliteTime("UPDATE t SET val=?2 WHERE id=?1", 0, singles - 1, [&](sqlite3_stmt* s, uint32_t k) {
             const uint32_t i = 1 + k * step;
             sqlite3_bind_int(s, 1, static_cast<int>(i));
             sqlite3_bind_int(s, 2, static_cast<int>(i % 10000) + 20000);
           }));

    // Single-row deletes.
    t0 = Clock::now();
    for (uint32_t k = 0; k < singles; ++k) {
      // Deletes use ids 2 + k * step, one past each updated id, so with step above 1 no deleted
      // row is one that was just updated.
      const uint32_t i = 2 + k * step;
      if (!Find(cursor, record.data(), i)) {
        std::fprintf(stderr, "row %u missing\n", i);
        return 1;
      }
      cursor.DeleteRecord(record.data(), false);
    }
    ours = Seconds(t0);
    Report("single-row deletes", ours,
           sqliteTime("DELETE FROM t WHERE id=?", 0, singles - 1, [&](sqlite3_stmt* s, uint32_t k) {
             sqlite3_bind_int(s, 1, static_cast<int>(2 + k * step));
           }));
    // The bench cursor is closed before the memos table is opened; only the memos cursor is used
    // from here on.
    cursor.Close();

    // Bulk insert of rows with a memo, one transaction each.
    TDataCursor memos(directory);
    memos.SetTableName("memos");
    memos.Open();
    std::vector<uint8_t> memoRecord(memos.GetRecordSize());
    const uint32_t memoField = 4;
    t0 = Clock::now();
    directory->StartTransaction();
    for (uint32_t i = 1; i <= memoRows; ++i) {
      Fill(memos, memoRecord.data(), i, static_cast<int32_t>(i % 10000));
      if (memos.OpenBlob(memoField, memoRecord.data(), 2) != 0 ||
          memos.WriteBlob(memoField, memoRecord.data(), 0, static_cast<uint32_t>(memo.size()),
                          reinterpret_cast<const uint8_t*>(memo.data())) != 0) {
        std::fprintf(stderr, "memo write failed\n");
        return 1;
      }
      memoRecord[memos.GetFieldDesc(memoField).Offset] = 1;
      memos.InsertRecord(memoRecord.data(), false);
      // The blobs are closed after every insert, so each row opens and writes its own memo.
      memos.CloseAllBlobs();
    }
    directory->Commit(true);
    ours = Seconds(t0);
    theirs = 0;
    if (withSqlite) {
      const auto s0 = Clock::now();
      Exec(db, "BEGIN");
      sqliteTime("INSERT INTO m VALUES(?,?,?,?)", 1, memoRows, [&](sqlite3_stmt* s, uint32_t i) {
        bindRow(s, i);
        // SQLITE_STATIC is enough because memo lives until main ends, beyond every step; the memo
        // is stored as TEXT.
        sqlite3_bind_text(s, 4, memo.data(), static_cast<int>(memo.size()), SQLITE_STATIC);
      });
      Exec(db, "COMMIT");
      theirs = Seconds(s0);
    }
    Report("bulk insert with a 1000-byte memo", ours, theirs);

    // Single-row inserts with a memo.
    const uint32_t memoSingles = std::max<uint32_t>(1, singles / 4);
    t0 = Clock::now();
    // Ids continue after the bulk memo rows, e.g. 10001 to 10050 with 10000 memo rows.
    for (uint32_t i = memoRows + 1; i <= memoRows + memoSingles; ++i) {
      Fill(memos, memoRecord.data(), i, static_cast<int32_t>(i % 10000));
      memos.OpenBlob(memoField, memoRecord.data(), 2);
      memos.WriteBlob(memoField, memoRecord.data(), 0, static_cast<uint32_t>(memo.size()),
                      reinterpret_cast<const uint8_t*>(memo.data()));
      memoRecord[memos.GetFieldDesc(memoField).Offset] = 1;
      memos.InsertRecord(memoRecord.data(), false);
      memos.CloseAllBlobs();
    }
    ours = Seconds(t0);
    Report("single-row inserts with a memo", ours,
           sqliteTime("INSERT INTO m VALUES(?,?,?,?)", memoRows + 1, memoRows + memoSingles,
                      [&](sqlite3_stmt* s, uint32_t i) {
                        bindRow(s, i);
                        sqlite3_bind_text(s, 4, memo.data(), static_cast<int>(memo.size()), SQLITE_STATIC);
                      }));

    // Single-row inserts with a 100 KB memo (an archived message's text): the BLOB blocks a
    // commit appends go to the file once, synced ahead of the journal.
    const std::string longMemo(100 * 1024, 'l');
    // The long-memo ids follow the short-memo singles, with as many rows: with 10000 memo rows and
    // 50 memo singles they are 10051 to 10100.
    const uint32_t longFirst = memoRows + memoSingles + 1, longLast = memoRows + memoSingles + memoSingles;
    t0 = Clock::now();
    for (uint32_t i = longFirst; i <= longLast; ++i) {
      Fill(memos, memoRecord.data(), i, static_cast<int32_t>(i % 10000));
      memos.OpenBlob(memoField, memoRecord.data(), 2);
      memos.WriteBlob(memoField, memoRecord.data(), 0, static_cast<uint32_t>(longMemo.size()),
                      reinterpret_cast<const uint8_t*>(longMemo.data()));
      memoRecord[memos.GetFieldDesc(memoField).Offset] = 1;
      memos.InsertRecord(memoRecord.data(), false);
      memos.CloseAllBlobs();
    }
    ours = Seconds(t0);
    Report("single-row inserts with a 100 KB memo", ours,
           sqliteTime("INSERT INTO m VALUES(?,?,?,?)", longFirst, longLast, [&](sqlite3_stmt* s, uint32_t i) {
             bindRow(s, i);
             sqlite3_bind_text(s, 4, longMemo.data(), static_cast<int>(longMemo.size()), SQLITE_STATIC);
           }));
    memos.Close();
  } catch (const EFenEngineError& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  // The folder is removed only on this path; the early returns above leave it, and the engine
  // session, open.
  if (db) sqlite3_close(db);
  session->CloseDirectory(directory);
  FreeEngineSession(session);
  EngineStop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
