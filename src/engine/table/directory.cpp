// Database directories: the shared tables of one place, their creation, opening, closing,
// renaming and deletion, and transactions over all open tables.
#include "engine/table/directory.h"

#include <algorithm>
#include <cstdlib>

#include "engine/base/engine_error.h"
#include "engine/base/engine_strings.h"
#include "engine/io/file_list.h"
#include "engine/table/parked_tables.h"
#include "platform/file_system.h"

namespace tovenmarsh::engine {

namespace {

// Strips only leading and trailing spaces, so a name of spaces alone becomes empty; for example "
// Orders  " becomes "Orders".
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The stored form of a table name, trimmed and with ".DAT" forced on; new entries and lookups both
// use it, so they compare alike.
std::string TableName(const std::string& name) { return ForceFileExt(Trimmed(name), ".DAT"); }

}  // namespace

TDataDirectory::TDataDirectory(TDataSession* session, const TSessionSettings* settings, std::string name,
                               std::string path, std::string universalPath)
    : session_(session),
      settings_(settings),
      name_(std::move(name)),
      path_(std::move(path)),
      universalPath_(std::move(universalPath)) {}

// This directory's parked tables are closed before the list lock is taken, because their entries
// point back at this directory.
TDataDirectory::~TDataDirectory() {
  ReleaseParkedTables(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& t : tables_) {
    try {
      if (t->InTransactionNow()) t->Rollback();
    } catch (...) {
      // The directory goes away whatever its tables answer.
    }
  }
  tables_.clear();
}

// Matches the kind as well as the name, so a disk table and a memory table of the same name are
// separate entries. Callers hold mutex_.
TDataTable* TDataDirectory::Find(const std::string& name, bool memory) {
  const std::string wanted = TableName(name);
  for (auto& t : tables_)
    if (t->Memory() == memory && SameEngineName(t->Name(), wanted)) return t.get();
  return nullptr;
}

// Erasing the unique_ptr destroys the table, so the caller's pointer is dead afterwards. A table
// that is not listed is ignored.
void TDataDirectory::FreeTable(TDataTable* table) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [table](const std::unique_ptr<TDataTable>& t) { return t.get() == table; });
  if (it != tables_.end()) tables_.erase(it);
}

size_t TDataDirectory::TableCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tables_.size();
}

int TDataDirectory::CreateTable(const std::string& name, bool memory, bool temporary,
                                const TTableDefinition& definition, TDataTable** table) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A name whose base name is only spaces is refused before any entry is made.
  if (Trimmed(ExtractFileBaseName(Trimmed(name))).empty()) return -kErrInvalidPath;
  TDataTable* t = Find(name, memory);
  // An entry that is listed but unreferenced and has its files closed is reused rather than
  // duplicated.
  if (t && (t->References > 0 || t->IsOpen())) return -kErrAccessDenied;
  if (!t) {
    tables_.push_back(std::make_unique<TDataTable>(path_, settings_, TableName(name), memory));
    t = tables_.back().get();
  }
  t->Exclusive = true;
  t->Temporary = temporary;
  try {
    t->CreateFiles(definition);
  } catch (...) {
    // The entry is removed on failure whether it was new or reused, and the error propagates.
    FreeTable(t);
    throw;
  }
  if (table) *table = t;
  return 0;
}

int TDataDirectory::OpenTable(const std::string& name, TDataTable** table, const TOpenOptions& options,
                              bool* firstOpen) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (firstOpen) *firstOpen = false;
  TDataTable* t = Find(name, options.Memory);
  // Sharing an already referenced table only bumps References. The options of this later open,
  // apart from the exclusive check, are ignored.
  if (t && t->References > 0) {
    if ((t->Exclusive || options.Exclusive) && !options.ShareExclusive) return -kErrAccessDenied;
    ++t->References;
    *table = t;
    return 0;
  }
  // Both flags are read before a new entry is added. A listed but unreferenced table can still
  // have open files, for example one kept by a transaction, and then firstOpen stays false.
  const bool listed = t != nullptr;
  const bool wasOpen = t && t->IsOpen();
  if (!t) {
    tables_.push_back(std::make_unique<TDataTable>(path_, settings_, TableName(name), options.Memory));
    t = tables_.back().get();
  }
  // Options apply only while the files are closed, so an open but unreferenced table keeps the
  // mode it was opened with.
  if (!t->IsOpen()) {
    t->Exclusive = options.Exclusive;
    t->ReadOnly = options.ReadOnly;
    t->Temporary = options.Temporary;
    t->Sequential = options.Sequential;
  }
  try {
    t->Open();
    // A table opened during a directory transaction joins that transaction.
    if (inTransaction_) t->StartTransaction();
  } catch (...) {
    // Only an entry added by this call is dropped; a listed one may still belong to a transaction.
    if (!listed) FreeTable(t);
    throw;
  }
  if (firstOpen) *firstOpen = !wasOpen;
  *table = t;
  return 0;
}

int TDataDirectory::CloseTable(TDataTable* table, bool write, bool stepBack) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [table](const std::unique_ptr<TDataTable>& t) { return t.get() == table; });
  if (it == tables_.end()) return -kErrInvalidPath;
  // The first argument is !write. Stepping back only happens outside a transaction, because tables
  // in a transaction must stay listed for Commit or Rollback to reach them.
  table->Close(!write, stepBack && !inTransaction_);
  if (table->SteppedBack()) {
    // Ownership moves to the parked list, and this directory keeps no pointer to the table.
    std::unique_ptr<TDataTable> parked = std::move(*it);
    tables_.erase(it);
    ParkTable(this, std::move(parked));
    return 0;
  }
  // A table still referenced or still in its own transaction stays listed; Commit or Rollback
  // frees it later.
  if (table->References == 0 && !table->InTransactionNow()) FreeTable(table);
  return 0;
}

bool TDataDirectory::TakeBack(const std::string& name, const TOpenOptions& options, TDataTable** table) {
  // Only plain shared disk opens can take a parked table back.
  if (options.Memory || options.Exclusive || options.ShareExclusive || options.Temporary) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Find(name, false) != nullptr) return false;
  // The predicate runs under the parked list's lock while mutex_ is held, keeping the order of
  // directory lock before list lock.
  std::unique_ptr<TDataTable> parked = TakeParkedTable(this, TableName(name), [&](TDataTable& t) {
    return t.ReadOnly == options.ReadOnly && t.Sequential == options.Sequential && t.ComeBack();
  });
  if (!parked) return false;
  TDataTable* t = parked.get();
  tables_.push_back(std::move(parked));
  // A taken-back table joins the running transaction; if it cannot, it is closed and unlisted
  // before the error propagates.
  if (inTransaction_) {
    try {
      t->StartTransaction();
    } catch (...) {
      try {
        t->Close();
      } catch (...) {
        // The transaction's failure is the one to report.
      }
      FreeTable(t);
      throw;
    }
  }
  *table = t;
  return true;
}

int TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool backup, bool memory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (TDataTable* t = Find(name, memory)) {
    if (t->References > 0 || t->IsOpen()) return -kErrAccessDenied;
    t->RenameFiles(newName, backup);
    FreeTable(t);
    return 0;
  }
  // An unlisted table gets a short-lived object, used only to act on its files and destroyed at
  // the end of scope.
  TDataTable temporary(path_, settings_, TableName(name), memory);
  temporary.RenameFiles(newName, backup);
  return 0;
}

int TDataDirectory::DeleteTable(const std::string& name, bool memory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (TDataTable* t = Find(name, memory)) {
    if (t->References > 0 || t->IsOpen()) return -kErrAccessDenied;
    t->DeleteFiles();
    FreeTable(t);
    return 0;
  }
  TDataTable temporary(path_, settings_, TableName(name), memory);
  temporary.DeleteFiles();
  return 0;
}

bool TDataDirectory::TableExists(const std::string& name, bool memory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Find(name, memory)) return true;
  // Memory tables are looked up by bare name, disk tables under the universal path.
  const std::string file = memory ? TableName(name) : universalPath_ + TableName(name);
  return EngineFileExists(file, memory);
}

std::string TDataDirectory::UniqueTableName(bool memory) {
  // The stem is at most the first five digits of the absolute thread id, and n counts up from 0.
  // For example, id 1234567 gives stem "12345", which tries "123450.DAT", then "123451.DAT", and
  // so on.
  const long id = std::labs(platform::CurrentThreadSystemId());
  const std::string stem = std::to_string(id).substr(0, 5);
  for (unsigned n = 0;; ++n) {
    const std::string candidate = stem + std::to_string(n) + ".DAT";
    if (!TableExists(candidate, memory)) return candidate;
  }
}

void TDataDirectory::StartTransaction() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A second start while a transaction runs does nothing.
  if (inTransaction_) return;
  for (auto& t : tables_) {
    try {
      t->StartTransaction();
    } catch (...) {
      // Every table leaves the transaction again, and the caller hears why it failed.
      for (auto& u : tables_) {
        try {
          u->Rollback();
        } catch (...) {
          // The first failure is the one the caller hears; every table still gets its rollback.
        }
      }
      throw;
    }
  }
  // Set only once every table has started its transaction.
  inTransaction_ = true;
}

void TDataDirectory::Rollback() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Walks backwards because FreeTable erases the current element, and the indices below it stay
  // valid.
  for (size_t i = tables_.size(); i > 0; --i) {
    TDataTable* t = tables_[i - 1].get();
    t->Rollback();
    // Unreferenced tables were kept only for the transaction, so they are closed without writing,
    // as CloseTable does for write = false, and then freed.
    if (t->References == 0) {
      t->Close(true);
      FreeTable(t);
    }
  }
  inTransaction_ = false;
}

void TDataDirectory::Commit(bool end) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  inTransaction_ = false;
  // Walks backwards for the same reason as Rollback, since FreeTable erases while iterating.
  for (size_t i = tables_.size(); i > 0; --i) {
    TDataTable* t = tables_[i - 1].get();
    try {
      t->Commit(end);
    } catch (...) {
      // The directory has left its transaction, so nobody would end the tables' transactions
      // (and free their write bytes): the tables not yet committed roll back, and the caller
      // hears why the commit failed.
      for (auto& u : tables_) {
        try {
          u->Rollback();
        } catch (...) {
          // The first failure is the one the caller hears; every table still gets its rollback.
        }
      }
      throw;
    }
    // Commit(false) can leave a table still in its transaction, and such a table stays listed.
    if (t->References == 0 && !t->InTransactionNow()) {
      t->Close(false);
      FreeTable(t);
    }
  }
}

}  // namespace tovenmarsh::engine
