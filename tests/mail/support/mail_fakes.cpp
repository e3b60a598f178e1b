/*
 * Test doubles for the mail code. A directory fake answers alias, list, company, account and
 * mailbox queries from plain vectors and maps under one mutex. Helpers read and write whole files
 * and list folders. A fixture opens a log in a temp folder, starts sockets and lays out mail
 * folders there. Its Environment() and QueueEnvironment() give the server and queue a fixed clock,
 * the host mx.test, a directory opener that builds a TFakeDirectory from the fixture's data and
 * counts each opening, and a queue waker that counts wakes.
 */
#include "support/mail_fakes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "core/manager_thread.h"
#include "core/sockets.h"
#include "platform/date_time.h"

namespace tovenmarsh::mail::testing {

namespace {

// Bytes go through unsigned char so that bytes above 127 do not reach tolower as negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Domains are stored lower-cased, so FindAlias matches LOCAL.TEST and local.test alike.
void TFakeDirectoryData::AddDomain(const std::string& domain, int companyNo) { domains[Lower(domain)] = companyNo; }

// The company name is derived from its number, for example "company1".
void TFakeDirectoryData::AddCompany(int no, bool postmaster, bool bounce) {
  resources::TCompanyRec company;
  company.no = no;
  company.name = "company" + std::to_string(no);
  company.postmaster = postmaster;
  company.bounce = bounce;
  companies.push_back(company);
}

// A mailing list alias is marked both expandable and a list. Every alias starts out active.
void TFakeDirectoryData::AddAlias(const std::string& name, int companyNo, const std::string& domain, int accountNo,
                                  const std::string& description, bool maillist) {
  resources::TAliasRec alias;
  alias.name = name;
  alias.companyno = companyNo;
  alias.domain = domain;
  alias.accountno = accountNo;
  alias.description = description;
  alias.active = true;
  alias.expandable = maillist;
  alias.maillist = maillist;
  aliases.push_back(alias);
}

void TFakeDirectoryData::AddListMember(int companyNo, const std::string& list, const std::string& user,
                                       const std::string& domain, const std::string& fullname) {
  resources::TMaillistRec member;
  member.forwardusr = user;
  member.forwarddomain = domain;
  member.fullname = fullname;
  // List members are keyed by company number and lower-cased list name, for example "1/team",
  // which is the key GetListMembers builds from an alias.
  lists[std::to_string(companyNo) + "/" + Lower(list)].push_back(member);
}

void TFakeDirectoryData::AddAccount(int no, const std::string& name, const std::string& pass) {
  resources::TAccountRec account;
  account.no = no;
  account.name = name;
  account.pass = pass;
  account.active = true;
  accounts.push_back(account);
}

// Returns 1 on a single match and copies the whole stored alias into rec. Returns 0 when the
// domain or name is unknown, and -1 when more than one alias matches. A domain sets the company to
// search. With no domain and company 0, all companies are searched: "dup" then matches twice and
// gives -1.
int TFakeDirectory::FindAlias(resources::TAliasRec& rec) {
  std::lock_guard<std::mutex> guard(data_.lock);
  if (!rec.domain.empty()) {
    const auto domain = data_.domains.find(Lower(rec.domain));
    if (domain == data_.domains.end()) return 0;
    rec.companyno = domain->second;
  }
  std::vector<const resources::TAliasRec*> found;
  for (const resources::TAliasRec& alias : data_.aliases) {
    if (Lower(alias.name) != Lower(rec.name)) continue;
    if (rec.companyno != 0 && alias.companyno != rec.companyno) continue;
    found.push_back(&alias);
  }
  // Ambiguity is checked before emptiness and before rec is overwritten, so on -1 rec keeps the
  // caller's values.
  if (found.size() > 1) return -1;
  if (found.empty()) return 0;
  rec = *found.front();
  return 1;
}

// Appends to the caller's list without clearing it. The return value counts only this list's
// members.
int TFakeDirectory::GetListMembers(const resources::TAliasRec& rec, resources::TMaillistRecs& list) {
  std::lock_guard<std::mutex> guard(data_.lock);
  const auto members = data_.lists.find(std::to_string(rec.companyno) + "/" + Lower(rec.name));
  if (members == data_.lists.end()) return 0;
  list.insert(list.end(), members->second.begin(), members->second.end());
  return static_cast<int>(members->second.size());
}

bool TFakeDirectory::GetCompany(resources::TCompanyRec& rec) {
  std::lock_guard<std::mutex> guard(data_.lock);
  for (const resources::TCompanyRec& company : data_.companies) {
    if (company.no == rec.no) {
      rec = company;
      return true;
    }
  }
  return false;
}

// With account number 0, the number is read from the first run of digits in the name: "joe1" gives
// 1 and "pm2" gives 2, while a name with no digit finds nothing.
bool TFakeDirectory::GetAccount(resources::TAccountRec& rec) {
  std::lock_guard<std::mutex> guard(data_.lock);
  int no = rec.no;
  if (no == 0) {
    const size_t digit = rec.name.find_first_of("0123456789");
    if (digit == std::string::npos) return false;
    const size_t end = rec.name.find_first_not_of("0123456789", digit);
    no = std::stoi(rec.name.substr(digit, end == std::string::npos ? std::string::npos : end - digit));
  }
  for (const resources::TAccountRec& account : data_.accounts) {
    if (account.no == no) {
      const std::string name = rec.name;
      rec = account;
      // The stored account is copied, but the caller's name is kept in place of the stored one.
      rec.name = name;
      return true;
    }
  }
  return false;
}

// Appends the account's rows and returns the sum of their sizes. While failMailbox is set, this
// and the other mailbox calls throw.
int TFakeDirectory::ListMessages(int accountNo, resources::TMailDropRecs& list) {
  std::lock_guard<std::mutex> guard(data_.lock);
  if (data_.failMailbox) throw std::runtime_error("mailbox table failed");
  int total = 0;
  for (const TFakeMailboxRow& row : data_.mailbox) {
    if (row.accountNo != accountNo) continue;
    resources::TMailDropRec rec;
    rec.id = row.id;
    rec.size = row.size;
    rec.hash = row.hash;
    list.push_back(rec);
    total += row.size;
  }
  return total;
}

// Each record marked deleted removes every row with its id. Records not marked are passed over.
bool TFakeDirectory::DeleteMarked(const resources::TMailDropRecs& list) {
  std::lock_guard<std::mutex> guard(data_.lock);
  if (data_.failMailbox) throw std::runtime_error("mailbox table failed");
  for (const resources::TMailDropRec& rec : list) {
    if (!rec.deleted) continue;
    data_.mailbox.erase(std::remove_if(data_.mailbox.begin(), data_.mailbox.end(),
                                       [&](const TFakeMailboxRow& row) { return row.id == rec.id; }),
                        data_.mailbox.end());
  }
  return true;
}

int TFakeDirectory::AddMessage(int accountNo, const resources::TMailDropRec& rec) {
  std::lock_guard<std::mutex> guard(data_.lock);
  if (data_.failMailbox) throw std::runtime_error("mailbox table failed");
  data_.mailbox.push_back(TFakeMailboxRow{rec.id, accountNo, rec.size, rec.hash});
  return 1;
}

bool TFakeDirectory::HasMessage(const std::string& id) {
  std::lock_guard<std::mutex> guard(data_.lock);
  if (data_.failMailbox) throw std::runtime_error("mailbox table failed");
  for (const TFakeMailboxRow& row : data_.mailbox) {
    if (row.id == id) return true;
  }
  return false;
}

// The error_code overload makes a missing folder yield an empty list instead of throwing. Sorting
// makes index 0 the same on every run.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // Truncation ensures no old bytes remain past the new content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The log goes into the per-test temp folder so tests can read it back as mail.log, and the mail
// folders are laid out below root there.
void MailFixture::SetUp() {
  ASSERT_TRUE(core::OpenLog(temp.Path() + "mail.log"));
  core::StartSockets();
  folders = MailFoldersBelow(temp.Path() + "root");
}

// Undoes SetUp in reverse order.
void MailFixture::TearDown() {
  core::StopSockets();
  core::CloseLog();
}

void MailFixture::AddLocalJoe() {
  directory.AddCompany(1, false, true);
  directory.AddDomain("local.test", 1);
  directory.AddAlias("joe", 1, "local.test", 1);
  directory.AddAccount(1, "joe", "Secret");
}

void MailFixture::AddJoeAndPostmaster() {
  directory.AddCompany(1, true, true);
  directory.AddDomain("local.test", 1);
  // The account names carry their numbers, so a lookup by name alone finds them through the digit
  // rule in GetAccount.
  directory.AddAccount(1, "joe1", "secret");
  directory.AddAccount(2, "pm2", "secret");
  directory.AddAlias("joe", 1, "local.test", 1, "Joe");
  directory.AddAlias("postmaster", 1, "local.test", 2, "Postmaster");
}

TQueueEnvironment MailFixture::QueueEnvironment(const TMailFolders& where, TDocumentStore& documents,
                                                TRelayList& relay) {
  const TMailEnvironment mail = Environment();
  TQueueEnvironment environment;
  environment.folders = where;
  environment.hostName = mail.hostName;
  // A fixed time, so stamps written by the queue are the same on every run.
  environment.now = [] { return platform::EncodeDate(2026, 12, 9) + 0.5; };
  environment.openDirectory = mail.openDirectory;
  environment.documents = &documents;
  environment.relayList = &relay;
  return environment;
}

// Counts stored mailbox rows per account number.
std::map<int, int> MailFixture::Deliveries() const {
  std::map<int, int> count;
  for (const TFakeMailboxRow& row : directory.mailbox) ++count[row.accountNo];
  return count;
}

TMailEnvironment MailFixture::Environment() {
  TMailEnvironment environment;
  environment.folders = folders;
  environment.hostName = "mx.test";
  environment.productName = "tovenmarsh";
  environment.now = [] { return platform::EncodeDate(2026, 12, 9) + 0.5; };
  // Each call makes a new fake directory and counts it in opened, so tests can see how often the
  // directory was opened.
  environment.openDirectory = [this] {
    ++directory.opened;
    return std::unique_ptr<TMailDirectory>(std::make_unique<TFakeDirectory>(directory));
  };
  environment.wakeQueue = [this] { ++wakes; };
  // Copied now: later changes to limits do not reach an environment already made.
  environment.limits = limits;
  return environment;
}

}  // namespace tovenmarsh::mail::testing
