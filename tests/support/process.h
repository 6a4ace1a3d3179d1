// Starting helper programs (servers, tools) from tests and benchmarks; each caller stops what it
// started by its PID.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace larkspur::testsupport {

// Starts a program found on PATH with its standard output written to `out_path` and its errors
// discarded. Returns its PID, or -1 when it could not be started.
inline pid_t spawnProgram(std::vector<std::string> args, const std::string& out_path) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end with its output discarded; returns its exit status, or -1.
inline int runQuiet(std::vector<std::string> args) {
  const pid_t pid = spawnProgram(std::move(args), "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace larkspur::testsupport
