// The process's environment variables, read-only.
#pragma once

#include <string>

namespace tovenmarsh::platform {

// The value of the environment variable name; empty when it is not set (a variable set to the
// empty text reads the same).
std::string GetEnvironment(const std::string& name);

}  // namespace tovenmarsh::platform
