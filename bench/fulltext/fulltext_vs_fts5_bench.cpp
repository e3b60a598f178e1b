// The full-text engine (documents table + words.dat) against SQLite FTS5 over the same generated
// mail-like documents: index build time, index size on disk and query latency for single words,
// AND, phrases and prefixes; then the archive's document search (the search pages' own routine:
// a query, then every hit's row read and kept by its date and level) against FTS5 joined with a
// table of dates and levels, from several clients at once. The sides take turns; every figure is
// the median over the runs with its range, and the ratio ours / FTS5.
//
//   bench_fulltext_fulltext_vs_fts5 [--docs 100000] [--runs 3] [--dir /var/tmp] [--build-only 1] [--keep 1]
//                                   [--clients 1,2,4,8] [--search 0] [--search-only 1]
//
// --build-only 1 measures the builds and sizes alone (quicker, and a clean profile of the build);
// --keep 1 leaves the built files in the scratch folder (to compare the files of two builds);
// --search 0 leaves the document search out; --clients lists the client counts it runs with;
// --search-only 1 runs the document search (and the start's check of its words.dat) alone.
//
// The hits are checked, query by query: the two sides must find the same documents, except that
// our phrase matcher does not find "a b" in "a a b" (documented below); any other difference
// makes the run fail (exit status 1).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <atomic>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dataset/fen_table.h"
#include "resources/fen_table_access.h"
#include "resources/table_defs.h"
#include "resources/table_resources.h"
#include "archive/text_index.h"
#include "fulltext/tx_make.h"
#include "fulltext/tx_ranking.h"
#include "fulltext/tx_text_links.h"
#include "fulltext/tx_words_links.h"
#include "fulltext/word_cache.h"

using namespace tovenmarsh;
using namespace tovenmarsh::fulltext;
namespace fs = std::filesystem;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Doc {
  std::string subject, body;
};

// Synthetic words with a skewed (Zipf-like) frequency, like the words of real mail.
struct Corpus {
  std::vector<std::string> words;
  std::vector<Doc> docs;
  explicit Corpus(int count) {
    std::mt19937 rng(42);
    static const char* const kSyllables[] = {"ba", "ke", "lo", "mi", "nu", "ra", "se", "ti", "vo", "za", "qu", "an",
                                             "el", "or", "ust", "ing", "pre", "con", "ex", "tra", "mon", "der"};
    std::vector<std::string> taken;
    while (words.size() < 20000) {
      std::string w;
      const int parts = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < parts; ++i) w += kSyllables[rng() % std::size(kSyllables)];
      words.push_back(w);
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::shuffle(words.begin(), words.end(), rng);
    docs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Doc d;
      d.subject = Text(rng, 3 + static_cast<int>(rng() % 6));
      d.body = Text(rng, 30 + static_cast<int>(rng() % 170));
      docs.push_back(std::move(d));
    }
  }
  const std::string& Pick(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<size_t>(u * u * u * u * static_cast<double>(words.size())) % words.size()];
  }
  std::string Text(std::mt19937& rng, int count) const {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += (rng() % 9 == 0) ? ", " : " ";
      text += Pick(rng);
    }
    return text;
  }
};

uint64_t FolderSize(const std::string& folder) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

class Ours {
 public:
  explicit Ours(std::string folder) : folder_(std::move(folder)) {}
  ~Ours() { Close(); }
  // Returns the seconds spent loading the documents (the rest is the index build).
  double Build(const Corpus& corpus) {
    const double start = Now();
    MakeTables();
    dataset::TFenTable& docs = *docs_;
    docs.FieldDefs().Add("no", dataset::ftInteger, 0, true);
    docs.FieldDefs().Add("subject", dataset::ftString, 200);
    docs.FieldDefs().Add("body", dataset::ftMemo);
    docs.IndexDefs().Add("", "no", dataset::ixPrimary | dataset::ixUnique);
    docs.CreateTable();
    docs.Open();
    MakeLinks();
    int no = 1;
    for (const Doc& d : corpus.docs) {
      docs.Append();
      docs.FieldByName("no").SetAsInteger(no++);
      docs.FieldByName("subject").SetAsString(d.subject);
      docs.FieldByName("body").SetAsString(d.body);
      docs.Post();
    }
    // The build reads the documents through a second cursor of its own, which an exclusive
    // table refuses: the documents are loaded exclusively (cached writes) and indexed shared.
    Close();
    const double loaded = Now() - start;
    MakeTables(false);
    MakeLinks();
    TtxMake make;
    make.SetTextLink(text_.get());
    make.SetWordsLink(words_.get());
    make.SetCache(&cache_);
    make.Execute();
    Close();
    return loaded;
  }
  void Open() {
    MakeTables(false);
    docs_->Open();
    MakeLinks();
  }
  std::vector<int32_t> Run(const std::string& query, TSearchLogic logic) {
    TtxSearch search;
    search.SetTextLink(text_.get());
    search.SetWordsLink(words_.get());
    search.SearchFor = query;
    search.SearchLogic = logic;
    search.Execute();
    std::vector<int32_t> values;
    search.GetIndexValues(values);
    signedCandidates += search.SignedCandidates();
    signatureRejects += search.SignatureRejects();
    streamDecisions += search.StreamDecisions();
    return values;
  }
  // Over all queries run: candidates with a pair signature, those it ruled out, and those
  // decided by their word streams (the rest were read).
  int64_t signedCandidates = 0, signatureRejects = 0, streamDecisions = 0;
  void Close() {
    text_.reset();
    words_.reset();
    if (docs_ && docs_->Active()) docs_->Close();
    if (wordsTable_ && wordsTable_->Active()) wordsTable_->Close();
  }

 private:
  void MakeTables(bool exclusiveDocs = true) {
    docs_ = std::make_unique<dataset::TFenTable>();
    docs_->SetTableName(folder_ + "docs");
    docs_->SetExclusive(exclusiveDocs);
    wordsTable_ = std::make_unique<dataset::TFenTable>();
    wordsTable_->SetTableName(folder_ + "words.dat");
    wordsTable_->SetExclusive(true);
  }
  // The text link reads the documents table's fields, so it follows the table.
  void MakeLinks() {
    text_ = std::make_unique<TtxTextFenLink>();
    text_->SetFenTable(docs_.get());
    text_->SetFieldNames({"subject", "body"});
    text_->SetIndexFieldName("no");
    words_ = std::make_unique<TtxWordsFenLink>();
    words_->SetFenTable(wordsTable_.get());
  }
  std::string folder_;
  std::unique_ptr<dataset::TFenTable> docs_, wordsTable_;
  std::unique_ptr<TtxTextFenLink> text_;
  std::unique_ptr<TtxCustomWordsFenLink> words_;
  TtxCache cache_;
};

class Fts5 {
 public:
  explicit Fts5(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
  }
  ~Fts5() { sqlite3_close(db_); }
  void Build(const Corpus& corpus) {
    Exec("CREATE VIRTUAL TABLE docs USING fts5(subject, body)");
    Exec("BEGIN");
    sqlite3_stmt* st = Prepare("INSERT INTO docs(rowid, subject, body) VALUES (?, ?, ?)");
    int no = 1;
    for (const Doc& d : corpus.docs) {
      sqlite3_reset(st);
      sqlite3_bind_int(st, 1, no++);
      sqlite3_bind_text(st, 2, d.subject.c_str(), static_cast<int>(d.subject.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, d.body.c_str(), static_cast<int>(d.body.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }
  std::vector<int32_t> Run(const std::string& match) {
    if (!query_) query_ = Prepare("SELECT rowid FROM docs WHERE docs MATCH ?");
    sqlite3_reset(query_);
    sqlite3_bind_text(query_, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    std::vector<int32_t> rows;
    while (sqlite3_step(query_) == SQLITE_ROW) rows.push_back(sqlite3_column_int(query_, 0));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  void Close() {
    if (query_) sqlite3_finalize(query_);
    query_ = nullptr;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

struct QuerySet {
  std::string name;
  TSearchLogic logic;
  std::vector<std::string> ours, fts;
};

std::vector<QuerySet> MakeQueries(const Corpus& corpus) {
  std::mt19937 rng(7);
  std::vector<QuerySet> sets = {{"single word", slAnd, {}, {}}, {"AND of two", slAnd, {}, {}},
                                {"phrase of two", slPhrase, {}, {}}, {"prefix*", slAnd, {}, {}}};
  for (int i = 0; i < 50; ++i) {
    const std::string a = corpus.Pick(rng), b = corpus.Pick(rng);
    sets[0].ours.push_back(a);
    sets[0].fts.push_back(a);
    sets[1].ours.push_back(a + " " + b);
    sets[1].fts.push_back(a + " AND " + b);
    // A phrase that occurs: two adjacent words of some body.
    const std::string& body = corpus.docs[rng() % corpus.docs.size()].body;
    const size_t space = body.find(' ', body.size() / 2);
    const size_t start = body.rfind(' ', space - 1);
    const size_t end = body.find(' ', space + 1);
    std::string pair = body.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    pair.erase(std::remove(pair.begin(), pair.end(), ','), pair.end());
    sets[2].ours.push_back(pair);
    sets[2].fts.push_back("\"" + pair + "\"");
    const std::string prefix = corpus.Pick(rng).substr(0, 3) + "*";
    sets[3].ours.push_back(prefix);
    sets[3].fts.push_back(prefix);
  }
  return sets;
}

struct Stat {
  std::vector<double> values;
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
  }
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
};

void Print(const char* what, const char* unit, const Stat& ours, const Stat& fts) {
  std::printf("%-26s ours %10.3f [%.3f-%.3f] %-3s  fts5 %10.3f [%.3f-%.3f] %-3s  ours/fts5 %.2f\n", what, ours.Median(),
              ours.Min(), ours.Max(), unit, fts.Median(), fts.Min(), fts.Max(), unit,
              fts.Median() > 0 ? ours.Median() / fts.Median() : 0.0);
}

// ---- hit checks

// The words of a field as both sides cut them (lower-case letters and digits).
std::vector<std::string> FieldWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Our phrase rule over one field: a run broken by any other word starts again, and the breaking
// word is not tried as a new start ("a b" is not in "a a b").
bool OurPhraseIn(const std::vector<std::string>& field, const std::vector<std::string>& phrase) {
  size_t expected = 0;
  for (const std::string& w : field) {
    if (w == phrase[expected]) {
      if (++expected == phrase.size()) return true;
    } else {
      expected = 0;
    }
  }
  return false;
}

// Every difference between the sides' hits of one query, as text; phrase hits that FTS5 alone
// finds and that our rule rules out are the documented difference, not a fault.
std::vector<std::string> HitFaults(const std::string& query, bool phrase, const std::vector<int32_t>& ours,
                                   const std::vector<int32_t>& fts, const Corpus& corpus) {
  std::vector<std::string> faults;
  std::vector<int32_t> onlyOurs, onlyFts;
  std::set_difference(ours.begin(), ours.end(), fts.begin(), fts.end(), std::back_inserter(onlyOurs));
  std::set_difference(fts.begin(), fts.end(), ours.begin(), ours.end(), std::back_inserter(onlyFts));
  for (int32_t d : onlyOurs) faults.push_back("\"" + query + "\": document " + std::to_string(d) + " found by ours only");
  for (int32_t d : onlyFts) {
    if (phrase && d >= 1 && static_cast<size_t>(d) <= corpus.docs.size()) {
      const Doc& doc = corpus.docs[static_cast<size_t>(d - 1)];
      const std::vector<std::string> words = FieldWords(query);
      if (!OurPhraseIn(FieldWords(doc.subject), words) && !OurPhraseIn(FieldWords(doc.body), words)) continue;
    }
    faults.push_back("\"" + query + "\": document " + std::to_string(d) + " found by FTS5 only");
  }
  return faults;
}

// ---- the archive's document search

constexpr int kSearchLevels = 6;
constexpr double kFirstDay = 45000;  // the documents' creation days start here, one apart

// Document i (from 1): created on day kFirstDay + i / 40 at a fraction of it, level i % 6; the
// subject is cut to the description's 50 characters at a word end on both sides.
double CreatedOf(int i) { return kFirstDay + i / 40 + (i % 40) / 41.0; }
int LevelOf(int i) { return i % kSearchLevels; }
std::string DescriptionOf(const Doc& d) {
  std::string subject = d.subject;
  if (subject.size() > 50) subject = subject.substr(0, subject.rfind(' ', 50));
  return subject;
}

struct SearchQuery {
  std::string word;
  std::string from, to;  // date texts
  double fromDay, toEnd;
  int level;
};

class OurArchive {
 public:
  explicit OurArchive(std::string folder) : folder_(std::move(folder)) {}
  ~OurArchive() {
    if (environment_.searchTables) environment_.searchTables->Clear();
    pool_.reset();
  }
  void Build(const Corpus& corpus) {
    resources::CreateDatabaseTables(folder_);
    {
      dataset::TFenTable table;
      table.SetTableName(folder_ + "document.dat");
      table.SetExclusive(true);
      table.Open();
      int no = 1;
      for (const Doc& d : corpus.docs) {
        table.Append();
        table.FieldByName("no").SetAsInteger(no);
        table.FieldByName("description").SetAsString(DescriptionOf(d));
        table.FieldByName("to").SetAsString("ann@acme.test");
        table.FieldByName("from").SetAsString("bob@acme.test");
        table.FieldByName("content").SetAsString(d.body);
        table.FieldByName("level").SetAsInteger(LevelOf(no));
        table.FieldByName("created").SetAsDateTime(CreatedOf(no));
        table.FieldByName("indexed").SetAsBoolean(true);
        table.Post();
        ++no;
      }
      table.Close();
    }
    Open();
    archive::PrepareTextIndex(environment_, false);
  }
  // The start's preparation of a sound index: the check of words.dat and its properties row.
  double Prepare() {
    const double t = Now();
    archive::PrepareTextIndex(environment_, false);
    return Now() - t;
  }
  void Open() {
    pool_ = std::make_unique<resources::TResourcePool>(64);
    resources::RegisterTablePools(*pool_, resources::FenTableOpener(folder_), 1, 16);
    environment_.folder = folder_;
    environment_.pool = pool_.get();
    environment_.searchTables = std::make_shared<archive::TSearchTables>();
  }
  std::vector<int32_t> Search(const SearchQuery& q) {
    resources::TResourceLease<> lease(*pool_, resources::piDocument);
    const std::vector<int> hits = archive::SearchDocuments(environment_, q.word, "A", q.from, *lease, true, q.level, q.to);
    std::vector<int32_t> out(hits.begin(), hits.end());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string folder_;
  std::unique_ptr<resources::TResourcePool> pool_;
  archive::TTextIndexEnvironment environment_;
};

class FtsArchive {
 public:
  explicit FtsArchive(std::string file) : file_(std::move(file)) {}
  void Build(const Corpus& corpus) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec(db, "CREATE VIRTUAL TABLE docs USING fts5(subject, body)");
    Exec(db, "CREATE TABLE meta(no INTEGER PRIMARY KEY, created REAL, level INTEGER)");
    Exec(db, "BEGIN");
    sqlite3_stmt* text = nullptr;
    sqlite3_stmt* meta = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, subject, body) VALUES (?, ?, ?)", -1, &text, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO meta(no, created, level) VALUES (?, ?, ?)", -1, &meta, nullptr);
    int no = 1;
    for (const Doc& d : corpus.docs) {
      const std::string subject = DescriptionOf(d);
      sqlite3_reset(text);
      sqlite3_bind_int(text, 1, no);
      sqlite3_bind_text(text, 2, subject.c_str(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(text, 3, d.body.c_str(), static_cast<int>(d.body.size()), SQLITE_STATIC);
      if (sqlite3_step(text) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(meta);
      sqlite3_bind_int(meta, 1, no);
      sqlite3_bind_double(meta, 2, CreatedOf(no));
      sqlite3_bind_int(meta, 3, LevelOf(no));
      if (sqlite3_step(meta) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      ++no;
    }
    sqlite3_finalize(text);
    sqlite3_finalize(meta);
    Exec(db, "COMMIT");
    sqlite3_close(db);
  }
  // One connection per client, as a server would keep.
  class Client {
   public:
    explicit Client(const std::string& file) {
      if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        throw std::runtime_error("sqlite open");
      sqlite3_prepare_v2(db_,
                         "SELECT meta.no FROM docs JOIN meta ON meta.no = docs.rowid WHERE docs MATCH ?1 "
                         "AND meta.created >= ?2 AND meta.created < ?3 AND meta.level <= ?4",
                         -1, &query_, nullptr);
    }
    ~Client() {
      sqlite3_finalize(query_);
      sqlite3_close(db_);
    }
    std::vector<int32_t> Search(const SearchQuery& q) {
      sqlite3_reset(query_);
      sqlite3_bind_text(query_, 1, q.word.c_str(), static_cast<int>(q.word.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(query_, 2, q.fromDay);
      sqlite3_bind_double(query_, 3, q.toEnd);
      sqlite3_bind_int(query_, 4, q.level);
      std::vector<int32_t> rows;
      while (sqlite3_step(query_) == SQLITE_ROW) rows.push_back(sqlite3_column_int(query_, 0));
      std::sort(rows.begin(), rows.end());
      return rows;
    }

   private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* query_ = nullptr;
  };
  const std::string& File() const { return file_; }

 private:
  static void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  std::string file_;
};

std::string DateText(double day) {
  // Day numbers count from 1899-12-30.
  const auto days = std::chrono::sys_days{std::chrono::year{1899} / 12 / 30} + std::chrono::days{static_cast<int>(day)};
  const std::chrono::year_month_day ymd{days};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

// Words of the archive's index (at least 3 letters) by how many documents hold them: for each
// wanted count, the word whose count is nearest; each searched with dates that keep about half
// of the documents and a level that keeps two thirds of them.
std::vector<SearchQuery> MakeSearchQueries(const Corpus& corpus, const std::vector<int>& wanted) {
  std::map<std::string, int> holders;
  for (const Doc& d : corpus.docs) {
    std::set<std::string> seen;
    for (const std::string& w : FieldWords(DescriptionOf(d) + " " + d.body))
      if (w.size() >= 3 && w.size() <= 20) seen.insert(w);
    for (const std::string& w : seen) ++holders[w];
  }
  const int n = static_cast<int>(corpus.docs.size());
  const double firstDay = std::floor(CreatedOf(n / 4)), lastDay = std::floor(CreatedOf(3 * n / 4));
  std::vector<SearchQuery> queries;
  for (const int count : wanted) {
    std::string best;
    int bestDistance = INT32_MAX;
    for (const auto& [word, held] : holders)
      if (std::abs(held - count) < bestDistance) {
        bestDistance = std::abs(held - count);
        best = word;
      }
    queries.push_back({best, DateText(firstDay), DateText(lastDay), firstDay, lastDay + 1, 3});
  }
  return queries;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out;
}

// Requests per second of `clients` threads that each run every query `rounds` times.
template <typename MakeClient>
double Throughput(int clients, int rounds, const std::vector<SearchQuery>& queries, MakeClient makeClient) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<long> done{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto client = makeClient();
      ++ready;
      while (!go) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r)
        for (size_t q = 0; q < queries.size(); ++q) {
          client(queries[(q + static_cast<size_t>(c)) % queries.size()]);
          ++done;
        }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const double start = Now();
  go = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(done) / (Now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 100000, runs = 3;
  bool buildOnly = false, keep = false, searchToo = true, searchOnly = false;
  std::vector<int> clientCounts = {1, 2, 4, 8};
  std::string dir = "/var/tmp";
  const auto usage = [&](FILE* to) {
    std::fprintf(to,
                 "usage: %s [--docs N] [--runs R] [--dir FOLDER] [--build-only 0|1] [--keep 0|1] "
                 "[--clients 1,2,4,8] [--search 0|1] [--search-only 0|1]\n",
                 argv[0]);
  };
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--build-only") == 0) buildOnly = std::atoi(argv[i + 1]) != 0;
    else if (std::strcmp(argv[i], "--keep") == 0) keep = std::atoi(argv[i + 1]) != 0;
    else if (std::strcmp(argv[i], "--search") == 0) searchToo = std::atoi(argv[i + 1]) != 0;
    else if (std::strcmp(argv[i], "--search-only") == 0) searchOnly = std::atoi(argv[i + 1]) != 0;
    else if (std::strcmp(argv[i], "--clients") == 0) clientCounts = ParseList(argv[i + 1]);
    else {
      usage(stderr);
      return 2;
    }
  }
  if (docs < 1 || runs < 1 || clientCounts.empty()) {
    usage(stderr);
    return 2;
  }
  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("full-text engine vs SQLite %s FTS5: %d documents, %d runs, load average %.2f\n", sqlite3_libversion(),
              docs, runs, load[0]);
  const Corpus corpus(docs);
  const std::vector<QuerySet> sets = MakeQueries(corpus);
  std::string base = dir + "/ftsbenchXXXXXX";
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("no scratch folder in " + dir);
  Stat loadOurs, buildOurs, buildFts, sizeOurs, sizeFts;
  std::vector<Stat> qOurs(sets.size()), qFts(sets.size());
  std::vector<size_t> hitsOurs(sets.size()), hitsFts(sets.size());
  std::vector<std::string> faults;
  for (int run = 0; run < runs && !searchOnly; ++run) {
    const std::string oursFolder = base + "/ours" + std::to_string(run) + "/";
    const std::string ftsFile = base + "/fts" + std::to_string(run) + ".db";
    fs::create_directories(oursFolder);
    auto buildOursSide = [&] {
      Ours ours(oursFolder);
      const double t = Now();
      loadOurs.values.push_back(ours.Build(corpus));
      buildOurs.values.push_back(Now() - t);
      sizeOurs.values.push_back(static_cast<double>(FolderSize(oursFolder)) / 1048576.0);
    };
    auto buildFtsSide = [&] {
      Fts5 fts(ftsFile);
      const double t = Now();
      fts.Build(corpus);
      buildFts.values.push_back(Now() - t);
      sizeFts.values.push_back(static_cast<double>(fs::file_size(ftsFile)) / 1048576.0);
    };
    if (run % 2 == 0) {
      buildOursSide();
      buildFtsSide();
    } else {
      buildFtsSide();
      buildOursSide();
    }
    if (buildOnly) {
      std::fprintf(stderr, "run %d done\n", run + 1);
      continue;
    }
    Ours ours(oursFolder);
    ours.Open();
    Fts5 fts(ftsFile);
    for (size_t s = 0; s < sets.size(); ++s) {
      std::vector<std::vector<int32_t>> gotOurs(sets[s].ours.size()), gotFts(sets[s].fts.size());
      auto runOurs = [&] {
        const double t = Now();
        size_t hits = 0;
        for (size_t q = 0; q < sets[s].ours.size(); ++q) {
          gotOurs[q] = ours.Run(sets[s].ours[q], sets[s].logic);
          hits += gotOurs[q].size();
        }
        qOurs[s].values.push_back((Now() - t) * 1000.0 / static_cast<double>(sets[s].ours.size()));
        hitsOurs[s] = hits;
      };
      auto runFts = [&] {
        const double t = Now();
        size_t hits = 0;
        for (size_t q = 0; q < sets[s].fts.size(); ++q) {
          gotFts[q] = fts.Run(sets[s].fts[q]);
          hits += gotFts[q].size();
        }
        qFts[s].values.push_back((Now() - t) * 1000.0 / static_cast<double>(sets[s].fts.size()));
        hitsFts[s] = hits;
      };
      if ((run + static_cast<int>(s)) % 2 == 0) {
        runOurs();
        runFts();
      } else {
        runFts();
        runOurs();
      }
      if (run == 0)
        for (size_t q = 0; q < gotOurs.size(); ++q)
          for (std::string& f : HitFaults(sets[s].ours[q], sets[s].logic == slPhrase, gotOurs[q], gotFts[q], corpus))
            faults.push_back(sets[s].name + ": " + f);
    }
    if (run == 0)
      std::printf("phrase candidates with signatures %lld: %lld ruled out, %lld decided by word streams\n",
                  static_cast<long long>(ours.signedCandidates), static_cast<long long>(ours.signatureRejects),
                  static_cast<long long>(ours.streamDecisions));
    fts.Close();
    ours.Close();
    std::fprintf(stderr, "run %d done\n", run + 1);
  }
  if (!searchOnly) Print("load + index build", "s", buildOurs, buildFts);
  if (!searchOnly) {
    std::printf("%-26s ours: %.3f s [%.3f-%.3f] of it loading the documents table\n", "", loadOurs.Median(),
                loadOurs.Min(), loadOurs.Max());
    Print("size on disk", "MiB", sizeOurs, sizeFts);
  }
  for (size_t s = 0; s < sets.size() && !buildOnly && !searchOnly; ++s) {
    Print((sets[s].name + " (per query)").c_str(), "ms", qOurs[s], qFts[s]);
    std::printf("%-26s hits ours %zu, fts5 %zu%s\n", "", hitsOurs[s], hitsFts[s],
                hitsOurs[s] == hitsFts[s] ? "" : "  (differ)");
  }

  if (searchToo && !buildOnly) {
    // The archive: document.dat and words.dat as the server keeps them, against FTS5 with a
    // table of dates and levels; both searched from several clients at once.
    const std::string archiveFolder = base + "/archive/";
    fs::create_directories(archiveFolder);
    OurArchive ourArchive(archiveFolder);
    FtsArchive ftsArchive(base + "/archive.db");
    ourArchive.Build(corpus);
    ftsArchive.Build(corpus);
    // The start's check of the sound words.dat, which every start runs before indexing.
    {
      Stat check;
      for (int run = 0; run < std::max(runs, 5); ++run) check.values.push_back(ourArchive.Prepare());
      std::printf("%-26s ours: %.3f s [%.3f-%.3f] (words.dat %.1f MiB)\n", "start-up check of words.dat",
                  check.Median(), check.Min(), check.Max(),
                  static_cast<double>(fs::file_size(archiveFolder + "words.dat")) / 1048576.0);
    }
    const int n = static_cast<int>(corpus.docs.size());
    const std::vector<SearchQuery> queries =
        MakeSearchQueries(corpus, {std::max(1, n / 1000), std::max(1, n / 100), std::max(1, n / 20), std::max(1, n / 5)});
    // Each query alone, one client: milliseconds per search.
    std::printf("document search (query, then dates %s to %s and level <= 3 per hit):\n", queries[0].from.c_str(),
                queries[0].to.c_str());
    for (const SearchQuery& q : queries) {
      FtsArchive::Client client(ftsArchive.File());
      const std::vector<int32_t> mine = ourArchive.Search(q), theirs = client.Search(q);
      for (std::string& f : HitFaults(q.word, false, mine, theirs, corpus)) faults.push_back("document search: " + f);
      Stat ours, fts;
      const int repeats = 5;
      for (int r = 0; r < runs * repeats; ++r) {
        const auto timeOurs = [&] {
          const double t = Now();
          ourArchive.Search(q);
          ours.values.push_back((Now() - t) * 1000.0);
        };
        const auto timeFts = [&] {
          const double t = Now();
          client.Search(q);
          fts.values.push_back((Now() - t) * 1000.0);
        };
        if (r % 2 == 0) {
          timeOurs();
          timeFts();
        } else {
          timeFts();
          timeOurs();
        }
      }
      char what[64];
      std::snprintf(what, sizeof what, "\"%s\" %zu kept", q.word.c_str(), mine.size());
      Print(what, "ms", ours, fts);
    }
    // Several clients at once: searches per second over all of them.
    for (const int clients : clientCounts) {
      Stat ours, fts;
      for (int run = 0; run < runs; ++run) {
        const auto rateOurs = [&] {
          ours.values.push_back(Throughput(clients, 3, queries, [&] {
            return [&](const SearchQuery& q) { ourArchive.Search(q); };
          }));
        };
        const auto rateFts = [&] {
          fts.values.push_back(Throughput(clients, 3, queries, [&] {
            auto client = std::make_shared<FtsArchive::Client>(ftsArchive.File());
            return [client](const SearchQuery& q) { client->Search(q); };
          }));
        };
        if (run % 2 == 0) {
          rateOurs();
          rateFts();
        } else {
          rateFts();
          rateOurs();
        }
      }
      char what[64];
      std::snprintf(what, sizeof what, "searches/s, %d client%s", clients, clients == 1 ? "" : "s");
      Print(what, "/s", ours, fts);
    }
  }

  std::error_code ignored;
  if (keep)
    std::printf("files kept in %s\n", base.c_str());
  else
    fs::remove_all(base, ignored);
  if (!faults.empty()) {
    std::printf("%zu hit differences beyond the documented phrase case:\n", faults.size());
    for (size_t i = 0; i < faults.size() && i < 20; ++i) std::printf("  %s\n", faults[i].c_str());
    return 1;
  }
  std::printf("hits checked: the sides agree (phrases up to the documented case)\n");
  return 0;
}
