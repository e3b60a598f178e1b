// The word index of the archived mail: "words.dat" beside the document table, fed by a daemon
// that indexes every unindexed document (stamping it with the access level of its local
// recipients), and the search that the search pages run over it.
//
// Contract:
// - The indexer and every search work in an engine session and database of their own, with
//   table objects of their own for "words.dat" and "document.dat" (the engine's table locks
//   keep them apart); the pooled document resource is used to walk, stamp and show rows.
// - A document's bit is its number ("no"), whatever rows exist: the index never depends on the
//   lowest number that is left in the table.
// - Address fields (to, from, replyto, fromdomain) give one word per address, with every "."
//   and "@" turned into "_" (AddressToWord), whatever form the field writes it in; display
//   names and comments there are words as any text's. A search word that holds an "@" goes
//   through the same turn (AddressWordsInQuery).
// - A document whose words cannot be gathered or written, or whose row cannot be updated, is
//   logged with its number and the cause, stamped where it can be, and left unindexed for the
//   next pass; the pass goes on with the documents after it. Any other failure rolls the pass's
//   open work back and ends the pass.
// - A pass writes nothing while the folder has less free space than the floor: it stops and
//   logs the pause once; a later pass resumes.
// - A document's level comes with its row from the archive; the pass stamps it again, and keeps
//   it when the lookups fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/protocol/mail_environment.h"
#include "resources/database_resource.h"
#include "resources/resource_pool.h"

namespace tovenmarsh::archive {

class TSearchTables;

struct TTextIndexEnvironment {
  // The folder of "document.dat" and "words.dat".
  std::string folder;
  // Where document resources (pool 9) and the alias and account lookups come from.
  resources::TResourcePool* pool = nullptr;
  // Asked between documents: true ends the pass early (shut-down); the rest waits for the next.
  std::function<bool()> stopRequested;
  // Below this many bytes free in the folder a pass stops (as intake stops below its floor in
  // the queue folder); the next pass looks again.
  int64_t minFreeSpace = mail::TMailLimits{}.minFreeSpace;
  // Bytes free in the folder; empty: asked of the file system.
  std::function<int64_t()> freeSpace;
  // Whether the folder was short of storage at the last look: the pause is logged once.
  std::shared_ptr<mail::TStorageState> storage = std::make_shared<mail::TStorageState>();
  // Run on each document's gathered words before they are written (empty: nothing); what it
  // raises fails that document like any failure of its words.
  std::function<void(int number)> beforeWordsWritten;
  // Where searches keep their open tables between requests (none: each search opens its own).
  std::shared_ptr<TSearchTables> searchTables;
};

// The open word-index tables of finished searches, for the next searches of the same folder:
// opening and closing an engine session with its tables runs under the process-wide engine
// lock, so searches that each opened their own ran one after another. Thread-safe; keeps at
// most a few sets, each used by one search at a time. Clear closes them (before words.dat is
// deleted, and before the engine stops).
class TSearchTables {
 public:
  TSearchTables();
  ~TSearchTables();
  TSearchTables(const TSearchTables&) = delete;
  TSearchTables& operator=(const TSearchTables&) = delete;
  void Clear();

 private:
  friend std::vector<int> SearchDocuments(const TTextIndexEnvironment&, const std::string&, const std::string&,
                                          const std::string&, resources::TDatabaseResource&, bool, int,
                                          const std::string&);
  struct TIdle;
  std::unique_ptr<TIdle> idle_;
};

// text with every "." and "@" replaced by "_".
std::string AddressToWord(std::string_view text);
// The query with every word that holds an "@" turned by AddressToWord (so that it meets the
// address fields' words); every other word is left to be split as the indexer split the text
// ("www.example.com" is searched as WWW, EXAMPLE and COM).
std::string AddressWordsInQuery(std::string_view query);
// Whether a search date reads as the date it says: digits in one to three parts ("2026-12-31",
// "31.12.2026", "12/31/2026", "31.12") or packed ("311226", "31122026"), every part found in
// the date read (the reader would put today's part in place of one it cannot use).
bool SearchDateReadable(const std::string& text);

// The lowest level of the local accounts that the ","-separated addresses reach (each through
// exactly one alias); 0 when none does or the lookups cannot be made.
int GetRecipientLevel(const TTextIndexEnvironment& environment, const std::string& addresses);

// One indexing pass: every document with indexed = false is added to the word index, stamped
// with its recipients' level and marked indexed. Answers how many documents were indexed.
int IndexDocuments(const TTextIndexEnvironment& environment);

// Deletes "words.dat" (and the phrase signatures beside it) and marks every document unindexed.
void ResetTextIndex(const TTextIndexEnvironment& environment);

// Start-up: with rebuild on, ResetTextIndex first; when "words.dat" is missing, unfinished (a
// build cut short: not readable or without its properties row) or fails its check
// (fulltext::WordsTableFault, with the highest document number as the highest bit), builds it
// from every document. A words.dat that fails is logged with its path and the fault, and its
// files are set aside as "<file>.damaged" first.
void PrepareTextIndex(const TTextIndexEnvironment& environment, bool rebuild);

// The numbers of the documents that match words (smart query logic) and were created from the
// start of fromDate to the end of toDate (date texts; empty for no bound) and, with security
// on, whose level does not exceed userLevel; in the ranked order for a sort order beginning
// with "A", else reversed. documents is a borrowed document resource. Raises
// platform::EConvertError for a date that does not exist, and the query compiler's EExpression
// for a query it cannot read (an empty one included).
std::vector<int> SearchDocuments(const TTextIndexEnvironment& environment, const std::string& words,
                                 const std::string& sortOrder, const std::string& fromDate,
                                 resources::TDatabaseResource& documents, bool securityOn, int userLevel,
                                 const std::string& toDate);

}  // namespace tovenmarsh::archive
