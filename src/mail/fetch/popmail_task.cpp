// POP3 collection from external mailboxes: the collection task and its daemon.
#include "mail/fetch/popmail_task.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>

#include "core/log.h"
#include "core/str_utils.h"
#include "core/worker_threads.h"
#include "mail/message/line_ends.h"
#include "mail/message/mail_message.h"
#include "mail/message/mime_codecs.h"
#include "mail/store/queue_file.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "resources/pop_mail_control.h"
#include "resources/table_defs.h"

namespace tovenmarsh::mail {

namespace {

// Collects mail from external POP3 mailboxes into the local queue. The daemon reloads the account
// list from the store each round and starts a collection task when an account is due. The task
// takes due accounts one at a time and, for each, logs in, lists messages by UIDL or LIST, fetches
// them with RETR into the queue, deletes them per the leave-copy rules and saves the ids it must
// remember. All server traffic goes through Single and Multi over the shared client_ connection
// and lines_ reader. Close sends QUIT only while connected, and that QUIT is what makes the server
// carry out the session's DELE commands.
class TInstallationCollectionStore : public TCollectionStore {
 public:
  int ListAccounts(resources::TExtAccRecs& list) override {
    resources::TPOPMailControl control;
    return control.ListAccounts(list);
  }
  int ListUIDLs(const std::string& mailboxId, resources::TExtMailDropRecs& list) override {
    resources::TPOPMailBoxControl control;
    return control.ListUIDLs(mailboxId, list);
  }
  bool ReplaceUIDLs(const std::string& mailboxId, const resources::TExtMailDropRecs& list) override {
    resources::TPOPMailBoxControl control;
    return control.ReplaceUIDLs(mailboxId, list);
  }
};

// A message number must be 1 to 9 digits and not all zeros: "12" passes, while "000" and the
// 10-digit "1234567890" fail.
bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return text.find_first_not_of('0') != std::string::npos;
}

// Rejects control bytes, the space and DEL (0x00–0x20 and 0x7f); bytes above 0x7f pass.
bool IsPrintable(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7f) return false;
  }
  return true;
}

// A size the server announces: decimal digits, saturating instead of wrapping; 0 when it is
// no number.
unsigned long long AnnouncedSize(const std::string& text) {
  if (text.empty()) return 0;
  unsigned long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    // Once value is above (ULLONG_MAX - 9) / 10, the next digit could overflow, so value becomes
    // ULLONG_MAX and stays there for every later digit.
    value = value > (ULLONG_MAX - 9) / 10 ? ULLONG_MAX : value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Lets a test fix the clock through environment.now; otherwise the platform clock is used.
platform::TDateTime Now(const TPOPMailEnvironment& environment) {
  return environment.now ? environment.now() : platform::Now();
}

}  // namespace

std::unique_ptr<TCollectionStore> OpenInstallationCollectionStore() {
  return std::make_unique<TInstallationCollectionStore>();
}

// A uidl longer than the column keeps column - 9 characters, then "~" and 8 hex digits of its
// CRC32, which is exactly column characters. For a 64-character column, a 100-character uidl
// becomes 55 + 1 + 8 = 64 characters.
std::string StoredUidl(const std::string& uidl) {
  const resources::TAppTableDef* table = resources::TableDefForPool(resources::piExtMailbox);
  const auto column = static_cast<size_t>(table->fields[resources::extmailbox::uidl].size);
  if (uidl.size() <= column) return uidl;
  platform::TStringStream whole(uidl);
  const auto crc = static_cast<uint32_t>(StreamCRC32(whole));
  return uidl.substr(0, column - 9) + "~" + platform::Format("%08X", crc);
}

std::vector<TCollectItem> ParseListing(const std::vector<std::string>& lines, bool uidl, const std::string& mailboxId,
                                       platform::TDateTime now) {
  std::vector<TCollectItem> items;
  for (const std::string& line : lines) {
    // Lines past kMaxListedMessages are ignored, so a huge listing gives a bounded item list.
    if (items.size() >= kMaxListedMessages) break;
    const std::string number = core::GetField(line, 1, " ");
    if (!IsDecimal(number)) continue;
    TCollectItem item;
    item.rec.id = mailboxId;
    item.rec.msgno = number;
    item.rec.created = now;
    if (uidl) {
      const std::string uidl = core::GetField(line, 2, " ");
      if (uidl.empty() || uidl.size() > kMaxUidlLength || !IsPrintable(uidl)) continue;
      item.rec.uidl = StoredUidl(uidl);
    }
    item.fetch = true;
    // In LIST mode each message is deleted after its fetch; in UIDL mode CollectAccount sets
    // remove again per item.
    item.remove = !uidl;
    items.push_back(std::move(item));
  }
  return items;
}

// ---- TPOPMailTask ----

TPOPMailTask::TPOPMailTask(TPOPMailEnvironment environment)
    : TClientTask(core::ckPOPMail, environment.timeouts, environment.runningTasks, environment.wakeQueue),
      environment_(std::move(environment)) {}

TPOPMailTask::~TPOPMailTask() { Close(); }

// The QUIT reply is ignored; the connection is dropped either way.
void TPOPMailTask::Close() {
  if (client_.Connected()) {
    std::string reply;
    Single("QUIT", reply);
  }
  DropConnection();
}

// Success means the reply begins with '+'. On failure, a non-empty reply is a server refusal
// (-ERR) and an empty one is a lost or silent connection, and callers tell these apart.
bool TPOPMailTask::Single(const std::string& command, std::string& reply) {
  reply.clear();
  if (!SendLine(command)) return false;
  if (!lines_.ReadLine(reply) || reply.empty()) return false;
  return reply[0] == '+';
}

bool TPOPMailTask::Multi(const std::string& command, std::vector<std::string>& lines) {
  lines.clear();
  std::string reply;
  if (!Single(command, reply)) return false;
  std::string body;
  bool overflow = false;
  // A listing longer than kMaxListingBytes fails as a whole rather than being cut short.
  if (!lines_.ReadDotBody(body, kMaxListingBytes, overflow) || overflow) return false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line == ".") break;
    // Undoes dot-stuffing: "..foo" becomes ".foo".
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    lines.push_back(std::move(line));
  }
  return true;
}

TPOPMailTask::TFetch TPOPMailTask::Fetch(const resources::TExtAccRec& account, const std::string& number) {
  std::string reply;
  // LIST n is sent first only to learn the size: its "+OK n size" reply gives the size as field 3.
  // A refusal passes the message over, while no reply fails the whole run.
  if (!Single("LIST " + number, reply)) return reply.empty() ? TFetch::Failed : TFetch::Passed;
  // The size a server announces only hints; it never reserves more than a bounded amount.
  const unsigned long long announced = AnnouncedSize(core::GetField(reply, 3, " "));
  if (announced > environment_.maxMessage) {
    core::LogMessage(platform::Format("Popmail message %s of account %d on server %s passed over: %llu bytes",
                                      number.c_str(), account.accountno, account.mailserver.c_str(), announced));
    return TFetch::Passed;
  }
  std::string body;
  // The reserve is announced + 64 bytes, capped at kMaxPresize, so a bogus size like 10^12
  // reserves only 1 MB.
  if (announced > 0) body.reserve(static_cast<size_t>(std::min<unsigned long long>(announced + 64, kMaxPresize)));
  if (!Single("RETR " + number, reply)) return reply.empty() ? TFetch::Failed : TFetch::Passed;
  bool overflow = false;
  if (!lines_.ReadDotBody(body, environment_.maxMessage, overflow)) return TFetch::Failed;
  if (overflow) {
    core::LogMessage(platform::Format("Popmail message %s of account %d on server %s passed over: above %zu bytes",
                                      number.c_str(), account.accountno, account.mailserver.c_str(),
                                      environment_.maxMessage));
    return TFetch::Passed;
  }
  // Lines as sent but ended by CR LF: a server's bare-LF lines, its ".\n" end-of-data line
  // included, would otherwise stay in the message (the end line as a body line ".") and
  // escape the unstuffing, which works on CR LF lines.
  std::string scratch;
  const std::string_view lines = WithCRLFLineEnds(body, scratch);
  // TTCPBuffer takes an int size, so the size is capped at INT_MAX.
  core::TTCPBuffer buffer(static_cast<int>(std::min<size_t>(lines.size() + 16, INT_MAX)));
  buffer.AddText(lines);
  // The buffer now holds the text, so scratch and body are freed before queueing and the message
  // is not held in memory several times over.
  scratch.clear();
  scratch.shrink_to_fit();
  body.clear();
  body.shrink_to_fit();
  try {
    QueueMessageFromBuffer(environment_.folders, account.mailserver, std::string(), std::string(),
                           ReceivedLine(account.mailserver, environment_.hostName, Now(environment_)), buffer,
                           account.accountno);
  } catch (const std::exception& e) {
    core::LogException("in TPOPMailTask queueing a collected message", e, false);
    // A queueing error counts as Failed, which ends this account's run before any DELE for the
    // message.
    return TFetch::Failed;
  }
  return TFetch::Fetched;
}

bool TPOPMailTask::CollectAccount(const resources::TExtAccRec& account) {
  // Drops any session left over from a previous account.
  Close();
  // A user name or password holding a line end would add commands of its own.
  const std::string lineBreaks("\r\n\0", 3);
  if (account.mailusr.find_first_of(lineBreaks) != std::string::npos ||
      account.mailpass.find_first_of(lineBreaks) != std::string::npos) {
    core::LogMessage(platform::Format("Popmail login from account %d with server %s refused: %s", account.accountno,
                                      account.mailserver.c_str(), "line end in user or password"));
    return false;
  }
  if (!client_.Connect(account.mailserver, environment_.port)) return false;
  std::string reply;
  if (!lines_.ReadLine(reply) || reply.empty() || reply[0] != '+') {
    Close();
    return false;
  }
  if (!Single("USER " + account.mailusr, reply) || !Single("PASS " + account.mailpass, reply)) {
    // A refusal is a failed login; no answer at all is a lost connection, not a wrong password.
    core::LogMessage(platform::Format("Popmail login from account %d with server %s and user %s %s",
                                      account.accountno, account.mailserver.c_str(), account.mailusr.c_str(),
                                      reply.empty() ? "got no reply" : "failed"));
    Close();
    return false;
  }
  // STAT is required for the session to go on, but its reply is not used.
  if (!Single("STAT", reply)) {
    Close();
    return false;
  }
  // Ids stored while copies were left on the server still tell what has been fetched once
  // leave-copy is turned off: without them every message left there would arrive again.
  std::unique_ptr<TCollectionStore> store;
  resources::TExtMailDropRecs stored;
  if (!account.leavecopy && environment_.openStore) {
    try {
      store = environment_.openStore();
      if (store) store->ListUIDLs(account.mailboxid, stored);
    } catch (const std::exception& e) {
      core::LogException("in TPOPMailTask reading the fetched ids", e, false);
      store.reset();
      // If the ids cannot be read, the run goes on as if none were stored, so LIST is used.
      stored.clear();
    }
  }
  std::vector<std::string> listing;
  // If UIDL is refused, the LIST listing is used with uidl false.
  bool uidl = (account.leavecopy || !stored.empty()) && Multi("UIDL", listing);
  if (!uidl && !Multi("LIST", listing)) {
    Close();
    return false;
  }
  const platform::TDateTime now = Now(environment_);
  std::vector<TCollectItem> items = ParseListing(listing, uidl, account.mailboxid, now);
  listing.clear();

  if (uidl) {
    if (account.leavecopy) {
      store = environment_.openStore();
      store->ListUIDLs(account.mailboxid, stored);
    }
    // Without leave-copy everything goes: what was fetched before at once, the rest once fetched.
    const platform::TDateTime keep =
        !account.leavecopy ? 0
                           : static_cast<platform::TDateTime>(account.remafter <= 0 ? INT_MAX : account.remafter) *
                                 core::TTimedServer::kMinute;
    for (TCollectItem& item : items) {
      item.remove = !account.leavecopy;
      for (const resources::TExtMailDropRec& old : stored) {
        if (old.uidl != item.rec.uidl) continue;
        // The first-seen time carries over, so a message's age counts from its first listing, not
        // from this run.
        item.rec.created = old.created;
        item.fetch = false;
        item.stored = true;
        // Without leave-copy keep is 0, so a message fetched in an earlier run is deleted right
        // away.
        item.remove = now >= old.created + keep;
        break;
      }
    }
  }

  bool complete = true;
  for (TCollectItem& item : items) {
    if (StopFlag()) {
      complete = false;
      break;
    }
    if (item.fetch) {
      const TFetch result = Fetch(account, item.rec.msgno);
      if (result == TFetch::Failed) {
        complete = false;
        break;
      }
      // A passed-over message is neither deleted nor remembered.
      if (result == TFetch::Passed) continue;
      item.fetched = true;
    }
    // A refused DELE just moves on to the next item; only a missing reply stops the run.
    if (item.remove && !Single("DELE " + item.rec.msgno, reply) && reply.empty()) {
      complete = false;
      break;
    }
  }

  if (uidl) {
    // Only what has been fetched is remembered, so a failed fetch is tried again next time.
    // Without leave-copy only the ids from before are kept, until the server has dropped them.
    resources::TExtMailDropRecs keepList;
    for (const TCollectItem& item : items) {
      // Ids of items absent from today's listing are not copied, so ids of messages the server has
      // dropped leave the store.
      if (item.stored || (item.fetched && account.leavecopy)) keepList.push_back(item.rec);
    }
    try {
      store->ReplaceUIDLs(account.mailboxid, keepList);
    } catch (const std::exception& e) {
      // Without the ids the deletions must not be committed either: drop the session.
      core::LogException("in TPOPMailTask storing the fetched ids", e, false);
      // Dropping the session without QUIT leaves this session's DELE commands uncommitted on the
      // server.
      DropConnection();
      return false;
    }
  }
  Close();
  return complete;
}

// An exception in one account drops that connection and goes on to the next due account; the task
// always returns false.
bool TPOPMailTask::Execute() {
  if (environment_.accounts == nullptr) return false;
  resources::TExtAccRec account;
  while (!StopFlag() && environment_.accounts->NextDueExtAccount(account, Now(environment_))) {
    try {
      CollectAccount(account);
    } catch (const std::exception& e) {
      core::LogException("in TPOPMailTask", e, false);
      DropConnection();
    }
  }
  Close();
  return false;
}

// ---- TPopMailDaemon ----

TPopMailDaemon::TPopMailDaemon(TPOPMailEnvironment environment) : environment_(std::move(environment)) {
  SetTouchOnRun(false);
  SetMayExpire(false);
}

bool TPopMailDaemon::Execute() {
  // Without an account list or task counter the round does nothing.
  if (environment_.accounts == nullptr || environment_.runningTasks == nullptr) return true;
  resources::TExtAccRecs loaded;
  std::unique_ptr<TCollectionStore> store = environment_.openStore();
  store->ListAccounts(loaded);
  // The store is released before any task is started.
  store.reset();
  const platform::TDateTime now = Now(environment_);
  // A Refresh result of 0 or less ends the round without starting a task.
  if (environment_.accounts->Refresh(std::move(loaded), now) <= 0) return true;
  // A task is started only for work that is due; otherwise it would end at once and the round
  // would start the next one.
  StartTaskWhenDue(*this, environment_.accounts->HasDue(now), *environment_.runningTasks, now, [this] {
    // A test can replace task start-up; otherwise a task of this environment runs at lowest
    // priority.
    if (environment_.startTask) {
      environment_.startTask(*this);
    } else {
      core::StartTask(this, POPMailTaskClass(environment_), platform::TThreadPriority::Lowest);
    }
  });
  return true;
}

// Each task the class creates gets its own copy of the captured environment.
core::TTaskClass POPMailTaskClass(TPOPMailEnvironment environment) {
  return core::TTaskClass{"TPOPMailTask", [environment = std::move(environment)] {
                            return std::unique_ptr<core::TTask>(std::make_unique<TPOPMailTask>(environment));
                          }};
}

// The daemon class works the same way, giving each daemon its own copy of the captured
// environment.
core::TDaemonClass PopMailDaemonClass(TPOPMailEnvironment environment) {
  return core::TDaemonClass{"TPopMailDaemon", [environment = std::move(environment)] {
                              return std::unique_ptr<core::TDaemon>(std::make_unique<TPopMailDaemon>(environment));
                            }};
}

}  // namespace tovenmarsh::mail
