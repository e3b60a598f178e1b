// The word index of the archived mail: preparation, the indexing pass and the search.
#include "archive/text_index.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/date_utils.h"
#include "core/log.h"
#include "core/str_utils.h"
#include "dataset/fen_database.h"
#include "dataset/fen_session.h"
#include "dataset/fen_table.h"
#include "dataset/fields.h"
#include "fulltext/phrase_file_format.h"
#include "fulltext/phrase_writer.h"
#include "fulltext/tx_make.h"
#include "fulltext/tx_ranking.h"
#include "fulltext/tx_text_links.h"
#include "fulltext/tx_update.h"
#include "fulltext/tx_words_check.h"
#include "fulltext/tx_words_links.h"
#include "fulltext/word_cache.h"
#include "mail/message/mail_address.h"
#include "mail/store/recipient_level.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/stream.h"
#include "resources/table_defs.h"

namespace tovenmarsh::archive {

namespace doc = resources::document;
using fulltext::TtxTextDataSetLink;

namespace {

constexpr const char* kWordsTable = "words.dat";
constexpr const char* kDocumentTable = "document.dat";
// Line ends and tabs, then the visible delimiters (caret notation).
constexpr const char* kBuildDelimiters = "^M^J^I ,.;:?![]{}()<>/+*=\\|&#%$^^~`\"";
constexpr int kCacheMemoryLimit = 4096;
constexpr int kWordRowsPerCommit = 5000;
constexpr int kMinWordLength = 3;

bool IsAddressField(const std::string& name) {
  return name == "to" || name == "from" || name == "replyto" || name == "fromdomain";
}

// Each address of an address field is one word; display names and comments (kept by rows
// that hold more than the bare list) are words as any text's.
void ProcessField(TtxTextDataSetLink& link, fulltext::TtxEngine& engine, dataset::TField& field) {
  if (!IsAddressField(field.FieldName())) {
    link.ProcessField(engine, field);
    return;
  }
  for (const mail::TMailboxAddress& entry : mail::ParseAddressList(field.AsString())) {
    if (!entry.address.empty()) engine.AddWord(AddressToWord(entry.address), true);
    if (!entry.displayName.empty()) engine.ParseString(entry.displayName);
  }
}

// An engine session and database of their own on the folder, and the tables of the word
// index opened in them: the indexer and each search never share a session.
class TIndexTables {
 public:
  explicit TIndexTables(const std::string& folder) {
    const std::string suffix = std::to_string(resources::NextResourceNumber());
    session_ = std::make_unique<dataset::TFenSession>();
    session_->SetSessionName("TextIndexSession" + suffix);
    session_->SetForceBufferFlush(true);
    // Documents arrive through other sessions: only a header re-read sees them.
    session_->SetStrictChangeDetection(true);
    session_->OpenSession();
    session_->AddPassword("");
    database_ = std::make_unique<dataset::TFenDatabase>(session_.get());
    database_->SetDatabaseName("TextIndexDatabase" + suffix);
    database_->SetSessionName(session_->SessionName());
    database_->SetDirectory(platform::IncludeTrailingPathDelimiter(folder));
    database_->Open();
    words_ = NewTable(kWordsTable);
    documents_ = NewTable(kDocumentTable);
    highest_ = NewTable(kDocumentTable);
  }

  ~TIndexTables() {
    for (dataset::TFenTable* table : {words_.get(), documents_.get(), highest_.get()}) {
      try {
        if (table->Active()) table->Close();
      } catch (...) {
        core::LogCurrentException("closing a table of the word index");
      }
    }
    words_.reset();
    documents_.reset();
    highest_.reset();
    try {
      database_->Close();
    } catch (...) {
      core::LogCurrentException("closing the word index's database");
    }
    database_.reset();
    session_.reset();
  }

  TIndexTables(const TIndexTables&) = delete;
  TIndexTables& operator=(const TIndexTables&) = delete;

  dataset::TFenTable& Words() { return *words_; }
  dataset::TFenTable& Documents() { return *documents_; }

  // The highest document number (0 without documents), read on the primary index of a table
  // kept open for it: the text link's own reading of its range opened and closed a table of its
  // own at every search.
  int32_t HighestDocument() {
    if (!highest_->Active()) highest_->Open();
    // Documents arrive through other sessions: the move looks at the header first.
    highest_->Last();
    if (highest_->Bof() && highest_->Eof()) return 0;
    return highest_->FieldByName("no").AsInteger();
  }

 private:
  std::unique_ptr<dataset::TFenTable> NewTable(const char* name) {
    auto table = std::make_unique<dataset::TFenTable>();
    table->SetSessionName(session_->SessionName());
    table->SetDatabaseName(database_->DatabaseName());
    table->SetTableName(name);
    return table;
  }

  std::unique_ptr<dataset::TFenSession> session_;
  std::unique_ptr<dataset::TFenDatabase> database_;
  std::unique_ptr<dataset::TFenTable> words_;
  std::unique_ptr<dataset::TFenTable> documents_;
  std::unique_ptr<dataset::TFenTable> highest_;
};

// The tables with the words link, the text link and the cache set up over them.
class TIndexObjects {
 public:
  explicit TIndexObjects(const std::string& folder) : tables_(folder) {
    words_.SetFenTable(&tables_.Words());
    words_.SetTransactions(kWordRowsPerCommit);
    text_.SetFenTable(&tables_.Documents());
    text_.SetFieldNames({"description", "to", "from", "replyto", "fromdomain", "content"});
    text_.SetIndexFieldName("no");
    // A document's bit is its number: deleting the lowest rows must not move every bit.
    text_.OnMinIndex = [](TtxTextDataSetLink&) { return 0; };
    text_.OnMaxIndex = [this](TtxTextDataSetLink&) { return tables_.HighestDocument(); };
    text_.OnProcessField = ProcessField;
    cache_.SetAltMemMgr(true);
    cache_.SetMemoryLimit(kCacheMemoryLimit);
  }
  ~TIndexObjects() {
    text_.SetFenTable(nullptr);
    words_.SetFenTable(nullptr);
  }
  TIndexObjects(const TIndexObjects&) = delete;
  TIndexObjects& operator=(const TIndexObjects&) = delete;

  TIndexTables& Tables() { return tables_; }
  fulltext::TtxWordsFenLink& Words() { return words_; }
  fulltext::TtxTextFenLink& Text() { return text_; }
  fulltext::TtxCache& Cache() { return cache_; }

 private:
  TIndexTables tables_;
  fulltext::TtxWordsFenLink words_;
  fulltext::TtxTextFenLink text_;
  fulltext::TtxCache cache_;
};

constexpr size_t kIdleSearchSets = 8;

}  // namespace

struct TSearchTables::TIdle {
  std::mutex mutex;
  std::string folder;
  std::vector<std::unique_ptr<TIndexObjects>> sets;

  std::unique_ptr<TIndexObjects> Take(const std::string& wanted) {
    std::lock_guard<std::mutex> lock(mutex);
    if (folder != wanted || sets.empty()) return nullptr;
    std::unique_ptr<TIndexObjects> set = std::move(sets.back());
    sets.pop_back();
    return set;
  }
  // Keeps the set unless enough are kept; the one not kept is closed outside the lock.
  void Give(const std::string& from, std::unique_ptr<TIndexObjects>& set) {
    std::lock_guard<std::mutex> lock(mutex);
    if (folder != from) {
      if (!sets.empty()) return;
      folder = from;
    }
    if (sets.size() < kIdleSearchSets) sets.push_back(std::move(set));
  }
};

TSearchTables::TSearchTables() : idle_(std::make_unique<TIdle>()) {}
TSearchTables::~TSearchTables() { Clear(); }

void TSearchTables::Clear() {
  std::vector<std::unique_ptr<TIndexObjects>> closing;
  {
    std::lock_guard<std::mutex> lock(idle_->mutex);
    closing.swap(idle_->sets);
  }
}

namespace {

bool WordsTableExists(const std::string& folder) {
  return platform::FileExists(platform::IncludeTrailingPathDelimiter(folder) + kWordsTable);
}

// The phrase signatures beside words.dat describe its documents: they go with it.
void RemovePhraseSignatures(const std::string& folder) {
  fulltext::TtxPhraseWriter::Remove(
      fulltext::phrase_format::SideFileName(platform::IncludeTrailingPathDelimiter(folder) + kWordsTable));
}

// What is wrong with words.dat, "" when nothing is found. A build cut short by a crash leaves
// it without the properties row that its end writes, or not readable at all; a changed byte in
// a row or its bit data can hide a word's documents or fail every search of it. Either way
// every later update or search would meet it, so it is built again.
std::string WordsTableFault(const std::string& folder) {
  try {
    TIndexTables tables(folder);
    const int32_t highest = tables.HighestDocument();
    std::string fault = fulltext::WordsTableFault(tables.Words(), highest);
    if (!fault.empty()) return fault;
    TIndexObjects objects(folder);
    objects.Words().Open();
    platform::TMemoryStream properties;
    objects.Words().ReadProperties(properties);
    objects.Words().Close();
    return "";
  } catch (const std::exception& e) {
    return std::string("unfinished: ") + e.what();
  }
}

// The files of a damaged words.dat are kept beside the new one as "<file>.damaged" (a later
// look at what went wrong); what cannot be renamed is deleted, so the build starts afresh.
void SetWordsTableAside(const std::string& folder) {
  const std::string stem = platform::IncludeTrailingPathDelimiter(folder) + "words";
  for (const char* extension : {".dat", ".idx", ".blb", ".DAT", ".IDX", ".BLB"}) {
    const std::string path = stem + extension;
    if (!platform::FileExists(path)) continue;
    if (platform::RenamePath(path, path + ".damaged") != 0 && platform::RemoveFile(path) != 0) {
      throw std::runtime_error("word index file " + path + " cannot be set aside");
    }
  }
}

void SetIndexed(resources::TDatabaseResource& resource, bool indexed) {
  resource.Edit();
  resource.Table().SetField(doc::indexed, indexed);
  resource.Post();
}

// Writes the cached words in one transaction of words.dat. Without one every word row is a
// durable write of its own (a journal sync each): a document took seconds, and a stop waited
// behind the pass. A failure leaves the transaction to the close, which drops it.
void FlushWords(fulltext::TtxWordsFenLink& words, fulltext::TtxUpdate& updater) {
  words.StartTransaction();
  updater.FlushCache();
  words.Commit();
}

int NumberOf(resources::TDatabaseResource& resource) { return resource.Table().GetInt(doc::no); }

// The words side of a pass: tables, links, cache and updater, wired together.
class TIndexWriter {
 public:
  explicit TIndexWriter(const std::string& folder) : objects_(folder) {
    updater_.SetTextLink(&objects_.Text());
    updater_.SetWordsLink(&objects_.Words());
    updater_.SetCache(&objects_.Cache());
    updater_.SetDelayedWrites(true);
  }
  TIndexWriter(const TIndexWriter&) = delete;
  TIndexWriter& operator=(const TIndexWriter&) = delete;

  TIndexObjects& Objects() { return objects_; }
  fulltext::TtxUpdate& Updater() { return updater_; }

 private:
  TIndexObjects objects_;
  fulltext::TtxUpdate updater_;  // declared last: let go of first
};

// Whether the database folder has room for the word index to grow. Below the floor the pass
// stops (any sender could otherwise fill the folder through the index) and the next one looks
// again; the change is logged once each way, not every minute.
bool RoomToIndex(const TTextIndexEnvironment& environment) {
  const int64_t free =
      environment.freeSpace ? environment.freeSpace() : platform::FreeDiskSpace(environment.folder);
  const bool room = free < 0 || free >= environment.minFreeSpace;
  if (!room && !environment.storage->shortOfSpace.exchange(true)) {
    core::LogWarning(platform::Format("Text indexing paused: the database folder is short of storage (%lld bytes "
                                      "free); mail is indexed when it has room again",
                                      static_cast<long long>(free)),
                     true);
  } else if (room && environment.storage->shortOfSpace.exchange(false)) {
    core::LogMessage("Text indexing resumed: the database folder has room again");
  }
  return room;
}

}  // namespace

std::string AddressToWord(std::string_view text) {
  std::string word(text);
  std::replace(word.begin(), word.end(), '.', '_');
  std::replace(word.begin(), word.end(), '@', '_');
  return word;
}

std::string AddressWordsInQuery(std::string_view query) {
  std::string out(query);
  // A run ends at a blank, a parenthesis or a quote: the query language's own separators.
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == '"' || c == '\'';
  };
  size_t i = 0;
  while (i < out.size()) {
    if (separator(out[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && !separator(out[end])) ++end;
    if (out.find('@', i) < end) {
      for (size_t k = i; k < end; ++k)
        if (out[k] == '.' || out[k] == '@') out[k] = '_';
    }
    i = end;
  }
  return out;
}

namespace {

// A date text without the blanks around it (the date reader takes a last blank for a part).
std::string DateText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool SearchDateReadable(const std::string& input) {
  const std::string text = DateText(input);
  constexpr std::string_view kSeparators = " ./-,:;";
  std::vector<std::string> fields;
  std::string field;
  for (const char c : text) {
    if (kSeparators.find(c) != std::string_view::npos) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else if (c >= '0' && c <= '9') {
      field.push_back(c);
    } else {
      return false;
    }
  }
  if (!field.empty()) fields.push_back(field);
  if (fields.empty() || fields.size() > 3) return false;
  // Packed as ddmmyy or ddmmyyyy.
  if (fields.size() == 1) {
    const std::string packed = fields[0];
    if (packed.size() != 6 && packed.size() != 8) return false;
    fields = {packed.substr(0, 2), packed.substr(2, 2), packed.substr(4)};
  }
  double day = 0;
  try {
    day = core::ParseDateStr(text);
  } catch (const std::exception&) {
    return false;
  }
  // The reader fills a part it cannot place with today's: the day and the month must be parts
  // given, and a third part the year.
  int year = 0, month = 0, dayOfMonth = 0;
  platform::DecodeDate(day, year, month, dayOfMonth);
  for (const int wanted : {dayOfMonth, month}) {
    const auto given = std::find_if(fields.begin(), fields.end(),
                                    [&](const std::string& part) { return core::TextToInt(part) == wanted; });
    if (given == fields.end()) return false;
    fields.erase(given);
  }
  return fields.empty() || core::TextToInt(fields[0]) == year ||
         (fields[0].size() <= 2 && core::TextToInt(fields[0]) == year % 100);
}

int GetRecipientLevel(const TTextIndexEnvironment& environment, const std::string& addresses) {
  try {
    return mail::RecipientLevel(*environment.pool, addresses);
  } catch (const std::exception& e) {
    // Without the lookups no address reaches an account.
    core::LogMessage(std::string("Recipient level not found: ") + e.what());
    return 0;
  }
}

int IndexDocuments(const TTextIndexEnvironment& environment) {
  auto writer = std::make_unique<TIndexWriter>(environment.folder);
  resources::TResourceLease<> lease(*environment.pool, resources::piDocument);
  resources::TDatabaseResource& documents = *lease;
  resources::TTableAccess& table = documents.Table();
  // Documents that failed this pass: they keep indexed = false (the next pass tries again) and
  // the walk steps over them, so one document never holds up the mail behind it.
  std::set<int> failed;
  const auto fail = [&](int number, const std::string& why) {
    failed.insert(number);
    core::LogMessage(platform::Format("Document number %d failed to textindex", number) + ": " + why);
  };
  const auto firstPending = [&] {
    table.First();
    while (!table.Eof() && failed.count(NumberOf(documents)) != 0) table.Next();
  };
  int indexed = 0;
  try {
    documents.Reset();
    table.SetIndex("indexed");
    table.SetRange({false});
    if (!table.Eof()) {
      int last = 0;
      for (;;) {
        if (environment.stopRequested && environment.stopRequested()) break;
        if (!RoomToIndex(environment)) break;
        // The words are gathered and written before the row's transaction starts: the queue
        // archives into the same table and must not wait behind a words.dat flush.
        firstPending();
        if (table.Eof()) break;
        const int number = NumberOf(documents);
        if (number < last) break;
        last = number;
        std::string why;
        try {
          fulltext::TtxTextFenLink& text = writer->Objects().Text();
          if (!text.IsOpen()) text.Open();
          if (!text.Locate(number)) throw std::runtime_error("document not readable");
          writer->Updater().UpdateCurrent();
          if (environment.beforeWordsWritten) environment.beforeWordsWritten(number);
          // The words reach words.dat before the row says so: a crash in between leaves the
          // document to be indexed again, never marked and missing.
          FlushWords(writer->Objects().Words(), writer->Updater());
        } catch (const std::exception& e) {
          why = e.what();
          if (why.empty()) why = "unknown failure";
          // Its words may be half in the cache and a transaction of words.dat open: both go
          // with the writer (its close drops the transaction), never into the next flush.
          writer.reset();
          writer = std::make_unique<TIndexWriter>(environment.folder);
        }
        try {
          documents.BeginWork();
          firstPending();
          if (table.Eof() || NumberOf(documents) != number) {
            documents.CommitWork();
            if (!why.empty()) fail(number, why);
            continue;
          }
          const std::string to = table.GetString(doc::to);
          const std::string from = table.GetString(doc::from);
          const std::string replyto = table.GetString(doc::replyto);
          documents.Edit();
          // The archive stamped the row already: a lookup that fails now keeps that level
          // rather than opening the document to everybody.
          try {
            table.SetField(doc::level, mail::RecipientLevel(*environment.pool, to + "," + from + "," + replyto + ","));
          } catch (const std::exception& e) {
            core::LogMessage(platform::Format("Document number %d keeps its level: ", number) + e.what());
          }
          // A failed document is never marked: a crash before a later fix-up would leave it
          // marked and never found.
          if (why.empty()) table.SetField(doc::indexed, true);
          documents.Post();
          documents.CommitWork();
        } catch (const std::exception& e) {
          documents.RollbackWork();
          if (why.empty()) why = std::string("its row not updated: ") + e.what();
        }
        if (!why.empty()) {
          // A failure ends no round: a document that fails pass after pass would otherwise
          // take every pass's round, and the newest mail would wait behind it for ever.
          fail(number, why);
          continue;
        }
        ++indexed;
        firstPending();
        if (table.Eof()) break;
        table.Next();
        while (!table.Eof() && failed.count(NumberOf(documents)) != 0) table.Next();
        if (table.Eof()) break;
      }
    }
  } catch (const std::exception& e) {
    documents.RollbackWork();
    core::LogMessage(std::string("Text indexing stopped: ") + e.what());
  }
  if (writer) {
    try {
      FlushWords(writer->Objects().Words(), writer->Updater());
    } catch (const std::exception& e) {
      core::LogMessage(std::string("Text index not written: ") + e.what());
    }
  }
  return indexed;
}

void ResetTextIndex(const TTextIndexEnvironment& environment) {
  if (environment.searchTables) environment.searchTables->Clear();
  {
    TIndexTables tables(environment.folder);
    if (tables.Words().Exists()) tables.Words().DeleteTable();
  }
  RemovePhraseSignatures(environment.folder);
  resources::TResourceLease<> lease(*environment.pool, resources::piDocument);
  resources::TDatabaseResource& documents = *lease;
  resources::TTableAccess& table = documents.Table();
  documents.Reset();
  table.CancelRange();
  table.SetIndex("indexed");
  table.SetRange({true});
  try {
    while (!table.Eof()) {
      documents.BeginWork();
      table.First();
      if (table.Eof()) {
        documents.CommitWork();
        break;
      }
      SetIndexed(documents, false);
      documents.CommitWork();
      table.First();
    }
  } catch (const std::exception& e) {
    documents.RollbackWork();
    core::LogMessage(std::string("Text index reset stopped: ") + e.what());
  }
}

void PrepareTextIndex(const TTextIndexEnvironment& environment, bool rebuild) {
  if (rebuild) ResetTextIndex(environment);
  if (environment.searchTables) environment.searchTables->Clear();
  if (WordsTableExists(environment.folder)) {
    const std::string fault = WordsTableFault(environment.folder);
    if (fault.empty()) return;
    core::LogErrorText("Text index " + platform::IncludeTrailingPathDelimiter(environment.folder) + kWordsTable +
                       " fails its check (" + fault + "): set aside and built again from the documents");
    // The build below takes every document, indexed or not.
    SetWordsTableAside(environment.folder);
  }
  RemovePhraseSignatures(environment.folder);
  TIndexObjects objects(environment.folder);
  fulltext::TtxMake make;
  make.SetTextLink(&objects.Text());
  make.SetWordsLink(&objects.Words());
  make.SetCache(&objects.Cache());
  make.SetAnsi(false);
  make.SetCounterLimit(0);
  make.SetMinWordLen(kMinWordLength);
  make.SetWordDelims(kBuildDelimiters);
  make.Execute();
}

std::vector<int> SearchDocuments(const TTextIndexEnvironment& environment, const std::string& words,
                                 const std::string& sortOrder, const std::string& fromDate,
                                 resources::TDatabaseResource& documents, bool securityOn, int userLevel,
                                 const std::string& toDate) {
  const std::string fromText = DateText(fromDate), toText = DateText(toDate);
  const double from = fromText.empty() ? 0.0 : core::ParseDateStr(fromText);
  // A "to" day is included whole: a document of that afternoon is within it.
  const double toEnd = toText.empty() ? 2147483647.0 : core::ParseDateStr(toText) + 1.0;
  const std::string order = sortOrder.empty() ? std::string("D") : sortOrder;
  std::vector<int32_t> hits;
  if (WordsTableExists(environment.folder)) {
    std::unique_ptr<TIndexObjects> objects;
    if (environment.searchTables) objects = environment.searchTables->idle_->Take(environment.folder);
    // A kept set knows the range of the documents of its last search: new ones came since.
    if (objects) objects->Text().ForgetRange();
    else objects = std::make_unique<TIndexObjects>(environment.folder);
    {
      fulltext::TtxSearch search;
      search.SetTextLink(&objects->Text());
      search.SetWordsLink(&objects->Words());
      search.SearchFor = AddressWordsInQuery(words);
      search.SearchLogic = fulltext::slSmart;
      search.Execute();
      search.GetIndexValues(hits);
    }
    // Only a set whose search went through is kept (a failure closes it).
    if (environment.searchTables) environment.searchTables->idle_->Give(environment.folder, objects);
  }
  if (order[0] != 'A' && order[0] != 'a') std::reverse(hits.begin(), hits.end());
  std::vector<int> results;
  resources::TTableAccess& table = documents.Table();
  documents.Reset();
  table.SetIndex("");
  // The hits' rows are read as one run: per row, a reader lock, a look for a journal and a
  // header check made a search of many hits slow.
  resources::TReadsScope reads(table);
  for (const int32_t number : hits) {
    if (!table.FindKey({static_cast<int>(number)})) continue;
    const double created = table.GetDate(doc::created);
    if (created < from || created >= toEnd) continue;
    if (securityOn && table.GetInt(doc::level) > userLevel) continue;
    results.push_back(number);
  }
  return results;
}

}  // namespace tovenmarsh::archive
