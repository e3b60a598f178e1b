// Tables kept parked between statements: a statement's source tables stay with their files
// stepped back for the next statement, and whatever another process or session does to the
// table in between (changes, drops, re-creates, restructures) is what the next statement sees,
// without the parked table ever holding the other side up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/table/parked_tables.h"
#include "sql/support/result_text.h"
#include "sql/support/sql_database.h"

namespace tovenmarsh::sql::testing {
namespace {

// Runs statements ("\n"-separated) in a process of its own on folder: the test binary again,
// running only the child test below. True when every statement ran.
bool RunInOtherProcess(const std::string& folder, const std::string& statements) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TM_PARKED_CHILD_DIR", folder.c_str(), 1);
    setenv("TM_PARKED_CHILD_SQL", statements.c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execl(self.c_str(), self.c_str(), "--gtest_filter=SqlParkedTableChild.Run", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SqlParkedTableTest : public SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    MakeTable();
  }

  // t as every test starts with it (made anew over whatever is there).
  void MakeTable() {
    ErrorOf("DROP TABLE t");
    Run("CREATE TABLE t (id INTEGER, v INTEGER, PRIMARY KEY (id))");
    Run("INSERT INTO t VALUES (1, 10)");
    Run("INSERT INTO t VALUES (2, 20)");
  }

  // The rows of a SELECT as text lines joined by ";", or the error code as "error N".
  std::string Rows(const std::string& text) {
    try {
      TQueryStatement statement(directory_);
      size_t consumed = 0;
      statement.Prepare(text, consumed);
      engine::TDataCursor* result = statement.Execute();
      std::string rows;
      std::vector<uint8_t> record(result->GetRecordSize());
      result->First();
      while (result->GetNextRecord(record.data()) == 0) {
        if (!rows.empty()) rows += ";";
        rows += ResultRowText(*result, record.data());
      }
      return rows;
    } catch (const engine::EFenEngineError& e) {
      return "error " + std::to_string(e.Code());
    }
  }
};

TEST_F(SqlParkedTableTest, AStatementParksItsSourceTableAndTheNextTakesItBack) {
  ASSERT_EQ(Rows("SELECT v FROM t WHERE id = 2"), "20");
  EXPECT_EQ(engine::ParkedTableCount(), 1u);
  EXPECT_EQ(directory_->TableCount(), 0u);  // parked is closed for the directory
  EXPECT_EQ(Rows("SELECT v FROM t WHERE id = 1"), "10");
  EXPECT_EQ(engine::ParkedTableCount(), 1u);
  // Changes through this session show, as do statements of the session on the parked table.
  Run("UPDATE t SET v = 11 WHERE id = 1");
  EXPECT_EQ(Rows("SELECT id, v FROM t"), "1|11;2|20");
  // A directory going away closes its parked tables.
  session_->CloseDirectory(directory_);
  EXPECT_EQ(engine::ParkedTableCount(), 0u);
  directory_ = session_->OpenDirectory("db", scratch_.Path());
  EXPECT_EQ(Rows("SELECT id, v FROM t"), "1|11;2|20");
}

// Another process works on the table while it is parked here: it is never refused, and the
// next statement here sees exactly what it left.
TEST_F(SqlParkedTableTest, AnotherProcessChangingTheParkedTableIsSeenByTheNextStatement) {
  const struct {
    const char* Other;
    const char* Query;
    const char* Expected;
  } cases[] = {
      {"UPDATE t SET v = 99 WHERE id = 1", "SELECT id, v FROM t", "1|99;2|20"},
      {"INSERT INTO t VALUES (3, 30)", "SELECT id, v FROM t", "1|10;2|20;3|30"},
      {"DELETE FROM t WHERE id = 1", "SELECT id, v FROM t", "2|20"},
      {"DROP TABLE t", "SELECT id, v FROM t", "error 11010"},
      {"DROP TABLE t\nCREATE TABLE t (id INTEGER, name CHAR(8), v INTEGER, PRIMARY KEY (id))\n"
       "INSERT INTO t VALUES (5, 'five', 50)",
       "SELECT * FROM t", "5|five|50"},
      {"ALTER TABLE t ADD w INTEGER", "SELECT * FROM t", "1|10|NULL;2|20|NULL"},
      {"ALTER TABLE t DROP v", "SELECT * FROM t", "1;2"},
      {"CREATE INDEX tv ON t (v)\nUPDATE t SET v = 5 WHERE id = 2", "SELECT id FROM t WHERE v = 5", "2"},
      // One row by its key, read in the one descent that finds it.
      {"UPDATE t SET v = 99 WHERE id = 1", "SELECT v FROM t WHERE id = 1", "99"},
      {"INSERT INTO t VALUES (3, 30)", "SELECT v FROM t WHERE id = 3", "30"},
      {"DELETE FROM t WHERE id = 2", "SELECT v FROM t WHERE id = 2", ""},
      {"UPDATE t SET id = 7 WHERE id = 2", "SELECT id, v FROM t WHERE id = 7", "7|20"},
      {"DROP TABLE t\nCREATE TABLE t (id INTEGER, v INTEGER, PRIMARY KEY (id))\nINSERT INTO t VALUES (2, 22)",
       "SELECT v FROM t WHERE id = 2", "22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Other);
    MakeTable();
    ASSERT_EQ(Rows("SELECT id, v FROM t"), "1|10;2|20");
    ASSERT_EQ(engine::ParkedTableCount(), 1u);
    ASSERT_TRUE(RunInOtherProcess(scratch_.Path(), c.Other));
    EXPECT_EQ(Rows(c.Query), c.Expected);
    // And once more, now from the table parked after the change (or its absence).
    EXPECT_EQ(Rows(c.Query), c.Expected);
  }
}

// Another session of this process drops, re-creates or restructures the table parked by this
// one: the parked table steps aside at once.
TEST_F(SqlParkedTableTest, AnotherSessionDroppingOrRestructuringTheParkedTableIsNotRefused) {
  engine::TDataSession* other = engine::CreateEngineSession();
  engine::TDataDirectory* otherDirectory = other->OpenDirectory("db", scratch_.Path());
  auto runOther = [&](const std::string& text) {
    TQueryStatement statement(otherDirectory);
    size_t consumed = 0;
    statement.Prepare(text, consumed);
    statement.Execute();
  };
  ASSERT_EQ(Rows("SELECT id, v FROM t"), "1|10;2|20");
  EXPECT_NO_THROW(runOther("ALTER TABLE t ADD w INTEGER"));
  EXPECT_EQ(Rows("SELECT * FROM t"), "1|10|NULL;2|20|NULL");
  EXPECT_NO_THROW(runOther("DROP TABLE t"));
  EXPECT_EQ(Rows("SELECT * FROM t"), "error 11010");
  EXPECT_NO_THROW(runOther("CREATE TABLE t (id INTEGER, PRIMARY KEY (id))"));
  EXPECT_NO_THROW(runOther("INSERT INTO t VALUES (7)"));
  EXPECT_EQ(Rows("SELECT * FROM t"), "7");
  // The same session drops the table it parked itself.
  EXPECT_EQ(ErrorOf("DROP TABLE t"), "no error");
  EXPECT_EQ(engine::ParkedTableCount(), 0u);
  other->CloseDirectory(otherDirectory);
  engine::FreeEngineSession(other);
}

// An exclusive opener, here or in another process, is not held up by a parked table.
TEST_F(SqlParkedTableTest, AnExclusiveOpenOfAParkedTableSucceeds) {
  ASSERT_EQ(Rows("SELECT v FROM t WHERE id = 1"), "10");
  {
    engine::TDataCursor exclusive(directory_);
    exclusive.SetTableName("t");
    exclusive.SetExclusive(true);
    EXPECT_NO_THROW(exclusive.Open());
    // While it is open exclusively, statements are refused as before.
    EXPECT_EQ(Rows("SELECT v FROM t"), "error 11013");
  }
  ASSERT_EQ(Rows("SELECT v FROM t WHERE id = 1"), "10");
  ASSERT_EQ(engine::ParkedTableCount(), 1u);
  ASSERT_TRUE(RunInOtherProcess(scratch_.Path(), "DELETE FROM t\nINSERT INTO t VALUES (4, 40)"));
  EXPECT_EQ(Rows("SELECT id, v FROM t"), "4|40");
}

// Sessions of several threads read the same tables statement after statement, each one's
// opens letting go of the others' parked tables: every statement sees the rows, none waits for
// ever.
TEST_F(SqlParkedTableTest, SessionsOfSeveralThreadsParkAndTakeBackTheSameTables) {
  Run("CREATE TABLE u (id INTEGER, PRIMARY KEY (id))");
  Run("INSERT INTO u VALUES (1)");
  std::atomic<int> wrong{0};
  auto reader = [&](int seed) {
    engine::TDataSession* session = engine::CreateEngineSession();
    engine::TDataDirectory* directory = session->OpenDirectory("db", scratch_.Path());
    for (int i = 0; i < 150; ++i) {
      const bool joined = (i + seed) % 3 == 0;
      try {
        TQueryStatement statement(directory);
        size_t consumed = 0;
        statement.Prepare(joined ? "SELECT t.v FROM u, t WHERE t.id = u.id" : "SELECT v FROM t WHERE id = 2", consumed);
        engine::TDataCursor* result = statement.Execute();
        std::vector<uint8_t> record(result->GetRecordSize());
        result->First();
        int32_t v = 0;
        if (result->GetNextRecord(record.data()) != 0 || result->GetFieldData(1, record.data(), &v) ||
            v != (joined ? 10 : 20)) {
          ++wrong;
        }
      } catch (const engine::EFenEngineError&) {
        ++wrong;
      }
    }
    session->CloseDirectory(directory);
    engine::FreeEngineSession(session);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(reader, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Rows("SELECT id, v FROM t"), "1|10;2|20");
}

}  // namespace
}  // namespace tovenmarsh::sql::testing

// The other process of the tests above: runs $TM_PARKED_CHILD_SQL in $TM_PARKED_CHILD_DIR.
TEST(SqlParkedTableChild, Run) {
  const char* dir = std::getenv("TM_PARKED_CHILD_DIR");
  const char* sql = std::getenv("TM_PARKED_CHILD_SQL");
  if (dir == nullptr || sql == nullptr) GTEST_SKIP() << "run by SqlParkedTableTest";
  using namespace tovenmarsh;
  engine::EngineStart();
  engine::TDataSession* session = engine::CreateEngineSession();
  engine::TDataDirectory* directory = session->OpenDirectory("db", dir);
  std::string text = sql;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    sql::TQueryStatement statement(directory);
    size_t consumed = 0;
    statement.Prepare(text.substr(from, end - from), consumed);
    statement.Execute();
    from = end + 1;
  }
  session->CloseDirectory(directory);
  engine::FreeEngineSession(session);
  engine::EngineStop();
}
