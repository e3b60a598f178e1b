// Login sessions (see login_session.h).
#include "web/http/login_session.h"

#include <algorithm>

#include "core/base64.h"
#include "core/str_utils.h"
#include "core/timed_server.h"
#include "platform/random.h"
#include "platform/win1252.h"
#include "resources/account_control.h"

namespace tovenmarsh::web {

namespace {

// The base64 alphabet without padding; "=" is handled separately by IsStrictBase64.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict base64: alphabet characters, then at most two "=" that complete the last group; an
// unpadded last group of 2 or 3 characters is taken as browsers may send it.
bool IsStrictBase64(std::string_view text) {
  // n counts the leading alphabet characters, and everything after them must be padding. For
  // "QQ==", n is 2 and padding is 2.
  size_t n = 0;
  while (n < text.size() && IsBase64Char(text[n])) ++n;
  const size_t padding = text.size() - n;
  if (padding > 2) return false;
  for (size_t i = n; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  if (n == 0) return false;
  // Padded text must fill whole groups: "QQ==" (4 characters) passes, while "QQ=" (3) fails.
  if (padding > 0) return text.size() % 4 == 0;
  // An unpadded remainder of 1 character cannot encode a byte, so "Q" or "QQQQQ" fail, while "QQ"
  // and "QQQ" pass.
  return n % 4 != 1;
}

// Compares the texts character by character after Win1252Upper, so "abc" matches "ABC". Texts of
// different lengths never match.
bool SameTextWin1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (platform::Win1252Upper(a[i]) != platform::Win1252Upper(b[i])) return false;
  }
  return true;
}

// Counts only bytes 0–31 and DEL as control characters; bytes of 128 and above pass.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// Guards globalList, which SessionList and InstallSessionList read and swap.
std::mutex globalLock;
std::shared_ptr<TSessionSystem> globalList;

// 128 random bits: an id or a token nobody can guess.
std::string NewSecret() { return platform::RandomHex(16); }

// Equal texts, in a time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early. Every byte's difference is ORed in, so the loop
  // always runs to the end.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

// Each call of the returned lookup builds its own TAccountControl, fills rec by its name and
// returns GetAccount's answer.
TAccountLookup DefaultAccountLookup() {
  return [](resources::TAccountRec& rec) {
    resources::TAccountControl control;
    return control.GetAccount(rec);
  };
}

namespace {

// The base64 token of "Basic" (any case), one or more blanks, the token, and nothing after it
// but blanks; false for any other text.
bool BasicToken(std::string_view authorization, std::string_view& token) {
  // Over-long headers are refused before any scanning.
  if (authorization.size() > TSessionSystem::kMaxAuthorization) return false;
  std::string_view rest = authorization;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The size check keeps rest[5] in range. "Basic" is matched in any case and must be followed by
  // at least one blank.
  if (rest.size() < 6 || !core::SameTextN(rest, "Basic", 5) || rest[5] != ' ') return false;
  rest.remove_prefix(5);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (!IsStrictBase64(rest)) return false;
  token = rest;
  return true;
}

}  // namespace

std::string CanonicalAuthorization(std::string_view authorization) {
  std::string_view token;
  if (!BasicToken(authorization, token)) return "";
  std::string text = "Basic " + std::string(token);
  while ((text.size() - 6) % 4 != 0) text += '=';
  return text;
}

bool DecodeBasicCredentials(std::string_view authorization, std::string& user,
                            std::string& password) {
  // The outputs are emptied first, so every false return leaves them empty.
  user.clear();
  password.clear();
  std::string_view token;
  if (!BasicToken(authorization, token)) return false;
  const std::string decoded = core::Base64DecodeString(token);
  const size_t colon = decoded.find(':');
  // No colon, or a colon at the start (an empty user name), is refused.
  if (colon == std::string::npos || colon == 0) return false;
  // Checks the whole decoded text, so a control byte in either the user or the password refuses
  // both.
  if (HasControl(decoded)) return false;
  user = decoded.substr(0, colon);
  // Everything after the first ":" is the password, so a password may hold ":" itself.
  password = decoded.substr(colon + 1);
  return true;
}

// default_ is the answer for unmatched lookups. It is never in entries_, so IsLive and CheckToken
// do not know its id.
TSessionSystem::TSessionSystem(TAccountLookup lookup) : lookup_(std::move(lookup)) {
  default_.Id = NewSecret();
  default_.LastAccess = platform::Now();
}

TSessionEntry TSessionSystem::Find(bool byId, std::string_view text, platform::TDateTime now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (TSessionEntry& entry : entries_) {
    // Searches linearly under lock_ and returns the first match by value, so a caller's copy does
    // not change when the list does.
    if ((byId ? entry.Id : entry.Authorization) == text) {
      // Touching the entry keeps Purge from removing a session that is in use.
      entry.LastAccess = now;
      return entry;
    }
  }
  return default_;
}

TSessionEntry TSessionSystem::FindById(std::string_view id) { return FindById(id, platform::Now()); }
TSessionEntry TSessionSystem::FindById(std::string_view id, platform::TDateTime now) {
  return Find(true, id, now);
}
TSessionEntry TSessionSystem::FindByAuthorization(std::string_view text) {
  return FindByAuthorization(text, platform::Now());
}
TSessionEntry TSessionSystem::FindByAuthorization(std::string_view text, platform::TDateTime now) {
  // Entries hold credentials in their one canonical form; text that is none matches nothing.
  const std::string canonical = CanonicalAuthorization(text);
  // Returns default_ without taking lock_, because nothing in entries_ can equal a non-canonical
  // text.
  if (canonical.empty()) return default_;
  return Find(false, canonical, now);
}

std::string TSessionSystem::Login(std::string_view authorization, int requiredLevel) {
  return Login(authorization, requiredLevel, platform::Now());
}

std::string TSessionSystem::Login(std::string_view authorization, int requiredLevel,
                                  platform::TDateTime now, bool* badCredentials) {
  // Any early return before the password check reports bad credentials. Only a matching password
  // clears the flag.
  if (badCredentials != nullptr) *badCredentials = true;
  std::string user, password;
  if (!DecodeBasicCredentials(authorization, user, password)) return "";
  resources::TAccountRec account;
  account.name = user;
  if (!lookup_ || !lookup_(account)) return "";
  if (!SameTextWin1252(account.pass, password)) return "";
  // From here on, a failure means a lack of level only. The caller can then answer 403 instead of
  // 401.
  if (badCredentials != nullptr) *badCredentials = false;
  // A login below the level creates no session.
  if (account.level < requiredLevel) return "";

  const std::string canonical = CanonicalAuthorization(authorization);
  TSessionEntry entry;
  entry.Authorization = canonical;
  entry.Id = NewSecret();
  entry.Token = NewSecret();
  entry.LastAccess = now;
  entry.UserName = user;
  entry.Password = password;
  entry.UserLevel = account.level;
  // The secrets and the entry are prepared before lock_ is taken, so the lock covers only the
  // list's scan and change.
  std::lock_guard<std::mutex> guard(lock_);
  // Each login is a session of its own (another browser, or the same one after a logout);
  // the others of the same credentials keep their ids but take the level the account has now.
  int same = 0;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->Authorization != canonical) continue;
    it->UserLevel = account.level;
    ++same;
    if (oldest == entries_.end() || it->LastAccess < oldest->LastAccess) oldest = it;
  }
  // Replayed credentials cannot grow the list without bound.
  if (same >= kMaxSessionsPerLogin) entries_.erase(oldest);
  entries_.push_back(entry);
  return entry.Id;
}

std::string TSessionSystem::StartAnonymous() { return StartAnonymous(platform::Now()); }

std::string TSessionSystem::StartAnonymous(platform::TDateTime now) {
  TSessionEntry entry;
  entry.Id = NewSecret();
  entry.Token = NewSecret();
  entry.LastAccess = now;
  std::lock_guard<std::mutex> guard(lock_);
  int anonymous = 0;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Anonymous sessions are the entries with no Authorization; logged-in ones do not count toward
    // kMaxAnonymous.
    if (!it->Authorization.empty()) continue;
    ++anonymous;
    if (oldest == entries_.end() || it->LastAccess < oldest->LastAccess) oldest = it;
  }
  // Evicts the anonymous session with the oldest LastAccess, whichever browser holds it.
  if (anonymous >= kMaxAnonymous) entries_.erase(oldest);
  entries_.push_back(entry);
  return entry.Id;
}

// Only entries_ count, so the default_ id and purged ids are not live.
bool TSessionSystem::IsLive(std::string_view id) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const TSessionEntry& entry) { return entry.Id == id; });
}

bool TSessionSystem::CheckToken(std::string_view id, std::string_view token) {
  if (id.empty() || token.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (const TSessionEntry& entry : entries_) {
    // The first entry with the id decides. The token is compared in time that does not depend on
    // where the texts differ.
    if (entry.Id == id) return SameSecret(entry.Token, token);
  }
  return false;
}

void TSessionSystem::Logout(std::string_view id) {
  std::lock_guard<std::mutex> guard(lock_);
  // Removes every entry with this id. An unknown id changes nothing.
  std::erase_if(entries_, [&](const TSessionEntry& entry) { return entry.Id == id; });
}

std::string TSessionSystem::IssueFormToken(std::string_view id) {
  if (id.empty()) return "";
  const std::string token = NewSecret();
  std::lock_guard<std::mutex> guard(lock_);
  for (TSessionEntry& entry : entries_) {
    if (entry.Id != id) continue;
    // Keeps at most kMaxFormTokens outstanding tokens per session, dropping the earliest issued.
    // An unknown id gets "".
    if (entry.FormTokens.size() >= kMaxFormTokens) entry.FormTokens.erase(entry.FormTokens.begin());
    entry.FormTokens.push_back(token);
    return token;
  }
  return "";
}

TFormTokenUse TSessionSystem::UseFormToken(std::string_view id, std::string_view token) {
  if (id.empty() || token.empty()) return TFormTokenUse::Unknown;
  std::lock_guard<std::mutex> guard(lock_);
  for (TSessionEntry& entry : entries_) {
    if (entry.Id != id) continue;
    // Every token is compared, so the time taken tells nothing of which one was near.
    auto fresh = entry.FormTokens.end();
    for (auto it = entry.FormTokens.begin(); it != entry.FormTokens.end(); ++it) {
      if (SameSecret(*it, token)) fresh = it;
    }
    // A fresh token moves to SpentTokens, so using it a second time reports Spent instead of
    // Unknown.
    if (fresh != entry.FormTokens.end()) {
      entry.FormTokens.erase(fresh);
      if (entry.SpentTokens.size() >= kMaxFormTokens) entry.SpentTokens.erase(entry.SpentTokens.begin());
      entry.SpentTokens.emplace_back(token);
      return TFormTokenUse::Fresh;
    }
    bool spent = false;
    // Compares against every spent token without stopping early. A token that has fallen off the
    // capped spent list reports Unknown.
    for (const std::string& old : entry.SpentTokens) spent = SameSecret(old, token) || spent;
    return spent ? TFormTokenUse::Spent : TFormTokenUse::Unknown;
  }
  return TFormTokenUse::Unknown;
}

// Values below 1 become 1, so Purge never uses a zero or negative limit.
void TSessionSystem::SetIdleMinutes(int minutes) { idleMinutes_.store(std::max(1, minutes)); }

void TSessionSystem::Purge() { Purge(platform::Now()); }

void TSessionSystem::Purge(platform::TDateTime now) {
  std::lock_guard<std::mutex> guard(lock_);
  const double limit = IdleMinutes() * core::TTimedServer::kMinute;
  // Walking backwards means erasing index i leaves the unvisited lower indices in place.
  for (size_t i = entries_.size(); i-- > 0;) {
    // Removes entries idle for the limit or longer: with 20 minutes, an entry last touched exactly
    // 20 minutes ago goes.
    if (!(limit > now - entries_[i].LastAccess)) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TSessionSystem::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

int TSessionSystem::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(entries_.size());
}

std::shared_ptr<TSessionSystem> SessionList() {
  std::lock_guard<std::mutex> guard(globalLock);
  // Returns a shared copy, so the caller's list stays alive even if InstallSessionList replaces it
  // meanwhile.
  return globalList;
}

void InstallSessionList(std::shared_ptr<TSessionSystem> list) {
  std::shared_ptr<TSessionSystem> old;
  {
    std::lock_guard<std::mutex> guard(globalLock);
    // The old list is moved into a local, so it is released after globalLock is let go, and never
    // while the lock is held.
    old = std::move(globalList);
    globalList = std::move(list);
  }
}

}  // namespace tovenmarsh::web
