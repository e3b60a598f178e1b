// Rules of SELECT that callers rely on, each as a table of cases against SQLite where SQLite can
// say the same: how wide a select list may be (and that a far too wide one is refused at once),
// ordered comparisons meeting NULLs, IN sub-selects meeting NULLs (a NULL is a value that equals NULL here), aggregates over no
// rows, and which conditions over several tables a join takes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/support/result_text.h"
#include "sql/support/sql_database.h"

namespace tovenmarsh::sql {
namespace {

class SelectRulesTest : public testing::SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    SqlDatabaseTest::TearDown();
  }

  void Both(const std::string& sql) {
    Run(sql);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }

  // Rows of our result (sorted), or the error it raised.
  std::vector<std::string> Ours(const std::string& sql) {
    std::vector<std::string> rows = ResultRows(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }


  std::vector<std::string> Theirs(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) rows.push_back(SqliteRowText(st));
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // a: keys with NULLs; b: values to look up in, NULLs among them; e: no rows.
  void MakeTables() {
    Both("CREATE TABLE a (id INTEGER, x INTEGER, s CHAR(8), PRIMARY KEY (id))");
    Both("CREATE TABLE b (id INTEGER, y INTEGER, w CHAR(8), PRIMARY KEY (id))");
    Both("CREATE TABLE c (id INTEGER, z INTEGER, PRIMARY KEY (id))");
    Both("CREATE TABLE e (id INTEGER, x INTEGER, f FLOAT, s CHAR(8), PRIMARY KEY (id))");
    Both("CREATE INDEX bw ON b (w)");
    for (const char* row : {"(1, 1, 'p')", "(2, NULL, 'q')", "(3, 3, NULL)", "(4, NULL, NULL)", "(5, 7, 'r')"}) {
      Both(std::string("INSERT INTO a VALUES ") + row);
    }
    for (const char* row : {"(1, 1, 'p')", "(2, NULL, 'x')", "(3, 5, NULL)", "(4, 3, 'q')"}) {
      Both(std::string("INSERT INTO b VALUES ") + row);
    }
    for (const char* row : {"(1, 2)", "(2, 8)", "(3, NULL)", "(4, 4)"}) {
      Both(std::string("INSERT INTO c VALUES ") + row);
    }
  }

  sqlite3* db_ = nullptr;
};

std::string ColumnList(const std::string& column, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? ", " : "") + column;
  return list;
}

const std::string kTooWide = "ERROR 11949: Maximum number of columns (1024) in result set exceeded";

TEST_F(SelectRulesTest, SelectListOfMoreThan1024ColumnsIsRefused) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  Run("INSERT INTO t VALUES (1, 2)");
  struct TCase {
    std::string Select;
    std::string Expected;  // the refusal, or the last result row
  };
  const std::vector<TCase> cases = {
      {ColumnList("a", 1024), ""},
      {ColumnList("a", 1025), kTooWide},
      {ColumnList("a", 10000), kTooWide},
      // A star counts as every column it stands for.
      {ColumnList("a", 1022) + ", *", ""},
      {ColumnList("a", 1023) + ", *", kTooWide},
      {ColumnList("t.*", 5000), kTooWide},
      {ColumnList("a + 1", 3000), kTooWide},
      {ColumnList("SUM(a)", 3000), kTooWide},
      // A name that does not resolve is reported as before, whatever the width.
      {"a, nosuch, " + ColumnList("a", 3000),
       "ERROR 11949: Invalid column name 'nosuch' or table correlation name '' specified in source columns"},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> rows = Ours("SELECT " + c.Select + " FROM t");
    ASSERT_EQ(rows.size(), 1u) << c.Select.substr(0, 40);
    if (c.Expected.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(rows[0], c.Expected) << c.Select.substr(0, 40);
    } else {
      EXPECT_EQ(rows[0].rfind("ERROR", 0), std::string::npos) << rows[0];
    }
  }
}

TEST_F(SelectRulesTest, WideSelectListsKeepTheirColumnNames) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  // Names clash case-insensitively and take the first free number, also after an alias that
  // already holds a numbered name.
  TQueryStatement statement(directory_);
  size_t consumed = 0;
  statement.Prepare("SELECT a, A AS a_2, " + ColumnList("a", 1019) + ", b, (b), SUM(a) FROM t GROUP BY a, b",
                    consumed);
  engine::TDataCursor* result = statement.Execute();
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->GetFieldCount(), 1024u);
  EXPECT_EQ(result->GetFieldDesc(1).Name, "a");
  EXPECT_EQ(result->GetFieldDesc(2).Name, "a_2");
  EXPECT_EQ(result->GetFieldDesc(3).Name, "a_1");
  EXPECT_EQ(result->GetFieldDesc(4).Name, "a_3");
  EXPECT_EQ(result->GetFieldDesc(1021).Name, "a_1020");
  EXPECT_EQ(result->GetFieldDesc(1022).Name, "b");
  EXPECT_EQ(result->GetFieldDesc(1023).Name, "b_1");
  EXPECT_EQ(result->GetFieldDesc(1024).Name, "Sum Of a");
}

// An ordered comparison with a NULL on either side is false, whether the rows are read or an
// index answers it, for constants on either side of zero and columns on both sides; a rule that
// compared a NULL's stored bytes would answer x >= 0 from the rows and from an index apart.
TEST_F(SelectRulesTest, OrderedComparisonsWithNullAreFalseOnEveryPath) {
  Both("CREATE TABLE plain (id INTEGER, x INTEGER, y INTEGER, s CHAR(8), PRIMARY KEY (id))");
  Both("CREATE TABLE keyed (id INTEGER, x INTEGER, y INTEGER, s CHAR(8), PRIMARY KEY (id))");
  Both("CREATE INDEX kx ON keyed (x)");
  Both("CREATE INDEX ks ON keyed (s)");
  const char* const rows[] = {"(1, -7, 2, 'a')", "(2, NULL, 0, NULL)", "(3, 0, NULL, 'b')", "(4, 5, 5, 'c')",
                              "(5, NULL, NULL, NULL)", "(6, -1, -3, 'ab')"};
  for (const char* table : {"plain", "keyed"}) {
    for (const char* row : rows) Both(std::string("INSERT INTO ") + table + " VALUES " + row);
  }
  for (const char* op : {"<", "<=", ">", ">="}) {
    for (const char* operand : {"-5", "0", "3", "y", "'b'"}) {
      const std::string column = std::string(operand) == "'b'" ? "s" : "x";
      for (const bool turned : {false, true}) {
        const std::string condition =
            turned ? std::string(operand) + " " + op + " " + column : column + " " + op + " " + operand;
        const std::vector<std::string> expected =
            Theirs("SELECT id FROM plain WHERE coalesce(" + condition + ", 0)");
        for (const char* table : {"plain", "keyed"}) {
          EXPECT_EQ(Ours(std::string("SELECT id FROM ") + table + " WHERE " + condition), expected)
              << table << ": " << condition;
          EXPECT_EQ(Ours(std::string("SELECT id FROM ") + table + " WHERE NOT (" + condition + ")"),
                    Theirs("SELECT id FROM plain WHERE NOT coalesce(" + condition + ", 0)"))
              << table << ": NOT " << condition;
        }
      }
    }
  }
}

// x IN (SELECT c ...) is "some row of the sub-select has c = x" under the "=" rule, by which a
// NULL equals a NULL; NOT IN is its negation. SQLite's side says the same with EXISTS and IS.
TEST_F(SelectRulesTest, InSubSelectComparesAsEqualsWithNullsEqual) {
  MakeTables();
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.y IS a.x)"},
      {"SELECT id FROM a WHERE x NOT IN (SELECT y FROM b)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.y IS a.x)"},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b WHERE y IS NOT NULL)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.y IS NOT NULL AND b.y IS a.x)"},
      {"SELECT id FROM a WHERE x NOT IN (SELECT y FROM b WHERE id > 2)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.id > 2 AND b.y IS a.x)"},
      {"SELECT id FROM a WHERE s IN (SELECT w FROM b)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.w IS a.s)"},
      {"SELECT id FROM a WHERE s NOT IN (SELECT w FROM b WHERE w IS NOT NULL)",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.w IS NOT NULL AND b.w IS a.s)"},
      {"SELECT id FROM a WHERE x IN (SELECT z FROM c) OR s IN (SELECT w FROM b)",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM c WHERE c.z IS a.x) OR "
       "EXISTS (SELECT 1 FROM b WHERE b.w IS a.s)"},
      {"SELECT id FROM a WHERE x IN (SELECT y FROM b WHERE w IN (SELECT s FROM a))",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.y IS a.x AND "
       "EXISTS (SELECT 1 FROM a AS a2 WHERE a2.s IS b.w))"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Ours(c.Ours), Theirs(c.Theirs)) << c.Ours;
}

// An aggregate-only SELECT answers one row also over no rows: counts are 0 (a count of nothing
// is zero, not unknown) and the other aggregates NULL, as in SQLite.
TEST_F(SelectRulesTest, AggregatesOverNoRowsGiveOneRow) {
  MakeTables();
  const char* const cases[] = {
      "SELECT COUNT(*) FROM e",
      "SELECT COUNT(*) FROM e WHERE x > 1",
      "SELECT COUNT(x) FROM e",
      "SELECT COUNT(*), COUNT(x) FROM e",
      "SELECT SUM(x), MIN(x), MAX(x), AVG(x) FROM e",
      "SELECT COUNT(*), SUM(f), MIN(s), MAX(s) FROM e",
      "SELECT COUNT(*) FROM a WHERE id > 100",
      "SELECT COUNT(x), SUM(x), AVG(x) FROM a WHERE id > 100",
      "SELECT COUNT(*), MAX(a.id) FROM a, b WHERE a.x = b.y AND a.id > 100",
      "SELECT COUNT(x), MIN(x) FROM a WHERE x IS NULL",
  };
  for (const char* c : cases) {
    const std::vector<std::string> ours = Ours(c);
    EXPECT_EQ(ours.size(), 1u) << c;
    EXPECT_EQ(ours, Theirs(c)) << c;
  }
}

// A join condition compares a column side of one table with one of another: an operand over
// two tables is refused, also under NOT; one table joined to two others is taken as written.
TEST_F(SelectRulesTest, JoinConditionsCompareOneTableWithAnother) {
  MakeTables();
  const std::string refused =
      "ERROR 11949: The join condition cannot contain multiple table correlation names in either the left or "
      "right operand in WHERE or JOIN clause";
  struct TCase {
    const char* Ours;
    const char* Theirs;  // nullptr: refused
  };
  const TCase cases[] = {
      {"SELECT a.id, b.id, c.id FROM a, b, c WHERE c.z = a.x + b.y", nullptr},
      {"SELECT a.id, b.id FROM a, b WHERE NOT (a.id = b.id + a.x)", nullptr},
      {"SELECT a.id, b.id, c.id FROM a JOIN b ON a.id = b.id JOIN c ON c.z > a.x + b.y", nullptr},
      {"SELECT a.id, b.id FROM a, b WHERE a.x + 1 = 2 AND a.id = b.id",
       "SELECT a.id, b.id FROM a, b WHERE a.x + 1 = 2 AND a.id = b.id"},
      {"SELECT a.id, b.id FROM a, b WHERE a.id = b.id + 1 OR a.x = b.y + a.id",
       "SELECT a.id, b.id FROM a, b WHERE a.id = b.id + 1 OR a.x IS b.y + a.id"},
      {"SELECT a.id, b.id, c.id FROM a, b, c WHERE a.id = c.id AND b.id = c.id",
       "SELECT a.id, b.id, c.id FROM a, b, c WHERE a.id = c.id AND b.id = c.id"},
      {"SELECT a.id, b.id, c.id FROM a JOIN c ON a.id = c.id JOIN b ON b.id = c.id",
       "SELECT a.id, b.id, c.id FROM a JOIN c ON a.id = c.id JOIN b ON b.id = c.id"},
  };
  for (const TCase& c : cases) {
    if (c.Theirs == nullptr) {
      EXPECT_EQ(Ours(c.Ours), std::vector<std::string>{refused}) << c.Ours;
    } else {
      EXPECT_EQ(Ours(c.Ours), Theirs(c.Theirs)) << c.Ours;
    }
  }
}

// A correlation name that FROM does not define is reported by the check of the condition,
// whatever predicate names it, before any condition is placed on a table.
TEST_F(SelectRulesTest, UndefinedCorrelationInWhereIsAnInvalidColumn) {
  MakeTables();
  const std::string message =
      "ERROR 11949: Invalid column name 'x' or table correlation name 'zz' specified in WHERE or JOIN clause";
  for (const char* where : {"zz.x = 1", "zz.x LIKE 'a%'", "zz.x IN (1, 2)", "zz.x BETWEEN 1 AND 2",
                            "a.id = 1 AND zz.x IS NULL", "zz.x IN (SELECT y FROM b)"}) {
    EXPECT_EQ(Ours(std::string("SELECT a.id FROM a, b WHERE ") + where), std::vector<std::string>{message})
        << where;
    EXPECT_EQ(Ours(std::string("SELECT id FROM a WHERE ") + where), std::vector<std::string>{message}) << where;
  }
}

// A statement that reads only fields an index holds may take its rows from the index keys
// alone. Over random rows (NULLs, negative numbers, strings, a compound index, a descending and
// a case-insensitive one, changes between rounds) every such statement answers as SQLite does,
// and as the same statement does when it also reads a column the index lacks.
TEST_F(SelectRulesTest, RowsFromIndexKeysMatchRowsFromRecords) {
  Both("CREATE TABLE t (id INTEGER, a INTEGER, b SMALLINT, s CHAR(6), v INTEGER, PRIMARY KEY (id))");
  Both("CREATE TABLE u (id INTEGER, k INTEGER, PRIMARY KEY (id))");
  Run("CREATE INDEX ta ON t (a)");
  Run("CREATE INDEX tab ON t (b, a)");
  Run("CREATE DESC INDEX tv ON t (v)");
  Run("CREATE NOCASE INDEX ts ON t (s)");
  std::mt19937 random(20261213);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  auto maybe = [&](const std::string& v) { return pick(6) == 0 ? std::string("NULL") : v; };
  const char* const words[] = {"'ab'", "'AB'", "'b'", "'abc'", "'zz'", "'Q'"};
  int nextId = 1;
  auto insert = [&] {
    Both("INSERT INTO t VALUES (" + std::to_string(nextId++) + ", " + maybe(std::to_string(pick(40) - 15)) + ", " +
         maybe(std::to_string(pick(9) - 4)) + ", " + maybe(words[pick(6)]) + ", " + maybe(std::to_string(pick(30))) +
         ")");
  };
  for (int i = 0; i < 300; ++i) insert();
  for (int i = 1; i <= 30; ++i) Both("INSERT INTO u VALUES (" + std::to_string(i) + ", " + std::to_string(pick(40) - 15) + ")");
  for (int round = 0; round < 4; ++round) {
    for (int q = 0; q < 25; ++q) {
      const int low = pick(40) - 18;
      const std::string lo = std::to_string(low), hi = std::to_string(low + pick(12));
      const std::string between = "a BETWEEN " + lo + " AND " + hi;
      const std::string bounded = "a >= " + lo + " AND a < " + hi;
      struct TCase {
        std::string Ours, Theirs;
      };
      const std::vector<TCase> cases = {
          {"SELECT a FROM t WHERE " + between, ""},
          {"SELECT a, b FROM t WHERE " + bounded, ""},
          {"SELECT b, a FROM t WHERE b = " + std::to_string(pick(9) - 4), ""},
          {"SELECT COUNT(*), MIN(a), MAX(a), SUM(a) FROM t WHERE " + between, ""},
          {"SELECT DISTINCT a FROM t WHERE " + bounded, ""},
          {"SELECT a, a + 1 FROM t WHERE " + between + " AND a <> " + lo, ""},
          {"SELECT v FROM t WHERE v BETWEEN " + std::to_string(pick(20)) + " AND " + std::to_string(20 + pick(10)), ""},
          {"SELECT s FROM t WHERE s = 'ab'", ""},
          {"SELECT s FROM t WHERE s > 'ab' AND s < 'q'", ""},
          {"SELECT id FROM t WHERE " + between, ""},
          {"SELECT u.id, t.a FROM u, t WHERE t.a = u.k AND u.id < " + std::to_string(pick(30)), ""},
      };
      for (const TCase& c : cases) {
        const std::string theirs = c.Theirs.empty() ? c.Ours : c.Theirs;
        const std::vector<std::string> expected = Theirs(theirs);
        ASSERT_EQ(Ours(c.Ours), expected) << "round " << round << ": " << c.Ours;
      }
      // The same rows with a column the index lacks: read from the records.
      EXPECT_EQ(Ours("SELECT a, v FROM t WHERE " + between), Theirs("SELECT a, v FROM t WHERE " + between));
    }
    for (int i = 0; i < 40; ++i) insert();
    Both("UPDATE t SET a = a + " + std::to_string(pick(5) - 2) + " WHERE id > " + std::to_string(pick(300)));
    Both("DELETE FROM t WHERE b = " + std::to_string(pick(9) - 4));
  }
}

}  // namespace
}  // namespace tovenmarsh::sql
