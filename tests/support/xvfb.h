// A private X server for tests that open real windows: Xvfb on a display
// number it picks itself (-displayfd), no TCP listener, gone with the object.
// Optionally a private D-Bus session bus beside it (for the tray and
// notifications), so nothing reaches the desktop the tests run on.
//
//   test_support::Xvfb x;              // DISPLAY now names it
//   test_support::SessionBus bus;      // DBUS_SESSION_BUS_ADDRESS too
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

namespace detail {

// Starts `argv` with its standard output on a pipe; answers the child's pid
// and the first line it prints there (waits at most `limit`).
inline std::pair<pid_t, std::string> spawn_reading_line(std::vector<std::string> argv, int fd_slot,
                                                        std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], fd_slot);  // dup2 clears close-on-exec on the copy
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      if (fd_slot != 1) ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return {pid, line};
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace detail

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24") {
    auto [pid, line] = detail::spawn_reading_line(
        {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        3, std::chrono::seconds(30));
    pid_ = pid;
    if (line.empty()) {
      detail::stop(pid_);
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + line;
    if (const char* old = ::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", display_.c_str(), 1);
    // Windows of the tests never go to a Wayland compositor of the machine.
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~Xvfb() {
    detail::stop(pid_);
    if (old_.empty())
      ::unsetenv("DISPLAY");
    else
      ::setenv("DISPLAY", old_.c_str(), 1);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string old_;
};

class SessionBus {
 public:
  SessionBus() {
    auto [pid, line] = detail::spawn_reading_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, 1,
                                                  std::chrono::seconds(30));
    pid_ = pid;
    if (line.empty()) {
      detail::stop(pid_);
      throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() { detail::stop(pid_); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace test_support
