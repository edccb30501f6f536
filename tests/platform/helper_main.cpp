// Test helper: starts `sleep 100` through the process layer, prints the
// sleeper's pid on stdout, then either waits to be killed or exits.
//
//   platform_test_helper wait-to-be-killed   (sleeper dies with its parent)
//   platform_test_helper exit                (sleeper killed at normal exit)
//   platform_test_helper wrapper             (a shell that starts sleepers
//       of its own, one of them in a new session; prints the shell's pid and
//       the two background pids on one line, then waits to be killed)
//   platform_test_helper forest              (several children at once, each
//       a tree of another shape: a sleeper in front, one in the background,
//       one in a session of its own, a daemon whose parent has gone, a chain
//       of shells; prints one line "pid pid ..." of every process in them,
//       then waits to be killed)
//   platform_test_helper loaded-then-exit    (loads a shared library on a
//       thread of its own, as a desktop program's toolkit does, starts a
//       sleeper, a program that does not exist and another sleeper, prints
//       "<sleeper> <sleeper> <parent of each> <children that faulted>" and
//       exits normally)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "platform/process.h"

// The stdout lines of every child started with `options`, in one list.
struct Lines {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  platform::SpawnOptions options;

  Lines() {
    options.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      cv.notify_all();
    };
  }
  // The first `count` lines, once they have come.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return lines.size() >= count; });
    return lines;
  }
};

// Every child with the default options: dies with us, whatever it started.
int wrapper() {
  Lines out;
  auto child = platform::Process::spawn(
      {"sh", "-c", "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; sleep 1000"}, out.options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  const auto lines = out.wait_for(2);
  std::printf("%d %s %s\n", static_cast<int>(child->pid()), lines[0].c_str(), lines[1].c_str());
  std::fflush(stdout);
  while (true) ::pause();
}

int forest() {
  Lines out;
  // Each script prints the pids it started, one a line, and its own last.
  const char* scripts[] = {
      "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo $$; sleep 1000",
      // The inner shell starts a daemon in a session of its own and ends:
      // the daemon loses its parent.
      "sh -c 'setsid sleep 1000 & echo $!'; echo $$; sleep 1000",
      // A chain: shell, shell (in a session of its own), shell, sleeper,
      // each waiting for the next.
      "setsid sh -c 'sh -c \"sleep 1000 & echo \\$!; echo \\$\\$; wait\" & echo $$; wait' & echo $$; wait",
      "echo $$; exec sleep 1000",
  };
  const std::size_t want[] = {3, 2, 4, 1};
  std::vector<platform::Process> children;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    auto child = platform::Process::spawn({"sh", "-c", scripts[i]}, out.options);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().c_str());
      return 1;
    }
    children.push_back(std::move(*child));
    expected += want[i];
  }
  std::string all;
  for (const auto& line : out.wait_for(expected)) all += line + " ";
  std::printf("%s\n", all.c_str());
  std::fflush(stdout);
  while (true) ::pause();
}

// The parent pid of `pid`, from /proc (the field after the parenthesised
// name); -1 when unreadable.
pid_t parent_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  int ppid = -1;
  if (n > 0 && close && std::sscanf(close + 1, " %*c %d", &ppid) == 1) return ppid;
  return -1;
}

// How many children of ours ended by a fault (a signal other than SIGKILL):
// a supervisor that crashed is started again by the process layer, so only
// this shows it.
volatile sig_atomic_t g_faulted_children = 0;

void count_faulted_child(int, siginfo_t* info, void*) {
  if ((info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) && info->si_status != SIGKILL)
    g_faulted_children = g_faulted_children + 1;
}

int loaded_then_exit() {
  struct sigaction action {};
  action.sa_sigaction = count_faulted_child;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  if (auto error = platform_test::load_a_library_on_a_thread(); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  platform::SpawnOptions options;
  options.capture_limit = 0;
  options.kill_on_exit = true;
  auto first = platform::Process::spawn({"sleep", "100"}, options);
  auto missing = platform::Process::spawn({"/nonexistent/program"}, options);
  auto second = platform::Process::spawn({"sleep", "100"}, options);
  if (!first || missing || !second) {
    std::fprintf(stderr, "unexpected start: %s %s\n", first ? "" : first.error().c_str(),
                 second ? "" : second.error().c_str());
    return 1;
  }
  std::printf("%d %d %d %d %d\n", static_cast<int>(first->pid()), static_cast<int>(second->pid()),
              static_cast<int>(parent_of(first->pid())), static_cast<int>(parent_of(second->pid())),
              static_cast<int>(g_faulted_children));
  std::fflush(stdout);
  std::exit(0);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "loaded-then-exit") == 0) return loaded_then_exit();
  if (std::strcmp(argv[1], "wrapper") == 0) return wrapper();
  if (std::strcmp(argv[1], "forest") == 0) return forest();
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
