// Data file: golden header and layout, cache sizing, the free-list order, header verification,
// the table limits, scrambling, and a model test of records through a tiny cache with commits,
// rollbacks and reopening against std::map.
#include "engine/store/data_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "support/raised.h"
#include "engine/io/file_list.h"

namespace tovenmarsh::engine {
namespace {

using namespace data_format;

// Stub owner for the tests: it always reports the write lock held, no encryption and no strict
// change detection. Only inTransaction varies; tests set it so that the data file keeps changed
// records cached instead of writing them.
class TTestOwner : public TTableFilesOwner {
 public:
  bool InTransaction() const override { return inTransaction; }
  bool HoldsWriteLock() const override { return true; }
  bool StrictChangeDetection() const override { return false; }
  bool Encrypted() const override { return false; }
  void MarkFilesWritten() override {}
  bool ChangedOnDisk() override { return false; }
  bool inTransaction = false;
};

// Used as ErrorCode(callable) and compared with an engine error code, so each limit or damage case
// checks which code was raised.
constexpr auto& ErrorCode = test_support::CodeRaised<EFenEngineError>;

// Size and subtype default to 0 and are left at that for fixed-size types such as fldInt32 and for
// memo blobs.
FieldDesc Field(const std::string& name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
  FieldDesc f;
  f.Name = name;
  f.FieldType = type;
  f.Size = size;
  f.SubType = subType;
  return f;
}

// Shared definition: two 10-byte zero-terminated strings and an int32. The description "people" is
// checked byte by byte in the header test.
TDataFileDefinition ThreeFields() {
  TDataFileDefinition d;
  d.Fields = {Field("First", fldZString, 10), Field("Second", fldZString, 10), Field("Count", fldInt32)};
  d.Description = "people";
  return d;
}

class DataFileTest : public ::testing::Test {
 protected:
  // Creates a fresh table on the fixture's file list with the stub owner. Tests that loop pick a
  // distinct name per case, except the damage test, which closes V.DAT before making it again.
  std::unique_ptr<TDataFile> NewFile(const TDataFileDefinition& d, const std::string& name = "T.DAT") {
    auto f = std::make_unique<TDataFile>(&owner, name, true, &list);
    f->CreateTable(d);
    return f;
  }
  // Takes the next slot: the free-list head if there is one, else an appended record. Every byte
  // after the prefix gets fill, so tests can read any field byte, such as Buffer[20], to find
  // which insert wrote a record.
  void Insert(TDataFile& f, uint8_t fill) {
    TRecord* r = f.TakeFreeRecord();
    ASSERT_NE(r, nullptr);
    f.InitRecord(*r, true);
    std::fill(r->Buffer.begin() + kRecordPrefixSize, r->Buffer.end(), fill);
    // Without Changed the record would not be written by WriteChangedRecords and would not be kept
    // by a trim.
    r->Changed = true;
    f.ReleaseRecord(r);
  }
  // Commits (writes the changed records and the header) or rolls back, as the table would.
  void EndTransaction(TDataFile& f, bool commit) {
    // Cleared first so that the write and the trim below act as outside a transaction.
    owner.inTransaction = false;
    if (commit) {
      f.WriteChangedRecords();
      f.WriteHeader(false);
    } else {
      // Rollback discards the cached records, including the changed ones. It rereads the header so
      // counters such as the next record and the free-list head return to their last written
      // values; after a rollback the 380 appended numbers are gone again.
      f.DropRecords();
      f.ReadHeader();
    }
    // Either way the cache is cut back toward the normal capacity; the large-transaction test
    // expects at most 8 afterwards.
    f.TrimCache();
  }
  TFileList list;
  TTestOwner owner;
};

TEST_F(DataFileTest, NewFileHeaderAndLayout) {
  auto f = NewFile(ThreeFields());
  EXPECT_EQ(f->RecordSize(), 38u);  // offsets 9, 21, 33
  EXPECT_EQ(f->Field(2).Offset, 21);
  EXPECT_EQ(f->Field(3).Offset, 33);
  // The new file holds the 127-byte block read below plus 768 bytes for each of the three fields,
  // and no records yet.
  EXPECT_EQ(f->GetSize(), 127 + 3 * 768);
  std::vector<uint8_t> h(127);
  f->Seek(0);
  f->Read(h.data(), 127);
  EXPECT_EQ(GetU32(h.data(), 0), 1u);  // counted at the first write
  EXPECT_EQ(h[8], 4);
  EXPECT_EQ(GetU32(h.data(), 9), 0u);
  // Offset 13 holds the next record number, the same spot the "next record" damage case
  // overwrites. An empty file starts at 1, since record numbers begin at 1.
  EXPECT_EQ(GetU32(h.data(), 13), 1u);
  // Offset 21 holds the record size (the "record size" damage case writes 39 there), and the
  // following word holds the field count.
  EXPECT_EQ(GetU16(h.data(), 21), 38);
  EXPECT_EQ(GetU16(h.data(), 23), 3);
  EXPECT_EQ(GetI64(h.data(), 116), 20600);
  // A length byte of 6 at offset 35, then the description text at 36.
  EXPECT_EQ(h[35], 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&h[36]), 6), "people");
  EXPECT_NO_THROW(f->VerifyHeader());
}

TEST_F(DataFileTest, CacheSizingFollowsTheRecordSize) {
  TDataFileDefinition d;
  d.Fields = {Field("Data", fldBytes, 90)};  // 9 + 91 = 100
  auto f = NewFile(d);
  EXPECT_EQ(f->RecordSize(), 100u);
  EXPECT_EQ(f->CacheCapacity(), 1310u);
  // The read-ahead limit is half the cache capacity here: 1310 / 2 = 655.
  EXPECT_EQ(f->ReadAheadLimit(), 655u);
}

TEST_F(DataFileTest, FreedRecordsAreReusedMostRecentFirstThenTheFileGrows) {
  auto f = NewFile(ThreeFields());
  for (int i = 1; i <= 10; ++i) Insert(*f, static_cast<uint8_t>(i));
  for (uint32_t n : {5u, 9u}) {
    TRecord* r = f->GetRecord(n);
    f->DeleteRecord(*r);
    f->ReleaseRecord(r);
  }
  // Freed slots form a stack: 5 was freed, then 9, so 9 heads the list and links to 5.
  EXPECT_EQ(f->FirstFree(), 9u);
  TRecord* nine = f->GetRecord(9);
  EXPECT_EQ(nine->Link(), 5u);
  f->ReleaseRecord(nine);
  std::vector<uint32_t> taken;
  for (int i = 0; i < 3; ++i) {
    TRecord* r = f->TakeFreeRecord();
    taken.push_back(r->Number);
    f->InitRecord(*r, true);
    r->Changed = true;
    f->ReleaseRecord(r);
  }
  // Takes 9, then 5, and with the list empty the third take appends record 11.
  EXPECT_EQ(taken, (std::vector<uint32_t>{9, 5, 11}));
  EXPECT_EQ(f->FirstFree(), 0u);
  // Appending never makes the new record the free-list head.
  Insert(*f, 0x77);
  EXPECT_EQ(f->FirstFree(), 0u);
  // Records 1 to 12 now exist, so the next number to append is 13.
  EXPECT_EQ(f->NextRecord(), 13u);
}

TEST_F(DataFileTest, CountersAndLimits) {
  auto f = NewFile(ThreeFields());
  f->SetLastAutoInc(2147483647u);
  // Setting the last value to the int32 maximum makes the next one wrap to 1.
  EXPECT_EQ(f->NextAutoInc(), 1u);
  // Past the table's record limit, so a take that would append fails with table full.
  f->SetNextRecord(100000000);
  EXPECT_EQ(ErrorCode([&] { f->TakeFreeRecord(); }), kErrTableFull);
  EXPECT_EQ(ErrorCode([&] { f->GetRecord(100000000); }), kErrRecordBuffersCorrupt);  // not an append
  // Record numbers start at 1, so 0 is rejected the same way as a number that is neither existing
  // nor an append.
  EXPECT_EQ(ErrorCode([&] { f->GetRecord(0); }), kErrRecordBuffersCorrupt);
  TDataFileDefinition wide;
  // 300 fields of 250 bytes each exceed the maximum record size.
  for (int i = 0; i < 300; ++i) wide.Fields.push_back(Field("F" + std::to_string(i), fldBytes, 250));
  EXPECT_EQ(ErrorCode([&] { NewFile(wide, "W.DAT"); }), kErrMaxRecordSize);
  TDataFileDefinition blobs;
  // 65 blob fields are too many; a 65536-byte blob block size is rejected with the same code.
  for (int i = 0; i < 65; ++i) blobs.Fields.push_back(Field("B" + std::to_string(i), fldBlob, 0, fldstMemo));
  EXPECT_EQ(ErrorCode([&] { NewFile(blobs, "B.DAT"); }), kErrBlobFieldsOrBlockSize);
  TDataFileDefinition block = ThreeFields();
  block.Fields.push_back(Field("Memo", fldBlob, 0, fldstMemo));
  block.BlobBlockSize = 65536;
  EXPECT_EQ(ErrorCode([&] { NewFile(block, "K.DAT"); }), kErrBlobFieldsOrBlockSize);
}

TEST_F(DataFileTest, VerificationFindsDamage) {
  struct TCase {
    const char* What;
    std::function<void(TDataFile&)> Damage;
    uint16_t Code;
  };
  const TCase cases[] = {
      {"version 3", [](TDataFile& f) { uint8_t v = 3; f.Seek(8); f.Write(&v, 1); }, kErrWrongVersion},
      {"partial record", [](TDataFile& f) { uint8_t z[5] = {}; f.Seek(0, kSeekFromEnd); f.Write(z, 5); },
       kErrHeaderCorrupt},
      {"record size", [](TDataFile& f) { uint8_t v[2] = {39, 0}; f.Seek(21); f.Write(v, 2); }, kErrHeaderCorrupt},
      {"field offset", [](TDataFile& f) { uint8_t v[2] = {22, 0}; f.Seek(127 + 768 + 90); f.Write(v, 2); },
       kErrHeaderCorrupt},
      {"duplicate name",
       [](TDataFile& f) {
         uint8_t name[6] = {5, 'F', 'i', 'r', 's', 't'};
         f.Seek(127 + 768 + 2);
         f.Write(name, 6);
       },
       kErrHeaderCorrupt},
      {"integer with a size", [](TDataFile& f) { uint8_t v = 4; f.Seek(127 + 2 * 768 + 86); f.Write(&v, 1); },
       kErrHeaderCorrupt},
      {"unknown language", [](TDataFile& f) { uint8_t v[2] = {0x7F, 0x7F}; f.Seek(103); f.Write(v, 2); },
       kErrLanguageDriver},
      {"next record", [](TDataFile& f) { uint8_t v[4] = {9, 0, 0, 0}; f.Seek(13); f.Write(v, 4); },
       kErrHeaderCorrupt},
  };
  // Each case starts from a fresh file with two written records, damages one spot on disk, then
  // closes so the damage is read back from the file.
  for (const TCase& c : cases) {
    auto f = NewFile(ThreeFields(), "V.DAT");
    Insert(*f, 1);
    Insert(*f, 2);
    f->WriteChangedRecords();
    f->WriteHeader(false);
    c.Damage(*f);
    f->Close();
    // Open sits inside the callable too, since some damage may be detected on opening rather than
    // in VerifyHeader.
    EXPECT_EQ(ErrorCode([&] {
                f->Open();
                f->VerifyHeader();
              }),
              c.Code)
        << c.What;
    // Closed again so the next case can create V.DAT anew.
    f->Close();
  }
}

TEST_F(DataFileTest, EncryptedRecordsAndDescriptorsAreScrambled) {
  TDataFileDefinition d = ThreeFields();
  d.Encrypted = true;
  d.Password = "secret";
  auto f = NewFile(d);
  Insert(*f, 'x');
  f->WriteChangedRecords();
  f->WriteHeader(false);
  std::vector<uint8_t> raw(38);
  // Records start after the header and the three field descriptors, so this reads record 1 as
  // stored on disk.
  f->Seek(RecordsOffset(3));
  f->Read(raw.data(), 38);
  EXPECT_NE(raw[20], 'x');
  f->Close();
  // Reopening must recover the password, description and field names from the scrambled
  // descriptors, and records must be unscrambled when they are read.
  f->Open();
  EXPECT_EQ(f->Password(), "secret");
  EXPECT_EQ(f->Description(), "people");
  EXPECT_EQ(f->Field(1).Name, "First");
  TRecord* r = f->GetRecord(1);
  EXPECT_EQ(r->Buffer[20], 'x');
  f->ReleaseRecord(r);
}

// The changed records come out in number order whatever order the cache holds them in: appends,
// reused slots taken from a reversed free list, shuffled neighbours, numbers far apart.
TEST_F(DataFileTest, ChangedRecordsComeInNumberOrder) {
  struct TCase {
    const char* Name;
    uint32_t Records;
    uint32_t Stride;  // every this many records is changed
    int Order;        // 0 ascending, 1 descending, 2 shuffled
  };
  const TCase cases[] = {
      {"appended", 300, 1, 0},         {"reused from the top", 300, 1, 1},
      {"neighbours shuffled", 300, 1, 2}, {"every third shuffled", 900, 3, 2},
      {"far apart shuffled", 2000, 97, 2}, {"one record", 5, 5, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A name built from the case's numbers keeps each case in its own file.
    auto f = NewFile(ThreeFields(), "ORDER" + std::to_string(c.Records) + "_" + std::to_string(c.Stride) + "_" +
                                        std::to_string(c.Order) + ".DAT");
    // Inserted inside a transaction so they stay cached, then all written at once below.
    owner.inTransaction = true;
    for (uint32_t i = 0; i < c.Records; ++i) ASSERT_NO_FATAL_FAILURE(Insert(*f, static_cast<uint8_t>(i)));
    owner.inTransaction = false;
    f->WriteChangedRecords();
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= c.Records; n += c.Stride) numbers.push_back(n);
    if (c.Order == 1) std::reverse(numbers.begin(), numbers.end());
    // Seeded from the case, so each shuffle repeats from run to run.
    std::mt19937 rng(c.Records + c.Stride);
    if (c.Order == 2) std::shuffle(numbers.begin(), numbers.end(), rng);
    // Evictions between the changes leave the cache's own order scrambled.
    f->SetNormalCapacity(16);
    // Inside the transaction, changed records stay in the cache instead of being written when
    // evicted.
    owner.inTransaction = true;
    for (uint32_t n : numbers) {
      TRecord* r = f->GetRecord(n);
      ASSERT_NE(r, nullptr);
      r->Buffer[kRecordPrefixSize] ^= 1;
      r->Changed = true;
      f->ReleaseRecord(r);
    }
    std::vector<TRecord*> changed;
    f->ChangedRecords(changed);
    std::vector<uint32_t> got;
    for (const TRecord* r : changed) got.push_back(r->Number);
    // ChangedRecords must give ascending numbers whatever the change order, so the expected list
    // is sorted before comparing.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(got, numbers);
    std::vector<TRecord*> all;
    f->CachedInOrder(all);
    // CachedInOrder must also be ascending and cover every cached record, changed or not.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const TRecord* a, const TRecord* b) { return a->Number < b->Number; }));
    EXPECT_EQ(all.size(), f->CachedRecords());
    owner.inTransaction = false;
    // Discards the changes, so the file under the next case's name is untouched by them.
    f->DropRecords();
  }
}

TEST_F(DataFileTest, TrimNeverDropsChangedRecords) {
  auto f = NewFile(ThreeFields());
  f->SetNormalCapacity(4);
  owner.inTransaction = true;  // the cache grows instead of writing
  for (int i = 1; i <= 40; ++i) Insert(*f, static_cast<uint8_t>(i));
  // All 40 are changed inside a transaction, so the cache exceeds the capacity of 4 and the trim
  // can drop none.
  EXPECT_GE(f->CachedRecords(), 40u);
  f->TrimCache();
  EXPECT_GE(f->CachedRecords(), 40u);  // all changed: none may go
  owner.inTransaction = false;
  f->WriteChangedRecords();
  f->WriteHeader(false);
  // After the write nothing is changed, so the trim brings the cache down to the capacity of 4.
  f->TrimCache();
  EXPECT_LE(f->CachedRecords(), 4u);
  f->Close();
  // Reopened so the values come from the file; record n was filled with n.
  f->Open();
  for (uint32_t n = 1; n <= 40; ++n) {
    TRecord* r = f->GetRecord(n);
    EXPECT_EQ(r->Buffer[20], n);
    f->ReleaseRecord(r);
  }
}

// After a transaction far larger than the cache, committed or rolled back, the cache and the
// buffers kept for reuse hold a normal cache's worth each, and the records read back as written.
TEST_F(DataFileTest, ALargeTransactionLeavesNoMoreSparesThanANormalCache) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto f = NewFile(ThreeFields(), commit ? "C.DAT" : "R.DAT");
    f->SetNormalCapacity(8);
    // 20 records written outside any transaction form the committed base for both passes.
    for (int i = 1; i <= 20; ++i) Insert(*f, static_cast<uint8_t>(i));
    EndTransaction(*f, true);
    owner.inTransaction = true;
    for (int i = 21; i <= 400; ++i) Insert(*f, static_cast<uint8_t>(i));
    EXPECT_GE(f->CachedRecords(), 380u);
    EndTransaction(*f, commit);
    EXPECT_LE(f->CachedRecords(), 8u);
    EXPECT_LE(f->SpareRecords(), 8u);
    // A rollback keeps only the first 20; a commit keeps all 400.
    const uint32_t kept = commit ? 400 : 20;
    EXPECT_EQ(f->NextRecord() - 1, kept);
    for (uint32_t n = 1; n <= kept; ++n) {
      TRecord* r = f->GetRecord(n);
      ASSERT_NE(r, nullptr);
      // Insert filled record n with n cast to a byte, so values wrap every 256 records on both
      // sides.
      EXPECT_EQ(r->Buffer[20], static_cast<uint8_t>(n));
      f->ReleaseRecord(r);
    }
    // Reading 400 records back through a cache of 8 must not grow the spare buffers either.
    EXPECT_LE(f->SpareRecords(), 8u);
  }
}

// Records through a cache of four: inserts, changes, deletes and reads, committed or rolled
// back in turn, the file reopened now and then; the reread file always equals the model.
TEST_F(DataFileTest, TinyCacheModelWithCommitsAndRollbacks) {
  auto f = NewFile(ThreeFields());
  f->SetNormalCapacity(4);
  std::map<uint32_t, std::vector<uint8_t>> committed, working;  // live records' field bytes
  std::mt19937 rng(5);
  const size_t fieldBytes = f->RecordSize() - kRecordPrefixSize;
  for (int round = 0; round < 120; ++round) {
    // Even rounds run outside a transaction and odd rounds inside one.
    const bool transaction = round % 2 == 1;
    owner.inTransaction = transaction;
    // Each round starts from the committed model, so a rollback only needs to leave committed
    // alone.
    working = committed;
    for (int op = 0; op < 25; ++op) {
      // Kinds 0 to 3 insert (as does any kind when no record is live); 4 to 6 change a byte; 7 and
      // 8 delete; 9 only reads.
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 4 || working.empty()) {
        TRecord* r = f->TakeFreeRecord();
        ASSERT_NE(r, nullptr);
        f->InitRecord(*r, true);
        std::vector<uint8_t> bytes(fieldBytes);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::copy(bytes.begin(), bytes.end(), r->Buffer.begin() + kRecordPrefixSize);
        r->Changed = true;
        ASSERT_EQ(working.count(r->Number), 0u);
        working[r->Number] = bytes;
        f->ReleaseRecord(r);
      } else {
        auto it = working.begin();
        std::advance(it, rng() % working.size());
        // Fetched with a random 1 or -1 and a random count from 1 to 8, so lookups run with varied
        // extra arguments against the same model.
        TRecord* r = f->GetRecord(it->first, rng() % 2 ? 1 : -1, 1 + rng() % 8);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->Status(), kStatusLive);
        ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), r->Buffer.begin() + kRecordPrefixSize))
            << "record " << it->first;
        if (kind < 7) {
          r->Buffer[kRecordPrefixSize + rng() % fieldBytes] ^= 0x5A;
          r->Changed = true;
          // The changed bytes are copied back into the model, which then tracks the record.
          std::copy(r->Buffer.begin() + kRecordPrefixSize, r->Buffer.end(), it->second.begin());
        } else if (kind < 9) {
          f->DeleteRecord(*r);
          working.erase(it);
        }
        f->ReleaseRecord(r);
      }
      if (!transaction) {
        // Outside a transaction the cache may exceed its capacity of four by at most one record.
        ASSERT_LE(f->CachedRecords(), 4u + 1u);
      }
    }
    // Rounds outside a transaction always commit; transactions commit when rng() % 3 is 1 or 2,
    // two times in three.
    const bool commit = !transaction || rng() % 3 != 0;
    EndTransaction(*f, commit);
    if (commit) committed = working;
    ASSERT_FALSE(f->HasChangedRecords());
    // Every tenth round reopens the file; the capacity is set again and the header checked.
    if (round % 10 == 9) {
      f->Close();
      f->Open();
      f->SetNormalCapacity(4);
      ASSERT_NO_THROW(f->VerifyHeader());
    }
    // Every slot is live with the model's bytes, or deleted on the free list.
    size_t live = 0;
    // Every slot below the next record number is checked against the committed model.
    for (uint32_t n = 1; n < f->NextRecord(); ++n) {
      TRecord* r = f->GetRecord(n, 1, 16);
      ASSERT_NE(r, nullptr);
      auto it = committed.find(n);
      if (r->Status() == kStatusLive) {
        ASSERT_NE(it, committed.end()) << "record " << n << " live but not in the model";
        ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), r->Buffer.begin() + kRecordPrefixSize));
        ++live;
      } else {
        ASSERT_EQ(it, committed.end()) << "record " << n << " deleted but in the model";
      }
      f->ReleaseRecord(r);
    }
    ASSERT_EQ(live, committed.size());
    size_t freeCount = 0;
    // Follows the free list through each deleted record's link until 0. The count is bounded by
    // the slot total, so a cycle fails instead of looping.
    for (uint32_t n = f->FirstFree(); n != 0; ++freeCount) {
      ASSERT_LT(freeCount, f->NextRecord());
      TRecord* r = f->GetRecord(n);
      ASSERT_EQ(r->Status(), kStatusDeleted);
      n = r->Link();
      f->ReleaseRecord(r);
    }
    // Live plus free must account for every slot, so no slot is lost or listed twice.
    ASSERT_EQ(live + freeCount, f->NextRecord() - 1);
  }
}

// Runs of neighbouring records deleted upwards or downwards, then taken again through the free
// list (which then walks neighbouring slots and reads ahead of them), through a cache of four,
// committed or rolled back; the reread file always equals the model.
TEST_F(DataFileTest, ReusingRunsOfDeletedSlotsKeepsEveryRecord) {
  auto f = NewFile(ThreeFields());
  f->SetNormalCapacity(4);
  std::map<uint32_t, std::vector<uint8_t>> committed, working;
  std::mt19937 rng(11);
  const size_t fieldBytes = f->RecordSize() - kRecordPrefixSize;
  auto insert = [&] {
    TRecord* r = f->TakeFreeRecord();
    ASSERT_NE(r, nullptr);
    f->InitRecord(*r, true);
    std::vector<uint8_t> bytes(fieldBytes);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::copy(bytes.begin(), bytes.end(), r->Buffer.begin() + kRecordPrefixSize);
    r->Changed = true;
    ASSERT_EQ(working.count(r->Number), 0u);
    working[r->Number] = bytes;
    f->ReleaseRecord(r);
  };
  // 300 committed records give the runs below room to start anywhere.
  for (int i = 0; i < 300; ++i) insert();
  f->WriteChangedRecords();
  f->WriteHeader(false);
  committed = working;
  for (int round = 0; round < 60; ++round) {
    const bool transaction = round % 3 != 0;
    owner.inTransaction = transaction;
    working = committed;
    // A run of live neighbours, deleted in one direction or the other.
    const uint32_t length = 1 + static_cast<uint32_t>(rng() % 40);
    // The run takes up to length live numbers at or above from. Near the end, or across gaps, it
    // may be shorter or empty.
    const uint32_t from = 1 + static_cast<uint32_t>(rng() % (f->NextRecord() - 1));
    std::vector<uint32_t> run;
    for (uint32_t n = from; n < f->NextRecord() && run.size() < length; ++n)
      if (working.count(n)) run.push_back(n);
    // Half the runs are deleted downwards, so the free list holds the run in either order.
    if (rng() % 2) std::reverse(run.begin(), run.end());
    for (uint32_t n : run) {
      TRecord* r = f->GetRecord(n);
      ASSERT_NE(r, nullptr);
      f->DeleteRecord(*r);
      r->Changed = true;
      f->ReleaseRecord(r);
      working.erase(n);
    }
    // Outside a transaction the deletes are sometimes written and trimmed first, so the reuse must
    // read the freed slots back from the file.
    if (!transaction && rng() % 2) {
      f->WriteChangedRecords();
      f->WriteHeader(false);
      f->TrimCache();
    }
    // Between half the run and one and a half times the run plus one inserts, so some rounds leave
    // freed slots and others exhaust the list and append.
    const size_t inserts = run.size() / 2 + rng() % (run.size() + 2);
    for (size_t i = 0; i < inserts; ++i) insert();
    // Transactions commit when rng() % 4 is not 0, three times in four; other rounds always
    // commit.
    const bool commit = !transaction || rng() % 4 != 0;
    EndTransaction(*f, commit);
    if (commit) committed = working;
    size_t live = 0;
    for (uint32_t n = 1; n < f->NextRecord(); ++n) {
      TRecord* r = f->GetRecord(n);
      ASSERT_NE(r, nullptr);
      auto it = committed.find(n);
      if (r->Status() == kStatusLive) {
        ASSERT_NE(it, committed.end()) << "record " << n << " live but not in the model";
        ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), r->Buffer.begin() + kRecordPrefixSize))
            << "record " << n;
        ++live;
      } else {
        ASSERT_EQ(it, committed.end()) << "record " << n << " deleted but in the model";
      }
      f->ReleaseRecord(r);
    }
    ASSERT_EQ(live, committed.size());
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
