// What a call raises, for tests that compare failures: the code or the message of the
// exception of type E that the call raises. Any other exception goes through to the test.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace tovenmarsh::test_support {

// e's code, whether its type names the accessor Code() or ErrorCode().
template <class E>
auto CodeOf(const E& e) {
  if constexpr (requires { e.Code(); }) {
    return e.Code();
  } else {
    return e.ErrorCode();
  }
}

// The code of the E that f raises, 0 when f raises nothing.
template <class E>
auto CodeRaised(const std::function<void()>& f) -> decltype(CodeOf(std::declval<const E&>())) {
  try {
    f();
  } catch (const E& e) {
    return CodeOf(e);
  }
  return 0;
}

// The message of the E that f raises, "(none)" when f raises nothing.
template <class E>
std::string MessageRaised(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "(none)";
}

}  // namespace tovenmarsh::test_support
