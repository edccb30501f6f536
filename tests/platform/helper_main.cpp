// Test helper: starts `sleep 100` through the process layer, prints the
// sleeper's pid on stdout, then either waits to be killed or exits.
//
//   platform_test_helper wait-to-be-killed   (sleeper dies with its parent)
//   platform_test_helper exit                (sleeper killed at normal exit)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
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
