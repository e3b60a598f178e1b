// A reading cursor and another user of the same table (its own session, directory and caches, as
// another process has them): every cache miss of the reader looks for the other user's writes,
// and a step that meets them starts again from the record it stood on, neither skipping nor
// repeating a record; scans reading ahead past their leaf read every record once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/store/btree.h"
#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/table/session.h"
#include "engine/table/shared_table.h"
#include "file_test_support.h"
#include "table_test_support.h"

namespace tovenmarsh::engine {
namespace {

constexpr int32_t kRecords = 3000;

class CursorReadChangeTest : public testing::TwoUsersTest {
 protected:
  // A new table of kRecords records: key k with value 10 k, in record k.
  void MakeTable(const std::string& name) {
    table_ = name;
    Create(name, testing::KeyValueDefinition());
    TDataCursor& w = Open(1, true);
    for (int32_t k = 1; k <= kRecords; ++k) Insert(w, k, k * 10);
    w.Close();
  }
  // A cursor of user 0 (the reader) or user 1 (the other user).
  TDataCursor& Open(int user, bool exclusive = false) { return OpenAs(user, table_, exclusive); }
  static int32_t Get(TDataCursor& c, const std::vector<uint8_t>& r, uint32_t field) {
    int32_t v = 0;
    c.GetFieldData(field, r.data(), &v);
    return v;
  }
  static void Insert(TDataCursor& c, int32_t key, int32_t value) { testing::InsertKeyValue(c, key, value); }
  static bool Find(TDataCursor& c, int32_t key, std::vector<uint8_t>& r) { return testing::FindKeyValue(c, key, r); }
  // The other user deletes the records of keys [from, to] in one transaction.
  void DeleteKeys(int32_t from, int32_t to) {
    TDataCursor& w = Open(1);
    std::vector<uint8_t> r(w.GetRecordSize());
    directories_[1]->StartTransaction();
    for (int32_t k = from; k <= to; ++k) {
      ASSERT_TRUE(Find(w, k, r)) << k;
      w.DeleteRecord(r.data(), false);
    }
    directories_[1]->Commit(true);
    w.Close();
  }
  // Where the entry of a sequence number lies in its leaf: entries before and after it.
  static std::pair<int, int> LeafPlace(TDataCursor& c, int64_t sequence) {
    TBTree tree(c.Table()->Index().Store(0), TKeyOrder{});
    TTreePosition p;
    EXPECT_EQ(tree.SeekSequence(sequence, &p), TBTree::kDone);
    return {p.Pos - 1, p.Leaf.Count() - p.Pos};
  }

  std::string table_;
};

TEST_F(CursorReadChangeTest, AnotherUsersWritesShowAtTheNextCacheMiss) {
  MakeTable("big");
  TDataCursor& reader = Open(0);
  std::vector<uint8_t> r(reader.GetRecordSize());
  reader.First();
  ASSERT_EQ(reader.GetNextRecord(r.data()), 0);  // the first leaf and records are cached now
  EXPECT_EQ(reader.GetRecordCount(), kRecords);
  DeleteKeys(kRecords - 10, kRecords - 10);
  {
    TDataCursor& w = Open(1);
    Insert(w, 5000, 7);
    ASSERT_TRUE(Find(w, 2500, r));
    const int32_t value = -1;
    w.SetFieldData(2, r.data(), &value);
    w.ModifyRecord(r.data(), false, false);
    w.Close();
  }
  // Leaves the reader never fetched: each miss finds the writes.
  EXPECT_FALSE(Find(reader, kRecords - 10, r));
  ASSERT_TRUE(Find(reader, 5000, r));
  EXPECT_EQ(Get(reader, r, 2), 7);
  ASSERT_TRUE(Find(reader, 2500, r));
  EXPECT_EQ(Get(reader, r, 2), -1);
  EXPECT_EQ(reader.GetRecordCount(), kRecords);
  EXPECT_EQ(reader.GetRecNo(), 2500);
}

// The reader stands on the last (first) entry of a leaf; the other user deletes that record and
// the 50 behind (before) it; the step fetches the next (previous) leaf, finds the change, goes
// back to where the record was and takes the next record that is left; with a filter (that
// hides nothing) as without.
TEST_F(CursorReadChangeTest, AStepThatMeetsAnotherUsersDeletesSkipsNothing) {
  for (bool filtered : {false, true}) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(std::to_string(direction) + (filtered ? " filtered" : ""));
      MakeTable(std::string(direction > 0 ? "forward" : "backward") + (filtered ? "f" : ""));
      TDataCursor& reader = Open(0);
      if (filtered) reader.ActivateFilter(reader.AddFilter(nullptr, "Value > 0", false, false, false, false));
      std::vector<uint8_t> r(reader.GetRecordSize());
      const auto [before, after] = LeafPlace(reader, 1000);
      const int32_t edge = direction > 0 ? 1000 + after : 1000 - before;
      reader.SetRecNo(edge);
      ASSERT_EQ(reader.GetCurrentRecord(r.data()), 0);
      ASSERT_EQ(Get(reader, r, 1), edge);
      // The neighbouring leaf is not cached (a filtered SetRecNo walks the leaves before it).
      reader.Table()->Index().DropPages();
      if (direction > 0) DeleteKeys(edge, edge + 50);
      else DeleteKeys(edge - 50, edge);
      std::vector<int32_t> seen;
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(direction > 0 ? reader.GetNextRecord(r.data()) : reader.GetPriorRecord(r.data()), 0);
        seen.push_back(Get(reader, r, 1));
      }
      const std::vector<int32_t> expected =
          direction > 0 ? std::vector<int32_t>{edge + 51, edge + 52, edge + 53}
                        : std::vector<int32_t>{edge - 51, edge - 52, edge - 53};
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(reader.GetRecordCount(), kRecords - 51);
      EXPECT_EQ(reader.GetRecNo(), direction > 0 ? edge + 2 : edge - 53);
    }
  }
}

// Stepping reads records ahead in blocks that run on past the leaf when the leaf's records lie
// in key order. Whatever the blocks, a scan in either direction, over the whole table or a
// range, must read every record of its order once with its stored values: here after another
// user changed values, deleted records and reused their slots out of key order.
TEST_F(CursorReadChangeTest, ScansReadAheadAcrossLeavesInBothDirections) {
  MakeTable("ahead");
  std::map<int32_t, int32_t> model;
  for (int32_t k = 1; k <= kRecords; ++k) model[k] = k * 10;
  {
    TDataCursor& w = Open(1);
    std::vector<uint8_t> r(w.GetRecordSize());
    for (int32_t k = 1500; k <= 1600; ++k) {
      ASSERT_TRUE(Find(w, k, r));
      const int32_t value = -k;
      w.SetFieldData(2, r.data(), &value);
      w.ModifyRecord(r.data(), false, false);
      model[k] = value;
    }
    w.Close();
  }
  DeleteKeys(2000, 2010);
  for (int32_t k = 2000; k <= 2010; ++k) model.erase(k);
  {
    TDataCursor& w = Open(1);
    for (int32_t k = 6000; k <= 6010; ++k) {  // into the freed slots, last freed first
      Insert(w, k, k);
      model[k] = k;
    }
    Insert(w, 5000, 5);  // appended after the last slot
    model[5000] = 5;
    w.Close();
  }
  for (bool ranged : {false, true}) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(std::to_string(direction) + (ranged ? " ranged" : ""));
      TDataCursor& reader = Open(0);
      std::vector<uint8_t> r(reader.GetRecordSize());
      int32_t from = 1, to = 1 << 30;
      if (ranged) {
        from = 1000;
        to = 2500;
        std::vector<uint8_t> lo(reader.GetRecordSize()), hi(reader.GetRecordSize());
        reader.InitRecord(lo.data());
        reader.InitRecord(hi.data());
        reader.SetFieldData(1, lo.data(), &from);
        reader.SetFieldData(1, hi.data(), &to);
        reader.SetRange(false, lo.data(), 1, hi.data(), 1);
      }
      std::vector<std::pair<int32_t, int32_t>> seen, expected;
      for (const auto& [k, v] : model)
        if (k >= from && k <= to) expected.emplace_back(k, v);
      if (direction < 0) std::reverse(expected.begin(), expected.end());
      if (direction > 0) reader.First();
      else reader.Last();
      while ((direction > 0 ? reader.GetNextRecord(r.data()) : reader.GetPriorRecord(r.data())) == 0)
        seen.emplace_back(Get(reader, r, 1), Get(reader, r, 2));
      EXPECT_EQ(seen, expected);
      reader.Close();
    }
  }
}

// A walk whose records lie scattered (no run to read ahead) through a record cache kept full
// copies records straight from the file. Between steps the other user changes values ahead of
// the reader, deletes records and inserts new keys into freed slots: every step must answer the
// next key of the table as it stands then, with its stored value, forward and backward, over the
// whole order and over a range.
TEST_F(CursorReadChangeTest, ScatteredWalksThroughAFullCacheSeeEveryWriteOfAnotherUser) {
  constexpr int32_t kCount = 600;
  for (bool ranged : {false, true}) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(std::to_string(direction) + (ranged ? " ranged" : ""));
      table_ = std::string("scattered") + (direction > 0 ? "f" : "b") + (ranged ? "r" : "");
      Create(table_, testing::KeyValueDefinition());
      // Even keys in an order unrelated to the record numbers; odd keys come later.
      std::map<int32_t, int32_t> model;
      {
        TDataCursor& w = Open(1, true);
        for (int32_t i = 0; i < kCount; ++i) {
          const int32_t k = 2 * ((i * 241) % kCount);
          Insert(w, k, k * 10);
          model[k] = k * 10;
        }
        w.Close();
      }
      const int32_t from = ranged ? 200 : 0, to = ranged ? 900 : 1 << 30;
      TDataCursor& reader = Open(0);
      reader.Table()->Data().SetNormalCapacity(4);
      std::vector<uint8_t> r(reader.GetRecordSize());
      if (ranged) {
        std::vector<uint8_t> lo(reader.GetRecordSize()), hi(reader.GetRecordSize());
        reader.InitRecord(lo.data());
        reader.InitRecord(hi.data());
        reader.SetFieldData(1, lo.data(), &from);
        reader.SetFieldData(1, hi.data(), &to);
        reader.SetRange(false, lo.data(), 1, hi.data(), 1);
      }
      if (direction > 0) reader.First();
      else reader.Last();
      // The next key of the model beyond `last` in the walk's direction, inside the range.
      auto expectedAfter = [&](int64_t last) -> std::pair<int32_t, int32_t> {
        if (direction > 0) {
          auto it = model.upper_bound(static_cast<int32_t>(last));
          if (it == model.end() || it->first > to) return {-1, 0};
          return *it;
        }
        auto it = model.lower_bound(static_cast<int32_t>(last));
        if (it == model.begin()) return {-1, 0};
        --it;
        if (it->first < from) return {-1, 0};
        return *it;
      };
      int64_t last = direction > 0 ? from - 1 : std::min<int64_t>(to, 1 << 20) + 1;
      int steps = 0;
      for (;;) {
        const auto want = expectedAfter(last);
        const int got = direction > 0 ? reader.GetNextRecord(r.data()) : reader.GetPriorRecord(r.data());
        if (want.first < 0) {
          EXPECT_NE(got, 0) << "read past the end: key " << Get(reader, r, 1);
          break;
        }
        ASSERT_EQ(got, 0) << "ended early before key " << want.first;
        ASSERT_EQ(Get(reader, r, 1), want.first);
        ASSERT_EQ(Get(reader, r, 2), want.second) << "stale value of key " << want.first;
        last = want.first;
        if (++steps % 7 != 0) continue;
        // The other user: new values for the next keys, one of them deleted, an odd key inserted
        // just ahead (into the freed slot) and another far ahead.
        TDataCursor& w = Open(1);
        std::vector<uint8_t> row(w.GetRecordSize());
        const int32_t step = direction > 0 ? 2 : -2;
        for (int j = 1; j <= 3; ++j) {
          const int32_t k = static_cast<int32_t>(last) + j * step;
          if (!model.count(k)) continue;
          ASSERT_TRUE(Find(w, k, row));
          const int32_t value = -k - steps;
          w.SetFieldData(2, row.data(), &value);
          w.ModifyRecord(row.data(), false, false);
          model[k] = value;
        }
        const int32_t gone = static_cast<int32_t>(last) + 4 * step;
        if (model.count(gone)) {
          ASSERT_TRUE(Find(w, gone, row));
          w.DeleteRecord(row.data(), false);
          model.erase(gone);
        }
        for (const int32_t k : {static_cast<int32_t>(last) + step / 2 * 3, static_cast<int32_t>(last) + step * 20 + step / 2}) {
          if (k < 0 || model.count(k)) continue;
          Insert(w, k, k * 3);
          model[k] = k * 3;
        }
        w.Close();
      }
      EXPECT_LE(reader.Table()->Data().CachedRecords(), 8u);
      reader.Close();
    }
  }
}

// A reader in physical order steps through the live records in record order. Its visible set is
// built afresh after each round of the other user's writes: deletes at the ends and inside,
// slots reused until every slot is live again, appends; each time the walk must give exactly
// the model's records in slot order.
TEST_F(CursorReadChangeTest, PhysicalWalksFollowDeletesAndReusedSlots) {
  MakeTable("physical");
  std::map<uint32_t, std::pair<int32_t, int32_t>> slots;  // record number: key, value
  for (int32_t k = 1; k <= kRecords; ++k) slots[static_cast<uint32_t>(k)] = {k, k * 10};
  // Rounds: keys deleted, then keys inserted (reusing freed slots, then appending).
  const std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> rounds = {
      {{}, {}},
      {{1, kRecords, 77}, {}},
      {{}, {5001, 5002, 5003}},
      {{2, 3, 4, 150}, {5004}},
      {{}, {5005, 5006, 5007, 5008, 5009}},
  };
  for (size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto& [deletes, inserts] = rounds[round];
    if (!deletes.empty() || !inserts.empty()) {
      TDataCursor& w = Open(1);
      std::vector<uint8_t> r(w.GetRecordSize());
      for (const int32_t k : deletes) {
        ASSERT_TRUE(Find(w, k, r)) << k;
        const uint32_t number = w.CurrentRecordNumber();
        w.DeleteRecord(r.data(), false);
        slots.erase(number);
      }
      for (const int32_t k : inserts) {
        Insert(w, k, k + 1);
        ASSERT_TRUE(Find(w, k, r)) << k;
        slots[w.CurrentRecordNumber()] = {k, k + 1};
      }
      w.Close();
    }
    TDataCursor& reader = Open(0);
    reader.SetIndexNumber(kPhysicalOrder);
    std::vector<uint8_t> r(reader.GetRecordSize());
    std::vector<std::pair<int32_t, int32_t>> seen, expected;
    for (const auto& [number, row] : slots) expected.push_back(row);
    reader.First();
    while (reader.GetNextRecord(r.data()) == 0) seen.emplace_back(Get(reader, r, 1), Get(reader, r, 2));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(reader.GetRecordCount(), static_cast<int64_t>(expected.size()));
    reader.Close();
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
