/*
 * Seals a freshly unpacked model folder and later tells whether it is still whole. Sealing walks
 * the tree, flushes what it finds, collects the file sizes and only then puts the marker in place
 * in one atomic step. Checking reads that listing back and compares it with the disk, by size and
 * file type and not by content. The order matters: a marker written before the flushes could
 * outlive data lost in a crash.
 */
#include "app_core/stt/complete_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_core/stt/store.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "text/utf8.h"

namespace app_core::stt {

namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& p) { return text::utf8::lossy(p.native()); }

// Opens `path` without following a link and flushes it; its size on success.
runtime::Result<std::uint64_t> flush(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return runtime::Err(text(path) + ": " + platform::os_error_text(errno));
  struct stat st {};
  int err = 0;
  // The error number is saved at once, since close may overwrite errno.
  if (::fstat(fd, &st) != 0 || ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err) return runtime::Err(text(path) + ": " + platform::os_error_text(err));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

runtime::Result<void> seal_model_folder(const fs::path& folder) {
  nlohmann::json files = nlohmann::json::object();
  std::error_code ec;
  // Walks without throwing: a failed step sets `ec` and ends the loop, and the test after the loop
  // tells that from a finished walk.
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(folder);
    // A marker left from an earlier sealing must not list itself, as its size changes when it is
    // rewritten. Only the one at the top matches; `rel` is the whole relative path.
    if (rel == kCompleteMarker) continue;
    std::error_code type_ec;
    // Looks at the entry itself, not at a link's target, so links are neither flushed nor listed.
    const auto status = it->symlink_status(type_ec);
    if (fs::is_directory(status)) {
      if (auto flushed = flush(it->path(), true); !flushed) return runtime::Err(flushed.error());
    } else if (fs::is_regular_file(status)) {
      auto size = flush(it->path(), false);
      if (!size) return runtime::Err(size.error());
      files[rel.generic_string()] = *size;
    }
  }
  if (ec) return runtime::Err(text(folder) + ": " + platform::os_error_text(ec));
  // The walk visits what lies below the folder but not the folder itself, whose own entries need
  // this flush.
  if (auto flushed = flush(folder, true); !flushed) return runtime::Err(flushed.error());
  const std::string marker = nlohmann::json{{"files", files}}.dump();
  if (auto failed = platform::replace_file_atomically(folder / kCompleteMarker, marker))
    return runtime::Err(text(folder / kCompleteMarker) + ": " + platform::os_error_text(failed->error));
  return {};
}

bool model_folder_complete(const fs::path& folder) {
  // A marker is a few hundred bytes; a folder or anything else at its name is none.
  const auto file = platform::read_regular_file(folder / kCompleteMarker, 1 << 20);
  if (!file.ok()) return false;
  const std::string& content = file.bytes;
  if (text::utf8::trim(content) == "ok") return true;
  // With `false` the parser returns a discarded value instead of throwing; that value is no object
  // and fails the next test.
  const auto marker = nlohmann::json::parse(content, nullptr, false);
  if (!marker.is_object() || !marker.contains("files") || !marker["files"].is_object()) return false;
  for (const auto& [rel, size] : marker["files"].items()) {
    if (!size.is_number_unsigned()) return false;
    struct stat st {};
    const fs::path file = folder / fs::path(rel);
    // lstat, so a listed file that was replaced by a link no longer counts, in step with the walk
    // that lists no links.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != size.get<std::uint64_t>()) return false;
  }
  return true;
}

}  // namespace app_core::stt
