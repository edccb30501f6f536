#include "app_core/cli_bridge/bridge_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app_core/cli_bridge/records.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace app_core::cli_bridge {
namespace {

// What this process wrote last: its token, and the file of another process
// that it replaced (kept as it was).
struct Written {
  std::mutex mutex;
  std::optional<std::string> token;
  std::optional<std::string> replaced;
};

Written& written() {
  static auto* w = new Written();  // used at exit: never destroyed
  return *w;
}

std::optional<CliBridgeFile> read_file(const std::filesystem::path& path, std::string* bytes = nullptr) {
  auto file = platform::read_regular_file(path, 4096);
  if (!file.ok()) return std::nullopt;
  auto parsed = parse_cli_bridge_file(file.bytes);
  if (!parsed) return std::nullopt;
  if (bytes) *bytes = std::move(file.bytes);
  return *parsed;
}

// Whether something accepts connections on 127.0.0.1:`port` (within 500 ms).
bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path bridge_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kBridgeFileName;
}

void note_bridge_file_replacing(const std::filesystem::path& app_data_dir, const std::string& token) {
  std::string bytes;
  auto previous = read_file(bridge_file_path(app_data_dir), &bytes);
  std::lock_guard lock(written().mutex);
  if (previous && previous->token != token && previous->token != written().token) written().replaced = bytes;
}

void note_bridge_file_written(const std::string& token) {
  std::lock_guard lock(written().mutex);
  written().token = token;
}

void remove_bridge_file(const std::filesystem::path& app_data_dir) {
  std::optional<std::string> ours, replaced;
  {
    std::lock_guard lock(written().mutex);
    ours = written().token;
    replaced = written().replaced;
  }
  if (!ours) return;
  const auto path = bridge_file_path(app_data_dir);
  auto now = read_file(path);
  if (!now || now->token != *ours) return;  // another window's now
  if (replaced) {
    auto before = parse_cli_bridge_file(*replaced);
    if (before && listening(before->port)) {
      platform::FileMode mode;
      mode.bits = 0600;
      mode.exact = true;
      if (!platform::replace_file_atomically(path, *replaced, mode)) return;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace app_core::cli_bridge
