// Table resources: numbering, reset, transaction helpers and the cascade step.
#include "resources/database_resource.h"

#include <atomic>
#include <exception>
#include <string>

#include "core/log.h"
#include "platform/format.h"

namespace tovenmarsh::resources {

int NextResourceNumber() {
  // A function-local atomic, so numbers are unique across threads and start at 1.
  static std::atomic<int> counter{0};
  return ++counter;
}

TDatabaseResource::TDatabaseResource(const TAppTableDef& table, const TTableOpener& opener,
                                     TResourcePool* pool)
    : definition_(table), pool_(pool), number_(NextResourceNumber()) {
  // The opener receives the resource number; a null table throws, so a constructed resource always
  // has a table.
  table_ = opener(table, number_);
  if (!table_) {
    throw EVDatabase(platform::Format("Table %.*s could not be opened",
                                      static_cast<int>(table.fileName.size()),
                                      table.fileName.data()));
  }
}

TDatabaseResource::~TDatabaseResource() = default;

std::string TDatabaseResource::SessionName() const {
  return "RunTimeSession" + std::to_string(number_);
}

std::string TDatabaseResource::DatabaseName() const {
  return "RunTimeDatabase" + std::to_string(number_);
}

// Restores a borrowed table for the next borrower: the pending change is cancelled before the
// transaction is rolled back, then range and index are cleared and the data refreshed.
void TDatabaseResource::Reset() {
  TTableAccess& table = Table();
  // The previous borrower failed half-way: its work must not be posted or committed by the
  // next one.
  if (table.State() != TTableState::Browse) {
    core::LogErrorText(platform::Format("Pending change on %s cancelled by reset of %s",
                                        table.TableName().c_str(), SessionName().c_str()));
    table.Cancel();
  }
  if (table.InTransaction()) {
    core::LogErrorText(platform::Format("Open transaction on %s rolled back by reset of %s",
                                        table.TableName().c_str(), SessionName().c_str()));
    table.Rollback();
  }
  table.CancelRange();
  table.SetIndex("");
  table.Refresh();
}

void TDatabaseResource::BeginWork() {
  // An already open transaction is committed, not rolled back, before the new one starts, so its
  // work is kept.
  if (table_->InTransaction()) table_->Commit();
  table_->StartTransaction();
}

void TDatabaseResource::CommitWork() {
  if (table_->InTransaction()) table_->Commit();
}

void TDatabaseResource::RollbackWork() {
  // A pending insert or edit is cancelled first, then the transaction is rolled back.
  if (table_->State() != TTableState::Browse) table_->Cancel();
  if (table_->InTransaction()) table_->Rollback();
}

TResourceWork::TResourceWork(TDatabaseResource& resource) : resource_(resource) {
  // A failed begin is rolled back here because the destructor does not run when the constructor
  // throws.
  try {
    resource_.BeginWork();
  } catch (...) {
    RollbackQuietly();
    throw;
  }
}

TResourceWork::~TResourceWork() {
  // Destruction without Commit, e.g. during an exception, rolls the work back.
  if (!done_) RollbackQuietly();
}

void TResourceWork::Commit() {
  resource_.CommitWork();
  // done_ is set only after CommitWork returns, so a throwing commit is still rolled back by the
  // destructor.
  done_ = true;
}

// Called from the destructor, so failures are logged and never thrown.
void TResourceWork::RollbackQuietly() noexcept {
  try {
    resource_.RollbackWork();
  } catch (const std::exception& e) {
    core::LogErrorText(std::string("Rollback of ") + resource_.SessionName() + " failed: " + e.what());
  } catch (...) {
    core::LogErrorText("Rollback of " + resource_.SessionName() + " failed");
  }
}

void TDatabaseResource::Insert() { table_->Insert(); }

void TDatabaseResource::Edit() { table_->Edit(); }

void TDatabaseResource::Post() { table_->Post(); }

void TDatabaseResource::Delete() { table_->Delete(); }

void TDatabaseResource::CascadeDelete(int childPool, const std::string& childIndex,
                                      const TKeyValues& key) {
  // Without a pool no child lease can be borrowed.
  if (pool_ == nullptr) throw EVDatabase("No pool to delete child rows through");
  TResourceLease<> child(*pool_, childPool);
  // Declared after the lease, so on an exception the work is rolled back before the lease is
  // released.
  TResourceWork work(*child);
  TTableAccess& rows = child->Table();
  rows.SetIndex(childIndex);
  rows.SetRange(key);
  rows.First();
  while (!rows.Eof()) child->Delete();
  work.Commit();
}

}  // namespace tovenmarsh::resources
