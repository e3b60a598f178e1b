// Environment variables through the C library (see environment.h).
#include "platform/environment.h"

#include <cstdlib>

namespace tovenmarsh::platform {

std::string GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tovenmarsh::platform
