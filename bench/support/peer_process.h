// The peer side of a benchmark that runs a program: started directly with
// posix_spawn (no shell, output thrown away) and waited for.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// Starts `argv` (argv[0] a path, or a name looked up on PATH) with its
// output thrown away, without waiting; its process id, or -1 when it could
// not start.
inline pid_t start_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

// Waits for a child started by start_quiet; its exit code, or -1 when it
// did not start, a signal ended it or it cannot be waited for.
inline int wait_exit_code(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;  // not a child of ours: a retry would spin for ever
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` with its output thrown away; its exit code, or -1 when it
// could not start or a signal ended it.
inline int run_quiet_exit_code(const std::vector<std::string>& argv) { return wait_exit_code(start_quiet(argv)); }

// True when `argv` ran and exited 0.
inline bool run_quiet(const std::vector<std::string>& argv) { return run_quiet_exit_code(argv) == 0; }

// Starts every one of `argvs` at once, output thrown away, and waits for
// them all; one that did not exit 0 ends the benchmark with a message
// naming it, once the others have ended too (none is left running).
inline void run_together_or_end(const std::vector<std::vector<std::string>>& argvs) {
  std::vector<pid_t> pids;
  for (const auto& argv : argvs) pids.push_back(start_quiet(argv));
  bool ok = true;
  for (std::size_t i = 0; i < pids.size(); ++i)
    if (wait_exit_code(pids[i]) != 0) {
      std::fprintf(stderr, "%s failed\n", argvs[i][0].c_str());
      ok = false;
    }
  if (!ok) std::exit(1);
}

// Runs `argv` with its output thrown away; one that did not exit 0 ends the
// benchmark with a message naming it.
inline void run_or_end(const std::vector<std::string>& argv) {
  if (run_quiet(argv)) return;
  std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  std::exit(1);
}

}  // namespace bench_support
