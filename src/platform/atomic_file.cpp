#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace platform {
namespace {

constexpr std::string_view kTempSuffix = ".velmora-tmp";
constexpr std::size_t kTempHintBytes = 64;

std::atomic<unsigned> temp_counter{0};

// "<folder>/.<hint>." for `target`.
std::string temp_stem_for(const std::filesystem::path& target) {
  return (target.parent_path() / ("." + name_hint(target.filename().string(), kTempHintBytes) + ".")).string();
}

// "<pid>-<n>.velmora-tmp" appended to `out`, formatted without building paths.
void append_temp_tail(std::string& out) {
  char number[32];
  auto put = [&](auto value) {
    const auto end = std::to_chars(number, number + sizeof number, value).ptr;
    out.append(number, static_cast<std::size_t>(end - number));
  };
  put(static_cast<long>(::getpid()));
  out += '-';
  put(temp_counter++);
  out += kTempSuffix;
}

// "<pid>-<n>" right before `end` in `name`.
bool has_pid_counter_before(std::string_view name, std::size_t end) {
  std::size_t i = end;
  auto digits_back = [&] {
    const std::size_t stop = i;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i < stop;
  };
  if (!digits_back() || i == 0 || name[i - 1] != '-') return false;
  --i;
  if (!digits_back() || i == 0 || name[i - 1] != '.') return false;
  return i > 1;  // a name before the dot
}

// Whether only its owner (or root) may change `entry` of folder `dir`: the
// folder is theirs and lets nobody else write in it, or it is sticky (as
// /tmp is) and the entry is theirs.
bool changed_only_by_us(const struct stat& dir, const struct stat& entry) {
  const uid_t us = ::geteuid();
  auto ours = [&](const struct stat& st) { return st.st_uid == us || st.st_uid == 0; };
  if (!ours(dir)) return false;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && ours(entry);
}

// Pushes the components of `path` onto `todo` so that the first is on top.
void push_components(std::vector<std::string>& todo, const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

}  // namespace

LinkTarget follow_own_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {LinkTarget::Way::NotALink, {}};
  // Every component from the root, each link followed where it points,
  // each step checked: a folder or link another user may change on the
  // way could send the write anywhere the user may write.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return {LinkTarget::Way::Untrusted, {}};
  std::vector<std::string> todo;
  push_components(todo, absolute);
  std::string at = "/";
  struct stat at_st {};
  if (::stat("/", &at_st) != 0) return {LinkTarget::Way::Untrusted, {}};
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = std::filesystem::path(at).parent_path().string();
      if (::stat(at.c_str(), &at_st) != 0) return {LinkTarget::Way::Untrusted, {}};
      continue;
    }
    const std::string next = (std::filesystem::path(at) / part).string();
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing name on a way only the user can change: the link leads
      // nowhere.
      return {errno == ENOENT ? LinkTarget::Way::Dangling : LinkTarget::Way::Untrusted, {}};
    }
    if (!changed_only_by_us(at_st, st)) return {LinkTarget::Way::Untrusted, {}};
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return {LinkTarget::Way::Untrusted, {}};  // a loop, as the kernel counts
      std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), to.data(), to.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return {LinkTarget::Way::Untrusted, {}};
      to.resize(static_cast<std::size_t>(n));
      if (to.front() == '/') {
        at = "/";
        if (::stat("/", &at_st) != 0) return {LinkTarget::Way::Untrusted, {}};
      }
      push_components(todo, to);  // a relative one from the link's folder, `at`
      continue;
    }
    if (todo.empty()) {
      if (!S_ISREG(st.st_mode)) return {LinkTarget::Way::NotRegular, {}};
      return {LinkTarget::Way::Target, next};
    }
    if (!S_ISDIR(st.st_mode)) return {LinkTarget::Way::Dangling, {}};
    at = next;
    at_st = st;
  }
  return {LinkTarget::Way::NotRegular, {}};  // the root itself
}

std::string name_hint(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  if (max_bytes == 0) return {};
  std::size_t start = name.size() - (max_bytes - 1);
  while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) ++start;
  return "~" + std::string(name.substr(start));
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  std::string temp = temp_stem_for(target);
  append_temp_tail(temp);
  return temp;
}

std::filesystem::path partial_path_beside(const std::filesystem::path& target, std::string_view suffix) {
  const std::string name = target.filename().string();
  if (name.size() + suffix.size() <= kMaxNameBytes) return target.parent_path() / (name + std::string(suffix));
  // FNV-1a: stable across runs and builds, which std::hash need not be.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  const std::size_t room = kMaxNameBytes > suffix.size() + 9 ? kMaxNameBytes - suffix.size() - 9 : 0;
  return target.parent_path() / (std::string(text::utf8::cut_to_bytes(name, room)) + "~" + hex + std::string(suffix));
}

bool is_atomic_temp_name(std::string_view name) {
  if (name.size() > kTempSuffix.size() && name.substr(name.size() - kTempSuffix.size()) == kTempSuffix)
    return name.front() == '.' && has_pid_counter_before(name, name.size() - kTempSuffix.size());
  constexpr std::string_view kOld = ".tmp";
  return name.size() > kOld.size() && name.substr(name.size() - kOld.size()) == kOld &&
         has_pid_counter_before(name, name.size() - kOld.size());
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age,
                                    const std::function<bool(std::string_view)>& ours) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !ours(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - changed < min_age) continue;  // may be a write in progress
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                    FileMode mode) {
  return FileReplacer(path, mode).replace(text);
}

FileReplacer::FileReplacer(const std::filesystem::path& path, FileMode mode)
    : path_(path), mode_(mode), temp_stem_(temp_stem_for(path)) {}

std::optional<WriteFailure> FileReplacer::replace(std::string_view text) {
  // A link the user keeps (dotfile managers make them) is written through:
  // the temporary file beside its target, renamed over the target, so the
  // link stays theirs. Only when nobody else could have changed the way
  // there; otherwise the link itself is replaced, as any other file.
  std::filesystem::path through;
  if (!mode_.no_replace && !wrote_plain_) {
    LinkTarget link = follow_own_link(path_);
    if (link.way == LinkTarget::Way::Dangling) return WriteFailure{"link", ENOENT};
    if (link.way == LinkTarget::Way::Target) through = std::move(link.target);
  }
  const std::string& target = through.empty() ? path_.native() : through.native();
  temp_.assign(through.empty() ? temp_stem_ : temp_stem_for(through));
  append_temp_tail(temp_);
  const char* temp = temp_.c_str();
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_.bits);
  if (fd < 0) return WriteFailure{"write", errno};
  auto fail = [&](const char* step, int error) {
    ::close(fd);
    ::unlink(temp);
    return WriteFailure{step, error};
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (mode_.exact && ::fchmod(fd, mode_.bits) != 0) return fail("write", errno);
  // Written through a link, the file the link leads to keeps its mode: it
  // is the user's file (shared with their other machines, read by their
  // tools), never narrowed to ours.
  if (!through.empty() && !mode_.exact) {
    struct stat was {};
    if (::stat(through.c_str(), &was) == 0 && ::fchmod(fd, was.st_mode & 0777) != 0) return fail("write", errno);
  }
  if (::fsync(fd) != 0) return fail("flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp);
    return WriteFailure{"write", error};
  }
  const int renamed = mode_.no_replace
                          ? ::renameat2(AT_FDCWD, temp, AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                          : ::rename(temp, target.c_str());
  if (renamed != 0) {
    const int error = errno;
    ::unlink(temp);
    return WriteFailure{"replace", error};
  }
  // The name now holds a file of ours, not a link: the next write need not
  // look again (a move saves many times a second).
  wrote_plain_ = through.empty();
  return std::nullopt;
}

}  // namespace platform
