// Filters on a real cursor: random filter expressions answered from the indexes agree with the
// same filters answered by reading every record; navigation over a filtered cursor (every
// order, both directions, RecNo, counts) agrees with the unfiltered order restricted to the rows
// SQLite selects; an index-answered filter reads no record; inserts, updates and deletes through
// a filtered cursor keep its visible set right.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/table/session.h"
#include "engine/table/shared_table.h"
#include "sqlite_oracle_fixture.h"
#include "support/raised.h"

namespace tovenmarsh::engine {
namespace {

// Fields: 1 Id (primary), 2 Name, 3 A, 4 B.
struct TRow {
  // Primary key value; RandomRow hands these out from nextId_ in increasing order, so every row
  // gets a distinct Id.
  int32_t Id = 0;
  std::string Name;  // empty: NULL
  // nullopt stands for NULL. Fill passes nullptr for it and Sql writes NULL, so both stores hold
  // the same missing value.
  std::optional<int32_t> A;
  std::optional<int32_t> B;
};

// Index names for SwitchToIndex; "" is the unnamed unique primary index on Id. Physical order is
// not listed here: callers add it as nullptr through SetOrder.
const char* const kOrders[] = {"", "ByA", "ByName", "ByNameCI", "ByADesc"};

// Builds a one-field index. The desc flag is set both on the whole index and on its single field,
// so ByADesc sorts A from largest to smallest.
IndexDesc Index(const char* name, uint16_t field, bool unique, bool ci, bool desc) {
  IndexDesc d;
  d.Name = name;
  d.Unique = unique;
  d.CaseInsensitive = ci;
  d.Descending = desc;
  d.FieldCount = 1;
  d.FieldNumbers[0] = field;
  d.FieldDescending[0] = desc ? 1 : 0;
  return d;
}

// Field numbers follow TRow: Id 1, Name 2, A 3, B 4. Name's size of 8 leaves room for the names
// RandomRow makes, which are at most three characters. ByName and ByNameCI cover the same field
// and differ only in case sensitivity.
TTableDefinition Definition() {
  TTableDefinition d;
  FieldDesc id, name, a, b;
  id.Name = "Id";
  id.FieldType = fldInt32;
  name.Name = "Name";
  name.FieldType = fldZString;
  name.Size = 8;
  a.Name = "A";
  a.FieldType = fldInt32;
  b.Name = "B";
  b.FieldType = fldInt32;
  d.Data.Fields = {id, name, a, b};
  d.Indexes = {Index("", 1, true, false, false), Index("ByA", 3, false, false, false),
               Index("ByName", 2, false, false, false), Index("ByNameCI", 2, false, true, false),
               Index("ByADesc", 3, false, false, true)};
  return d;
}

// Expressions whose meaning SQLite shares (no NOT or <> over NULLs, no LIKE: SQLite's is
// case-insensitive).
const char* const kSqlCompatible[] = {
    "A = 5", "A > 3", "A <= -1", "5 < A", "A BETWEEN 0 AND 4", "A IN (1, 3, 7)", "A IS NULL", "A IS NOT NULL",
    "B = 2", "B >= 3 AND A < 2", "A = 5 OR B = 1", "Name = 'ab'", "Name > 'b'", "Name <= 'B'", "Name IS NULL",
    "A > 2 AND Name >= 'a'", "(A < 0 OR A > 6) AND B IS NOT NULL", "UPPER(Name) = 'AB'"};

// Atoms of the random expressions (the forced-scan filter is their oracle).
const char* const kAtoms[] = {
    "A = 5", "A <> 5", "A > 3", "A >= 3", "A < 0", "A <= 0", "2 < A", "A BETWEEN 1 AND 4", "A NOT BETWEEN 1 AND 4",
    "A IN (0, 2, 8)", "A NOT IN (0, 2, 8)", "A IS NULL", "A IS NOT NULL", "A = NULL", "A <> NULL", "B = 1",
    "B < 2", "B IS NULL", "Name = 'ab'", "Name <> 'ab'", "Name > 'a'", "Name < 'B'", "Name = 'a*'",
    "Name LIKE '%x%'", "Name NOT LIKE 'a%'", "UPPER(Name) = 'AB'", "Name IS NULL", "A + B = 4", "A = 2.5",
    "A < 2.5", "Name IN ('a', 'Ab', 'x0')"};

// Every test checks the engine against a SQLite table `t` kept in step with it. Each insert,
// update and delete is sent to both, and SqlIds answers the expected set of ids for a WHERE text.
class CursorFilterTest : public testing::SqliteOracleTest {
 protected:
  void SetUp() override {
    // The SQLite columns follow TRow's order, so the VALUES list built by Sql lines up with them.
    StartTables("filtered", Definition(), "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, a INTEGER, b INTEGER)");
  }
  // Renders a row as a VALUES list, e.g. {3, "ab", 5, nullopt} gives "3,'ab',5,NULL". Names come
  // only from the letters in RandomRow's alphabet, so they need no quote escaping.
  static std::string Sql(const TRow& r) {
    auto num = [](const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    return std::to_string(r.Id) + "," + (r.Name.empty() ? std::string("NULL") : "'" + r.Name + "'") + "," +
           num(r.A) + "," + num(r.B);
  }

  // Writes every field of r into the record buffer b. A null pointer marks the field NULL, which
  // keeps the engine's NULLs in line with those written by Sql.
  void Fill(TDataCursor& c, std::vector<uint8_t>& b, const TRow& r) {
    c.SetFieldData(1, b.data(), &r.Id);
    c.SetFieldData(2, b.data(), r.Name.empty() ? nullptr : r.Name.c_str());
    c.SetFieldData(3, b.data(), r.A ? &*r.A : nullptr);
    c.SetFieldData(4, b.data(), r.B ? &*r.B : nullptr);
  }
  static int32_t IdOf(TDataCursor& c, const std::vector<uint8_t>& b) {
    int32_t id = 0;
    c.GetFieldData(1, b.data(), &id);
    return id;
  }

  // Draws a random row. Name has 0 to 3 characters, and an empty name (about one row in four) is
  // NULL. A is set 7 times in 8, in the range -3..8 (rng % 12 gives 0..11, less 3). B is set 5
  // times in 6, in the range 0..4. Mixed-case letters such as 'ab' and 'AB' exercise the
  // case-insensitive index and UPPER.
  TRow RandomRow() {
    TRow r;
    r.Id = nextId_++;
    const char* alphabet = "abABx0";
    const size_t n = rng_() % 4;
    for (size_t i = 0; i < n; ++i) r.Name += alphabet[rng_() % 6];
    if (rng_() % 8) r.A = static_cast<int32_t>(rng_() % 12) - 3;
    if (rng_() % 6) r.B = static_cast<int32_t>(rng_() % 5);
    return r;
  }

  // Inserts through the given cursor and mirrors the row into SQLite, so the oracle stays equal to
  // the table. Passing another cursor here simulates another user's insert.
  void Insert(TDataCursor& c, const TRow& r) {
    std::vector<uint8_t> b(c.GetRecordSize());
    c.InitRecord(b.data());
    Fill(c, b, r);
    c.InsertRecord(b.data(), true);
    Exec("INSERT INTO t VALUES(" + Sql(r) + ")");
  }

  // After the inserts, deletes ids 1, 8, 15, … from both stores, which leaves dead slots spread
  // through physical order for navigation to skip.
  void Populate(int rows) {
    for (int i = 0; i < rows; ++i) Insert(*cursor_, RandomRow());
    // Some deleted slots in the middle.
    std::vector<uint8_t> b(cursor_->GetRecordSize());
    // Populate runs once per test before any other delete, so each id stepped over here still
    // exists and the ASSERT on FindKey holds.
    for (int32_t id = 1; id < nextId_; id += 7) {
      cursor_->InitRecord(b.data());
      cursor_->SetFieldData(1, b.data(), &id);
      ASSERT_TRUE(cursor_->FindKey(b.data(), false, b.data(), 0, false, 1));
      cursor_->DeleteRecord(b.data(), true);
      Exec("DELETE FROM t WHERE id=" + std::to_string(id));
    }
  }

  // Forward and backward scans of the current order, checking RecNo and count on the way.
  std::vector<int32_t> Scan(TDataCursor& c) {
    // The count is taken before moving. The forward pass must then see RecNo 1, 2, … n and end
    // with n equal to that count. The backward pass must see n, n-1, … 1, e.g. count 3 gives
    // RecNos 3, 2, 1. The 10000 cap ends a cursor that never reports the end.
    std::vector<int32_t> ids;
    std::vector<uint8_t> b(c.GetRecordSize());
    const int32_t count = c.GetRecordCount();
    c.First();
    while (c.GetNextRecord(b.data()) == 0) {
      ids.push_back(IdOf(c, b));
      EXPECT_EQ(c.GetRecNo(), static_cast<int32_t>(ids.size()));
      if (ids.size() > 10000) break;
    }
    EXPECT_EQ(count, static_cast<int32_t>(ids.size()));
    // A read past the end must keep failing instead of wrapping around to the first record.
    EXPECT_NE(c.GetNextRecord(b.data()), 0);  // stays at the end
    std::vector<int32_t> back;
    c.Last();
    while (c.GetPriorRecord(b.data()) == 0) {
      back.push_back(IdOf(c, b));
      EXPECT_EQ(c.GetRecNo(), count - static_cast<int32_t>(back.size()) + 1);
      if (back.size() > 10000) break;
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, ids);
    return ids;
  }

  // SetRecNo lands on the n-th visible record.
  void CheckRecNo(TDataCursor& c, const std::vector<int32_t>& ids) {
    std::vector<uint8_t> b(c.GetRecordSize());
    // Probes about five evenly spaced positions. For example, 23 ids give a step of 5, so k is 0,
    // 5, 10, 15 and 20, which are RecNos 1, 6, 11, 16 and 21. An empty list makes no probe.
    for (size_t k = 0; k < ids.size(); k += 1 + ids.size() / 5) {
      c.SetRecNo(static_cast<int32_t>(k + 1));
      ASSERT_EQ(c.GetCurrentRecord(b.data()), 0);
      EXPECT_EQ(IdOf(c, b), ids[k]);
      EXPECT_EQ(c.GetRecNo(), static_cast<int32_t>(k + 1));
    }
  }

  // Keeps the cursor's own order and drops ids that SQLite did not select, so the result is the
  // expected filtered sequence in that order, not merely the expected set.
  static std::vector<int32_t> Restrict(const std::vector<int32_t>& order, const std::set<int32_t>& keep) {
    std::vector<int32_t> out;
    for (int32_t id : order)
      if (keep.count(id)) out.push_back(id);
    return out;
  }

  // nullptr means physical order; "" selects the primary index by name.
  void SetOrder(TDataCursor& c, const char* name) {
    if (name == nullptr) c.SetIndexNumber(kPhysicalOrder);
    else c.SwitchToIndex(name);
  }

  // A fixed seed makes the rows, expressions and choices the same on every run, so a failure can
  // be repeated.
  std::mt19937 rng_{20261210};
  int32_t nextId_ = 1;
};

// Turns an action that raises EFenEngineError into its code, so each failing case can be compared
// to an expected constant.
constexpr auto& ErrorCode = test_support::CodeRaised<EFenEngineError>;

// Runs six orders, the five indexes and physical order. In each, the unfiltered scan is the
// baseline, and each SQL-compatible filter must give that order restricted to SQLite's ids.
TEST_F(CursorFilterTest, NavigationAgreesWithSqliteInEveryOrder) {
  Populate(150);
  std::vector<const char*> orders(std::begin(kOrders), std::end(kOrders));
  orders.push_back(nullptr);  // physical order
  for (const char* order : orders) {
    SetOrder(*cursor_, order);
    // Passing nullptr drops whatever filters are left on the cursor, so each order starts from the
    // full set.
    cursor_->DropFilter(nullptr);
    const std::vector<int32_t> all = Scan(*cursor_);
    for (const char* text : kSqlCompatible) {
      SCOPED_TRACE(std::string(order ? order : "physical") + ": " + text);
      TFilter* f = cursor_->AddFilter(nullptr, text, false, false, false, false);
      cursor_->ActivateFilter(f);
      const std::vector<int32_t> expected = Restrict(all, SqlIds(text));
      EXPECT_EQ(Scan(*cursor_), expected);
      CheckRecNo(*cursor_, expected);
      // A second filter narrows; deactivating it restores the first one's set.
      TFilter* g = cursor_->AddFilter(nullptr, "B IS NOT NULL", false, false, false, false);
      cursor_->ActivateFilter(g);
      // SQLite treats column names without regard to case, so the lowercase `b` here names the
      // same column as the engine's B.
      EXPECT_EQ(Scan(*cursor_), Restrict(all, SqlIds(std::string("(") + text + ") AND b IS NOT NULL")));
      cursor_->DeactivateFilter(g);
      // Once g is deactivated, the count must fall back to f's set alone, which shows g's
      // narrowing is undone without dropping it.
      EXPECT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(expected.size()));
      cursor_->DropFilter(g);
      cursor_->DropFilter(f);
      // With both filters dropped, the count must match the unfiltered baseline again.
      EXPECT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(all.size()));
    }
  }
}

// A key range on ByA for A between 0 and 5 and a filter must combine as an AND. Cancelling the
// range must leave the filter alone in force.
TEST_F(CursorFilterTest, KeyRangeAndFilterCombine) {
  Populate(150);
  cursor_->SwitchToIndex("ByA");
  TFilter* f = cursor_->AddFilter(nullptr, "B < 3 OR Name LIKE '%a%'", false, false, false, false);
  cursor_->ActivateFilter(f);
  std::vector<uint8_t> low(cursor_->GetRecordSize()), high(cursor_->GetRecordSize());
  const int32_t from = 0, to = 5;
  cursor_->InitRecord(low.data());
  cursor_->InitRecord(high.data());
  cursor_->SetFieldData(3, low.data(), &from);
  cursor_->SetFieldData(3, high.data(), &to);
  // Both bounds are given with one field each, since ByA has a single field, A.
  cursor_->SetRange(false, low.data(), 1, high.data(), 1);
  // instr: SQLite's LIKE ignores case, ours does not.
  std::vector<int32_t> seen = Scan(*cursor_);
  EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), SqlIds("a BETWEEN 0 AND 5 AND (b < 3 OR instr(name, 'a') > 0)"));
  // Only the range is cancelled; the filter stays active, so the expected set is the filter's
  // alone.
  cursor_->CancelRange();
  seen = Scan(*cursor_);
  EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), SqlIds("b < 3 OR instr(name, 'a') > 0"));
}

// `scanned` is forced to read every record and may not use a complement, so it serves as the
// oracle for filters SQLite cannot judge (NULL comparisons, case-sensitive LIKE, non-integer
// constants). cursor_ keeps its optimisations and gets the random complement flag.
TEST_F(CursorFilterTest, RandomFiltersAgreeWithAndWithoutOptimisation) {
  Populate(200);
  auto scanned = OpenCursor();
  scanned->Filters().Tuning.ForceScan = true;
  scanned->Filters().Tuning.DisableComplement = true;
  for (int round = 0; round < 120; ++round) {
    std::string text = kAtoms[rng_() % std::size(kAtoms)];
    const int joins = static_cast<int>(rng_() % 3);
    // Zero to two joins nest to the left, e.g. "((A = 5) AND B < 2) OR NOT (Name IS NULL)". Each
    // right operand is negated one time in four.
    for (int j = 0; j < joins; ++j) {
      const char* op = rng_() % 2 ? " AND " : " OR ";
      std::string right = kAtoms[rng_() % std::size(kAtoms)];
      if (rng_() % 4 == 0) right = "NOT (" + right + ")";
      text = "(" + text + ")" + op + right;
    }
    const bool complement = rng_() % 2;
    const bool caseInsensitive = rng_() % 4 == 0;
    const char* order = kOrders[rng_() % std::size(kOrders)];
    SCOPED_TRACE(text + " order " + order + (complement ? " complement" : "") + (caseInsensitive ? " ci" : ""));
    SetOrder(*cursor_, order);
    SetOrder(*scanned, order);
    cursor_->ActivateFilter(cursor_->AddFilter(nullptr, text, false, caseInsensitive, complement, false));
    scanned->ActivateFilter(scanned->AddFilter(nullptr, text, false, caseInsensitive, false, false));
    EXPECT_EQ(cursor_->GetRecordCount(), scanned->GetRecordCount());
    EXPECT_EQ(Scan(*cursor_), Scan(*scanned));
    // Both cursors drop every filter before the next round, so filters never pile up towards
    // kMaxFilters.
    cursor_->DropFilter(nullptr);
    scanned->DropFilter(nullptr);
  }
}

// Reads are counted only while ActivateFilter runs. A filter answered by ByA reads no record. An
// AND with one index-answered side reads just the rows that side selects (withFive), whichever
// operand comes first.
TEST_F(CursorFilterTest, IndexAnsweredFiltersReadOnlyWhatTheyMust) {
  Populate(300);
  const size_t withFive = SqlIds("a = 5").size();
  // More than five rows with A = 5 keeps withFive well away from zero, so zero reads and withFive
  // reads cannot be confused.
  ASSERT_GT(withFive, 5u);
  struct TCase {
    const char* Text;
    size_t Reads;
  };
  const TCase cases[] = {{"A = 5", 0},
                         {"5 = A", 0},
                         {"A BETWEEN 2 AND 4 OR A IS NULL", 0},
                         {"A = 5 AND Name LIKE '%x%'", withFive},
                         {"Name LIKE '%x%' AND A = 5", withFive}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TFilter* f = cursor_->AddFilter(nullptr, c.Text, false, false, false, false);
    const int64_t before = cursor_->FilterRecordReads();
    cursor_->ActivateFilter(f);
    EXPECT_EQ(cursor_->FilterRecordReads() - before, static_cast<int64_t>(c.Reads));
    cursor_->DropFilter(f);
  }
  // A filter that cannot use an index reads every live record.
  TFilter* f = cursor_->AddFilter(nullptr, "A = 5 OR Name LIKE '%x%'", false, false, false, false);
  const int64_t before = cursor_->FilterRecordReads();
  cursor_->ActivateFilter(f);
  // An OR with a side no index can answer must read at least every live record. SqlIds("1") is
  // every id, since WHERE 1 is always true.
  EXPECT_GE(cursor_->FilterRecordReads() - before, static_cast<int64_t>(SqlIds("1").size()));
}

// A range with only a high bound walks the index from its first key (the NULLs) and stops at
// the first key above the bound, not at the end of the index.
TEST_F(CursorFilterTest, UpperBoundedRangesStopAtTheirBound) {
  // Walked counts the NULL keys plus every key up to the bound, e.g. "A < 2.5" walks up to A = 2
  // and "A <= -2.5" up to -3. The extra visit allowed on top is the first key above the bound,
  // which ends the walk. "A < -100" walks only the NULLs, since A is never below -3.
  Populate(300);
  struct TCase {
    const char* Text;
    const char* Where;    // the same rows in SQLite
    const char* Walked;   // the keys up to the bound (equal ones too), NULLs included
  };
  const TCase cases[] = {{"A < 0", "a < 0", "a IS NULL OR a <= 0"},
                         {"A <= 0", "a <= 0", "a IS NULL OR a <= 0"},
                         {"0 > A", "a < 0", "a IS NULL OR a <= 0"},
                         {"A < 2.5", "a < 2.5", "a IS NULL OR a <= 2"},
                         {"A <= -2.5", "a <= -2.5", "a IS NULL OR a <= -3"},
                         {"A < -100", "a < -100", "a IS NULL"}};
  const size_t live = SqlIds("1").size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const size_t walked = SqlIds(c.Walked).size();
    // The walk must stop short of the whole index, or an index walked to its end would also pass
    // the visit check.
    ASSERT_LT(walked + 1, live);
    TFilter* f = cursor_->AddFilter(nullptr, c.Text, false, false, false, false);
    const int64_t reads = cursor_->FilterRecordReads();
    const int64_t visits = cursor_->FilterKeyVisits();
    cursor_->ActivateFilter(f);
    // An unchanged read count means the filter was answered from keys without reading any record.
    EXPECT_EQ(cursor_->FilterRecordReads(), reads);
    EXPECT_LE(cursor_->FilterKeyVisits() - visits, static_cast<int64_t>(walked + 1));
    const std::vector<int32_t> seen = Scan(*cursor_);
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), SqlIds(c.Where));
    cursor_->DropFilter(f);
  }
}

// SetRangeAndReadAll against its two calls on a second cursor: the same records and bytes, and
// afterwards the same count, position and steps; over the ascending and descending indexes,
// empty and reversed ranges, one id of the primary index (unique: the read stops at its key),
// there, deleted or never written, with a filter (which takes the two calls) and after another
// cursor's inserts and deletes.
TEST_F(CursorFilterTest, ARangeReadInOnePassMatchesSetRangeAndReadAll) {
  // One cursor does the range and the read in a single call; twoCalls does SetRange and then
  // ReadAllInRecordOrder. Their output and their state afterwards must match.
  Populate(300);
  std::unique_ptr<TDataCursor> twoCalls;
  auto writer = OpenCursor();
  std::vector<uint8_t> low(cursor_->GetRecordSize()), high(cursor_->GetRecordSize());
  std::vector<uint8_t> a(cursor_->GetRecordSize()), b(cursor_->GetRecordSize());
  for (int round = 0; round < 200; ++round) {
    // One round in four uses the primary index with from == to. Other rounds use ByADesc when
    // round % 3 == 2 and ByA otherwise.
    const bool byId = round % 4 == 3;
    const char* order = byId ? "" : round % 3 == 2 ? "ByADesc" : "ByA";
    // An id from -1 up to nextId_ may be below every key, deleted by Populate or never written. An
    // A from -5 to 10 goes past A's range of -3..8 on both sides.
    const int32_t from = byId ? static_cast<int32_t>(rng_() % static_cast<uint32_t>(nextId_ + 2)) - 1
                              : static_cast<int32_t>(rng_() % 16) - 5;
    // Every tenth round that is not by id uses to = from - 1, a reversed range. Its SQLite BETWEEN
    // is empty, so the expected set is empty.
    const int32_t to = byId ? from : round % 10 == 0 ? from - 1 : from + static_cast<int32_t>(rng_() % 4);
    const uint32_t field = byId ? 1 : 3;
    SCOPED_TRACE(std::string(order) + " " + std::to_string(from) + ".." + std::to_string(to) + " round " +
                 std::to_string(round));
    // Fresh cursors have no filter list; from round 13 of each twenty one rests on them.
    if (round % 20 == 0) {
      // Replacing both cursors on rounds 0, 20, 40, … covers cursors that have never held a filter
      // list.
      cursor_ = OpenCursor();
      twoCalls = OpenCursor();
    }
    const bool filtered = round % 20 == 13;
    SetOrder(*cursor_, order);
    SetOrder(*twoCalls, order);
    if (filtered) {
      cursor_->ActivateFilter(cursor_->AddFilter(nullptr, "B < 3", false, false, false, false));
      twoCalls->ActivateFilter(twoCalls->AddFilter(nullptr, "B < 3", false, false, false, false));
    }
    const bool descending = std::string(order) == "ByADesc";
    cursor_->InitRecord(low.data());
    cursor_->InitRecord(high.data());
    // A descending index lists larger keys first, so its low bound gets the larger value `to`, and
    // the high bound gets `from`.
    cursor_->SetFieldData(field, low.data(), descending ? &to : &from);
    cursor_->SetFieldData(field, high.data(), descending ? &from : &to);
    std::vector<uint32_t> numbers, expectedNumbers;
    std::vector<uint8_t> records, expectedRecords;
    ASSERT_TRUE(cursor_->SetRangeAndReadAll(low.data(), high.data(), 1, numbers, records));
    twoCalls->SetRange(false, low.data(), 1, high.data(), 1);
    ASSERT_TRUE(twoCalls->ReadAllInRecordOrder(expectedNumbers, expectedRecords));
    EXPECT_EQ(numbers, expectedNumbers);
    EXPECT_EQ(records, expectedRecords);
    std::set<int32_t> ids;
    // The records come back as one buffer of fixed-size slices, each GetRecordSize bytes long.
    // Each slice is copied out and its Id read.
    for (size_t i = 0; i < numbers.size(); ++i) {
      std::memcpy(a.data(), records.data() + i * a.size(), a.size());
      ids.insert(IdOf(*cursor_, a));
    }
    const std::string where =
        std::string(byId ? "id" : "a") + " BETWEEN " + std::to_string(from) + " AND " + std::to_string(to);
    EXPECT_EQ(ids, SqlIds(filtered ? where + " AND b < 3" : where));
    EXPECT_EQ(cursor_->GetRecordCount(), twoCalls->GetRecordCount());
    EXPECT_EQ(cursor_->Eof(), twoCalls->Eof());
    EXPECT_EQ(cursor_->Bof(), twoCalls->Bof());
    // Back from the end, then the whole range again.
    const int ra = cursor_->GetPriorRecord(a.data());
    ASSERT_EQ(ra, twoCalls->GetPriorRecord(b.data()));
    if (ra == 0) {
      EXPECT_EQ(IdOf(*cursor_, a), IdOf(*twoCalls, b));
      EXPECT_EQ(cursor_->GetRecNo(), twoCalls->GetRecNo());
    }
    EXPECT_EQ(Scan(*cursor_), Scan(*twoCalls));
    if (filtered) {
      cursor_->DropFilter(nullptr);
      twoCalls->DropFilter(nullptr);
    }
    // Another user's changes between the rounds.
    if (round % 5 == 4) {
      Insert(*writer, RandomRow());
      writer->SetIndexNumber(kPhysicalOrder);
      writer->First();
      if (writer->GetNextRecord(a.data()) == 0) {
        const int32_t id = IdOf(*writer, a);
        writer->DeleteRecord(a.data(), true);
        Exec("DELETE FROM t WHERE id=" + std::to_string(id));
      }
    }
  }
}

TEST_F(CursorFilterTest, EditsThroughAFilteredCursorKeepTheVisibleSet) {
  Populate(80);
  // The SQLite form of the filter text below, used as the oracle after every edit.
  const std::string where = "a >= 2 AND b IS NOT NULL";
  for (const char* order : {"", "ByA", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(order ? order : "physical");
    SetOrder(*cursor_, order);
    cursor_->DropFilter(nullptr);
    TFilter* f = cursor_->AddFilter(nullptr, "A >= 2 AND B IS NOT NULL", false, false, false, false);
    cursor_->ActivateFilter(f);
    std::vector<uint8_t> b(cursor_->GetRecordSize());
    for (int step = 0; step < 60; ++step) {
      const int op = static_cast<int>(rng_() % 3);
      const int32_t count = cursor_->GetRecordCount();
      // An empty visible set forces an insert, since SetRecNo needs a row and rng_() % 0 would
      // divide by zero.
      if (op == 0 || count == 0) {
        Insert(*cursor_, RandomRow());
      } else {
        // Picks a random visible row by its 1-based RecNo.
        cursor_->SetRecNo(static_cast<int32_t>(rng_() % static_cast<uint32_t>(count)) + 1);
        ASSERT_EQ(cursor_->GetCurrentRecord(b.data()), 0);
        if (op == 1) {
          ASSERT_EQ(cursor_->GetCurrentRecord(b.data(), true), 0);
        }
        const int32_t id = IdOf(*cursor_, b);
        if (op == 1) {
          // The update keeps the id but redraws Name, A and B. The row may therefore leave the
          // filter's set, or stay in it.
          TRow r = RandomRow();
          r.Id = id;
          Fill(*cursor_, b, r);
          cursor_->ModifyRecord(b.data(), true, true);
          Exec("UPDATE t SET name=" + (r.Name.empty() ? std::string("NULL") : "'" + r.Name + "'") + ", a=" +
               (r.A ? std::to_string(*r.A) : "NULL") + ", b=" + (r.B ? std::to_string(*r.B) : "NULL") +
               " WHERE id=" + std::to_string(id));
        } else {
          cursor_->DeleteRecord(b.data(), true);
          Exec("DELETE FROM t WHERE id=" + std::to_string(id));
        }
      }
      // After every step, the count and the set of ids seen must equal SQLite's answer for the
      // same filter.
      const std::set<int32_t> expected = SqlIds(where);
      ASSERT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(expected.size())) << "step " << step;
      const std::vector<int32_t> seen = Scan(*cursor_);
      ASSERT_EQ(std::set<int32_t>(seen.begin(), seen.end()), expected) << "step " << step;
    }
    // A second cursor's changes reach this one through its change check (a full rebuild).
    auto other = OpenCursor();
    // A = 7 and B = 1 meet the filter, so the row must show up in the filtered cursor. nextId_++
    // keeps the id unique.
    Insert(*other, TRow{nextId_++, "zz", 7, 1});
    const std::vector<int32_t> seen = Scan(*cursor_);
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), SqlIds(where));
  }
}

TEST_F(CursorFilterTest, CloneCarriesFiltersAndCloseDropsThem) {
  Populate(60);
  cursor_->SwitchToIndex("ByA");
  // Three filters in all: an active text filter, an inactive one and an active callback.
  TFilter* active = cursor_->AddFilter(nullptr, "A > 1", false, false, false, false);
  cursor_->ActivateFilter(active);
  cursor_->AddFilter(nullptr, "B = 0", false, false, false, false);  // stays inactive
  int calls = 0;
  TFilter* callback = cursor_->AddFilter(nullptr, {}, false, false, false, false,
                                         [&calls](void*, const void*, uint32_t n) { return ++calls, n % 2 == 0; });
  ASSERT_NE(callback, nullptr);
  cursor_->ActivateFilter(callback);
  const std::vector<int32_t> expected = Scan(*cursor_);
  ASSERT_FALSE(expected.empty());
  // The source is released right after cloning, so the clone's scan can only pass if its filters
  // do not depend on the source.
  auto clone = cursor_->Clone();
  cursor_.reset();  // the clone owns copies, not the source's trees
  ASSERT_EQ(clone->Filters().Count(), 3);
  EXPECT_FALSE(clone->Filters().Item(1)->Active);
  EXPECT_EQ(Scan(*clone), expected);
  // Closing and reopening drops every filter, so the count returns to every live row.
  clone->Close();
  clone->Open();
  EXPECT_EQ(clone->Filters().Count(), 0);
  EXPECT_EQ(clone->GetRecordCount(), static_cast<int32_t>(SqlIds("1").size()));
  EXPECT_GT(calls, 0);
}

TEST_F(CursorFilterTest, FilterHandleAndTextErrors) {
  Populate(10);
  TFilter* f = cursor_->AddFilter(nullptr, "A = 1", false, false, false, false);
  auto other = OpenCursor();
  TFilter* foreign = other->AddFilter(nullptr, "A = 1", false, false, false, false);
  // A copy of f's expression tree, offered below as f's new expression.
  TExpToken* spare = CopyExpressionTree(f->Expression);  // refused trees stay the caller's
  const std::tuple<const char*, std::function<void()>, int> cases[] = {
      {"bad text", [&] { cursor_->AddFilter(nullptr, "A = ", false, false, false, false); }, kErrFilterError},
      {"not boolean", [&] { cursor_->AddFilter(nullptr, "A + 1", false, false, false, false); }, kErrFilterError},
      {"foreign activate", [&] { cursor_->ActivateFilter(foreign); }, kErrInvalidFilterHandle},
      {"foreign drop", [&] { cursor_->DropFilter(foreign); }, kErrInvalidFilterHandle},
      {"foreign deactivate", [&] { cursor_->DeactivateFilter(foreign); }, kErrInvalidFilterHandle},
      {"new tree for an inactive filter",
       [&] { cursor_->SetFilterExpression(spare, f); }, kErrInvalidFilterHandle},
  };
  // Each case must raise exactly its listed code. Text that does not parse and text that is not
  // boolean are both filter errors. Handles from another cursor are refused by activate, drop and
  // deactivate alike.
  for (const auto& [name, action, code] : cases) EXPECT_EQ(ErrorCode(action), code) << name;
  // Freed here because the refused call left the tree with the caller.
  FreeExpressionTree(spare);
  while (cursor_->Filters().Count() < kMaxFilters) cursor_->AddFilter(nullptr, "A = 1", false, false, false, false);
  // Once the list holds kMaxFilters, one more AddFilter must raise kErrTooManyFilters.
  EXPECT_EQ(ErrorCode([&] { cursor_->AddFilter(nullptr, "A = 1", false, false, false, false); }), kErrTooManyFilters);
  // The cursor still navigates after the failures.
  cursor_->ActivateFilter(f);
  // After all the refused calls, f still activates and gives SQLite's count of rows where a = 1.
  EXPECT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(SqlIds("a = 1").size()));
  EXPECT_EQ(Scan(*cursor_).size(), SqlIds("a = 1").size());
}

}  // namespace
}  // namespace tovenmarsh::engine
