// Record-set semantics over real engine tables: what becomes current after Delete at the ends
// and inside a range, the browse-mode check with memo changes, memo values surviving Cancel
// and a failed Post, and navigation around a failed fetch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/database_error.h"
#include "dataset/fen_engine_error.h"
#include "dataset/fen_session.h"
#include "dataset/fen_table.h"
#include "platform/paths.h"
#include "support/scratch_folder.h"
#include "platform/stream.h"
#include "support/raised.h"

namespace tovenmarsh::dataset {
namespace {

// Runs the callable and yields the code of the EFenEngineError it raises; the tests compare it
// with integer engine codes where a message would be too loose.
constexpr auto& EngineCode = test_support::CodeRaised<EFenEngineError>;

// Each test gets a new table "t" in a scratch folder of its own, with a unique primary index on
// "no" and a secondary index "ByName". The table stays open through t_ for the whole test.
class FenTableSemanticsTest : public ::testing::Test {
 protected:
  // A throwaway object creates the files; t_ then opens them as the table every test works on.
  void SetUp() override {
    TFenTable make;
    make.SetTableName(folder_ + "t");
    make.FieldDefs().Add("no", ftInteger, 0, true);
    make.FieldDefs().Add("name", ftString, 20);
    make.FieldDefs().Add("note", ftMemo);
    make.IndexDefs().Add("", "no", ixPrimary | ixUnique);
    make.IndexDefs().Add("ByName", "name", 0);
    make.CreateTable();
    t_ = std::make_unique<TFenTable>();
    t_->SetTableName(folder_ + "t");
    t_->Open();
  }
  // Closes the table during TearDown, while the scratch folder member still holds its files.
  void TearDown() override {
    t_.reset();
  }
  // Appends and posts one record. An empty note leaves the memo unset instead of writing an empty
  // value.
  void Add(int no, const std::string& name, const std::string& note = "") {
    t_->Append();
    t_->FieldByName("no").SetAsInteger(no);
    t_->FieldByName("name").SetAsString(name);
    if (!note.empty()) t_->FieldByName("note").SetAsString(note);
    t_->Post();
  }
  int No() { return t_->FieldByName("no").AsInteger(); }
  // Ends at Eof with the last record still current, which the deleted-record test relies on.
  std::vector<int> Walk() {
    std::vector<int> out;
    for (t_->First(); !t_->Eof(); t_->Next()) out.push_back(No());
    return out;
  }
  // Declared before folder_, so scratch_ is built first and folder_ can take its path.
  test_support::TScratchFolder scratch_{"fensem"};
  std::string folder_ = scratch_.Path();
  std::unique_ptr<TFenTable> t_;
};

// Deleting record 1 makes 2 current. Deleting the last record, 3, falls back to the previous one,
// 2. Deleting 2 leaves an empty table that is at Bof and Eof at once.
TEST_F(FenTableSemanticsTest, DeleteAtTheEndsAndOfTheLastRecord) {
  for (int i = 1; i <= 3; ++i) Add(i, "n" + std::to_string(i));
  t_->First();
  t_->Delete();
  EXPECT_EQ(No(), 2);
  EXPECT_FALSE(t_->Eof());
  t_->Last();
  t_->Delete();
  EXPECT_EQ(No(), 2);
  t_->Delete();
  EXPECT_TRUE(t_->IsEmpty());
  EXPECT_TRUE(t_->Eof());
  EXPECT_TRUE(t_->Bof());
  Add(7, "again");
  EXPECT_EQ(Walk(), std::vector<int>{7});
}

// With the range 2..3, deleting 3 goes back to 2 rather than on to 4. Deleting 2 then empties the
// view, while 1, 4, 5 and 6 remain underneath.
TEST_F(FenTableSemanticsTest, DeleteInsideARangeStaysInsideIt) {
  for (int i = 1; i <= 6; ++i) Add(i, "n" + std::to_string(i));
  t_->SetRange({TVariant(2)}, {TVariant(3)});
  EXPECT_EQ(Walk(), (std::vector<int>{2, 3}));
  t_->Last();
  t_->Delete();
  EXPECT_EQ(No(), 2);
  t_->Delete();
  EXPECT_TRUE(t_->IsEmpty());
  EXPECT_TRUE(t_->Eof());
  t_->CancelRange();
  EXPECT_EQ(Walk(), (std::vector<int>{1, 4, 5, 6}));
}

// Next past the last record sets Eof but keeps 3 current, so Prior goes to 2. Prior from the first
// record sets Bof, and the following Next moves on to 2.
TEST_F(FenTableSemanticsTest, AFailedFetchAtTheEndReturnsFirst) {
  for (int i = 1; i <= 3; ++i) Add(i, "n" + std::to_string(i));
  t_->Last();
  t_->Next();
  EXPECT_TRUE(t_->Eof());
  EXPECT_EQ(No(), 3);
  t_->Prior();
  EXPECT_EQ(No(), 2);
  t_->First();
  t_->Prior();
  EXPECT_TRUE(t_->Bof());
  t_->Next();
  EXPECT_EQ(No(), 2);
}

// Moving while in edit mode posts the pending memo. A later Cancel brings back the posted value,
// and reopening shows it was written to the files.
TEST_F(FenTableSemanticsTest, MemoChangesArePostedByTheBrowseCheckAndDroppedByCancel) {
  Add(1, "a", "first");
  Add(2, "b", "second");
  t_->First();
  t_->Edit();
  t_->FieldByName("note").SetAsString("changed");
  t_->Next();  // the browse-mode check posts
  EXPECT_EQ(t_->State(), TDataSetState::dsBrowse);
  t_->First();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "changed");
  t_->Edit();
  t_->FieldByName("note").SetAsString("dropped");
  t_->Cancel();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "changed");
  t_->Close();
  t_->Open();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "changed");
  t_->Next();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "second");
}

// Posting a second no=1 breaks the unique primary index. The record stays in insert mode with its
// memo, so after no=2 is set that memo lands on record 2 and not on record 1. The loop then checks
// that 100 refused and cancelled inserts leave no trace.
TEST_F(FenTableSemanticsTest, AMemoOfAFailedInsertIsNotWrittenElsewhere) {
  Add(1, "a", "kept");
  t_->Append();
  t_->FieldByName("no").SetAsInteger(1);
  t_->FieldByName("note").SetAsString("refused");
  EXPECT_EQ(EngineCode([&] { t_->Post(); }), 9729);
  t_->FieldByName("no").SetAsInteger(2);
  t_->Post();
  t_->First();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "kept");
  t_->Next();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "refused");
  for (int i = 0; i < 100; ++i) {
    t_->Append();
    t_->FieldByName("no").SetAsInteger(1);
    t_->FieldByName("note").SetAsString("dup");
    EXPECT_EQ(EngineCode([&] { t_->Post(); }), 9729);
    t_->Cancel();
  }
  EXPECT_EQ(Walk(), (std::vector<int>{1, 2}));
  t_->First();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "kept");
}

// Under ByName the order is a(2), b(3), c(1). Renaming record 2 to "z" moves it to the end, and
// the cursor follows it there. Deleting b then makes c (1) current.
TEST_F(FenTableSemanticsTest, EditOnSecondaryIndexMovesWithTheKey) {
  Add(1, "c");
  Add(2, "a");
  Add(3, "b");
  t_->SetIndexName("ByName");
  EXPECT_EQ(Walk(), (std::vector<int>{2, 3, 1}));
  t_->First();
  t_->Edit();
  t_->FieldByName("name").SetAsString("z");
  t_->Post();
  EXPECT_EQ(No(), 2);
  t_->Next();
  EXPECT_TRUE(t_->Eof());
  t_->First();
  t_->Delete();
  EXPECT_EQ(No(), 1);
  EXPECT_EQ(Walk(), (std::vector<int>{1, 2}));
}

// After the switch the first record in ByName order, 2 ("a"), is current, and Next reaches record
// 1. The old stream raises an engine error instead of reading.
TEST_F(FenTableSemanticsTest, AReadingStreamOutlivesAnIndexSwitchSafely) {
  Add(1, "b", "one");
  Add(2, "a", "two");
  t_->First();
  auto stream = t_->CreateBlobStream(t_->FieldByName("note"), TBlobStreamMode::bmRead);
  char c = 0;
  EXPECT_EQ(stream->Read(&c, 1), 1u);
  // The switch gives the data set record buffers of another size: the stream's value is gone.
  t_->SetIndexName("ByName");
  EXPECT_EQ(EngineCode([&] { stream->Read(&c, 1); }), 10030);
  stream.reset();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "two");
  t_->Edit();
  t_->FieldByName("note").SetAsString("changed");
  t_->Post();
  t_->Next();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "one");
}

// The stream opened on record 1 must not read record 3's memo after scrolling. It raises an error
// and reads nothing, so n stays 0.
TEST_F(FenTableSemanticsTest, AReadingStreamKeptWhileScrollingNeverReadsAnotherRecord) {
  Add(1, "a", "one");
  Add(2, "b", "two");
  Add(3, "c", "three");
  t_->First();
  auto stream = t_->CreateBlobStream(t_->FieldByName("note"), TBlobStreamMode::bmRead);
  t_->Next();
  t_->Next();
  auto other = t_->CreateBlobStream(t_->FieldByName("note"), TBlobStreamMode::bmRead);
  std::string got(8, '\0');
  size_t n = 0;
  // The value went with its record: the stale stream says so instead of reading "three".
  EXPECT_EQ(EngineCode([&] { n = stream->Read(got.data(), got.size()); }), 10030);
  EXPECT_EQ(n, 0u);
  stream.reset();
  std::string mine(8, '\0');
  // Read returns the number of bytes read (5 for "three"), which trims the 8-byte buffer.
  mine.resize(other->Read(mine.data(), mine.size()));
  EXPECT_EQ(mine, "three");
  other.reset();
  t_->First();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "one");
}

// Filtered on "odd", deleting 1 makes 3 current. Under the no>=4 event filter, deleting 4 gives 5,
// and deleting the last, 6, falls back to 5. RecordCount counts only the one visible record,
// although 3 still exists.
TEST_F(FenTableSemanticsTest, DeleteUnderFiltersMakesTheNextVisibleRecordCurrent) {
  for (int i = 1; i <= 6; ++i) Add(i, i % 2 == 0 ? "even" : "odd");
  t_->SetFilterText("name = 'odd'");
  t_->SetFiltered(true);
  EXPECT_EQ(Walk(), (std::vector<int>{1, 3, 5}));
  t_->First();
  t_->Delete();
  EXPECT_EQ(No(), 3);
  t_->SetFiltered(false);
  t_->SetFilterText("");
  t_->SetOnFilterRecord([](TDataSet& ds, bool& accept) { accept = ds.FieldByName("no").AsInteger() >= 4; });
  t_->SetFiltered(true);
  EXPECT_EQ(Walk(), (std::vector<int>{4, 5, 6}));
  t_->First();
  t_->Delete();
  EXPECT_EQ(No(), 5);
  t_->Last();
  t_->Delete();
  EXPECT_EQ(No(), 5);
  EXPECT_EQ(t_->RecordCount(), 1);
}

// Destroying the named session deactivates the table opened in it. Close afterwards must still be
// allowed, and t_ in the default session is unaffected.
TEST_F(FenTableSemanticsTest, ATableOutlivingItsSessionClosesCleanly) {
  Add(1, "a", "one");
  auto session = std::make_unique<TFenSession>();
  session->SetSessionName("Passing");
  TFenTable other;
  other.SetSessionName("Passing");
  other.SetTableName(folder_ + "t");
  other.Open();
  EXPECT_EQ(other.FieldByName("note").AsString(), "one");
  session.reset();
  EXPECT_FALSE(other.Active());
  other.Close();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "one");
}

// Each record's memo is read as soon as its stream is created, and all 70 streams are kept alive
// together. Editing a memo afterwards must still work.
TEST_F(FenTableSemanticsTest, StreamsKeptAcrossScrollsDoNotUseUpTheCursorsOpenValues) {
  for (int i = 1; i <= 70; ++i) Add(i, "n", "memo " + std::to_string(i));
  std::vector<std::unique_ptr<platform::TStream>> kept;
  int read = 0;
  for (t_->First(); !t_->Eof(); t_->Next()) {
    kept.push_back(t_->CreateBlobStream(t_->FieldByName("note"), TBlobStreamMode::bmRead));
    std::string text(16, '\0');
    text.resize(kept.back()->Read(text.data(), text.size()));
    EXPECT_EQ(text, "memo " + std::to_string(No()));
    ++read;
  }
  EXPECT_EQ(read, 70);
  kept.clear();
  t_->First();
  t_->Edit();
  t_->FieldByName("note").SetAsString("still writable");
  t_->Post();
  EXPECT_EQ(t_->FieldByName("note").AsString(), "still writable");
}

// A bookmark of deleted record 2 is refused and 3 stays current. A bookmark taken under the
// primary index is refused after switching to ByName, leaving n1 current, and Next goes to n3.
TEST_F(FenTableSemanticsTest, BookmarksOfDeletedRecordsAndOtherIndexesAreRefused) {
  for (int i = 1; i <= 4; ++i) Add(i, "n" + std::to_string(i));
  t_->First();
  t_->Next();
  const TBookmark second = t_->GetBookmark();
  t_->Delete();
  EXPECT_EQ(No(), 3);
  EXPECT_THROW(t_->GotoBookmark(second), platform::Exception);
  EXPECT_EQ(No(), 3);
  t_->Next();
  EXPECT_EQ(No(), 4);
  const TBookmark fourth = t_->GetBookmark();
  t_->SetIndexName("ByName");
  t_->First();
  EXPECT_THROW(t_->GotoBookmark(fourth), platform::Exception);
  EXPECT_EQ(No(), 1);
  t_->Next();
  EXPECT_EQ(No(), 3);
}

// Another table object deletes the record this one shows while its cursor stands elsewhere
// (past the end): operations that only keep the position go to the nearest record instead of
// failing; going back to that record exactly fails, naming the table.
TEST_F(FenTableSemanticsTest, ARecordDeletedByAnotherTableObjectIsStoodNearNotFailedOn) {
  // One case per operation that keeps the position; each must land near the deleted record and not
  // throw.
  struct TCase {
    const char* name;
    std::function<void(TFenTable&)> operation;
  };
  const std::vector<TCase> cases = {
      {"Refresh", [](TFenTable& t) { t.Refresh(); }},
      {"CancelRange", [](TFenTable& t) { t.CancelRange(); }},
      {"SetIndexName", [](TFenTable& t) { t.SetIndexName("ByName"); }},
      {"SetIndexName back", [](TFenTable& t) { t.SetIndexName(""); }},
  };
  // A second table object on the same files deletes records behind t_'s back.
  for (int i = 1; i <= 3; ++i) Add(i, "n" + std::to_string(i));
  TFenTable other;
  other.SetTableName(folder_ + "t");
  other.Open();
  int next = 4;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds a record so there is always a last record for the other object to delete.
    Add(next, "n" + std::to_string(next));
    ++next;
    const std::vector<int> before = Walk();  // past the end, showing the last record
    ASSERT_TRUE(t_->Eof());
    const int gone = No();
    // Refresh lets the other object see the records added through t_.
    other.Refresh();
    other.Last();
    ASSERT_EQ(other.FieldByName("no").AsInteger(), gone);
    other.Delete();
    EXPECT_NO_THROW(c.operation(*t_));
    // Under the primary index, the walk must equal the earlier walk without its last element, the
    // deleted record.
    std::vector<int> left(before.begin(), before.end() - 1);
    if (t_->IndexName().empty()) {
      EXPECT_EQ(Walk(), left);
    }
  }
  // Going back to a deleted record exactly is refused, naming the table.
  t_->Last();
  // Bookmark of the record the other object deletes next; going back to it exactly must fail with
  // an engine error whose message names the table's data file.
  const TBookmark bookmark = t_->GetBookmark();
  other.Refresh();
  other.Last();
  other.Delete();
  try {
    t_->GotoBookmark(bookmark);
    ADD_FAILURE() << "a deleted record's bookmark was accepted";
  } catch (const EFenEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 8710);
    EXPECT_NE(std::string(e.what()).find("Record not found in table 't.DAT'"), std::string::npos) << e.what();
  }
}

// Changing no 2 to 10 moves the record out of the range 2..3, so 3 becomes current. Inserting no=2
// brings it back into view, and lifting the range shows 10 at the end.
TEST_F(FenTableSemanticsTest, ARecordEditedOutOfTheRangeLeavesTheView) {
  for (int i = 1; i <= 5; ++i) Add(i, "n" + std::to_string(i));
  t_->SetRange({TVariant(2)}, {TVariant(3)});
  t_->First();
  t_->Edit();
  t_->FieldByName("no").SetAsInteger(10);
  t_->Post();
  EXPECT_EQ(No(), 3);
  EXPECT_EQ(Walk(), std::vector<int>{3});
  t_->First();
  t_->Insert();
  t_->FieldByName("no").SetAsInteger(2);
  t_->Post();
  EXPECT_EQ(No(), 2);
  EXPECT_EQ(Walk(), (std::vector<int>{2, 3}));
  t_->CancelRange();
  EXPECT_EQ(Walk(), (std::vector<int>{1, 2, 3, 4, 5, 10}));
}

// Each value is located twice, by a scan under the primary index and through the ByName index.
// Both must agree on whether a record is found and which one, for case, partial keys, empty and
// trailing-space values.
TEST_F(FenTableSemanticsTest, LocateRoutesAgreeOnEdgeValues) {
  Add(1, "Alpha");
  Add(2, "beta");
  Add(3, "");
  struct Case {
    const char* value;
    TLocateOptions options;
  };
  const Case cases[] = {{"Alpha", 0}, {"alpha", 0}, {"alpha", loCaseInsensitive}, {"Al", loPartialKey},
                        {"be", loPartialKey | loCaseInsensitive}, {"BE", loPartialKey}, {"", 0},
                        {"zeta", loPartialKey}, {"Alpha ", 0}};
  for (const Case& c : cases) {
    t_->SetIndexName("");
    t_->First();
    const bool scan = t_->Locate("name", {TVariant(c.value)}, c.options);
    const int scanNo = scan ? No() : 0;
    t_->SetIndexName("ByName");
    t_->First();
    const bool index = t_->Locate("name", {TVariant(c.value)}, c.options);
    EXPECT_EQ(scan, index) << "'" << c.value << "' " << int(c.options);
    if (scan && index) {
      EXPECT_EQ(scanNo, No()) << c.value;
    }
  }
}

}  // namespace
}  // namespace tovenmarsh::dataset
