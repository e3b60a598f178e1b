// Environment variables read through the platform: set, set empty and unset.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace tovenmarsh::platform {
namespace {

TEST(Environment, ValueOfASetVariableAndEmptyOtherwise) {
  const char* kName = "TOVENMARSH_ENVIRONMENT_TEST";
  ASSERT_EQ(setenv(kName, "12 = x", 1), 0);
  EXPECT_EQ(GetEnvironment(kName), "12 = x");
  ASSERT_EQ(setenv(kName, "", 1), 0);
  EXPECT_EQ(GetEnvironment(kName), "");
  ASSERT_EQ(unsetenv(kName), 0);
  EXPECT_EQ(GetEnvironment(kName), "");
  EXPECT_EQ(GetEnvironment(""), "");
}

}  // namespace
}  // namespace tovenmarsh::platform
