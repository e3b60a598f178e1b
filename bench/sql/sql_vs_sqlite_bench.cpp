// The same SQL statements on our engine and on SQLite over the same rows: point selects, index
// ranges, a filtered full scan, grouping, a join on an indexed key, ORDER BY without an index,
// INSERT ... SELECT and an UPDATE of a tenth of the rows. Three sides: ours, SQLite as it comes
// (rollback journal, its default synchronous and cache) and SQLite as its users run it for this
// work (WAL, synchronous=FULL, a page cache as large as our page cache's budget). Every case of
// every side runs in a fresh child process (so each reports its own peak memory), the order of
// the sides turns from run to run, and printed are the median, the range and the ratios of the
// medians. The check sum of a case covers every column of every result row (in order where
// ORDER BY fixes it) and, for a change, every column of the rows it changed, read back after
// the timing; it must agree on all sides ("MISMATCH" otherwise, exit code 1).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/start/engine_start.h"
#include "engine/table/directory.h"
#include "engine/io/page_cache.h"
#include "engine/table/session.h"
#include "sql/query_statement.h"
#include "support/child_process.h"

namespace {

using namespace tovenmarsh;

// Runs nine SQL cases against three sides (our engine, SQLite as it comes, and SQLite in WAL mode)
// and compares their times, peak memory and check sums. The executable re-runs itself with
// "--child": main first spawns one load child per side, which builds the tables in the shared
// temporary folder, and then spawns one child per side, case and run. Each child uses WithSide to
// hand a case a runner lambda, and both TOurs::Run and TSqlite::Run fold the result rows into a
// TCheck, so the sums can be compared across sides. A change case undoes itself after its
// read-back, so every later child starts from the loaded rows. The parent reads each child's last
// "result" line and prints medians, ranges and ratios.
constexpr int kPoints = 500;
constexpr int kRanges = 200;
constexpr int kUsers = 10000;

// Wall time elapsed since `since` on the steady clock, in seconds as a double; both the load and
// the case timings use it.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The check sum of a result: every value of every row as text (NULL apart from every text),
// the rows in order where the statement fixes it, else as a multiset.
class TCheck {
 public:
  // ordered only decides how EndRow combines row hashes: chained, so the order of rows counts, or
  // added, so any order gives the same sum.
  explicit TCheck(bool ordered) : ordered_(ordered) {}
  // Each byte is mixed in, then a 0 terminator, so the values "ab","c" and "a","bc" in one row
  // hash differently.
  void Value(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) Mix(static_cast<uint8_t>(text[i]));
    Mix(0);
  }
  void Value(const std::string& text) { Value(text.data(), text.size()); }
  // NULL is mixed as the byte 1 and then the terminator; empty text mixes only the terminator, so
  // the two differ.
  void Null() {
    Mix(1);
    Mix(0);
  }
  // The row hash is scrambled (xor-shift, multiply by an odd constant, xor-shift) before
  // combining. Ordered: sum*prime + h, so swapping two rows changes the sum. Unordered: wrapping
  // addition, which is commutative, so the sum is the same in any row order. Then row_ is reset
  // for the next row.
  void EndRow() {
    uint64_t h = row_ ^ (row_ >> 31);
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    sum_ = ordered_ ? sum_ * 0x100000001B3ull + h : sum_ + h;
    row_ = kOffset;
  }
  // The wrapping unsigned sum is reinterpreted as signed, so it can be printed with %lld and
  // parsed back as long long.
  int64_t Sum() const { return static_cast<int64_t>(sum_); }

 private:
  static constexpr uint64_t kOffset = 0xCBF29CE484222325ull;
  // One byte step: xor into the running row hash, then multiply, with wraparound mod 2^64.
  void Mix(uint8_t b) { row_ = (row_ ^ b) * 0x100000001B3ull; }
  bool ordered_;
  uint64_t row_ = kOffset;
  uint64_t sum_ = 0;
};

// Both sides print doubles through this one function, so equal values give equal text: 0.1 gives
// "0.1" and 1e20 gives "1e+20".
std::string FloatText(double d) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", d);
  return buffer;
}

// Row i of "t": k indexed (joins "u" on its key), g and v not indexed. Grouping sums k, whose
// sums per group fit a 32-bit INTEGER at a million rows (those of v would overflow).
int32_t KOf(int32_t i) { return static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) % kUsers); }
// Ten groups, 0 to 9; the UPDATE case changes group 3, a tenth of the rows.
int32_t GOf(int32_t i) { return i % 10; }
// The multiply is done in uint32 so it wraps instead of overflowing a signed int; v lies in
// 0..99999, so "v < 1000" keeps about 1% of the rows. Example: VOf(3) = 121509 % 100000 = 21509.
int32_t VOf(int32_t i) { return static_cast<int32_t>((static_cast<uint32_t>(i) * 40503u) % 100000u); }

class TOurs {
 public:
  // EngineStart runs before the session is created, and the destructor undoes the three steps in
  // reverse order.
  explicit TOurs(const std::string& folder) {
    engine::EngineStart();
    session_ = engine::CreateEngineSession();
    directory_ = session_->OpenDirectory("bench", folder);
  }
  ~TOurs() {
    session_->CloseDirectory(directory_);
    engine::FreeEngineSession(session_);
    engine::EngineStop();
  }

  // Runs one statement; the check sum of its rows (of a change: the rows it changed).
  int64_t Run(const std::string& text, bool ordered = false) {
    // Every call prepares a new statement against the directory; consumed is filled in by Prepare
    // and is not read here.
    sql::TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    engine::TDataCursor* result = statement.Execute();
    // A null cursor means the statement returned no rows (DDL or a change), so its count of
    // affected rows is the check, to match sqlite3_changes on the SQLite side.
    if (result == nullptr) return statement.GetRowsAffected();
    TCheck check(ordered);
    // The record buffer takes the cursor's size. value is 512 bytes and is zeroed before each
    // field, so a string is terminated and no bytes of an earlier field reach the text.
    std::vector<uint8_t> record(result->GetRecordSize());
    std::vector<uint8_t> value(512);
    const uint32_t fields = result->GetFieldCount();
    result->First();
    while (result->GetNextRecord(record.data()) == 0) {
      // Field numbers start at 1. Hidden fields are skipped so that only the selected columns
      // count, as in SQLite's column count.
      for (uint32_t f = 1; f <= fields; ++f) {
        const engine::FieldDesc& d = result->GetFieldDesc(f);
        if (d.Hidden) continue;
        std::fill(value.begin(), value.end(), 0);
        // A true return from GetFieldData is counted as NULL.
        if (result->GetFieldData(f, record.data(), value.data())) {
          check.Null();
          continue;
        }
        // Every type becomes the decimal text SQLite's branch produces, so an Int16 or Int32 of 42
        // hashes as "42", the same as SQLite's int64 42.
        switch (d.FieldType) {
          case engine::fldInt16: {
            int16_t x;
            std::memcpy(&x, value.data(), sizeof x);
            check.Value(std::to_string(x));
            break;
          }
          case engine::fldInt32: {
            int32_t x;
            std::memcpy(&x, value.data(), sizeof x);
            check.Value(std::to_string(x));
            break;
          }
          case engine::fldFloat: {
            double x;
            std::memcpy(&x, value.data(), sizeof x);
            check.Value(FloatText(x));
            break;
          }
          case engine::fldZString:
            check.Value(reinterpret_cast<const char*>(value.data()));
            break;
          // An unknown type ends the child with code 2, since its sum could never match.
          default:
            std::fprintf(stderr, "bench: no check for field type %d\n", d.FieldType);
            std::exit(2);
        }
      }
      check.EndRow();
    }
    return check.Sum();
  }

  // The same three tables and index as TSqlite::Load. t2 starts empty and is the target of the
  // INSERT ... SELECT case.
  void Load(int32_t rows) {
    Run("CREATE TABLE t (id INTEGER, k INTEGER, g INTEGER, v INTEGER, s CHAR(16), PRIMARY KEY (id))");
    Run("CREATE INDEX tk ON t (k)");
    Run("CREATE TABLE u (id INTEGER, name CHAR(16), PRIMARY KEY (id))");
    Run("CREATE TABLE t2 (id INTEGER, k INTEGER, g INTEGER, v INTEGER, s CHAR(16), PRIMARY KEY (id))");
    // Fill passes i from 1 to rows, so t's ids are 1..rows.
    Fill("t", rows, [](engine::TDataCursor& c, uint8_t* r, int32_t i) {
      const int32_t k = KOf(i), g = GOf(i), v = VOf(i);
      const std::string s = "row" + std::to_string(i);
      c.SetFieldData(1, r, &i);
      c.SetFieldData(2, r, &k);
      c.SetFieldData(3, r, &g);
      c.SetFieldData(4, r, &v);
      c.SetFieldData(5, r, s.c_str());
    });
    // i runs from 1, so id = i - 1 gives u the ids 0..kUsers-1. That is the whole range KOf
    // yields, so every k of t joins exactly one row of u.
    Fill("u", kUsers, [](engine::TDataCursor& c, uint8_t* r, int32_t i) {
      const int32_t id = i - 1;
      const std::string name = "user" + std::to_string(id);
      c.SetFieldData(1, r, &id);
      c.SetFieldData(2, r, name.c_str());
    });
  }

 private:
  // All rows go into one transaction, committed after the last insert. InitRecord resets the
  // buffer before each row, so no field carries over from the row before.
  void Fill(const char* table, int32_t rows, const std::function<void(engine::TDataCursor&, uint8_t*, int32_t)>& set) {
    engine::TDataCursor cursor(directory_);
    cursor.SetTableName(table);
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    directory_->StartTransaction();
    for (int32_t i = 1; i <= rows; ++i) {
      cursor.InitRecord(record.data());
      set(cursor, record.data(), i);
      cursor.InsertRecord(record.data(), false);
    }
    directory_->Commit(true);
    cursor.Close();
  }

  engine::TDataSession* session_ = nullptr;
  engine::TDataDirectory* directory_ = nullptr;
};

class TSqlite {
 public:
  // A failed open aborts the child. The tuned side sets WAL and synchronous=FULL, and a negative
  // cache_size, which SQLite reads as KiB, so the byte budget is divided by 1024.
  TSqlite(const std::string& file, bool tuned) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
    if (tuned) {
      Exec("PRAGMA journal_mode=WAL");
      Exec("PRAGMA synchronous=FULL");
      Exec("PRAGMA cache_size=-" + std::to_string(engine::TPageCache::kDefaultBudget / 1024));
    }
  }
  ~TSqlite() { sqlite3_close(db_); }

  // Any error prints SQLite's message and exits with 2, which the parent sees as a failed child.
  void Exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s: %s\n", error ? error : "", text.c_str());
      std::exit(2);
    }
  }

  // Each column is read by its type at run time: integers through int64 to decimal, floats through
  // FloatText, and anything else as text of an explicit length. A statement with no columns (a
  // change) returns sqlite3_changes instead, as TOurs::Run returns its count of affected rows.
  int64_t Run(const std::string& text, bool ordered = false) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s: %s\n", sqlite3_errmsg(db_), text.c_str());
      std::exit(2);
    }
    TCheck check(ordered);
    const int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: check.Null(); break;
          case SQLITE_INTEGER: check.Value(std::to_string(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: check.Value(FloatText(sqlite3_column_double(st, c))); break;
          default:
            check.Value(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                        static_cast<size_t>(sqlite3_column_bytes(st, c)));
            break;
        }
      }
      check.EndRow();
    }
    sqlite3_finalize(st);
    return columns > 0 ? check.Sum() : sqlite3_changes(db_);
  }

  // INTEGER PRIMARY KEY makes id the rowid. All inserts are inside one BEGIN/COMMIT and reuse one
  // prepared statement, reset after each row. SQLITE_TRANSIENT makes SQLite copy the text, because
  // s and name go out of scope every iteration.
  void Load(int32_t rows) {
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, v INTEGER, s CHAR(16))");
    Exec("CREATE INDEX tk ON t (k)");
    Exec("CREATE TABLE u (id INTEGER PRIMARY KEY, name CHAR(16))");
    Exec("CREATE TABLE t2 (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, v INTEGER, s CHAR(16))");
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
    for (int32_t i = 1; i <= rows; ++i) {
      const std::string s = "row" + std::to_string(i);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_int(st, 2, KOf(i));
      sqlite3_bind_int(st, 3, GOf(i));
      sqlite3_bind_int(st, 4, VOf(i));
      sqlite3_bind_text(st, 5, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db_, "INSERT INTO u VALUES (?, ?)", -1, &st, nullptr);
    for (int32_t i = 0; i < kUsers; ++i) {
      const std::string name = "user" + std::to_string(i);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

// A case: what it runs on one side (answering its check sum), whether ORDER BY fixes the order
// of its rows, and for a change the statement that reads back the rows it changed and those that
// undo it, both outside the timing.
using TRunner = std::function<int64_t(const std::string&, bool)>;
// One benchmark case; its place in the Cases vector is the number a child receives.
struct TCase {
  const char* Name;
  // Gets the side's runner and the row count, and returns the sum of the check sums of its
  // statements.
  std::function<int64_t(const TRunner&, int32_t rows)> Body;
  // Empty for a read case; this also makes the child run the body once untimed before timing.
  std::string ReadBack;
  // Run after the read-back so the next child finds the rows as loaded.
  std::vector<std::string> Reset;
};

// The order here fixes the case numbers that main passes to children as text.
std::vector<TCase> Cases() {
  return {
      {"point select by key (500)",
       [](const TRunner& run, int32_t rows) {
         int64_t sum = 0;
         for (int n = 0; n < kPoints; ++n) {
           // Ids 1 + (n*7919) % rows step widely through the table: at 100000 rows, n=1 gives 7920
           // and n=13 gives 2948.
           sum += run("SELECT v, s FROM t WHERE id = " + std::to_string(1 + (n * 7919) % rows), false);
         }
         return sum;
       },
       "",
       {}},
      {"range on index (200 x ~100 rows)",
       [](const TRunner& run, int32_t rows) {
         int64_t sum = 0;
         // There are about rows/kUsers rows per k, so width = kUsers/(rows/100) k values hold
         // about 100 rows. At 100000 rows, width = 10000/1000 = 10 values × 10 rows; at a million,
         // 1 × 100. max keeps width at least 1 above a million rows.
         const int32_t width = std::max<int32_t>(1, kUsers / (rows / 100));
         for (int n = 0; n < kRanges; ++n) {
           // from stays below kUsers - width, so from + width never passes kUsers.
           const int32_t from = (n * 37) % (kUsers - width);
           sum += run("SELECT id, v FROM t WHERE k >= " + std::to_string(from) + " AND k < " +
                          std::to_string(from + width),
                      false);
         }
         return sum;
       },
       "",
       {}},
      {"index-only range (200 x ~100 rows)",
       [](const TRunner& run, int32_t rows) {
         int64_t sum = 0;
         const int32_t width = std::max<int32_t>(1, kUsers / (rows / 100));
         for (int n = 0; n < kRanges; ++n) {
           const int32_t from = (n * 37) % (kUsers - width);
           // BETWEEN is inclusive, so width - 1 covers the same k values as the half-open range
           // above. Only k is selected.
           sum += run("SELECT k FROM t WHERE k BETWEEN " + std::to_string(from) + " AND " +
                          std::to_string(from + width - 1),
                      false);
         }
         return sum;
       },
       "",
       {}},
      {"full-scan filter (1%)",
       [](const TRunner& run, int32_t) { return run("SELECT id, s FROM t WHERE v < 1000", false); },
       "",
       {}},
      {"GROUP BY, 4 aggregates",
       [](const TRunner& run, int32_t) {
         return run("SELECT g, COUNT(*), SUM(k), MIN(v), MAX(v) FROM t GROUP BY g", false);
       },
       "",
       {}},
      {"join on indexed key",
       [](const TRunner& run, int32_t) {
         // The 500 users each match about rows/kUsers rows of t: about 5000 rows at 100000.
         return run("SELECT t.id, u.name FROM u, t WHERE u.id < 500 AND t.k = u.id", false);
       },
       "",
       {}},
      {"ORDER BY without index",
       [](const TRunner& run, int32_t) { return run("SELECT v, id FROM t ORDER BY v DESC, id", true); },
       "",
       {}},
      {"INSERT ... SELECT (all rows)",
       [](const TRunner& run, int32_t) { return run("INSERT INTO t2 SELECT id, k, g, v, s FROM t", false); },
       "SELECT id, k, g, v, s FROM t2",
       {"DELETE FROM t2"}},
      {"UPDATE 10% of rows",
       [](const TRunner& run, int32_t) { return run("UPDATE t SET v = v + 1 WHERE g = 3", false); },
       "SELECT id, k, g, v, s FROM t WHERE g = 3",
       {"UPDATE t SET v = v - 1 WHERE g = 3"}},
  };
}

// These names are the child's side argument and the keys of the result maps, and their order is
// the column order of the printed table.
const std::vector<std::string> kSides = {"ours", "sqlite-default", "sqlite-wal"};

// Takes a copy and sorts it; an even count averages the two middle values (5, 1, 3, 2 gives 2.5),
// and an empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_sql_sql_vs_sqlite [--rows N | --million] [--runs R] [--dir D] [--case TEXT]\n");
  return 2;
}

// ---------------------------------------------------------------------------------------------
// A child: loads one side, or runs one case once on one side, and prints its figures.

// Runs what with a runner of the side.
template <typename F>
void WithSide(const std::string& side, const std::string& folder, F&& what) {
  // Any other side name opens SQLite, a separate file for each SQLite side, tuned only for
  // "sqlite-wal". what gets the runner and two pointers, exactly one of them non-null, so the load
  // step can call the right Load.
  if (side == "ours") {
    TOurs ours(folder + "/ours");
    what([&](const std::string& text, bool ordered) { return ours.Run(text, ordered); }, &ours,
         static_cast<TSqlite*>(nullptr));
  } else {
    TSqlite theirs(folder + (side == "sqlite-wal" ? "/wal.db" : "/default.db"), side == "sqlite-wal");
    what([&](const std::string& text, bool ordered) { return theirs.Run(text, ordered); },
         static_cast<TOurs*>(nullptr), &theirs);
  }
}

int Child(const std::string& what, const std::string& side, const std::string& folder, int32_t rows) {
  try {
    double seconds = 0;
    int64_t check = 0;
    WithSide(side, folder, [&](const TRunner& run, TOurs* ours, TSqlite* theirs) {
      const auto start = std::chrono::steady_clock::now();
      if (what == "load") {
        if (ours != nullptr) ours->Load(rows);
        else theirs->Load(rows);
        seconds = Seconds(start);
        return;
      }
      // what holds the case number. An index out of range throws from at, which the catch below
      // does not handle.
      const TCase c = Cases().at(static_cast<size_t>(std::atoi(what.c_str())));
      // A read runs once untimed first, so that both sides are timed with their caches filled;
      // TM_SQL_BENCH_REPEAT=N runs it N times more (for a profiler that samples the child).
      if (c.ReadBack.empty()) {
        const char* repeat = std::getenv("TM_SQL_BENCH_REPEAT");
        // n counts down from N to 0, so the body runs N + 1 times untimed; without the variable it
        // is one warm-up.
        for (int n = repeat != nullptr ? std::atoi(repeat) : 0; n >= 0; --n) c.Body(run, rows);
      }
      const auto began = std::chrono::steady_clock::now();
      check = c.Body(run, rows);
      seconds = Seconds(began);
      if (!c.ReadBack.empty()) {
        // The change count is combined with the read-back sum, so both the number of changed rows
        // and their content must agree across sides.
        check = check * 1000003 + run(c.ReadBack, false);
        for (const std::string& reset : c.Reset) run(reset, false);
      }
    });
    rusage usage{};
    // ru_maxrss is reported in KiB on Linux; the parent divides by 1024 to print MiB.
    getrusage(RUSAGE_SELF, &usage);
    // Spawn parses this line: seconds, check sum, peak KiB.
    std::printf("result %.9f %lld %ld\n", seconds, static_cast<long long>(check), usage.ru_maxrss);
    return 0;
  } catch (const engine::EFenEngineError& e) {
    // Spawn takes the text after the last "failed " as the reason for the failure.
    std::printf("failed engine error %d %s\n", static_cast<int>(e.Code()), e.Names().ExtraText.c_str());
    return 1;
  }
}

// ---------------------------------------------------------------------------------------------
// The parent: runs the children in turn and prints.

struct TFigures {
  double Seconds = 0;
  int64_t Check = 0;
  long PeakKib = 0;
  std::string Failure;
};

// The argv built here (self, --child, what, side, folder, rows) is the six-argument form main
// checks for. Spawn returns false when the child did not end cleanly, printed no "result " line,
// or that line does not parse.
bool Spawn(const std::string& self, const std::vector<std::string>& args, TFigures& out) {
  std::vector<std::string> argv = {self, "--child"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  bool clean = false;
  if (!tovenmarsh::bench::RunChild(self, argv, text, clean)) return false;
  const size_t failed = text.rfind("failed ");
  if (failed != std::string::npos) out.Failure = text.substr(failed + 7);
  if (!clean) {
    if (out.Failure.empty()) out.Failure = "the child ended abnormally";
    return false;
  }
  const size_t at = text.rfind("result ");
  if (at == std::string::npos) return false;
  std::istringstream in(text.substr(at + 7));
  long long check = 0;
  in >> out.Seconds >> check >> out.PeakKib;
  out.Check = check;
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: the case number or "load", the side, the folder and the row count.
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return Child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  int32_t rows = 100000;
  int runs = 5;
  std::string dir = "/var/tmp";
  std::string only;  // run only the cases whose name holds this text
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--million") {
      rows = 1000000;
    } else if (a == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      return Usage();
    }
  }
  // At least 1000 rows keeps rows/100 nonzero for the range cases' division.
  if (rows < 1000 || runs < 1) return Usage();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string folder = dir + "/sql_bench_XXXXXX";
  // mkdtemp replaces the XXXXXX in the string in place; the SQLite sides create their own files
  // there.
  if (mkdtemp(folder.data()) == nullptr) return 2;
  std::filesystem::create_directory(folder + "/ours");

  int status = 0;
  const std::vector<TCase> cases = Cases();
  {
    std::ifstream loadavg("/proc/loadavg");
    double l1 = 0, l5 = 0, l15 = 0;
    loadavg >> l1 >> l5 >> l15;
    std::printf("SQL on our engine against SQLite %s: %d rows (u: %d), %d runs, sides alternated, folder %s\n",
                sqlite3_libversion(), rows, kUsers, runs, folder.c_str());
    std::printf("machine: %ld processors, load average %.2f %.2f %.2f at start\n", sysconf(_SC_NPROCESSORS_ONLN),
                l1, l5, l15);
    std::printf("sqlite-default: as it comes (rollback journal, its synchronous and cache); sqlite-wal: WAL,\n"
                "synchronous=FULL, cache_size=-%lld KiB (our page cache's budget)\n",
                static_cast<long long>(engine::TPageCache::kDefaultBudget / 1024));
  }
  std::printf("load (not SQL, one transaction):");
  for (const std::string& side : kSides) {
    TFigures f;
    // If a load fails, the folder is removed and the run ends with 2, because no case can run
    // without the tables.
    if (!Spawn(self, {"load", side, folder, std::to_string(rows)}, f)) {
      std::printf("\nload of %s failed: %s\n", side.c_str(), f.Failure.c_str());
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return 2;
    }
    std::printf(" %s %.3f s", side.c_str(), f.Seconds);
  }
  std::printf("\ntimes: median [min-max] over the runs, each a fresh process that ran the case once\n"
              "untimed first (reads) or timed it cold (changes); ratio: ours / SQLite of the medians;\n"
              "peak: median peak RSS of the process in MiB\n\n");
  std::printf("%-36s %-26s %-26s %-26s %-8s %-8s %s\n", "case", "ours s", "sqlite-default s", "sqlite-wal s",
              "/default", "/wal", "peak MiB ours/default/wal");
  std::fflush(stdout);
  for (size_t c = 0; c < cases.size(); ++c) {
    if (!only.empty() && std::string(cases[c].Name).find(only) == std::string::npos) continue;
    std::map<std::string, std::vector<double>> seconds, peaks;
    std::map<std::string, int64_t> checks;
    std::string failure;
    for (int r = 0; r < runs && failure.empty(); ++r) {
      std::vector<std::string> order = kSides;
      // Run r of case c starts with side (r+c) % 3, and runs 3 to 5 reverse the order. For c=0:
      // r=0 gives ours, default, wal; r=1 starts with sqlite-default; r=3 gives wal, default,
      // ours.
      std::rotate(order.begin(), order.begin() + static_cast<long>((r + c) % order.size()), order.end());
      if ((r / 3) % 2) std::reverse(order.begin(), order.end());
      for (const std::string& side : order) {
        TFigures f;
        if (!Spawn(self, {std::to_string(c), side, folder, std::to_string(rows)}, f)) {
          failure = side + ": " + f.Failure;
          break;
        }
        std::fprintf(stderr, "run %d: %s, %s %.4f s\n", r + 1, cases[c].Name, side.c_str(), f.Seconds);
        seconds[side].push_back(f.Seconds);
        peaks[side].push_back(static_cast<double>(f.PeakKib) / 1024.0);
        // A side whose check sum changes from run to run is noted and sets exit code 1, but its
        // figures are still printed.
        if (checks.count(side) != 0 && checks[side] != f.Check) {
          std::printf("  NOTE %s %s: check sum differs from an earlier run\n", cases[c].Name, side.c_str());
          status = 1;
        }
        checks[side] = f.Check;
      }
    }
    if (!failure.empty()) {
      std::printf("%-36s failed on %s\n", cases[c].Name, failure.c_str());
      status = 1;
      continue;
    }
    // Columns follow kSides. min_element and max_element are used only when no run failed, so
    // every side has runs ≥ 1 times.
    std::string cells[3];
    for (size_t k = 0; k < kSides.size(); ++k) {
      const std::vector<double>& v = seconds[kSides[k]];
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.4f [%.4f-%.4f]", Median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      cells[k] = cell;
    }
    // Ratios are ours / SQLite of the medians, so a value below 1 means our engine was faster.
    const double ours = Median(seconds["ours"]);
    const bool agree = checks["ours"] == checks["sqlite-default"] && checks["ours"] == checks["sqlite-wal"];
    std::printf("%-36s %-26s %-26s %-26s %-8.2f %-8.2f %.0f/%.0f/%.0f%s\n", cases[c].Name, cells[0].c_str(),
                cells[1].c_str(), cells[2].c_str(), ours / Median(seconds["sqlite-default"]),
                ours / Median(seconds["sqlite-wal"]), Median(peaks["ours"]), Median(peaks["sqlite-default"]),
                Median(peaks["sqlite-wal"]), agree ? "" : "  MISMATCH");
    if (!agree) {
      std::printf("  check sums: ours %lld, sqlite-default %lld, sqlite-wal %lld\n",
                  static_cast<long long>(checks["ours"]), static_cast<long long>(checks["sqlite-default"]),
                  static_cast<long long>(checks["sqlite-wal"]));
      status = 1;
    }
    std::fflush(stdout);
  }
  std::error_code ignored;
  // The folder and its databases are removed at the end whether or not the cases agreed.
  std::filesystem::remove_all(folder, ignored);
  return status;
}
