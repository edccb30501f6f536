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

// `injects` are strace's "-e inject=" values without the prefix, one per
// system call ("renameat:error=EIO:when=2", "fsync:signal=KILL:when=5");
// strace traces just those calls, and counts each per thread. With
// `only_path`, only the calls on that file are traced and counted.
inline InvokeRun run_invoke(const std::string& program, const std::filesystem::path& home,
                            const std::vector<nlohmann::ordered_json>& requests,
                            const std::vector<std::string>& injects = {},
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
  InvokeRun run;
  auto child = platform::Process::spawn(argv, o);
  if (!child) {
    run.killed = true;
    run.stderr_text = child.error();
    return run;
  }
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  child->write_stdin(input);
  child->close_stdin();
  auto status = child->wait_for(std::chrono::minutes(3));
  run.killed = !status || status->code != 0;
  run.stderr_text = child->stderr_text();
  std::istringstream lines(child->stdout_text());
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_object() && (j.contains("ok") || j.contains("error"))) run.replies.push_back(std::move(j));
  }
  return run;
}

}  // namespace test_support
