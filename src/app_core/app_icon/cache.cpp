#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app_core/app_icon/app_icon.h"
#include "runtime/log.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace app_core::app_icon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::app_icon";
constexpr std::string_view kTempSuffix = ".velmora-tmp";

std::string errno_text(int err) { return std::strerror(err); }

// ".app-icon.<pid>-<n>.velmora-tmp" beside the cache folder: where a new
// pair is written, and where an old one goes to be removed.
fs::path fresh_sibling(const fs::path& cache_dir) {
  static std::atomic<unsigned> counter{0};
  return cache_dir.parent_path() /
         fmt::format(".{}.{}-{}{}", cache_dir.filename().string(), ::getpid(), counter++, kTempSuffix);
}

// ".app-icon.spare": where a new pair is written before it is swapped in,
// and where the old pair lands then, to be written over by the next save
// (no folder made or removed on the way: a save costs two writes and one
// rename).
fs::path spare_dir(const fs::path& cache_dir) {
  return cache_dir.parent_path() / ("." + cache_dir.filename().string() + ".spare");
}

// Cache folders whose side this process has swept, so a save reads the
// application-data folder once rather than every time. A step of ours that
// may leave something behind forgets the folder again.
std::mutex g_swept_mutex;
std::set<std::string> g_swept;

void forget_swept(const fs::path& cache_dir) {
  std::lock_guard lock(g_swept_mutex);
  g_swept.erase(cache_dir.string());
}

// What an earlier run left beside the cache folder when it stopped midway.
// The cache is only written on the main thread, so none of these is in use.
void remove_leftovers(const fs::path& cache_dir) {
  {
    std::lock_guard lock(g_swept_mutex);
    if (!g_swept.insert(cache_dir.string()).second) return;
  }
  const std::string prefix = "." + cache_dir.filename().string() + ".";
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(cache_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + kTempSuffix.size() && name.starts_with(prefix) && name.ends_with(kTempSuffix))
      old.push_back(it->path());
  }
  bool failed = static_cast<bool>(ec);
  for (const auto& path : old) {
    fs::remove_all(path, ec);
    failed = failed || ec;
  }
  if (failed) forget_swept(cache_dir);  // tried again by the next save
}

// Writes a file of the spare folder whole, never through a link. Not
// flushed to disk: after a power cut an icon file may come back empty, which
// the restore at launch finds unusable and throws away (the bundled icon
// returns); flushing would cost more than the decoding itself.
//
// The old file is removed and a new one made rather than truncated: ext4
// pushes a truncated and rewritten file to disk at once, which cost more
// than decoding the icon.
int write_spare_file(const fs::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  const int fd = platform::open_regular_file_for_write(path, O_CREAT | O_EXCL, platform::kPrivateFileMode).release();
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// Puts `fresh` in the place of `cache_dir` in one step: exchanged with the
// old folder when there is one (which then lies at `fresh`), else renamed.
int swap_in(const fs::path& fresh, const fs::path& cache_dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, cache_dir.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno == ENOENT) return ::rename(fresh.c_str(), cache_dir.c_str()) == 0 ? 0 : errno;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without exchange: the old folder steps aside first. A
  // stop between the two renames leaves no cache (the bundled icon), never
  // a mixed one.
  const fs::path aside = fresh_sibling(cache_dir);
  if (::rename(cache_dir.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(fresh.c_str(), cache_dir.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), cache_dir.c_str());
    forget_swept(cache_dir);
    return err;
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) forget_swept(cache_dir);
  return 0;
}

}  // namespace

runtime::Result<fs::path> app_icon_cache_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err("failed to resolve app data dir: " + data.error());
  return *data / "app-icon";
}

runtime::Result<void> write_app_icon_cache(const fs::path& cache_dir, std::string_view id,
                                           std::span<const std::uint8_t> bytes,
                                           const std::function<runtime::Result<void>()>& between_writes) {
  std::error_code ec = platform::make_folders(cache_dir.parent_path());
  if (ec) return runtime::Err(fmt::format("failed to create {}: {}", cache_dir.string(), ec.message()));
  remove_leftovers(cache_dir);
  const fs::path spare = spare_dir(cache_dir);
  struct stat st {};
  const bool spare_there = ::lstat(spare.c_str(), &st) == 0;
  const bool spare_is_dir = spare_there && S_ISDIR(st.st_mode);
  if (spare_there && !spare_is_dir) fs::remove(spare, ec);
  if (!spare_is_dir && ::mkdir(spare.c_str(), platform::kPrivateFolderMode) != 0 && errno != EEXIST)
    return runtime::Err(fmt::format("failed to create {}: {}", cache_dir.string(), errno_text(errno)));
  // A failed save leaves no spare behind: the next one starts clean.
  auto fail = [&](std::string text) -> runtime::Result<void> {
    fs::remove_all(spare, ec);
    return runtime::Err(std::move(text));
  };
  const std::string_view icon(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (int err = write_spare_file(spare / "icon.bin", icon)) return fail("failed to cache app icon: " + errno_text(err));
  if (between_writes) {
    if (auto r = between_writes(); !r) return fail(r.error());
  }
  if (int err = write_spare_file(spare / "id.txt", id)) return fail("failed to cache app icon id: " + errno_text(err));
  if (int err = swap_in(spare, cache_dir)) return fail("failed to cache app icon: " + errno_text(err));
  return {};
}

runtime::Result<void> save_app_icon_cache(const shell::App& app, std::string_view id,
                                          std::span<const std::uint8_t> bytes) {
  auto dir = app_icon_cache_dir(app);
  if (!dir) return runtime::Err(dir.error());
  return write_app_icon_cache(*dir, id, bytes);
}

void clear_app_icon_cache(const shell::App& app) {
  auto dir = app_icon_cache_dir(app);
  if (!dir) return;
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) return;
  // Out of its place in one step first, so a removal that stops halfway
  // never leaves "icon.bin" without its "id.txt".
  const fs::path aside = fresh_sibling(*dir);
  forget_swept(*dir);  // should the removal below stop halfway
  if (::rename(dir->c_str(), aside.c_str()) != 0) {
    logging::warn(kTarget, "[AppIcon] failed to clear cache {}: {}", dir->string(), errno_text(errno));
    return;
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) logging::warn(kTarget, "[AppIcon] failed to clear cache {}: {}", dir->string(), ec.message());
  fs::remove_all(spare_dir(*dir), ec);  // an earlier icon
}

}  // namespace app_core::app_icon
