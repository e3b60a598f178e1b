// Transactions that outgrow their budget: the records and index pages they append beyond the
// files' committed ends are written there as they go, so their caches stay bounded; another
// user sees none of it before the commit, a rollback (or a failed write) takes the files back
// to what they were, and a commit holds every row.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "engine/base/engine_error.h"
#include "table_test_support.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace tovenmarsh::engine {
namespace {

using TRows = std::map<int32_t, int32_t>;

class TransactionSpillTest : public testing::TwoUsersTest {
 protected:
  static constexpr int32_t kCommitted = 100;

  void SetUp() override {
    TwoUsersTest::SetUp();
    TDataTable::SetHeldChangesBudget(64 * 1024);
    TTableDefinition d = testing::KeyValueDefinition();
    d.Indexes.push_back(testing::Index("ByValue", {2}, false));
    Create("t", d);
    writer_ = &OpenAs(0, "t");
    reader_ = &OpenAs(1, "t");
    for (int32_t k = 1; k <= kCommitted; ++k) Insert(k);
  }
  void TearDown() override {
    platform::InjectFileFault(platform::TFileFault::Write, 0);
    TDataTable::SetHeldChangesBudget(TDataTable::kDefaultHeldChangesBudget);
    TwoUsersTest::TearDown();
  }
  // Values in an order unrelated to the keys, so the value index takes them all over its tree.
  static int32_t ValueOf(int32_t key) { return static_cast<int32_t>((static_cast<int64_t>(key) * 7919) % 100003); }
  void Insert(int32_t key) {
    testing::InsertKeyValue(*writer_, key, ValueOf(key));
    model_[key] = ValueOf(key);
  }
  static TRows ReadAll(TDataCursor& c) { return testing::ReadKeyValues(c); }
  // The same rows in value order, as the value index holds them.
  static size_t CountByValue(TDataCursor& c) {
    c.SwitchToIndex("ByValue");
    size_t count = 0;
    std::vector<uint8_t> r(c.GetRecordSize());
    int32_t last = -1;
    c.First();
    while (c.GetNextRecord(r.data()) == 0) {
      int32_t value = 0;
      c.GetFieldData(2, r.data(), &value);
      EXPECT_GE(value, last);
      last = value;
      ++count;
    }
    c.SwitchToIndex("");
    return count;
  }
  int64_t FileSize(const char* extension) const {
    return static_cast<int64_t>(std::filesystem::file_size(platform::CanonicalFilePath(scratch_.Path() + "/t" + extension)));
  }

  TDataCursor* writer_ = nullptr;
  TDataCursor* reader_ = nullptr;
  TRows model_;
};

TEST_F(TransactionSpillTest, ALargeTransactionStaysWithinItsBudgetAndOthersSeeItOnlyAfterTheCommit) {
  constexpr int32_t kRows = 60000;
  const TRows before = model_;
  TDataTable& table = *writer_->Table();
  directories_[0]->StartTransaction();
  size_t mostRecords = 0, mostPages = 0;
  for (int32_t k = kCommitted + 1; k <= kCommitted + kRows; ++k) {
    Insert(k);
    mostRecords = std::max(mostRecords, table.Data().CachedRecords());
    mostPages = std::max(mostPages, table.Index().CachedPageCount());
    if (k % 20000 == 0) {
      EXPECT_EQ(ReadAll(*reader_), before) << "another user saw uncommitted rows";
    }
  }
  // Held whole, the transaction's 60,000 records would all be cached, and some 350 pages. Written
  // out, they leave a normal cache's worth, which grows by half before the next write.
  EXPECT_LE(mostRecords, 2 * TDataFile::kMaxCacheRecords);
  EXPECT_LE(mostPages, 200u);
  EXPECT_EQ(ReadAll(*writer_), model_);
  directories_[0]->Commit(true);
  EXPECT_EQ(ReadAll(*reader_), model_);
  EXPECT_EQ(CountByValue(*reader_), model_.size());
}

TEST_F(TransactionSpillTest, ARolledBackLargeTransactionLeavesTheFilesAsTheyWere) {
  const TRows before = model_;
  const int64_t dataSize = FileSize(".DAT"), indexSize = FileSize(".IDX");
  directories_[0]->StartTransaction();
  for (int32_t k = kCommitted + 1; k <= kCommitted + 40000; ++k) Insert(k);
  EXPECT_GT(FileSize(".DAT"), dataSize) << "nothing was written out";
  directories_[0]->Rollback();
  model_ = before;
  EXPECT_EQ(FileSize(".DAT"), dataSize);
  EXPECT_EQ(FileSize(".IDX"), indexSize);
  EXPECT_EQ(ReadAll(*writer_), model_);
  EXPECT_EQ(ReadAll(*reader_), model_);
  // The table goes on as usual.
  directories_[0]->StartTransaction();
  for (int32_t k = kCommitted + 1; k <= kCommitted + 20000; ++k) Insert(k);
  directories_[0]->Commit(true);
  EXPECT_EQ(ReadAll(*reader_), model_);
  EXPECT_EQ(CountByValue(*reader_), model_.size());
}

// A write that fails while the transaction writes what it appended loses the transaction's
// changes: its commit must fail, not report the rest as done.
TEST_F(TransactionSpillTest, AFailedWriteOutFailsTheCommitAndLeavesTheTableAsBefore) {
  const TRows before = model_;
  directories_[0]->StartTransaction();
  platform::InjectFileFault(platform::TFileFault::Write, 1, 0, scratch_.Path());
  bool failed = false;
  for (int32_t k = kCommitted + 1; k <= kCommitted + 40000 && !failed; ++k) {
    try {
      Insert(k);
    } catch (const EFenEngineError&) {
      failed = true;
    }
  }
  platform::InjectFileFault(platform::TFileFault::Write, 0);
  ASSERT_TRUE(failed) << "no write was made in the transaction";
  EXPECT_THROW(directories_[0]->Commit(true), EFenEngineError);
  EXPECT_EQ(ReadAll(*writer_), before);
  EXPECT_EQ(ReadAll(*reader_), before);
}

}  // namespace
}  // namespace tovenmarsh::engine
