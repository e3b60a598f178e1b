// The words and text links over TFenTable: the words table's fields and rows, the properties
// row that navigation never yields, the bit data split over txBytes and txBlob, the property
// rules of the link classes, the word neighbourhood, the driver registry, and the text link's
// field processing, index field and index range.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dataset/fen_table.h"
#include "dataset/fields.h"
#include "fulltext/cl_errors.h"
#include "fulltext/match_bits.h"
#include "fulltext/tx_drivers.h"
#include "fulltext/tx_make.h"
#include "fulltext/tx_update.h"
#include "support/raised.h"
#include "support/stored_index.h"

namespace tovenmarsh::fulltext::testing {
namespace {

// Runs the given callable and gives back the ETextIndex code it raises, so each test can compare
// that against the txe code it expects.
constexpr auto& Code = test_support::CodeRaised<ETextIndex>;

// Walks the link from First while Next succeeds and collects each Word; on an index with no words
// First is already false and the result is empty.
std::vector<std::string> Walk(TtxWordsRowLink& link) {
  std::vector<std::string> out;
  for (bool ok = link.First(); ok; ok = link.Next()) out.push_back(link.Word());
  return out;
}

TEST(WordsFenLink, TableFormatAndPropertiesRow) {
  TStoredIndex idx;
  // The two documents hold three distinct words, which are stored upper-cased as APPLE, ZEBRA and
  // ÄPFEL.
  idx.Put(1, "zebra \xc4pfel", "apple");
  idx.Build();
  idx.Reopen();
  TtxCustomWordsFenLink& link = idx.Words();
  link.Open();
  dataset::TFenTable& t = idx.WordsTable();
  std::vector<std::string> names;
  for (int i = 0; i < t.FieldCount(); ++i) names.push_back(t.Fields()[i].FieldName());
  EXPECT_EQ(names, (std::vector<std::string>{"txWord", "txCount", "txLike", "txSize", "txBlob"}));
  EXPECT_EQ(t.FieldByName("txWord").Size(), 20);
  EXPECT_EQ(t.FieldByName("txLike").Size(), 5);
  // The table has four rows but the walk below yields three, so navigation never reaches the
  // properties row.
  EXPECT_EQ(t.RecordCount(), 4);  // three words and the properties row
  EXPECT_EQ(Walk(link), (std::vector<std::string>{"APPLE", "ZEBRA", "\xc4PFEL"}));
  // Backwards from the last word: the properties row (between ZEBRA and ÄPFEL) is passed over.
  std::vector<std::string> back;
  // The table is moved directly and the link reads the word at the table's current row, so the
  // link follows the table's cursor; the last row is ÄPFEL, not the properties row.
  t.Last();
  back.push_back(link.Word());
  while (link.Prior()) back.push_back(link.Word());
  EXPECT_EQ(back, (std::vector<std::string>{"\xc4PFEL", "ZEBRA", "APPLE"}));
  EXPECT_TRUE(link.Locate("ZEBRA", -1, false));
  EXPECT_EQ(link.Count(), 1);
  EXPECT_EQ(link.Like(), LikeKey("ZEBRA"));
  // Locate finds only the whole word: the prefix ZEBR is not found, though ZEBRA is stored.
  EXPECT_FALSE(link.Locate("ZEBR", -1, false));
  // The like index was added after the build.
  t.UpdateIndexDefs();
  EXPECT_NE(t.IndexDefs().GetIndexForFields("txLike;txWord", false), nullptr);
  link.SelectKey(kkLike);
  // The like key can be selected, but the reverse key raises txeReverseNotAvailable on this table.
  EXPECT_EQ(Code([&] { link.SelectKey(kkReverse); }), txeReverseNotAvailable);
}

TEST(WordsFenLink, EmptyIndexHoldsOnlyTheProperties) {
  TStoredIndex idx;
  idx.Build();
  idx.Reopen();
  idx.Words().Open();
  // A build with no documents still writes one row, the properties, yet First fails, AtEnd holds
  // and a search returns no documents.
  EXPECT_EQ(idx.WordsTable().RecordCount(), 1);
  EXPECT_FALSE(idx.Words().First());
  EXPECT_TRUE(idx.Words().AtEnd());
  EXPECT_TRUE(idx.Run("anything", slAnd).empty());
}

TEST(WordsFenLink, ShortWordFieldCutsThePropertiesKey) {
  TStoredIndex idx({false, true, 10});
  idx.Put(1, "abcdefghijklmnop", "short");
  idx.Build();
  idx.Reopen();
  // With a word field of 10, "abcdefghijklmnop" is stored as ABCDEFGHIJ, and a search for the cut
  // word still finds document 1.
  EXPECT_EQ(idx.Words().WordFieldSize(), 10);
  EXPECT_EQ(idx.Run("short", slAnd), (TDocSet{1}));  // the properties were found again
  EXPECT_EQ(idx.Run("abcdefghij", slAnd), (TDocSet{1}));
  idx.Words().Open();
  EXPECT_EQ(Walk(idx.Words()), (std::vector<std::string>{"ABCDEFGHIJ", "SHORT"}));
}

TEST(WordsFenLink, BitDataSplitsOverBytesAndBlob) {
  TStoredIndex idx({false, true, 20});
  // An irregular half of 240 documents: the set packs to far more than 28 bytes.
  int32_t odd = 0;
  for (int32_t i = 1; i <= 240; ++i) {
    // About 6 of every 13 documents count as odd; the counter keeps the exact number so the search
    // result can be checked against it.
    const bool isOdd = (i * 7919) % 13 < 6;
    odd += isOdd ? 1 : 0;
    idx.Put(i, isOdd ? "odd" : "even", "");
  }
  idx.Build();
  idx.Reopen();
  TtxCustomWordsFenLink& link = idx.Words();
  link.Open();
  dataset::TFenTable& t = idx.WordsTable();
  ASSERT_TRUE(link.Locate("ODD", -1, false));
  const int32_t n = link.Size();
  // Only a set longer than 28 bytes makes the BLOB take part: the first 28 bytes go to txBytes and
  // the rest to txBlob, so a 40-byte set would leave 12 bytes in the BLOB.
  ASSERT_GT(n, 28);
  auto* blob = dynamic_cast<dataset::TBlobField*>(&t.FieldByName("txBlob"));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->BlobSize(), n - 28);
  EXPECT_EQ(t.FieldByName("txBytes").Size(), 28);
  EXPECT_EQ(idx.Run("odd", slAnd).size(), static_cast<size_t>(odd));
  // A BLOB of another length is refused.
  t.Edit();
  // Writes n - 27 bytes, one more than the split allows, so the next read sees a BLOB that does
  // not match Size.
  blob->SetAsString(std::string(static_cast<size_t>(n - 27), 'x'));
  t.Post();
  ASSERT_TRUE(link.Locate("ODD", -1, false));
  std::vector<uint8_t> buffer(static_cast<size_t>(n) + 64);
  EXPECT_EQ(Code([&] { link.ReadBits(buffer.data(), buffer.size()); }), txeInconsistentBlobSize);
  // With a 20-byte buffer, smaller than n, the buffer check gives its own code even though the
  // BLOB is also inconsistent.
  EXPECT_EQ(Code([&] { link.ReadBits(buffer.data(), 20); }), txeDecompressBufferTooSmall);
}

TEST(WordsFenLink, PropertyRules) {
  TtxWordsFenLink words;
  // On the reading link the field sizes are read-only, while the number of transactions can be
  // set.
  EXPECT_EQ(Code([&] { words.SetWordFieldSize(30); }), txeReadOnlyProperty);
  EXPECT_EQ(Code([&] { words.SetBytesFieldSize(30); }), txeReadOnlyProperty);
  words.SetTransactions(100);
  EXPECT_EQ(words.Transactions(), 100);
  TtxMakeWordsFenLink make;
  EXPECT_EQ(make.BytesFieldSize(), 28);
  EXPECT_EQ(Code([&] { make.SetCharFieldSize(64); }), txeCapabilityNotSupported);
  // Setting a BLOB field size drops the bytes field size to 0; 23 is then ignored as out of range.
  make.SetBlobFieldSize(64);
  EXPECT_EQ(make.BlobFieldSize(), 64);
  EXPECT_EQ(make.BytesFieldSize(), 0);
  make.SetBytesFieldSize(23);  // out of range: ignored
  EXPECT_EQ(make.BytesFieldSize(), 0);
  make.SetWordFieldSize(4);
  // A word field size of 4 leaves the size at 20, while 40 is taken.
  EXPECT_EQ(make.WordFieldSize(), 20);
  make.SetWordFieldSize(40);
  EXPECT_EQ(make.WordFieldSize(), 40);
  // Without a table, Parameter raises txeInvalidWordsDataSet; with one, parameter 1 is the file
  // name, parameter 0 the folder with its trailing slash, and 4 is invalid.
  EXPECT_EQ(Code([&] { words.Parameter(7); }), txeInvalidWordsDataSet);
  dataset::TFenTable table;
  table.SetTableName("/tmp/some/words.dat");
  words.SetFenTable(&table);
  EXPECT_EQ(words.Parameter(1), "words.dat");
  EXPECT_EQ(words.Parameter(0), "/tmp/some/");
  EXPECT_EQ(Code([&] { words.Parameter(4); }), txeInvalidParameter);
  // First on a table that was never opened raises txeWordsDataSetClosed.
  EXPECT_EQ(Code([&] { words.First(); }), txeWordsDataSetClosed);
  words.SetFenTable(nullptr);
  EXPECT_EQ(Code([&] { words.Open(); }), txeInvalidWordsDataSet);
}

TEST(WordsFenLink, TableWithoutTxSizeIsRefused) {
  TStoredIndex idx;
  idx.Put(1, "word", "");
  dataset::TFenTable bad;
  bad.SetTableName(idx.Folder() + "bad");
  bad.FieldDefs().Add("txWord", dataset::ftString, 20, true);
  bad.FieldDefs().Add("txCount", dataset::ftInteger);
  bad.FieldDefs().Add("txBlob", dataset::ftBlob);
  // The table lacks txSize and txLike; the link accepts it, and the error only comes when the
  // search runs.
  bad.CreateTable();
  TtxWordsFenLink link;
  link.SetFenTable(&bad);
  auto search = idx.Search("word", slAnd);
  search->SetWordsLink(&link);
  EXPECT_EQ(Code([&] { search->Execute(); }), txeInvalidWordsDataSet);
  bad.Close();
}

TEST(WordsFenLink, TransactionsKeepTheIndexWhole) {
  TStoredIndex idx;
  for (int32_t i = 1; i <= 30; ++i) idx.Put(i, "w" + std::to_string(i) + " all", "");
  idx.Words().SetTransactions(7);
  idx.Build();
  EXPECT_FALSE(idx.Words().Counters().TransactionOpen);
  TModel model(idx.Twin());
  EXPECT_EQ(idx.Stored(), model.Index());
  // The 30 distinct words w1 to w30 and the shared word ALL give 31 inserted rows, although the
  // build commits every 7 rows.
  EXPECT_EQ(idx.Words().Counters().RowsInserted, 31);
}

TEST(WordsFenLink, WordNeighbourhood) {
  TStoredIndex idx;
  idx.Put(1, "ant bee cat dog", "eel");
  idx.Put(2, "bee dog", "fox");
  idx.Build();
  idx.Reopen();
  idx.Words().Open();
  std::vector<std::pair<std::string, int64_t>> list;
  // WordList takes a count before the located word and a count from it onward: 2 before CAT gives
  // ANT and BEE, and 2 from CAT gives CAT and DOG, each paired with its document count.
  idx.Words().WordList("CAT", 2, list, 2);
  EXPECT_EQ(list, (std::vector<std::pair<std::string, int64_t>>{{"ANT", 1}, {"BEE", 2}, {"CAT", 1}, {"DOG", 2}}));
  // DA falls between CAT and DOG, so 1 before gives CAT, and 3 from there give DOG, EEL and FOX.
  idx.Words().WordList("DA", 1, list, 3);
  EXPECT_EQ(list, (std::vector<std::pair<std::string, int64_t>>{{"CAT", 1}, {"DOG", 2}, {"EEL", 1}, {"FOX", 1}}));
  idx.Words().WordList("ZZ", 2, list, 2);  // after the last word
  // Past the last word only the 2 words before remain, and nothing follows.
  EXPECT_EQ(list, (std::vector<std::pair<std::string, int64_t>>{{"EEL", 1}, {"FOX", 1}}));
}

TEST(TableDrivers, ClassWithoutDriverIsNotSupported) {
  TStoredIndex idx;
  idx.Put(1, "word", "");
  TtxTableDrivers none;
  idx.Words().SetDrivers(none);
  TtxMake make;
  TtxCache cache;
  make.SetCache(&cache);
  make.SetTextLink(&idx.Text());
  make.SetWordsLink(&idx.Words());
  // With an empty driver registry the build finds no driver for the table class and raises
  // txeDataSetNotSupported.
  EXPECT_EQ(Code([&] { make.Execute(); }), txeDataSetNotSupported);
  EXPECT_EQ(DefaultTableDrivers().Find(idx.Docs()).Name, "TFenTable");
  // The default registry maps the documents table to the TFenTable driver, whose MakeWordsLink
  // builds a TtxWordsFenLink.
  EXPECT_NE(dynamic_cast<TtxWordsFenLink*>(DefaultTableDrivers().Find(idx.Docs()).MakeWordsLink().get()), nullptr);
}

// A documents table with a float and an integer column and a descending index on "no".
class TextFenLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.SetTableName(idx_.Folder() + "items");
    table_.FieldDefs().Add("no", dataset::ftInteger, 0, true);
    table_.FieldDefs().Add("name", dataset::ftString, 40);
    table_.FieldDefs().Add("price", dataset::ftFloat);
    table_.FieldDefs().Add("stock", dataset::ftInteger);
    table_.IndexDefs().Add("", "no", dataset::ixPrimary | dataset::ixUnique);
    table_.IndexDefs().Add("ByNoDown", "no", dataset::ixDescending);
    table_.IndexDefs().Add("ByName", "name", 0);
    table_.IndexDefs().Add("ByStock", "stock", 0);
    table_.CreateTable();
    table_.Open();
    Add(5, "blue-green pen", 2.5, 1234);
    Add(9, "red pen", 10, 7);
    Add(7, "grey ink", 0.25, 0);
    text_.SetFenTable(&table_);
    // The field "missing" does not exist in the table; the build later drops it from the list.
    text_.SetFieldNames({"name", "price", "stock", "missing"});
    text_.SetIndexFieldName("no");
    words_.SetFenTable(&wordsTable_);
    wordsTable_.SetTableName(idx_.Folder() + "words.dat");
  }
  void TearDown() override {
    table_.Close();
    wordsTable_.Close();
  }
  void Add(int no, const char* name, double price, int stock) {
    table_.Append();
    table_.FieldByName("no").SetAsInteger(no);
    table_.FieldByName("name").SetAsString(name);
    table_.FieldByName("price").SetAsFloat(price);
    table_.FieldByName("stock").SetAsInteger(stock);
    table_.Post();
  }
  // Opens the words link and collects every stored word in its stored order.
  std::vector<std::string> StoredWords() {
    words_.Open();
    std::vector<std::string> out;
    for (bool ok = words_.First(); ok; ok = words_.Next()) out.push_back(words_.Word());
    return out;
  }

  TStoredIndex idx_;
  dataset::TFenTable table_;
  dataset::TFenTable wordsTable_;
  TtxTextFenLink text_;
  TtxWordsFenLink words_;
  TtxCache cache_;
};

TEST_F(TextFenLinkTest, NumbersAreOneWordAndEveryFieldIsBuilt) {
  text_.SetSubFieldNames({"name", "nofield"});
  TtxMake make;
  make.SetCache(&cache_);
  make.SetTextLink(&text_);
  make.SetWordsLink(&words_);
  make.Execute();
  // The build removes the names of fields the table lacks from both lists.
  EXPECT_EQ(text_.FieldNames(), (std::vector<std::string>{"name", "price", "stock"}));
  EXPECT_EQ(text_.SubFieldNames(), (std::vector<std::string>{"name"}));
  const std::vector<std::string> stored = StoredWords();
  for (const char* w : {"0", "0.25", "10", "1234", "2.5", "7", "BLUE", "GREEN", "GREY", "INK", "PEN", "RED"})
    EXPECT_NE(std::find(stored.begin(), stored.end(), w), stored.end()) << w;
  // A float is kept as one word: 0.25 is stored whole, and no separate 25 appears, while
  // "blue-green" is split into BLUE and GREEN.
  EXPECT_EQ(std::find(stored.begin(), stored.end(), "25"), stored.end());
}

TEST_F(TextFenLinkTest, RangeFromADescendingIndexLeavesThePosition) {
  table_.SetIndexName("ByNoDown");
  table_.First();
  // On the descending index the order is 9, 7, 5, so the second row is document 7.
  table_.Next();
  ASSERT_EQ(table_.FieldByName("no").AsInteger(), 7);
  text_.Open();
  // Open finds the range of the index field, 5 to 9, without moving the table off document 7 or
  // changing its index.
  EXPECT_EQ(text_.LowestIndex(), 5);
  EXPECT_EQ(text_.HighestIndex(), 9);
  EXPECT_EQ(text_.Parameter(5), "D");
  EXPECT_EQ(table_.FieldByName("no").AsInteger(), 7);
  EXPECT_EQ(table_.IndexName(), "ByNoDown");
  // Ordered by name, with no index on the index field first: the same range, same position.
  table_.SetIndexName("ByName");
  // Makes the link compute its range again, now with the table ordered by name, where no index
  // starts with the index field.
  text_.ForgetRange();
  table_.First();
  EXPECT_EQ(text_.HighestIndex(), 9);
  EXPECT_EQ(text_.LowestIndex(), 5);
  EXPECT_EQ(table_.FieldByName("name").AsString(), "blue-green pen");
  EXPECT_EQ(table_.IndexName(), "ByName");
  // Locate moves to the row with that index value, here the red pen.
  EXPECT_TRUE(text_.Locate(9));
  EXPECT_EQ(table_.FieldByName("name").AsString(), "red pen");
}

// The indexing daemon walks the documents not yet indexed through a range on another index:
// the update must number documents from the lowest of all, and leave the range in force.
TEST_F(TextFenLinkTest, RangeOnAnotherIndexIsKeptAndNotTakenForTheIndexRange) {
  table_.SetIndexName("ByStock");
  // Stock 0 to 10 keeps documents 7 (stock 0) and 9 (stock 7); document 5, with stock 1234, falls
  // outside.
  table_.SetRange({dataset::TVariant(0)}, {dataset::TVariant(10)});  // documents 7 and 9
  table_.First();
  ASSERT_EQ(table_.FieldByName("no").AsInteger(), 7);
  TtxMake make;
  make.SetCache(&cache_);
  // A second link over its own copy of the table builds the words from all three documents,
  // unaffected by the range.
  TtxTextFenLink all;
  dataset::TFenTable whole;
  whole.SetTableName(idx_.Folder() + "items");
  all.SetFenTable(&whole);
  all.SetFieldNames({"name"});
  all.SetIndexFieldName("no");
  make.SetTextLink(&all);
  make.SetWordsLink(&words_);
  make.Execute();
  whole.Close();
  text_.SetFieldNames({"name"});
  Add(6, "violet pen", 1, 3);  // inside the range
  table_.First();
  ASSERT_TRUE(text_.Locate(6));
  TtxUpdate update;
  update.SetTextLink(&text_);
  update.SetWordsLink(&words_);
  // Indexes the current row, document 6; the range the link reports stays 5 to 9, the whole
  // table's, not 6 to 9 from the stock range.
  update.UpdateCurrent();
  EXPECT_EQ(text_.LowestIndex(), 5);
  EXPECT_EQ(text_.HighestIndex(), 9);
  EXPECT_EQ(table_.IndexName(), "ByStock");
  EXPECT_EQ(table_.FieldByName("no").AsInteger(), 6);
  std::vector<int> shown;
  for (table_.First(); !table_.Eof(); table_.Next()) shown.push_back(table_.FieldByName("no").AsInteger());
  EXPECT_EQ(shown, (std::vector<int>{7, 6, 9}));  // stock 0, 3, 7: the range still holds
  // Searched over the whole table, the new document is found under its own number.
  TtxTextFenLink searchText;
  dataset::TFenTable searchTable;
  searchTable.SetTableName(idx_.Folder() + "items");
  searchTable.Open();
  searchText.SetFenTable(&searchTable);
  TtxSearch search;
  search.SetTextLink(&searchText);
  search.SetWordsLink(&words_);
  search.SearchFor = "pen";
  search.Execute();
  std::vector<int32_t> hits;
  search.GetIndexValues(hits);
  // All three documents holding "pen" are found: 5, 6 and 9, while 7, the grey ink, is not.
  EXPECT_EQ(hits, (std::vector<int32_t>{5, 6, 9}));
  searchTable.Close();
}

TEST_F(TextFenLinkTest, UnknownIndexFieldIsDropped) {
  text_.Open();
  text_.SetIndexFieldName("nosuchfield");
  // An index field name that the table lacks is stored as empty, and later calls that need it
  // raise txeMissingIndexFieldName.
  EXPECT_EQ(text_.IndexFieldName(), "");
  EXPECT_EQ(Code([&] { text_.Locate(5); }), txeMissingIndexFieldName);
  EXPECT_EQ(Code([&] { text_.CurrentIndexValue(); }), txeMissingIndexFieldName);
  text_.Close();
  EXPECT_EQ(Code([&] { text_.AtEnd(); }), txeTextDataSetClosed);
  TtxTextFenLink none;
  // A link with no table cannot open.
  EXPECT_EQ(Code([&] { none.Open(); }), txeInvalidTextDataSet);
}

TEST_F(TextFenLinkTest, OnProcessFieldReplacesTheBuiltInRule) {
  int calls = 0;
  text_.OnProcessField = [&calls](TtxTextDataSetLink&, TtxEngine& engine, dataset::TField& field) {
    ++calls;
    if (field.FieldName() == "name") engine.AddWord("X" + field.AsString().substr(0, 3), true);
  };
  TtxMake make;
  make.SetCache(&cache_);
  make.SetTextLink(&text_);
  make.SetWordsLink(&words_);
  make.Execute();
  // Three rows times three fields give 9 calls; the unknown field "missing" is never passed.
  EXPECT_EQ(calls, 9);
  // Only the handler's words are stored, upper-cased and sorted, so the built-in rule adds no PEN
  // or numbers.
  EXPECT_EQ(StoredWords(), (std::vector<std::string>{"XBLU", "XGRE", "XRED"}));
}

}  // namespace
}  // namespace tovenmarsh::fulltext::testing
