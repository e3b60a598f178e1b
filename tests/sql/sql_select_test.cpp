// SELECT execution against SQLite: the same random tables (NULLs included) in both, a table of
// queries over joins, conditions across tables, sub-selects, DISTINCT, grouping with every
// aggregate, HAVING and ORDER BY, compared as multisets of rows (as sequences where ORDER BY
// fixes the order). Plus the statement's messages for names and clauses it cannot resolve.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/start/engine_start.h"
#include "engine/table/directory.h"
#include "engine/table/session.h"
#include "engine/table/shared_table.h"
#include "engine/cursor/spare_tables.h"
#include "engine/io/file_list.h"
#include "engine/io/page_cache.h"
#include "sql/query_statement.h"
#include "sql/support/result_text.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::sql {
namespace {

using engine::FieldDesc;

// Builds a field description from a name, an engine type and a size. The size defaults to 0 for
// the fixed-width types; string fields here pass their width (4, 6, 8 or 37).
FieldDesc Field(const char* name, uint8_t type, uint8_t size = 0) {
  FieldDesc f;
  f.Name = name;
  f.FieldType = type;
  f.Size = size;
  return f;
}

// One value as both sides print it.
class SelectTest : public ::testing::Test {
 protected:
  // Starts the engine and opens one session whose directory and private folder are both the
  // scratch folder. The session's lock retry count and wait time are set to 1, and the second
  // sessions opened later get the same settings. SQLite runs in memory, so each test starts from
  // an empty database. If the ASSERT fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    engine::EngineStart();
    session_ = engine::CreateEngineSession();
    session_->LockRetryCount = 1;
    session_->LockWaitTime = 1;
    session_->SetPrivateDir(dir_);
    directory_ = session_->OpenDirectory("", dir_);
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  }
  // Releases everything SetUp made, in reverse order: SQLite first, then the directory, the
  // session and the engine.
  void TearDown() override {
    sqlite3_close(db_);
    session_->CloseDirectory(directory_);
    engine::FreeEngineSession(session_);
    engine::EngineStop();
  }

  // Runs one or more statements on the SQLite side with no row callback. On failure the assertion
  // prints SQLite's message and then the SQL text. An ASSERT inside this void helper returns only
  // from the helper, so the calling test keeps going.
  void Sqlite(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }

  // Makes the same table on both sides. The engine gets the full definition (types, sizes,
  // indexes, language id) and the table is closed at once, so later cursors and statements open it
  // by name. SQLite gets only the column names, so its columns have no declared type and keep each
  // value as its literal wrote it. Indexes exist only on the engine side.
  void CreateTable(const std::string& name, std::vector<FieldDesc> fields,
                   std::vector<engine::IndexDesc> indexes = {}, uint16_t languageId = 0) {
    engine::TTableDefinition d;
    d.Data.LanguageId = languageId;
    d.Data.Fields = fields;
    d.Indexes = indexes;
    engine::TDataTable* t = nullptr;
    ASSERT_EQ(directory_->CreateTable(name, false, false, d, &t), 0);
    ASSERT_EQ(directory_->CloseTable(t), 0);
    std::string sql = "CREATE TABLE " + name + "(";
    // Joins the column names with ", ", e.g. "CREATE TABLE tb(id, k, v, s)".
    for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + fields[i].Name;
    Sqlite(sql + ")");
  }

  // Values as SQL literals ("NULL" for none); the engine gets them through its cursor.
  void Insert(const std::string& name, const std::vector<std::string>& values) {
    // Each call opens its own cursor, inserts one record and closes it. That is why the 3000-row
    // fill further down uses one cursor inside one transaction instead.
    engine::TDataCursor cursor(directory_);
    cursor.SetTableName(name);
    cursor.Open();
    // The record buffer is sized by the cursor and initialised before any field is set. Field
    // numbers start at 1, so values[i] goes to field i + 1.
    std::vector<uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    for (size_t i = 0; i < values.size(); ++i) {
      const FieldDesc& f = cursor.GetFieldDesc(static_cast<uint32_t>(i + 1));
      const std::string& v = values[i];
      // The text "NULL" sets the field to null by passing no data; for every other text the raw
      // value is built in the buffer below.
      if (v == "NULL") {
        cursor.SetFieldData(static_cast<uint32_t>(i + 1), record.data(), nullptr);
        continue;
      }
      // The zero-filled 260-byte buffer takes the raw bytes of one value. Strings are copied
      // without a terminator, so the zero fill ends them; the widest string field here is 37
      // characters.
      uint8_t data[260] = {};
      switch (f.FieldType) {
        // Small integers and booleans are stored as two bytes, parsed with stoi and narrowed, e.g.
        // "-3" becomes int16 -3 and "1" becomes true.
        case engine::fldInt16:
        case engine::fldBool: {
          int16_t x = static_cast<int16_t>(std::stoi(v));
          std::memcpy(data, &x, 2);
          break;
        }
        // Integers and dates are four-byte values; a date is given as its day number, as in the
        // join test's 739000.
        case engine::fldInt32:
        case engine::fldDate: {
          int32_t x = std::stoi(v);
          std::memcpy(data, &x, 4);
          break;
        }
        // Floats and timestamps are eight-byte doubles. The join test passes a timestamp as a
        // whole number built from a day count times 86400000.
        case engine::fldFloat:
        case engine::fldTimeStamp: {
          double x = std::stod(v);
          std::memcpy(data, &x, 8);
          break;
        }
        // Any other type is taken as a quoted string literal, and the first and last characters
        // are dropped, e.g. "'ab'" becomes ab. Doubled quotes inside a literal are not undone, and
        // none of the literals here has one.
        default: {
          std::string text = v.substr(1, v.size() - 2);
          std::memcpy(data, text.data(), text.size());
        }
      }
      cursor.SetFieldData(static_cast<uint32_t>(i + 1), record.data(), data);
    }
    // After the engine insert, the very same literal texts form SQLite's INSERT, so both sides
    // hold identical rows. NULL stays the SQL keyword there.
    cursor.InsertRecord(record.data(), false);
    cursor.Close();
    std::string sql = "INSERT INTO " + name + " VALUES(";
    for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + values[i];
    Sqlite(sql + ")");
  }

  // The result column names of a SELECT (hidden ones too when asked), joined by ",".
  std::string Names(const std::string& sql, bool hidden = false) {
    // Prepares and executes through a fresh statement and reads the names straight from the result
    // cursor's field descriptions, numbered from 1. An engine error is returned as text, so a
    // mismatch shows up inside the compared string.
    try {
      TQueryStatement statement(directory_);
      size_t consumed = 0;
      statement.Prepare(sql, consumed);
      engine::TDataCursor* result = statement.Execute();
      std::string names;
      for (uint32_t i = 1; i <= result->GetFieldCount(); ++i) {
        if (result->GetFieldDesc(i).Hidden && !hidden) continue;
        names += (names.empty() ? "" : ",") + result->GetFieldDesc(i).Name;
      }
      return names;
    } catch (const engine::EFenEngineError& e) {
      return "ERROR " + std::to_string(e.Code()) + ": " + e.Names().ExtraText;
    }
  }

  // The rows of our SELECT, or "ERROR code: message".
  std::vector<std::string> Ours(const std::string& sql, int32_t maxRows = -1,
                                TProgressCallback progress = nullptr, void* progressOwner = nullptr) {
    // Sets the row limit (-1 means no limit, as RowLimitProgressAndAbort shows) and the progress
    // callback before Prepare. It then executes the statement and reads every row of its result.
    std::vector<std::string> rows;
    try {
      TQueryStatement statement(directory_);
      size_t consumed = 0;
      statement.SetMaxRowCount(maxRows);
      statement.SetProgressCallback(progressOwner, progress);
      statement.Prepare(sql, consumed);
      engine::TDataCursor* result = statement.Execute();
      rows = ReadRows(result);
      // Every query run through this helper also checks that the statement's affected-row count
      // equals the number of rows read.
      EXPECT_EQ(static_cast<int32_t>(rows.size()), statement.GetRowsAffected()) << sql;
    } catch (const engine::EFenEngineError& e) {
      // An error comes back as a single row "ERROR code: text". When the error carries no extra
      // text, the table name is appended in its place.
      return {"ERROR " + std::to_string(e.Code()) + ": " + e.Names().ExtraText + (e.Names().ExtraText.empty() ? e.Names().TableName : std::string())};
    }
    return rows;
  }

  // Turns a result cursor into one text per row, in cursor order. A null cursor gives the single
  // row "no result", so a statement without a result compares unequal instead of crashing. The
  // expected rows in these tests show fields joined by "|" and NULL written as NULL, e.g.
  // "b|C|0|1".
  static std::vector<std::string> ReadRows(engine::TDataCursor* result) {
    std::vector<std::string> rows;
    {
      if (result == nullptr) return {"no result"};
      std::vector<uint8_t> record(result->GetRecordSize());
      result->First();
      while (result->GetNextRecord(record.data()) == 0) rows.push_back(ResultRowText(*result, record.data()));
    }
    return rows;
  }

  // Runs SQLite's side and renders each row in the same text form as the engine's rows, so the two
  // vectors can be compared directly. If preparing fails, the EXPECT reports the error and st
  // stays null. The loop then never steps and sqlite3_finalize on null does nothing, so an empty
  // vector comes back.
  std::vector<std::string> Theirs(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back(SqliteRowText(st));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // SQLite's result column names, joined by ",".
  std::string TheirNames(const std::string& sql) {
    // Reads the column names from the prepared statement without stepping it.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db_);
    std::string names;
    for (int i = 0; st != nullptr && i < sqlite3_column_count(st); ++i) {
      names += (names.empty() ? "" : ",") + std::string(sqlite3_column_name(st, i));
    }
    sqlite3_finalize(st);
    return names;
  }

  // scratch_ is declared before dir_ and so is built first; dir_'s initialiser reads its folder.
  // Reordering these two members would read a folder not yet made.
  test_support::TScratchFolder scratch_{"sql_select"};
  std::string dir_ = scratch_.Folder();
  // Both pointers are filled in SetUp and released in TearDown; tests use them but never free
  // them.
  engine::TDataSession* session_ = nullptr;
  engine::TDataDirectory* directory_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Two tables of random rows; NULLs in every column but the ids.
class SelectOracleTest : public SelectTest {
 protected:
  // The generator has a fixed seed, so the tables are the same on every run and a failing query
  // can be rerun on the same rows. The braced lists evaluate their elements left to right, and the
  // tables are filled in the order written (ta, tc, then tb). Moving a call or reordering a fill
  // changes every later draw. Value ranges: ta.k 0..7, ta.n -3..3, ta.f multiples of 0.25 from 0
  // to 4.75, tb.k 0..9 (so 8 and 9 meet no ta row), and v -10..39.
  void SetUp() override {
    SelectTest::SetUp();
    CreateTable("ta", {Field("id", engine::fldInt32), Field("k", engine::fldInt32), Field("n", engine::fldInt16),
                       Field("s", engine::fldZString, 6), Field("f", engine::fldFloat), Field("g", engine::fldBool)});
    CreateTable("tb", {Field("id", engine::fldInt32), Field("k", engine::fldInt32), Field("v", engine::fldInt32),
                       Field("s", engine::fldZString, 6)});
    std::mt19937 random(20261211);
    // pick(n) gives 0..n-1 by taking the generator's output modulo n.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // maybe turns one value in six into NULL. The id columns never go through it, so ids are
    // 1..40, 1..12 and 1..25 with no NULLs.
    auto maybe = [&](std::string v) { return pick(6) == 0 ? std::string("NULL") : v; };
    // Words differ in case and length, so string order, MIN/MAX and grouping meet 'ab' beside 'Ab'
    // and prefixes such as 'ab' and 'abc'.
    const char* const words[] = {"'ab'", "'b'", "'Ab'", "'abc'", "'zz'", "'c'"};
    for (int i = 1; i <= 40; ++i) {
      Insert("ta", {std::to_string(i), maybe(std::to_string(pick(8))), maybe(std::to_string(pick(7) - 3)),
                    maybe(words[pick(6)]), maybe(FormatDouble(pick(20) / 4.0)), maybe(std::to_string(pick(2)))});
    }
    CreateTable("tc", {Field("id", engine::fldInt32), Field("v", engine::fldInt32), Field("w", engine::fldZString, 4)});
    for (int i = 1; i <= 12; ++i) {
      Insert("tc", {std::to_string(i), maybe(std::to_string(pick(50) - 10)), maybe(words[pick(6)])});
    }
    for (int i = 1; i <= 25; ++i) {
      Insert("tb", {std::to_string(i), maybe(std::to_string(pick(10))), maybe(std::to_string(pick(50) - 10)),
                    maybe(words[pick(6)])});
    }
  }

  // Runs the engine's text and SQLite's text, which may differ so that both ask the same question.
  // Unordered cases sort both sides, so rows are compared as multisets. On a mismatch the two
  // sorted copies are diffed with set_difference, which keeps counts: if ours has a row twice and
  // SQLite once, the extra copy shows under "only ours". When only the order differs, both lists
  // are empty but the failure is still reported.
  void Compare(const std::string& ours, const std::string& theirs, bool ordered) {
    std::vector<std::string> a = Ours(ours);
    std::vector<std::string> b = Theirs(theirs);
    if (!ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    if (a != b) {
      std::vector<std::string> onlyOurs, onlyTheirs;
      std::vector<std::string> sa = a, sb = b;
      std::sort(sa.begin(), sa.end());
      std::sort(sb.begin(), sb.end());
      std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(onlyOurs));
      std::set_difference(sb.begin(), sb.end(), sa.begin(), sa.end(), std::back_inserter(onlyTheirs));
      ADD_FAILURE() << ours << "\n only ours: " << ::testing::PrintToString(onlyOurs)
                    << "\n only SQLite's: " << ::testing::PrintToString(onlyTheirs);
    }
  }
};

// One query for both sides. Ordered cases compare the rows as sequences, so the order both sides
// produce must match.
struct TOracleCase {
  const char* Ours;
  const char* Theirs;  // nullptr: the same text
  bool Ordered;
};

// The engine compares with "=" and "<>" treating NULL as a value (two NULLs are equal): SQLite's
// side writes IS and IS NOT where a NULL can meet a NULL, and an IN sub-select (an "=" with
// each of its rows) as EXISTS over IS.
const TOracleCase kCases[] = {
    {"SELECT id, k, n, s FROM ta", nullptr, false},
    {"SELECT * FROM ta WHERE k > 3 AND n < 1", nullptr, false},
    {"SELECT id FROM ta WHERE NOT (k > 3 OR n < 0)", "SELECT id FROM ta WHERE NOT (coalesce(k > 3, 0) OR coalesce(n < 0, 0))", false},
    {"SELECT ta.id, tb.id FROM ta, tb WHERE ta.k = tb.k", "SELECT ta.id, tb.id FROM ta, tb WHERE ta.k IS tb.k", false},
    {"SELECT ta.id, tb.id FROM ta JOIN tb ON ta.k = tb.k AND tb.v > 5",
     "SELECT ta.id, tb.id FROM ta JOIN tb ON ta.k IS tb.k AND tb.v > 5", false},
    {"SELECT ta.id, tb.id, tb.v FROM ta LEFT OUTER JOIN tb ON ta.k = tb.k AND tb.v > 5",
     "SELECT ta.id, tb.id, tb.v FROM ta LEFT OUTER JOIN tb ON ta.k IS tb.k AND tb.v > 5", false},
    {"SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k = tb.k AND ta.n > 0",
     "SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k IS tb.k AND ta.n > 0", false},
    {"SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k = tb.k WHERE tb.id IS NULL",
     "SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k IS tb.k WHERE tb.id IS NULL", false},
    {"SELECT ta.id, tb.id FROM tb RIGHT OUTER JOIN ta ON ta.k = tb.k AND tb.v < 20",
     "SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k IS tb.k AND tb.v < 20", false},
    {"SELECT ta.id, tb.id FROM ta, tb WHERE NOT (ta.n = 1 OR tb.v > 10) AND ta.k = tb.k",
     "SELECT ta.id, tb.id FROM ta, tb WHERE NOT (ta.n IS 1 OR coalesce(tb.v > 10, 0)) AND ta.k IS tb.k", false},
    {"SELECT ta.id, tb.id FROM ta, tb WHERE ta.k = tb.k AND (ta.n > 1 OR tb.v < 0)",
     "SELECT ta.id, tb.id FROM ta, tb WHERE ta.k IS tb.k AND (coalesce(ta.n > 1, 0) OR coalesce(tb.v < 0, 0))", false},
    {"SELECT ta.id, tb.id FROM ta, tb WHERE tb.v > ta.k * 3 AND ta.id < 10", nullptr, false},
    {"SELECT ta.id, tb.id FROM ta, tb WHERE tb.k = ta.f AND ta.id < 30", "SELECT ta.id, tb.id FROM ta, tb WHERE tb.k IS ta.f AND ta.id < 30", false},
    {"SELECT id FROM ta WHERE k IN (SELECT k FROM tb WHERE v > 10)",
     "SELECT id FROM ta WHERE EXISTS (SELECT 1 FROM tb WHERE tb.v > 10 AND tb.k IS ta.k)", false},
    {"SELECT id FROM ta WHERE k NOT IN (SELECT k FROM tb)",
     "SELECT id FROM ta WHERE NOT EXISTS (SELECT 1 FROM tb WHERE tb.k IS ta.k)", false},
    {"SELECT DISTINCT k FROM ta", nullptr, false},
    {"SELECT DISTINCT s, g FROM ta", nullptr, false},
    {"SELECT k, COUNT(*), COUNT(n), SUM(n), MIN(n), MAX(n) FROM ta GROUP BY k", nullptr, false},
    {"SELECT k, AVG(f), SUM(f), MIN(s), MAX(s) FROM ta GROUP BY k",
     "SELECT k, AVG(f), SUM(f), MIN(s), MAX(s) FROM ta GROUP BY k", false},
    {"SELECT g, COUNT(*), MIN(g), MAX(g) FROM ta GROUP BY g", nullptr, false},
    {"SELECT DISTINCT k, COUNT(*) FROM ta GROUP BY k", nullptr, false},
    {"SELECT k, SUM(n) FROM ta GROUP BY k HAVING SUM(n) > 0", nullptr, false},
    {"SELECT k, COUNT(n) FROM ta GROUP BY k HAVING COUNT(n) >= 5", nullptr, false},
    {"SELECT k, MIN(s), MAX(f) FROM ta GROUP BY k HAVING MAX(f) > 3 AND k > 1",
     "SELECT k, MIN(s), MAX(f) FROM ta GROUP BY k HAVING coalesce(MAX(f) > 3, 0) AND k > 1", false},
    {"SELECT COUNT(*), COUNT(k), SUM(k), AVG(k), MIN(s), MAX(f) FROM ta", nullptr, false},
    {"SELECT COUNT(*), COUNT(k), SUM(k), AVG(k), MIN(k) FROM ta WHERE id > 1000", nullptr, false},
    {"SELECT COUNT(*) FROM ta", nullptr, false},
    {"SELECT COUNT(*) FROM ta WHERE k > 2", nullptr, false},
    {"SELECT id, k FROM ta ORDER BY k DESC, id", "SELECT id, k FROM ta ORDER BY k IS NULL, k DESC, id", true},
    {"SELECT tb.k, COUNT(*), SUM(ta.n) FROM ta, tb WHERE ta.k = tb.k GROUP BY tb.k ORDER BY 1",
     "SELECT tb.k, COUNT(*), SUM(ta.n) FROM ta, tb WHERE ta.k IS tb.k GROUP BY tb.k ORDER BY 1", true},
    {"SELECT id, k + n FROM ta WHERE k + n > 4", nullptr, false},
    {"SELECT ta.id, tb.id, tc.id FROM ta, tb, tc WHERE ta.k = tb.k AND tb.v = tc.v",
     "SELECT ta.id, tb.id, tc.id FROM ta, tb, tc WHERE ta.k IS tb.k AND tb.v IS tc.v", false},
    {"SELECT ta.id, tb.id, tc.id FROM ta, tb, tc WHERE ta.k = tb.k AND tc.w = ta.s AND tc.v > tb.v",
     "SELECT ta.id, tb.id, tc.id FROM ta, tb, tc WHERE ta.k IS tb.k AND tc.w IS ta.s AND tc.v > tb.v", false},
    {"SELECT ta.id, tb.id, tc.id FROM ta LEFT JOIN tb ON ta.k = tb.k LEFT JOIN tc ON tc.v = tb.v",
     "SELECT ta.id, tb.id, tc.id FROM ta LEFT JOIN tb ON ta.k IS tb.k LEFT JOIN tc ON tc.v IS tb.v", false},
    {"SELECT ta.id, tc.id FROM ta LEFT JOIN tc ON tc.w = ta.s AND tc.v < ta.k * 4 WHERE ta.id < 20",
     "SELECT ta.id, tc.id FROM ta LEFT JOIN tc ON tc.w IS ta.s AND tc.v < ta.k * 4 WHERE ta.id < 20", false},
    {"SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k = tb.k WHERE tb.v > 5 OR ta.n = 2",
     "SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k IS tb.k WHERE coalesce(tb.v > 5, 0) OR ta.n IS 2", false},
    {"SELECT ta.k, COUNT(tb.id), COUNT(*) FROM ta LEFT JOIN tb ON ta.k = tb.k AND tb.v > 0 GROUP BY ta.k",
     "SELECT ta.k, COUNT(tb.id), COUNT(*) FROM ta LEFT JOIN tb ON ta.k IS tb.k AND tb.v > 0 GROUP BY ta.k", false},
    {"SELECT tc.id FROM tc WHERE tc.v IN (SELECT v FROM tb WHERE s = 'b') OR tc.w = 'c'",
     "SELECT tc.id FROM tc WHERE EXISTS (SELECT 1 FROM tb WHERE tb.s = 'b' AND tb.v IS tc.v) OR tc.w IS 'c'", false},
    {"SELECT id, s FROM ta WHERE s IS NOT NULL ORDER BY s DESC, id", nullptr, true},
    {"SELECT id FROM ta WHERE k IN (SELECT k FROM tb WHERE v IN (SELECT v FROM tc WHERE w <> 'c'))",
     "SELECT id FROM ta WHERE EXISTS (SELECT 1 FROM tb WHERE tb.k IS ta.k AND "
     "EXISTS (SELECT 1 FROM tc WHERE tc.w IS NOT 'c' AND tc.v IS tb.v))", false},
    {"SELECT id, s FROM ta WHERE s IS NOT NULL ORDER BY s, id DESC", nullptr, true},
    {"SELECT DISTINCT s FROM ta WHERE s IS NOT NULL ORDER BY s NOCASE",
     "SELECT DISTINCT s FROM ta WHERE s IS NOT NULL ORDER BY lower(s), s", false},
    {"SELECT ta.s, SUM(tb.v), MAX(tb.v) FROM ta, tb WHERE ta.k = tb.k GROUP BY ta.s HAVING MAX(tb.v) > 20 ORDER BY 2 DESC",
     "SELECT ta.s, SUM(tb.v), MAX(tb.v) FROM ta, tb WHERE ta.k IS tb.k GROUP BY ta.s HAVING MAX(tb.v) > 20 ORDER BY 2 DESC",
     false},
};

// A null Theirs reuses our text. Rewritten texts ask the same question in SQLite's terms: IS and
// IS NOT where NULL meets NULL, and coalesce(..., 0) to turn an unknown comparison into false so
// NOT gives true as it does here. A RIGHT JOIN becomes a LEFT JOIN with the tables swapped. "k IS
// NULL" is placed before "k DESC" to put NULLs last as the engine does, and NOCASE becomes
// lower(s).
TEST_F(SelectOracleTest, ResultsMatchSqlite) {
  for (const TOracleCase& c : kCases) Compare(c.Ours, c.Theirs != nullptr ? c.Theirs : c.Ours, c.Ordered);
}


// Random conditions over two tables, AND, OR and NOT mixed, in WHERE and in an outer join's ON:
// however they are split into filters, links and per-row tests, the rows must be SQLite's.
TEST_F(SelectOracleTest, RandomConditionsAcrossTablesMatchSqlite) {
  // Each atom in our form and in SQLite's, made two-valued so that NOT composes alike.
  const std::pair<const char*, const char*> atoms[] = {
      {"ta.k = tb.k", "ta.k IS tb.k"},
      {"ta.n > 0", "coalesce(ta.n > 0, 0)"},
      {"tb.v < 10", "coalesce(tb.v < 10, 0)"},
      {"ta.s = 'ab'", "ta.s IS 'ab'"},
      {"tb.s <> ta.s", "tb.s IS NOT ta.s"},
      {"ta.k IS NULL", "ta.k IS NULL"},
      {"tb.v BETWEEN 0 AND 20", "coalesce(tb.v BETWEEN 0 AND 20, 0)"},
      {"ta.k IN (1, 3, 5)", "coalesce(ta.k IN (1, 3, 5), 0)"},
      {"tb.v > ta.k * 2", "coalesce(tb.v > ta.k * 2, 0)"},
      {"ta.f < tb.k", "coalesce(ta.f < tb.k, 0)"},
      {"ta.k IN (1, 3, 5)", "coalesce(ta.k IN (1, 3, 5), 0)"},
      {"ta.k IN (1, 3, 5) AND tb.k = 3", "coalesce(ta.k IN (1, 3, 5), 0) AND tb.k IS 3"},
      {"NOT (ta.k IN (1, 3, 5)) OR tb.k = 3", "NOT coalesce(ta.k IN (1, 3, 5), 0) OR tb.k IS 3"},
      {"ta.k + 0 IN (1, 3, 5) OR tb.k = 3", "coalesce(ta.k IN (1, 3, 5), 0) OR tb.k IS 3"},
      {"tb.k = 3", "tb.k IS 3"},
  };
  // Fixed seed, so the same 60 condition pairs come out on every run.
  std::mt19937 random(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Builds a condition recursively and returns it in both forms at once, so every atom and
  // operator chosen appears identically in our text and SQLite's. At depth 0 an atom is forced;
  // otherwise 0 gives an atom, 1 a NOT, 2 an AND and 3 an OR. std::function is used because a
  // lambda cannot name itself.
  std::function<std::pair<std::string, std::string>(int)> make = [&](int depth) -> std::pair<std::string, std::string> {
    const size_t choice = depth <= 0 ? 0 : pick(4);
    if (choice == 0) {
      // The same atom index serves both texts, e.g. "ta.n > 0" pairs with "coalesce(ta.n > 0, 0)".
      // The duplicated IN atom only makes that atom likelier to be drawn.
      const auto& a = atoms[pick(std::size(atoms))];
      return {a.first, a.second};
    }
    if (choice == 1) {
      auto inner = make(depth - 1);
      return {"NOT (" + inner.first + ")", "NOT (" + inner.second + ")"};
    }
    // The left and right parts are separate statements, so the left is always drawn first and the
    // sequence stays fixed. Both sides are bracketed, e.g. "(ta.k = tb.k OR tb.v < 10)" against
    // "(ta.k IS tb.k OR coalesce(tb.v < 10, 0))".
    auto left = make(depth - 1);
    auto right = make(depth - 1);
    const char* op = choice == 2 ? " AND " : " OR ";
    return {"(" + left.first + op + right.first + ")", "(" + left.second + op + right.second + ")"};
  };
  for (int round = 0; round < 60; ++round) {
    const auto where = make(3);
    // A WHERE of depth up to 3 over the plain product of ta and tb, 40 × 25 = 1000 row pairs
    // before filtering.
    Compare("SELECT ta.id, tb.id FROM ta, tb WHERE " + where.first,
            "SELECT ta.id, tb.id FROM ta, tb WHERE " + where.second, false);
    // The outer-join case adds a condition of depth up to 2 to the ON link and one of depth up to
    // 1 after the join. The ON part decides which tb rows pair up, while the WHERE part can drop
    // the NULL-extended rows; the two must not be mixed up.
    const auto on = make(2);
    const auto after = make(1);
    Compare("SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k = tb.k AND " + on.first + " WHERE " + after.first,
            "SELECT ta.id, tb.id FROM ta LEFT JOIN tb ON ta.k IS tb.k AND " + on.second + " WHERE " + after.second,
            false);
  }
}

// Random groupings: a grouping column, a few aggregates, a condition, sometimes HAVING over one
// of the aggregates and DISTINCT, over one table and over a join; compared with SQLite.
TEST_F(SelectOracleTest, RandomGroupingsMatchSqlite) {
  const char* const groups[] = {"ta.k", "ta.n", "ta.s", "ta.g", "tb.s"};
  const char* const aggregates[] = {"COUNT(*)", "COUNT(ta.n)", "SUM(ta.n)", "MIN(ta.n)", "MAX(ta.f)", "AVG(ta.k)",
                                    "SUM(tb.v)", "MIN(ta.s)", "MAX(tb.s)", "AVG(tb.v)", "COUNT(tb.v)", "SUM(ta.f)"};
  const std::pair<const char*, const char*> conditions[] = {
      {"ta.n > -2", "ta.n > -2"}, {"tb.v < 30", "tb.v < 30"}, {"ta.s <> 'c'", "ta.s IS NOT 'c'"}, {"ta.id > 0", "ta.id > 0"}};
  // Fixed seed for the same 40 rounds every run.
  std::mt19937 random(99);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 40; ++round) {
    const std::string group = groups[pick(std::size(groups))];
    // A tb grouping column needs the join. Otherwise a coin decides, and because ||
    // short-circuits, that coin is drawn only for ta columns, which is part of the fixed sequence.
    const bool join = group.rfind("tb.", 0) == 0 || pick(2) == 0;
    std::vector<std::string> chosen;
    // Draws one to three aggregates, redrawing any that reads tb when there is no join. The same
    // aggregate may be chosen twice, which also exercises duplicate result names.
    for (size_t n = 1 + pick(3); chosen.size() < n;) {
      std::string a = aggregates[pick(std::size(aggregates))];
      if (!join && a.find("tb.") != std::string::npos) continue;
      chosen.push_back(a);
    }
    std::string columns = group;
    for (const std::string& a : chosen) columns += ", " + a;
    const auto& condition = conditions[pick(std::size(conditions))];
    std::string from = join ? " FROM ta, tb WHERE " : " FROM ta WHERE ";
    std::string ours = from + condition.first;
    std::string theirs = from + condition.second;
    if (join) {
      ours += " AND ta.k = tb.k";
      theirs += " AND ta.k IS tb.k";
    } else if (condition.first[0] == 't' && condition.first[1] == 'b') {
      continue;
    }
    ours += " GROUP BY " + group;
    theirs += " GROUP BY " + group;
    // Half the rounds add HAVING over one chosen aggregate. String aggregates (their text contains
    // ".s)", e.g. MIN(ta.s)) and COUNT(*) are passed over, and then no HAVING is added. SQLite's
    // form uses coalesce so a NULL aggregate fails the test as it does here.
    if (pick(2) == 0) {
      // HAVING only over numeric aggregates of the select list (the grammar takes no "*" there).
      const std::string& a = chosen[pick(chosen.size())];
      if (a.find(".s)") == std::string::npos && a != "COUNT(*)") {
        ours += " HAVING " + a + " > 2";
        theirs += " HAVING coalesce(" + a + " > 2, 0)";
      }
    }
    // One round in three asks DISTINCT over the grouped rows.
    const std::string distinct = pick(3) == 0 ? "DISTINCT " : "";
    Compare("SELECT " + distinct + columns + ours, "SELECT " + distinct + columns + theirs, false);
  }
}

// A column bounded from below and above (strict or not, crossing or not, written either way
// round), on an indexed and on plain integer columns, alone, beside other conditions, in a join
// and under aggregates: whatever filter answers the bounds, the rows must be SQLite's.
TEST_F(SelectOracleTest, RandomBoundsOnOneColumnMatchSqlite) {
  // The indexes are made only in the engine, through SQL. A CREATE INDEX has no result cursor, so
  // Execute returns null. SQLite needs no index to give the same rows.
  for (const char* text : {"CREATE INDEX tak ON ta (k)", "CREATE INDEX tbv ON tb (v)"}) {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    EXPECT_EQ(statement.Execute(), nullptr) << text;
  }
  const char* const columns[] = {"ta.k", "ta.n", "ta.id", "tb.v", "tb.k"};
  const char* const lows[] = {" > ", " >= "};
  const char* const highs[] = {" < ", " <= "};
  const std::pair<const char*, const char*> others[] = {
      {"", ""}, {" AND ta.n > -2", " AND ta.n > -2"}, {" AND ta.s <> 'c'", " AND ta.s IS NOT 'c'"},
      {" AND ta.k < 6", " AND ta.k < 6"}, {" AND tb.v >= 0", " AND tb.v >= 0"}};
  const char* const selects[] = {"SELECT ta.id, tb.id", "SELECT COUNT(*)", "SELECT COUNT(*), MIN(tb.v), MAX(ta.k), SUM(ta.k)"};
  std::mt19937 random(4242);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 80; ++round) {
    const std::string column = columns[pick(std::size(columns))];
    const bool join = column.rfind("tb.", 0) == 0 || pick(2) == 0;
    // The low bound lies in -4..11 and the high bound in low-2..low+9. The pair can therefore
    // cross, e.g. low 5 and high 3, and select nothing; low and high can also be equal.
    const int low = static_cast<int>(pick(16)) - 4;
    const int high = low + static_cast<int>(pick(12)) - 2;
    std::string lower = column + lows[pick(2)] + std::to_string(low);
    std::string upper = column + highs[pick(2)] + std::to_string(high);
    // One time in four, the upper bound is written with the constant first, keeping its
    // strictness: "ta.k <= 5" becomes "5 >= ta.k" and "ta.k < 5" becomes "5 > ta.k".
    if (pick(4) == 0) upper = std::to_string(high) + (upper.find("<=") != std::string::npos ? " >= " : " > ") + column;
    const bool lowerFirst = pick(2) == 0;
    const auto& other = others[pick(std::size(others))];
    // A condition on tb needs the join, so such a round is skipped without a comparison.
    if (!join && std::string(other.first).find("tb.") != std::string::npos) continue;
    const std::string bounds = lowerFirst ? lower + " AND " + upper : upper + " AND " + lower;
    // Joined rounds pick one of three select lists; single-table rounds list ta's columns, or
    // aggregates one time in three.
    std::string select = join ? selects[pick(std::size(selects))] : "SELECT ta.id, ta.k, ta.n";
    if (!join && pick(3) == 0) select = "SELECT COUNT(*), MIN(ta.k), MAX(ta.n)";
    const std::string from = join ? " FROM ta, tb WHERE " : " FROM ta WHERE ";
    const std::string link = join ? " AND ta.k = tb.k" : "";
    const std::string theirsLink = join ? " AND ta.k IS tb.k" : "";
    // Every join links ta.k and tb.k, with IS on SQLite's side so NULL keys pair up as they do
    // here.
    Compare(select + from + bounds + other.first + link, select + from + bounds + other.second + theirsLink, false);
  }
  // Rows found through a key of an index keep the order of a walk over the whole table.
  for (int k = -1; k <= 8; ++k) {
    // These are compared in order: our query has no ORDER BY while SQLite's sorts by id. Rows read
    // through the index on k must therefore come in id order, which is the order they were
    // inserted. k runs from -1 to 8, so it covers values below, inside and above ta.k's range
    // 0..7.
    const std::string value = std::to_string(k);
    Compare("SELECT id, k, s FROM ta WHERE k = " + value, "SELECT id, k, s FROM ta WHERE k = " + value + " ORDER BY id", true);
    Compare("SELECT id FROM ta WHERE k >= " + value + " AND k < " + std::to_string(k + 4) + " AND n <> 0",
            "SELECT id FROM ta WHERE k >= " + value + " AND k < " + std::to_string(k + 4) + " AND n IS NOT 0 ORDER BY id", true);
    // The grouped rows are compared in order on both sides without any ORDER BY, so the groups are
    // expected to come in ascending k.
    Compare("SELECT k, COUNT(*), MIN(id), MAX(n) FROM ta WHERE k BETWEEN " + value + " AND 5 GROUP BY k",
            "SELECT k, COUNT(*), MIN(id), MAX(n) FROM ta WHERE k BETWEEN " + value + " AND 5 GROUP BY k", true);
    // An OR of two equalities on the indexed tb.v; k * 4 covers -4..32 against tb.v's range
    // -10..39.
    Compare("SELECT id FROM tb WHERE v = " + std::to_string(k * 4) + " OR v = 3", "SELECT id FROM tb WHERE v = " + std::to_string(k * 4) + " OR v = 3 ORDER BY id", true);
  }
  // Several bounds on one column: a pair may merge, every bound still holds.
  Compare("SELECT id FROM ta WHERE k >= 2 AND k < 5 AND k <= 4 AND k > 2", "SELECT id FROM ta WHERE k >= 2 AND k < 5 AND k <= 4 AND k > 2", false);
}

// A bound on one side of an indexed column reads a key range open at the other end: alone, or
// driving a join, the rows are SQLite's, and a lone table's come in the order of a walk over
// the whole table (strict bounds, NULLs and the types' extremes included).
TEST_F(SelectOracleTest, OneSidedBoundsOnAnIndexMatchSqlite) {
  // Indexes on an Int32 column (ta.k), an Int16 column (ta.n) and tb.v, built as in the test
  // above.
  for (const char* text : {"CREATE INDEX tak ON ta (k)", "CREATE INDEX tan ON ta (n)", "CREATE INDEX tbv ON tb (v)"}) {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    EXPECT_EQ(statement.Execute(), nullptr) << text;
  }
  const char* const ops[] = {" > ", " >= ", " < ", " <= "};
  std::vector<std::string> values;
  for (int v = -4; v <= 9; ++v) values.push_back(std::to_string(v));
  for (const char* column : {"k", "n"}) {
    for (const char* op : ops) {
      std::vector<std::string> bounds = values;
      // Besides -4..9, each column is bounded at the ends of its type's range: -32768 and 32767
      // for the Int16 n, and -2147483647 and 2147483647 for the Int32 k. A strict bound at the
      // end, such as "n > 32767", must select nothing.
      if (std::string(column) == "n") bounds.insert(bounds.end(), {"-32768", "32767"});
      else bounds.insert(bounds.end(), {"-2147483647", "2147483647"});
      for (const std::string& v : bounds) {
        const std::string bound = std::string(column) + op + v;
        // The bound alone, then beside a non-index condition, both checked in id order. It then
        // drives a two-table join and a three-table join where tc is listed first; those two are
        // compared as multisets.
        Compare("SELECT id, k, n FROM ta WHERE " + bound, "SELECT id, k, n FROM ta WHERE " + bound + " ORDER BY id", true);
        Compare("SELECT id FROM ta WHERE " + bound + " AND s <> 'b'",
                "SELECT id FROM ta WHERE " + bound + " AND s IS NOT 'b' ORDER BY id", true);
        Compare("SELECT ta.id, tb.id FROM ta, tb WHERE ta." + bound + " AND ta.k = tb.k",
                "SELECT ta.id, tb.id FROM ta, tb WHERE ta." + bound + " AND ta.k IS tb.k", false);
        Compare("SELECT ta.id, tb.id, tc.id FROM tc, ta, tb WHERE ta." + bound + " AND ta.k = tb.k AND tc.w = ta.s",
                "SELECT ta.id, tb.id, tc.id FROM tc, ta, tb WHERE ta." + bound + " AND ta.k IS tb.k AND tc.w IS ta.s",
                false);
      }
    }
  }
  for (const char* op : ops) {
    for (const std::string& v : values) {
      // Bounds on tb.v step by 5 from -20 to 45, below and past tb.v's range of -10..39. The join
      // lists tb first in one query and ta first in the other.
      const std::string bound = std::string("tb.v") + op + std::to_string(std::stoi(v) * 5);
      Compare("SELECT ta.id, tb.id FROM ta, tb WHERE " + bound + " AND tb.k = ta.k AND ta.n <> 1",
              "SELECT ta.id, tb.id FROM ta, tb WHERE " + bound + " AND tb.k IS ta.k AND ta.n IS NOT 1", false);
      Compare("SELECT COUNT(*), MIN(ta.id), MAX(tb.id) FROM tb, ta WHERE " + bound + " AND tb.k = ta.k",
              "SELECT COUNT(*), MIN(ta.id), MAX(tb.id) FROM tb, ta WHERE " + bound + " AND tb.k IS ta.k", false);
    }
  }
}

// A joined table read through an index on its key, aimed for every outer row by the outer
// value: NULLs, values of another integer type, expressions, outer joins and a third table.
TEST_F(SelectOracleTest, JoinsAimedAtAnIndexedKeyMatchSqlite) {
  // ta gets indexes on k and on n, so the inner table of each join below can be reached through
  // the key the outer row supplies.
  for (const char* text : {"CREATE INDEX tak ON ta (k)", "CREATE INDEX tan ON ta (n)"}) {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    EXPECT_EQ(statement.Execute(), nullptr) << text;
  }
  // The outer values come as a column of the same type, a column of the other table, an expression
  // (tb.v - 3, tc.id - 5), an Int32 against the Int16 ta.n, an outer join where ta is the inner
  // side, and a chain through a third table. NULL outer keys must meet NULL ta keys, as the IS
  // rewrites state.
  const TOracleCase cases[] = {
      {"SELECT ta.id, tb.id FROM tb, ta WHERE ta.k = tb.k", "SELECT ta.id, tb.id FROM tb, ta WHERE ta.k IS tb.k", false},
      {"SELECT ta.id, tb.id FROM tb, ta WHERE ta.k = tb.v", "SELECT ta.id, tb.id FROM tb, ta WHERE ta.k IS tb.v", false},
      {"SELECT ta.id, tb.id FROM tb, ta WHERE ta.k = tb.v - 3 AND tb.id < 20",
       "SELECT ta.id, tb.id FROM tb, ta WHERE ta.k IS tb.v - 3 AND tb.id < 20", false},
      {"SELECT ta.id, tb.id FROM tb, ta WHERE ta.n = tb.k", "SELECT ta.id, tb.id FROM tb, ta WHERE ta.n IS tb.k", false},
      {"SELECT ta.id, tc.id FROM tc, ta WHERE ta.k = tc.id - 5", nullptr, false},
      {"SELECT tb.id, ta.id, ta.s FROM tb LEFT JOIN ta ON ta.k = tb.k",
       "SELECT tb.id, ta.id, ta.s FROM tb LEFT JOIN ta ON ta.k IS tb.k", false},
      {"SELECT tb.id, ta.id FROM tb LEFT JOIN ta ON ta.k = tb.v WHERE ta.id IS NULL",
       "SELECT tb.id, ta.id FROM tb LEFT JOIN ta ON ta.k IS tb.v WHERE ta.id IS NULL", false},
      {"SELECT tc.id, tb.id, ta.id FROM tc, tb, ta WHERE tb.v = tc.v AND ta.k = tb.k",
       "SELECT tc.id, tb.id, ta.id FROM tc, tb, ta WHERE tb.v IS tc.v AND ta.k IS tb.k", false},
  };
  for (const TOracleCase& c : cases) Compare(c.Ours, c.Theirs != nullptr ? c.Theirs : c.Ours, c.Ordered);
}

// A joined table of many records read through the index on its key while its rows change: deletes
// leave holes that later inserts take again, updates move rows between keys (NULL among them),
// and another session writes between the runs of statements prepared once. Many rows share a
// key, some keys have none; every run gives SQLite's rows.
TEST_F(SelectOracleTest, JoinsThroughAKeyIndexFollowEverySessionsChangesAndMatchSqlite) {
  // big has a 37-character string, so its 3000 records span many pages.
  CreateTable("big", {Field("id", engine::fldInt32), Field("k", engine::fldInt32), Field("s", engine::fldZString, 37)});
  CreateTable("small", {Field("id", engine::fldInt32), Field("k", engine::fldInt32)});
  // Runs one statement through the given directory, i.e. through that directory's session, and
  // drops any result.
  auto run = [&](engine::TDataDirectory* directory, const std::string& text) {
    TQueryStatement statement(directory);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    statement.Execute();
  };
  run(directory_, "CREATE INDEX bigk ON big (k)");
  std::mt19937 random(20261213);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A key is NULL one time in nine and 0..39 otherwise. Both tables draw from it, so a small row's
  // key meets about 3000 × 8/9 / 40 ≈ 67 big rows, NULL keys meet the NULL rows, and some values
  // may have no row at all.
  auto key = [&] { return pick(9) == 0 ? std::string("NULL") : std::to_string(pick(40)); };
  int32_t nextId = 1;
  {
    // One transaction for the rows first written (a commit per row would take long).
    engine::TDataCursor cursor(directory_);
    cursor.SetTableName("big");
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    // One engine transaction and one SQLite transaction around the 3000 inserts, committed
    // together below.
    directory_->StartTransaction();
    Sqlite("BEGIN");
    for (; nextId <= 3000; ++nextId) {
      const std::string k = key(), s = "row" + std::to_string(nextId);
      // kv holds the key as an int32 for SetFieldData. For NULL the pointer passed is null, so
      // kv's 0 is never stored.
      const int32_t kv = k == "NULL" ? 0 : std::stoi(k);
      cursor.InitRecord(record.data());
      cursor.SetFieldData(1, record.data(), &nextId);
      cursor.SetFieldData(2, record.data(), k == "NULL" ? nullptr : &kv);
      // The id goes in straight from nextId and the string with its terminator from c_str().
      cursor.SetFieldData(3, record.data(), s.c_str());
      cursor.InsertRecord(record.data(), false);
      Sqlite("INSERT INTO big VALUES(" + std::to_string(nextId) + ", " + k + ", '" + s + "')");
    }
    directory_->Commit(true);
    Sqlite("COMMIT");
    cursor.Close();
  }
  // small's 30 rows go in one at a time through Insert, with keys from the same draw.
  for (int i = 1; i <= 30; ++i) Insert("small", {std::to_string(i), key()});
  // A page cache of a few pieces: every run finds some of the rows' pieces held and some not.
  engine::SetEnginePageCacheBudget(10 * engine::TPageCache::kPieceCharge);

  // A second session opens its own directory on the same folder, so its writes reach the files big
  // and small live in from outside the statements' session.
  engine::TDataSession* otherSession = engine::CreateEngineSession();
  otherSession->LockRetryCount = 1;
  otherSession->LockWaitTime = 1;
  engine::TDataDirectory* otherDirectory = otherSession->OpenDirectory("other", dir_);
  const TOracleCase cases[] = {
      {"SELECT small.id, big.id, big.s FROM small, big WHERE big.k = small.k",
       "SELECT small.id, big.id, big.s FROM small, big WHERE big.k IS small.k", false},
      {"SELECT small.id, big.id FROM small LEFT JOIN big ON big.k = small.k",
       "SELECT small.id, big.id FROM small LEFT JOIN big ON big.k IS small.k", false},
      {"SELECT small.id, big.id FROM small JOIN big ON big.k = small.k AND big.id > small.id * 90",
       "SELECT small.id, big.id FROM small JOIN big ON big.k IS small.k AND big.id > small.id * 90", false},
      {"SELECT small.id, big.id FROM small JOIN big ON big.k >= small.k AND big.k < small.id", nullptr, false},
  };
  // Statements stay prepared from round to round, so they run again after changes made after their
  // Prepare.
  std::vector<std::unique_ptr<TQueryStatement>> prepared;
  auto prepare = [&] {
    prepared.clear();
    for (const TOracleCase& c : cases) {
      prepared.push_back(std::make_unique<TQueryStatement>(directory_));
      size_t consumed = 0;
      prepared.back()->Prepare(c.Ours, consumed);
    }
  };
  for (int round = 0; round < 24; ++round) {
    // The statements' own session writes once they are gone (it prepares them again after);
    // the other session writes while they stay.
    const bool own = pick(3) == 0;
    if (own) prepared.clear();
    engine::TDataDirectory* writer = own ? directory_ : otherDirectory;
    // The span covers ids from..from+width-1. from lies in 1..nextId and width in 1..300, so a
    // span may run past the highest id or cover ids already deleted, e.g. from 2990 and width 50
    // covers 2990..3039.
    const int from = 1 + pick(nextId), width = 1 + pick(300);
    const std::string span = " WHERE id >= " + std::to_string(from) + " AND id < " + std::to_string(from + width);
    std::vector<std::string> changes;
    // Four kinds of change: delete a span of big, move a span to a new key (NULL possible), insert
    // new rows, or change one small row's key.
    switch (pick(4)) {
      case 0: changes.push_back("DELETE FROM big" + span); break;
      case 1: changes.push_back("UPDATE big SET k = " + key() + span); break;
      case 2:
        // Inserts pick(60) + 1 rows, 1..60 of them, each taking the next unused id, so ids never
        // repeat across rounds.
        for (int i = pick(60); i >= 0; --i, ++nextId) {
          changes.push_back("INSERT INTO big VALUES (" + std::to_string(nextId) + ", " + key() + ", 'new" +
                            std::to_string(nextId) + "')");
        }
        break;
      default: changes.push_back("UPDATE small SET k = " + key() + " WHERE id = " + std::to_string(1 + pick(30)));
    }
    // Each change runs once through the engine's writer and once in SQLite, in the same order.
    for (const std::string& change : changes) {
      run(writer, change);
      Sqlite(change);
    }
    // Statements are prepared again after their own session wrote, and on the first round, when
    // none exist yet.
    if (prepared.empty()) prepare();
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Re-executes each prepared statement and compares it as a multiset. ASSERT stops the test
      // at the first mismatch, naming the round, the query and the first change of that round.
      std::vector<std::string> ours = ReadRows(prepared[i]->Execute());
      std::vector<std::string> theirs = Theirs(cases[i].Theirs != nullptr ? cases[i].Theirs : cases[i].Ours);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      ASSERT_EQ(ours, theirs) << "round " << round << ": " << cases[i].Ours << " after " << changes.front();
    }
  }
  // The prepared statements are released before the second session closes. Then the default cache
  // budget is set back, so later tests run with the normal cache.
  prepared.clear();
  otherSession->CloseDirectory(otherDirectory);
  engine::FreeEngineSession(otherSession);
  engine::SetEnginePageCacheBudget(engine::TPageCache::kDefaultBudget);
}

// Rows picked by one value of a key, one statement each, as the table changes under them: on
// the primary index and on a unique index (one row at most, read in the descent that finds it),
// on an index that repeats values and on a unique index of two fields (ranges that are counted),
// with values that are there, gone or never were. Writes come from the statements' own session
// and from another one in between; every statement gives SQLite's rows.
TEST_F(SelectOracleTest, OneValueOfAKeyFollowsEverySessionsChangesAndMatchesSqlite) {
  // Runs one statement through the given directory's session and drops any result.
  auto run = [&](engine::TDataDirectory* directory, const std::string& text) {
    TQueryStatement statement(directory);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    statement.Execute();
  };
  // pk is created through SQL on the engine, with a primary key on id, a unique index on u, an
  // index that repeats values on k, and a unique two-field index on (k, c). SQLite gets a plain
  // table with the same column names.
  run(directory_, "CREATE TABLE pk (id INTEGER, u INTEGER, k INTEGER, c INTEGER, s CHAR(12), PRIMARY KEY (id))");
  run(directory_, "CREATE UNIQUE INDEX pku ON pk (u)");
  run(directory_, "CREATE INDEX pkk ON pk (k)");
  run(directory_, "CREATE UNIQUE INDEX pkkc ON pk (k, c)");
  Sqlite("CREATE TABLE pk (id, u, k, c, s)");
  std::mt19937 random(20261214);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int32_t nextId = 1;
  // u (-id) is unique, and so are k and c (the first id) together.
  auto insert = [&](engine::TDataDirectory* writer) {
    const int32_t id = nextId++;
    const std::string text = "INSERT INTO pk VALUES (" + std::to_string(id) + ", " + std::to_string(-id) + ", " + std::to_string(id % 37) +
                             ", " + std::to_string(id) + ", 'r" + std::to_string(id) + "')";
    run(writer, text);
    Sqlite(text);
  };
  // 400 rows through the statements' own session before the rounds begin.
  for (int i = 0; i < 400; ++i) insert(directory_);
  engine::TDataSession* otherSession = engine::CreateEngineSession();
  otherSession->LockRetryCount = 1;
  otherSession->LockWaitTime = 1;
  engine::TDataDirectory* otherDirectory = otherSession->OpenDirectory("other", dir_);
  // Probe values fall in -10..nextId+9. Values below 1 never were ids, values above the highest id
  // are not there yet, and deleted or moved ids are gone.
  auto value = [&] { return std::to_string(pick(nextId + 20) - 10); };
  for (int round = 0; round < 60; ++round) {
    // Each round's change comes from either session with equal chance.
    engine::TDataDirectory* writer = pick(2) == 0 ? directory_ : otherDirectory;
    const std::string id = value();
    std::string change;
    // Delete by id, change s and k of one id, move one id up by 1000, or insert a new row. An
    // insert runs inside the lambda and leaves change empty, so nothing is run twice.
    switch (pick(4)) {
      case 0: change = "DELETE FROM pk WHERE id = " + id; break;
      case 1: change = "UPDATE pk SET s = 'u" + std::to_string(round) + "', k = " + std::to_string(pick(37)) +
                       " WHERE id = " + id;
        break;
      case 2: change = "UPDATE pk SET id = id + 1000 WHERE id = " + id; break;
      default: insert(writer);
    }
    if (!change.empty()) {
      run(writer, change);
      Sqlite(change);
    }
    for (int n = 0; n < 12; ++n) {
      const std::string v = value();
      const std::string k = std::to_string(pick(40));
      const std::string queries[] = {
          "SELECT id, s FROM pk WHERE id = " + v,
          "SELECT id, u, s FROM pk WHERE u = " + std::to_string(-std::stoi(v)),
          "SELECT id, k FROM pk WHERE k = " + k,
          "SELECT id FROM pk WHERE k = " + k + " AND c = " + v,
          "SELECT id, s FROM pk WHERE id = " + v + " AND k < 20",
          "SELECT COUNT(*), MAX(s) FROM pk WHERE id = " + v,
          "SELECT COUNT(*) FROM pk WHERE u = " + v,
          "SELECT id FROM pk WHERE id = " + std::to_string(std::stoi(v) + 1000),
      };
      // Each probe runs as its own statement and is compared as a multiset; ASSERT stops at the
      // first mismatch, naming the round and that round's change.
      for (const std::string& q : queries) {
        std::vector<std::string> ours = Ours(q);
        std::vector<std::string> theirs = Theirs(q);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        ASSERT_EQ(ours, theirs) << "round " << round << ": " << q << " after " << change;
      }
    }
  }
  otherSession->CloseDirectory(otherDirectory);
  engine::FreeEngineSession(otherSession);
}

// Bound parameters bound a key range as constants do, afresh at every run of the prepared
// statement: the rows are SQLite's for the values written in, in record order for one table.
TEST_F(SelectOracleTest, ParameterBoundsMatchSqliteOnEveryRunOfAPreparedStatement) {
  {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare("CREATE INDEX tak ON ta (k)", consumed);
    statement.Execute();
  }
  // SQLite gets the values written into its text, where $1 and $2 are replaced; only the engine
  // binds them.
  const struct {
    const char* Ours;
    const char* Theirs;  // $1 and $2 stand for the values
    bool Ordered;
  } cases[] = {
      {"SELECT id, k FROM ta WHERE k = ?", "SELECT id, k FROM ta WHERE k = $1 ORDER BY id", true},
      {"SELECT id FROM ta WHERE k > ?", "SELECT id FROM ta WHERE k > $1 ORDER BY id", true},
      {"SELECT id FROM ta WHERE k <= ? AND n <> 0", "SELECT id FROM ta WHERE k <= $1 AND n IS NOT 0 ORDER BY id", true},
      {"SELECT id FROM ta WHERE k >= ? AND k < ?", "SELECT id FROM ta WHERE k >= $1 AND k < $2 ORDER BY id", true},
      {"SELECT id FROM ta WHERE k BETWEEN ? AND ?", "SELECT id FROM ta WHERE k BETWEEN $1 AND $2 ORDER BY id", true},
      {"SELECT ta.id, tb.id FROM ta, tb WHERE ta.k < ? AND ta.k = tb.k",
       "SELECT ta.id, tb.id FROM ta, tb WHERE ta.k < $1 AND ta.k IS tb.k", false},
      {"SELECT ta.id, tb.id FROM tb, ta WHERE tb.k = ta.k AND ta.k = ?",
       "SELECT ta.id, tb.id FROM tb, ta WHERE tb.k IS ta.k AND ta.k = $1", false},
  };
  for (const auto& c : cases) {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.Prepare(c.Ours, consumed);
    // The number of ? marks the engine found sets how many values are bound, one or two here.
    const int count = static_cast<int>(statement.Parameters().size());
    for (int v = -2; v <= 9; ++v) {
      // The first value runs from -2 to 9 and the second is three more, e.g. k >= 4 AND k < 7.
      const int32_t values[2] = {v, v + 3};
      std::vector<engine::FieldDesc> descs(static_cast<size_t>(count));
      // Each parameter takes 5 bytes: a leading byte set to 1, then the 4-byte int32, at offset i
      // * 5. This is the same layout as the Int16 test below, with 4 bytes in place of 2.
      std::vector<uint8_t> buffer(static_cast<size_t>(count) * 5, 0);
      std::string theirs = c.Theirs;
      for (int i = 0; i < count; ++i) {
        descs[static_cast<size_t>(i)].FieldType = engine::fldInt32;
        descs[static_cast<size_t>(i)].PhysicalSize = 4;
        descs[static_cast<size_t>(i)].Offset = static_cast<uint16_t>(i * 5);
        buffer[static_cast<size_t>(i) * 5] = 1;
        std::memcpy(buffer.data() + i * 5 + 1, &values[i], 4);
        const std::string mark = "$" + std::to_string(i + 1);
        // Replaces the first "$1" or "$2" in SQLite's text with the value, e.g. "k > $1" becomes
        // "k > -2".
        theirs.replace(theirs.find(mark), mark.size(), std::to_string(values[i]));
      }
      // The values are set again before every Execute of the one prepared statement; single-table
      // cases must come in id order without an ORDER BY of their own.
      statement.SetParams(count, descs.data(), buffer.data(), buffer.size());
      std::vector<std::string> ours = ReadRows(statement.Execute());
      std::vector<std::string> expected = Theirs(theirs);
      if (!c.Ordered) {
        std::sort(ours.begin(), ours.end());
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(ours, expected) << c.Ours << " with " << theirs;
    }
  }
}

// A result table goes back to its session when its statement ends and comes again to the next
// statement whose result has the same columns. Statements of many shapes, with results of every
// size from none up, one after another: each shows SQLite's rows under its own columns, never a
// row or column an earlier result left.
TEST_F(SelectOracleTest, ResultTablesTakenAgainShowOnlyTheirOwnStatementsRows) {
  // Shapes share column lists, e.g. (id, k) from ta and tb, or swap names over the same types, so
  // one statement's result table can be handed to the next.
  const struct {
    const char* Query;  // % stands for a number
    bool Ordered;
  } shapes[] = {
      {"SELECT id, k FROM ta WHERE k = %", false},
      {"SELECT id, k FROM ta WHERE k > %", false},
      {"SELECT k AS id, id AS k FROM ta WHERE id < %", false},
      {"SELECT k, id FROM tb WHERE v > %", false},
      {"SELECT id, s FROM ta WHERE id = %", false},
      {"SELECT id, k FROM tb WHERE id >= %", false},
      {"SELECT id FROM tc WHERE v < %", false},
      {"SELECT id, k FROM ta WHERE k <= % ORDER BY id", true},
      {"SELECT DISTINCT k FROM ta WHERE id < %", false},
      {"SELECT COUNT(*) AS n, MAX(id) AS m FROM ta WHERE k < %", false},
      {"SELECT id FROM ta WHERE k IN (SELECT k FROM tb WHERE v > % AND k IS NOT NULL)", false},
  };
  std::mt19937 random(20261212);
  for (int i = 0; i < 400; ++i) {
    const auto& shape = shapes[random() % std::size(shapes)];
    std::string query = shape.Query;
    // The % becomes a number in -5..40, giving results from empty to whole tables.
    query.replace(query.find('%'), 1, std::to_string(static_cast<int>(random() % 46) - 5));
    std::vector<std::string> ours = Ours(query);
    std::vector<std::string> theirs = Theirs(query);
    if (!shape.Ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    ASSERT_EQ(ours, theirs) << "statement " << i << ": " << query;
    // Names runs the query a second time and checks that the result's column names are SQLite's. A
    // reused table must carry the current statement's names, as with "k AS id, id AS k".
    ASSERT_EQ(Names(query), TheirNames(query)) << "statement " << i << ": " << query;
    // After each statement, the session holds no more spare result tables than kMostSpare.
    ASSERT_LE(engine::SpareTablesOf(*session_).Count(), engine::kMostSpare);
  }
  // At the end at least one table is held spare, so results do go back to the session.
  EXPECT_GT(engine::SpareTablesOf(*session_).Count(), 0u);
}

// A result still open when the next statement of its shape runs keeps its rows, and what its
// reader deleted from or added to a result does not come back with the table.
TEST_F(SelectOracleTest, ResultTablesAreNotSharedAndForgetWhatTheirReaderWrote) {
  // Returns the statement itself, so its result stays open as long as the caller keeps it.
  auto prepared = [&](const std::string& query) {
    auto statement = std::make_unique<TQueryStatement>(directory_);
    size_t consumed = 0;
    statement->Prepare(query, consumed);
    return statement;
  };
  const std::string first = "SELECT id, k FROM ta WHERE k = 1";
  const std::string second = "SELECT id, k FROM ta WHERE k = 2";
  std::vector<std::string> expectFirst = Theirs(first), expectSecond = Theirs(second);
  std::sort(expectFirst.begin(), expectFirst.end());
  std::sort(expectSecond.begin(), expectSecond.end());
  // The test needs a row with k = 1, because it deletes one row of that result below.
  ASSERT_FALSE(expectFirst.empty());
  auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (int round = 0; round < 3; ++round) {
    auto held = prepared(first);
    // held's result stays open through the rest of the round.
    engine::TDataCursor* heldResult = held->Execute();
    {
      // A statement of the same shape runs while held's result is open; it must get a table of its
      // own, not held's.
      auto other = prepared(second);
      EXPECT_EQ(sorted(ReadRows(other->Execute())), expectSecond);
    }
    EXPECT_EQ(sorted(ReadRows(heldResult)), expectFirst);
    // The reader deletes a row of the result and writes rows of its own before letting it go.
    std::vector<uint8_t> record(heldResult->GetRecordSize());
    heldResult->First();
    ASSERT_EQ(heldResult->GetNextRecord(record.data()), 0);
    heldResult->DeleteRecord(record.data(), false);
    // Round 0 adds no rows, round 1 adds 40 and round 2 adds 80; only the id field is set, so k is
    // left as InitRecord made it.
    for (int32_t id = 9990; id < 9990 + round * 40; ++id) {
      heldResult->InitRecord(record.data());
      heldResult->SetFieldData(1, record.data(), &id);
      heldResult->InsertRecord(record.data(), false);
    }
    // One row deleted and round * 40 added, e.g. 5 first rows in round 2 give 5 - 1 + 80 = 84.
    EXPECT_EQ(ReadRows(heldResult).size(), expectFirst.size() - 1 + static_cast<size_t>(round) * 40);
    // Releasing held ends its statement, so its table can go back to the session. The next two
    // statements must show none of the deleted or added rows.
    held.reset();
    EXPECT_EQ(sorted(Ours(second)), expectSecond);
    EXPECT_EQ(sorted(Ours(first)), expectFirst);
  }
}

// Grouping in memory against the record sort (forced by a group memory of 0, and met half way
// by a memory too small for the groups) and against SQLite: many groups, NULL groups, keys of
// several columns and types, HAVING, DISTINCT and ORDER BY after the grouping. Strings under a
// collation group by the sort; the three runs must agree row for row, in order.
TEST_F(SelectTest, GroupingInMemoryMatchesTheRecordSortAndSqlite) {
  const std::vector<FieldDesc> fields = {Field("id", engine::fldInt32), Field("k", engine::fldInt32),
                                         Field("n", engine::fldInt16),  Field("s", engine::fldZString, 6),
                                         Field("f", engine::fldFloat),  Field("b", engine::fldBool)};
  // g0 and g1 have the same columns; g1 is made with language id 1033, so its strings group and
  // compare by that collation.
  CreateTable("g0", fields);
  CreateTable("g1", fields, {}, 1033);
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // One value in nine is NULL, so every grouping column has a NULL group.
  auto maybe = [&](std::string v) { return pick(9) == 0 ? std::string("NULL") : v; };
  // Words that differ only in case ('ab', 'Ab', 'AB'; 'b', 'B') can fall into different groups
  // under byte order and under the collation.
  const char* const words[] = {"'ab'", "'Ab'", "'AB'", "'b'", "'abc'", "'zz'", "'c'", "'B'"};
  for (int i = 1; i <= 1200; ++i) {
    // The same row goes to both tables. k spans -100..399, giving several hundred groups over 1200
    // rows.
    const std::vector<std::string> row = {std::to_string(i), maybe(std::to_string(pick(500) - 100)),
                                          maybe(std::to_string(pick(7) - 3)), maybe(words[pick(8)]),
                                          maybe(FormatDouble(pick(40) / 4.0 - 3)), maybe(std::to_string(pick(2)))};
    Insert("g0", row);
    Insert("g1", row);
  }
  // GroupMemory is set on the main query after Prepare and before Execute. An error is turned into
  // a row, so the comparisons below show it.
  auto run = [&](const std::string& sql, size_t groupMemory) {
    std::vector<std::string> rows;
    try {
      TQueryStatement statement(directory_);
      size_t consumed = 0;
      statement.Prepare(sql, consumed);
      statement.MainQuery()->GroupMemory = groupMemory;
      rows = ReadRows(statement.Execute());
    } catch (const engine::EFenEngineError& e) {
      rows = {"ERROR " + std::to_string(e.Code()) + ": " + e.Names().ExtraText};
    }
    return rows;
  };
  // Cases marked false are checked only across the three engine runs: the ORDER BY cases, and the
  // g1 cases grouped under the collation.
  const struct {
    const char* Sql;
    bool Sqlite;  // false: collation or our own rules make SQLite's answer another
  } cases[] = {
      {"SELECT k, COUNT(*), SUM(n), MIN(s), MAX(f), AVG(n), COUNT(f) FROM g0 GROUP BY k", true},
      {"SELECT k, n, COUNT(*), MIN(id), MAX(id) FROM g0 GROUP BY k, n", true},
      {"SELECT s, COUNT(*), SUM(k), MIN(n) FROM g0 GROUP BY s", true},
      {"SELECT f, b, COUNT(n), MAX(s), MIN(s) FROM g0 GROUP BY f, b", true},
      {"SELECT n, s, SUM(f), MIN(k) FROM g0 WHERE id > 300 GROUP BY n, s", true},
      {"SELECT k, COUNT(n) FROM g0 GROUP BY k HAVING COUNT(n) > 3", true},
      {"SELECT DISTINCT n, b, COUNT(*) FROM g0 GROUP BY n, b", true},
      {"SELECT g0.k, COUNT(*), SUM(g1.n) FROM g0, g1 WHERE g0.id = g1.id AND g1.n > 0 GROUP BY g0.k", true},
      {"SELECT k, SUM(n) FROM g0 GROUP BY k ORDER BY 2 DESC", false},
      {"SELECT n, s, COUNT(*) FROM g0 GROUP BY n, s ORDER BY 3", false},
      {"SELECT s, COUNT(*), MIN(s), MAX(s) FROM g1 GROUP BY s", false},
      {"SELECT k, s, COUNT(*), MAX(s) FROM g1 GROUP BY k, s", false},
  };
  for (const auto& c : cases) {
    // size_t{64} << 20 is 67108864 bytes, enough to group in memory. 0 forces the record sort, and
    // 4096 runs out part way through the groups. All three runs must give the same rows in the
    // same order, ties under ORDER BY included.
    const std::vector<std::string> inMemory = run(c.Sql, size_t{64} << 20);
    ASSERT_FALSE(inMemory.empty()) << c.Sql;
    // A result that is an error would match across the three runs, so the first row must not start
    // with ERROR.
    EXPECT_NE(inMemory.front().rfind("ERROR", 0), 0u) << c.Sql << ": " << inMemory.front();
    EXPECT_EQ(inMemory, run(c.Sql, 0)) << c.Sql;
    EXPECT_EQ(inMemory, run(c.Sql, 4096)) << c.Sql;
    if (!c.Sqlite) continue;
    std::vector<std::string> ours = inMemory;
    std::vector<std::string> theirs = Theirs(c.Sql);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << c.Sql;
  }
}

// MIN and MAX order strings by the table's collation (byte order without a language) and
// booleans false before true.
TEST_F(SelectTest, MinAndMaxFollowTheTablesCollation) {
  CreateTable("en", {Field("s", engine::fldZString, 4), Field("g", engine::fldBool)}, {}, 1033);
  CreateTable("plain", {Field("s", engine::fldZString, 4)});
  for (const char* v : {"'b'", "'C'", "NULL"}) {
    // Only 'b' gets true; 'C' and the NULL row get false.
    Insert("en", {v, std::string(v) == "'b'" ? "1" : "0"});
    Insert("plain", {v});
  }
  // NULLs are left out. Under the collation 'b' sorts before 'C'; in byte order 'C' (0x43) comes
  // before 'b' (0x62), so the plain table gives the reverse.
  EXPECT_EQ(Ours("SELECT MIN(s), MAX(s), MIN(g), MAX(g) FROM en"), std::vector<std::string>{"b|C|0|1"});
  EXPECT_EQ(Ours("SELECT MIN(s), MAX(s) FROM plain"), std::vector<std::string>{"C|b"});
}

// A small fixed table for the cases whose answers are written out.
class SelectFixedTest : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    // n holds 30000 three times, which fits Int16, but the sum does not fit. i holds 2000000000
    // twice, and the sum 4000000002 is past the Int32 maximum of 2147483647. x is NULL in every
    // row, and f is NULL in half the rows.
    CreateTable("t", {Field("id", engine::fldInt32), Field("a", engine::fldZString, 8), Field("n", engine::fldInt16),
                      Field("i", engine::fldInt32), Field("x", engine::fldInt32), Field("f", engine::fldFloat)});
    Insert("t", {"1", "'a'", "30000", "2000000000", "NULL", "1.5"});
    Insert("t", {"2", "'a'", "30000", "2000000000", "NULL", "NULL"});
    Insert("t", {"3", "'b'", "30000", "1", "NULL", "2"});
    Insert("t", {"4", "'b'", "-5", "1", "NULL", "NULL"});
  }
};

TEST_F(SelectFixedTest, AggregatesAccumulateWideAndTreatNullsAsSql) {
  struct {
    const char* Sql;
    std::vector<std::string> Rows;
  } const cases[] = {
      // Small-integer sums do not wrap at 65,536.
      {"SELECT SUM(n) FROM t", {"89995"}},
      {"SELECT a, SUM(n) FROM t GROUP BY a", {"a|60000", "b|29995"}},
      // AVG over no values is NULL, COUNT of no values 0.
      {"SELECT AVG(x), COUNT(x), SUM(x), MIN(x), MAX(x) FROM t", {"NULL|0|NULL|NULL|NULL"}},
      {"SELECT a, AVG(x), COUNT(x), COUNT(*) FROM t GROUP BY a", {"a|NULL|0|2", "b|NULL|0|2"}},
      {"SELECT AVG(f), COUNT(f), COUNT(*) FROM t WHERE id > 100", {"NULL|0|0"}},
      {"SELECT a, AVG(f), COUNT(f) FROM t GROUP BY a", {"a|1.5|1", "b|2|1"}},
      {"SELECT MAX(n), MIN(n) FROM t WHERE n < 0 OR id = 1", {"30000|-5"}},
      {"SELECT MIN(a), MAX(a) FROM t", {"a|b"}},
      // Integer sums beyond 32 bits are refused, not wrapped.
      {"SELECT SUM(i) FROM t",
       {"ERROR 11949: Sum of column 'Sum Of i' exceeds the range of its result type"}},
      {"SELECT a, SUM(i) FROM t GROUP BY a",
       {"ERROR 11949: Sum of column 'Sum Of i' exceeds the range of its result type"}},
      {"SELECT SUM(i) FROM t WHERE a = 'b'", {"2"}},
      // DISTINCT and GROUP BY together.
      {"SELECT DISTINCT a FROM t", {"a", "b"}},
      {"SELECT DISTINCT a, COUNT(*) FROM t GROUP BY a ORDER BY 1 DESC", {"b|2", "a|2"}},
      {"SELECT a, COUNT(*), SUM(n) FROM t GROUP BY a HAVING SUM(n) < 60000", {"b|2|29995"}},
      {"SELECT a, COUNT(*), SUM(n), MAX(n) FROM t GROUP BY a HAVING MAX(n) < 60000 AND a = 'a'", {"a|2|60000|30000"}},
  };
  // Cases without ORDER BY are sorted here, so the expected rows are written in sorted order.
  for (const auto& c : cases) {
    std::vector<std::string> rows = Ours(c.Sql);
    if (std::string(c.Sql).find("ORDER BY") == std::string::npos) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows) << c.Sql;
  }
}

TEST_F(SelectFixedTest, ResultColumnsGetUniqueNames) {
  struct {
    const char* Sql;
    const char* Names;
  } const cases[] = {
      {"SELECT a, a FROM t", "a,a_1"},
      {"SELECT SUM(n), SUM(n) FROM t", "Sum Of n,Sum Of n_1"},
      {"SELECT n + 1, i * 2 FROM t", "Expression,Expression_1"},
      {"SELECT COUNT(*) FROM t", "Count Of *"},
      {"SELECT COUNT(*) AS c FROM t", "c"},
      {"SELECT AVG(n), AVG(f) FROM t", "Average Of n,Average Of f"},
      {"SELECT a AS abcdefghijklmnopqrstuvwxyz123456789 FROM t", "fghijklmnopqrstuvwxyz123456789"},
      {"SELECT * FROM t", "id,a,n,i,x,f"},
      {"SELECT t.*, id FROM t", "id,a,n,i,x,f,id_1"},
      {"SELECT (a) FROM t", "a"},
  };
  // Duplicates get _1 and so on; expressions are named Expression; COUNT(*) gets "Count Of *". The
  // 35-character alias keeps its last 30 characters: abcde is dropped, leaving 21 letters and 9
  // digits.
  for (const auto& c : cases) EXPECT_EQ(Names(c.Sql), c.Names) << c.Sql;
  // Each average counts its values in a hidden column named after that column's own number.
  EXPECT_EQ(Names("SELECT a, AVG(n), AVG(f) FROM t GROUP BY a", true),
            "a,Average Of n,Average Of f,Sys__Avg__Count4,Sys__Avg__Count5");
}

TEST_F(SelectFixedTest, UnresolvableClausesRaiseTheirMessages) {
  // u has two columns, so the IN sub-select over both of them has one column too many.
  CreateTable("u", {Field("id", engine::fldInt32), Field("k", engine::fldInt32)});
  struct {
    const char* Sql;
    const char* Error;
  } const cases[] = {
      {"SELECT nosuch FROM t", "Invalid column name 'nosuch' or table correlation name '' specified in source columns"},
      {"SELECT q.id FROM t", "Invalid column name 'id' or table correlation name 'q' specified in source columns"},
      {"SELECT q.* FROM t", "Invalid column name '*' or table correlation name 'q' specified in source columns"},
      {"SELECT a, COUNT(*) FROM t", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT a FROM t HAVING a = 'x'", "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT a FROM t ORDER BY 2", "Invalid column number '2' specified in ORDER BY clause"},
      {"SELECT a FROM t ORDER BY zz", "Invalid column name 'zz' or table correlation name '' specified in ORDER BY clause"},
      {"SELECT a, COUNT(*) FROM t GROUP BY 3", "Invalid column number '3' specified in GROUP BY clause"},
      {"SELECT a, COUNT(*) FROM t GROUP BY zz",
       "Invalid column name 'zz' or table correlation name '' specified in GROUP BY clause"},
      {"SELECT a, SUM(n) FROM t GROUP BY a HAVING AVG(n) > 1", "Expression in HAVING clause not found in source columns"},
      {"SELECT id FROM t WHERE id IN (SELECT id, k FROM u)", "More than 1 column for sub-select  specified in WHERE or JOIN clause"},
      {"SELECT id FROM t WHERE zz = 1",
       "Invalid column name 'zz' or table correlation name '' specified in WHERE or JOIN clause"},
      {"SELECT t.id FROM t LEFT JOIN u ON t.id = w.k",
       "Invalid column name 'k' or table correlation name 'w' specified in WHERE or JOIN clause"},
  };
  for (const auto& c : cases) {
    // Every message comes with code 11949 and must match the expected text exactly, spacing
    // included.
    EXPECT_EQ(Ours(c.Sql), std::vector<std::string>{"ERROR 11949: " + std::string(c.Error)}) << c.Sql;
  }
  // A table that does not exist is reported with code 11010; only the code prefix is checked.
  EXPECT_EQ(Ours("SELECT id FROM nosuch").front().rfind("ERROR 11010", 0), 0u);
}

// A join compares a column with the other table's value in the wider of the two types: 1.5
// matches no integer, and a timestamp within a day no date.
TEST_F(SelectTest, JoinValuesAreNotTruncatedToTheColumnType) {
  CreateTable("p", {Field("id", engine::fldInt32), Field("f", engine::fldFloat), Field("ts", engine::fldTimeStamp)});
  CreateTable("q", {Field("id", engine::fldInt32), Field("i", engine::fldInt32), Field("d", engine::fldDate)});
  // day is day number 739000 in the units the timestamp takes: 739000 × 86400000. exact writes it
  // as a whole number for Insert's stod.
  const double day = 739000.0 * 86400000.0;
  auto exact = [](double v) { return std::to_string(static_cast<int64_t>(v)); };
  // p1 has f 1.5 and a timestamp one hour (3600000) after that day; p2 has f 2 and the timestamp
  // exactly at the day.
  Insert("p", {"1", "1.5", exact(day + 3600000.0)});
  Insert("p", {"2", "2", exact(day)});
  // q10 has i 1 and date 739000; q20 has i 2 and date 739001.
  Insert("q", {"10", "1", "739000"});
  Insert("q", {"20", "2", "739001"});
  // 1.5 equals neither 1 nor 2, and would equal 1 if cut to an integer; 2 meets q20.
  EXPECT_EQ(Ours("SELECT p.id, q.id FROM p, q WHERE q.i = p.f"), std::vector<std::string>{"2|20"});
  // 2 > 1.5 pairs p1 with q20, while 2 > 2 fails for p2, so one row.
  EXPECT_EQ(Ours("SELECT p.id, q.id FROM p JOIN q ON q.i > p.f"), std::vector<std::string>{"1|20"});
  // p2's timestamp equals date 739000, which is q10; p1's, an hour later, equals no date.
  EXPECT_EQ(Ours("SELECT p.id, q.id FROM p, q WHERE q.d = p.ts"), std::vector<std::string>{"2|10"});
}

TEST_F(SelectFixedTest, RowLimitProgressAndAbort) {
  // A limit of 0 gives no rows, even for the single row of an aggregate without GROUP BY, while a
  // limit of 1 still gives it.
  EXPECT_EQ(Ours("SELECT id FROM t", 2).size(), 2u);
  EXPECT_TRUE(Ours("SELECT id FROM t", 0).empty());
  EXPECT_EQ(Ours("SELECT id FROM t", -1).size(), 4u);
  EXPECT_TRUE(Ours("SELECT COUNT(*) FROM t", 0).empty());
  EXPECT_TRUE(Ours("SELECT SUM(n) FROM t", 0).empty());
  EXPECT_EQ(Ours("SELECT COUNT(*) FROM t", 1), std::vector<std::string>{"4"});
  // The limit counts rows as they are made, before DISTINCT and ordering.
  EXPECT_EQ(Ours("SELECT DISTINCT a FROM t ORDER BY a DESC", 2), std::vector<std::string>{"a"});
  // Records every (step, percent) the statement reports and says at which step the callback asks
  // to stop.
  struct TSteps {
    std::vector<std::pair<int32_t, int32_t>> Seen;
    int32_t AbortAt = 0;
  } steps;
  steps.AbortAt = 3;
  // Sets abort only at the chosen step; the owner pointer carries the TSteps into the plain
  // callback.
  auto progress = [](void* owner, int32_t step, int32_t percent, bool& abort) {
    auto* s = static_cast<TSteps*>(owner);
    s->Seen.emplace_back(step, percent);
    abort = step == s->AbortAt;
  };
  // With 4 rows the percents are step × 100 / 4, i.e. 25, 50, 75. Stopping at step 3 leaves rows 1
  // and 2, sorted as asked, and row 3 does not come back.
  EXPECT_EQ(Ours("SELECT id FROM t ORDER BY id DESC", -1, progress, &steps), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(steps.Seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 25}, {2, 50}, {3, 75}}));
}

TEST_F(SelectFixedTest, ParametersBoundAfterPrepareAndReexecution) {
  TQueryStatement statement(directory_);
  size_t consumed = 0;
  // Prepared once and executed twice, with a new value bound before each run.
  statement.Prepare("SELECT id FROM t WHERE n = ? ORDER BY id", consumed);
  engine::FieldDesc desc;
  desc.FieldType = engine::fldInt16;
  desc.PhysicalSize = 2;
  // The 3-byte buffer is a leading byte set to 1 followed by the 2-byte Int16, matching the
  // FieldDesc's type and physical size.
  uint8_t buffer[3] = {1, 0, 0};
  int16_t value = -5;
  std::memcpy(buffer + 1, &value, 2);
  // -5 is n only in id 4.
  statement.SetParams(1, &desc, buffer, sizeof buffer);
  EXPECT_EQ(ReadRows(statement.Execute()), std::vector<std::string>{"4"});
  value = 30000;
  std::memcpy(buffer + 1, &value, 2);
  // The buffer is changed and set again before the second run; 30000 is n in ids 1, 2 and 3.
  statement.SetParams(1, &desc, buffer, sizeof buffer);
  EXPECT_EQ(ReadRows(statement.Execute()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(statement.GetRowsAffected(), 3);
  EXPECT_GE(statement.GetExecutionTime(), 0.0);
}

TEST_F(SelectFixedTest, IntoKeepsTheResultTableAndOtherResultsGo) {
  // Counts the regular files in the scratch folder, i.e. the tables on disk.
  auto files = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  const size_t before = files();
  // An ordinary result adds no file once its statement ends; INTO leaves a table behind that a
  // later SELECT reads.
  EXPECT_EQ(Ours("SELECT id, a FROM t WHERE id < 3").size(), 2u);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(Ours("SELECT id, a INTO kept FROM t WHERE id < 3").size(), 2u);
  EXPECT_GT(files(), before);
  EXPECT_EQ(Ours("SELECT id FROM kept ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SelectFixedTest, EncryptedResultIsReadable) {
  // The encrypted result reads back like any other. Afterwards the session holds no password from
  // the statement.
  EXPECT_EQ(Ours("SELECT id, a FROM t WHERE id > 2 ORDER BY id ENCRYPTED WITH 'secret'"),
            (std::vector<std::string>{"3|b", "4|b"}));
  EXPECT_FALSE(session_->HasPassword("secret"));
}

TEST_F(SelectFixedTest, WithLocksReadsTheSameRows) {
  EXPECT_EQ(Ours("SELECT id FROM t WHERE n > 0 ORDER BY id WITH LOCKS"), (std::vector<std::string>{"1", "2", "3"}));
}

// The smaller of two joined tables drives the walk unless NOJOINOPTIMIZE is written; the
// result table, read without ORDER BY, shows the order the rows were made in.
TEST_F(SelectFixedTest, SmallerJoinedTableDrivesTheWalk) {
  // s has 2 rows against t's 4, in the order 'b' then 'a'.
  CreateTable("s", {Field("k", engine::fldZString, 8)});
  Insert("s", {"'b'"});
  Insert("s", {"'a'"});
  // s drives the walk, so its 'b' row comes first, followed by t's matches in t's order (3, 4),
  // then 'a' with 1 and 2. With NOJOINOPTIMIZE t, listed first, drives, and rows come in t's id
  // order.
  EXPECT_EQ(Ours("SELECT t.id, s.k FROM t, s WHERE t.a = s.k"),
            (std::vector<std::string>{"3|b", "4|b", "1|a", "2|a"}));
  EXPECT_EQ(Ours("SELECT t.id, s.k FROM t, s WHERE t.a = s.k NOJOINOPTIMIZE"),
            (std::vector<std::string>{"1|a", "2|a", "3|b", "4|b"}));
}

// A one-field index; field numbers start at 1, e.g. Index("ByK", 2, false) indexes k.
engine::IndexDesc Index(const char* name, uint16_t field, bool unique) {
  engine::IndexDesc d;
  d.Name = name;
  d.Unique = unique;
  d.FieldCount = 1;
  d.FieldNumbers[0] = field;
  return d;
}

// A live result is the table's own cursor: ordered by an index that serves ORDER BY, filtered
// by WHERE, and edits through it change the table.
TEST_F(SelectTest, LiveResultIsTheTablesOwnCursor) {
  // A unique index on id (passed with an empty name) and ByK, which repeats values, on k.
  CreateTable("lv", {Field("id", engine::fldInt32), Field("k", engine::fldInt32), Field("s", engine::fldZString, 8)},
              {Index("", 1, true), Index("ByK", 2, false)});
  Insert("lv", {"1", "5", "'e'"});
  Insert("lv", {"2", "3", "'c'"});
  Insert("lv", {"3", "9", "'i'"});
  Insert("lv", {"4", "1", "'a'"});
  {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    // The live request is set before Prepare.
    statement.SetRequestLive(true);
    statement.Prepare("SELECT * FROM lv WHERE k > 1 ORDER BY k", consumed);
    engine::TDataCursor* result = statement.Execute();
    ASSERT_TRUE(statement.MainQuery()->Live);
    EXPECT_EQ(result, statement.MainQuery()->SourceTables.front()->Cursor.get());
    // WHERE drops id 4 (k 1), and ByK gives ascending k: 3, 5, 9.
    EXPECT_EQ(ReadRows(result), (std::vector<std::string>{"2|3|c", "1|5|e", "3|9|i"}));
    EXPECT_EQ(statement.GetRowsAffected(), 3);
    std::vector<uint8_t> record(result->GetRecordSize());
    result->First();
    ASSERT_EQ(result->GetNextRecord(record.data()), 0);
    // The current record is read back before the third field is set and ModifyRecord writes it
    // through the live cursor.
    ASSERT_EQ(result->GetCurrentRecord(record.data(), true), 0);
    const char text[] = "changed";
    result->SetFieldData(3, record.data(), text);
    result->ModifyRecord(record.data(), false, true);
  }
  // The statement is gone by now, yet the edit is in the table.
  EXPECT_EQ(Ours("SELECT s FROM lv WHERE id = 2"), std::vector<std::string>{"changed"});
  // Only a plain column list of the one table, unordered or ordered by ascending k, stays live.
  // DESC, an order with no index, expressions, aliases, DISTINCT, INTO and sub-selects each give a
  // copy.
  struct {
    const char* Sql;
    bool Live;
  } const cases[] = {
      {"SELECT * FROM lv", true},
      {"SELECT id, k FROM lv ORDER BY k", true},
      {"SELECT * FROM lv ORDER BY k DESC", false},
      {"SELECT * FROM lv ORDER BY s", false},
      {"SELECT id, k + 1 FROM lv ORDER BY 2", false},
      {"SELECT id, k + 1 FROM lv", false},
      {"SELECT id AS x FROM lv", false},
      {"SELECT DISTINCT k FROM lv", false},
      {"SELECT * INTO other FROM lv", false},
      {"SELECT * FROM lv WHERE k IN (SELECT id FROM lv)", false},
  };
  for (const auto& c : cases) {
    TQueryStatement statement(directory_);
    size_t consumed = 0;
    statement.SetRequestLive(true);
    statement.Prepare(c.Sql, consumed);
    const std::vector<std::string> rows = ReadRows(statement.Execute());
    EXPECT_EQ(statement.MainQuery()->Live, c.Live) << c.Sql;
    // Live or not, the affected-row count equals the rows the result shows.
    EXPECT_EQ(static_cast<int32_t>(rows.size()), statement.GetRowsAffected()) << c.Sql;
  }
}

// BLOB values are copied whole (zero bytes included) into the result; they can be neither
// grouped, made distinct nor ordered.
TEST_F(SelectTest, BlobColumnsAreCopiedWhole) {
  FieldDesc blob = Field("b", engine::fldBlob);
  CreateTable("bl", {Field("id", engine::fldInt32), blob});
  // The first 8 bytes include zero bytes, followed by 3000 'x', so a copy that stops at a zero
  // byte or cuts the length shows up.
  const std::string bytes = std::string("ab\0cd\0\0e", 8) + std::string(3000, 'x');
  {
    engine::TDataCursor cursor(directory_);
    cursor.SetTableName("bl");
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    // Rows 1 and 3 get the bytes plus their id digit; row 2 is left NULL.
    for (int32_t id = 1; id <= 3; ++id) {
      cursor.InitRecord(record.data());
      cursor.SetFieldData(1, record.data(), &id);
      if (id != 2) {
        // The blob is opened, written whole from offset 0, and all blobs are closed after the
        // record is inserted.
        ASSERT_EQ(cursor.OpenBlob(2, record.data(), 2), 0);
        const std::string value = bytes + std::to_string(id);
        ASSERT_EQ(cursor.WriteBlob(2, record.data(), 0, static_cast<uint32_t>(value.size()),
                                   reinterpret_cast<const uint8_t*>(value.data())), 0);
      }
      cursor.InsertRecord(record.data(), false);
      cursor.CloseAllBlobs();
    }
  }
  TQueryStatement statement(directory_);
  size_t consumed = 0;
  // ORDER BY 2 sorts by id, so the NULL row 2 comes before row 3.
  statement.Prepare("SELECT b, id FROM bl WHERE id > 1 ORDER BY 2", consumed);
  engine::TDataCursor* result = statement.Execute();
  ASSERT_NE(result, nullptr);
  std::vector<uint8_t> record(result->GetRecordSize());
  std::vector<std::string> values;
  result->First();
  while (result->GetNextRecord(record.data()) == 0) {
    // GetFieldData with no buffer says whether the field is NULL; a NULL row is recorded and
    // skipped.
    if (result->GetFieldData(1, record.data(), nullptr)) {
      values.push_back("NULL");
      continue;
    }
    // Opens the blob, reads its size and reads exactly that many bytes, then closes it before the
    // next record.
    ASSERT_EQ(result->OpenBlob(1, record.data(), 1), 0);
    uint32_t size = 0, count = 0;
    ASSERT_EQ(result->GetBlobSize(1, record.data(), &size), 0);
    std::string value(size, '\0');
    ASSERT_EQ(result->ReadBlob(1, record.data(), 0, size, reinterpret_cast<uint8_t*>(value.data()), &count), 0);
    result->CloseBlob(1, record.data());
    values.push_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"NULL", bytes + "3"}));
  EXPECT_EQ(Ours("SELECT DISTINCT b FROM bl"),
            std::vector<std::string>{"ERROR 11949: Invalid BLOB column 'b' specified in DISTINCT clause"});
  EXPECT_EQ(Ours("SELECT b, COUNT(*) FROM bl GROUP BY b"),
            std::vector<std::string>{"ERROR 11949: Invalid BLOB column 'b' specified in GROUP BY clause"});
  // An ORDER BY number that names a BLOB column is refused as an invalid column number.
  EXPECT_EQ(Ours("SELECT b FROM bl ORDER BY 1"),
            std::vector<std::string>{"ERROR 11949: Invalid column number '1' specified in ORDER BY clause"});
}

// Parts of a condition decided by the outer row alone (IN lists, NOT, OR) are settled per row
// before the inner table is filtered.
TEST_F(SelectOracleTest, ConditionsDecidedByTheOuterRowMatchSqlite) {
  // Each probe mixes a part that the ta row alone decides with a part on tb, through OR, NOT and
  // IN lists. SQLite's forms are made two-valued with coalesce and IS.
  const std::pair<const char*, const char*> probes[] = {
      {"ta.k IN (1, 3, 5) OR tb.k = 3", "coalesce(ta.k IN (1, 3, 5), 0) OR tb.k IS 3"},
      {"(ta.k IS NULL AND ta.s = 'ab') OR tb.k = 3", "(ta.k IS NULL AND ta.s IS 'ab') OR tb.k IS 3"},
      {"ta.n > 0 OR tb.k = 3", "coalesce(ta.n > 0, 0) OR tb.k IS 3"},
      {"ta.s = 'ab' OR tb.k = 3", "ta.s IS 'ab' OR tb.k IS 3"},
      {"ta.k IS NULL OR tb.k = 3", "ta.k IS NULL OR tb.k IS 3"},
      {"ta.f < tb.k", "coalesce(ta.f < tb.k, 0)"},
      {"ta.k IN (1, 3, 5)", "coalesce(ta.k IN (1, 3, 5), 0)"},
      {"ta.k IN (1, 3, 5) AND tb.k = 3", "coalesce(ta.k IN (1, 3, 5), 0) AND tb.k IS 3"},
      {"NOT (ta.k IN (1, 3, 5)) OR tb.k = 3", "NOT coalesce(ta.k IN (1, 3, 5), 0) OR tb.k IS 3"},
      {"ta.k + 0 IN (1, 3, 5) OR tb.k = 3", "coalesce(ta.k IN (1, 3, 5), 0) OR tb.k IS 3"},
      {"tb.s <> ta.s", "tb.s IS NOT ta.s"},
  };
  // Each probe is compared as a multiset over the product of ta and tb.
  for (const auto& p : probes) {
    Compare(std::string("SELECT ta.id, tb.id FROM ta, tb WHERE ") + p.first,
            std::string("SELECT ta.id, tb.id FROM ta, tb WHERE ") + p.second, false);
  }
}

}  // namespace
}  // namespace tovenmarsh::sql
