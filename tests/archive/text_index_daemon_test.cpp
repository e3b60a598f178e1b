// The indexing daemon works on the word index it is handed: each daemon indexes the documents of
// its own folder only (nothing is taken from the installation), and its stop flag ends a pass
// before it writes.
#include "archive/text_index_daemon.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/worker_threads.h"
#include "resources/fen_table_access.h"
#include "resources/table_resources.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::archive {
namespace {

namespace r = resources;
namespace doc = resources::document;

// One database folder with its tables, pool and word index.
class TIndexedFolder {
 public:
  TIndexedFolder() : folder_(scratch_.Path()) {
    r::CreateDatabaseTables(folder_);
    pool_ = std::make_unique<r::TResourcePool>(2000);
    r::RegisterTablePools(*pool_, r::FenTableOpener(folder_), 1, 2);
    environment.folder = folder_;
    environment.pool = pool_.get();
    PrepareTextIndex(environment, false);
  }
  // The pool closes its tables before the folder goes.
  ~TIndexedFolder() { pool_.reset(); }
  TIndexedFolder(const TIndexedFolder&) = delete;
  TIndexedFolder& operator=(const TIndexedFolder&) = delete;

  int AddDocument(const std::string& content) {
    r::TResourceLease<> lease(*pool_, r::piDocument);
    lease->BeginWork();
    lease->Insert();
    lease->Table().SetField(doc::description, std::string("subject"));
    lease->Table().SetField(doc::to, std::string("x@elsewhere.test"));
    lease->Table().SetField(doc::content, content);
    lease->Post();
    const int number = std::get<int>(lease->Table().Field(doc::no));
    lease->CommitWork();
    return number;
  }

  std::vector<int> Indexed() {
    std::vector<int> out;
    r::TResourceLease<> lease(*pool_, r::piDocument);
    lease->Reset();
    r::TTableAccess& t = lease->Table();
    for (t.First(); !t.Eof(); t.Next()) {
      if (t.GetBool(doc::indexed)) out.push_back(t.GetInt(doc::no));
    }
    return out;
  }

  std::vector<int> Search(const std::string& words) {
    r::TResourceLease<> lease(*pool_, r::piDocument);
    return SearchDocuments(environment, words, "A", "", *lease, false, 0, "");
  }

  TTextIndexEnvironment environment;

 private:
  test_support::TScratchFolder scratch_{"indexdaemon"};
  std::string folder_;
  std::unique_ptr<r::TResourcePool> pool_;
};

// Daemons join the thread framework when made.
class TextIndexDaemon : public ::testing::Test {
 protected:
  void SetUp() override { core::StartSockets(); }
  void TearDown() override { core::StopSockets(); }
};

TEST_F(TextIndexDaemon, EachDaemonIndexesTheFolderItIsHanded) {
  TIndexedFolder first;
  TIndexedFolder second;
  // A pass leaves the last document of its round for the next, so two documents each.
  const int a = first.AddDocument("heron one");
  first.AddDocument("heron two");
  const int b = second.AddDocument("heron three");
  second.AddDocument("heron four");

  const core::TDaemonClass firstDaemon = TextIndexDaemonClass(first.environment);
  EXPECT_EQ(firstDaemon.name, "TTextIndexDaemon");
  ASSERT_TRUE(firstDaemon.create()->Run());
  EXPECT_EQ(first.Indexed(), std::vector<int>{a});
  EXPECT_EQ(first.Search("heron"), std::vector<int>{a});
  EXPECT_TRUE(second.Indexed().empty());
  EXPECT_TRUE(second.Search("heron").empty());

  ASSERT_TRUE(TextIndexDaemonClass(second.environment).create()->Run());
  EXPECT_EQ(second.Indexed(), std::vector<int>{b});
  EXPECT_EQ(second.Search("heron"), std::vector<int>{b});
  EXPECT_EQ(first.Indexed(), std::vector<int>{a});
}

TEST_F(TextIndexDaemon, ItsStopFlagEndsThePassBeforeItWrites) {
  TIndexedFolder folder;
  const int a = folder.AddDocument("heron one");
  folder.AddDocument("heron two");
  const std::unique_ptr<core::TDaemon> daemon = TextIndexDaemonClass(folder.environment).create();
  daemon->SetStop(true);
  ASSERT_TRUE(daemon->Run());
  EXPECT_TRUE(folder.Indexed().empty());
  daemon->SetStop(false);
  ASSERT_TRUE(daemon->Run());
  EXPECT_EQ(folder.Indexed(), std::vector<int>{a});
}

}  // namespace
}  // namespace tovenmarsh::archive
