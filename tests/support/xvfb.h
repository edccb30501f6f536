// A virtual X display of the test's own: Xvfb picks a free display number
// itself ("-displayfd") and announces it once it accepts connections. The
// server dies with the fixture (its whole process group is ended).
// `Xvfb::resize` shrinks the screen while programs use it, as a monitor
// change does (RandR, through `xrandr`).
//
//   test_support::Xvfb x("320x240x24");
//   if (!x.ok()) GTEST_SKIP() << x.error();
//   use x.display()  // ":5"
//
// `SessionBus` is a private D-Bus session bus beside it (for the tray and
// notifications), so nothing reaches the desktop the tests run on; it points
// DBUS_SESSION_BUS_ADDRESS at itself while it lives. Its socket lies in a
// folder of its own in the temporary folder, removed with it (the daemon is
// killed, so it cannot remove a socket in /tmp itself).
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/path_search.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

// An X server of the test's own that announces its display number
// ("-displayfd") once it accepts connections; ended with its fixture.
class XServer {
 public:
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // The server's process id (to pause it with SIGSTOP, say); 0 without one.
  pid_t pid() const { return server_ ? server_->pid() : 0; }

 protected:
  XServer(const char* name, std::vector<std::string> args, std::chrono::milliseconds wait,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    auto program = platform::find_program_on_path(name);
    if (!program) {
      error_ = std::string(name) + " is not installed";
      return;
    }
    platform::SpawnOptions options;
    options.set_env = std::move(env);
    options.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (number_.empty()) number_ = std::string(line);
    };
    args.insert(args.begin(), {program->string(), "-displayfd", "1"});
    args.insert(args.end(), {"-nolisten", "tcp"});
    auto server = platform::Process::spawn(args, options);
    if (!server) {
      error_ = server.error();
      return;
    }
    server_.emplace(std::move(*server));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!number_.empty()) {
          display_ = ":" + number_;
          return;
        }
      }
      if (server_->exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = std::string(name) + " announced no display: " + server_->stderr_text();
    server_->kill_tree();
  }
  // Ended by SIGTERM (woken first, in case a test left it paused), so it
  // removes its socket in /tmp/.X11-unix; SIGKILL after a second.
  ~XServer() {
    if (!server_) return;
    ::kill(server_->pid(), SIGCONT);
    server_->terminate_tree(std::chrono::seconds(1));
  }

 private:
  std::mutex mutex_;
  std::string number_;
  std::string display_;
  std::string error_;
  std::optional<platform::Process> server_;
};

class Xvfb : public XServer {
 public:
  explicit Xvfb(const std::string& screen = "320x240x24",
                std::chrono::milliseconds wait = std::chrono::seconds(20))
      : XServer("Xvfb", {"-screen", "0", screen}, wait) {}

  // Gives the screen a new size (smaller than the one it started with, which
  // is Xvfb's largest): a mode of that size is added to its one output and
  // set, and the root window follows. Empty on success, else why not. Call
  // it while a program is connected to the display: Xvfb resets to its
  // first size once its last client has gone.
  std::string resize(int width, int height) const {
    auto xrandr = platform::find_program_on_path("xrandr");
    if (!xrandr) return "xrandr is not installed";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string mode = size + "-velm";
    // A modeline Xvfb takes as it is: the visible size, with small blanking.
    const std::vector<std::vector<std::string>> steps = {
        {"--newmode", mode, std::to_string(width * height * 60 / 1000000 + 1), std::to_string(width),
         std::to_string(width + 8), std::to_string(width + 16), std::to_string(width + 24), std::to_string(height),
         std::to_string(height + 1), std::to_string(height + 2), std::to_string(height + 3)},
        {"--addmode", "screen", mode},
        {"--output", "screen", "--mode", mode, "--fb", size},
    };
    for (const auto& step : steps) {
      std::vector<std::string> argv{xrandr->string(), "--display", display()};
      argv.insert(argv.end(), step.begin(), step.end());
      auto run = platform::run_captured(argv, {}, std::chrono::seconds(20));
      if (!run) return run.error();
      if (run->timed_out) return "xrandr did not answer in time";
      // A mode of that name left by an earlier resize is no error.
      if (!run->status.success() && step[0] != "--newmode" && step[0] != "--addmode")
        return "xrandr " + step[0] + " failed: " + run->stderr_text;
    }
    return {};
  }
};

class SessionBus {
 public:
  // `as_session_bus`: DBUS_SESSION_BUS_ADDRESS points at it while it lives
  // (else only `address` names it, for a child's environment).
  explicit SessionBus(std::chrono::milliseconds wait = std::chrono::seconds(20), bool as_session_bus = true) {
    auto program = platform::find_program_on_path("dbus-daemon");
    if (!program) throw std::runtime_error("dbus-daemon is not installed");
    platform::SpawnOptions options;
    options.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (address_.empty()) address_ = std::string(line);
    };
    auto daemon = platform::Process::spawn({program->string(), "--session", "--nofork", "--print-address=1",
                                            "--address=unix:dir=" + dir_.path().string()},
                                           options);
    if (!daemon) throw std::runtime_error("dbus-daemon did not start: " + daemon.error());
    daemon_.emplace(std::move(*daemon));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!address_.empty()) {
          if (!as_session_bus) return;
          set_environment_ = true;
          if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
          ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
          return;
        }
      }
      if (daemon_->exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    daemon_->kill_tree();
    throw std::runtime_error("dbus-daemon announced no address");
  }
  ~SessionBus() {
    if (set_environment_) {
      if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (daemon_) daemon_->kill_tree();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // The folder of its socket (for a run that ends without destructors).
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_{"velmora-bus"};  // declared first: it goes after the daemon
  std::mutex mutex_;
  std::string address_;
  std::optional<std::string> old_;
  bool set_environment_ = false;
  std::optional<platform::Process> daemon_;
};

}  // namespace test_support
