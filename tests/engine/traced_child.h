// Crash tests run this test program again as a child under strace, which kills the child at an
// exact system call (or lists the calls it makes, to count the kill points). The child runs one
// test with the given environment, its standard output silenced.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tovenmarsh::engine::testing {

struct TTracedChild {
  std::string test;  // "Suite.Name" of the test the child runs
  std::vector<std::pair<std::string, std::string>> environment;
};

// killAt > 0: strace kills the child at its killAt-th call of `call`. killAt 0: the child runs to
// its end and strace writes its calls of `traced` (a list such as "pwrite64,fsync") to `trace`.
inline pid_t StartTracedChild(const TTracedChild& child, const std::string& call, int killAt,
                              const std::string& traced, const std::string& trace) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : child.environment) setenv(name.c_str(), value.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak checker cannot run under ptrace
    if (FILE* quiet = std::freopen("/dev/null", "w", stdout)) (void)quiet;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + child.test;
    if (killAt > 0) {
      const std::string inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(killAt);
      execlp("strace", "strace", "-f", "-o", "/dev/null", "-e", ("trace=" + call).c_str(), "-e", inject.c_str(),
             self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    } else {
      execlp("strace", "strace", "-f", "-o", trace.c_str(), "-e", ("trace=" + traced).c_str(), self.c_str(),
             filter.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return pid;
}

// The child's wait status.
inline int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace tovenmarsh::engine::testing
