#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <future>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "loaded_library.h"
#include "test_util.h"

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::Process;
using platform::SpawnOptions;
using platform_test::alive;
using platform_test::eventually;
using platform_test::live_group_members;

namespace {

constexpr auto kLong = std::chrono::milliseconds(60'000);

// Every test here runs as in the windowed face, with a library a thread
// loaded: the supervisor of these tests then has no dynamic linker to lean
// on once it has given back its memory, on any of its roads.
class WithALibraryLoadedOnAThread : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string error = platform_test::load_a_library_on_a_thread();
    ASSERT_EQ(error, "");
  }
};
[[maybe_unused]] auto* const kLoaded = ::testing::AddGlobalTestEnvironment(new WithALibraryLoadedOnAThread);

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Collects the lines of one stream; hands out the first one as a future so a
// test can wait until the child is ready.
struct LineLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::promise<std::string> first;
  bool got_first = false;

  platform::LineCallback callback() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      if (!got_first) {
        got_first = true;
        first.set_value(std::string(line));
      }
    };
  }
  // Starts a child whose stdout lines come here.
  runtime::Result<Process> spawn(const std::vector<std::string>& argv, SpawnOptions options = {}) {
    options.on_stdout_line = callback();
    return Process::spawn(argv, std::move(options));
  }
  std::string wait_first() {
    auto f = first.get_future();
    EXPECT_EQ(f.wait_for(kLong), std::future_status::ready);
    return f.get();
  }
};

TEST(ProcessKill, KillTreeLeavesNoDescendant) {
  LineLog out;
  auto child = out.spawn(sh("sleep 100 & echo $!; sleep 100"));
  ASSERT_TRUE(child) << child.error();
  pid_t background = std::stoi(out.wait_first());
  pid_t group = child->pid();
  ASSERT_TRUE(alive(background));
  ASSERT_EQ(platform_test::proc_info(background)->pgrp, group);

  child->kill_tree();
  auto status = child->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(background); }));
  EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }));
}

TEST(ProcessKill, KillAfterExitIsHarmless) {
  auto child = Process::spawn({"true"});
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  child->kill_tree();
  child->terminate_tree(10ms);
  child->kill_tree();
  EXPECT_EQ(child->wait(), status);
  EXPECT_TRUE(status.success());
}

TEST(ProcessKill, TerminateTreeKillsChildThatIgnoresTerm) {
  LineLog out;
  // An ignored signal stays ignored across exec, so `sleep` ignores TERM too.
  auto child = out.spawn(sh("trap '' TERM; echo ready; exec sleep 100"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(out.wait_first(), "ready");
  child->terminate_tree(200ms);
  auto status = child->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessKill, TerminateTreeEndsCooperativeChildWithTerm) {
  auto child = Process::spawn({"sleep", "100"});
  ASSERT_TRUE(child) << child.error();
  child->terminate_tree(kLong);
  auto status = child->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ProcessKill, CancelTokenKillsTree) {
  runtime::CancelSource source;
  LineLog out;
  SpawnOptions options;
  options.cancel = source.token();
  auto child = out.spawn(sh("sleep 100 & echo $!; sleep 100"), options);
  ASSERT_TRUE(child) << child.error();
  pid_t background = std::stoi(out.wait_first());
  std::thread([&] { source.cancel(); }).join();
  auto status = child->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(eventually([&] { return !alive(background); }));
}

TEST(ProcessKill, RunCapturedReportsCancel) {
  runtime::CancelSource source;
  SpawnOptions options;
  options.cancel = source.token();
  // Cancel once the child has surely started: on its first line.
  options.on_stdout_line = [&](std::string_view) { source.cancel(); };
  auto run = platform::run_captured(sh("echo started; exec sleep 100"), options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_EQ(run->stdout_text, "started\n");
}

TEST(ProcessKill, DestructorKillsRunningTree) {
  LineLog out;
  pid_t background = 0;
  {
    auto child = out.spawn(sh("sleep 100 & echo $!; sleep 100"));
    ASSERT_TRUE(child) << child.error();
    background = std::stoi(out.wait_first());
  }
  EXPECT_TRUE(eventually([&] { return !alive(background); }));
}

// The helper starts `sleep 100` through the process layer and reports its
// pid; the sleeper must not outlive the helper.
pid_t start_helper_and_read_grandchild(const char* mode, std::optional<Process>& helper,
                                       LineLog& out) {
  auto child = out.spawn({PLATFORM_TEST_HELPER, mode});
  EXPECT_TRUE(child) << child.error();
  if (!child) return -1;
  pid_t grandchild = std::stoi(out.wait_first());
  helper.emplace(std::move(*child));
  return grandchild;
}

TEST(ProcessKill, ChildDiesWhenParentIsKilled) {
  LineLog out;  // outlives the helper's reader
  std::optional<Process> helper;
  pid_t grandchild = start_helper_and_read_grandchild("wait-to-be-killed", helper, out);
  ASSERT_GT(grandchild, 0);
  // Kill only the helper itself (not its group): the grandchild lives in a
  // session of its own and must go through the parent-death signal.
  ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
  EXPECT_EQ(helper->wait_for(kLong)->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ProcessKill, NoDescendantOutlivesAKilledParent) {
  // The parent runs a shell that starts `sleep 1000 &`, a second sleeper in
  // a session of its own (out of the group), and a sleeper in front. A
  // SIGKILL of the parent leaves none of them.
  LineLog out;
  auto child = out.spawn({PLATFORM_TEST_HELPER, "wrapper"});
  ASSERT_TRUE(child) << child.error();
  std::istringstream pids(out.wait_first());
  pid_t shell = 0, background = 0, escaped = 0;
  pids >> shell >> background >> escaped;
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(alive(background));
  EXPECT_TRUE(alive(escaped));
  EXPECT_TRUE(eventually([&] {  // setsid has run
    auto info = platform_test::proc_info(escaped);
    return info && info->pgrp != shell;
  }));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_EQ(child->wait_for(kLong)->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return live_group_members(shell).empty(); }));
  EXPECT_TRUE(eventually([&] { return !alive(background) && !alive(escaped); }));
}

// Every pid in a line of pids.
std::vector<pid_t> pids_in(const std::string& line) {
  std::istringstream in(line);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(ProcessKill, NothingOfManyTreesOutlivesAKilledParent) {
  // The parent runs several children at once, trees of several shapes: a
  // background sleeper, one in a session of its own, a daemon whose parent
  // has gone, a chain of shells that left the session. A SIGKILL of the
  // parent leaves none of them, nor the supervisor that held them.
  LineLog out;
  auto child = out.spawn({PLATFORM_TEST_HELPER, "forest"});
  ASSERT_TRUE(child) << child.error();
  const auto pids = pids_in(out.wait_first());
  ASSERT_EQ(pids.size(), 10u);
  std::set<pid_t> supervisors;
  for (pid_t pid : pids) {
    EXPECT_TRUE(alive(pid)) << pid;
    auto parent = platform_test::proc_parent(pid);
    if (parent && platform_test::proc_parent(*parent) == child->pid()) supervisors.insert(*parent);
  }
  ASSERT_EQ(supervisors.size(), 1u) << "one supervisor for every child";
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_EQ(child->wait_for(kLong)->signal, SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_TRUE(eventually([&] { return !alive(*supervisors.begin()); }));
}

TEST(ProcessKill, KillingOneTreeLeavesTheOthers) {
  // Two trees under one supervisor, each with a sleeper in its group and one
  // in a session of its own: killing one takes all of it and none of the
  // other; dropping the other then takes that one.
  const auto script = sh("sleep 100 & echo $!; setsid sleep 100 & echo $!; sleep 100");
  LineLog first_out, second_out;
  auto first = first_out.spawn(script);
  auto second = second_out.spawn(script);
  ASSERT_TRUE(first && second);
  auto lines_of = [](LineLog& log) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(log.mutex);
      return log.lines.size() >= 2;
    }));
    std::lock_guard lock(log.mutex);
    return pids_in(log.lines[0] + " " + log.lines[1]);
  };
  const auto first_pids = lines_of(first_out);
  const auto second_pids = lines_of(second_out);
  ASSERT_EQ(first_pids.size(), 2u);
  ASSERT_EQ(second_pids.size(), 2u);
  EXPECT_TRUE(eventually([&] {  // setsid has run
    auto a = platform_test::proc_info(first_pids[1]);
    auto b = platform_test::proc_info(second_pids[1]);
    return a && b && a->pgrp != first->pid() && b->pgrp != second->pid();
  }));

  first->kill_tree();
  EXPECT_EQ(first->wait_for(kLong)->signal, SIGKILL);
  for (pid_t pid : first_pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_FALSE(second->exited());
  for (pid_t pid : second_pids) EXPECT_TRUE(alive(pid)) << pid;

  std::optional<Process> dropped(std::move(*second));
  dropped.reset();
  for (pid_t pid : second_pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
}

TEST(ProcessKill, AnAdoptedDaemonGoesWithTheTreesThatCouldOwnIt) {
  // A daemon that left its group and session and lost its parent belongs to
  // no tree we can name: it goes once no tree that ran when it was adopted
  // is left, here at the latest with its own.
  const auto daemon_script = sh("sh -c 'setsid sleep 100 & echo $!'; exec sleep 100");
  for (const bool other_tree : {false, true}) {
    SCOPED_TRACE(other_tree ? "with another tree running" : "alone");
    std::optional<Process> other;
    if (other_tree) {
      auto spawned = Process::spawn({"sleep", "100"});
      ASSERT_TRUE(spawned) << spawned.error();
      other.emplace(std::move(*spawned));
    }
    LineLog out;
    std::optional<Process> child;
    {
      auto spawned = out.spawn(daemon_script);
      ASSERT_TRUE(spawned) << spawned.error();
      child.emplace(std::move(*spawned));
    }
    const pid_t daemon = std::stoi(out.wait_first());
    const auto supervisor = platform_test::proc_parent(child->pid());
    ASSERT_TRUE(supervisor);
    EXPECT_TRUE(eventually([&] { return platform_test::proc_parent(daemon) == supervisor; }));
    child.reset();
    other.reset();
    EXPECT_TRUE(eventually([&] { return !alive(daemon); }));
  }
}

TEST(ProcessKill, ChildGroupKilledAtParentExit) {
  LineLog out;  // outlives the helper's reader
  std::optional<Process> helper;
  pid_t grandchild = start_helper_and_read_grandchild("exit", helper, out);
  ASSERT_GT(grandchild, 0);
  auto status = helper->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

// A program that loaded a library of its own after its start (as the
// windowed face's toolkit does) and exits: its supervisor, which gave back
// its copy of that program's memory, still ends by its own exit, never by a
// fault in the dynamic linker.
TEST(ProcessKill, TheSupervisorOfAProgramThatLoadedALibraryEndsByItsOwnExit) {
  // The helper is started directly, not through the process layer, so that
  // its supervisor, orphaned when it exits, comes to us to be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char mode[] = "loaded-then-exit";
  char program[] = PLATFORM_TEST_HELPER;
  char* argv[] = {program, mode, nullptr};
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  int helper_status = 0;
  ASSERT_EQ(::waitpid(helper, &helper_status, 0), helper);
  EXPECT_TRUE(WIFEXITED(helper_status) && WEXITSTATUS(helper_status) == 0) << helper_status;
  pid_t sleeper = 0, other_sleeper = 0, supervisor = 0, other_supervisor = 0;
  int faulted = -1;
  std::istringstream(line) >> sleeper >> other_sleeper >> supervisor >> other_supervisor >> faulted;
  ASSERT_GT(supervisor, 0) << line;
  // No supervisor faulted on a start (the layer would have started another)
  // and the failed start in between did not take this one down.
  EXPECT_EQ(faulted, 0) << line;
  EXPECT_EQ(other_supervisor, supervisor) << line;
  siginfo_t info{};
  ASSERT_TRUE(eventually([&] {
    info = {};
    return ::waitid(P_PID, static_cast<id_t>(supervisor), &info, WEXITED | WNOHANG) == 0 && info.si_pid == supervisor;
  })) << "the supervisor never ended";
  EXPECT_EQ(info.si_code, CLD_EXITED) << "ended by signal " << info.si_status << " (" << strsignal(info.si_status)
                                      << ")";
  EXPECT_EQ(info.si_status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper) && !alive(other_sleeper); }));
}

TEST(ProcessOutput, TenMegabytesOnBothStreams) {
  constexpr std::size_t kSize = 10u << 20;
  // Both streams at once, so a reader that falls behind would stall the other.
  auto script = "head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait";
  auto run = platform::run_captured(sh(script), {}, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_text.size(), kSize);
  EXPECT_EQ(run->stderr_text.size(), kSize);
}

TEST(ProcessOutput, TenMegabytesAsLines) {
  // "0123456789\n" is 11 bytes; 953,250 lines fill 10,485,750 bytes.
  std::size_t out_lines = 0, out_bytes = 0, err_lines = 0, err_bytes = 0;
  SpawnOptions options;
  options.capture_limit = 0;
  options.on_stdout_line = [&](std::string_view line) {
    ++out_lines;
    out_bytes += line.size() + 1;
  };
  options.on_stderr_line = [&](std::string_view line) {
    ++err_lines;
    err_bytes += line.size() + 1;
  };
  auto script = "yes 0123456789 | head -n 953250 & yes 0123456789 | head -n 953250 >&2; wait";
  auto run = platform::run_captured(sh(script), options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(out_lines, 953250u);
  EXPECT_EQ(err_lines, 953250u);
  EXPECT_EQ(out_bytes, 10485750u);
  EXPECT_EQ(err_bytes, 10485750u);
  EXPECT_TRUE(run->stdout_text.empty());
}

TEST(ProcessOutput, CaptureLimitDropsTheRestButDrains) {
  SpawnOptions options;
  options.capture_limit = 1000;
  auto child = Process::spawn(sh("head -c 1000000 /dev/zero"), options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->wait_for(kLong)->success());
  EXPECT_EQ(child->stdout_text().size(), 1000u);
  EXPECT_TRUE(child->stdout_truncated());
  EXPECT_FALSE(child->stderr_truncated());
}

TEST(ProcessOutput, TimeoutWhileOutputIsFlowing) {
  SpawnOptions options;
  options.capture_limit = 1 << 20;
  // The time-out is long enough for `yes` to have printed on any machine.
  auto run = platform::run_captured({"yes", "tick"}, options, 2000ms);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  ASSERT_GE(run->stdout_text.size(), 5u);
  EXPECT_EQ(run->stdout_text.substr(0, 5), "tick\n");
}

TEST(ProcessOutput, WaitReturnsWhenDescendantKeepsPipeOpen) {
  // The background sleeper inherits stdout; wait must not wait for it. Both
  // ways of reading: the shared drainer (capture only) and a reader thread
  // (line callback).
  for (bool with_callback : {false, true}) {
    SCOPED_TRACE(with_callback ? "reader thread" : "shared drainer");
    LineLog out;
    SpawnOptions options;
    options.drain_timeout = 200ms;
    if (with_callback) options.on_stdout_line = out.callback();
    auto child = Process::spawn(sh("sleep 100 & echo started"), options);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait_for(kLong);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(child->stdout_text(), "started\n");
    if (with_callback) {
      EXPECT_EQ(out.lines, std::vector<std::string>{"started"});
    }
    pid_t group = child->pid();
    child = runtime::Err("dropped");  // destroying the Process kills what is left
    EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }));
  }
}

// The reader is still busy with earlier output when the drain time is up:
// what the child wrote before it ended is read all the same.
TEST(ProcessOutput, OutputWrittenBeforeTheExitSurvivesASlowReader) {
  std::vector<std::string> lines;
  SpawnOptions options;
  options.drain_timeout = 50ms;
  options.on_stdout_line = [&](std::string_view line) {
    if (lines.empty()) std::this_thread::sleep_for(500ms);  // busy past the drain time
    lines.emplace_back(line);
  };
  auto child = Process::spawn(sh("sleep 100 & echo first; sleep 0.1; echo second"), options);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait_for(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(child->stdout_text(), "first\nsecond\n");
}

TEST(ProcessOutput, CallbackAndCaptureTogether) {
  LineLog err;
  SpawnOptions options;
  options.on_stderr_line = err.callback();
  auto run = platform::run_captured(sh("echo out; echo one >&2; echo two >&2"), options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "one\ntwo\n");
  EXPECT_EQ(err.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ProcessOutput, ManyConcurrentChildren) {
  // Children on several threads at once share the drainer and the spawner.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto text = std::to_string(t) + "-" + std::to_string(i);
        auto run = platform::run_captured({"echo", text}, {}, kLong);
        if (run && run->status.success() && run->stdout_text == text + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(ProcessStatus, EveryExitIsReportedUnderParallelLoad) {
  // Threads start, wait for, kill and drop children all at once; each wait
  // gets its own child's status, and none waits in vain.
  constexpr int kThreads = 8, kEach = 24;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> wrong;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int code = (t * kEach + i) % 200;
        SpawnOptions options;
        if (i % 2 == 1) options.capture_limit = 0;
        const bool kill = i % 6 == 5;
        auto child = Process::spawn(kill ? sh("sleep 100 & exec sleep 100") : sh("exit " + std::to_string(code)),
                                    options);
        std::string problem;
        if (!child) {
          problem = child.error();
        } else {
          if (kill) std::thread([&] { child->kill_tree(); }).join();
          const auto status = child->wait_for(kLong);
          const ExitStatus expected = kill ? ExitStatus{-1, SIGKILL} : ExitStatus{code, 0};
          if (!status) problem = "no exit reported";
          else if (*status != expected) problem = status->describe() + " instead of " + expected.describe();
        }
        if (!problem.empty()) {
          std::lock_guard lock(mutex);
          wrong.push_back(std::to_string(t) + "/" + std::to_string(i) + ": " + problem);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

struct LineCase {
  const char* name;
  const char* printf_format;
  bool cr_ends_line;
  std::size_t max_line;
  std::vector<std::string> expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ProcessLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProcessLines, SplitsAsExpected) {
  const auto& c = GetParam();
  LineLog err;
  SpawnOptions options;
  options.on_stderr_line = err.callback();
  options.carriage_return_ends_line = c.cr_ends_line;
  if (c.max_line) options.max_line_bytes = c.max_line;
  auto child = Process::spawn({"sh", "-c", "printf \"$1\" >&2", "sh", c.printf_format}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->wait_for(kLong)->success());
  EXPECT_EQ(err.lines, c.expected);
  EXPECT_EQ(child->stderr_text().size() > 0, !c.expected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessLines,
    ::testing::Values(
        LineCase{"plain", "a\\nb\\n", false, 0, {"a", "b"}},
        LineCase{"no_final_newline", "a\\nb", false, 0, {"a", "b"}},
        LineCase{"empty_lines_kept", "\\n\\nx\\n", false, 0, {"", "", "x"}},
        LineCase{"crlf", "a\\r\\nb\\r\\n", false, 0, {"a", "b"}},
        LineCase{"crlf_cr_mode", "a\\r\\nb\\r\\n", true, 0, {"a", "b"}},
        LineCase{"cr_kept_without_cr_mode", "1%%\\r2%%\\r3%%\\n", false, 0, {"1%\r2%\r3%"}},
        LineCase{"cr_progress", "1%%\\r2%%\\r3%%\\rdone\\n", true, 0, {"1%", "2%", "3%", "done"}},
        LineCase{"long_line_in_pieces", "abcdefghij\\n", false, 4, {"abcd", "efgh", "ij"}},
        LineCase{"line_of_exactly_max", "abcd\\nefgh", false, 4, {"abcd", "efgh"}},
        LineCase{"nothing", "", false, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessStatus, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", {0, 0}, "exit code 0"},
           {"exit 3", {3, 0}, "exit code 3"},
           {"exit 255", {255, 0}, "exit code 255"},
           {"kill -TERM $$", {-1, SIGTERM}, "signal SIGTERM (Terminated)"},
           {"kill -KILL $$", {-1, SIGKILL}, "signal SIGKILL (Killed)"},
           // A writer past its file-size limit: named as the write error it is.
           {"ulimit -f 1; exec head -c 100000 /dev/zero > out.bin", {-1, SIGXFSZ}, "signal SIGXFSZ (File too large)"},
       }) {
    platform_test::TempDir dir;
    SpawnOptions options;
    options.working_dir = dir.path().string();
    auto run = platform::run_captured(sh(c.script), options, kLong);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, c.expected) << c.script;
    EXPECT_EQ(run->status.describe(), c.text);
    EXPECT_EQ(run->status.success(), c.expected.code == 0 && c.expected.signal == 0);
  }
}

TEST(ProcessStatus, ChildEndAsAUserReadsIt) {
  const struct {
    ExitStatus status;
    const char* words;
    const char* text;
  } cases[] = {
      {{-1, SIGXFSZ}, "", "ended by signal SIGXFSZ (File too large)"},
      {{-1, SIGKILL}, "  frame=1\nlast line\n", "ended by signal SIGKILL (Killed)\nframe=1\nlast line"},
      {{-1, SIGSEGV}, "\n", "ended by signal SIGSEGV (Segmentation fault)"},
      {{1, 0}, "Invalid data found\n", "Invalid data found"},
      {{3, 0}, " \n ", "ended with exit code 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::describe_child_end(c.status, c.words), c.text) << c.text;
  // The signals this layer sends itself are not the system's.
  EXPECT_TRUE(platform::ended_by_system_signal({-1, SIGXFSZ}));
  EXPECT_TRUE(platform::ended_by_system_signal({-1, SIGSEGV}));
  EXPECT_FALSE(platform::ended_by_system_signal({-1, SIGKILL}));
  EXPECT_FALSE(platform::ended_by_system_signal({-1, SIGTERM}));
  EXPECT_FALSE(platform::ended_by_system_signal({1, 0}));
}

TEST(ProcessStatus, WaitForTimesOutOnRunningChild) {
  auto child = Process::spawn({"sleep", "100"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->wait_for(50ms));
  EXPECT_FALSE(child->try_wait());
  child->kill_tree();
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST(ProcessSetup, EnvironmentSetAndRemove) {
  ::setenv("VELMORA_TEST_REMOVE_ME", "present", 1);
  ::setenv("VELMORA_TEST_KEEP_ME", "kept", 1);
  SpawnOptions options;
  options.set_env = {{"VELMORA_TEST_NEW", "a b;$(x)"}, {"VELMORA_TEST_KEEP_ME", "changed"}};
  options.unset_env = {"VELMORA_TEST_REMOVE_ME"};
  auto run = platform::run_captured(
      sh("echo \"${VELMORA_TEST_NEW-unset}|${VELMORA_TEST_KEEP_ME-unset}|${VELMORA_TEST_REMOVE_ME-unset}\""),
      options, kLong);
  ::unsetenv("VELMORA_TEST_REMOVE_ME");
  ::unsetenv("VELMORA_TEST_KEEP_ME");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "a b;$(x)|changed|unset\n");
}

TEST(ProcessSetup, CleanEnvironment) {
  SpawnOptions options;
  options.clear_env = true;
  options.set_env = {{"ONLY", "this"}};
  auto run = platform::run_captured({"env"}, options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "ONLY=this\n");
}

TEST(ProcessSetup, WorkingFolder) {
  platform_test::TempDir dir;
  SpawnOptions options;
  options.working_dir = dir.path().string();
  auto run = platform::run_captured({"pwd"}, options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

  options.working_dir = (dir.path() / "missing").string();
  auto child = Process::spawn({"pwd"}, options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("cannot enter working folder"), std::string::npos) << child.error();
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(ProcessSetup, ChildrenGetOurFolderAndFileLimitAsTheyAreNow) {
  // The process that starts the children was made long before: what we
  // changed since then must still reach them.
  ASSERT_TRUE(platform::run_captured({"true"}, {}, kLong));
  platform_test::TempDir dir;
  const auto before = std::filesystem::current_path();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lower = limit;
  lower.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 200) - 1;
  std::filesystem::current_path(dir.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  // A folder named relative to ours, then ours.
  std::filesystem::create_directory(dir.path() / "inner");
  SpawnOptions inner;
  inner.working_dir = "inner";
  auto relative = platform::run_captured({"pwd"}, inner, kLong);
  auto run = platform::run_captured(sh("pwd; ulimit -n"), {}, kLong);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::filesystem::current_path(before);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text,
            std::filesystem::canonical(dir.path()).string() + "\n" + std::to_string(lower.rlim_cur) + "\n");
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->stdout_text, std::filesystem::canonical(dir.path() / "inner").string() + "\n");
}

TEST(ProcessSetup, NewSessionWithoutTerminal) {
  auto child = Process::spawn({"cat", "/proc/self/stat"});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_for(kLong)->success());
  auto stat = child->stdout_text();
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  char state;
  long ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // Its parent is its supervisor (see below), a child of ours; without one,
  // it is ours.
  const auto parent = platform_test::proc_parent(static_cast<pid_t>(ppid));
  EXPECT_TRUE(ppid == ::getpid() || parent == ::getpid()) << ppid;
  EXPECT_EQ(pgrp, child->pid());
  EXPECT_EQ(session, child->pid());
  EXPECT_EQ(tty, 0);
}

TEST(ProcessSetup, OurDescriptorsAreNotInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto run = platform::run_captured(sh("ls /proc/$$/fd"), {}, kLong);
  ::close(leaked);
  ASSERT_TRUE(run) << run.error();
  std::istringstream names(run->stdout_text);
  std::vector<std::string> fds;
  for (std::string n; names >> n;) fds.push_back(n);
  // 0..2 plus the descriptor `ls` itself opens for the listing.
  EXPECT_LE(fds.size(), 4u) << run->stdout_text;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << run->stdout_text;
}

// A folder handed to the child at a number is the child's own there, open
// across the exec: it reads a file of it as "/dev/fd/<n>/<name>", and
// nothing else of ours comes along. Through the supervisor and without it,
// at numbers where the descriptors still to be placed may stand (the
// supervisor receives them at its lowest free numbers), and at the number
// ours already has. Ours stays open.
TEST(ProcessSetup, ADescriptorHandedOnIsTheChildsAtItsNumber) {
  platform_test::TempDir dir;
  platform_test::write_file(dir.path() / "note.txt", "through the folder");
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 3);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct Case {
    bool supervised;
    int number;
  };
  std::vector<Case> cases;
  for (int number = 3; number <= 8; ++number) cases.push_back({true, number});
  cases.push_back({true, folder});
  cases.push_back({false, 3});
  cases.push_back({false, folder});
  cases.push_back({true, 200});
  for (const Case& c : cases) {
    SCOPED_TRACE((c.supervised ? "supervised, at " : "direct, at ") + std::to_string(c.number));
    SpawnOptions options;
    options.stdin_mode = platform::StdinMode::Pipe;
    options.die_with_parent = c.supervised;
    options.handed_fd = {folder, c.number};
    const std::string at = std::to_string(c.number);
    auto child = Process::spawn(sh("read l; echo \"$l\"; cat /dev/fd/" + at + "/note.txt; echo; ls /proc/$$/fd"),
                                options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->write_stdin("from stdin\n"));
    child->close_stdin();
    auto status = child->wait_for(kLong);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << child->stderr_text();
    std::istringstream lines(child->stdout_text());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "from stdin");
    EXPECT_EQ(second, "through the folder");
    std::vector<std::string> fds;
    for (std::string n; lines >> n;) fds.push_back(n);
    EXPECT_EQ(std::count(fds.begin(), fds.end(), at), 1) << child->stdout_text();
    EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), c.number == leaked ? 1 : 0)
        << child->stdout_text();
    EXPECT_LE(fds.size(), 5u) << child->stdout_text();
  }
  EXPECT_GE(::fcntl(folder, F_GETFD), 0);
  ::close(leaked);
  // Below 3 it would take a standard stream's place; a closed one is none.
  SpawnOptions low;
  low.handed_fd = {folder, 2};
  auto refused = Process::spawn({"true"}, low);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start true: a descriptor handed on goes at 3 or above, not 2");
  ::close(folder);
  SpawnOptions closed;
  closed.handed_fd = {folder, 3};
  refused = Process::spawn({"true"}, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start true: the descriptor to hand on: Bad file descriptor");
}

TEST(ProcessSetup, StdinIsClosedByDefault) {
  auto run = platform::run_captured({"cat"}, {}, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_text, "");
}

TEST(ProcessSetup, StdinPipe) {
  SpawnOptions options;
  options.stdin_mode = platform::StdinMode::Pipe;
  auto child = Process::spawn({"cat"}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->write_stdin("hello\n"));
  EXPECT_TRUE(child->write_stdin(std::string(200000, 'x')));
  child->close_stdin();
  EXPECT_TRUE(child->wait_for(kLong)->success());
  EXPECT_EQ(child->stdout_text(), "hello\n" + std::string(200000, 'x'));
  EXPECT_FALSE(child->write_stdin("late"));
}

TEST(ProcessSetup, WriteToExitedChildFailsWithoutSigpipe) {
  SpawnOptions options;
  options.stdin_mode = platform::StdinMode::Pipe;
  auto child = Process::spawn({"true"}, options);
  ASSERT_TRUE(child) << child.error();
  child->wait();
  // Would end the test process with SIGPIPE if the layer did not guard it.
  EXPECT_FALSE(child->write_stdin("nobody reads this"));
}

TEST(ProcessSpawn, FailuresAreClearErrors) {
  platform_test::TempDir dir;
  auto plain = dir.path() / "plain.sh";
  platform_test::write_file(plain, "#!/bin/sh\necho hi\n");
  struct Case {
    std::vector<std::string> argv;
    SpawnOptions options;
    const char* expected;
  };
  SpawnOptions no_path;
  no_path.set_env = {{"PATH", "/nonexistent"}};
  SpawnOptions bad_env;
  bad_env.set_env = {{"A=B", "x"}};
  runtime::CancelSource cancelled;
  cancelled.cancel();
  SpawnOptions cancelled_options;  // nothing is started for a cancelled token
  cancelled_options.cancel = cancelled.token();
  std::vector<Case> cases = {
      {{"velmora-no-such-program"}, {}, "Failed to start velmora-no-such-program: program not found on PATH"},
      {{"sh"}, no_path, "Failed to start sh: program not found on PATH"},
      {{(dir.path() / "missing").string()}, {}, "No such file or directory"},
      {{plain.string()}, {}, "Permission denied"},
      {{dir.path().string()}, {}, "Permission denied"},
      {{}, {}, "Failed to start: empty command"},
      {{"true"}, bad_env, "Invalid environment variable name: A=B"},
      {{"true"}, cancelled_options, "Failed to start true: cancelled"},
  };
  for (auto& c : cases) {
    auto child = Process::spawn(c.argv, c.options);
    ASSERT_FALSE(child) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_NE(child.error().find(c.expected), std::string::npos) << child.error();
  }
}

TEST(ProcessSpawn, ArgumentsReachChildUnchanged) {
  std::vector<std::string> args = {"printf", "%s|", "a b", "$(id)", "; rm -rf /", "'\"", "", "-x"};
  auto run = platform::run_captured(args, {}, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "a b|$(id)|; rm -rf /|'\"||-x|");
}

TEST(ProcessSpawn, ProgramWithSlashIsNotSearched) {
  platform_test::TempDir dir;
  auto script = dir.path() / "tool";
  platform_test::write_file(script, "#!/bin/sh\necho local tool\n", std::filesystem::perms::owner_all);
  SpawnOptions options;
  options.working_dir = dir.path().string();
  auto run = platform::run_captured({"./tool"}, options, kLong);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, "local tool\n");
}

// Resident kilobytes of a process, from /proc/<pid>/status.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(ProcessSupervisor, HoldsNoCopyOfOurMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep the supervisor's copy of our memory";
#endif
  // 256 MiB of ours, written, then a child: its supervisor, a copy of us made
  // by fork, must give the copy back instead of pinning it while we change it.
  std::vector<char> ballast(256u << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);
  auto child = Process::spawn({"sleep", "30"});
  ASSERT_TRUE(child) << child.error();
  const auto supervisor = platform_test::proc_parent(child->pid());
  ASSERT_TRUE(supervisor);
  ASSERT_NE(*supervisor, ::getpid());
  EXPECT_TRUE(eventually([&] { return resident_kb(*supervisor) >= 0 && resident_kb(*supervisor) < 64 * 1024; }))
      << resident_kb(*supervisor) << " kB";
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i + 1);
  EXPECT_LT(resident_kb(*supervisor), 64 * 1024);
  child->kill_tree();
  EXPECT_TRUE(child->wait_for(kLong));
}

namespace {

// Restores the default action of SIGPIPE (ending the process) for one test;
// the test main ignores it, as the application does.
class DefaultSigpipe {
 public:
  DefaultSigpipe() { old_ = std::signal(SIGPIPE, SIG_DFL); }
  ~DefaultSigpipe() { std::signal(SIGPIPE, old_); }

 private:
  void (*old_)(int) = SIG_DFL;
};

}  // namespace

// The program ignores SIGXFSZ (a write past the file-size limit is then an
// error, not our end); a child it starts gets the default back, so a tool
// under a file-size limit ends as it would anywhere else.
TEST(ProcessSpawn, AChildMeetsItsFileSizeLimitWithTheDefaultSignal) {
  void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
  platform_test::TempDir dir;
  auto run = platform::run_captured(
      sh("ulimit -f 1 && exec head -c 65536 /dev/zero > '" + (dir.path() / "big").string() + "'"), {}, kLong);
  std::signal(SIGXFSZ, old);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.signal, SIGXFSZ) << run->status.describe();
}

// The supervisor of a running child is killed from outside; then the child
// is cancelled, killed, detached or dropped. None of these may end us (the
// layer writes to the supervisor, which has gone, even with SIGPIPE's
// default action), and each finds the child gone with its group.
TEST(ProcessSupervisor, ASupervisorThatWentAwayIsAChildThatWentAway) {
  DefaultSigpipe default_sigpipe;
  enum class Then { Cancel, KillTree, Detach, Drop };
  for (const Then then : {Then::Cancel, Then::KillTree, Then::Detach, Then::Drop}) {
    SCOPED_TRACE(then == Then::Cancel     ? "cancel"
                 : then == Then::KillTree ? "kill_tree"
                 : then == Then::Detach   ? "detach"
                                          : "drop");
    runtime::CancelSource source;
    LineLog out;
    SpawnOptions options;
    options.cancel = source.token();
    std::optional<Process> child;
    {
      auto spawned = out.spawn(sh("sleep 100 & echo $!; exec sleep 100"), options);
      ASSERT_TRUE(spawned) << spawned.error();
      child.emplace(std::move(*spawned));
    }
    const pid_t background = std::stoi(out.wait_first());
    const pid_t pid = child->pid();
    const auto supervisor = platform_test::proc_parent(pid);
    ASSERT_TRUE(supervisor);
    ASSERT_NE(*supervisor, ::getpid());
    ASSERT_EQ(::kill(*supervisor, SIGKILL), 0);
    // Dead and not yet reaped by us: its end of the control channel is closed.
    ASSERT_TRUE(eventually([&] {
      auto info = platform_test::proc_info(*supervisor);
      return info && info->state == 'Z';
    }));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));  // the parent-death signal

    if (then == Then::Cancel) {
      source.cancel();
      EXPECT_TRUE(child->cancelled());
    } else if (then == Then::KillTree) {
      child->kill_tree();
    } else if (then == Then::Detach) {
      child->detach();
    }
    if (then == Then::Cancel || then == Then::KillTree) {
      auto status = child->wait_for(kLong);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, SIGKILL);
    }
    child.reset();
    EXPECT_TRUE(eventually([&] { return !alive(background); }));
    EXPECT_FALSE(alive(pid));
  }
}

// Threads of ours come and go (the blocking pool retires idle ones); a child
// must not die with the thread that started it, only with us.
TEST(ProcessSupervisor, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  std::thread([&] {
    auto spawned = Process::spawn({"sleep", "100"});
    if (spawned) child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(300ms)) << "ended with its thread";
  child->kill_tree();
  EXPECT_EQ(child->wait_for(kLong)->signal, SIGKILL);
}
