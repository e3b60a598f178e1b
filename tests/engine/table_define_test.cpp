// Table definition through the cursor: the order of the definition checks with each code,
// create, delete, rename and empty, adding and dropping indexes, the three kinds of restructure
// (descriptors only leaving every record byte as it was, indexes only inside a transaction,
// full rebuild), and a full restructure interrupted at each rename of its file swap; header
// information written in place (also by the alters that keep the table), and time-stamp
// defaults of "DATE" and "TIME" surviving a reopen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/format/data_file_format.h"
#include "engine/table/directory.h"
#include "engine/base/engine_error.h"
#include "engine/start/engine_start.h"
#include "engine/table/session.h"
#include "engine/table/shared_table.h"
#include "file_test_support.h"
#include "table_test_support.h"

namespace tovenmarsh::engine {
namespace {

using testing::ErrorCode;
using testing::Field;
using testing::Index;

// Collects each restructure event as a pair of kind and text; Quiet and Stop choose the answers
// that OnEvent gives back.
struct TEvents {
  std::vector<std::pair<int, std::string>> Seen;
  bool Quiet = false;
  bool Stop = false;
};

// Restructure callback whose owner is the TEvents passed with it: every event is recorded, quiet
// is copied from Quiet, and proceed is false exactly when Stop is set. In these tests kind 3 comes
// with a dropped field's name, and kind 4 with the name of a field whose value does not fit its
// new type.
void OnEvent(void* owner, int kind, const std::string& text, bool& quiet, bool& proceed) {
  TEvents& e = *static_cast<TEvents*>(owner);
  e.Seen.emplace_back(kind, text);
  quiet = e.Quiet;
  proceed = !e.Stop;
}

class TableDefineTest : public testing::EngineDirectoryTest {
 protected:
  void SetUp() override {
    EngineDirectoryTest::SetUp();
  }
  void TearDown() override {
    EngineDirectoryTest::TearDown();
  }

  // Exclusive by default, because create, alter, AddIndexExclusive and WriteHeaderInfo are refused
  // with kErrMustBeExclusive on a shared cursor.
  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive = true) {
    auto c = std::make_unique<TDataCursor>(directory_);
    c->SetTableName(name);
    c->SetExclusive(exclusive);
    return c;
  }
  // People: Id (primary), Name, Age.
  std::vector<FieldDesc> PeopleFields() {
    // Field numbers count from 1: Id is 1, Name 2 and Age 3, which are the numbers that the
    // indexes and the field calls use.
    return {Field("Id", fldInt32), Field("Name", fldZString, 10), Field("Age", fldInt32)};
  }
  // Row i gets Id i, Name "n" followed by i, and Age i % ageModulo; with the default modulo and
  // fewer than 1000 rows Age equals Id, while 20 rows with modulo 4 give ages 1, 2, 3, 0 five
  // times each.
  void CreatePeople(const std::string& name, int rows, int ageModulo = 1000) {
    auto c = Cursor(name);
    // A unique primary index on Id and a secondary index ByAge on Age.
    c->CreateTable(TTableAttributes{}, false, {Index("", {1}, true), Index("ByAge", {3})}, PeopleFields());
    c->Open();
    std::vector<uint8_t> b(c->GetRecordSize());
    for (int i = 1; i <= rows; ++i) {
      c->InitRecord(b.data());
      int32_t age = i % ageModulo;
      const std::string n = "n" + std::to_string(i);
      c->SetFieldData(1, b.data(), &i);
      c->SetFieldData(2, b.data(), n.c_str());
      c->SetFieldData(3, b.data(), &age);
      c->InsertRecord(b.data(), false);
    }
    c->Close();
  }
  // Reads one Int32 field of every record from First onward, in the order of the current index,
  // and stops at the first nonzero GetNextRecord.
  std::vector<int32_t> Column(TDataCursor& c, uint32_t field) {
    std::vector<int32_t> out;
    std::vector<uint8_t> b(c.GetRecordSize());
    c.First();
    while (c.GetNextRecord(b.data()) == 0) {
      int32_t v = 0;
      c.GetFieldData(field, b.data(), &v);
      out.push_back(v);
    }
    return out;
  }
  std::string FileBytes(const std::string& name) { return scratch_.Get(name); }

};

TEST_F(TableDefineTest, DefinitionChecksInOrder) {
  struct Case {
    const char* What;
    std::function<void(TTableAttributes&, std::vector<IndexDesc>&, std::vector<FieldDesc>&)> Change;
    uint16_t Code;
  };
  // Each case starts from a valid definition, and code 0 means CreateTable must succeed. A
  // 15-character password fits but 16 do not, and 1025 fields or 32 indexes (the primary plus 31
  // secondary) exceed the limits. The cases with two faults fix the order of the checks: password,
  // language, field limits, index limits, block size, then each field in turn (name, then size,
  // then value text), then the indexes (name before fields).
  const std::vector<Case> cases = {
      {"password of 16", [](auto& a, auto&, auto&) { a.Encrypted = true; a.Password = "0123456789abcdef"; },
       kErrInvalidPassword},
      {"blank password", [](auto& a, auto&, auto&) { a.Encrypted = true; a.Password = "   "; }, kErrInvalidPassword},
      {"password first", [](auto& a, auto&, auto& f) { a.Encrypted = true; f[0].Name = ""; }, kErrInvalidPassword},
      {"password of 15", [](auto& a, auto&, auto&) { a.Encrypted = true; a.Password = "0123456789abcde"; }, 0},
      {"language", [](auto& a, auto&, auto&) { a.LanguageId = 9999; }, kErrLanguageDriver},
      {"autoinc below -1", [](auto& a, auto&, auto&) { a.LastAutoInc = -2; }, kErrFieldLimits},
      {"too many fields", [](auto&, auto&, auto& f) { f.resize(1025, Field("X", fldInt32)); }, kErrFieldLimits},
      {"31 secondary", [](auto&, auto& ix, auto&) { ix.resize(32, Index("S", {2})); }, kErrIndexLimits},
      {"block size", [](auto& a, auto&, auto&) { a.BlobBlockSize = 32; }, kErrBlobFieldsOrBlockSize},
      {"empty field name", [](auto&, auto&, auto& f) { f[1].Name = "  "; }, kErrInvalidFieldName},
      {"digit first", [](auto&, auto&, auto& f) { f[1].Name = "1x"; }, kErrInvalidFieldName},
      {"same name", [](auto&, auto&, auto& f) { f[2].Name = "name"; }, kErrInvalidFieldName},
      {"31 characters", [](auto&, auto&, auto& f) { f[1].Name = std::string(31, 'a'); }, kErrInvalidFieldName},
      {"type 0", [](auto&, auto&, auto& f) { f[2].FieldType = 0; }, kErrInvalidFieldDefinition},
      {"string 251", [](auto&, auto&, auto& f) { f[1].Size = 251; }, kErrInvalidFieldDefinition},
      {"number twice", [](auto&, auto&, auto& f) { f[0].FieldNumber = 3; f[2].FieldNumber = 3; },
       kErrInvalidFieldDefinition},
      {"bad default", [](auto&, auto&, auto& f) { f[2].DefaultValue = "abc"; }, kErrInvalidValidityCheck},
      {"bad maximum", [](auto&, auto&, auto& f) { f[2].MaxValue = "1.5.3"; }, kErrInvalidValidityCheck},
      {"index name", [](auto&, auto& ix, auto&) { ix[1].Name = "9x"; }, kErrInvalidSecondaryIndexName},
      {"index twice", [](auto&, auto& ix, auto&) { ix.push_back(Index("BYAGE", {1})); }, kErrSecondaryIndexExists},
      {"index field", [](auto&, auto& ix, auto&) { ix[1].FieldNumbers[0] = 9; }, kErrInvalidIndexFieldNumber},
      {"blob key", [](auto&, auto& ix, auto& f) { f.push_back(Field("M", fldBlob, 0, fldstMemo)); ix[1].FieldNumbers[0] = 4; },
       kErrInvalidIndexFieldType},
      {"key too big",
       [](auto&, auto& ix, auto& f) {
         // Three 250-character strings make a key too big for one index, though each field alone
         // stays within the 250 that "string 251" exceeds.
         f.push_back(Field("L1", fldZString, 250));
         f.push_back(Field("L2", fldZString, 250));
         f.push_back(Field("L3", fldZString, 250));
         ix.push_back(Index("Big", {4, 5, 6}));
       },
       kErrInvalidKeySize},
      {"secondary without fields", [](auto&, auto& ix, auto&) { ix[1].FieldCount = 0; }, kErrInvalidKeySize},
      // Two faults at once: the earlier check wins.
      {"language before fields", [](auto& a, auto&, auto& f) { a.LanguageId = 9999; f[1].Name = ""; },
       kErrLanguageDriver},
      {"field limits before index limits",
       [](auto& a, auto& ix, auto&) { a.LastAutoInc = -2; ix.resize(32, Index("S", {2})); }, kErrFieldLimits},
      {"index limits before block size",
       [](auto& a, auto& ix, auto&) { a.BlobBlockSize = 32; ix.resize(32, Index("S", {2})); }, kErrIndexLimits},
      {"block size before fields", [](auto& a, auto&, auto& f) { a.BlobBlockSize = 32; f[1].Name = ""; },
       kErrBlobFieldsOrBlockSize},
      {"name before size", [](auto&, auto&, auto& f) { f[1].Name = "1x"; f[1].Size = 251; }, kErrInvalidFieldName},
      {"size before value text", [](auto&, auto&, auto& f) { f[1].Size = 251; f[1].DefaultValue = "x"; },
       kErrInvalidFieldDefinition},
      {"earlier field first", [](auto&, auto&, auto& f) { f[1].Size = 251; f[2].Name = "9"; },
       kErrInvalidFieldDefinition},
      {"fields before indexes", [](auto&, auto& ix, auto& f) { f[2].DefaultValue = "abc"; ix[1].Name = "9x"; },
       kErrInvalidValidityCheck},
      {"index name before index fields", [](auto&, auto& ix, auto&) { ix[1].Name = "9x"; ix[1].FieldNumbers[0] = 9; },
       kErrInvalidSecondaryIndexName},
  };
  int n = 0;
  // Each case creates a table with a name of its own, t0, t1 and so on, so a case that succeeds
  // leaves nothing for a later case to collide with.
  for (const Case& cs : cases) {
    TTableAttributes a;
    std::vector<IndexDesc> ix = {Index("", {1}, true), Index("ByAge", {3})};
    std::vector<FieldDesc> f = PeopleFields();
    cs.Change(a, ix, f);
    auto c = Cursor("t" + std::to_string(n++));
    EXPECT_EQ(ErrorCode([&] { c->CreateTable(a, false, ix, f); }), cs.Code) << cs.What;
  }
}

TEST_F(TableDefineTest, CreateDeleteRenameEmpty) {
  auto shared = Cursor("people", false);
  // A shared cursor cannot create a table, even one that does not exist yet.
  EXPECT_EQ(ErrorCode([&] { shared->CreateTable({}, false, {Index("", {1}, true)}, PeopleFields()); }),
            kErrMustBeExclusive);
  CreatePeople("people", 5);
  auto c = Cursor("people");
  // Without the overwrite flag an existing table is refused; with the flag, an open table is still
  // refused.
  EXPECT_EQ(ErrorCode([&] { c->CreateTable({}, false, {Index("", {1}, true)}, PeopleFields()); }), kErrTableExists);
  c->Open();
  EXPECT_EQ(ErrorCode([&] { c->CreateTable({}, true, {Index("", {1}, true)}, PeopleFields()); }), kErrTableInUse);
  EXPECT_EQ(c->GetRecordCount(), 5);
  // Emptying the open table brings both the logical and the physical counts to 0 and keeps the
  // definition.
  c->EmptyTable();
  EXPECT_EQ(c->GetRecordCount(), 0);
  EXPECT_EQ(c->GetPhysicalRecordCount(), 0);
  const TTableInfo open = c->GetTableInfo();
  EXPECT_EQ(open.FieldCount, 3u);
  EXPECT_EQ(open.SecondaryIndexCount, 1);
  EXPECT_EQ(open.BlobDataPerBlock, 512u - 18u);
  EXPECT_EQ(ErrorCode([&] { c->RenameTable("folk"); }), kErrTableInUse);
  c->Close();
  // GetTableInfo also works after Close and reads the same definition from the files.
  const TTableInfo closed = c->GetTableInfo();
  EXPECT_EQ(closed.FieldCount, open.FieldCount);
  EXPECT_EQ(closed.RecordSize, open.RecordSize);
  EXPECT_EQ(closed.LastAutoInc, open.LastAutoInc);
  EXPECT_EQ(closed.PhysicalRecordCount, 0);
  EXPECT_FALSE(closed.Encrypted);
  // Renaming moves the files, so the old name no longer opens, and a name that leads out of the
  // directory is refused.
  c->RenameTable("folk");
  EXPECT_TRUE(scratch_.Has("folk.dat"));
  auto old = Cursor("people");
  EXPECT_NE(ErrorCode([&] { old->Open(); }), 0);
  EXPECT_EQ(ErrorCode([&] { c->RenameTable("../outside"); }), kErrInvalidPath);
  c->DeleteTable();
  EXPECT_FALSE(directory_->TableExists("folk", false));
  // Overwrite replaces an existing table.
  CreatePeople("people", 3);
  auto again = Cursor("people");
  // With overwrite, an existing closed table is replaced by an empty one.
  again->CreateTable({}, true, {Index("", {1}, true)}, PeopleFields());
  again->Open();
  EXPECT_EQ(again->GetRecordCount(), 0);
}

TEST_F(TableDefineTest, AddAndDropIndexes) {
  CreatePeople("people", 20, 4);
  auto c = Cursor("people");
  c->Open();
  IndexDesc byName = Index("ByName", {2});
  // ByName orders strings, so n10 to n19 come before n2; the expected ids are built by sorting the
  // names the same way.
  c->AddIndex(byName);
  c->SwitchToIndex("ByName");
  std::vector<int32_t> expected;
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back("n" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) expected.push_back(std::stoi(n.substr(1)));
  EXPECT_EQ(Column(*c, 1), expected);
  // A unique index over a key that repeats keeps the first record of each key and reports
  // every deletion.
  TEvents events;
  c->SetRestructureCallback(&events, &OnEvent);
  std::vector<int32_t> percents;
  c->SetProgressCallback(&percents, [](void* owner, int32_t, int32_t percent) {
    static_cast<std::vector<int32_t>*>(owner)->push_back(percent);
  });
  // Ages are 1, 2, 3, 0 repeating: the unique index keeps ids 1 to 4 and deletes the other 16
  // records with one event each, while progress is reported once per record, 5 percent apart for
  // 20 records.
  c->AddIndex(Index("AgeOnce", {3}, true));
  EXPECT_EQ(events.Seen.size(), 16u);
  ASSERT_EQ(percents.size(), 20u);  // every record, kept or deleted
  EXPECT_EQ(percents.front(), 5);
  EXPECT_EQ(percents.back(), 100);
  c->SwitchToIndex("AgeOnce");
  // AgeOnce orders by ages 0, 1, 2, 3, which belong to ids 4, 1, 2, 3.
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{4, 1, 2, 3}));
  c->SwitchToIndex("");
  // The deleted records are gone through every index, not only the new one.
  EXPECT_EQ(c->GetRecordCount(), 4);
  c->SwitchToIndex("ByName");
  EXPECT_EQ(c->GetRecordCount(), 4);
  // Index names are matched without case, and a name that is not there raises
  // kErrInvalidSecondaryIndexName.
  c->DeleteIndex("byname", true);
  EXPECT_EQ(ErrorCode([&] { c->SwitchToIndex("ByName"); }), kErrInvalidSecondaryIndexName);
  EXPECT_EQ(ErrorCode([&] { c->DeleteIndex("nothing", true); }), kErrInvalidSecondaryIndexName);
  c->SwitchToIndex("AgeOnce");
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{4, 1, 2, 3}));
  c->Close();
  // Everything survives a reopen.
  c->Open();
  // The primary index, ByAge and AgeOnce remain after the reopen.
  EXPECT_EQ(c->GetIndexCount(), 3);
  c->SwitchToIndex("ByAge");
  EXPECT_EQ(c->GetRecordCount(), 4);
}

TEST_F(TableDefineTest, SortInPlaceForSql) {
  auto c = Cursor("result");
  c->CreateTable({}, false, {IndexDesc{}}, {Field("V", fldInt32), Field("S", fldZString, 4)});
  c->Open();
  std::vector<uint8_t> b(c->GetRecordSize());
  const std::vector<int32_t> values = {5, 3, 9, 1, 3, 7};
  for (int32_t v : values) {
    c->InitRecord(b.data());
    c->SetFieldData(1, b.data(), &v);
    c->InsertRecord(b.data(), false);
  }
  c->First();
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  // The first record read is the first one inserted, so records here stay in insertion order until
  // they are sorted.
  c->DeleteRecord(b.data(), true);  // the 5: sorting leaves deleted records out
  TSortOptions options;
  options.Fields = {c->GetFieldDesc(1)};
  // Sorting by V rewrites the records as 1, 3, 3, 7, 9 and leaves the deleted 5 out, so 5 records
  // remain.
  c->AddIndexExclusive(options);
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{1, 3, 3, 7, 9}));
  EXPECT_EQ(c->GetRecordCount(), 5);
  // The status keys follow the new numbers: records can still be deleted and reused.
  c->First();
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  // Deleting the first record (the 1) and inserting 8 puts the 8 in the freed first place, which
  // shows that the deleted status moved with the new record numbers.
  c->DeleteRecord(b.data(), true);
  int32_t eight = 8;
  c->InitRecord(b.data());
  c->SetFieldData(1, b.data(), &eight);
  c->InsertRecord(b.data(), false);
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{8, 3, 3, 7, 9}));
  auto shared = Cursor("result", false);
  EXPECT_EQ(ErrorCode([&] { shared->AddIndexExclusive(options); }), kErrMustBeExclusive);
}

// Records handed over whole end as inserting them one by one and sorting would leave them:
// the same data file bytes (ids, numbers, order, distinct and grouping applied), the same count,
// and status keys that let records be deleted and reused afterwards.
TEST_F(TableDefineTest, ReplacedRecordsEqualInsertedAndSortedOnes) {
  struct TCase {
    const char* Name;
    std::function<void(TSortOptions&, TDataCursor&)> Options;
  };
  const TCase cases[] = {
      {"as given", [](TSortOptions&, TDataCursor&) {}},
      {"by V", [](TSortOptions& o, TDataCursor& c) { o.Fields = {c.GetFieldDesc(1)}; }},
      {"by S down, V",
       [](TSortOptions& o, TDataCursor& c) {
         o.Fields = {c.GetFieldDesc(2), c.GetFieldDesc(1)};
         o.Fields[0].Descending = true;
       }},
      {"distinct",
       [](TSortOptions& o, TDataCursor& c) {
         o.Fields = {c.GetFieldDesc(1), c.GetFieldDesc(2)};
         o.Distinct = true;
       }},
      {"grouped by S, V summed, odd sums kept",
       [](TSortOptions& o, TDataCursor& c) {
         o.Fields = {c.GetFieldDesc(2)};
         const FieldDesc v = c.GetFieldDesc(1);
         // Mode 1 starts a group by copying the record's first V.Offset + 5 bytes into the output;
         // every other mode adds byte V.Offset + 1 of the next record to the output's byte, as an
         // 8-bit sum.
         o.Group = [v](int mode, uint8_t* record, uint8_t* output) {
           if (mode == 1) std::memcpy(output, record, v.Offset + 5u);
           else output[v.Offset + 1] = static_cast<uint8_t>(output[v.Offset + 1] + record[v.Offset + 1]);
         };
         // Only groups whose summed byte is odd are kept.
         o.Filter = [v](uint8_t* output) { return output[v.Offset + 1] % 2 == 1; };
       }},
  };
  // The fixed seed makes every run insert the same records.
  std::mt19937 random(12);
  int table = 0;
  for (const TCase& c : cases) {
    for (int rows : {0, 1, 40, 3000}) {
      const std::string inserted = "ins" + std::to_string(table), replaced = "rep" + std::to_string(table);
      ++table;
      auto a = Cursor(inserted);
      auto b = Cursor(replaced);
      for (TDataCursor* t : {a.get(), b.get()}) {
        t->CreateTable({}, false, {IndexDesc{}}, {Field("V", fldInt32), Field("S", fldZString, 4)});
        t->Open();
      }
      std::vector<uint8_t> record(a->GetRecordSize()), all;
      const char* const words[] = {"ab", "b", "Ab", "zz", ""};
      for (int i = 0; i < rows; ++i) {
        a->InitRecord(record.data());
        const int32_t v = static_cast<int32_t>(random() % 9);
        // One V in five and every empty word stay unset, so null fields also take part in sorting,
        // distinct and grouping.
        if (random() % 5 != 0) a->SetFieldData(1, record.data(), &v);
        const char* w = words[random() % 5];
        if (*w != 0) a->SetFieldData(2, record.data(), w);
        // all receives the raw bytes of each record as it goes into a, and b is given them whole.
        all.insert(all.end(), record.begin(), record.end());
        a->InsertRecord(record.data(), false);
      }
      TSortOptions options;
      c.Options(options, *a);
      // With no sort fields, a keeps insertion order, and b must keep it too.
      if (!options.Fields.empty()) a->AddIndexExclusive(options);
      ASSERT_TRUE(b->ReplaceRecordsExclusive(options, all)) << c.Name;
      EXPECT_EQ(b->GetRecordCount(), a->GetRecordCount()) << c.Name << " " << rows;
      EXPECT_EQ(Column(*b, 1), Column(*a, 1)) << c.Name << " " << rows;
      // Delete the first record and insert one: the status keys must follow the records.
      for (TDataCursor* t : {a.get(), b.get()}) {
        t->First();
        if (t->GetNextRecord(record.data()) == 0) t->DeleteRecord(record.data(), true);
        const int32_t eight = 8;
        t->InitRecord(record.data());
        t->SetFieldData(1, record.data(), &eight);
        t->InsertRecord(record.data(), false);
        t->Close();
      }
      // Only the bytes from RecordsOffset(2) onward must match, since the two files may differ
      // before that; their total sizes must still be equal.
      const size_t records = static_cast<size_t>(data_format::RecordsOffset(2));
      const std::string bytesA = FileBytes(inserted + ".dat"), bytesB = FileBytes(replaced + ".dat");
      ASSERT_EQ(bytesA.size(), bytesB.size()) << c.Name << " " << rows;
      EXPECT_TRUE(bytesA.substr(records) == bytesB.substr(records)) << c.Name << " " << rows;
      a->Open();
      b->Open();
      EXPECT_EQ(Column(*b, 1), Column(*a, 1)) << c.Name << " " << rows;
      EXPECT_EQ(b->GetTableInfo().LastAutoInc, a->GetTableInfo().LastAutoInc) << c.Name << " " << rows;
    }
  }
}

// A commit writes records a few bytes apart as one stretch, reading the bytes between from the
// file: the records must be those that the same changes committed one at a time leave, and so
// must the index of the changed field.
TEST_F(TableDefineTest, ScatteredChangesCommittedTogetherLeaveTheBytesOfSeparateCommits) {
  CreatePeople("together", 3000);
  CreatePeople("apart", 3000);
  auto change = [&](const std::string& name, bool oneTransaction) {
    auto c = Cursor(name, false);
    c->Open();
    c->SetIndexNumber(kPhysicalOrder);
    if (oneTransaction) directory_->StartTransaction();
    std::vector<uint8_t> b(c->GetRecordSize());
    c->First();
    int n = 0;
    while (c->GetNextRecord(b.data()) == 0) {
      // Changes record 1, then 501, 1001 and so on, plus every seventh record, each to age 5000 -
      // n.
      if (++n % 7 != 0 && n % 500 != 1) continue;
      if (!oneTransaction) directory_->StartTransaction();
      const int32_t age = 5000 - n;
      c->SetFieldData(3, b.data(), &age);
      c->LockRecord();
      c->ModifyRecord(b.data(), false, true);
      if (!oneTransaction) directory_->Commit(true);
    }
    if (oneTransaction) directory_->Commit(true);
    c->Close();
  };
  change("together", true);
  change("apart", false);
  // Only what follows RecordsOffset(3) is compared, so the bytes before it may differ.
  const size_t records = static_cast<size_t>(data_format::RecordsOffset(3));
  const std::string together = FileBytes("together.dat"), apart = FileBytes("apart.dat");
  ASSERT_EQ(together.size(), apart.size());
  EXPECT_TRUE(together.substr(records) == apart.substr(records));
  std::vector<std::vector<int32_t>> byAge;
  for (const char* name : {"together", "apart"}) {
    auto c = Cursor(name, false);
    c->Open();
    c->SwitchToIndex("ByAge");
    byAge.push_back(Column(*c, 1));
    ASSERT_EQ(byAge.back().size(), 3000u) << name;
    EXPECT_EQ(byAge.back().back(), 1) << name;  // the oldest: the first record, changed to 4999
  }
  // The ByAge order must match too, so the single commit updated the index just as the separate
  // commits did.
  EXPECT_EQ(byAge[0], byAge[1]);
}

TEST_F(TableDefineTest, DescriptorOnlyAlterLeavesRecordBytes) {
  CreatePeople("people", 50);
  const std::string before = FileBytes("people.dat");
  const size_t records = static_cast<size_t>(data_format::RecordsOffset(3));
  auto c = Cursor("people");
  std::vector<FieldDesc> f = PeopleFields();
  f[1].Name = "FullName";  // same number: a rename only
  std::vector<IndexDesc> ix = {Index("", {1}, true), Index("AgeIndex", {3})};
  TTableAttributes a;
  a.Description = "People, second edition";
  a.UserMajor = 2;
  a.UserMinor = 5;
  a.LastAutoInc = 900;
  // Keeping the field numbers and types while changing only names, description, user version and
  // last autoinc leaves every record byte in place and makes no backup, unlike the full rebuild,
  // which leaves people.dbk.
  c->AlterTable(a, ix, f, false);
  const std::string after = FileBytes("people.dat");
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before.substr(records), after.substr(records));
  // The new header values are read back without opening the table.
  const TTableInfo info = c->GetTableInfo();
  EXPECT_EQ(info.Description, "People, second edition");
  EXPECT_EQ(info.UserMajor, 2);
  EXPECT_EQ(info.UserMinor, 5);
  EXPECT_EQ(info.LastAutoInc, 900u);
  c->Open();
  EXPECT_EQ(c->GetFieldDesc(2).Name, "FullName");
  c->SwitchToIndex("AgeIndex");
  EXPECT_EQ(c->GetRecordCount(), 50);
  EXPECT_FALSE(scratch_.Has("people.dbk"));
}

TEST_F(TableDefineTest, IndexOnlyAlterStopsWithoutCallbackAndRollsBack) {
  CreatePeople("people", 12, 3);
  std::vector<IndexDesc> ix = {Index("", {1}, true), Index("ByAge", {3}), Index("AgeOnce", {3}, true)};
  auto c = Cursor("people");
  // Ages repeat 1, 2, 0 over 12 rows, so AgeOnce meets duplicates; with no callback the alter
  // raises kErrDuplicateKey, and the table keeps its two indexes and all 12 records.
  EXPECT_EQ(ErrorCode([&] { c->AlterTable({}, ix, PeopleFields(), false); }), kErrDuplicateKey);
  c->Open();
  EXPECT_EQ(c->GetIndexCount(), 2);
  EXPECT_EQ(c->GetRecordCount(), 12);
  c->Close();
  // Told to stop by the callback: rolled back as well, header information included.
  TEvents events;
  events.Stop = true;
  c->SetRestructureCallback(&events, &OnEvent);
  TTableAttributes described;
  described.Description = "ages once";
  described.UserMinor = 4;
  // Stop answers the first duplicate with proceed false, so only one event is seen, and the new
  // description is rolled back with everything else.
  EXPECT_EQ(ErrorCode([&] { c->AlterTable(described, ix, PeopleFields(), false); }), kErrDuplicateKey);
  EXPECT_EQ(events.Seen.size(), 1u);
  EXPECT_EQ(c->GetTableInfo().Description, "");
  c->Open();
  EXPECT_EQ(c->GetRecordCount(), 12);
  c->Close();
  // Continued: the duplicates go.
  events = TEvents{};
  events.Quiet = true;
  c->SetRestructureCallback(&events, &OnEvent);
  // Quiet is set by the answer to the first event, so no more events are reported while the other
  // 8 duplicates are deleted; ages 0, 1, 2 leave ids 3, 1, 2.
  c->AlterTable(described, ix, PeopleFields(), false);
  EXPECT_EQ(events.Seen.size(), 1u);  // quiet after the first
  EXPECT_EQ(c->GetTableInfo().Description, "ages once");
  EXPECT_EQ(c->GetTableInfo().UserMinor, 4);
  c->Open();
  c->SwitchToIndex("AgeOnce");
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{3, 1, 2}));
  c->SwitchToIndex("");
  EXPECT_EQ(c->GetRecordCount(), 3);
}

TEST_F(TableDefineTest, FullRebuildDropsAFieldAndKeepsTheRest) {
  CreatePeople("people", 30);
  std::vector<FieldDesc> f = {Field("Id", fldInt32), Field("Age", fldInt32), Field("Extra", fldZString, 4)};
  f[0].FieldNumber = 1;
  f[1].FieldNumber = 3;  // Age keeps its number: its data follows it
  f[2].FieldNumber = 4;
  f[2].DefaultValue = "new";
  std::vector<IndexDesc> ix = {Index("", {1}, true), Index("ByAge", {3})};
  auto c = Cursor("people");
  // Without a callback a dropped field stops the restructure; the old table stays.
  EXPECT_NE(ErrorCode([&] { c->AlterTable({}, ix, f, true); }), 0);
  c->Open();
  EXPECT_EQ(c->GetFieldCount(), 3u);
  EXPECT_EQ(c->GetFieldDesc(2).Name, "Name");
  c->Close();
  TEvents events;
  c->SetRestructureCallback(&events, &OnEvent);
  events.Quiet = false;
  // With a callback the alter goes through. It reports 30 events for 30 records, the first being
  // kind 3 with the dropped field's name, keeps people.dbk as a backup and removes the __rst_ work
  // file.
  c->AlterTable({}, ix, f, true);
  EXPECT_EQ(events.Seen.size(), 30u);
  EXPECT_EQ(events.Seen[0], (std::pair<int, std::string>{3, "Name"}));
  EXPECT_TRUE(scratch_.Has("people.dbk"));
  EXPECT_FALSE(scratch_.Has("__rst_people.dat"));
  c->Open();
  ASSERT_EQ(c->GetFieldCount(), 3u);
  EXPECT_EQ(c->GetFieldDesc(2).Name, "Age");
  std::vector<int32_t> ids, ages;
  for (int i = 1; i <= 30; ++i) ids.push_back(i);
  EXPECT_EQ(Column(*c, 1), ids);
  EXPECT_EQ(Column(*c, 2), ids);  // ages were i
  std::vector<uint8_t> b(c->GetRecordSize());
  c->First();
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  char extra[8] = {};
  // Extra, which did not exist before, is filled with its default "new".
  c->GetFieldData(3, b.data(), extra);
  EXPECT_STREQ(extra, "new");
}

TEST_F(TableDefineTest, FullRebuildRefusesNumbersThatDoNotFitTheNewType) {
  CreatePeople("people", 0);
  {
    // The block closes this cursor before the exclusive cursor below alters the table.
    auto c = Cursor("people");
    c->Open();
    std::vector<uint8_t> b(c->GetRecordSize());
    // 40000 and 32768 lie outside the Int16 range of -32768 to 32767, while 5 and -32768 fit.
    const std::vector<int32_t> ages = {5, 40000, -32768, 32768};
    for (int32_t i = 1; i <= static_cast<int32_t>(ages.size()); ++i) {
      c->InitRecord(b.data());
      c->SetFieldData(1, b.data(), &i);
      c->SetFieldData(3, b.data(), &ages[static_cast<size_t>(i - 1)]);
      c->InsertRecord(b.data(), false);
    }
  }
  std::vector<FieldDesc> f = PeopleFields();
  f[2].FieldType = fldInt16;  // Age becomes a small integer
  TEvents events;
  auto c = Cursor("people");
  c->SetRestructureCallback(&events, &OnEvent);
  c->AlterTable({}, {Index("", {1}, true)}, f, false);
  // Each value that does not fit is reported once, with kind 4 and the field name, and becomes
  // null.
  EXPECT_EQ(events.Seen, (std::vector<std::pair<int, std::string>>{{4, "Age"}, {4, "Age"}}));
  c->Open();
  std::vector<std::string> ages;
  std::vector<uint8_t> b(c->GetRecordSize());
  c->First();
  while (c->GetNextRecord(b.data()) == 0) {
    int16_t age = 0;
    // GetFieldData returns true for a null field.
    ages.push_back(c->GetFieldData(3, b.data(), &age) ? "NULL" : std::to_string(age));
  }
  EXPECT_EQ(ages, (std::vector<std::string>{"5", "NULL", "-32768", "NULL"}));
}

TEST_F(TableDefineTest, FullRebuildEncryptsAndDecrypts) {
  CreatePeople("people", 6);
  std::vector<IndexDesc> ix = {Index("", {1}, true), Index("ByAge", {3})};
  TTableAttributes a;
  a.Encrypted = true;
  a.Password = "pw";
  a.Description = "locked";
  auto c = Cursor("people");
  // Encrypting rewrites the data so that the plain name n3 is no longer in the file, and opening
  // then needs the password in the session.
  c->AlterTable(a, ix, PeopleFields(), false);
  EXPECT_EQ(FileBytes("people.dat").find("n3"), std::string::npos);
  EXPECT_EQ(ErrorCode([&] { c->Open(); }), kErrInsufficientRights);
  session_->AddPassword("pw");
  c->Open();
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c->GetTableInfo().Description, "locked");
  c->Close();
  // Altering with default attributes decrypts the table, which then opens with no password.
  c->AlterTable(TTableAttributes{}, ix, PeopleFields(), false);
  session_->RemovePassword("pw");
  c->Open();
  EXPECT_FALSE(c->GetTableInfo().Encrypted);
  EXPECT_EQ(Column(*c, 1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TableDefineTest, InterruptedSwapOpensOldOrNewTable) {
  for (int limit = 0; limit < 8; ++limit) {
    const std::string name = "swap" + std::to_string(limit);
    CreatePeople(name, 10);
    std::vector<FieldDesc> f = PeopleFields();
    f.push_back(Field("More", fldInt32));
    auto c = Cursor(name);
    // Limits 0 to 7 stop the file swap at each of its steps. Whether the alter raised or not, the
    // table must reopen with either the old three fields or the new four, all ten records, a
    // working ByAge index and no __rst_ file left.
    c->SetSwapStepLimit(limit);
    bool interrupted = false;
    try {
      c->AlterTable({}, {Index("", {1}, true), Index("ByAge", {3})}, f, false);
    } catch (...) {
      interrupted = true;
    }
    // The cursor is destroyed before the reopen, so the reopen meets no cursor of this test still
    // on the table.
    c.reset();
    auto reopened = Cursor(name, false);
    ASSERT_EQ(ErrorCode([&] { reopened->Open(); }), 0) << limit;
    const uint32_t fields = reopened->GetFieldCount();
    EXPECT_TRUE(fields == 3u || fields == 4u) << limit;
    if (!interrupted) {
      EXPECT_EQ(fields, 4u);
    }
    EXPECT_EQ(Column(*reopened, 1), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << limit;
    reopened->SwitchToIndex("ByAge");
    EXPECT_EQ(reopened->GetRecordCount(), 10) << limit;
    EXPECT_FALSE(scratch_.Has("__rst_" + name + ".dat")) << limit;
  }
}


TEST_F(TableDefineTest, WriteHeaderInfoInPlace) {
  CreatePeople("people", 3);
  auto shared = Cursor("people", false);
  shared->Open();
  // The arguments are password, description, user major, user minor and last autoinc; a shared
  // cursor is refused.
  EXPECT_EQ(ErrorCode([&] { shared->WriteHeaderInfo("", "x", 1, 1, -1); }), kErrMustBeExclusive);
  shared->Close();
  auto c = Cursor("people");
  EXPECT_NE(ErrorCode([&] { c->WriteHeaderInfo("", "x", 1, 1, -1); }), 0);  // not open
  c->Open();
  // -2 is refused as it is at creation, while -1 leaves the last autoinc as it was.
  EXPECT_EQ(ErrorCode([&] { c->WriteHeaderInfo("", "x", 1, 1, -2); }), kErrFieldLimits);
  const uint32_t last = c->GetTableInfo().LastAutoInc;
  // The description is cut to 50 characters, and the password is ignored on a table that is not
  // encrypted.
  c->WriteHeaderInfo("ignored", std::string(60, 'd'), 7, 9, -1);
  TTableInfo info = c->GetTableInfo();
  EXPECT_EQ(info.Description, std::string(50, 'd'));  // cut to 50
  EXPECT_EQ(info.Password, "");                        // not encrypted: no password
  EXPECT_EQ(info.UserMajor, 7);
  EXPECT_EQ(info.UserMinor, 9);
  EXPECT_EQ(info.LastAutoInc, last);
  // Values written in place must be read back from the files after Close and must still pass the
  // open checks.
  c->WriteHeaderInfo("", "Staff", 1, 2, 1000);
  c->Close();
  info = c->GetTableInfo();  // read from the closed files
  EXPECT_EQ(info.Description, "Staff");
  EXPECT_EQ(info.UserMajor, 1);
  EXPECT_EQ(info.UserMinor, 2);
  EXPECT_EQ(info.LastAutoInc, 1000u);
  c->Open();  // the headers still pass the open checks
  EXPECT_EQ(c->GetRecordCount(), 3);
  c->Close();
  auto ro = Cursor("people");
  ro->SetReadOnly(true);
  ro->Open();
  // A read-only cursor cannot write the header.
  EXPECT_EQ(ErrorCode([&] { ro->WriteHeaderInfo("", "x", 1, 1, -1); }), kErrAccessDenied);
}

TEST_F(TableDefineTest, WriteHeaderInfoChangesTheEncryptedPassword) {
  auto c = Cursor("vault");
  TTableAttributes a;
  a.Encrypted = true;
  a.Password = "first";
  c->CreateTable(a, false, {Index("", {1}, true)}, PeopleFields());
  session_->AddPassword("first");
  c->Open();
  // The password rules of creation apply: a password of blanks only or of 16 characters is
  // refused.
  EXPECT_EQ(ErrorCode([&] { c->WriteHeaderInfo("   ", "d", 0, 0, -1); }), kErrInvalidPassword);
  EXPECT_EQ(ErrorCode([&] { c->WriteHeaderInfo("0123456789abcdef", "d", 0, 0, -1); }), kErrInvalidPassword);
  c->WriteHeaderInfo("second", "Private notes", 0, 0, -1);
  EXPECT_EQ(c->GetTableInfo().Password, "second");
  c->Close();
  // Both strings are stored scrambled.
  const std::string bytes = FileBytes("vault.dat");
  EXPECT_EQ(bytes.find("Private notes"), std::string::npos);
  EXPECT_EQ(bytes.find("second"), std::string::npos);
  EXPECT_EQ(c->GetTableInfo().Description, "Private notes");
  // Another session opens it with the new password only.
  TDataSession* other = CreateEngineSession();
  TDataDirectory* d = other->OpenDirectory("db2", scratch_.Path());
  {
    // A cursor from another session on the same scratch path must open with the new password and
    // not with the old one.
    TDataCursor o(d);
    o.SetTableName("vault");
    other->AddPassword("first");
    EXPECT_EQ(ErrorCode([&] { o.Open(); }), kErrInsufficientRights);
    other->AddPassword("second");
    EXPECT_EQ(ErrorCode([&] { o.Open(); }), 0);
  }
  // The cursor's block has ended before the directory is closed and the session freed.
  other->CloseDirectory(d);
  FreeEngineSession(other);
}

TEST_F(TableDefineTest, TimeStampDefaultsOfDateAndTimeReopen) {
  std::vector<FieldDesc> f = {Field("Id", fldInt32), Field("Day", fldTimeStamp), Field("Clock", fldTimeStamp),
                              Field("Stamp", fldTimeStamp)};
  f[1].DefaultValue = "DATE";
  f[2].DefaultValue = "time";
  // Defaults are accepted in any case and are kept as written, as "DATE" shows after the reopen.
  f[3].DefaultValue = "Now";
  auto c = Cursor("stamps");
  c->CreateTable({}, false, {Index("", {1}, true)}, f);
  c->Open();
  c->Close();
  auto again = Cursor("stamps", false);
  ASSERT_EQ(ErrorCode([&] { again->Open(); }), 0);  // the header checks accept the defaults
  EXPECT_EQ(again->GetFieldDesc(2).DefaultValue, "DATE");
  std::vector<uint8_t> b(again->GetRecordSize());
  again->InitRecord(b.data());
  const int32_t id = 1;
  again->SetFieldData(1, b.data(), &id);
  again->InsertRecord(b.data(), false);
  again->First();
  ASSERT_EQ(again->GetNextRecord(b.data()), 0);
  double day = 0, clock = 0, stamp = 0;
  // A false return from GetFieldData means each stamp was filled in from its default.
  ASSERT_FALSE(again->GetFieldData(2, b.data(), &day));
  ASSERT_FALSE(again->GetFieldData(3, b.data(), &clock));
  ASSERT_FALSE(again->GetFieldData(4, b.data(), &stamp));
  // Times count milliseconds, 86400000 to a day: DATE gives a whole number of days, TIME a time
  // within one day, and Now falls between that midnight and two days later.
  constexpr double kDay = 86400000.0;
  EXPECT_GT(day, 0);
  EXPECT_EQ(std::fmod(day, kDay), 0.0);  // midnight of today
  EXPECT_GE(clock, 0);
  EXPECT_LT(clock, kDay);  // a time of day only
  EXPECT_GE(stamp, day);
  EXPECT_LT(stamp, day + 2 * kDay);
}

}  // namespace
}  // namespace tovenmarsh::engine
