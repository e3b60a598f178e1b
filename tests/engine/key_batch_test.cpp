// Inserts whose index keys go in by key batches (TDataCursor::BeginKeyBatch) against the same
// inserts one by one: two tables take the same random rounds of deletes (which leave slots for
// the inserts to reuse) and inserts, one of them batched and flushed at random points, and
// every index of both must walk the same rows in the same order and pass the index file's and
// the trees' verification. Keys repeat in the non-unique indexes; the indexes are unique,
// descending, case-insensitive and packed. A flush meeting a duplicate raises the error the
// insert one by one raises, and the rollback leaves the table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/store/btree.h"
#include "table_test_support.h"

namespace tovenmarsh::engine {
namespace {

using testing::ErrorCode;
using testing::Field;

struct TRow {
  int32_t Id = 0;
  std::string Name;  // unique whatever its case
  int32_t Num = 0;   // repeats
  std::string Word;  // repeats, in mixed case
};

IndexDesc Described(const char* name, std::initializer_list<uint16_t> fields, bool unique, bool descending,
                    bool noCase, uint8_t compression) {
  IndexDesc d = testing::Index(name, fields, unique);
  d.Descending = descending;
  d.CaseInsensitive = noCase;
  d.Compression = compression;
  for (size_t i = 0; descending && i < fields.size(); ++i) d.FieldDescending[i] = 1;
  return d;
}

TTableDefinition Definition() {
  TTableDefinition d;
  d.Data.Fields = {Field("Id", fldInt32), Field("Name", fldZString, 10), Field("Num", fldInt32),
                   Field("Word", fldZString, 6)};
  d.Indexes = {Described("", {1}, true, false, false, 0),
               Described("ByNum", {3}, false, false, false, 0),
               Described("ByNumNameDown", {3, 2}, false, true, false, 0),
               Described("ByWordNoCase", {4}, false, false, true, 0),
               Described("ByNameNoCase", {2}, true, false, true, 0),
               Described("ByWordPacked", {4, 3}, false, false, false, 3)};
  return d;
}

class KeyBatchTest : public testing::EngineDirectoryTest {
 protected:
  void Insert(TDataCursor& c, const TRow& row) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.SetFieldData(1, r.data(), &row.Id);
    c.SetFieldData(2, r.data(), row.Name.c_str());
    c.SetFieldData(3, r.data(), &row.Num);
    c.SetFieldData(4, r.data(), row.Word.c_str());
    c.InsertRecord(r.data(), false);
  }

  void Delete(TDataCursor& c, int32_t id) {
    c.SetIndexNumber(0);
    std::vector<uint8_t> probe(c.GetRecordSize()), r(c.GetRecordSize());
    c.InitRecord(probe.data());
    c.SetFieldData(1, probe.data(), &id);
    ASSERT_TRUE(c.FindKey(probe.data(), false, r.data(), 0, false, 0)) << id;
    c.DeleteRecord(r.data(), false);
  }

  // Every index walked whole: its rows in its order, one list per index.
  std::vector<std::vector<std::string>> Walks(TDataCursor& c) {
    std::vector<std::vector<std::string>> walks;
    std::vector<uint8_t> r(c.GetRecordSize());
    for (int n = 0; n < c.GetIndexCount(); ++n) {
      c.SetIndexNumber(static_cast<uint8_t>(n));
      std::vector<std::string> rows;
      c.First();
      while (c.GetNextRecord(r.data()) == 0) {
        int32_t id = 0, num = 0;
        char name[16] = {}, word[16] = {};
        c.GetFieldData(1, r.data(), &id);
        c.GetFieldData(2, r.data(), name);
        c.GetFieldData(3, r.data(), &num);
        c.GetFieldData(4, r.data(), word);
        rows.push_back(std::to_string(id) + "|" + name + "|" + std::to_string(num) + "|" + word);
      }
      walks.push_back(std::move(rows));
    }
    c.SetIndexNumber(0);
    return walks;
  }

  // The index file's header checks and every tree's structural rules, each holding every row.
  void ExpectVerified(TDataCursor& c, size_t rows) {
    TDataTable& t = *c.Table();
    ASSERT_NO_THROW(t.Index().Verify(t.Data().Fields()));
    std::vector<uint8_t> slots = {0, static_cast<uint8_t>(index_format::kStatusSlot)};
    for (uint8_t s = 1; s <= t.Index().SecondaryCount(); ++s) slots.push_back(s);
    for (uint8_t s : slots) {
      std::vector<uint32_t> pages;
      int64_t records = 0;
      // A table without a language orders keys by their bytes, reversed in a descending index.
      TKeyOrder order;
      order.Bytewise = s != index_format::kStatusSlot && t.Index().SlotDesc(s).Descending ? -1 : 1;
      ASSERT_EQ(TBTree(t.Index().Store(s), order).Verify(&pages, &records), "") << "slot " << int(s);
      // The status index also keeps a key for every deleted slot.
      if (s != index_format::kStatusSlot) EXPECT_EQ(records, static_cast<int64_t>(rows)) << "slot " << int(s);
      else EXPECT_GE(records, static_cast<int64_t>(rows));
    }
  }
};

// Rounds of deletes and inserts, batched on one table and one by one on the other; the cases
// vary the rows a round inserts and how often the batch is flushed before its end.
TEST_F(KeyBatchTest, BatchedInsertsWalkAndVerifyAsInsertsOneByOne) {
  struct TCase {
    const char* Name;
    int Rounds;
    int MostRows;    // inserted per round, 0..MostRows
    int FlushOneIn;  // an extra flush after a row, one time in this many (0: never)
    int DeleteShare; // percent of the live rows deleted before each round
  };
  const TCase cases[] = {
      {"large rounds, one flush at the end", 4, 1500, 0, 30},
      {"small rounds flushed often", 12, 120, 9, 50},
      {"everything deleted and inserted again", 5, 700, 100, 100},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string one = std::string("one_") + std::to_string(&k - cases);
    const std::string batched = std::string("batched_") + std::to_string(&k - cases);
    ASSERT_NO_FATAL_FAILURE(Create(one, Definition()));
    ASSERT_NO_FATAL_FAILURE(Create(batched, Definition()));
    TDataCursor& a = Open(one);
    TDataCursor& b = Open(batched);
    std::mt19937 random(4711 + static_cast<unsigned>(&k - cases));
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::set<int32_t> ids;
    int nextName = 0;
    const char* words[] = {"ab", "AB", "Ab", "cd", "CD", "e", "", "zz"};
    for (int round = 0; round < k.Rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<int32_t> gone;
      for (int32_t id : ids)
        if (pick(1, 100) <= k.DeleteShare) gone.push_back(id);
      std::shuffle(gone.begin(), gone.end(), random);
      for (int32_t id : gone) {
        ASSERT_NO_FATAL_FAILURE(Delete(a, id));
        ASSERT_NO_FATAL_FAILURE(Delete(b, id));
        ids.erase(id);
      }
      std::vector<TRow> rows(static_cast<size_t>(pick(0, k.MostRows)));
      for (TRow& row : rows) {
        do row.Id = pick(-5000, 5000);
        while (!ids.insert(row.Id).second);
        row.Name = (pick(0, 1) ? "n" : "N") + std::to_string(nextName++);
        row.Num = pick(0, 25);
        row.Word = words[pick(0, 7)];
      }
      directory_->StartTransaction();
      for (const TRow& row : rows) Insert(a, row);
      directory_->Commit(true);
      directory_->StartTransaction();
      ASSERT_TRUE(b.BeginKeyBatch());
      for (const TRow& row : rows) {
        Insert(b, row);
        if (k.FlushOneIn != 0 && pick(1, k.FlushOneIn) == 1) b.FlushKeyBatch();
      }
      b.EndKeyBatch(true);
      directory_->Commit(true);
      const auto walks = Walks(a);
      ASSERT_EQ(walks[0].size(), ids.size());
      ASSERT_EQ(Walks(b), walks);
      ASSERT_NO_FATAL_FAILURE(ExpectVerified(a, ids.size()));
      ASSERT_NO_FATAL_FAILURE(ExpectVerified(b, ids.size()));
    }
    // Written and read back from the files, the batched table is the same.
    const auto walks = Walks(b);
    a.Close();
    b.Close();
    TDataCursor& again = Open(batched);
    EXPECT_EQ(Walks(again), walks);
    ASSERT_NO_FATAL_FAILURE(ExpectVerified(again, ids.size()));
    // And it takes changes by the usual paths.
    directory_->StartTransaction();
    Insert(again, {9999, "fresh", 3, "ab"});
    directory_->Commit(true);
    ASSERT_NO_FATAL_FAILURE(Delete(again, 9999));
    EXPECT_EQ(Walks(again), walks);
    ASSERT_NO_FATAL_FAILURE(ExpectVerified(again, ids.size()));
  }
}

// A batch holding a key a unique index has already, or holds twice, fails at its flush with the
// error an insert one by one gives; rolled back, the table is as it was.
TEST_F(KeyBatchTest, AFlushMeetingADuplicateRaisesAndTheRollbackKeepsTheTable) {
  struct TCase {
    const char* Name;
    TRow Bad;
    const char* Index;  // reported
  };
  const TCase cases[] = {
      {"an id a row has", {8, "fresh1", 1, "x"}, ""},
      {"an id the batch has", {1007, "fresh2", 1, "x"}, ""},
      {"a name a row has but for case", {2000, "NAME8", 1, "x"}, "ByNameNoCase"},
      {"a name the batch has but for case", {2001, "NAME1010", 1, "x"}, "ByNameNoCase"},
  };
  ASSERT_NO_FATAL_FAILURE(Create("t", Definition()));
  TDataCursor& c = Open("t");
  directory_->StartTransaction();
  for (int32_t i = 1; i <= 300; ++i) Insert(c, {i, "name" + std::to_string(i), i % 7, "w"});
  directory_->Commit(true);
  // Slots to reuse: ids 1, 4, 7 ... go.
  for (int32_t i = 1; i <= 300; i += 3) ASSERT_NO_FATAL_FAILURE(Delete(c, i));
  const auto before = Walks(c);
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // One by one: the error and the index it names.
    directory_->StartTransaction();
    std::string index;
    const uint16_t single = ErrorCode(
        [&] {
          for (int32_t i = 1000; i < 1020; ++i) Insert(c, {i, "name" + std::to_string(i), 2, "y"});
          Insert(c, k.Bad);
        },
        nullptr, &index);
    directory_->Rollback();
    ASSERT_EQ(single, kErrDuplicateKey);
    ASSERT_EQ(index, k.Index);
    ASSERT_EQ(Walks(c), before);
    // Batched: the same at the flush.
    directory_->StartTransaction();
    ASSERT_TRUE(c.BeginKeyBatch());
    const uint16_t batched = ErrorCode(
        [&] {
          for (int32_t i = 1000; i < 1020; ++i) Insert(c, {i, "name" + std::to_string(i), 2, "y"});
          Insert(c, k.Bad);
          for (int32_t i = 1020; i < 1030; ++i) Insert(c, {i, "name" + std::to_string(i), 3, "z"});
          c.FlushKeyBatch();
        },
        nullptr, &index);
    c.EndKeyBatch(false);
    directory_->Rollback();
    EXPECT_EQ(batched, kErrDuplicateKey);
    EXPECT_EQ(index, k.Index);
    ASSERT_EQ(Walks(c), before);
    ASSERT_NO_FATAL_FAILURE(ExpectVerified(c, before[0].size()));
  }
}

// Outside a transaction, or with the ids of an auto-increment field given by the caller,
// inserts are not batched.
TEST_F(KeyBatchTest, NoBatchWithoutATransactionOrWithGivenIds) {
  TTableDefinition d;
  d.Data.Fields = {Field("Id", fldInt32, 0, fldstAutoInc), Field("Num", fldInt32)};
  d.Indexes = {testing::Index("", {1}, true)};
  ASSERT_NO_FATAL_FAILURE(Create("t", d));
  TDataCursor& c = Open("t");
  EXPECT_FALSE(c.BeginKeyBatch());
  directory_->StartTransaction();
  c.SetAutoIncWritable(true);
  EXPECT_FALSE(c.BeginKeyBatch());
  c.SetAutoIncWritable(false);
  EXPECT_TRUE(c.BeginKeyBatch());
  EXPECT_TRUE(c.InKeyBatch());
  c.EndKeyBatch(true);
  EXPECT_FALSE(c.InKeyBatch());
  directory_->Commit(true);
}

}  // namespace
}  // namespace tovenmarsh::engine
