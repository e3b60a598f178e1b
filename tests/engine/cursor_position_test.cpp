// Inserts that keep the cursor's position, checked against a cursor brought up to date after
// every insert and against a plain model of the table: two identical tables get the same random
// operations (own inserts keeping or taking the position, refused duplicates, another user's
// inserts, changes and deletes, steps, record numbers, counts, ranges, filters, index switches,
// a second cursor going to the first, clones, bookmarks, full scans). On one table the cursor
// runs a bracketed call right after each insert; on the other it does not. Everything the two
// cursors answer must agree, and the records read must be the model's. Also: inserts keeping
// the position inside a transaction, and scans reading ahead that stay inside their range.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "table_test_support.h"

namespace tovenmarsh::engine::testing {
namespace {

// Every write syncs its journal: on a memory file system the many writes here stay quick.
const bool kScratchInMemory = access("/dev/shm", W_OK) == 0 && setenv("TMPDIR", "/dev/shm", 0) == 0;

constexpr int kTables = 2;  // 0: brought up to date after each insert, 1: left to the next call
const char* const kIndexNames[] = {"", "ByB", "ByBDesc"};

TTableDefinition Definition() {
  TTableDefinition d;
  d.Data.Fields = {Field("A", fldInt32), Field("B", fldInt32), Field("C", fldInt32)};
  IndexDesc desc = Index("ByBDesc", {2, 1}, false);
  desc.Descending = true;
  desc.FieldDescending[0] = desc.FieldDescending[1] = 1;
  d.Indexes = {Index("", {1}, true), Index("ByB", {2, 1}, false), desc};
  return d;
}

struct TRow {
  int32_t B = 0, C = 0;
};

class CursorPositionTest : public TwoUsersTest {
 protected:
  // Each call sees the other user's changes at once (without this they show at a cache miss).
  void SetUp() override {
    TwoUsersTest::SetUp();
    for (TDataSession* s : sessions_) s->StrictChangeDetection = true;
  }
  static std::vector<uint8_t> Buffer(TDataCursor& c) { return std::vector<uint8_t>(c.GetRecordSize()); }
  static int32_t Int(TDataCursor& c, const std::vector<uint8_t>& b, uint32_t field) {
    int32_t v = 0;
    if (c.GetFieldData(field, b.data(), &v)) return INT32_MIN;
    return v;
  }
  static std::vector<uint8_t> Record(TDataCursor& c, int32_t a, int32_t b, int32_t v) {
    std::vector<uint8_t> r = Buffer(c);
    c.InitRecord(r.data());
    c.SetFieldData(1, r.data(), &a);
    c.SetFieldData(2, r.data(), &b);
    c.SetFieldData(3, r.data(), &v);
    return r;
  }
  // What a read answered: the code and the record's three values (A only when none was read).
  static std::string Answer(TDataCursor& c, int rc, const std::vector<uint8_t>& b) {
    if (rc != 0) return "rc" + std::to_string(rc);
    return std::to_string(Int(c, b, 1)) + "/" + std::to_string(Int(c, b, 2)) + "/" + std::to_string(Int(c, b, 3));
  }
  // 1500 records stored in key order (A = 1..1500, B = A % 7, C = A) behind a record cache of
  // 40, so that walks read ahead and evict: the model of what was stored.
  static std::map<int32_t, TRow> FillInKeyOrder(TDataCursor& c) {
    c.Table()->Data().SetNormalCapacity(40);
    std::map<int32_t, TRow> model;
    for (int32_t a = 1; a <= 1500; ++a) {
      std::vector<uint8_t> r = Record(c, a, a % 7, a);
      c.InsertRecord(r.data(), false);
      model[a] = {a % 7, a};
    }
    return model;
  }
  static std::string Flags(TDataCursor& c) {
    return std::string(c.Bof() ? "B" : "-") + (c.Eof() ? "E" : "-") + "#" + std::to_string(c.CurrentRecordNumber());
  }
};

// Every read must show the model's values for its key.
void CheckAgainstModel(const std::map<int32_t, TRow>& model, const std::string& answer) {
  if (answer.rfind("rc", 0) == 0) return;
  const int32_t a = std::stoi(answer.substr(0, answer.find('/')));
  auto it = model.find(a);
  ASSERT_NE(it, model.end()) << "read a record the table does not hold: " << answer;
  EXPECT_EQ(answer, std::to_string(a) + "/" + std::to_string(it->second.B) + "/" + std::to_string(it->second.C));
}

TEST_F(CursorPositionTest, DeferredInsertsAnswerLikeInsertsBroughtUpToDate) {
  std::mt19937 rng(20261210);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::string names[kTables] = {"eager", "lazy"};
  TDataCursor* own[kTables];
  TDataCursor* other[kTables];
  TDataCursor* follower[kTables];
  for (int t = 0; t < kTables; ++t) {
    Create(names[t], Definition());
    own[t] = &OpenAs(0, names[t]);
    other[t] = &OpenAs(1, names[t]);
    follower[t] = &OpenAs(0, names[t]);
    own[t]->Table()->Data().SetNormalCapacity(t == 0 ? 64 : 24);  // read-ahead must evict
  }
  std::map<int32_t, TRow> model;
  int index = 0;
  bool ranged = false;
  int32_t rangeLo = 0, rangeHi = 0;
  std::vector<uint8_t> marks[kTables];
  TFilter* filters[kTables] = {};
  auto inRange = [&](int32_t a) {
    return (!ranged || (a >= rangeLo && a <= rangeHi)) && (!filters[0] || model.at(a).C < 50000);
  };
  auto freeKey = [&]() {
    for (;;) {
      const int32_t a = 1 + pick(20000);
      if (!model.count(a)) return a;
    }
  };
  int operations = 0;
  for (int step = 0; step < 1500 && !HasFatalFailure(); ++step) {
    const int op = pick(21);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    std::string seen[kTables];
    ++operations;
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3: {  // own inserts keeping the position, in runs
        const int run = 1 + pick(4);
        for (int i = 0; i < run; ++i) {
          if (!model.empty() && pick(8) == 0) {  // a duplicate key: refused, nothing changes
            const int32_t a = model.begin()->first;
            for (int t = 0; t < kTables; ++t) {
              std::vector<uint8_t> r = Record(*own[t], a, 1, 1);
              EXPECT_EQ(ErrorCode([&] { own[t]->InsertRecord(r.data(), false); }), kErrDuplicateKey);
            }
            continue;
          }
          const int32_t a = freeKey(), b = pick(12), v = pick(100000);
          model[a] = {b, v};
          for (int t = 0; t < kTables; ++t) {
            std::vector<uint8_t> r = Record(*own[t], a, b, v);
            own[t]->InsertRecord(r.data(), false);
            if (t == 0) own[t]->GetRecordCount();  // any bracketed call brings it up to date
          }
        }
        break;
      }
      case 4: {  // own insert taking the position
        const int32_t a = freeKey(), b = pick(12), v = pick(100000);
        model[a] = {b, v};
        for (int t = 0; t < kTables; ++t) {
          std::vector<uint8_t> r = Record(*own[t], a, b, v);
          own[t]->InsertRecord(r.data(), true);
        }
        break;
      }
      case 5: {  // another user's insert
        const int32_t a = freeKey(), b = pick(12), v = pick(100000);
        model[a] = {b, v};
        for (int t = 0; t < kTables; ++t) {
          std::vector<uint8_t> r = Record(*other[t], a, b, v);
          other[t]->InsertRecord(r.data(), true);
        }
        break;
      }
      case 6:
      case 7: {  // another user's change of a value, or delete
        if (model.empty()) break;
        auto it = model.begin();
        std::advance(it, pick(static_cast<int>(model.size())));
        const int32_t a = it->first;
        const bool remove = op == 7;
        const int32_t v = pick(100000);
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& o = *other[t];
          std::vector<uint8_t> r = Record(o, a, 0, 0);
          ASSERT_TRUE(o.FindKey(r.data(), false, r.data(), 0, false, 1));
          if (remove) {
            o.DeleteRecord(r.data(), true);
          } else {
            o.SetFieldData(3, r.data(), &v);
            o.ModifyRecord(r.data(), true, true);
          }
        }
        if (remove) model.erase(it);
        else it->second.C = v;
        break;
      }
      case 8:
      case 9:
      case 10:
      case 11: {  // steps
        const int dir = pick(4);
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          std::vector<uint8_t> b = Buffer(c);
          int rc = 0;
          if (dir == 0) c.First();
          if (dir == 1) c.Last();
          rc = dir == 0 || dir == 2 ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data());
          seen[t] = Answer(c, rc, b) + " " + Flags(c);
          CheckAgainstModel(model, Answer(c, rc, b));
        }
        break;
      }
      case 12: {  // record number, counts, the current record
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          std::vector<uint8_t> b = Buffer(c);
          const int rc = c.GetCurrentRecord(b.data());
          seen[t] = std::to_string(c.GetRecNo()) + " " + std::to_string(c.GetRecordCount()) + " " + Answer(c, rc, b) +
                    " " + Flags(c);
          CheckAgainstModel(model, Answer(c, rc, b));
          int32_t expected = 0;
          for (const auto& [a, row] : model) expected += inRange(a) ? 1 : 0;
          EXPECT_EQ(c.GetRecordCount(), expected);
        }
        break;
      }
      case 13: {  // index switch (the range goes with it)
        index = pick(3);
        ranged = false;
        for (int t = 0; t < kTables; ++t) {
          own[t]->CancelRange();  // a switch to the index in use keeps the range
          own[t]->SwitchToIndex(kIndexNames[index]);
          seen[t] = Flags(*own[t]);
          marks[t].clear();
        }
        break;
      }
      case 14: {  // a range on the primary index, or none
        if (index != 0) break;
        ranged = pick(3) != 0;
        rangeLo = 1 + pick(20000);
        rangeHi = rangeLo + pick(6000);
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          if (ranged) {
            std::vector<uint8_t> lo = Record(c, rangeLo, 0, 0), hi = Record(c, rangeHi, 0, 0);
            c.SetRange(false, lo.data(), 1, hi.data(), 1);
          } else {
            c.CancelRange();
          }
          seen[t] = std::to_string(c.GetRecordCount()) + " " + Flags(c);
          marks[t].clear();
        }
        break;
      }
      case 15: {  // a second cursor goes to this one
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& f = *follower[t];
          std::vector<uint8_t> b = Buffer(f);
          const int g = f.GotoCursor(*own[t]);
          const int rc = g == 0 ? f.GetCurrentRecord(b.data()) : g;
          seen[t] = Answer(f, rc, b);
          CheckAgainstModel(model, seen[t]);
        }
        break;
      }
      case 16: {  // a clone
        for (int t = 0; t < kTables; ++t) {
          std::unique_ptr<TDataCursor> clone = own[t]->Clone();
          std::vector<uint8_t> b = Buffer(*clone);
          const int rc = clone->GetCurrentRecord(b.data());
          seen[t] = Answer(*clone, rc, b) + " " + std::to_string(clone->GetRecNo()) + " " +
                    std::to_string(clone->GetRecordCount());
          CheckAgainstModel(model, Answer(*clone, rc, b));
          clone->Close();
        }
        break;
      }
      case 17: {  // bookmarks: take one, or go back to the one taken
        const bool take = pick(2) == 0;
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          if (marks[t].empty() || take) {
            marks[t].assign(c.GetBookmarkSize(), 0);
            c.GetBookmark(marks[t].data());
            seen[t] = "mark";
          } else {
            std::vector<uint8_t> b = Buffer(c);
            const bool found = c.GotoBookmark(marks[t].data(), true);
            const int rc = c.GetCurrentRecord(b.data());
            seen[t] = std::to_string(found) + " " + Answer(c, rc, b);
            CheckAgainstModel(model, Answer(c, rc, b));
          }
        }
        break;
      }
      case 20: {  // a filter switched on or off (inserts then take the position at once)
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          if (filters[t]) {
            c.DropFilter(filters[t]);
            filters[t] = nullptr;
          } else {
            filters[t] = c.AddFilter(nullptr, "C < 50000", false, false, false, false);
            c.ActivateFilter(filters[t]);
          }
          seen[t] = std::to_string(c.GetRecordCount()) + " " + Flags(c);
        }
        break;
      }
      default: {  // a full scan in the current order against the model
        std::vector<std::pair<int32_t, int32_t>> order;  // (B, A)
        for (const auto& [a, row] : model)
          if (inRange(a)) order.push_back({row.B, a});
        std::vector<int32_t> expected;
        if (index == 0) {
          for (auto& p : order) expected.push_back(p.second);
          std::sort(expected.begin(), expected.end());
        } else {
          std::sort(order.begin(), order.end());
          if (index == 2) std::reverse(order.begin(), order.end());
          for (auto& p : order) expected.push_back(p.second);
        }
        for (int t = 0; t < kTables; ++t) {
          TDataCursor& c = *own[t];
          std::vector<uint8_t> b = Buffer(c);
          std::vector<int32_t> got;
          c.First();
          while (c.GetNextRecord(b.data()) == 0) {
            got.push_back(Int(c, b, 1));
            CheckAgainstModel(model, Answer(c, 0, b));
          }
          EXPECT_EQ(got, expected) << names[t];
          seen[t] = std::to_string(got.size());
        }
        break;
      }
    }
    ASSERT_EQ(seen[0], seen[1]) << "the cursor left to the next call answered differently";
  }
  EXPECT_GT(operations, 1000) << kScratchInMemory;
}

// Right after an insert that keeps the position, the position the cursor shows without a call
// (Bof, Eof, the current record number) is the one the next call settles on: an empty table
// gets its first record as the current one with the cursor before it, as when the insert
// brought the position up to date itself.
TEST_F(CursorPositionTest, PositionShownRightAfterAnInsertKeepingIt) {
  enum TStart { kEmpty, kAtStart, kAtEnd, kOnRecord, kEmptyRange };
  const TStart starts[] = {kEmpty, kAtStart, kAtEnd, kOnRecord, kEmptyRange};
  int tableNo = 0;
  for (TStart start : starts) {
    SCOPED_TRACE(static_cast<int>(start));
    const std::string name = "shown" + std::to_string(++tableNo);
    Create(name, Definition());
    TDataCursor& c = OpenAs(0, name);
    if (start != kEmpty && start != kEmptyRange)
      for (int32_t a = 10; a <= 30; a += 10) {
        std::vector<uint8_t> r = Record(c, a, a, a);
        c.InsertRecord(r.data(), true);
      }
    if (start == kEmptyRange) {
      std::vector<uint8_t> lo = Record(c, 100, 0, 0), hi = Record(c, 200, 0, 0);
      c.SetRange(false, lo.data(), 1, hi.data(), 1);
    }
    std::vector<uint8_t> b = Buffer(c);
    if (start == kAtEnd) c.Last();
    else c.First();
    if (start == kOnRecord) {
      ASSERT_EQ(c.GetNextRecord(b.data()), 0);
    }
    std::vector<uint8_t> r = Record(c, 150, 1, 1);
    c.InsertRecord(r.data(), false);
    const std::string shown = Flags(c);
    c.GetRecordCount();  // any call brings the position up to date
    EXPECT_EQ(shown, Flags(c));
  }
}

// Inserts that keep the position and are then rolled back: the next call counts and steps
// through what the table holds again, like a cursor brought up to date after each insert.
TEST_F(CursorPositionTest, DeferredInsertsRolledBack) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    std::string names[kTables] = {commit ? "ceager" : "reager", commit ? "clazy" : "rlazy"};
    TDataCursor* c[kTables];
    for (int t = 0; t < kTables; ++t) {
      Create(names[t], Definition());
      c[t] = &OpenAs(0, names[t]);
      for (int32_t a = 10; a <= 50; a += 10) {
        std::vector<uint8_t> r = Record(*c[t], a, a, a);
        c[t]->InsertRecord(r.data(), true);
      }
      c[t]->SwitchToIndex("ByB");
      c[t]->Last();
    }
    directories_[0]->StartTransaction();
    for (int t = 0; t < kTables; ++t)
      for (int32_t a : {5, 55, 25, 60}) {
        std::vector<uint8_t> r = Record(*c[t], a, a, a);
        c[t]->InsertRecord(r.data(), false);
        if (t == 0) c[t]->GetRecordCount();
      }
    if (commit) directories_[0]->Commit(true);
    else directories_[0]->Rollback();
    std::string seen[kTables];
    for (int t = 0; t < kTables; ++t) {
      std::vector<uint8_t> b = Buffer(*c[t]);
      seen[t] = std::to_string(c[t]->GetRecordCount()) + " " + std::to_string(c[t]->GetRecNo());
      while (c[t]->GetPriorRecord(b.data()) == 0) seen[t] += " " + std::to_string(Int(*c[t], b, 1));
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], commit ? "9 9 60 55 50 40 30 25 20 10 5" : "5 5 50 40 30 20 10");
  }
}

// Records stored in key order, so that scans read ahead across index leaves: a scan inside a
// range stops at its end, both ways, and after the other user changes records on either side of
// the range (and deletes some at the end of the file) the next scans read the new values.
TEST_F(CursorPositionTest, ReadAheadAcrossLeavesStaysInsideRangeAndSeesOtherUsersWrites) {
  Create("ordered", Definition());
  TDataCursor& c = OpenAs(0, "ordered");
  TDataCursor& o = OpenAs(1, "ordered");
  // A small record cache: read-ahead has to take the places of older records.
  std::map<int32_t, TRow> model = FillInKeyOrder(c);
  auto scan = [&](bool forward, int32_t lo, int32_t hi) {
    std::vector<int32_t> got, expected;
    std::vector<uint8_t> b = Buffer(c);
    if (forward) c.First();
    else c.Last();
    while ((forward ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data())) == 0) {
      got.push_back(Int(c, b, 1));
      CheckAgainstModel(model, Answer(c, 0, b));
    }
    for (const auto& [a, row] : model)
      if (a >= lo && a <= hi) expected.push_back(a);
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << (forward ? "forward " : "backward ") << lo << ".." << hi;
  };
  const std::pair<int32_t, int32_t> ranges[] = {{1, 1500}, {300, 900}, {1, 17}, {1490, 1500}, {700, 700}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [lo, hi] : ranges) {
      std::vector<uint8_t> l = Record(c, lo, 0, 0), h = Record(c, hi, 0, 0);
      c.SetRange(false, l.data(), 1, h.data(), 1);
      scan(true, lo, hi);
      scan(false, lo, hi);
    }
    c.CancelRange();
    // The other user: new values just outside and inside each range, and the last records gone.
    for (int32_t a : {299, 300, 301, 899, 900, 901, 16, 17, 18, 1489, 1490, 699, 700, 701}) {
      if (!model.count(a)) continue;
      std::vector<uint8_t> r = Record(o, a, 0, 0);
      ASSERT_TRUE(o.FindKey(r.data(), false, r.data(), 0, false, 1));
      const int32_t v = model[a].C + 100000;
      o.SetFieldData(3, r.data(), &v);
      o.ModifyRecord(r.data(), true, true);
      model[a].C = v;
    }
    for (int i = 0; i < 3; ++i) {
      const int32_t a = model.rbegin()->first;
      std::vector<uint8_t> r = Record(o, a, 0, 0);
      ASSERT_TRUE(o.FindKey(r.data(), false, r.data(), 0, false, 1));
      o.DeleteRecord(r.data(), true);
      model.erase(a);
    }
    scan(true, 1, 1500);
    scan(false, 1, 1500);
  }
}

// Walks through a full record cache copy records out of blocks read ahead, kept from one step to
// the next: changes of the other user and of a second cursor of the same user, made while the
// walk is under way just ahead of it or behind it, show in every record read, both ways.
TEST_F(CursorPositionTest, WalksThroughAFullCacheSeeChangesMadeOnTheWay) {
  Create("walked", Definition());
  TDataCursor& c = OpenAs(0, "walked");
  TDataCursor& same = OpenAs(0, "walked");
  TDataCursor& o = OpenAs(1, "walked");
  std::map<int32_t, TRow> model = FillInKeyOrder(c);
  std::mt19937 rng(4401);
  std::vector<uint8_t> b = Buffer(c);
  int changes = 0;
  for (int walk = 0; walk < 40; ++walk) {
    const bool forward = walk % 2 == 0;
    if (forward) c.First();
    else c.Last();
    int32_t expected = forward ? 0 : 1501;
    int reads = 0;
    while ((forward ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data())) == 0) {
      expected += forward ? 1 : -1;
      ASSERT_EQ(Int(c, b, 1), expected) << "walk " << walk;
      ASSERT_EQ(Int(c, b, 3), model[expected].C) << "walk " << walk << " record " << expected;
      ++reads;
      if (rng() % 16 != 0) continue;
      // A new value for a record near the walk's place: mostly just ahead of it.
      const int32_t a = std::clamp<int32_t>(expected + (forward ? 1 : -1) * static_cast<int32_t>(rng() % 40) -
                                                (rng() % 4 == 0 ? (forward ? 20 : -20) : 0),
                                            1, 1500);
      TDataCursor& writer = rng() % 2 == 0 ? o : same;
      std::vector<uint8_t> r = Record(writer, a, 0, 0);
      writer.SwitchToIndex("");
      ASSERT_TRUE(writer.FindKey(r.data(), false, r.data(), 0, false, 1));
      const int32_t v = static_cast<int32_t>(rng() % 1000000);
      writer.SetFieldData(3, r.data(), &v);
      writer.ModifyRecord(r.data(), true, true);
      model[a].C = v;
      ++changes;
    }
    ASSERT_EQ(reads, 1500) << "walk " << walk;
  }
  EXPECT_GT(changes, 1000);
}

}  // namespace
// Key searches in tables of many leaves (searched where the page cache holds them, the cursor
// keeping only the entry found) followed by steps both ways, on the unique primary index and on
// a non-unique one with long runs of equal values: keys present and absent, below and above
// all; now and then the other user inserts elsewhere between the search and the steps, which
// may split or move the leaf the cursor found its entry in.
TEST_F(CursorPositionTest, KeySearchesThenStepsBothWaysFollowTheModel) {
  Create("looked", Definition());
  TDataCursor& c = OpenAs(0, "looked");
  TDataCursor& o = OpenAs(1, "looked");
  std::map<int32_t, TRow> model;
  for (int32_t i = 1; i <= 6000; ++i) {
    std::vector<uint8_t> r = Record(c, 2 * i, i % 13, i);
    c.InsertRecord(r.data(), false);
    model[2 * i] = {i % 13, i};
  }
  std::mt19937 rng(23);
  std::vector<uint8_t> b = Buffer(c);
  for (int round = 0; round < 600; ++round) {
    const bool byB = round % 3 == 2;
    c.SwitchToIndex(byB ? "ByB" : "");
    // The model in the index's order: (B, A) or A.
    std::vector<std::pair<int64_t, int32_t>> order;  // sort key, A
    for (const auto& [a, row] : model) order.push_back({byB ? int64_t{row.B} * 100000 + a : a, a});
    std::sort(order.begin(), order.end());
    const int32_t sought = byB ? static_cast<int32_t>(rng() % 15) - 1 : static_cast<int32_t>(rng() % 12010) - 4;
    std::vector<uint8_t> probe = Record(c, byB ? 0 : sought, byB ? sought : 0, 0);
    const bool found = c.FindKey(probe.data(), false, b.data(), 0, false, 1);
    const int64_t soughtKey = byB ? int64_t{sought} * 100000 : sought;
    auto it = std::lower_bound(order.begin(), order.end(), std::make_pair(soughtKey, INT32_MIN));
    const bool expectFound = it != order.end() && (byB ? model[it->second].B == sought : it->second == sought);
    ASSERT_EQ(found, expectFound) << "round " << round << " sought " << sought;
    if (it == order.end()) --it;  // a search past the end stands on the last record
    ASSERT_EQ(Int(c, b, 1), it->second) << "round " << round;
    if (round % 4 == 1) {
      // The other user inserts odd keys well away from the steps to come.
      for (int n = 0; n < 40; ++n) {
        const int32_t a = static_cast<int32_t>(rng() % 12000) * 2 + 1;
        if (std::abs(a - it->second) < 40 || model.count(a)) continue;
        const int32_t bValue = byB ? 14 : static_cast<int32_t>(rng() % 13);  // past every run in ByB
        std::vector<uint8_t> r = Record(o, a, bValue, -a);
        o.InsertRecord(r.data(), false);
        model[a] = {bValue, -a};
      }
      order.clear();
      for (const auto& [a, row] : model) order.push_back({byB ? int64_t{row.B} * 100000 + a : a, a});
      std::sort(order.begin(), order.end());
      it = std::find_if(order.begin(), order.end(), [&](const auto& e) { return e.second == Int(c, b, 1); });
      ASSERT_NE(it, order.end());
    }
    const int direction = rng() % 2 ? 1 : -1;
    const int steps = 1 + static_cast<int>(rng() % 3);
    auto at = it;
    for (int n = 0; n < steps; ++n) {
      const int rc = direction > 0 ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data());
      const bool edge = direction > 0 ? std::next(at) == order.end() : at == order.begin();
      if (edge) {
        ASSERT_NE(rc, 0) << "round " << round << " step " << n;
        break;
      }
      at = direction > 0 ? std::next(at) : std::prev(at);
      ASSERT_EQ(rc, 0) << "round " << round << " step " << n;
      CheckAgainstModel(model, Answer(c, rc, b));
      ASSERT_EQ(Int(c, b, 1), at->second) << "round " << round << " step " << n << " direction " << direction;
    }
  }
}

// Sequence numbers after key searches, which count them only when asked: random searches in the
// three index orders, steps, own inserts and deletes, the other user's inserts and deletes, and
// record numbers read at random moments (right after a search, after steps, after changes, or
// not at all before the next change). Whatever the cursor stands on, its number is that record's
// place in the model's order of the index.
TEST_F(CursorPositionTest, SequenceNumbersAfterKeySearchesFollowTheModel) {
  Create("counted", Definition());
  TDataCursor& c = OpenAs(0, "counted");
  TDataCursor& o = OpenAs(1, "counted");
  std::map<int32_t, TRow> model;
  std::mt19937 rng(1907);
  for (int32_t i = 1; i <= 5000; ++i) {
    const int32_t a = 3 * i, bValue = static_cast<int32_t>(rng() % 40);
    std::vector<uint8_t> r = Record(c, a, bValue, i);
    c.InsertRecord(r.data(), false);
    model[a] = {bValue, i};
  }
  // The model's primary keys in an index's order.
  auto order = [&](int index) {
    std::vector<std::pair<int64_t, int32_t>> sorted;
    for (const auto& [a, row] : model) {
      const int64_t byB = int64_t{row.B} * 100000000 + a;
      sorted.push_back({index == 0 ? a : (index == 1 ? byB : -byB), a});
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> keys;
    for (const auto& e : sorted) keys.push_back(e.second);
    return keys;
  };
  std::vector<uint8_t> b = Buffer(c);
  int index = 0;
  int checked = 0;
  auto expectNumber = [&](const char* after, int round) {
    if (c.GetCurrentRecord(b.data()) != 0) return;
    const std::vector<int32_t> keys = order(index);
    const auto at = std::find(keys.begin(), keys.end(), Int(c, b, 1));
    ASSERT_NE(at, keys.end()) << after << " round " << round;
    ASSERT_EQ(c.GetRecNo(), static_cast<int32_t>(at - keys.begin()) + 1)
        << after << " round " << round << " index " << index;
    ++checked;
  };
  for (int round = 0; round < 1500; ++round) {
    const unsigned op = rng() % 10;
    if (op < 4) {
      // A key search, in a possibly different index.
      if (rng() % 4 == 0) {
        index = static_cast<int>(rng() % 3);
        c.SwitchToIndex(kIndexNames[index]);
      }
      const int32_t a = static_cast<int32_t>(rng() % 15100);
      const int32_t bValue = static_cast<int32_t>(rng() % 42) - 1;
      std::vector<uint8_t> probe = Record(c, index == 0 ? a : 0, bValue, 0);
      c.FindKey(probe.data(), false, b.data(), 0, false, 1);
      if (rng() % 2) {
        ASSERT_NO_FATAL_FAILURE(expectNumber("search", round));
      }
    } else if (op < 6) {
      const int steps = 1 + static_cast<int>(rng() % 4);
      const bool forward = rng() % 3 != 0;
      for (int n = 0; n < steps; ++n) {
        if (forward) c.GetNextRecord(b.data());
        else c.GetPriorRecord(b.data());
      }
      if (rng() % 2) {
        ASSERT_NO_FATAL_FAILURE(expectNumber("steps", round));
      }
    } else if (op < 8) {
      // The other user inserts or deletes, maybe right where the cursor stands.
      const int32_t a = static_cast<int32_t>(rng() % 15100);
      if (model.count(a)) {
        std::vector<uint8_t> probe = Record(o, a, 0, 0), found = Buffer(o);
        o.SwitchToIndex("");
        ASSERT_TRUE(o.FindKey(probe.data(), false, found.data(), 0, false, 1));
        o.DeleteRecord(found.data(), false);
        model.erase(a);
      } else {
        const int32_t bValue = static_cast<int32_t>(rng() % 40);
        std::vector<uint8_t> r = Record(o, a, bValue, -a);
        o.InsertRecord(r.data(), false);
        model[a] = {bValue, -a};
      }
      if (rng() % 2) {
        ASSERT_NO_FATAL_FAILURE(expectNumber("other user's change", round));
      }
    } else {
      // Own changes: an insert (keeping the position or not) or the current record deleted.
      const int32_t a = static_cast<int32_t>(rng() % 15100);
      if (op == 8 && !model.count(a)) {
        const int32_t bValue = static_cast<int32_t>(rng() % 40);
        std::vector<uint8_t> r = Record(c, a, bValue, a);
        c.InsertRecord(r.data(), rng() % 2 == 0);
        model[a] = {bValue, a};
      } else if (c.GetCurrentRecord(b.data()) == 0) {
        const int32_t current = Int(c, b, 1);
        c.DeleteRecord(b.data(), false);
        model.erase(current);
      }
      if (rng() % 2) {
        ASSERT_NO_FATAL_FAILURE(expectNumber("own change", round));
      }
    }
  }
  EXPECT_GT(checked, 500);
  ASSERT_EQ(c.GetRecordCount(), static_cast<int32_t>(model.size()));
}

}  // namespace tovenmarsh::engine::testing
