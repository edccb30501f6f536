/*
 * Finds helper programs in the data folder's "libs" or beside the running executable, ends child
 * processes with a log line, and asks a local listener to drop its relay configuration. The
 * look-ups test the file system through error codes and report absence as an empty optional or an
 * error text. The relay reset connects, checks who owns the listener, sets time limits, sends a
 * fixed request and waits for one read; nothing is sent before the owner check has passed.
 */
#include "app_core/command_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/created_files.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "runtime/log.h"

namespace app_core::command_utils {
namespace {

constexpr std::string_view kTarget = "app_core::command_utils";

constexpr std::string_view kRelayHead =
    "POST /relay-config HTTP/1.0\r\n"
    "Host: localhost\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 14\r\n"
    "\r\n";
constexpr std::string_view kRelayBody = R"({"clear":true})";
// The length is written by hand in the Content-Length header above, so a change of the body must
// change both; this stops the build when the body no longer has 14 bytes.
static_assert(kRelayBody.size() == 14);

// Closes the descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects in non-blocking mode so that the wait can be limited by poll, then puts the old flags
// back, because the later send and recv rely on blocking calls with time limits. After a failure
// the flags may stay changed, so the caller should just close the socket.
bool connect_with_timeout(int fd, const sockaddr_in& addr, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket turns writable when the connection fails as well, so the real outcome has to be
    // read from SO_ERROR.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Microseconds must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // failure is ignored
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed or timed-out write is ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Tool programs carry no ".exe" suffix here.
std::string exe_file_name(std::string_view tool) { return std::string(tool); }

}  // namespace

std::filesystem::path libs_dir(const std::filesystem::path& app_data_dir) { return app_data_dir / "libs"; }

std::filesystem::path deno_exe_path(const std::filesystem::path& app_data_dir) {
  return libs_dir(app_data_dir) / exe_file_name("deno");
}

// A missing Deno gives nullopt silently; one that another user could change gives nullopt with a
// warning.
std::optional<std::filesystem::path> deno_for_ytdlp(const std::filesystem::path& app_data_dir) {
  auto deno = deno_exe_path(app_data_dir);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(deno, ec)) return std::nullopt;
  if (auto why = platform::why_others_can_change(deno)) {
    logging::warn(kTarget, "[yt-dlp] Not using Deno at {}: another user could change it: {}",
                  logging::quoted(deno.string()), *why);
    return std::nullopt;
  }
  return deno;
}

std::filesystem::path ytdlp_exe_path(const std::filesystem::path& app_data_dir) {
  return libs_dir(app_data_dir) / exe_file_name("yt-dlp");
}

runtime::Result<std::filesystem::path> require_ytdlp_exe(const std::filesystem::path& app_data_dir) {
  auto path = ytdlp_exe_path(app_data_dir);
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);  // any kind of entry counts
  // Links are followed, so a link whose target is gone counts as missing.
  if (ec || !std::filesystem::exists(st)) {
    logging::warn(kTarget, "[yt-dlp] ⚠️ yt-dlp not found at {}", logging::quoted(path.string()));
    return runtime::Err(std::string(kYtdlpMissing));
  }
  logging::info(kTarget, "[yt-dlp] ✅ Found yt-dlp at {}", logging::quoted(path.string()));
  return path;
}

std::optional<std::filesystem::path> sidecar_exe_beside(const std::filesystem::path& exe,
                                                        std::string_view tool) {
  auto folder = exe.parent_path();
  // A bare name such as "velm" has no parent, and the candidate would be looked up in the working
  // folder instead.
  if (folder.empty()) return std::nullopt;
  auto candidate = folder / exe_file_name(tool);
  std::error_code ec;
  auto st = std::filesystem::status(candidate, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> sidecar_exe_beside_current_exe(std::string_view tool) {
  std::error_code ec;
  // The link gives the real path of the running program, so tools are sought beside that file and
  // not beside a link used to start it.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return sidecar_exe_beside(exe, tool);
}

void kill_child_logged(platform::Process& child, std::string_view reason) {
  const pid_t pid = child.pid();
  // A child that has exited is gone for the kill, whoever still holds its
  // process entry (its supervisor keeps it until the Process is dropped).
  if (pid <= 0 || child.exited() || ::kill(-pid, 0) != 0) {
    const std::string error = pid <= 0 ? std::string("no such child") : std::strerror(ESRCH);
    logging::info(kTarget, "[ProcessCleanup] kill {} (may already be exited): {}", reason, error);
  }
  child.kill_tree();
}

bool reset_agent_relay_config(const RelayResetOptions& options) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) return false;
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  if (!connect_with_timeout(sock.fd, addr, options.timeout)) return false;
  // Any local user may listen on the port when the agent does not: the
  // request goes only to a listener of this user's, as every loopback
  // client of ours checks.
  if (platform::loopback_listener_owner_at(options.host, options.port) != platform::LoopbackOwner::Own) {
    logging::warn(kTarget, "[Kelpdock] not asking {}:{} to drop its relay config: another user listens there",
                  options.host, options.port);
    return false;
  }

  set_timeout(sock.fd, SO_SNDTIMEO, options.timeout);
  set_timeout(sock.fd, SO_RCVTIMEO, options.timeout);
  write_all(sock.fd, kRelayHead);
  write_all(sock.fd, kRelayBody);
  char buffer[64] = {};
  ssize_t n;
  do {
    n = ::recv(sock.fd, buffer, sizeof buffer, 0);  // the answer is not looked at
  } while (n < 0 && errno == EINTR);
  logging::info("app_core::command_utils", "[Kelpdock] asked local serve to drop in-memory (dev) relay config");
  // True means the request was attempted with a listener of this user's, not that the listener
  // accepted it.
  return true;
}

}  // namespace app_core::command_utils
