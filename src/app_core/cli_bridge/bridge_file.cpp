/*
 * Tracks which bridge file belongs to this process, so that exit removes or restores the right
 * one. Before a write, the readable file of another process is remembered; after it, the new token
 * is recorded; at exit the token on disk is compared with the recorded one. Both notes live in one
 * mutex-guarded object.
 */
#include "app_core/cli_bridge/bridge_file.h"

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app_core/cli_bridge/records.h"
#include "platform/atomic_file.h"
#include "platform/loopback.h"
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

// A file that cannot be read or does not parse counts as no file, so damaged content is never kept
// for restoring.
std::optional<CliBridgeFile> read_file(const std::filesystem::path& path, std::string* bytes = nullptr) {
  auto file = platform::read_regular_file(path, 4096);
  if (!file.ok()) return std::nullopt;
  auto parsed = parse_cli_bridge_file(file.bytes);
  if (!parsed) return std::nullopt;
  if (bytes) *bytes = std::move(file.bytes);
  return *parsed;
}

}  // namespace

std::filesystem::path bridge_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kBridgeFileName;
}

void note_bridge_file_replacing(const std::filesystem::path& app_data_dir, const std::string& token) {
  std::string bytes;
  auto previous = read_file(bridge_file_path(app_data_dir), &bytes);
  std::lock_guard lock(written().mutex);
  // A file that already carries this process's old or new token is not kept, so a rewrite does not
  // replace the remembered foreign file with our own.
  if (previous && previous->token != token && previous->token != written().token) written().replaced = bytes;
}

void note_bridge_file_written(const std::string& token) {
  std::lock_guard lock(written().mutex);
  written().token = token;
}

void remove_bridge_file(const std::filesystem::path& app_data_dir) {
  std::optional<std::string> ours, replaced;
  {
    // Both values are copied out so that the file and socket work below runs without the lock.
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
    // Put back only for a window of this user's still listening there.
    if (before && platform::loopback_listener_owner(AF_INET, before->port) == platform::LoopbackOwner::Own) {
      platform::FileMode mode;
      mode.bits = 0600;
      mode.exact = true;
      // The call returns a failure, so an empty result means the other file is back in place;
      // otherwise control falls through and our own file is removed.
      if (!platform::replace_file_atomically(path, *replaced, mode)) return;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace app_core::cli_bridge
