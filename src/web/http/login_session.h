// Login sessions of the web server: the list of browsers that have logged in to a protected
// area, each remembered with the credentials text it sent, a random id (the value of its
// "tmid" cookie), a random form token and the user's level; and anonymous sessions, which
// only give a browser a form token when no login is asked for.
//
// Contract:
// - Login checks HTTP Basic credentials against the account table: the user name's first run
//   of digits is the account number, the password compares ignoring case, and the account's
//   level must reach the required one. Malformed credentials (another scheme, text that is not
//   strict base64, no ":" in the decoded text, control characters, over-long text) never log
//   in and never raise.
// - Every successful login makes a session of its own with a new id, so two browsers of one
//   user never share a session and a logout ends only the one it names. A session grants the
//   level its account had when its credentials were last checked: a login with the same
//   credentials (however they are spelled) sets that level on their other sessions too. At most
//   kMaxSessionsPerLogin sessions hold the same credentials; a further login ends the least
//   recently used, so replaying credentials cannot grow the list without bound.
// - Lookups answer copies made under the list's lock, so a purge on another thread never frees
//   what a caller still reads. An unknown id or text answers the default entry (level 0).
// - Ids and form tokens are 128 random bits from the operating system's source, written as 32
//   hexadecimal digits; the cookie never holds credentials. Logout and the purge end a session
//   on the server: its id then admits nobody.
// - At most kMaxAnonymous anonymous sessions exist; a new one replaces the least recently used.
// - Purge drops entries idle for the limit (SetIdleMinutes; 10 minutes of 0.000694 day at
//   first) or longer.
// - A form token is good for one submission: IssueFormToken gives each form page a token of
//   its own, UseFormToken spends it. A spent token is remembered for a while, so a form sent
//   twice (Back, then OK again) is told from one that never came from this session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth_penalty.h"
#include "platform/date_time.h"
#include "resources/record_types.h"

namespace tovenmarsh::web {

struct TSessionEntry {
  std::string Authorization;  // the credentials text (canonical form); "" when anonymous
  std::string Id;             // also the cookie value
  std::string Token;          // the session's own secret (not accepted by update forms)
  std::vector<std::string> FormTokens;  // issued to form pages, not yet sent back
  std::vector<std::string> SpentTokens;  // sent back once already
  platform::TDateTime LastAccess = 0;
  std::string UserName;
  std::string Password;
  int UserLevel = 0;
};

// Fills the account named by rec.name (rec.no 0) and answers whether it exists; the default
// borrows a TAccountControl from the process's database pool.
using TAccountLookup = std::function<bool(resources::TAccountRec& rec)>;
TAccountLookup DefaultAccountLookup();

// "Basic " and the padded base64 token of an Authorization text that holds Basic credentials
// (scheme in any case, blanks around the token, padding left out); "" for anything else.
// Sessions are kept and looked up under this form, so spelling the same credentials
// differently neither adds entries nor misses the one there is.
std::string CanonicalAuthorization(std::string_view authorization);

// User name and password of an Authorization text "Basic <base64 of user:password>"; false for
// anything else.
bool DecodeBasicCredentials(std::string_view authorization, std::string& user,
                            std::string& password);

// What a submitted form token is to its session.
enum class TFormTokenUse {
  Fresh,    // issued and not sent before: the form may change data (now spent)
  Spent,    // sent before: the same form again, which must change nothing
  Unknown,  // never issued to this session (forged, or the session has ended)
};

class TSessionSystem {
 public:
  static constexpr int kIdleMinutes = 10;
  // Outstanding and spent form tokens a session keeps (the oldest go first).
  static constexpr size_t kMaxFormTokens = 64;
  // Longest Authorization text that is looked at; longer ones never log in.
  static constexpr size_t kMaxAuthorization = 1024;
  static constexpr int kMaxAnonymous = 1000;
  static constexpr int kMaxSessionsPerLogin = 32;

  explicit TSessionSystem(TAccountLookup lookup = DefaultAccountLookup());
  TSessionSystem(const TSessionSystem&) = delete;
  TSessionSystem& operator=(const TSessionSystem&) = delete;

  // The entry (a copy) whose id / credentials text equals the given text exactly, its last
  // access refreshed; else the default entry.
  TSessionEntry FindById(std::string_view id);
  TSessionEntry FindByAuthorization(std::string_view text);
  TSessionEntry FindById(std::string_view id, platform::TDateTime now);
  TSessionEntry FindByAuthorization(std::string_view text, platform::TDateTime now);

  // The session id of a successful login; "" otherwise. badCredentials (when given) tells a
  // refusal of the credentials themselves from an account below the required level.
  std::string Login(std::string_view authorization, int requiredLevel);
  std::string Login(std::string_view authorization, int requiredLevel, platform::TDateTime now,
                    bool* badCredentials = nullptr);

  // A new anonymous session (level 0, no user); its id.
  std::string StartAnonymous();
  std::string StartAnonymous(platform::TDateTime now);
  // Whether id names a live session (the default entry is none).
  bool IsLive(std::string_view id);
  // Whether token is the form token of the live session id (compared in constant time).
  bool CheckToken(std::string_view id, std::string_view token);
  // Ends the session id; nothing when there is none.
  void Logout(std::string_view id);

  // The penalty of failed logins (per client address and per account) that logins to this
  // list pay.
  core::TAuthPenalty& Penalty() { return penalty_; }

  // A new token for one form of the live session id; "" when id names none.
  std::string IssueFormToken(std::string_view id);
  // Spends a form token of the session id (see TFormTokenUse).
  TFormTokenUse UseFormToken(std::string_view id, std::string_view token);

  // The idle limit in minutes (at least 1; the configuration's SessionTimeout).
  void SetIdleMinutes(int minutes);
  int IdleMinutes() const { return idleMinutes_.load(); }

  void Purge();
  void Purge(platform::TDateTime now);
  void Clear();
  int Count() const;
  const TSessionEntry& DefaultEntry() const { return default_; }

 private:
  TSessionEntry Find(bool byId, std::string_view text, platform::TDateTime now);

  TAccountLookup lookup_;
  core::TAuthPenalty penalty_;
  mutable std::mutex lock_;
  std::vector<TSessionEntry> entries_;
  TSessionEntry default_;
  std::atomic<int> idleMinutes_{kIdleMinutes};
};

// Kept under the name the server's start-up code uses for the global list.
using TSessionList = TSessionSystem;

// The process's session list: none until StartSessionDaemon (or InstallSessionList) and after
// StopSessionDaemon. Holders keep it alive while they use it.
std::shared_ptr<TSessionSystem> SessionList();
void InstallSessionList(std::shared_ptr<TSessionSystem> list);

}  // namespace tovenmarsh::web
