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

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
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
    // No reset when the last client goes: a test that opens the display
    // right after another closed it would find it refusing connections.
    args.insert(args.end(), {"-nolisten", "tcp", "-noreset"});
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
  // set, and the root window follows. Empty on success, else why not.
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

// Xvnc (TigerVNC) as an X server with several monitors: each screen of a
// layout is a RandR output of its own (VNC-0, VNC-1, ... in layout order),
// which GDK lists as monitors; Xvfb has one output, and a monitor made with
// `xrandr --setmonitor` does not reach GDK. A layout is set as a VNC viewer
// asks for one (the protocol's SetDesktopSize message, over the server's
// Unix socket; no TCP port is opened); it can be set again while programs
// run, a monitor removed or added.
//
//   test_support::Xvnc x("1366x768");
//   x.set_layout({{0, 0, 1366, 768}, {1366, 0, 1920, 1080}}, 1);  // the second is primary
class Xvnc : public XServer {
 public:
  struct Screen {
    int x, y, width, height;
  };

  explicit Xvnc(const std::string& geometry = "1024x768", std::chrono::milliseconds wait = std::chrono::seconds(20))
      : Xvnc(std::make_unique<TempDir>("velmora-xvnc"), geometry, wait) {}

  // Lays the desktop out as `screens` (the framebuffer covers them all) and
  // makes screen `primary` the primary monitor. Empty on success, else why
  // not. Waits for the server's answer (at most `wait`).
  std::string set_layout(const std::vector<Screen>& screens, std::size_t primary = 0,
                         std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    if (screens.empty() || primary >= screens.size()) return "no screen to lay out";
    if (auto failed = send_layout(screens, wait); !failed.empty()) return failed;
    auto xrandr = platform::find_program_on_path("xrandr");
    if (!xrandr) return "xrandr is not installed";
    auto run = platform::run_captured({xrandr->string(), "--display", display(), "--output",
                                       "VNC-" + std::to_string(primary), "--primary"},
                                      {}, wait);
    if (!run) return run.error();
    if (run->timed_out || !run->status.success()) return "xrandr --primary failed: " + run->stderr_text;
    return {};
  }

 private:
  Xvnc(std::unique_ptr<TempDir> dir, const std::string& geometry, std::chrono::milliseconds wait)
      : XServer("Xvnc",
                {"-geometry", geometry, "-depth", "24", "-SecurityTypes", "None", "-rfbport", "-1", "-rfbunixpath",
                 (dir->path() / "rfb").string(), "-rfbunixmode", "0600"},
                wait),
        dir_(std::move(dir)) {}

  // One RFB session: handshake with no security, then SetDesktopSize, then
  // the server's answer in the ExtendedDesktopSize rectangle of the next
  // update.
  std::string send_layout(const std::vector<Screen>& screens, std::chrono::milliseconds wait) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir_->path() / "rfb").string();
    if (path.size() >= sizeof addr.sun_path) return "socket path too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("connect to Xvnc: ") + std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto read_exact = [&](std::size_t n) -> std::optional<std::string> {
      std::string out;
      while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const auto got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(got));
      }
      return out;
    };
    auto send_all = [&](const std::string& bytes) {
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    auto u8 = [](const std::string& s, std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(s[at])); };
    auto be16 = [&](const std::string& s, std::size_t at) { return u8(s, at) << 8 | u8(s, at + 1); };
    auto be32 = [&](const std::string& s, std::size_t at) { return be16(s, at) << 16 | be16(s, at + 2); };
    auto put16 = [](std::string& s, unsigned v) { s += static_cast<char>(v >> 8 & 0xff), s += static_cast<char>(v & 0xff); };
    auto put32 = [&](std::string& s, unsigned v) { put16(s, v >> 16), put16(s, v & 0xffff); };

    auto version = read_exact(12);
    if (!version || version->rfind("RFB ", 0) != 0) return "Xvnc sent no RFB greeting";
    if (!send_all("RFB 003.008\n")) return "greeting not sent";
    auto count = read_exact(1);
    if (!count || u8(*count, 0) == 0) return "Xvnc offers no security type";
    auto types = read_exact(u8(*count, 0));
    if (!types || types->find('\x01') == std::string::npos) return "Xvnc does not offer security type None";
    if (!send_all(std::string(1, '\x01'))) return "security type not sent";
    auto result = read_exact(4);
    if (!result || be32(*result, 0) != 0) return "Xvnc refused the connection";
    if (!send_all(std::string(1, '\x01'))) return "client init not sent";  // shared
    auto init = read_exact(24);
    if (!init) return "no server init";
    const unsigned bytes_per_pixel = u8(*init, 4) / 8;
    if (!read_exact(be32(*init, 20))) return "no desktop name";

    int right = 0, bottom = 0;
    for (const auto& s : screens) right = std::max(right, s.x + s.width), bottom = std::max(bottom, s.y + s.height);
    std::string out;
    // SetEncodings: raw and the ExtendedDesktopSize pseudo-encoding.
    out += '\x02', out += '\0', put16(out, 2), put32(out, 0), put32(out, static_cast<unsigned>(-308));
    // SetDesktopSize.
    out += static_cast<char>(251), out += '\0', put16(out, static_cast<unsigned>(right)),
        put16(out, static_cast<unsigned>(bottom)), out += static_cast<char>(screens.size()), out += '\0';
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const auto& s = screens[i];
      put32(out, static_cast<unsigned>(i + 1)), put16(out, static_cast<unsigned>(s.x)),
          put16(out, static_cast<unsigned>(s.y)), put16(out, static_cast<unsigned>(s.width)),
          put16(out, static_cast<unsigned>(s.height)), put32(out, 0);
    }
    // An update request for one pixel: the answer comes with the update.
    out += '\x03', out += '\x01', put16(out, 0), put16(out, 0), put16(out, 1), put16(out, 1);
    if (!send_all(out)) return "layout not sent";
    while (true) {
      auto type = read_exact(1);
      if (!type) return "Xvnc did not answer the layout";
      if (u8(*type, 0) == 2) continue;  // bell
      if (u8(*type, 0) == 3) {          // cut text
        auto head = read_exact(7);
        if (!head || !read_exact(be32(*head, 3))) return "cut short";
        continue;
      }
      if (u8(*type, 0) != 0) return "unexpected message " + std::to_string(u8(*type, 0));
      auto head = read_exact(3);
      if (!head) return "cut short";
      for (unsigned r = 0, n = be16(*head, 1); r < n; ++r) {
        auto rect = read_exact(12);
        if (!rect) return "cut short";
        const unsigned w = be16(*rect, 4), h = be16(*rect, 6);
        const auto encoding = static_cast<int>(be32(*rect, 8));
        if (encoding == -308) {
          auto screens_head = read_exact(4);
          if (!screens_head || !read_exact(16u * u8(*screens_head, 0))) return "cut short";
          // x: why the size changed (1: this client asked); y: the answer.
          if (be16(*rect, 0) == 1) {
            const unsigned status = be16(*rect, 2);
            return status == 0 ? "" : "Xvnc refused the layout (status " + std::to_string(status) + ")";
          }
        } else if (encoding == 0) {
          if (!read_exact(static_cast<std::size_t>(w) * h * bytes_per_pixel)) return "cut short";
        } else if (encoding != -223) {
          return "unexpected encoding " + std::to_string(encoding);
        }
      }
    }
  }

  std::unique_ptr<TempDir> dir_;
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
