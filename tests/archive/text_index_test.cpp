// The word index of the archive over real tables: every word search over random documents
// agrees with a brute-force model (also after the lowest documents are deleted and after a
// reset and rebuild), a pass indexes all but the last document left in a round, documents are
// stamped with their recipients' lowest level, and the search filters by date and level and
// orders its hits; a search made while a pass writes the index answers what is indexed so far;
// a words.dat left unfinished by a crash, or with a changed or cut byte, is reported and built
// again at start-up; a document that fails
// (binary text, words that cannot be written) never holds up the mail behind it; a pass waits
// while the folder is short of space.
#include "archive/text_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "dataset/data_set_state.h"
#include "dataset/fen_table.h"
#include "dataset/variant.h"
#include "fulltext/tx_words_links.h"
#include "platform/paths.h"
#include "platform/stream.h"
#include "resources/fen_table_access.h"
#include "resources/table_resources.h"

namespace tovenmarsh::archive {
namespace {

namespace r = resources;
namespace doc = resources::document;

class TextIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = platform::SystemTempFolder() + "textindexXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern + "/";
    r::CreateDatabaseTables(folder_);
    pool_ = std::make_unique<r::TResourcePool>(2000);
    r::RegisterTablePools(*pool_, r::FenTableOpener(folder_), 1, 3);
    environment_.folder = folder_;
    environment_.pool = pool_.get();
    // Searches keep their tables for each other, as the search page's do.
    environment_.searchTables = std::make_shared<TSearchTables>();
  }
  void TearDown() override {
    environment_.searchTables->Clear();
    pool_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  r::TFieldValue Insert(int index, const std::vector<std::pair<int, r::TFieldValue>>& fields) {
    r::TResourceLease<> lease(*pool_, index);
    lease->BeginWork();
    lease->Insert();
    for (const auto& [position, value] : fields) lease->Table().SetField(position, value);
    lease->Post();
    const r::TFieldValue first = lease->Table().Field(0);
    lease->CommitWork();
    return first;
  }

  // Company "Acme" with domain acme.test and the accounts reached as name@acme.test.
  void Accounts(const std::vector<std::pair<std::string, int>>& levels) {
    const int company = std::get<int>(Insert(r::piCompany, {{r::company::name, std::string("Acme")}}));
    Insert(r::piDomain, {{r::domain::companyno, company}, {r::domain::name, std::string("acme.test")}});
    int number = 10;
    for (const auto& [name, level] : levels) {
      Insert(r::piAccount, {{r::account::no, number}, {r::account::fullname, name}, {r::account::active, true},
                            {r::account::level, level}});
      Insert(r::piAlias, {{r::alias::name, name}, {r::alias::companyno, company}, {r::alias::accountno, number},
                          {r::alias::active, true}});
      ++number;
    }
  }

  int AddDocument(const std::string& content, const std::string& to = "x@elsewhere.test", double created = 0) {
    std::vector<std::pair<int, r::TFieldValue>> fields = {
        {doc::description, std::string("subject")}, {doc::to, to}, {doc::from, std::string("sender@example.com")},
        {doc::replyto, std::string("sender@example.com")}, {doc::fromdomain, std::string("example.com")},
        {doc::content, content}, {doc::indexed, false}};
    if (created != 0) fields.emplace_back(doc::created, created);
    return std::get<int>(Insert(r::piDocument, fields));
  }

  // number -> (indexed, level)
  std::map<int, std::pair<bool, int>> Documents() {
    std::map<int, std::pair<bool, int>> out;
    r::TResourceLease<> lease(*pool_, r::piDocument);
    lease->Reset();
    r::TTableAccess& t = lease->Table();
    for (t.First(); !t.Eof(); t.Next()) out[t.GetInt(doc::no)] = {t.GetBool(doc::indexed), t.GetInt(doc::level)};
    return out;
  }

  void DeleteDocument(int number) {
    r::TResourceLease<> lease(*pool_, r::piDocument);
    lease->Reset();
    ASSERT_TRUE(lease->Table().FindKey({number}));
    lease->BeginWork();
    lease->Delete();
    lease->CommitWork();
  }

  std::vector<int> Search(const std::string& words, const std::string& order = "A", const std::string& from = "",
                          const std::string& to = "", bool security = false, int level = 0) {
    r::TResourceLease<> lease(*pool_, r::piDocument);
    return SearchDocuments(environment_, words, order, from, *lease, security, level, to);
  }

  // Passes until no document is left unindexed (each pass takes at least one).
  void IndexAll() {
    for (int pass = 0; pass < 100; ++pass) {
      const auto docs = Documents();
      if (std::all_of(docs.begin(), docs.end(), [](const auto& d) { return d.second.first; })) return;
      IndexDocuments(environment_);
    }
    FAIL() << "documents left unindexed";
  }

  std::string folder_;
  std::unique_ptr<r::TResourcePool> pool_;
  TTextIndexEnvironment environment_;
};

TEST(TextIndexWords, AddressesBecomeOneWord) {
  EXPECT_EQ(AddressToWord("ann.lee@acme.test"), "ann_lee_acme_test");
  EXPECT_EQ(AddressToWord("plain"), "plain");
  EXPECT_EQ(AddressToWord(""), "");
}

TEST(TextIndexWords, OnlyQueryWordsWithAnAtBecomeAddressWords) {
  const struct {
    const char* query;
    const char* searched;
  } cases[] = {
      {"www.example.com", "www.example.com"},
      {"works...", "works..."},
      {"izzy@scr.atm.com", "izzy_scr_atm_com"},
      {"\"Thunderbird 24.1.0\" from izzy@scr.atm.com", "\"Thunderbird 24.1.0\" from izzy_scr_atm_com"},
      {"(ann.lee@acme.test or bob.lee)", "(ann_lee_acme_test or bob.lee)"},
      {"'a@b.c'\t\"d.e@f\"", "'a_b_c'\t\"d_e_f\""},
      {"<izzy@scr.atm.com>,", "<izzy_scr_atm_com>,"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressWordsInQuery(c.query), c.searched) << c.query;
}

TEST(TextIndexWords, SearchDatesAreReadOnlyWhenTheySayADate) {
  const struct {
    const char* text;
    bool readable;
  } cases[] = {
      {"2026-12-12", true}, {"12.12.2026", true}, {"12/31/2026", true}, {"31.12", true},
      {"311226", true},     {"31122026", true},   {"1.2.26", true},     {"2026-12-12 ", true},
      {"yesterday", false}, {"2026-13-45", false}, {"31.02.2026", false}, {"2026-12-12 10:00", false},
      {"12", false},        {"12.x.2026", false}, {"-", false},          {"0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchDateReadable(c.text), c.readable) << c.text;
}

TEST_F(TextIndex, StampsTheLowestLevelOfTheLocalRecipients) {
  Accounts({{"ann", 5}, {"bob", 2}, {"cid", 7}});
  struct TCase {
    const char* addresses;
    int level;
  } cases[] = {
      {"x@elsewhere.test,", 0},
      {"ann@acme.test", 5},
      {"ann@acme.test,bob@acme.test", 2},
      {"cid@acme.test,x@elsewhere.test,ann@acme.test,", 5},
      {"\"Ann\" <ann@acme.test>,nobody@acme.test", 5},
      // As the archive's rows hold them: each address with its display name as a comment.
      {"ann@acme.test (Ann Lee),bob@acme.test (Bob),", 2},
      {"cid@acme.test (Cid Marsh),x@elsewhere.test (Cid)", 7},
      {"", 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(GetRecipientLevel(environment_, c.addresses), c.level) << c.addresses;
}

TEST_F(TextIndex, APassLeavesTheLastDocumentOfARoundForTheNext) {
  Accounts({{"ann", 5}, {"bob", 2}});
  PrepareTextIndex(environment_, false);
  ASSERT_TRUE(std::filesystem::exists(folder_ + "words.dat"));
  const int a = AddDocument("first heron", "ann@acme.test,bob@acme.test");
  const int b = AddDocument("second heron", "ann@acme.test");
  const int c = AddDocument("third heron");
  EXPECT_EQ(IndexDocuments(environment_), 2);
  auto docs = Documents();
  EXPECT_EQ(docs[a], std::make_pair(true, 2));
  EXPECT_EQ(docs[b], std::make_pair(true, 5));
  EXPECT_FALSE(docs[c].first);
  EXPECT_EQ(Search("heron"), (std::vector<int>{a, b}));
  EXPECT_EQ(IndexDocuments(environment_), 1);
  EXPECT_EQ(Documents()[c], std::make_pair(true, 0));
  EXPECT_EQ(Search("heron"), (std::vector<int>{a, b, c}));
  // Each address of a list is a word of its own.
  EXPECT_EQ(Search("bob@acme.test"), (std::vector<int>{a}));
  std::vector<int> ann = Search("ann@acme.test");
  std::sort(ann.begin(), ann.end());
  EXPECT_EQ(ann, (std::vector<int>{a, b}));
  // Nothing is left: a pass changes nothing.
  EXPECT_EQ(IndexDocuments(environment_), 0);
}

TEST_F(TextIndex, WordSearchesAgreeWithAModel) {
  const std::vector<std::string> vocabulary = {"alder", "birch", "cedar", "dogwood", "elm", "fir", "ginkgo",
                                               "hazel", "ivy", "juniper", "larch", "maple"};
  std::mt19937 random(20261211);
  std::map<int, std::set<std::string>> model;
  PrepareTextIndex(environment_, false);
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string content;
      std::set<std::string> words;
      const int n = 1 + static_cast<int>(random() % 6);
      for (int w = 0; w < n; ++w) {
        const std::string& word = vocabulary[random() % vocabulary.size()];
        content += word + (random() % 2 ? "\r\n" : ", ");
        if (word.size() >= 3) words.insert(word);
      }
      model[AddDocument(content)] = words;
    }
  };
  auto check = [&](const char* when) {
    for (const std::string& word : vocabulary) {
      std::vector<int> expected;
      for (const auto& [number, words] : model) {
        if (words.count(word) != 0) expected.push_back(number);
      }
      std::vector<int> found = Search(word);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected) << when << ": " << word;
    }
  };
  add(30);
  IndexAll();
  check("indexed");
  // The lowest documents go: the others keep their bits.
  for (int number : {1, 2, 3}) {
    DeleteDocument(number);
    model.erase(number);
  }
  add(10);
  IndexAll();
  check("after deleting the lowest");
  // Rebuilt from scratch: words.dat goes, every document is indexed again.
  PrepareTextIndex(environment_, true);
  EXPECT_TRUE(std::filesystem::exists(folder_ + "words.dat"));
  IndexAll();
  check("rebuilt");
}

TEST_F(TextIndex, PhraseSearchesAgreeWithAModelBeforeAndAfterIndexingAndRebuilding) {
  const std::vector<std::string> vocabulary = {"alder", "birch", "cedar", "elm", "fir", "hazel"};
  std::mt19937 random(17);
  std::map<int, std::vector<std::string>> model;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string content;
      std::vector<std::string> words;
      const int n = 2 + static_cast<int>(random() % 8);
      for (int w = 0; w < n; ++w) {
        const std::string& word = vocabulary[random() % vocabulary.size()];
        content += word + (random() % 2 ? "\r\n" : ", ");
        words.push_back(word);
      }
      model[AddDocument(content)] = words;
    }
  };
  // A run broken by any other word starts again, and the breaking word is no new start.
  auto phrase = [&](const std::string& a, const std::string& b) {
    std::vector<int> hits;
    for (const auto& [number, words] : model) {
      size_t expected = 0;
      const std::string want[] = {a, b};
      for (const std::string& w : words) {
        if (w != want[expected]) {
          expected = 0;
        } else if (++expected == 2) {
          hits.push_back(number);
          break;
        }
      }
    }
    return hits;
  };
  auto check = [&](const char* when) {
    for (const std::string& a : vocabulary)
      for (const std::string& b : vocabulary) {
        std::vector<int> found = Search("\"" + a + " " + b + "\"");
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, phrase(a, b)) << when << ": " << a << " " << b;
      }
  };
  add(25);
  PrepareTextIndex(environment_, false);  // built from the documents there are
  ASSERT_TRUE(std::filesystem::exists(folder_ + "words.phrases"));
  IndexAll();
  check("built");
  add(15);  // indexed one by one: their signatures come from the indexer
  IndexAll();
  check("indexed");
  ResetTextIndex(environment_);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "words.phrases"));
  PrepareTextIndex(environment_, false);
  IndexAll();
  check("rebuilt");
}

TEST_F(TextIndex, SearchFiltersByDateAndLevelAndOrdersItsHits) {
  Accounts({{"ann", 5}, {"bob", 1}});
  PrepareTextIndex(environment_, false);
  // 2024-01-10, 2024-03-10, 2024-05-10 as day numbers.
  const double january = 45301, march = 45361, may = 45422;
  const int a = AddDocument("osprey report", "bob@acme.test", january);
  const int b = AddDocument("osprey nest", "ann@acme.test", march);
  const int c = AddDocument("osprey chick", "x@elsewhere.test", may);
  IndexAll();
  const std::vector<int> ascending = Search("osprey", "A");
  ASSERT_EQ(std::set<int>(ascending.begin(), ascending.end()), (std::set<int>{a, b, c}));
  std::vector<int> reversed(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(Search("osprey", "D"), reversed);
  EXPECT_EQ(Search("osprey", ""), reversed);
  EXPECT_EQ(Search("osprey", "A", "2024-02-01", "2024-04-01"), (std::vector<int>{b}));
  EXPECT_EQ(Search("osprey", "A", "2024-04-01").size(), 1u);
  EXPECT_EQ(Search("osprey", "A", "", "2024-02-01"), (std::vector<int>{a}));
  // Security on: documents above the user's level are dropped; off: all are shown.
  std::vector<int> level1 = Search("osprey", "A", "", "", true, 1);
  std::sort(level1.begin(), level1.end());
  EXPECT_EQ(level1, (std::vector<int>{a, c}));
  EXPECT_EQ(Search("osprey", "A", "", "", true, 5).size(), 3u);
  EXPECT_EQ(Search("osprey", "A", "", "", false, 0).size(), 3u);
  // An address is found as the word it was stored as.
  EXPECT_EQ(Search("ann@acme.test"), (std::vector<int>{b}));
  EXPECT_EQ(Search("nothing_like_it"), (std::vector<int>{}));
}

// A query is split as the indexer split the text: dotted words, quoted version numbers and
// phrases holding short words find their documents; an address is found in every form a row
// may hold it, and the names beside it are words.
TEST_F(TextIndex, QueriesFindWhatTheIndexerSplit) {
  PrepareTextIndex(environment_, false);
  const int a = AddDocument("see www.example.com for the works... of Thunderbird 24.1.0: the message is being sent",
                            "izzy@scr.atm.com (Dr. Mark K. Joseph)");
  const int b = AddDocument("being a message, is it", "\"Lee, Ann\" <ann.lee@acme.test>, bob@acme.test");
  IndexAll();
  const struct {
    const char* query;
    std::vector<int> hits;
  } cases[] = {
      {"www.example.com", {a}},
      {"works...", {a}},
      {"\"Thunderbird 24.1.0\"", {a}},
      {"Thunderbird 24.1.0", {a}},
      {"\"message is being\"", {a}},
      {"\"message is being sent\"", {a}},
      {"\"being a message\"", {b}},
      {"izzy@scr.atm.com", {a}},
      {"izzy@scr*", {a}},
      {"joseph", {a}},
      {"ann.lee@acme.test", {b}},
      {"bob@acme.test", {b}},
      {"lee", {b}},
      {"message", {a, b}},
  };
  for (const auto& c : cases) {
    std::vector<int> found = Search(c.query);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.hits) << c.query;
  }
}

// A "to" date takes in its whole day; a "from" date starts at its midnight.
TEST_F(TextIndex, ADateRangeTakesInWholeDays) {
  PrepareTextIndex(environment_, false);
  const double january10 = 45301;  // 2024-01-10
  const int morning = AddDocument("curlew", "x@elsewhere.test", january10 + 0.25);
  const int evening = AddDocument("curlew", "x@elsewhere.test", january10 + 0.999);
  const int next = AddDocument("curlew", "x@elsewhere.test", january10 + 1.0);
  IndexAll();
  const struct {
    const char* from;
    const char* to;
    std::vector<int> hits;
  } cases[] = {
      {"2024-01-10", "2024-01-10", {morning, evening}},
      {"10.01.2024", "10.01.2024", {morning, evening}},
      {"", "2024-01-10", {morning, evening}},
      {"2024-01-11", "", {next}},
      {"2024-01-10", "2024-01-11", {morning, evening, next}},
      {"2024-01-09", "2024-01-09", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> found = Search("curlew", "A", c.from, c.to);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.hits) << c.from << " - " << c.to;
  }
}

// The rows of a search's hits are read in one run: a writer of another resource waits for the
// run's end (it is not refused), and the next run sees the row it wrote.
TEST_F(TextIndex, ARunOfReadsLetsWritersThroughAfterItAndSeesTheirRows) {
  const int first = AddDocument("godwit");
  r::TResourceLease<> reader(*pool_, r::piDocument);
  reader->Reset();
  r::TTableAccess& table = reader->Table();
  std::atomic<int> written{0};
  std::string failure;
  std::thread writer;
  {
    r::TReadsScope reads(table);
    r::TReadsScope nested(table);
    ASSERT_TRUE(table.FindKey({first}));
    writer = std::thread([&] {
      try {
        written = AddDocument("dunlin");
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    ASSERT_TRUE(table.FindKey({first}));
    EXPECT_EQ(table.GetString(doc::content), "godwit");
  }
  writer.join();
  ASSERT_EQ(failure, "");
  ASSERT_GT(written.load(), first);
  r::TReadsScope reads(table);
  ASSERT_TRUE(table.FindKey({written.load()}));
  EXPECT_EQ(table.GetString(doc::content), "dunlin");
}

TEST_F(TextIndex, SearchesDuringAPassSeeTheIndexGrowWithoutErrors) {
  PrepareTextIndex(environment_, false);
  std::set<int> all;
  for (int i = 0; i < 40; ++i) all.insert(AddDocument("heron ibis"));
  // Rows of the shared words are rewritten for every document while the searches read them.
  std::atomic<bool> done{false};
  std::thread indexer([&] {
    IndexAll();
    done = true;
  });
  std::vector<std::string> failures;
  size_t searches = 0, previous = 0;
  while (!done || searches == 0) {
    try {
      std::vector<int> hits = Search("heron");
      ++searches;
      const std::set<int> unique(hits.begin(), hits.end());
      if (unique.size() != hits.size()) failures.push_back("a document found twice");
      if (!std::includes(all.begin(), all.end(), unique.begin(), unique.end())) failures.push_back("unknown hit");
      if (hits.size() < previous) failures.push_back("fewer hits than before");
      previous = hits.size();
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  }
  indexer.join();
  EXPECT_EQ(failures, std::vector<std::string>{}) << "in " << searches << " searches";
  std::vector<int> found = Search("heron");
  EXPECT_EQ(std::set<int>(found.begin(), found.end()), all);
}

// A crash during the start-up build leaves words.dat behind, cut short: it must be built again,
// not kept (every update of a later pass would fail on it and no document be found again).
TEST_F(TextIndex, AnUnfinishedWordsTableIsBuiltAgainAtStartUp) {
  struct TCase {
    const char* damage;
    std::function<void(const std::string& path)> apply;
  } cases[] = {
      {"an empty file", [](const std::string& path) { std::filesystem::resize_file(path, 0); }},
      {"no properties row",
       [](const std::string& path) {
         dataset::TFenTable table;
         table.SetTableName(path);
         table.Open();
         ASSERT_TRUE(table.Locate("txWord", {dataset::TVariant(std::string(fulltext::kPropertiesKey))}, 0));
         table.Delete();
         table.Close();
       }},
  };
  PrepareTextIndex(environment_, false);
  std::vector<int> all;
  for (int i = 0; i < 3; ++i) all.push_back(AddDocument("sandpiper"));
  IndexAll();
  for (const TCase& c : cases) {
    c.apply(folder_ + "words.dat");
    PrepareTextIndex(environment_, false);
    std::vector<int> found = Search("sandpiper");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, all) << c.damage;
    // Passes work on it again.
    const int added = AddDocument("sandpiper");
    all.push_back(added);
    IndexAll();
    found = Search("sandpiper");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, all) << c.damage;
  }
}

// The bytes of a file, and back.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stored bit data (txBlob) of a word of words.dat.
std::string StoredBits(const std::string& path, const std::string& word) {
  dataset::TFenTable table;
  table.SetTableName(path);
  table.Open();
  std::string bytes;
  if (table.Locate("txWord", {dataset::TVariant(word)}, 0)) {
    std::unique_ptr<platform::TStream> blob =
        table.CreateBlobStream(table.FieldByName("txBlob"), dataset::TBlobStreamMode::bmRead);
    bytes.resize(static_cast<size_t>(blob->Size()));
    blob->ReadBuffer(bytes.data(), bytes.size());
  }
  table.Close();
  return bytes;
}

// A changed or cut byte of the word index is found at start, logged with the file's name, the
// files set aside and the index built again: every word finds the documents it found before.
// Each case damages one place that a search would read wrongly or fail on. What the check
// cannot see, and no case here tries: a byte changed so that the record still decodes
// consistently (one document number turned into another in range, a bitmap bit set in step with
// its count); without a checksum it cannot be told from what was written.
TEST_F(TextIndex, ADamagedWordIndexIsReportedAndBuiltAgainAtStartUp) {
  PrepareTextIndex(environment_, false);
  const std::vector<std::string> vocabulary = {"curlew", "dunlin", "egret", "fulmar", "gannet", "heron", "zebra",
                                               "\xE9" "tourneau"};
  // curlew in every document (a bitmap), dunlin in two (a few-bits record), egret in seven
  // spread out (a gap list), the others at random.
  std::mt19937 random(113);
  for (int i = 0; i < 40; ++i) {
    std::string text = "curlew";
    if (i == 3 || i == 31) text += " dunlin";
    if (i % 6 == 1) text += " egret";
    // Words of windows-1252 letters sort after every plain one: the key order is bytewise.
    if (i % 4 == 2) text += " \xC6r\xF8sk\xF8" "bing zebra \xE9" "tourneau";
    for (const char* other : {"fulmar", "gannet", "heron"}) {
      if (random() % 3 == 0) text += std::string(" ") + other;
    }
    AddDocument(text);
  }
  IndexAll();
  std::map<std::string, std::vector<int>> before;
  for (const std::string& word : vocabulary) {
    before[word] = Search(word);
    std::sort(before[word].begin(), before[word].end());
  }
  ASSERT_EQ(before["curlew"].size(), 40u);
  ASSERT_EQ(before["dunlin"].size(), 2u);
  ASSERT_EQ(before["egret"].size(), 7u);
  environment_.searchTables->Clear();

  // The word index's files as they are sound.
  std::map<std::string, std::string> sound;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("words.", 0) == 0) sound[name] = FileBytes(entry.path().string());
  }
  ASSERT_EQ(sound.count("words.dat"), 1u);
  // Where a word's bit record lies: the file holding its bytes, and their offset there.
  const auto place = [&](const std::string& word) -> std::pair<std::string, size_t> {
    const std::string bits = StoredBits(folder_ + "words.dat", word);
    EXPECT_GE(bits.size(), 20u) << word;
    for (const auto& [name, bytes] : sound) {
      const size_t at = bytes.find(bits);
      if (at != std::string::npos && bytes.find(bits, at + 1) == std::string::npos) return {name, at};
    }
    ADD_FAILURE() << "bit record of " << word << " not found once in the files";
    return {"words.dat", 0};
  };
  const auto [egretFile, egret] = place("EGRET");
  const auto [dunlinFile, dunlin] = place("DUNLIN");
  const size_t egretSize = StoredBits(folder_ + "words.dat", "EGRET").size();
  const size_t egretKey = sound["words.dat"].find("EGRET");
  ASSERT_NE(egretKey, std::string::npos);
  const auto flip = [](size_t at, uint8_t mask) {
    return [=](std::string& bytes) { bytes[at] = static_cast<char>(bytes[at] ^ mask); };
  };
  const struct {
    const char* damage;
    std::string file;
    std::function<void(std::string&)> apply;
  } cases[] = {
      {"the count of a gap list", egretFile, flip(egret + 0, 0x01)},
      {"the size of a gap list", egretFile, flip(egret + 4, 0x01)},
      {"its first document", egretFile, flip(egret + 8, 0x01)},
      {"its last document", egretFile, flip(egret + 12, 0x02)},
      {"its method", egretFile, flip(egret + 16, 0x04)},
      {"its first gap", egretFile, flip(egret + 20, 0x01)},
      {"its last gap, high byte", egretFile, flip(egret + egretSize - 1, 0x40)},
      {"a first document above the last, few-bits record", dunlinFile, flip(dunlin + 8, 0x40)},
      {"a document above every document", dunlinFile, flip(dunlin + 12, 0x40)},
      {"a word key out of order", "words.dat", flip(egretKey, 0x80)},
      {"words.dat cut within its last row", "words.dat",
       [](std::string& bytes) { bytes.resize(bytes.size() - 7); }},
      {"the BLOB file cut short", egretFile == "words.dat" ? dunlinFile : egretFile,
       [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
  };
  const std::string logPath = folder_ + "check.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    std::filesystem::remove(folder_ + "words.dat.damaged");
    for (const auto& [name, bytes] : sound) WriteBytes(folder_ + name, bytes);
    std::string damaged = sound[c.file];
    c.apply(damaged);
    WriteBytes(folder_ + c.file, damaged);
    std::filesystem::remove(logPath);
    ASSERT_TRUE(core::OpenLog(logPath));
    PrepareTextIndex(environment_, false);
    core::CloseLog();
    const std::string log = FileBytes(logPath);
    EXPECT_NE(log.find(folder_ + "words.dat fails its check"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(folder_ + "words.dat.damaged"));
    for (const std::string& word : vocabulary) {
      std::vector<int> found = Search(word);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, before[word]) << word;
    }
    environment_.searchTables->Clear();
  }
  // A sound index is left alone.
  for (const auto& [name, bytes] : sound) WriteBytes(folder_ + name, bytes);
  std::filesystem::remove(logPath);
  ASSERT_TRUE(core::OpenLog(logPath));
  PrepareTextIndex(environment_, false);
  core::CloseLog();
  EXPECT_EQ(FileBytes(logPath).find("fails its check"), std::string::npos) << FileBytes(logPath);
  EXPECT_EQ(FileBytes(folder_ + "words.dat"), sound["words.dat"]);
}

// A word row whose fields disagree with its bit data is found at start and the index built
// again: a txSize of 0 hid the word from every search without a word said, a BLOB of another
// length failed every search of it.
TEST_F(TextIndex, AWordRowThatDisagreesWithItsBitsIsReportedAndBuiltAgain) {
  const struct {
    const char* damage;
    std::function<void(dataset::TFenTable&)> apply;
  } cases[] = {
      {"txSize 0", [](dataset::TFenTable& t) { t.FieldByName("txSize").SetAsInteger(0); }},
      {"txSize below its BLOB",
       [](dataset::TFenTable& t) { t.FieldByName("txSize").SetAsInteger(t.FieldByName("txSize").AsInteger() - 1); }},
      {"txCount one more", [](dataset::TFenTable& t) { t.FieldByName("txCount").SetAsInteger(t.FieldByName("txCount").AsInteger() + 1); }},
      {"a BLOB cut by a byte",
       [](dataset::TFenTable& t) {
         std::string bytes;
         {
           std::unique_ptr<platform::TStream> in =
               t.CreateBlobStream(t.FieldByName("txBlob"), dataset::TBlobStreamMode::bmRead);
           bytes.resize(static_cast<size_t>(in->Size()));
           in->ReadBuffer(bytes.data(), bytes.size());
         }
         std::unique_ptr<platform::TStream> out =
             t.CreateBlobStream(t.FieldByName("txBlob"), dataset::TBlobStreamMode::bmWrite);
         out->WriteBuffer(bytes.data(), bytes.size() - 1);
       }},
  };
  PrepareTextIndex(environment_, false);
  for (int i = 0; i < 12; ++i) AddDocument(i % 3 == 0 ? "turnstone knot" : "knot");
  IndexAll();
  std::vector<int> turnstone = Search("turnstone"), knot = Search("knot");
  std::sort(turnstone.begin(), turnstone.end());
  std::sort(knot.begin(), knot.end());
  ASSERT_EQ(turnstone.size(), 4u);
  const std::string logPath = folder_ + "check.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    environment_.searchTables->Clear();
    {
      dataset::TFenTable table;
      table.SetTableName(folder_ + "words.dat");
      table.Open();
      ASSERT_TRUE(table.Locate("txWord", {dataset::TVariant(std::string("TURNSTONE"))}, 0));
      table.Edit();
      c.apply(table);
      table.Post();
      table.Close();
    }
    std::filesystem::remove(logPath);
    ASSERT_TRUE(core::OpenLog(logPath));
    PrepareTextIndex(environment_, false);
    core::CloseLog();
    const std::string log = FileBytes(logPath);
    EXPECT_NE(log.find("words.dat fails its check"), std::string::npos) << log;
    EXPECT_NE(log.find("TURNSTONE"), std::string::npos) << log;
    std::vector<int> found = Search("turnstone");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, turnstone);
    found = Search("knot");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, knot);
  }
}

// A binary file sent as a message gives words of NUL and control bytes; a words table that
// refuses a word must not stop the pass at that document, pass after pass, nor leave the
// cache or the words table's transaction to the documents after it.
TEST_F(TextIndex, ADocumentThatFailsNeverHoldsUpTheMailBehindIt) {
  Accounts({{"boss", 10}});
  PrepareTextIndex(environment_, false);
  const char raw[] = "\0\0\0\x89PNG\r\n\x1a\n\0\0\0\rIHDR \x01\x02 plover";
  const std::string binary(raw, sizeof raw - 1);
  const int image = AddDocument(binary);
  const int refused = AddDocument("plover sandpiper", "boss@acme.test");
  std::vector<int> ordinary;
  for (int i = 0; i < 3; ++i) ordinary.push_back(AddDocument("plover curlew"));
  environment_.beforeWordsWritten = [&](int number) {
    if (number == refused) throw std::runtime_error("words refused");
  };
  IndexDocuments(environment_);
  IndexDocuments(environment_);
  auto docs = Documents();
  for (const int number : ordinary) EXPECT_TRUE(docs[number].first) << number;
  EXPECT_TRUE(docs[image].first);
  // The failed one waits for a later pass, stamped with its level all the same.
  EXPECT_EQ(docs[refused], std::make_pair(false, 10));
  EXPECT_EQ(Search("curlew"), ordinary);
  std::vector<int> expected = ordinary;
  expected.insert(expected.begin(), image);
  EXPECT_EQ(Search("plover"), expected);
  EXPECT_EQ(Search("sandpiper"), std::vector<int>{});
  EXPECT_EQ(Search("IHDR"), std::vector<int>{image});
  // Once the cause is gone it is indexed like the others.
  environment_.beforeWordsWritten = nullptr;
  IndexDocuments(environment_);
  EXPECT_TRUE(Documents()[refused].first);
  EXPECT_EQ(Search("sandpiper"), std::vector<int>{refused});
}

// The word index lives in the database folder: any sender could fill it through the index.
TEST_F(TextIndex, APassWritesNothingWhileTheFolderIsShortOfSpace) {
  PrepareTextIndex(environment_, false);
  int64_t free = environment_.minFreeSpace - 1;
  environment_.freeSpace = [&free] { return free; };
  const int first = AddDocument("dunlin");
  const auto before = std::filesystem::file_size(folder_ + "words.dat");
  EXPECT_EQ(IndexDocuments(environment_), 0);
  EXPECT_EQ(IndexDocuments(environment_), 0);
  EXPECT_FALSE(Documents()[first].first);
  EXPECT_TRUE(environment_.storage->shortOfSpace);
  EXPECT_EQ(std::filesystem::file_size(folder_ + "words.dat"), before);
  EXPECT_EQ(Search("dunlin"), std::vector<int>{});
  // At the floor again the passes resume.
  free = environment_.minFreeSpace;
  IndexAll();
  EXPECT_FALSE(environment_.storage->shortOfSpace);
  EXPECT_EQ(Search("dunlin"), std::vector<int>{first});
}

}  // namespace
}  // namespace tovenmarsh::archive
