#include "app_core/file_ops/cache_migration.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "app_core/file_ops/cache.h"
#include "app_core/file_ops/folder_tree.h"
#include "app_core/file_ops/local_fs.h"
#include "platform/created_files.h"
#include "platform/regular_file.h"
#include "runtime/log.h"

namespace app_core::file_ops {
namespace {

constexpr const char* kJournalName = "cache-migration.json";
constexpr std::string_view kJournalHead = "velmora cache migration 1";
constexpr std::size_t kMaxJournalBytes = 64 * 1024;
constexpr std::string_view kBusyText = "另一个缓存迁移正在进行，请等它结束后再试";

fs::path stage_of(const fs::path& root, const std::string& name) { return root / ("." + name + ".velmora-migrating"); }
fs::path trash_of(const fs::path& root, const std::string& name) { return root / ("." + name + ".velmora-trash"); }

// One path per line: "\" and line breaks escaped.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[i + 1] == 'n' ? '\n' : text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string journal_text(const MigrationPlan& plan) {
  std::string out = std::string(kJournalHead) + "\n" + escaped(plan.from) + "\n" + escaped(plan.to) + "\n";
  for (const auto& name : plan.names) out += name + "\n";
  return out;
}

std::optional<MigrationPlan> parse_journal(const std::string& text) {
  std::istringstream lines(text);
  std::string head, from, to;
  if (!std::getline(lines, head) || head != kJournalHead || !std::getline(lines, from) || !std::getline(lines, to))
    return std::nullopt;
  MigrationPlan plan{unescaped(from), unescaped(to), {}};
  for (std::string name; std::getline(lines, name);) {
    bool known = false;
    for (const char* n : kCacheSubfolders) known = known || name == n;
    if (!known) return std::nullopt;
    plan.names.push_back(name);
  }
  return plan;
}

bool stands(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool empty_folder(const fs::path& path) {
  struct stat st {};
  std::error_code ec;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && fs::is_empty(path, ec) && !ec;
}

// Removes whatever stands at `path`: a tree (links in it as links), a link
// or a file. Nothing there is no error.
runtime::Result<void> remove_any(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return remove_folder_tree(path);
  if (::unlink(path.c_str()) != 0) return runtime::Err(os_error_text(errno));
  return {};
}

// `path` goes: renamed to `trash` first, so that no part of it is ever
// left under its own name, then removed.
runtime::Result<void> discard(const fs::path& path, const fs::path& trash) {
  if (auto cleared = remove_any(trash); !cleared) return cleared;
  if (::renameat(AT_FDCWD, path.c_str(), AT_FDCWD, trash.c_str()) != 0 && errno != ENOENT)
    return runtime::Err(os_error_text(errno));
  return remove_any(trash);
}

// A sub-folder's size by the rule of the cache size: a link counts as itself.
std::uint64_t measured(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return dir_size(path);
}

// Recreates the link `source` at `target`, then removes `source`.
runtime::Result<void> move_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path points_to = fs::read_symlink(source, ec);
  if (ec) return runtime::Err(fmt::format("复制文件失败: {}", os_error_text(ec)));
  fs::create_symlink(points_to, target, ec);
  if (ec) return runtime::Err(fmt::format("复制文件失败: {}", os_error_text(ec)));
  if (::unlink(source.c_str()) != 0)
    return runtime::Err(fmt::format("删除源目录 {} 失败: {}", path_text(source.filename()), os_error_text(errno)));
  return {};
}

// Moves the tree `source` to `target` (which must not exist): a rename, or
// across file systems a new link, or a copy into `stage` renamed to
// `target` once whole and then the source discarded through `trash`. A copy
// that fails (a full disk) leaves the source whole and no copy behind.
runtime::Result<void> move_tree(const fs::path& source, const fs::path& target, const fs::path& stage,
                                const fs::path& trash) {
  if (::renameat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str()) == 0) return {};
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Across file systems a link is made anew; what it points to is never
    // copied (it may be the new root itself).
    return move_link(source, target);
  }
  auto drop_stage = [&] {
    if (auto removed = remove_any(stage); !removed)
      logging::warn(kFileOpsTarget, "删除未完成的副本 {} 失败: {}", path_text(stage), removed.error());
  };
  drop_stage();
  if (auto copied = copy_dir_recursive(source, stage); !copied) {
    drop_stage();
    return runtime::Err(copied.error());
  }
  if (::renameat(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str()) != 0) {
    const std::string error = fmt::format("复制文件失败: {}", os_error_text(errno));
    drop_stage();
    return runtime::Err(error);
  }
  if (auto removed = discard(source, trash); !removed)
    return runtime::Err(fmt::format("删除源目录 {} 失败: {}", path_text(source.filename()), removed.error()));
  return {};
}

}  // namespace

runtime::Result<MigrationJournal> MigrationJournal::begin(const fs::path& data_dir, MigrationPlan plan) {
  if (const std::error_code ec = platform::make_folders(data_dir))
    return runtime::Err(fmt::format("写入迁移记录失败: {}", os_error_text(ec)));
  const fs::path path = data_dir / kJournalName;
  const fs::path temp = data_dir / fmt::format(".{}.{}.velmora-tmp", kJournalName, ::getpid());
  ::unlink(temp.c_str());
  const int fd = platform::open_regular_file_for_write(temp, O_CREAT | O_EXCL, 0600).release();
  if (fd < 0) return runtime::Err(fmt::format("写入迁移记录失败: {}", os_error_text(errno)));
  // Held from before it has its name: no other run ever finds it free
  // while this one lives.
  ::flock(fd, LOCK_EX);
  const std::string text = journal_text(plan);
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written || ::fsync(fd) != 0 ||
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    if (error == EEXIST) return runtime::Err(std::string(kBusyText));
    return runtime::Err(fmt::format("写入迁移记录失败: {}", os_error_text(error)));
  }
  if (const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return MigrationJournal(path, fd, std::move(plan));
}

runtime::Result<std::optional<MigrationJournal>> MigrationJournal::left(const fs::path& data_dir) {
  const fs::path path = data_dir / kJournalName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::optional<MigrationJournal>();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return runtime::Err(std::string(kBusyText));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) {  // ended meanwhile
    ::close(fd);
    return std::optional<MigrationJournal>();
  }
  std::string text(kMaxJournalBytes, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  auto plan = parse_journal(text);
  if (!plan) {
    logging::warn(kFileOpsTarget, "迁移记录 {} 无法读取，已忽略", path_text(path));
    MigrationJournal(path, fd, {}).end();
    return std::optional<MigrationJournal>();
  }
  return std::optional<MigrationJournal>(MigrationJournal(path, fd, std::move(*plan)));
}

MigrationJournal::MigrationJournal(MigrationJournal&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), plan_(std::move(other.plan_)) {
  other.fd_ = -1;
}

MigrationJournal::~MigrationJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void MigrationJournal::end() {
  if (fd_ < 0) return;
  struct stat held {}, named {};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

runtime::Result<std::uint64_t> move_cache_subfolder(const MigrationPlan& plan, const std::string& name) {
  const fs::path from(plan.from), to(plan.to);
  const fs::path source = from / name, target = to / name;
  // What a stopped run left under our marks: a part copy, a half-removed tree.
  (void)remove_any(stage_of(to, name));
  (void)remove_any(trash_of(from, name));
  if (stands(target) && !empty_folder(target)) {
    // Placed whole by a run that stopped; its source, if still there, goes.
    if (stands(source)) {
      if (auto removed = discard(source, trash_of(from, name)); !removed)
        return runtime::Err(fmt::format("删除源目录 {} 失败: {}", name, removed.error()));
    }
    return measured(target);
  }
  const std::uint64_t size = measured(source);
  ::rmdir(target.c_str());  // an empty folder in its place, if any
  if (auto moved = move_tree(source, target, stage_of(to, name), trash_of(from, name)); !moved)
    return runtime::Err(moved.error());
  return size;
}

runtime::Result<void> undo_migration(const MigrationPlan& plan) {
  const fs::path from(plan.from), to(plan.to);
  std::optional<std::string> first_error;
  for (auto it = plan.names.rbegin(); it != plan.names.rend(); ++it) {
    const std::string& name = *it;
    for (const auto& ours : {stage_of(to, name), stage_of(from, name), trash_of(to, name), trash_of(from, name)})
      (void)remove_any(ours);
    const fs::path source = from / name, target = to / name;
    if (!stands(target)) continue;
    runtime::Result<void> back = stands(source) ? discard(target, trash_of(to, name))
                                                : move_tree(target, source, stage_of(from, name), trash_of(to, name));
    if (!back) {
      logging::warn(kFileOpsTarget, "未能移回 {}: {}", name, back.error());
      if (!first_error) first_error = fmt::format("{} 已在新目录中: {} ({})", name, path_text(target), back.error());
    }
  }
  if (first_error) return runtime::Err(*first_error);
  return {};
}

}  // namespace app_core::file_ops
