// The penalty of failed logins: a table of attempts (failures, successes and the wait an
// attempt is told) against the delays they must give, per address and per account, with the
// account's penalty capped and fading, and the table of keys bounded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/auth_penalty.h"

namespace tovenmarsh::core {
namespace {

constexpr double kMinute = 0.000694;
constexpr double kT0 = 46000.5;

struct TStep {
  const char* what;
  char op;  // 'F' a failed attempt, 'S' a successful one, 'D' the wait of an attempt
  const char* address;
  const char* account;
  double minutes;  // after kT0
  int delayMs;     // for 'D'
};

TEST(AuthPenalty, AttemptsWaitThePenaltyOfTheirAddressAndAccount) {
  TAuthPenalty penalty;
  const TStep kSteps[] = {
      {"nothing failed yet", 'D', "a1", "1", 0, 0},
      {"", 'F', "a1", "1", 0, 0},
      {"the address failed: every attempt from it waits", 'D', "a1", "", 0, 2000},
      {"the account failed: attempts on it from elsewhere wait", 'D', "a2", "1", 0, 2000},
      {"another address on another account is not slowed", 'D', "a2", "2", 0, 0},
      {"", 'F', "a1", "1", 0.1, 0},
      {"the penalty doubles", 'D', "a1", "1", 0.1, 4000},
      {"", 'F', "a1", "1", 0.2, 0},
      {"", 'D', "a1", "1", 0.2, 8000},
      {"", 'F', "a1", "1", 0.3, 0},
      {"up to the longest delay", 'D', "a1", "1", 0.3, 15000},
      {"", 'F', "a1", "1", 0.4, 0},
      {"and no further", 'D', "a1", "", 0.4, 15000},
      {"the account fades a step per quiet minute", 'D', "a9", "1", 1.45, 8000},
      {"", 'D', "a9", "1", 3.45, 2000},
      {"gone after as many minutes as steps", 'D', "a9", "1", 4.45, 0},
      {"the address is kept through a quiet spell", 'D', "a1", "", 15.3, 15000},
      {"and forgotten after it", 'D', "a1", "", 15.5, 0},
      // Many addresses, one failure each, on one account: the account alone slows them all.
      {"", 'F', "b1", "7", 20, 0},
      {"", 'F', "b2", "7", 20, 0},
      {"", 'F', "b3", "7", 20, 0},
      {"", 'F', "b4", "7", 20, 0},
      {"", 'F', "b5", "7", 20, 0},
      {"", 'F', "b6", "7", 20, 0},
      {"an account under attack slows a new address", 'D', "b7", "7", 20, 15000},
      {"the owner waits no more than the longest delay", 'D', "owner", "7", 20.5, 15000},
      {"and little once the attack stops", 'D', "owner", "7", 23.5, 2000},
      {"", 'D', "owner", "7", 24.5, 0},
      {"", 'F', "c1", "5", 30, 0},
      {"", 'S', "c1", "5", 30, 0},
      {"a success clears its address", 'D', "c1", "", 30, 0},
      {"and its account", 'D', "c2", "5", 30, 0},
      {"", 'F', "d1", "", 40, 0},
      {"a name of no account counts for the address only", 'D', "d2", "", 40, 0},
  };
  for (const TStep& step : kSteps) {
    const double now = kT0 + step.minutes * kMinute;
    switch (step.op) {
      case 'F': penalty.Failed(step.address, step.account, now); break;
      case 'S': penalty.Succeeded(step.address, step.account); break;
      default:
        EXPECT_EQ(penalty.DelayMs(step.address, step.account, now), step.delayMs)
            << step.what << " (" << step.address << ", " << step.account << ", " << step.minutes << ")";
    }
  }
}

TEST(AuthPenalty, FailuresTellWhenAnEpisodeBegins) {
  TAuthPenalty penalty;
  const TAuthPenalty::TFailure first = penalty.Failed("a", "1", kT0);
  EXPECT_TRUE(first.addressEpisodeBegan);
  EXPECT_TRUE(first.accountEpisodeBegan);
  EXPECT_EQ(first.addressFailures, 1);
  const TAuthPenalty::TFailure second = penalty.Failed("b", "1", kT0);
  EXPECT_TRUE(second.addressEpisodeBegan);
  EXPECT_FALSE(second.accountEpisodeBegan);
  EXPECT_EQ(second.accountFailures, 2);
  const TAuthPenalty::TFailure third = penalty.Failed("a", "2", kT0);
  EXPECT_FALSE(third.addressEpisodeBegan);
  EXPECT_TRUE(third.accountEpisodeBegan);
  EXPECT_EQ(third.addressFailures, 2);
  // Forgotten, a failure begins a new episode; its count starts again.
  const TAuthPenalty::TFailure later = penalty.Failed("a", "1", kT0 + 20 * kMinute);
  EXPECT_TRUE(later.addressEpisodeBegan);
  EXPECT_TRUE(later.accountEpisodeBegan);
  EXPECT_EQ(later.addressFailures, 1);
  EXPECT_EQ(penalty.AddressFailures("a", kT0 + 20 * kMinute), 1);
  // An address's count goes on past the longest delay (the log shows it); an account's stops
  // where the delay reaches it.
  for (int i = 0; i < 10; ++i) penalty.Failed("x", "3", kT0);
  EXPECT_EQ(penalty.AddressFailures("x", kT0), 10);
  EXPECT_EQ(penalty.AccountFailures("3", kT0), 4);
}

TEST(AuthPenalty, TheTablesStayBoundedForgettingTheQuietestFirst) {
  TAuthPenalty::TSettings settings;
  settings.keys = 2;
  TAuthPenalty penalty(settings);
  penalty.Failed("a", "1", kT0);
  penalty.Failed("b", "2", kT0 + 0.1 * kMinute);
  penalty.Failed("a", "1", kT0 + 0.2 * kMinute);
  penalty.Failed("c", "3", kT0 + 0.3 * kMinute);
  const double now = kT0 + 0.3 * kMinute;
  EXPECT_EQ(penalty.AddressFailures("a", now), 2);
  EXPECT_EQ(penalty.AddressFailures("b", now), 0);
  EXPECT_EQ(penalty.AddressFailures("c", now), 1);
  EXPECT_EQ(penalty.AccountFailures("1", now), 2);
  EXPECT_EQ(penalty.AccountFailures("2", now), 0);
  EXPECT_EQ(penalty.AccountFailures("3", now), 1);
}

}  // namespace
}  // namespace tovenmarsh::core
