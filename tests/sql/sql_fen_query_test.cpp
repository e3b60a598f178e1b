// The query data set: statements with ":name" parameters run through the record-set
// framework, results read as data sets, statements without a result set, the rules of
// preparing, and a master data source filling and re-running a detail query.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/data_link.h"
#include "dataset/database_error.h"
#include "dataset/fen_engine_error.h"
#include "dataset/fields.h"
#include "platform/paths.h"
#include "support/scratch_folder.h"
#include "sql/fen_query.h"
#include "support/raised.h"

namespace {

namespace ds = tovenmarsh::dataset;
using tovenmarsh::sql::TFenQuery;

// Used to compare the message a callable raises with the framework's own wording.
constexpr auto& ErrorText = tovenmarsh::test_support::MessageRaised<ds::EDatabaseError>;

class SqlFenQuery : public ::testing::Test {
 protected:
  void TearDown() override {
    queries_.clear();
  }

  // Queries live in the fixture's vector of unique_ptr, so the returned reference stays valid as
  // more queries are made. Each query points at the scratch folder.
  TFenQuery& Query(const std::string& text) {
    queries_.push_back(std::make_unique<TFenQuery>());
    TFenQuery& q = *queries_.back();
    q.SetDatabaseName(folder_);
    q.SetSQL({text});
    return q;
  }

  // Runs a statement without a result set: the open fails after the statement has run.
  int32_t Run(const std::string& text) {
    TFenQuery& q = Query(text);
    // A statement with no result set still runs during Open. The open then fails with this
    // message, yet RowsAffected reports the rows changed.
    EXPECT_EQ(ErrorText([&] { q.Open(); }), "Error creating table handle.") << text;
    return q.RowsAffected();
  }

  // Walks from First to Eof and joins the fields with "|", writing "null" for null fields. The
  // query is left at Eof.
  static std::vector<std::string> Rows(TFenQuery& q) {
    std::vector<std::string> rows;
    q.First();
    while (!q.Eof()) {
      std::string row;
      for (int i = 0; i < q.Fields().Count(); ++i) {
        if (i > 0) row += "|";
        row += q.Fields()[i].IsNull() ? "null" : q.Fields()[i].AsString();
      }
      rows.push_back(row);
      q.Next();
    }
    return rows;
  }

  void CreatePeople() {
    Run("CREATE TABLE people (no INTEGER, name CHAR(20), team INTEGER, PRIMARY KEY (no))");
    // Team 1 holds ann and bob, team 2 holds cy, team 3 holds di. The tests below rely on these
    // groups.
    const char* rows[] = {"(1, 'ann', 1)", "(2, 'bob', 1)", "(3, 'cy', 2)", "(4, 'di', 3)"};
    for (const char* row : rows) EXPECT_EQ(Run(std::string("INSERT INTO people VALUES ") + row), 1);
  }

  tovenmarsh::test_support::TScratchFolder scratch_{"fenquery"};
  std::string folder_ = scratch_.Path();
  std::vector<std::unique_ptr<TFenQuery>> queries_;
};

TEST_F(SqlFenQuery, ParametersByNameSelectRows) {
  CreatePeople();
  // The quoted ':team' is literal text, not a marker. Only the unquoted one becomes a parameter
  // and is replaced by '?'.
  TFenQuery& q = Query("SELECT no, name FROM people WHERE team = :team AND name <> ':team'");
  ASSERT_EQ(q.Params().Count(), 1);
  EXPECT_EQ(q.Text(), "SELECT no, name FROM people WHERE team = ? AND name <> ':team'");
  // The name is matched without regard to case: "TEAM" finds the team parameter.
  q.ParamByName("TEAM").SetAsInteger(1);
  q.Open();
  EXPECT_EQ(Rows(q), (std::vector<std::string>{"1|ann", "2|bob"}));
  q.Close();
  q.ParamByName("team").SetAsInteger(2);
  q.Open();
  EXPECT_EQ(Rows(q), (std::vector<std::string>{"3|cy"}));
  q.Close();
  // A new text keeps the value of a parameter of the same name.
  q.SetSQL({"SELECT name FROM people", "WHERE team >= :team"});
  // The lines of the SQL list are joined with a newline.
  EXPECT_EQ(q.Text(), "SELECT name FROM people\nWHERE team >= ?");
  ASSERT_EQ(q.Params().Count(), 1);
  EXPECT_EQ(q.Params()[0].AsInteger(), 2);
  q.Open();
  // team >= 2, with the kept value 2, selects cy and di.
  EXPECT_EQ(Rows(q), (std::vector<std::string>{"cy", "di"}));
}

TEST_F(SqlFenQuery, StatementsWithoutAResultRunAndThenFailTheOpen) {
  CreatePeople();
  TFenQuery& update = Query("UPDATE people SET team = :t WHERE no > :n");
  update.ParamByName("t").SetAsInteger(9);
  update.ParamByName("n").SetAsInteger(2);
  EXPECT_EQ(ErrorText([&] { update.Open(); }), "Error creating table handle.");
  // Rows 3 and 4 have no > 2, so two rows get team 9.
  EXPECT_EQ(update.RowsAffected(), 2);
  EXPECT_FALSE(update.Active());
  // Opened again, the prepared statement runs again.
  update.SetSQL({"UPDATE people SET team = team + 1 WHERE no <= :n"});
  update.ParamByName("n").SetAsInteger(2);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ErrorText([&] { update.Open(); }), "Error creating table handle.");
    EXPECT_EQ(update.RowsAffected(), 2);
    EXPECT_TRUE(update.Prepared());
  }
  TFenQuery& teams = Query("SELECT team FROM people WHERE no <= 2");
  teams.Open();
  EXPECT_EQ(Rows(teams), (std::vector<std::string>{"3", "3"}));
  TFenQuery& q = Query("SELECT no FROM people WHERE team = 9");
  q.Open();
  EXPECT_EQ(Rows(q), (std::vector<std::string>{"3", "4"}));
}

TEST_F(SqlFenQuery, MisuseGivesTheFrameworksMessages) {
  CreatePeople();
  TFenQuery& unset = Query("SELECT * FROM people WHERE no = :nothing");
  // The message names the parameter as it is written in the SQL.
  EXPECT_EQ(ErrorText([&] { unset.Open(); }), "No value for parameter 'nothing'");
  TFenQuery& empty = Query("");
  empty.SetSQL({});
  EXPECT_EQ(ErrorText([&] { empty.Open(); }), "No SQL statement available");
  EXPECT_EQ(ErrorText([&] { empty.SetPrepared(true); }), "No SQL statement available");
  TFenQuery& q = Query("SELECT * FROM people");
  q.Open();
  // The prepared state cannot change while the dataset is open.
  EXPECT_EQ(ErrorText([&] { q.SetPrepared(false); }),
            "Cannot perform this operation on an open dataset");
  TFenQuery& bad = Query("SELECT * FROM nosuchtable");
  // Only a raised error is checked here, not its text. The query must be left unprepared.
  EXPECT_NE(ErrorText([&] { bad.Prepare(); }), "(none)");
  EXPECT_FALSE(bad.Prepared());
  TFenQuery& syntax = Query("SELECT FROM people");
  try {
    syntax.Open();
    ADD_FAILURE() << "no error";
  } catch (const ds::EFenEngineError& e) {
    // A syntax error comes from the engine as its own error type, checked by code rather than by
    // message.
    EXPECT_EQ(e.ErrorCode(), 11949);
  }
  // Without ParamCheck the markers stay as written.
  TFenQuery& raw = Query("");
  // ParamCheck is switched off before SetSQL, so the new text is not scanned for markers.
  raw.SetParamCheck(false);
  raw.SetSQL({"SELECT * FROM people WHERE no = :x"});
  EXPECT_EQ(raw.Params().Count(), 0);
  EXPECT_EQ(raw.Text(), "SELECT * FROM people WHERE no = :x");
  EXPECT_EQ(raw.EngineVersion(), "2.06");
}

TEST_F(SqlFenQuery, AMasterSourceFillsAndReRunsTheDetail) {
  CreatePeople();
  Run("CREATE TABLE teams (team INTEGER, title CHAR(10), PRIMARY KEY (team))");
  Run("INSERT INTO teams VALUES (1, 'red')");
  Run("INSERT INTO teams VALUES (2, 'blue')");
  TFenQuery& master = Query("SELECT team, title FROM teams ORDER BY team");
  ds::TDataSource source;
  source.SetDataSet(&master);
  TFenQuery& detail = Query("SELECT name FROM people WHERE team = :team ORDER BY name");
  // The detail's :team parameter, while unbound, takes the master's team field from its current
  // row.
  detail.SetDataSource(&source);
  master.Open();
  detail.Open();
  EXPECT_EQ(Rows(detail), (std::vector<std::string>{"ann", "bob"}));
  // Bound stays false because the value came from the master, not from the caller.
  EXPECT_FALSE(detail.Params()[0].Bound);
  // Moving the master re-runs the open detail, so team 2 now gives cy.
  master.Next();
  EXPECT_TRUE(detail.Active());
  EXPECT_EQ(Rows(detail), (std::vector<std::string>{"cy"}));
  // A bound parameter is not taken from the master.
  detail.Close();
  // Setting a value binds the parameter, so the master's current team 2 is ignored and team 3
  // gives di.
  detail.ParamByName("team").SetAsInteger(3);
  detail.Open();
  EXPECT_EQ(Rows(detail), (std::vector<std::string>{"di"}));

  ds::TDataSource own;
  own.SetDataSet(&detail);
  // A source over the detail itself would make the detail its own master.
  EXPECT_EQ(ErrorText([&] { detail.SetDataSource(&own); }), "Circular datalinks are not allowed");
  detail.Close();
  // The local sources are destroyed when the test body ends, while the queries live on until
  // TearDown. The links are cleared first so nothing points at a destroyed source.
  detail.SetDataSource(nullptr);
  master.Close();
  source.SetDataSet(nullptr);
}

}  // namespace
