// Test helper: starts `sleep 100` through the process layer, prints the
// sleeper's pid on stdout, then either waits to be killed or exits.
//
//   platform_test_helper wait-to-be-killed   (sleeper dies with its parent)
//   platform_test_helper exit                (sleeper killed at normal exit)
//   platform_test_helper wrapper             (a shell that starts sleepers
//       of its own, one of them in a new session; prints the shell's pid and
//       the two background pids on one line, then waits to be killed)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

// Every child with the default options: dies with us, whatever it started.
int wrapper() {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  platform::SpawnOptions options;
  options.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    cv.notify_all();
  };
  auto child = platform::Process::spawn(
      {"sh", "-c", "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; sleep 1000"}, options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return lines.size() >= 2; });
  std::printf("%d %s %s\n", static_cast<int>(child->pid()), lines[0].c_str(), lines[1].c_str());
  std::fflush(stdout);
  while (true) ::pause();
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "wrapper") == 0) return wrapper();
  const bool exit_mode = std::strcmp(argv[1], "exit") == 0;
  platform::SpawnOptions options;
  options.capture_limit = 0;
  // Each mode relies on one mechanism only.
  options.die_with_parent = !exit_mode;
  options.kill_on_exit = exit_mode;
  auto child = platform::Process::spawn({"sleep", "100"}, options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  // std::exit skips the destructor of `child`: only the exit handler is left
  // to end the sleeper.
  if (exit_mode) std::exit(0);
  while (true) ::pause();
}
