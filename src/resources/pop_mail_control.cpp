// External accounts and their fetched UIDLs over borrowed extaccount and extmailbox resources.
#include "resources/pop_mail_control.h"

#include "resources/database_resource.h"

namespace tovenmarsh::resources {

TPOPMailControl::TPOPMailControl() : TPOPMailControl(DatabasePool()) {}

// The lease holds the extaccount resource for the control's lifetime.
TPOPMailControl::TPOPMailControl(TResourcePool& pool) : extAccount_(pool, piExtAccount) {}

// Calls no Reset, so only the range is lifted: rows come in the order of whatever index is
// current, and count equals the number of records appended.
int TPOPMailControl::ListAccounts(TExtAccRecs& list) {
  TDatabaseResource& resource = *extAccount_;
  TTableAccess& rows = resource.Table();
  rows.CancelRange();
  rows.First();
  // An empty table answers 0 and starts no unit of work.
  if (rows.Eof()) return 0;
  int count = 0;
  TResourceWork work(resource);
  for (rows.First(); !rows.Eof(); rows.Next()) {
    TExtAccRec rec;
    rec.mailserver = rows.GetString(extaccount::mailserver);
    rec.mailusr = rows.GetString(extaccount::mailusr);
    rec.mailpass = rows.GetString(extaccount::mailpass);
    rec.accountno = rows.GetInt(extaccount::accountno);
    rec.leavecopy = rows.GetBool(extaccount::leavecopy);
    rec.remafter = rows.GetInt(extaccount::remafter);
    rec.interval = rows.GetInt(extaccount::interval);
    rec.tag = rows.GetString(extaccount::tag);
    rec.active = rows.GetBool(extaccount::active);
    rec.mailboxid = rows.GetString(extaccount::mailboxid);
    list.push_back(std::move(rec));
    ++count;
  }
  work.Commit();
  return count;
}

TPOPMailBoxControl::TPOPMailBoxControl() : TPOPMailBoxControl(DatabasePool()) {}

TPOPMailBoxControl::TPOPMailBoxControl(TResourcePool& pool) : extMailbox_(pool, piExtMailbox) {}

// No Reset or SetIndex happens here, so the range applies to the leading field of whichever index
// is current. Each record's id is mailboxId as given, not read from the row.
int TPOPMailBoxControl::ListUIDLs(const std::string& mailboxId, TExtMailDropRecs& list) {
  TDatabaseResource& resource = *extMailbox_;
  TTableAccess& rows = resource.Table();
  rows.SetRange({mailboxId});
  rows.First();
  if (rows.Eof()) return 0;
  int count = 0;
  // The reads run inside a unit of work; an exception while reading rolls it back as the scope is
  // left.
  TResourceWork work(resource);
  for (rows.First(); !rows.Eof(); rows.Next()) {
    TExtMailDropRec rec;
    rec.id = mailboxId;
    rec.uidl = rows.GetString(extmailbox::uidl);
    rec.created = rows.GetDate(extmailbox::created);
    list.push_back(std::move(rec));
    ++count;
  }
  work.Commit();
  return count;
}

bool TPOPMailBoxControl::ReplaceUIDLs(const std::string& mailboxId, const TExtMailDropRecs& list) {
  TDatabaseResource& resource = *extMailbox_;
  TTableAccess& rows = resource.Table();
  // One transaction for the removal and the new rows: a failure in between must not lose the
  // history, or every message left on the server would be fetched again.
  TResourceWork work(resource);
  rows.SetRange({mailboxId});
  // Delete makes the following row current, so deleting at the cursor until Eof empties the range.
  rows.First();
  while (!rows.Eof()) resource.Delete();
  int no = 0;
  for (const TExtMailDropRec& item : list) {
    resource.Insert();
    rows.SetField(extmailbox::id, mailboxId);
    // Rows are numbered from 0 in list order, so a list of three gets 0, 1 and 2.
    rows.SetField(extmailbox::no, no++);
    rows.SetField(extmailbox::uidl, item.uidl);
    rows.SetField(extmailbox::created, item.created);
    resource.Post();
  }
  // Only this commit makes both the removal and the new rows final.
  work.Commit();
  return true;
}

}  // namespace tovenmarsh::resources
