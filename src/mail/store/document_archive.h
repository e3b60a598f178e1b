// Archiving a queued message as a document: the message part is copied to the document folder
// under the queue file's name and a document row describes it (subject, addresses, sender's
// domain, body text) for the indexer and the search pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_folders.h"

namespace tovenmarsh::mail {

// The columns of one document row as the archive fills them. Every text is Windows-1252: encoded
// words and text parts are converted from their charsets (a character the code page cannot
// hold is '?'); the document file keeps the message as it came.
struct TDocumentRow {
  std::string description;  // decoded Subject (DecodeHeaderText)
  std::string to;           // the decoded To as AddressFieldText writes it
  std::string from;         // the decoded From as AddressFieldText writes it
  std::string replyto;      // the envelope's reverse path, else from's addresses
  std::string fromdomain;   // domain of from
  std::string content;      // readable text of the message (MessageText)
  std::string extfileref;   // the queue file's (and document file's) name
};

// An address header as an address column holds it: every address whole, in order, joined by
// ",", each followed by its display name as a comment while the column has room
// ("izzy@scr.atm.com (Mark K. Joseph),b@y.test"), so that the name's words can be found and the
// address is read back by AddressList. A name keeps only the characters that make words (a
// comment's own "()\", a ",", ";", "<", ">" or a quote become blanks). Names give way first:
// one that does not fit is shortened at a blank or left out; an address never is cut, and one
// that does not fit is left out with the ones after it. A header without any address is kept
// as its text.
struct TAddressField {
  std::string text;
  size_t addresses = 0;       // in the header
  size_t addressesKept = 0;   // in text
  bool namesShortened = false;  // a name was shortened or left out (or a text without addresses cut)
};
TAddressField AddressFieldText(std::string_view header, size_t width);

// The row for a message part and its envelope reverse path. What an address column cannot hold
// is logged with the file name.
TDocumentRow BuildDocumentRow(std::string_view message, std::string_view reversePath, std::string_view fileName);

// Where document rows go: the installation's inserts into document.dat through pool 9 in one
// transaction (rolled back and re-raised on failure).
class TDocumentStore {
 public:
  virtual ~TDocumentStore() = default;
  virtual void AddDocument(const TDocumentRow& row) = 0;
  // Adds the rows in order. `added` counts the rows that are in when it returns or raises: the
  // installation's adds them all in one transaction (all or none), this default one by one.
  virtual void AddDocuments(const std::vector<TDocumentRow>& rows, size_t& added);
  // Whether a row for the queue file name (its extfileref) exists. Asked only after a restart
  // found a document file without the archive mark; a store that cannot tell answers true
  // (the row is taken to be there).
  virtual bool HasDocument(const std::string& name);
};
TDocumentStore& InstallationDocumentStore();

// Reads the envelope and message part of queue file name, writes the document file (kept when
// one of that name exists already: it can only be this message, archived before a crash)
// and answers the row to add. The row is made from the message's first 2 MB (the table takes
// its text whole, and a server must take large mail in bounded memory); a longer message is
// logged as cut. The file is durable once the caller flushes it and the document folder
// (SyncFilesAndFolder), which must come before the row is added. Raises on failure.
TDocumentRow PrepareArchive(const TMailFolders& folders, const std::string& name);
// PrepareArchive, the folder flush and the row. Raises on failure.
void ArchiveQueueFile(const TMailFolders& folders, const std::string& name, TDocumentStore& store);

}  // namespace tovenmarsh::mail
