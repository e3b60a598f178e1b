// TAuthPenalty: the penalty that failed logins earn, shared by the connections of one service,
// so that guessing passwords is slow whether the guesses are right or wrong.
//
// Promises:
// - Failures are counted per client address and per account. Once either has failed, every
//   later attempt from that address or on that account, right or wrong, waits the penalty
//   (DelayMs, asked before its credentials are looked at) before it is answered; so a quick
//   answer never tells a guesser it has found the password. The penalty of n failures is the
//   first delay doubled n-1 times, never more than the longest delay.
// - A failed attempt's own reply waits the failure delay on top of the penalty it found.
// - An address is forgotten after a quiet spell (addressForgetDays without a failure). An
//   account under attack from many addresses is slowed too, but its owner is never locked out:
//   its count stops where the penalty reaches the longest delay and loses one step per quiet
//   accountStepDays, so the penalty fades within minutes once the attack stops.
// - A successful login clears its address and its account.
// - Failed() says when a penalty episode begins (the first failure of a key without a
//   penalty), so that callers log each episode once rather than every delayed attempt.
// - At most `keys` addresses and as many accounts are kept; when full, the one that failed
//   least recently is forgotten first. Nothing waits here: the caller waits on its own thread.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/date_time.h"
#include "platform/sync.h"

namespace tovenmarsh::core {

class TAuthPenalty {
 public:
  struct TSettings {
    int firstDelayMs = 2000;
    int longestDelayMs = 15000;
    int failureDelayMs = 2000;
    double addressForgetDays = 15 * 0.000694;  // 15 minutes
    double accountStepDays = 0.000694;         // one minute
    size_t keys = 10000;
  };

  struct TFailure {
    int addressFailures = 0;  // of the address, this one included
    int accountFailures = 0;  // of the account that still count, this one included
    bool addressEpisodeBegan = false;
    bool accountEpisodeBegan = false;
  };

  TAuthPenalty();
  explicit TAuthPenalty(TSettings settings);

  const TSettings& Settings() const { return settings_; }

  // The penalty of that many failures (0 for none).
  int PenaltyMs(int failures) const;
  // What an attempt from address on account (empty: none named) waits before it is answered.
  int DelayMs(const std::string& address, const std::string& account, platform::TDateTime now);
  // Counts a failed attempt.
  TFailure Failed(const std::string& address, const std::string& account, platform::TDateTime now);
  void Succeeded(const std::string& address, const std::string& account);

  int AddressFailures(const std::string& address, platform::TDateTime now);
  int AccountFailures(const std::string& account, platform::TDateTime now);

 private:
  struct TEntry {
    int count = 0;
    platform::TDateTime last = 0;
  };
  using TEntries = std::map<std::string, TEntry>;

  int AddressCount(const std::string& address, platform::TDateTime now) const;
  int AccountCount(const std::string& account, platform::TDateTime now) const;
  // The failures that bring the penalty to the longest delay.
  int StepsToLongest() const;
  TEntry& Entry(TEntries& entries, const std::string& key);

  const TSettings settings_;
  platform::TCriticalSection lock_;
  TEntries addresses_;
  TEntries accounts_;
};

}  // namespace tovenmarsh::core
