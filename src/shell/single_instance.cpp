/*
 * Decides by a file lock whether this launch runs on or hands itself to one already running.
 * `claim` takes the lock first; the winner replaces the socket and starts a thread running
 * `serve`, while a loser goes through `forward`. Each side sends one message: the sender closes
 * its writing half to end the JSON, `handle` checks it and answers "ok", and closing the
 * connection ends that answer. The destructor stops the thread through a pipe before the
 * descriptors go away.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/regular_file.h"
#include "platform/folders.h"
#include "shell/app.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kIoTimeout = std::chrono::seconds(5);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping leaves the old descriptor in the temporary, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

runtime::Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.native().size() >= sizeof addr.sun_path)
    return runtime::Err("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end of stream; false on error, time-out or an oversized message.
bool read_all(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The peer has shut down its writing side, which is how a message ends here; there is no
    // length prefix.
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
}

// A second launch: connect (the primary may still be starting to listen),
// send the launch, wait for the acknowledgement.
runtime::Result<void> forward(const fs::path& socket, const SecondLaunch& launch) {
  auto addr = address_of(socket);
  if (!addr) return runtime::Err(addr.error());
  nlohmann::ordered_json message = {{"args", launch.args}, {"cwd", launch.cwd}};
  auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return runtime::Err(errno_text("socket"));
    set_timeouts(fd.fd);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      // The launch (its links may carry a sign-in code) goes only to a
      // process of this user's, as the primary takes launches only from one.
      ucred cred{};
      socklen_t length = sizeof cred;
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid())
        return runtime::Err("the running instance's socket at " + socket.string() + " belongs to another user");
      // Without the shutdown the primary would wait for more input until its time-out; the reading
      // half stays open for the answer.
      if (!write_all(fd.fd, message.dump()) || ::shutdown(fd.fd, SHUT_WR) != 0)
        return runtime::Err(errno_text("Failed to reach the running instance"));
      std::string ack;
      if (!read_all(fd.fd, ack) || ack != "ok") return runtime::Err("the running instance did not answer");
      return {};
    }
    // The primary takes the lock before its socket exists, so a launch in that gap sees ENOENT, or
    // ECONNREFUSED from a stale file or between bind and listen. These, and an interrupted
    // connect, are retried every 50 ms for about five seconds; other errors end at once.
    if ((errno != ECONNREFUSED && errno != ENOENT && errno != EINTR) ||
        std::chrono::steady_clock::now() > deadline)
      return runtime::Err(errno_text("Failed to reach the running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

struct SingleInstance::Impl {
  Fd lock;
  Fd listener;
  Fd wake_read, wake_write;
  fs::path socket;
  Handler handler;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;  // stop requested
      if (!(fds[0].revents & POLLIN)) continue;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      handle(peer.fd);
    }
  }

  void handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only the same user may hand us a launch.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    set_timeouts(fd);
    std::string text;
    if (!read_all(fd, text)) return;
    auto message = nlohmann::ordered_json::parse(text, nullptr, false);
    // Bad JSON parses to a discarded value, which is not an object, so it is dropped here too. The
    // sender then sees the connection close without "ok" and reports a failure.
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
    SecondLaunch launch;
    for (const auto& arg : message["args"])
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
    if (message.contains("cwd") && message["cwd"].is_string()) launch.cwd = message["cwd"].get<std::string>();
    // Sent once the message is accepted, but the connection closes only after the handler returns,
    // and the sender reads up to that close. A handler should therefore return quickly.
    write_all(fd, "ok");
    if (handler) handler(std::move(launch));
  }
};

runtime::Result<fs::path> SingleInstance::default_folder(const std::string& identifier) {
  // Another user who could add to the folder could hold the lock, plant the
  // socket or remove ours.
  return platform::user_runtime_dir(identifier);
}

runtime::Result<SingleInstance::Claim> SingleInstance::claim(const std::string& identifier,
                                                             const SecondLaunch& launch, Handler on_second_launch,
                                                             fs::path folder) {
  if (folder.empty()) {
    auto found = default_folder(identifier);
    if (!found) return runtime::Err(found.error());
    folder = *found;
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = folder / (identifier + ".sock");
  fs::path lock_path = folder / (identifier + ".lock");

  impl->lock = Fd(platform::open_regular_file_for_write(lock_path, O_RDWR | O_CREAT, 0600).release());
  if (impl->lock.fd < 0) return runtime::Err(errno_text("open " + lock_path.string()));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. The kernel drops the lock when its
  // holder dies, so a leftover lock file blocks nobody.
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return runtime::Err(errno_text("lock " + lock_path.string()));
    auto sent = forward(impl->socket, launch);
    if (!sent) return runtime::Err(sent.error());
    return Claim{nullptr, true};
  }

  // We are the primary: a socket file left by a crashed primary is stale.
  ::unlink(impl->socket.c_str());
  auto addr = address_of(impl->socket);
  if (!addr) return runtime::Err(addr.error());
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return runtime::Err(errno_text("socket"));
  if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(impl->listener.fd, 16) != 0)
    return runtime::Err(errno_text("listen on " + impl->socket.string()));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return runtime::Err(errno_text("pipe"));
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  // Set before the thread starts, because `handle` reads it without a lock.
  impl->handler = std::move(on_second_launch);
  // The raw pointer stays good: moving the unique_ptr does not move the Impl, and the destructor
  // joins the thread before freeing it.
  impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
  return Claim{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))), false};
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The byte wakes `poll`, and the join lets a launch being handled finish. The socket is unlinked
// while the lock is still held, so it cannot be one a new primary has just made.
SingleInstance::~SingleInstance() {
  (void)!::write(impl_->wake_write.fd, "x", 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->socket.c_str());
}

const fs::path& SingleInstance::socket_path() const { return impl_->socket; }

SingleInstance::Handler deliver_to(const App& app) {
  return [app](SecondLaunch launch) {
    // `mutable` lets the queued call move the launch out, so it is good for one run.
    app.run_on_main_thread([app, launch = std::move(launch)]() mutable {
      app.deliver_second_instance(std::move(launch.args), std::move(launch.cwd));
    });
  };
}

}  // namespace shell
