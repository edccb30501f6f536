// The real executable run as a user runs `velm`: through a link named
// "velm" in a temporary folder, with its own HOME, XDG folders and TMPDIR,
// and nothing of the test machine's credentials or service settings.
//
//   test_support::VelmRunner velm(VELMORA_EXE);
//   auto r = velm.run({"auth", "bogus"});
//   EXPECT_EQ(r.exit_code, 1);  EXPECT_EQ(r.err, "Unknown auth action: bogus\n\n");
//
// `env` of a run adds or overrides variables; `settings_path()` is where the
// windowed face keeps its settings for this home.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace test_support {

struct VelmRun {
  int exit_code = -1;  // -1 when a signal ended it or it timed out
  std::string out;
  std::string err;
  bool timed_out = false;
  // `run_watching_memory` only: the highest VmHWM (peak resident set, KiB)
  // read from /proc/<pid>/status while the run went on.
  long peak_kib = 0;
};

// What `run_with_broken_output` breaks: standard output on a full disk
// (/dev/full) or into a pipe its reader has closed, or standard error on a
// full disk.
enum class BrokenOutput { FullDisk, ClosedPipe, ErrorsToFullDisk };

class VelmRunner {
 public:
  explicit VelmRunner(const std::filesystem::path& executable, std::string identifier = "co.velmora.desktop")
      : dir_("velm-run"), identifier_(std::move(identifier)) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(tmp());
    std::filesystem::create_symlink(std::filesystem::absolute(executable), program());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
  std::filesystem::path program() const { return bin() / "velm"; }
  std::filesystem::path data_home() const { return home() / ".local/share"; }
  std::filesystem::path cache_home() const { return home() / ".cache"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path app_data_dir() const { return data_home() / identifier_; }
  std::filesystem::path settings_path() const { return app_data_dir() / ".settings.json"; }
  std::filesystem::path manifest_cache_path() const { return cache_home() / "velmora" / "cli-manifest.json"; }

  VelmRun run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, env, timeout);
  }

  // As `run`, under a file-size limit (`ulimit -f blocks` of /bin/sh, in
  // its blocks of 512 or 1024 bytes): a write past it fails with EFBIG, as
  // velm ignores SIGXFSZ.
  VelmRun run_with_file_size_limit(const std::vector<std::string>& args, unsigned blocks,
                                   const std::vector<std::pair<std::string, std::string>>& env = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return run_with_ulimit("-f", blocks, args, env, timeout);
  }

  // As `run`, with at most `count` open descriptors (`ulimit -n`).
  VelmRun run_with_open_file_limit(const std::vector<std::string>& args, unsigned count,
                                   const std::vector<std::pair<std::string, std::string>>& env = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return run_with_ulimit("-n", count, args, env, timeout);
  }

  // As `run`, with `input` on standard input (then closed).
  VelmRun run_with_input(const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions o = options(env);
    o.stdin_mode = platform::StdinMode::Pipe;
    VelmRun r;
    auto child = platform::Process::spawn(argv, std::move(o));
    if (!child) {
      r.err = "cannot start velm: " + child.error();
      return r;
    }
    child->write_stdin(input);
    child->close_stdin();
    auto status = child->wait_for(timeout);
    if (!status) {
      r.timed_out = true;
      child->kill_tree();
      status = child->wait();
    }
    r.exit_code = status->signalled() ? -1 : status->code;
    r.out = child->stdout_text();
    r.err = child->stderr_text();
    return r;
  }

  // As `run`, with standard output (and error) a terminal: `script` (of
  // bsdutils, always installed on Debian) runs
  // velm on a new pseudo-terminal; `out` is what the terminal showed.
  VelmRun run_in_terminal(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto quote = [](const std::string& word) {
      std::string q = "'";
      for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    std::string line = quote(program().string());
    for (const auto& a : args) line += " " + quote(a);
    VelmRun r;
    auto captured = platform::run_captured({"/usr/bin/script", "-qec", line, "/dev/null"}, options(env), timeout);
    if (!captured) {
      r.err = "cannot start script: " + captured.error();
      return r;
    }
    r.timed_out = captured->timed_out;
    r.exit_code = captured->status.signalled() ? -1 : captured->status.code;
    r.out = captured->stdout_text;
    r.err = captured->stderr_text;
    return r;
  }

  // As `run`, with one stream broken (see `BrokenOutput`): a closed pipe's
  // only reader has closed it before velm starts, so every write fails with
  // EPIPE.
  VelmRun run_with_broken_output(const std::vector<std::string>& args, BrokenOutput where,
                                 const std::vector<std::pair<std::string, std::string>>& env = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    // The reader side closes its end and then makes a mark; velm starts only
    // once the mark exists and reports its exit code on standard error.
    const std::string script =
        where == BrokenOutput::FullDisk           ? std::string("exec \"$0\" \"$@\" > /dev/full")
        : where == BrokenOutput::ErrorsToFullDisk ? std::string("exec \"$0\" \"$@\" 2> /dev/full")
                                                  : std::string("m=\"$TMPDIR/reader-closed.$$\"; "
                          "{ while [ ! -e \"$m\" ]; do sleep 0.01; done; \"$0\" \"$@\"; "
                          "echo \"velm-exit=$?\" >&2; } | { exec 0<&-; : > \"$m\"; }; rm -f \"$m\"");
    std::vector<std::string> argv{"/bin/sh", "-c", script, program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    VelmRun r;
    auto captured = platform::run_captured(argv, options(env), timeout);
    if (!captured) {
      r.err = "cannot start sh: " + captured.error();
      return r;
    }
    r.timed_out = captured->timed_out;
    r.exit_code = captured->status.signalled() ? -1 : captured->status.code;
    r.out = std::move(captured->stdout_text);
    r.err = std::move(captured->stderr_text);
    if (where == BrokenOutput::ClosedPipe) {
      const auto mark = r.err.rfind("velm-exit=");
      r.exit_code = mark == std::string::npos ? -1 : std::atoi(r.err.c_str() + mark + 10);
      if (mark != std::string::npos) r.err.erase(mark);
    }
    return r;
  }

  // As `run`, reading velm's peak resident set from /proc while it runs.
  VelmRun run_watching_memory(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    VelmRun r;
    auto child = spawn(args, env);
    if (!child) {
      r.err = "cannot start velm: " + child.error();
      return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<platform::ExitStatus> status;
    while (!(status = child->wait_for(std::chrono::milliseconds(10)))) {
      r.peak_kib = std::max(r.peak_kib, peak_resident_kib(child->pid()));
      if (std::chrono::steady_clock::now() > deadline) {
        r.timed_out = true;
        child->kill_tree();
        status = child->wait();
        break;
      }
    }
    r.exit_code = status->signalled() ? -1 : status->code;
    r.out = child->stdout_text();
    r.err = child->stderr_text();
    return r;
  }

  // VmHWM of a live process in KiB; 0 once it has gone.
  static long peak_resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }

  // How a user starts velm: from a terminal (signals at their default
  // actions), under `nohup` (SIGHUP ignored), or as a background job of a
  // script (`velm ... &` in a non-interactive shell: SIGINT and SIGQUIT
  // ignored).
  enum class Start { Direct, Nohup, ScriptBackground };

  // A velm started by `spawn_started`: `process` is velm itself or, for a
  // background job, the shell that waits for it; `pid` is velm's.
  struct Started {
    platform::Process process;
    pid_t pid = 0;
    // The signal that ended velm (the shell reports it as 128 + its
    // number), 0 when it exited.
    static int ending_signal(const platform::ExitStatus& status) {
      if (status.signalled()) return status.signal;
      return status.code > 128 ? status.code - 128 : 0;
    }
    // Whether velm ignores `sig` now (the SigIgn mask of /proc).
    bool ignores(int sig) const { return signal_in_mask(pid, "SigIgn:", sig); }
  };

  runtime::Result<Started> spawn_started(Start start, const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    std::vector<std::string> argv;
    const std::filesystem::path pid_file = root() / "background-velm.pid";
    if (start == Start::Nohup) argv = {"/usr/bin/nohup"};
    if (start == Start::ScriptBackground) {
      std::filesystem::remove(pid_file);
      argv = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo $! > '" + pid_file.string() + ".new'; mv '" + pid_file.string() +
                                   ".new' '" + pid_file.string() + "'; wait $!"};
    }
    argv.push_back(program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = platform::Process::spawn(argv, options(env));
    if (!process) return runtime::Err(process.error());
    Started started{std::move(*process), 0};
    started.pid = started.process.pid();
    if (start == Start::ScriptBackground) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (started.pid == started.process.pid()) {
        std::ifstream in(pid_file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) started.pid = pid;
        else if (std::chrono::steady_clock::now() > deadline) return runtime::Err("the shell never started velm");
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return started;
  }

  // Starts velm and returns at once (a test that signals or watches it).
  runtime::Result<platform::Process> spawn(const std::vector<std::string>& args,
                                           const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::Process::spawn(argv, options(env));
  }

 private:
  // velm under `ulimit <option> <value>` of /bin/sh (exit 125 when the
  // shell cannot set it).
  VelmRun run_with_ulimit(const char* option, unsigned value, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv{"/bin/sh", "-c", std::string("ulimit ") + option + " \"$0\" || exit 125; exec \"$@\"",
                                  std::to_string(value), program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, env, timeout);
  }

  VelmRun run_argv(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   std::chrono::milliseconds timeout) const {
    VelmRun r;
    auto captured = platform::run_captured(argv, options(env), timeout);
    if (!captured) {
      r.err = "cannot start " + argv.front() + ": " + captured.error();
      return r;
    }
    r.exit_code = captured->status.signalled() ? -1 : captured->status.code;
    r.out = std::move(captured->stdout_text);
    r.err = std::move(captured->stderr_text);
    r.timed_out = captured->timed_out;
    return r;
  }

  platform::SpawnOptions options(const std::vector<std::pair<std::string, std::string>>& env) const {
    platform::SpawnOptions o;
    o.search_path = false;
    o.unset_env = {"VELM_API_TOKEN",   "VELM_API_URL",     "VELMORA_LOG",       "VELMORA_CONNECT_TO",
                   "http_proxy",       "https_proxy",      "HTTP_PROXY",        "HTTPS_PROXY",
                   "ALL_PROXY",        "all_proxy",        "VELMORA_CLI_CONNECT_TIMEOUT_MS",
                   "VELMORA_CLI_IDLE_TIMEOUT_MS", "VELMORA_CLI_BRIDGE_WAIT_MS", "VELMORA_CLI_YTDLP_TIMEOUT_MS"};
    o.set_env = {{"HOME", home().string()},
                 {"XDG_DATA_HOME", data_home().string()},
                 {"XDG_CACHE_HOME", cache_home().string()},
                 {"XDG_CONFIG_HOME", config_home().string()},
                 {"XDG_RUNTIME_DIR", tmp().string()},
                 {"TMPDIR", tmp().string()},
                 // Nothing reaches the internet or a real browser unless a
                 // test points it somewhere: the release manifest is a
                 // closed port on 127.0.0.1 and the opener does nothing.
                 {"VELMORA_UPDATER_ENDPOINTS", "http://127.0.0.1:9/desktop-releases/latest.json"},
                 {"VELMORA_OPENER", "true"},
                 {"VELMORA_INSTALL_DIR", (home() / "no-installation").string()}};
    for (const auto& e : env) o.set_env.push_back(e);
    return o;
  }

  TempDir dir_;
  std::string identifier_;
};

// The signals a test sends to an interrupted run, and how velm was started:
// a signal ignored at the start (`then` set) must change nothing, and
// `then` ends the run instead.
struct VelmInterruption {
  const char* name;
  int number;
  bool group;  // to velm's process group (a terminal's Ctrl+C)
  VelmRunner::Start start = VelmRunner::Start::Direct;
  int then = 0;
  // The signal the run must end by.
  int ends_by() const { return then != 0 ? then : number; }
};

inline std::vector<VelmInterruption> velm_interruptions() {
  using Start = VelmRunner::Start;
  return {
      {"SIGINT", SIGINT, false},
      {"SIGINT to the group", SIGINT, true},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP under nohup, then SIGTERM", SIGHUP, false, Start::Nohup, SIGTERM},
      {"SIGINT under nohup", SIGINT, false, Start::Nohup},
      {"SIGINT to a script's background job, then SIGHUP", SIGINT, false, Start::ScriptBackground, SIGHUP},
  };
}

}  // namespace test_support
