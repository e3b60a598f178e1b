// The installation's batch writers over real tables: mailbox rows of one batch are added all
// or none (a batch whose one row cannot be added leaves no row of it behind), and the document
// store adds a batch and then knows which queue files have a row, each row carrying its local
// recipients' lowest level from the start.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <utility>
#include <variant>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store/document_archive.h"
#include "mail/store/mail_directory.h"
#include "platform/paths.h"
#include "resources/fen_table_access.h"
#include "resources/mailbox_control.h"
#include "resources/resource_pool.h"
#include "resources/table_defs.h"
#include "support/scratch_folder.h"
#include "resources/table_resources.h"

namespace tovenmarsh::mail {
namespace {

namespace fs = std::filesystem;

class QueueTables : public ::testing::Test {
 protected:
  void SetUp() override {
    resources::CreateDatabaseTables(folder_);
    auto pool = std::make_unique<resources::TResourcePool>(2000);
    const resources::TTableOpener opener = resources::FenTableOpener(folder_);
    resources::RegisterTablePools(*pool, opener, 1, 3);
    resources::SetDatabasePool(std::move(pool));
  }
  void TearDown() override {
    resources::SetDatabasePool(nullptr);
  }

  static std::set<std::string> MailboxIds(int accountNo) {
    resources::TMailBoxControl control;
    resources::TMailDropRecs list;
    control.ListMessages(accountNo, list);
    std::set<std::string> ids;
    for (const resources::TMailDropRec& rec : list) ids.insert(rec.id);
    return ids;
  }

  static resources::TFieldValue Insert(int index, const std::vector<std::pair<int, resources::TFieldValue>>& fields) {
    resources::TResourceLease<> lease(resources::DatabasePool(), index);
    lease->BeginWork();
    lease->Insert();
    for (const auto& [position, value] : fields) lease->Table().SetField(position, value);
    lease->Post();
    const resources::TFieldValue first = lease->Table().Field(0);
    lease->CommitWork();
    return first;
  }

  test_support::TScratchFolder scratch_{"queuetables"};
  std::string folder_ = scratch_.Path();
};

TEST_F(QueueTables, MailboxBatchIsAddedAllOrNone) {
  auto row = [](int account, const std::string& id) {
    return TMailboxAddition{account, resources::TMailDropRec{id, 10, 1, false}};
  };
  const std::unique_ptr<TMailDirectory> directory = OpenInstallationDirectory();
  size_t added = 99;
  directory->AddMessages({row(1, "m1"), row(1, "m2"), row(2, "m3")}, added);
  EXPECT_EQ(added, 3u);
  // "m2" is taken (ids are the table's key): nothing of this batch may stay in.
  added = 99;
  EXPECT_THROW(directory->AddMessages({row(1, "m4"), row(1, "m2"), row(2, "m5")}, added), std::exception);
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(MailboxIds(1), (std::set<std::string>{"m1", "m2"}));
  EXPECT_EQ(MailboxIds(2), (std::set<std::string>{"m3"}));
  // The same directory goes on working after the failed batch.
  directory->AddMessages({row(2, "m5")}, added);
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(MailboxIds(2), (std::set<std::string>{"m3", "m5"}));
}

TEST_F(QueueTables, DocumentStoreAddsABatchAndFindsItsRows) {
  TDocumentStore& store = InstallationDocumentStore();
  std::vector<TDocumentRow> rows;
  for (const char* name : {"q1", "q2", "q3"}) {
    TDocumentRow row = BuildDocumentRow("Subject: s\r\nFrom: <a@b.test>\r\n\r\nbody\r\n", "", name);
    rows.push_back(row);
  }
  size_t added = 0;
  store.AddDocuments(rows, added);
  EXPECT_EQ(added, 3u);
  for (const char* name : {"q1", "q2", "q3"}) EXPECT_TRUE(store.HasDocument(name)) << name;
  for (const char* name : {"q4", "q", ""}) EXPECT_FALSE(store.HasDocument(name)) << name;
}

// The search and the view show a document to users of its level and above: a row written with
// level 0 would be anybody's mail until the indexer stamped it (for ever, were that to fail).
TEST_F(QueueTables, DocumentRowsCarryTheirRecipientsLevelFromTheStart) {
  namespace r = resources;
  const int company = std::get<int>(Insert(r::piCompany, {{r::company::name, std::string("Acme")}}));
  Insert(r::piDomain, {{r::domain::companyno, company}, {r::domain::name, std::string("acme.test")}});
  int number = 10;
  for (const auto& [name, level] : {std::pair<std::string, int>{"boss", 10}, {"clerk", 1}}) {
    Insert(r::piAccount, {{r::account::no, number}, {r::account::fullname, name}, {r::account::active, true},
                          {r::account::level, level}});
    Insert(r::piAlias, {{r::alias::name, name}, {r::alias::companyno, company}, {r::alias::accountno, number},
                        {r::alias::active, true}});
    ++number;
  }
  struct TCase {
    const char* name;
    const char* header;
    const char* reversePath;
    int level;
  } cases[] = {
      {"d1", "From: <x@out.test>\r\nTo: <boss@acme.test>\r\n", "x@out.test", 10},
      {"d2", "From: <x@out.test>\r\nTo: <boss@acme.test>, <clerk@acme.test>\r\n", "x@out.test", 1},
      {"d3", "From: <boss@acme.test>\r\nTo: <x@out.test>\r\n", "", 10},
      {"d4", "From: <x@out.test>\r\nTo: <y@out.test>\r\n", "x@out.test", 0},
  };
  std::vector<TDocumentRow> rows;
  for (const TCase& c : cases) {
    rows.push_back(BuildDocumentRow(std::string(c.header) + "Subject: s\r\n\r\nbody\r\n", c.reversePath, c.name));
  }
  size_t added = 0;
  InstallationDocumentStore().AddDocuments({rows.begin(), rows.begin() + 2}, added);
  InstallationDocumentStore().AddDocument(rows[2]);
  InstallationDocumentStore().AddDocument(rows[3]);
  std::map<std::string, int> levels;
  {
    r::TResourceLease<> lease(r::DatabasePool(), r::piDocument);
    lease->Reset();
    r::TTableAccess& t = lease->Table();
    for (t.First(); !t.Eof(); t.Next()) {
      EXPECT_FALSE(t.GetBool(r::document::indexed));
      levels[t.GetString(r::document::extfileref)] = t.GetInt(r::document::level);
    }
  }
  for (const TCase& c : cases) EXPECT_EQ(levels[c.name], c.level) << c.header;
}

}  // namespace
}  // namespace tovenmarsh::mail
