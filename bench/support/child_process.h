// Runs a benchmark's own binary as a child for one measured case, so that every case starts in
// a fresh process (its own heap, page cache and peak memory) and the sides never share state.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tovenmarsh::bench {

// Runs program with argv (argv[0] included) and gathers what it writes to standard output.
// False when it could not be started; exitedCleanly tells whether it ended with status 0.
inline bool RunChild(const std::string& program, std::vector<std::string> argv, std::string& output,
                     bool& exitedCleanly) {
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  output.clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
  close(pipeEnds[0]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

}  // namespace tovenmarsh::bench
