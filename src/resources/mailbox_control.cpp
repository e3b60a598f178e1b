// Mailbox rows over a borrowed mailbox resource.
#include "resources/mailbox_control.h"

#include "core/log.h"
#include "platform/format.h"
#include "resources/database_resource.h"

namespace tovenmarsh::resources {

TMailBoxControl::TMailBoxControl() : TMailBoxControl(DatabasePool()) {}

// The lease borrows the mailbox resource for the control's whole lifetime and raises EVDatabase
// when the pool is shut.
TMailBoxControl::TMailBoxControl(TResourcePool& pool) : mailbox_(pool, piMailbox) {}

// Keeps the rows of accountNo in order, stamps each one through Edit and Post inside one unit of
// work, and answers the sum of their sizes, e.g. rows of 100 and 250 give 350; an empty range
// answers 0, starts no work and leaves list alone.
int TMailBoxControl::ListMessages(int accountNo, TMailDropRecs& list) {
  TDatabaseResource& resource = *mailbox_;
  TTableAccess& rows = resource.Table();
  resource.Reset();
  rows.SetIndex("accountno");
  rows.SetRange({accountNo});
  rows.First();
  if (rows.Eof()) return 0;
  int total = 0;
  TResourceWork work(resource);
  for (rows.First(); !rows.Eof(); rows.Next()) {
    TMailDropRec rec;
    rec.id = rows.GetString(mailbox::id);
    rec.size = rows.GetInt(mailbox::size);
    rec.hash = rows.GetInt(mailbox::hash);
    resource.Edit();  // stamps lastretr
    resource.Post();
    total += rec.size;
    list.push_back(std::move(rec));
  }
  work.Commit();
  return total;
}

// All the deletions of the list share one unit of work: an exception rolls them all back and
// travels out, and otherwise the answer is always true.
bool TMailBoxControl::DeleteMarked(const TMailDropRecs& list) {
  TDatabaseResource& resource = *mailbox_;
  TTableAccess& rows = resource.Table();
  resource.Reset();
  TResourceWork work(resource);
  for (const TMailDropRec& rec : list) {
    // Reset made the primary index current with no range, so FindKey looks up the message id on
    // the whole table; Delete goes through the resource's table rules.
    if (rec.deleted && rows.FindKey({rec.id})) resource.Delete();
  }
  work.Commit();
  return true;
}

bool TMailBoxControl::HasMessage(const std::string& id) {
  TDatabaseResource& resource = *mailbox_;
  resource.Reset();
  return resource.Table().FindKey({id});
}

// A failure in Reset or BeginWork is only logged and not raised; the insert is tried all the same.
// A failure from Insert to CommitWork rolls back and is raised again, and otherwise the answer is
// always 1.
int TMailBoxControl::AddMessage(int accountNo, const TMailDropRec& rec) {
  TDatabaseResource& resource = *mailbox_;
  TTableAccess& rows = resource.Table();
  try {
    resource.Reset();
    resource.BeginWork();
  } catch (const std::exception&) {
    core::LogMessage(platform::Format("Failed to write to mailbox on account[%d] and mailid[%s]",
                                      accountNo, rec.id.c_str()));
  }
  try {
    resource.Insert();
    rows.SetField(mailbox::id, rec.id);
    rows.SetField(mailbox::accountno, accountNo);
    rows.SetField(mailbox::size, rec.size);
    rows.SetField(mailbox::hash, rec.hash);
    resource.Post();
    resource.CommitWork();
  } catch (...) {
    resource.RollbackWork();
    throw;
  }
  return 1;
}

}  // namespace tovenmarsh::resources
