// Penalties of failed logins per address and per account (see auth_penalty.h).
#include "core/auth_penalty.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tovenmarsh::core {

namespace {

// Caps the per-address count so that adding one to it can never overflow an int.
constexpr int kCountBound = 1 << 20;

}  // namespace

TAuthPenalty::TAuthPenalty() : TAuthPenalty(TSettings{}) {}

TAuthPenalty::TAuthPenalty(TSettings settings) : settings_(settings) {}

int TAuthPenalty::PenaltyMs(int failures) const {
  if (failures <= 0) return 0;
  // The delay doubles once for each failure after the first and stops at longestDelayMs; with a
  // first delay of 500 and a longest of 8000, failures 1 to 6 give 500, 1000, 2000, 4000, 8000 and
  // 8000. A negative first delay counts as 0, so every penalty is then 0.
  long long delay = std::max(settings_.firstDelayMs, 0);
  for (int i = 1; i < failures && delay < settings_.longestDelayMs; ++i) delay *= 2;
  return static_cast<int>(std::min<long long>(delay, settings_.longestDelayMs));
}

int TAuthPenalty::StepsToLongest() const {
  int steps = 1;
  while (PenaltyMs(steps) < settings_.longestDelayMs && steps < 64) ++steps;
  return steps;
}

int TAuthPenalty::AddressCount(const std::string& address, platform::TDateTime now) const {
  const auto it = addresses_.find(address);
  // An address count is all or nothing: after addressForgetDays of quiet it reads as 0.
  if (it == addresses_.end() || now - it->second.last > settings_.addressForgetDays) return 0;
  return it->second.count;
}

int TAuthPenalty::AccountCount(const std::string& account, platform::TDateTime now) const {
  if (account.empty()) return 0;
  const auto it = accounts_.find(account);
  if (it == accounts_.end()) return 0;
  // The time since the last failure is clamped at zero, and each whole accountStepDays of quiet
  // takes one failure off the count. A count of 4 after 2.5 quiet days, with a step of 1 day,
  // reads as 2.
  const double quiet = std::max(now - it->second.last, 0.0);
  const double steps = settings_.accountStepDays > 0 ? std::floor(quiet / settings_.accountStepDays) : 0;
  if (steps >= it->second.count) return 0;
  return it->second.count - static_cast<int>(steps);
}

int TAuthPenalty::DelayMs(const std::string& address, const std::string& account, platform::TDateTime now) {
  std::lock_guard<platform::TCriticalSection> guard(lock_);
  return std::max(PenaltyMs(AddressCount(address, now)), PenaltyMs(AccountCount(account, now)));
}

TAuthPenalty::TEntry& TAuthPenalty::Entry(TEntries& entries, const std::string& key) {
  auto it = entries.find(key);
  if (it != entries.end()) return it->second;
  // A new key in a full table evicts the entry with the oldest last failure. The limit is at least
  // 1.
  if (entries.size() >= std::max<size_t>(settings_.keys, 1)) {
    entries.erase(std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    }));
  }
  return entries.emplace(key, TEntry{}).first->second;
}

TAuthPenalty::TFailure TAuthPenalty::Failed(const std::string& address, const std::string& account,
                                            platform::TDateTime now) {
  std::lock_guard<platform::TCriticalSection> guard(lock_);
  TFailure failure;
  // The effective count is read before Entry creates an empty entry for the key. The new count
  // therefore builds on the forgotten or decayed value, not on the stored one.
  const int addressBefore = AddressCount(address, now);
  TEntry& byAddress = Entry(addresses_, address);
  byAddress.count = std::min(addressBefore + 1, kCountBound);
  byAddress.last = now;
  failure.addressFailures = byAddress.count;
  failure.addressEpisodeBegan = addressBefore == 0;
  if (!account.empty()) {
    const int accountBefore = AccountCount(account, now);
    TEntry& byAccount = Entry(accounts_, account);
    // Past the longest delay more failures would only lengthen the owner's wait after the
    // attack ends.
    byAccount.count = std::min(accountBefore + 1, StepsToLongest());
    byAccount.last = now;
    failure.accountFailures = byAccount.count;
    failure.accountEpisodeBegan = accountBefore == 0;
  }
  return failure;
}

void TAuthPenalty::Succeeded(const std::string& address, const std::string& account) {
  std::lock_guard<platform::TCriticalSection> guard(lock_);
  addresses_.erase(address);
  if (!account.empty()) accounts_.erase(account);
}

int TAuthPenalty::AddressFailures(const std::string& address, platform::TDateTime now) {
  std::lock_guard<platform::TCriticalSection> guard(lock_);
  return AddressCount(address, now);
}

int TAuthPenalty::AccountFailures(const std::string& account, platform::TDateTime now) {
  std::lock_guard<platform::TCriticalSection> guard(lock_);
  return AccountCount(account, now);
}

}  // namespace tovenmarsh::core
