// A transaction of inserts whose index keys go in by key batches, killed at any write or sync
// (strace injects SIGKILL at the N-th pwrite64, fdatasync, fsync or ftruncate), leaves a table that opens with its old rows or with all
// the new ones, every index holding every row and passing the index file's and the trees'
// verification; once the new rows have been seen, no later kill point shows the old ones. The
// inserts reuse deleted slots and append, in an order that is not the keys'.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/start/engine_start.h"
#include "engine/store/btree.h"
#include "engine/table/directory.h"
#include "engine/table/session.h"
#include "engine/table/shared_table.h"
#include "table_test_support.h"
#include "traced_child.h"

namespace tovenmarsh::engine {
namespace {

namespace fs = std::filesystem;

constexpr int kBaseRows = 40;
constexpr int kNewRows = 2000;

using testing::Field;
using testing::WaitChild;

IndexDesc Index(const char* name, uint16_t field, bool unique, bool noCase) {
  IndexDesc d = testing::Index(name, {field}, unique);
  d.CaseInsensitive = noCase;
  return d;
}

void Insert(TDataCursor& c, int32_t id, const std::string& name, int32_t age) {
  std::vector<uint8_t> b(c.GetRecordSize());
  c.InitRecord(b.data());
  c.SetFieldData(1, b.data(), &id);
  c.SetFieldData(2, b.data(), name.c_str());
  c.SetFieldData(3, b.data(), &age);
  c.InsertRecord(b.data(), false);
}

// The rows of a reopened table in primary-key order ("id name age"); `fault` tells an index
// that misses rows or fails verification.
std::vector<std::string> Read(const std::string& dir, std::string* fault) {
  std::vector<std::string> rows;
  TDataSession* session = CreateEngineSession();
  TDataDirectory* d = session->OpenDirectory("db", dir);
  try {
    TDataCursor c(d);
    c.SetTableName("people");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.First();
    while (c.GetNextRecord(b.data()) == 0) {
      int32_t id = 0, age = 0;
      char name[16] = {};
      c.GetFieldData(1, b.data(), &id);
      c.GetFieldData(2, b.data(), name);
      c.GetFieldData(3, b.data(), &age);
      rows.push_back(std::to_string(id) + " " + name + " " + std::to_string(age));
    }
    for (int n = 1; n < c.GetIndexCount(); ++n) {
      c.SetIndexNumber(static_cast<uint8_t>(n));
      size_t seen = 0;
      c.First();
      while (c.GetNextRecord(b.data()) == 0) ++seen;
      if (seen != rows.size()) *fault = "index " + std::to_string(n) + " misses rows";
    }
    TDataTable& t = *c.Table();
    t.Index().Verify(t.Data().Fields());
    for (uint8_t s = 0; s <= t.Index().SecondaryCount(); ++s) {
      std::vector<uint32_t> pages;
      int64_t records = 0;
      const std::string tree = TBTree(t.Index().Store(s), TKeyOrder{}).Verify(&pages, &records);
      if (!tree.empty() || records != static_cast<int64_t>(rows.size())) *fault = "slot " + std::to_string(s) + ": " + tree;
    }
    c.Close();
  } catch (const EFenEngineError& e) {
    *fault = e.Message();
  }
  session->CloseDirectory(d);
  FreeEngineSession(session);
  return rows;
}

// The child: one transaction of batched inserts into the table in $TM_KEY_BATCH_CRASH_DIR.
TEST(KeyBatchCrashChild, Run) {
  const char* dir = std::getenv("TM_KEY_BATCH_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "run by KeyBatchCrashTest";
  EngineStart();
  TDataSession* s = CreateEngineSession();
  TDataDirectory* d = s->OpenDirectory("db", dir);
  {
    TDataCursor c(d);
    c.SetTableName("people");
    c.Open();
    std::vector<int32_t> ids(kNewRows);
    for (int i = 0; i < kNewRows; ++i) ids[i] = 1000 + i;
    std::mt19937 random(99);
    std::shuffle(ids.begin(), ids.end(), random);
    d->StartTransaction();
    if (!c.BeginKeyBatch()) std::abort();
    for (int i = 0; i < kNewRows; ++i) {
      Insert(c, ids[i], "New" + std::to_string(ids[i]), ids[i] % 9);
      if (i % 700 == 699) c.FlushKeyBatch();
    }
    c.EndKeyBatch(true);
    d->Commit(true);
    c.Close();
  }
  s->CloseDirectory(d);
  FreeEngineSession(s);
  EngineStop();
}

// Kills at the `killAt`-th call of `call` (0: none; the calls are then listed in `trace`).
pid_t StartChild(const std::string& dir, const std::string& call, int killAt, const std::string& trace) {
  const testing::TTracedChild child{"KeyBatchCrashChild.Run", {{"TM_KEY_BATCH_CRASH_DIR", dir}}};
  return testing::StartTracedChild(child, call, killAt, "pwrite64,fdatasync,fsync,ftruncate", trace);
}

class KeyBatchCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "key_batch_crash_" + std::to_string(getpid()) + "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EngineStart();
  }
  void TearDown() override {
    EngineStop();
    fs::remove_all(dir_);
  }

  // The table before the child: rows inserted one by one, a third of them deleted again.
  void CreateBase(const std::string& dir) {
    TDataSession* session = CreateEngineSession();
    TDataDirectory* d = session->OpenDirectory("db", dir);
    {
      TDataCursor c(d);
      c.SetTableName("people");
      c.SetExclusive(true);
      c.CreateTable(TTableAttributes{}, false,
                    {Index("", 1, true, false), Index("ByAge", 3, false, false), Index("ByName", 2, true, true)},
                    {Field("Id", fldInt32), Field("Name", fldZString, 10), Field("Age", fldInt32)});
      c.Open();
      for (int32_t i = kBaseRows; i >= 1; --i) Insert(c, i * 3, "old" + std::to_string(i), i % 4);
      std::vector<uint8_t> probe(c.GetRecordSize()), b(c.GetRecordSize());
      for (int32_t i = 1; i <= kBaseRows; i += 3) {
        const int32_t id = i * 3;
        c.InitRecord(probe.data());
        c.SetFieldData(1, probe.data(), &id);
        if (!c.FindKey(probe.data(), false, b.data(), 0, false, 0)) std::abort();
        c.DeleteRecord(b.data(), false);
      }
      c.Close();
    }
    session->CloseDirectory(d);
    FreeEngineSession(session);
  }

  std::string dir_;
};

TEST_F(KeyBatchCrashTest, KilledAtAnyWriteOpensWithTheOldRowsOrAllTheNew) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string base = dir_ + "base/";
  fs::create_directories(base);
  CreateBase(base);
  std::string fault;
  const std::vector<std::string> before = Read(base, &fault);
  ASSERT_EQ(fault, "");
  ASSERT_LT(before.size(), static_cast<size_t>(kBaseRows));
  const std::string counted = dir_ + "counted/";
  fs::copy(base, counted);
  const std::string trace = dir_ + "trace.txt";
  ASSERT_EQ(WaitChild(StartChild(counted, "", 0, trace)), 0);
  const std::vector<std::string> after = Read(counted, &fault);
  ASSERT_EQ(fault, "");
  ASSERT_EQ(after.size(), before.size() + kNewRows);
  std::vector<std::pair<std::string, int>> calls = {{"pwrite64", 0}, {"fdatasync", 0}, {"fsync", 0}, {"ftruncate", 0}};
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
      for (auto& [call, count] : calls)
        if (line.find(" " + call + "(") != std::string::npos && line.find("resumed>") == std::string::npos) ++count;
  }
  ASSERT_GE(calls[0].second, 3);  // at least the journal, the records and the index pages
  for (const auto& [call, total] : calls) {
    bool sawNew = false;
    int killed = 0;
    for (int n = 1; n <= total && !HasFailure(); ++n) {
      const std::string where = "killed at " + call + " " + std::to_string(n) + " of " + std::to_string(total);
      const std::string work = dir_ + call + std::to_string(n) + "/";
      fs::copy(base, work);
      const int status = WaitChild(StartChild(work, call, n, ""));
      if (WIFSIGNALED(status)) ++killed;
      const std::vector<std::string> state = Read(work, &fault);
      ASSERT_EQ(fault, "") << where;
      ASSERT_TRUE(state == before || state == after) << where << ": " << state.size() << " rows";
      if (state == after) sawNew = true;
      ASSERT_FALSE(sawNew && state == before) << where << ": the old rows after the new ones";
      // Reopened once, the table stays as it is.
      ASSERT_TRUE(Read(work, &fault) == state) << where;
      fs::remove_all(work);
    }
    std::printf("%s: killed at each of %d calls (%d killed)\n", call.c_str(), total, killed);
    if (total > 0) {
      EXPECT_GT(killed, 0) << call;
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
