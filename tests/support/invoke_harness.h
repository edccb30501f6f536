// The invoke harness (tools/invoke) run as its own process with a home of
// the test's, optionally under strace with a fault injected into one system
// call (an error, or SIGKILL at that call: a real kill at that step):
//
//   test_support::InvokeRun run = test_support::run_invoke(
//       VELMORA_INVOKE_PROGRAM, home.path(), {request}, {"renameat:error=EIO:when=2"});
//   run.replies[0]  // {"ok": ...} or {"error": ...}; empty when it was killed
//
// Each run starts the program anew: its setup step runs first, as at every
// start.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace test_support {

struct InvokeRun {
  std::vector<nlohmann::ordered_json> replies;  // in the order they came
  bool killed = false;                          // ended by a signal, or no clean exit
  std::string stderr_text;
};

// Whether strace can inject faults here (a container may forbid ptrace).
inline bool strace_can_inject() {
  auto probe = platform::Process::spawn({"strace", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"}, {});
  if (!probe) return false;
  auto status = probe->wait_for(std::chrono::seconds(30));
  return status && status->code == 0;
}

// The harness at work in the background, for a test that waits for a
// state of the files it writes, then kills it there (a real SIGKILL) or
// lets it end:
//
//   test_support::InvokeChild child(VELMORA_INVOKE_PROGRAM, home.path(), {request});
//   child.wait_until([&] { return fs::exists(stage); }, std::chrono::minutes(2));
//   child.kill();            // or: InvokeRun run = child.finish();
//
// `injects` are strace's "-e inject=" values without the prefix, one per
// system call ("renameat:error=EIO:when=2", "fsync:signal=KILL:when=5");
// strace traces just those calls, and counts each per thread. With
// `only_path`, only the calls on that file are traced and counted. All the
// requests are sent at the start, then the input ends.
class InvokeChild {
 public:
  InvokeChild(const std::string& program, const std::filesystem::path& home,
              const std::vector<nlohmann::ordered_json>& requests, const std::vector<std::string>& injects = {},
              const std::filesystem::path& only_path = {}) {
    std::vector<std::string> argv;
    if (!injects.empty()) {
      std::string calls;
      for (const auto& i : injects) calls += (calls.empty() ? "" : ",") + i.substr(0, i.find(':'));
      argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls};
      if (!only_path.empty()) {
        argv.push_back("-P");
        argv.push_back(only_path.string());
      }
      for (const auto& i : injects) {
        argv.push_back("-e");
        argv.push_back("inject=" + i);
      }
    }
    argv.push_back(program);
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG"};
    const std::filesystem::path tmp = home / "tmp";
    std::filesystem::create_directories(tmp);
    o.set_env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}, {"TMPDIR", tmp.string()}};
    auto child = platform::Process::spawn(argv, o);
    if (!child) {
      start_error_ = child.error();
      return;
    }
    child_.emplace(std::move(*child));
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    child_->write_stdin(input);
    child_->close_stdin();
  }

  // Whether the run started; why not when it did not.
  bool started() const { return child_.has_value(); }
  const std::string& start_error() const { return start_error_; }

  // Polls `reached` until it holds, the run ends or `limit` passes;
  // whether it holds.
  bool wait_until(const std::function<bool()>& reached, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
      if (ended() || std::chrono::steady_clock::now() >= deadline) return reached();
    }
    return true;
  }
  // Whether the run has ended (it waits a moment for that).
  bool ended() {
    if (!child_ || status_) return true;
    status_ = child_->wait_for(std::chrono::milliseconds(2));
    return status_.has_value();
  }
  // SIGKILL to the whole run (the harness, and strace around it), and
  // waits for its end.
  void kill() {
    if (!child_) return;
    child_->kill_tree();
    if (!status_) status_ = child_->wait_for(std::chrono::seconds(30));
  }
  // Waits for the end of the run and reads its replies.
  InvokeRun finish(std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    InvokeRun run;
    if (!child_) {
      run.killed = true;
      run.stderr_text = start_error_;
      return run;
    }
    if (!status_) status_ = child_->wait_for(limit);
    run.killed = !status_ || status_->code != 0;
    run.stderr_text = child_->stderr_text();
    std::istringstream lines(child_->stdout_text());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (j.is_object() && (j.contains("ok") || j.contains("error"))) run.replies.push_back(std::move(j));
    }
    return run;
  }

 private:
  std::optional<platform::Process> child_;
  std::optional<platform::ExitStatus> status_;
  std::string start_error_;
};

// One whole run: started, its input ended, waited for (three minutes at
// the most) and read.
inline InvokeRun run_invoke(const std::string& program, const std::filesystem::path& home,
                            const std::vector<nlohmann::ordered_json>& requests,
                            const std::vector<std::string>& injects = {},
                            const std::filesystem::path& only_path = {}) {
  return InvokeChild(program, home, requests, injects, only_path).finish();
}

}  // namespace test_support
